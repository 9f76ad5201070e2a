/*
 * Pins the message model to literal expected values: enumeration codes, the code each payload
 * reports, flag bits, request equality, desktop sizes and protocol constants. Raw numbers go in
 * through fromRaw, which answers nullopt where no case has that number, and come back out through
 * rawValue or type(). Every test builds its own values and shares no state with the others, so
 * order does not matter. Because the expectations are written out rather than computed, a changed
 * code or rounding rule fails here.
 */
#include <gtest/gtest.h>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/Message.hpp"

using namespace Tessalink;

TEST(MessageType, RawValuesAndGaps) {
    // The loop runs over int so that a failure prints the number; a std::uint8_t would be streamed
    // as a character. A message type that is given one of these codes has to leave this list.
    for (int raw : {0, 6, 9, 17, 19, 25, 29, 32, 39, 45, 255}) {
        EXPECT_EQ(fromRaw<MessageType>(static_cast<std::uint8_t>(raw)), std::nullopt) << raw;
    }
    EXPECT_EQ(fromRaw<MessageType>(44), MessageType::pairConfirm);
    EXPECT_EQ(fromRaw<MessageType>(14), MessageType::requestKeyframe);
    // The codes have gaps, so the count cannot be read off the highest one: 44 is in use, yet
    // there are only 24 cases. Adding or removing a type changes this number.
    EXPECT_EQ(EnumCases<MessageType>::all.size(), 24u);
    EXPECT_EQ(name(MessageType::clipboardImage), "clipboardImage");
}

TEST(MessageType, EachAlternativeHasItsCode) {
    // The payloads are default-built, so the type follows from which alternative the message holds
    // and not from field values.
    EXPECT_EQ(Message(RequestKeyframe{}).type(), MessageType::requestKeyframe);
    EXPECT_EQ(rawValue(Message(RequestKeyframe{}).type()), 14);
    EXPECT_EQ(Message(Pong{}).type(), MessageType::pong);
    EXPECT_EQ(Message(Ping{}).type(), MessageType::ping);
    EXPECT_EQ(Message(PairRequest{}).type(), MessageType::pairRequest);
    EXPECT_EQ(Message(DisplayList{}).type(), MessageType::displayList);
    EXPECT_EQ(Message(HostStatus{}).type(), MessageType::hostStatus);
    EXPECT_EQ(Message(ClipboardImage{}).type(), MessageType::clipboardImage);
}

TEST(Message, IsInputExactlyForTheFiveInputKinds) {
    EXPECT_TRUE(Message(PointerEvent{}).isInput());
    EXPECT_TRUE(Message(ButtonEvent{}).isInput());
    EXPECT_TRUE(Message(ScrollEvent{}).isInput());
    EXPECT_TRUE(Message(KeyEvent{}).isInput());
    EXPECT_TRUE(Message(Text{"a"}).isInput());
    // Same content as the Text above, but not input: the kind of payload decides, not what it
    // carries.
    EXPECT_FALSE(Message(Clipboard{"a"}).isInput());
    EXPECT_FALSE(Message(ClipboardImage{}).isInput());
    EXPECT_FALSE(Message(LatencyProbe{1}).isInput());
    EXPECT_FALSE(Message(RequestKeyframe{}).isInput());
}

TEST(Enumerations, RawValueBounds) {
    // Checks both sides of the upper bound: 6 is the last reason accepted, 7 the first number
    // refused.
    EXPECT_EQ(fromRaw<ByeReason>(7), std::nullopt);
    EXPECT_EQ(fromRaw<ByeReason>(6), ByeReason::revoked);
    EXPECT_EQ(fromRaw<ScrollPhase>(8), std::nullopt);
    EXPECT_EQ(fromRaw<ScrollPhase>(7), ScrollPhase::momentumEnded);
    EXPECT_EQ(fromRaw<MouseButton>(3), std::nullopt);
    // Zero is refused here as well as 3, so a zeroed byte does not pass for a codec.
    EXPECT_EQ(fromRaw<VideoCodec>(0), std::nullopt);
    EXPECT_EQ(fromRaw<VideoCodec>(3), std::nullopt);
    EXPECT_EQ(fromRaw<VideoCodec>(2), VideoCodec::hevc);
    EXPECT_EQ(fromRaw<StreamResolution>(3), std::nullopt);
    EXPECT_EQ(fromRaw<DesktopSize>(3), std::nullopt);
}

