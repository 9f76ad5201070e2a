// The main-thread seams every controller stands on: observable values and the manual scheduler
// that tests drive time with. A fault here would hide faults in every controller test.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Tessalink/Core/SerialQueue.hpp"
#include "host-app/base/Observable.hpp"
#include "host-app/base/TaskChain.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/XServer.hpp"

using namespace std::chrono_literals;
using Pelmaris::Observable;
using Pelmaris::Testing::ManualScheduler;

TEST(Observable, TellsObserversOnlyOfRealChanges) {
    Observable<std::string> status("Starting…");
    std::vector<std::string> seen;
    // Observing does not report the current value: "Starting…" is missing from what was seen. An
    // observer that needs the starting value has to read it with get().
    const auto token = status.observe([&](const std::string& value) { seen.push_back(value); });

    EXPECT_FALSE(status.set("Starting…"));
    EXPECT_TRUE(status.set("Listening"));
    EXPECT_FALSE(status.set("Listening"));
    status.removeObserver(token);
    // set still returns true with no observer left, because its result tells whether the value
    // changed, not whether anyone was told.
    EXPECT_TRUE(status.set("Stopped"));

    EXPECT_EQ(seen, std::vector<std::string>{"Listening"});
    EXPECT_EQ(status.get(), "Stopped");
}

TEST(Observable, AnObserverMayRemoveItselfWhileBeingTold) {
    Observable<int> value(0);
    int calls = 0;
    // Declared before the observer so that the lambda can capture it by reference. It gets its
    // real value once observe returns, in time for the first set.
    std::size_t token = 0;
    token = value.observe([&](int) {
        ++calls;
        value.removeObserver(token);
    });
    // The observer removes itself in the middle of this notification, so the list of observers
    // changes while it is being walked. The second set then finds nobody, and the count stays at
    // 1.
    value.set(1);
    value.set(2);
    EXPECT_EQ(calls, 1);
}

TEST(ManualScheduler, RunsDueTasksInTimeOrderAndPostedWorkAtTheMomentItWasPosted) {
    ManualScheduler main;
    std::vector<std::string> log;
    const auto start = main.now();
    // Makes a task that logs its name and the whole seconds since the start. The name is captured
    // by value because the parameter is gone by the time the task runs.
    auto at = [&](const char* name) {
        return [&, name] {
            log.push_back(std::string(name) + "@" +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(main.now() - start).count()));
        };
    };
    main.postAfter(3s, at("c"));
    // Runs at 1 s and adds work while the scheduler is advancing. The posted task runs at that
    // same moment, and the new delay counts from 1 s, so "b" falls due at 2 s, inside the same
    // advance.
    main.postAfter(1s, [&] {
        at("a")();
        main.post(at("a-posted"));
        main.postAfter(1s, at("b"));
    });
    // Due at the same time as "c" but posted later, so it must run second; the log's last entry
    // checks this below.
    main.postAfter(3s, at("c-second"));
    auto cancelled = main.postAfter(2s, at("never"));
    cancelled.cancel();

    // The three tasks are "a", "a-posted" and "b": posted work counts like timers. Both 3 s tasks
    // stay pending, and the cancelled one is neither run nor counted.
    EXPECT_EQ(main.advanceBy(2500ms), 3);
    EXPECT_EQ(log, (std::vector<std::string>{"a@1", "a-posted@1", "b@2"}));
    EXPECT_EQ(main.pendingTimers(), 2);
    main.advanceBy(10s);
    EXPECT_EQ(log.back(), "c-second@3");
    // 2.5 s and 10 s add up to 12.5 s. The time moves on by the full amount asked for, not just to
    // the last task at 3 s.
    EXPECT_EQ(main.now() - start, 12500ms);
}

TEST(ManualScheduler, SharesOneTimeLineWithTheClockItRunsOn) {
    Tessalink::Testing::ManualClock clock;
    ManualScheduler main(clock);
    std::mutex mutex;
    std::vector<std::string> log;
    Tessalink::SerialQueue queue("queue", clock.time());
    auto note = [&](const char* name) {
        return [&, name] {
            // Tasks of both the queue and the scheduler append to this log, so the lock keeps the
            // appends apart whichever thread runs them.
            std::lock_guard lock(mutex);
            log.push_back(name);
        };
    };
    main.postAfter(1s, note("main@1"));
    queue.postAfter(2s, note("queue@2"));
    main.postAfter(3s, note("main@3"));
    const auto start = main.now();
    // The result counts the scheduler's own two tasks and not the queue's. The log shows the
    // queue's task between them, so the advance has to stop at each due time instead of jumping
    // straight to 3 s.
    EXPECT_EQ(main.advanceBy(3s), 2);
    EXPECT_EQ(log, (std::vector<std::string>{"main@1", "queue@2", "main@3"}));
    EXPECT_EQ(main.now() - start, 3s);
    EXPECT_EQ(clock.now(), main.now().time_since_epoch().count());

    // Moved by another hand, the clock makes main-thread work due; it runs at the next turn.
    main.postAfter(1s, note("main@4"));
    clock.advance(1s);
    EXPECT_EQ(main.runPending(), 1);
    EXPECT_EQ(log.back(), "main@4");
}

