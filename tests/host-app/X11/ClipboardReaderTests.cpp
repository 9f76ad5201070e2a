// The bounded clipboard reader on a real X server, against an owner written here (which can
// offer any types, answer at once or incrementally, announce any size, or never answer) and
// against xclip. What another program offers is taken within the caps the clipboard sync asks
// for, and nothing over a cap costs the host its size in memory: the process's peak resident
// size is measured around each read.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host-app/X11/ClipboardReader.hpp"
#include "host-app/clipboard/ClipboardSync.hpp"
#include "tests/support/ManualClock.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/XServer.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris;
using Pelmaris::Testing::ManualScheduler;
using Tessalink::Testing::ManualClock;
using Tessalink::Testing::XServer;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// ------------------------------------------------------------------ memory

std::uint64_t statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stoull(line.substr(std::strlen(field)));
        }
    }
    return 0;
}

// The peak resident size is measured from now on (the kernel resets it to the current size).
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// How far the peak rose above what was resident at the reset, in bytes.
struct PeakMeter {
    PeakMeter() {
        resetPeakMemory();
        startKiB = statusKiB("VmRSS:");
    }
    std::uint64_t growth() const {
        const auto peak = statusKiB("VmHWM:");
        return peak > startKiB ? (peak - startKiB) * 1024 : 0;
    }
    std::uint64_t startKiB = 0;
};

// ------------------------------------------------------------------ a selection owner

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// How the owner answers a request for one of its types.
enum class Answer {
    whole,        // the value in one property
    incremental,  // INCR: an announced size, then chunks as the requestor deletes each
    never,        // no answer at all, not even to TARGETS
};

struct OwnerPlan {
    std::vector<std::string> types;
    Answer answer = Answer::whole;
    /// Bytes of the value the owner has (sent as chunks of `chunk` when incremental).
    std::uint64_t size = 0;
    /// The size an INCR transfer announces; absent: it announces none (as xclip does).
    std::optional<std::uint32_t> announced;
    std::uint32_t chunk = 256 * 1024;
    std::uint8_t fill = 'a';
    /// The type and format the value (each chunk of it) is written with; absent: the type asked
    /// for, in bytes.
    std::optional<std::pair<std::string, std::uint8_t>> answeredAs;
    /// The type the list of types is written with; absent: ATOM.
    std::optional<std::string> listedAs;
};

// Owns the CLIPBOARD selection on its own connection and thread and answers as its plan says;
// the value is made chunk by chunk, so even a huge one costs the test process one chunk.
class SelectionOwner {
public:
    SelectionOwner(const std::string& display, OwnerPlan plan)
        : plan_(std::move(plan)), c_(xcb_connect(display.c_str(), nullptr)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, 0, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        clipboard_ = intern(c_, "CLIPBOARD");
        targets_ = intern(c_, "TARGETS");
        incr_ = intern(c_, "INCR");
        for (const auto& type : plan_.types) {
            types_[intern(c_, type)] = type;
        }
        if (plan_.answeredAs) {
            answerType_ = intern(c_, plan_.answeredAs->first);
        }
        listType_ = plan_.listedAs ? intern(c_, *plan_.listedAs) : xcb_atom_t{XCB_ATOM_ATOM};
        chunk_.assign(std::min<std::uint64_t>(std::max<std::uint64_t>(plan_.size, 1), plan_.chunk), plan_.fill);
        xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
        auto* owner = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
        owns_ = owner && owner->owner == window_;
        std::free(owner);
        thread_ = std::thread([this] { run(); });
    }
    ~SelectionOwner() {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
        xcb_disconnect(c_);
    }

    bool owns() const { return owns_; }
    /// The types the owner was asked for, in order (TARGETS included).
    std::vector<std::string> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }
    /// Waits (bounded) until the owner has been asked `count` times.
    bool waitForRequests(std::size_t count) {
        std::unique_lock lock(mutex_);
        return asked_.wait_for(lock, 60s, [&] { return requested_.size() >= count; });
    }
    /// INCR chunks with data written so far.
    std::uint64_t chunksSent() const { return chunks_.load(); }