TEST(FlagSets, SetOperations) {
    HostStatus status{HostStatus::screenRecordingMissing, HostStatus::noDisplay};
    // The two flags are bits 1 and 4, together 5; removing noDisplay below clears the 4 and leaves
    // 1.
    EXPECT_EQ(status.rawValue, 5);
    EXPECT_TRUE(status.contains(HostStatus::noDisplay));
    EXPECT_FALSE(status.contains(HostStatus::accessibilityMissing));
    status.remove(HostStatus::noDisplay);
    EXPECT_EQ(status.rawValue, 1);
    EXPECT_TRUE(HostStatus().isEmpty());
    KeyModifiers mods{KeyModifiers::command, KeyModifiers::shift};
    EXPECT_EQ(mods.rawValue, 9u);
    EXPECT_TRUE(KeyModifiers(KeyModifiers::command).isSubset(mods));
    EXPECT_TRUE(KeyModifiers(KeyModifiers::option).isDisjoint(mods));
    // Shift is in both sets and drops out, leaving command (8) and control (2), which make 10.
    EXPECT_EQ(mods.symmetricDifference(KeyModifiers::shift | KeyModifiers::control).rawValue, 10u);
}

TEST(StreamRequest, EqualityCoversOptionalFields) {
    const StreamRequest plain{1, 5'000'000, StreamResolution::fitClient};
    EXPECT_EQ(plain, (StreamRequest{1, 5'000'000, StreamResolution::fitClient, std::nullopt, std::nullopt}));
    StreamRequest a = plain;
    StreamRequest b = plain;
    // The two fits differ only in their size, so a and b are unequal only if the comparison looks
    // inside the optional and not just at whether it is set.
    a.fit = DesktopFit{2732, 2048, DesktopSize::standard};
    b.fit = DesktopFit{2732, 2048, DesktopSize::larger};
    EXPECT_NE(a, b);
    EXPECT_NE(a, plain);
}

TEST(DesktopGeometry, SizesFromFits) {
    struct Case {
        std::uint32_t w, h;
        DesktopSize size;
        std::int64_t pw, ph;
    };
    // In these rows standard is half the pixels and moreSpace five eighths, with halves rounded
    // up: 2732 gives 1366 and 1707.5, listed as 1708. A side never falls below one point, so 0
    // still gives 1, and 3 at standard gives 1.5, listed as 2.
    const Case cases[] = {
        {2732, 2048, DesktopSize::standard, 1366, 1024}, {2732, 2048, DesktopSize::larger, 1171, 878},
        {2732, 2048, DesktopSize::moreSpace, 1708, 1280}, {2388, 1668, DesktopSize::standard, 1194, 834},
        {2388, 1668, DesktopSize::larger, 1024, 715},     {2388, 1668, DesktopSize::moreSpace, 1493, 1043},
        {2064, 2752, DesktopSize::standard, 1032, 1376}, {2064, 2752, DesktopSize::larger, 885, 1180},
        {2064, 2752, DesktopSize::moreSpace, 1290, 1720}, {64, 64, DesktopSize::standard, 32, 32},
        {64, 64, DesktopSize::larger, 27, 27},           {64, 64, DesktopSize::moreSpace, 40, 40},
        {16384, 64, DesktopSize::standard, 8192, 32},    {16384, 64, DesktopSize::larger, 7025, 27},
        {16384, 64, DesktopSize::moreSpace, 10240, 40},  {0, 0, DesktopSize::standard, 1, 1},
        {1, 1, DesktopSize::standard, 1, 1},             {3, 3, DesktopSize::standard, 2, 2},
        {3, 3, DesktopSize::larger, 1, 1},
    };
    for (const auto& c : cases) {
        const DesktopGeometry g(DesktopFit{c.w, c.h, c.size});
        EXPECT_EQ(g, DesktopGeometry(c.pw, c.ph)) << c.w << "x" << c.h << " " << name(c.size);
    }
    const DesktopGeometry standard(DesktopFit{2388, 1668, DesktopSize::standard});
    // The way back from points to pixels: 1194 by 834 points doubles to the 2388 by 1668 the fit
    // asked for.
    EXPECT_EQ(standard.pixelWidth(), 2388);
    EXPECT_EQ(standard.pixelHeight(), 1668);
    // Extreme inputs stay finite and positive.
    const DesktopGeometry extreme(DesktopFit{UINT32_MAX, 1, DesktopSize::moreSpace});
    // Five eighths of UINT32_MAX is about 2.68 billion, more than a signed 32-bit integer holds,
    // so narrower arithmetic could turn the width negative.
    EXPECT_GT(extreme.pointWidth, 0);
    EXPECT_EQ(extreme.pointHeight, 1);
}

TEST(Constants, ProtocolValues) {
    EXPECT_EQ(protocolVersion, 7);
    EXPECT_EQ(defaultPort, 51920);
    EXPECT_EQ(bonjourServiceType, "_pelmaris._tcp");
    EXPECT_EQ(fingerprintTXTKey, "fp");
    EXPECT_EQ(protocolTXTKey, "pv");
    EXPECT_EQ(handshakeTimeout, std::chrono::seconds(5));
}
