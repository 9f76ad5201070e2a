/*
 * Checks the tagged variant through a small sample type and then through Message, which has the
 * same shape. A case struct supplies its name and may supply details(); the wrapper builds the
 * text form, equality, typed access and visiting from these. The handlers and the Visitable
 * concept below are shared by the visit tests, some of which are decided at compile time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Core/TaggedVariant.hpp"

using namespace Tessalink;

namespace {

// Idle and Owned have no details(), so their text form is the bare name, without parentheses.
struct SampleCases {
    struct Count {
        static constexpr std::string_view name = "count";
        int n = 0;
        std::string details() const { return std::to_string(n); }
        bool operator==(const Count&) const = default;
    };
    struct Said {
        static constexpr std::string_view name = "said";
        std::string text;
        // The quotes are put around the text without escaping those inside it, as the row for a
        // "b" shows.
        std::string details() const { return inQuotes(text); }
        bool operator==(const Said&) const = default;
    };
    struct Idle {
        static constexpr std::string_view name = "idle";
        bool operator==(const Idle&) const = default;
    };
    // Move-only: an rvalue visit must hand the case over, not copy it.
    struct Owned {
        static constexpr std::string_view name = "owned";
        std::unique_ptr<int> value;
        // Compares the pointers, not the integers: two Owned cases made separately are unequal
        // even if both hold 1.
        bool operator==(const Owned&) const = default;
    };
    using Variant = std::variant<Count, Said, Idle, Owned>;
};

// The inherited constructors let a case turn into a Sample implicitly, which the tables and
// copy-style initialisations below rely on.
struct Sample : TaggedVariant<SampleCases> {
    using TaggedVariant::TaggedVariant;
};

const auto onCount = [](const Sample::Count& c) { return "count " + std::to_string(c.n); };
const auto onSaid = [](const Sample::Said& c) { return "said " + c.text; };
const auto onIdle = [](const Sample::Idle&) { return std::string("idle"); };
// Dereferences without a check, so it may only be given an Owned whose pointer is set.
const auto onOwned = [](const Sample::Owned& c) { return "owned " + std::to_string(*c.value); };

// Gives false instead of a compile error only when visit refuses the handlers in its own
// constraints; an error raised inside its body would stop the build.
template <typename Value, typename... Handlers>
concept Visitable = requires(const Value& value, Handlers... handlers) { value.visit(handlers...); };

}  // namespace

TEST(TaggedVariant, TextFormIsTheCaseNameWithItsDetailsInParentheses) {
    struct Row {
        Sample sample;
        std::string_view name;
        std::string text;
    };
    // A plain array builds each row in place. A std::vector filled from a braced list would have
    // to copy the rows, which the move-only Owned case forbids.
    const Row rows[] = {
        {Sample::Count{42}, "count", "count(42)"},
        {Sample::Said{"a \"b\""}, "said", "said(\"a \"b\"\")"},
        {Sample::Said{""}, "said", "said(\"\")"},
        {Sample::Idle{}, "idle", "idle"},
        {Sample::Owned{std::make_unique<int>(1)}, "owned", "owned"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.sample.name(), row.name);
        EXPECT_EQ(row.sample.toString(), row.text);
    }
}

TEST(TaggedVariant, EqualityLooksAtTheCaseAndItsPayload) {
    EXPECT_EQ(Sample(Sample::Said{"x"}), Sample(Sample::Said{"x"}));
    EXPECT_NE(Sample(Sample::Said{"x"}), Sample(Sample::Said{"y"}));
    EXPECT_NE(Sample(Sample::Count{0}), Sample(Sample::Idle{}));
    EXPECT_TRUE(Sample(Sample::Count{3}).is<Sample::Count>());
    EXPECT_FALSE(Sample(Sample::Count{3}).is<Sample::Idle>());
    // get returns a pointer into the temporary Sample, which lives until the end of the full
    // expression, so it must not be kept beyond this line.
    EXPECT_EQ(Sample(Sample::Count{3}).get<Sample::Count>()->n, 3);
    EXPECT_EQ(Sample(Sample::Count{3}).get<Sample::Said>(), nullptr);
}

TEST(TaggedVariant, VisitCallsTheHandlerOfTheCaseHeld) {
    EXPECT_EQ(Sample(Sample::Count{7}).visit(onCount, onSaid, onIdle, onOwned), "count 7");
    EXPECT_EQ(Sample(Sample::Said{"hi"}).visit(onCount, onSaid, onIdle, onOwned), "said hi");
    EXPECT_EQ(Sample(Sample::Idle{}).visit(onCount, onSaid, onIdle, onOwned), "idle");
    // The handlers may come in any order.
    EXPECT_EQ(Sample(Sample::Owned{std::make_unique<int>(5)}).visit(onOwned, onIdle, onSaid, onCount), "owned 5");
}

TEST(TaggedVariant, AnRvalueVisitHandsTheCaseOver) {
    Sample sample = Sample::Owned{std::make_unique<int>(9)};
    std::unique_ptr<int> taken;
    // The last handler takes Owned by value, which compiles only if visit passes the case on as an
    // rvalue.
    std::move(sample).visit([](Sample::Count) {}, [](Sample::Said) {}, [](Sample::Idle) {},
                            [&](Sample::Owned owned) { taken = std::move(owned.value); });
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 9);
}

TEST(TaggedVariant, AVisitThatLeavesACaseUnhandledDoesNotCompile) {
    // The full set has to be accepted first; otherwise the refusals below could come from
    // something other than the missing handler.
    static_assert(Visitable<Sample, decltype(onCount), decltype(onSaid), decltype(onIdle), decltype(onOwned)>);
    static_assert(!Visitable<Sample, decltype(onCount), decltype(onSaid), decltype(onIdle)>);
    static_assert(!Visitable<Sample, decltype(onOwned)>);
    // The protocol's messages take the same shape: a handler set for a few payloads is refused.
    const auto onText = [](const Text&) {};
    const auto onPing = [](const Ping&) {};
    static_assert(!Visitable<Message, decltype(onText), decltype(onPing)>);
    const auto onAny = [](const auto&) {};
    // One generic handler covers every payload, which shows that Message can be visited and that
    // the refusal above is about coverage.
    static_assert(Visitable<Message, decltype(onAny)>);
    // The checks above have already passed by the time this builds; nothing is left to test at run
    // time.
    SUCCEED();
}

TEST(TaggedVariant, AMessageIsItsPayload) {
    const Message text = Text{"hi"};
    EXPECT_TRUE(text.is<Text>());
    EXPECT_EQ(text.get<Text>()->text, "hi");
    EXPECT_EQ(text, Message(Text{"hi"}));
    // Both payloads hold the same string, so only the case tells them apart.
    EXPECT_NE(text, Message(Clipboard{"hi"}));
    EXPECT_EQ(text.type(), MessageType::text);
}