private:
    void run() {
        pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                handle(*event);
                std::free(event);
            }
            xcb_flush(c_);
            if (xcb_connection_has_error(c_) || ::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
        }
    }

    void handle(const xcb_generic_event_t& event) {
        switch (event.response_type & 0x7F) {
            case XCB_SELECTION_REQUEST:
                request(reinterpret_cast<const xcb_selection_request_event_t&>(event));
                break;
            case XCB_PROPERTY_NOTIFY: {
                const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
                if (incremental_ && notify.window == incremental_->window && notify.atom == incremental_->property &&
                    notify.state == XCB_PROPERTY_DELETE) {
                    nextChunk();
                }
                break;
            }
            default:
                break;  // errors from a requestor whose window is gone
        }
    }

    void request(const xcb_selection_request_event_t& request) {
        auto name = request.target == targets_ ? std::string("TARGETS")
                                               : (types_.contains(request.target) ? types_[request.target] : "?");
        {
            std::lock_guard lock(mutex_);
            requested_.push_back(name);
        }
        asked_.notify_all();
        if (plan_.answer == Answer::never) {
            return;
        }
        xcb_atom_t property = request.property;
        if (request.target == targets_) {
            std::vector<xcb_atom_t> offered{targets_};
            for (const auto& [atom, type] : types_) {
                offered.push_back(atom);
            }
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, listType_, 32,
                                static_cast<std::uint32_t>(offered.size()), offered.data());
        } else if (!types_.contains(request.target)) {
            property = XCB_ATOM_NONE;
        } else if (plan_.answer == Answer::whole) {
            Tessalink::Bytes value(plan_.size, plan_.fill);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, typeFor(request.target),
                                format(), static_cast<std::uint32_t>(value.size() * 8 / format()), value.data());
        } else {
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(c_, request.requestor, XCB_CW_EVENT_MASK, &mask);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, incr_, 32,
                                plan_.announced ? 1 : 0, plan_.announced ? &*plan_.announced : nullptr);
            incremental_ = Incremental{request.requestor, property, request.target, plan_.size};
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        char event[32] = {};
        std::memcpy(event, &notify, std::min(sizeof notify, sizeof event));
        xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, event);
    }

    void nextChunk() {
        auto& transfer = *incremental_;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(plan_.chunk, transfer.remaining));
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, transfer.window, transfer.property, typeFor(transfer.target),
                            format(), n * 8 / format(), chunk_.data());
        transfer.remaining -= n;
        if (n == 0) {
            incremental_.reset();  // the empty chunk ended it
        } else {
            ++chunks_;
        }
    }

    xcb_atom_t typeFor(xcb_atom_t target) const { return plan_.answeredAs ? answerType_ : target; }
    std::uint8_t format() const { return plan_.answeredAs ? plan_.answeredAs->second : 8; }

    struct Incremental {
        xcb_window_t window;
        xcb_atom_t property;
        xcb_atom_t target;
        std::uint64_t remaining;
    };

    OwnerPlan plan_;
    xcb_connection_t* c_;
    int stop_;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = 0, targets_ = 0, incr_ = 0, answerType_ = 0, listType_ = 0;
    std::map<xcb_atom_t, std::string> types_;
    Tessalink::Bytes chunk_;
    bool owns_ = false;
    std::optional<Incremental> incremental_;
    mutable std::mutex mutex_;
    std::condition_variable asked_;
    std::vector<std::string> requested_;
    std::atomic<std::uint64_t> chunks_{0};
    std::thread thread_;
};

// Waits (bounded) until a program takes the CLIPBOARD selection after the watch was made, as
// another client sees it through XFIXES: the set-owner event, not the current owner, so a new
// copy is told apart from the one it replaces. Make it before starting the program.
class OwnerWatch {
public:
    explicit OwnerWatch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
        selectionNotify_ = xcb_get_extension_data(c_, &xcb_xfixes_id)->first_event + XCB_XFIXES_SELECTION_NOTIFY;
        xcb_xfixes_select_selection_input(c_, screen->root, intern(c_, "CLIPBOARD"),
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        // A round trip, so the selection is watched before the caller starts the copy.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ~OwnerWatch() { xcb_disconnect(c_); }

    bool waitForOwner() {
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                const bool taken =
                    (event->response_type & 0x7f) == selectionNotify_ &&
                    reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event)->owner != XCB_WINDOW_NONE;
                std::free(event);
                if (taken) {
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
        }
    }

private:
    xcb_connection_t* c_;
    std::uint8_t selectionNotify_ = 0;
};

// ------------------------------------------------------------------ the reader under test

class ClipboardReaderTest : public testing::Test {
protected:
    void SetUp() override {
        auto server = XServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        auto reader = ClipboardReader::open(main, {server_->display(), timeout, clock.time()});
        ASSERT_TRUE(reader) << reader.error().toString();
        reader_ = std::move(*reader);
    }