// The fitting tests need an X server whose screen changes size at run time; CI must have one.
TEST(TestXServers, XvfbHasFixedSizeAndTheDummyDriverResizes) {
    using Tessalink::Testing::XServer;
    using Tessalink::Testing::runOnDisplay;
    // For Xvfb the maximum must equal the current size, which shows that its screen has no room to
    // grow. Each start and command is asserted before its result is dereferenced, and a failure
    // prints the error.
    auto xvfb = XServer::start({.kind = XServer::Kind::xvfb, .width = 800, .height = 600});
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
    auto xvfbState = runOnDisplay((*xvfb)->display(), {"xrandr", "-q"});
    ASSERT_TRUE(xvfbState.has_value()) << xvfbState.error();
    EXPECT_NE(xvfbState->find("current 800 x 600, maximum 800 x 600"), std::string::npos) << *xvfbState;

    auto dummy = XServer::start({.kind = XServer::Kind::xorgDummy});
    ASSERT_TRUE(dummy.has_value()) << dummy.error();
    auto resized = runOnDisplay((*dummy)->display(), {"xrandr", "--output", "DUMMY0", "--mode", "2560x1600"});
    ASSERT_TRUE(resized.has_value()) << resized.error();
    // The size is read back by a separate query, so the check rests on what the server reports and
    // not on the mode command merely succeeding.
    auto state = runOnDisplay((*dummy)->display(), {"xrandr", "-q"});
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_NE(state->find("current 2560 x 1600"), std::string::npos) << *state;
}

TEST(TaskChain, AStepStartsOnlyWhenTheOneBeforeItIsDoneEvenAcrossTime) {
    ManualScheduler main;
    Pelmaris::TaskChain chain;
    std::vector<std::string> log;
    chain.append([&](Pelmaris::TaskChain::Done done) {
        log.push_back("first begins");
        // done is copied into the timer's task because the step returns, and its parameter ends,
        // long before the 3 s are up.
        main.postAfter(3s, [&, done] {
            log.push_back("first ends");
            done();
            done();  // a second call must not start anything twice
        });
    });
    chain.append([&](Pelmaris::TaskChain::Done done) {
        log.push_back("second");
        done();
    });
    // The first step began inside append, as the chain was idle. It makes the chain busy but does
    // not count as waiting; only the second step does.
    EXPECT_TRUE(chain.busy());
    EXPECT_EQ(chain.waiting(), 1u);
    main.advanceBy(2s);
    EXPECT_EQ(log, std::vector<std::string>{"first begins"});
    main.advanceBy(1s);
    EXPECT_EQ(log, (std::vector<std::string>{"first begins", "first ends", "second"}));
    EXPECT_FALSE(chain.busy());
}

namespace {

// An owner of main-thread flows, as a controller is one: its flows log what they reach.
class FlowOwner : public std::enable_shared_from_this<FlowOwner> {
public:
    // Both references are kept for the owner's whole life, and its flows use them after a wait, so
    // the scheduler and the log must outlive the owner.
    FlowOwner(ManualScheduler& main, std::vector<std::string>& log) : main_(main), log_(log) {}

    // Logs "gone" when the flow's frame is destroyed, wherever it waits.
    struct Witness {
        std::vector<std::string>& log;
        ~Witness() { log.push_back("gone"); }
    };

    Pelmaris::MainFlow<> steps() {
        // A local of the coroutine lives in its frame, so its destructor runs both when the flow
        // finishes and when a suspended frame is destroyed. That makes "gone" visible in either
        // case.
        Witness witness{log_};
        log_.push_back("begins");
        co_await Pelmaris::delay(main_, 1s);
        log_.push_back("after a second");
        // Waits for a nested flow and takes its result. While part is suspended, steps is
        // suspended too, with its witness still alive.
        const int answer = co_await part();
        log_.push_back("part gave " + std::to_string(answer));
    }

    Pelmaris::MainFlow<int> part() {
        // Stores the callback instead of answering, which leaves the test to decide when the wait
        // ends, or whether it is dropped. Answering 41 resumes here and returns 42.
        const int value = co_await Pelmaris::completion<int>([this](std::function<void(int)> done) {
            pending = std::move(done);
        });
        co_return value + 1;
    }

    // Waits on an operation that answers at once, twice.
    Pelmaris::MainFlow<> answeredAtOnce() {
        const int value = co_await Pelmaris::completion<int>([](std::function<void(int)> done) {
            done(1);
            done(2);  // a second call is ignored
        });
        log_.push_back("at once " + std::to_string(value));
    }

    // Holds a turn on `chain` for one step.
    Pelmaris::MainFlow<> afterTurn(Pelmaris::TaskChain& chain, std::string name) {
        // Suspends until everything appended to the chain earlier is done, then keeps the chain
        // until this flow ends.
        co_await chain.turn();
        log_.push_back(name);
    }