    // Asks for what the clipboard sync asks for and waits (bounded) for the answer.
    std::optional<ClipboardReader::Result> read() {
        std::optional<ClipboardReader::Result> result;
        reader_->read(ClipboardSync::contentRequest(), [&](ClipboardReader::Result r) { result = std::move(r); });
        while (!result && main.waitForPosted(std::chrono::milliseconds(60'000))) {
            main.runPending();
        }
        return result;
    }

    static constexpr std::chrono::seconds timeout{5};
    ManualScheduler main;
    ManualClock clock;
    std::unique_ptr<XServer> server_;
    std::unique_ptr<ClipboardReader> reader_;
};

enum class Outcome { bytes, tooLarge, nothingRead };

struct ReaderCase {
    std::string name;
    OwnerPlan plan;
    Outcome outcome;
    /// The type read (plain text as "text/plain").
    std::string type;
    /// The types the owner is asked for, in order.
    std::vector<std::string> asked;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ClipboardReaderCase : public ClipboardReaderTest, public testing::WithParamInterface<ReaderCase> {};

constexpr std::uint32_t textCap = ClipboardSync::maxTextBytes;

std::vector<ReaderCase> readerCases() {
    return {
        {"Text", {{"UTF8_STRING"}, Answer::whole, 5000}, Outcome::bytes, "text/plain", {"TARGETS", "UTF8_STRING"}},
        {"TextOfExactlyTheCap", {{"UTF8_STRING"}, Answer::whole, textCap}, Outcome::bytes, "text/plain",
         {"TARGETS", "UTF8_STRING"}},
        {"TextOneByteOverTheCapInOneProperty", {{"UTF8_STRING"}, Answer::whole, textCap + 1}, Outcome::tooLarge,
         "text/plain", {"TARGETS", "UTF8_STRING"}},
        {"Latin1TextComesAsUtf8", {{"STRING"}, Answer::whole, 1000, std::nullopt, 0, 0xE9}, Outcome::bytes, "text/plain",
         {"TARGETS", "STRING"}},
        {"IncrementalTextWithinTheCap", {{"UTF8_STRING"}, Answer::incremental, 600'000, 600'000, 64 * 1024},
         Outcome::bytes, "text/plain", {"TARGETS", "UTF8_STRING"}},
        {"IncrementalAnnouncingFourGigabytes",
         {{"UTF8_STRING"}, Answer::incremental, 4096 * MiB, 0xFFFFFFFF, 1 * MiB}, Outcome::tooLarge, "text/plain",
         {"TARGETS", "UTF8_STRING"}},
        {"IncrementalUnderstatingItsSize", {{"UTF8_STRING"}, Answer::incremental, 200 * MiB, 0, 256 * 1024},
         Outcome::tooLarge, "text/plain", {"TARGETS", "UTF8_STRING"}},
        {"IncrementalAnnouncingNothing", {{"UTF8_STRING"}, Answer::incremental, 200 * MiB, std::nullopt, 256 * 1024},
         Outcome::tooLarge, "text/plain", {"TARGETS", "UTF8_STRING"}},
        {"PasswordManagerHint", {{"UTF8_STRING", "x-kde-passwordManagerHint"}, Answer::whole, 100},
         Outcome::nothingRead, "", {"TARGETS"}},
        {"ConcealedType", {{"UTF8_STRING", "org.nspasteboard.ConcealedType"}, Answer::whole, 100},
         Outcome::nothingRead, "", {"TARGETS"}},
        {"PngWhenThereIsNoText", {{"image/png", "image/tiff"}, Answer::whole, 3000}, Outcome::bytes, "image/png",
         {"TARGETS", "image/png"}},
        {"TextBeforeAnImage", {{"image/png", "UTF8_STRING"}, Answer::whole, 3000}, Outcome::bytes, "text/plain",
         {"TARGETS", "UTF8_STRING"}},
        {"IncrementalPngOverTheCap",
         {{"image/png"}, Answer::incremental, 64 * MiB, 64 * MiB, 1 * MiB}, Outcome::tooLarge, "image/png",
         {"TARGETS", "image/png"}},
        {"FileListOnly", {{"text/uri-list"}, Answer::whole, 100}, Outcome::nothingRead, "", {"TARGETS"}},
        // A value of another type than the one asked for is not taken for it.
        {"TextAnsweredAsIntegers",
         {{"UTF8_STRING", "STRING"}, Answer::whole, 16, std::nullopt, 0, 'a', std::pair{"INTEGER", 32}},
         Outcome::nothingRead, "", {"TARGETS", "UTF8_STRING", "STRING"}},
        {"TextAnsweredInSixteenBitUnits",
         {{"UTF8_STRING"}, Answer::whole, 16, std::nullopt, 0, 'a', std::pair{"UTF8_STRING", 16}},
         Outcome::nothingRead, "", {"TARGETS", "UTF8_STRING"}},
        {"IncrementalChunksOfIntegers",
         {{"UTF8_STRING"}, Answer::incremental, 600'000, 600'000, 64 * 1024, 'a', std::pair{"INTEGER", 32}},
         Outcome::nothingRead, "", {"TARGETS", "UTF8_STRING"}},
        {"PngAnsweredAsText",
         {{"image/png"}, Answer::whole, 3000, std::nullopt, 0, 'a', std::pair{"UTF8_STRING", 8}},
         Outcome::nothingRead, "", {"TARGETS", "image/png"}},
        // A list of types is a list of atoms, whichever of the two names it goes by.
        {"TypeListNamedTargets",
         {{"UTF8_STRING"}, Answer::whole, 100, std::nullopt, 0, 'a', std::nullopt, "TARGETS"}, Outcome::bytes,
         "text/plain", {"TARGETS", "UTF8_STRING"}},
        {"TypeListOfIntegers", {{"UTF8_STRING"}, Answer::whole, 100, std::nullopt, 0, 'a', std::nullopt, "INTEGER"},
         Outcome::nothingRead, "", {"TARGETS"}},
    };
}

// The owner's value as the reader hands it over: Latin-1 text becomes UTF-8.
Tessalink::Bytes expectedBytes(const OwnerPlan& plan) {
    if (plan.fill < 0x80) {
        return Tessalink::Bytes(plan.size, plan.fill);
    }
    Tessalink::Bytes utf8;
    for (std::uint64_t i = 0; i < plan.size; ++i) {
        utf8.push_back(static_cast<std::uint8_t>(0xC0 | (plan.fill >> 6)));
        utf8.push_back(static_cast<std::uint8_t>(0x80 | (plan.fill & 0x3F)));
    }
    return utf8;
}

}  // namespace

TEST_P(ClipboardReaderCase, TakesWhatTheSyncWantsWithinItsCapAndNoMoreMemory) {
    const auto& c = GetParam();
    SelectionOwner owner(server_->display(), c.plan);
    ASSERT_TRUE(owner.owns());
    PeakMeter meter;

    auto result = read();
    ASSERT_TRUE(result) << "no answer";
    ASSERT_TRUE(result->has_value()) << result->error().toString();
    const auto& content = **result;
    // Exactly what the owner offers: a list of 32-bit atoms read as anything else would bring
    // in types it never offered.
    auto offered = c.plan.types;
    offered.push_back("TARGETS");
    if (c.plan.listedAs == "INTEGER") {
        offered.clear();  // no list of types was read
    }
    auto seen = content.types;
    std::sort(offered.begin(), offered.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, offered);
    EXPECT_EQ(content.type, c.type);
    switch (c.outcome) {
        case Outcome::bytes: {
            ASSERT_TRUE(content.bytes.has_value());
            EXPECT_EQ(*content.bytes, expectedBytes(c.plan));
            break;
        }
        case Outcome::tooLarge:
            EXPECT_EQ(content.bytes, std::unexpected(PasteboardReadError::tooLarge));
            break;
        case Outcome::nothingRead:
            EXPECT_EQ(content.bytes, std::unexpected(PasteboardReadError::absent));
            break;
    }
    EXPECT_EQ(owner.requested(), c.asked);

    // Refused content costs no more than the cap of its type, whatever its size; and an INCR
    // transfer is abandoned within a chunk of passing the cap.
    const auto growth = meter.growth();
    const auto cap = c.type == "image/png" ? ClipboardSync::maxImageBytes : ClipboardSync::maxTextBytes;
    std::printf("[ memory   ] %s: data %llu bytes, peak resident growth %llu bytes\n", c.name.c_str(),
                static_cast<unsigned long long>(c.plan.size), static_cast<unsigned long long>(growth));
    if (c.outcome == Outcome::tooLarge) {
        EXPECT_LT(growth, 2 * cap + 8 * MiB);
        EXPECT_LT(growth, c.plan.size / 4 + 8 * MiB);
    }
    if (c.plan.answer == Answer::incremental && c.outcome == Outcome::tooLarge) {
        EXPECT_LE(owner.chunksSent() * c.plan.chunk, cap + 3 * c.plan.chunk);
    }
}

INSTANTIATE_TEST_SUITE_P(Owners, ClipboardReaderCase, testing::ValuesIn(readerCases()),
                         [](const auto& info) { return info.param.name; });

// xclip, as a user's copy of a 100 MB text would be offered: refused from the size it
// announces, without taking it.
TEST_F(ClipboardReaderTest, XclipsHundredMegabyteTextIsRefusedWithoutTakingIt) {
    constexpr std::uint64_t size = 100 * MiB;
    Tessalink::Testing::TempFolder folder;
    const auto file = folder / "text";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string block(MiB, 'a');
        for (std::uint64_t written = 0; written < size; written += MiB) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    OwnerWatch watch(server_->display());
    auto copied = Tessalink::Testing::runOnDisplay(
        server_->display(),
        {"sh", "-c", "xclip -selection clipboard -t UTF8_STRING -i '" + file.string() + "' >/dev/null 2>&1"});
    ASSERT_TRUE(copied) << copied.error();
    ASSERT_TRUE(watch.waitForOwner());
    PeakMeter meter;

    auto result = read();
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ((*result)->type, "text/plain") << testing::PrintToString((*result)->types);
    EXPECT_EQ((*result)->bytes, std::unexpected(PasteboardReadError::tooLarge));
    const auto growth = meter.growth();
    std::printf("[ memory   ] xclip text: data %llu bytes, peak resident growth %llu bytes\n",
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(growth));
    EXPECT_LT(growth, size / 10);

    // A small copy after it is read as ever.
    const auto small = folder / "small";
    std::ofstream(small) << "after the large one";
    OwnerWatch next(server_->display());
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(
        server_->display(),
        {"sh", "-c", "xclip -selection clipboard -t UTF8_STRING -i '" + small.string() + "' >/dev/null 2>&1"}));
    // xclip goes to the background before it takes the clipboard: until then the old copy answers.
    ASSERT_TRUE(next.waitForOwner());
    auto again = read();
    ASSERT_TRUE(again && again->has_value() && (*again)->bytes.has_value());
    EXPECT_EQ(*(*again)->bytes, Tessalink::Bytes(std::string_view("after the large one").begin(),
                                                 std::string_view("after the large one").end()));
}

TEST_F(ClipboardReaderTest, AnOwnerThatNeverAnswersTimesOutAndTheNextReadWorks) {
    {
        SelectionOwner silent(server_->display(), {{"UTF8_STRING"}, Answer::never});
        ASSERT_TRUE(silent.owns());
        std::optional<ClipboardReader::Result> result;
        reader_->read(ClipboardSync::contentRequest(), [&](ClipboardReader::Result r) { result = std::move(r); });
        ASSERT_TRUE(silent.waitForRequests(1));
        clock.advance(timeout - 1ms);
        main.runPending();
        EXPECT_FALSE(result) << "gave up early";
        clock.advance(1ms);
        ASSERT_TRUE(main.waitForPosted(std::chrono::milliseconds(60'000)));
        main.runPending();
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind, ClipboardReadError::Kind::timedOut);
        EXPECT_EQ(result->error().toString(), "The program that owns the clipboard did not answer within 5000 ms.");
        EXPECT_EQ(silent.requested(), std::vector<std::string>{"TARGETS"});
    }
    SelectionOwner answering(server_->display(), {{"UTF8_STRING"}, Answer::whole, 10});
    ASSERT_TRUE(answering.owns());
    auto result = read();
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ((*result)->bytes, Tessalink::Bytes(10, 'a'));
}

TEST_F(ClipboardReaderTest, AReadAskedForWhileOneWaitsReplacesIt) {
    SelectionOwner silent(server_->display(), {{"UTF8_STRING"}, Answer::never});
    ASSERT_TRUE(silent.owns());
    int firstAnswers = 0;
    reader_->read(ClipboardSync::contentRequest(), [&](ClipboardReader::Result) { ++firstAnswers; });
    ASSERT_TRUE(silent.waitForRequests(1));
    std::optional<ClipboardReader::Result> second;
    reader_->read(ClipboardSync::contentRequest(), [&](ClipboardReader::Result r) { second = std::move(r); });
    ASSERT_TRUE(silent.waitForRequests(2));
    clock.advance(timeout);
    ASSERT_TRUE(main.waitForPosted(std::chrono::milliseconds(60'000)));
    main.runPending();
    EXPECT_EQ(firstAnswers, 0);
    ASSERT_TRUE(second && !second->has_value());
    EXPECT_EQ(second->error().kind, ClipboardReadError::Kind::timedOut);
}