    std::function<void(int)> pending;

private:
    ManualScheduler& main_;
    std::vector<std::string>& log_;
};

}  // namespace

TEST(MainFlow, ReadsTopToBottomAcrossTimersAndPartsAndReportsItsEndAfterItsFrameIsGone) {
    ManualScheduler main;
    std::vector<std::string> log;
    auto owner = std::make_shared<FlowOwner>(main, log);
    owner->steps().run([&] { log.push_back("ended"); });
    EXPECT_EQ(log, std::vector<std::string>{"begins"});
    // One millisecond short of the delay nothing may have run; the next one completes it.
    main.advanceBy(999ms);
    EXPECT_EQ(log.size(), 1u);
    main.advanceBy(1ms);
    EXPECT_EQ(log, (std::vector<std::string>{"begins", "after a second"}));
    ASSERT_TRUE(owner->pending);
    // This single call runs the rest before it returns: part returns 42, steps logs it, the frame
    // goes, and then the end is reported. The order of "gone" and "ended" is part of the contract.
    owner->pending(41);
    EXPECT_EQ(log, (std::vector<std::string>{"begins", "after a second", "part gave 42", "gone", "ended"}));

    log.clear();
    owner->answeredAtOnce().run();
    EXPECT_EQ(log, std::vector<std::string>{"at once 1"});
}

// A suspended flow keeps its owner alive no longer than anyone else does, and never runs on
// once the owner is gone: what ends its wait then destroys it, and a chain it held goes on.
TEST(MainFlow, AWaitEndingAfterTheOwnerIsGoneDestroysTheFlowAndReportsItsEnd) {
    struct Case {
        const char* name;
        // Whether the flow waits in its part (on a callback) rather than on its timer.
        bool inThePart;
        // The expected log. "gone" without "part gave" shows that the flow was destroyed where it
        // waited, and "next step" that the chain was released all the same.
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"a timer", false, {"begins", "gone", "next step"}},
        {"a part's callback", true, {"begins", "after a second", "gone", "next step"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualScheduler main;
        std::vector<std::string> log;
        auto owner = std::make_shared<FlowOwner>(main, log);
        Pelmaris::TaskChain chain;
        chain.append(owner->steps());
        chain.append([&](Pelmaris::TaskChain::Done done) {
            log.push_back("next step");
            done();
        });
        std::function<void(int)> callback;
        if (c.inThePart) {
            main.advanceBy(1s);
            // Copied before the owner is released, since pending is a member and goes with it. The
            // copy also keeps the wait open; dropping the last one would end the flow another way,
            // as the next test shows. In the timer case it stays empty, which selects the branch
            // below.
            callback = owner->pending;
        }
        std::weak_ptr<FlowOwner> weak = owner;
        owner.reset();
        EXPECT_TRUE(weak.expired()) << "a waiting flow kept its owner alive";
        if (callback) {
            callback(1);
        } else {
            // Fires the timer the flow waits on. "after a second" must not appear, because the
            // owner is already gone.
            main.advanceBy(1s);
        }
        EXPECT_EQ(log, c.log);
        EXPECT_FALSE(chain.busy());
    }
}

TEST(MainFlow, AWaitWhoseCallbackIsDroppedDestroysTheFlowWithoutAnEnd) {
    ManualScheduler main;
    std::vector<std::string> log;
    auto owner = std::make_shared<FlowOwner>(main, log);
    bool ended = false;
    owner->steps().run([&] { ended = true; });
    main.advanceBy(1s);
    ASSERT_TRUE(owner->pending);
    // Drops the last copy of the callback while the owner is still alive. No answer can come any
    // more, so the frame is destroyed at once and the end callback is not called.
    owner->pending = nullptr;
    EXPECT_EQ(log, (std::vector<std::string>{"begins", "after a second", "gone"}));
    EXPECT_FALSE(ended);
}

TEST(TaskChain, AFlowHoldsTheChainUntilItEndsAndATurnComesAfterWhatWasAppendedBefore) {
    ManualScheduler main;
    std::vector<std::string> log;
    auto owner = std::make_shared<FlowOwner>(main, log);
    Pelmaris::TaskChain chain;
    chain.append(owner->steps());
    // Run before "last" is appended, so its turn comes ahead of it. Both then wait behind the
    // first flow, which gives the count of 2.
    owner->afterTurn(chain, "turn").run([&] { log.push_back("turn ended"); });
    chain.append([&](Pelmaris::TaskChain::Done done) {
        log.push_back("last");
        done();
    });
    EXPECT_EQ(chain.waiting(), 2u);
    main.advanceBy(1s);
    // Answering 0 gives 1 and ends the first flow, and everything behind it follows within this
    // call. "turn ended" comes before "last" because the chain passes on only after the flow
    // holding the turn has ended.
    owner->pending(0);
    EXPECT_EQ(log, (std::vector<std::string>{"begins", "after a second", "part gave 1", "gone", "turn",
                                             "turn ended", "last"}));
    EXPECT_FALSE(chain.busy());
}
