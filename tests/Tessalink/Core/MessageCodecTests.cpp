#include <gtest/gtest.h>

#include "Tessalink/Core/ByteWriter.hpp"
#include "Tessalink/Core/Message.hpp"

#include "tests/support/ByteLiterals.hpp"

using namespace Tessalink;
using Testing::bytes;
using Testing::concat;

namespace {

std::expected<Message, ProtocolError> decode(int type, const Bytes& payload) {
    return Message::decode(Frame{static_cast<std::uint8_t>(type), payload});
}

// One message of every kind, with ordinary values.
std::vector<Message> everyKind() {
    return {
        Hello{7, "Ana's iPad", 2732, 2048, 2},
        HelloAck{7, "Studio"},
        Ping{42, 123'456'789},
        Pong{Ping{42, 123'456'789}},
        Bye{ByeReason::revoked},
        PairRequest{"iPad"},
        PairCommit{Bytes(32, 0xC0)},
        PairNonce{Bytes(32, 0x11)},
        PairReveal{Bytes(32, 0x22)},
        PairConfirm{true},
        DisplayList{{DisplayInfo{1, "Built-in", 2560, 1600, 2}, DisplayInfo{7, "DELL U2720Q", 3840, 2160, 1}}},
        StartStream{StreamRequest{1, 20'000'000, StreamResolution::native, VideoCodec::hevc,
                                  DesktopFit{2388, 1668, DesktopSize::moreSpace}}},
        VideoConfig{VideoCodec::h264, 1920, 1080, {bytes({0x67, 1, 2}), bytes({0x68, 3})}},
        VideoFrame{9'223'372'036'854'775'807ULL, true, 5, 1234, bytes({0, 0, 0, 2, 0x65, 0x88})},
        RequestKeyframe{},
        LatencyProbe{99},
        HostStatus(HostStatus::accessibilityMissing),
        PointerEvent{0.25, 0.75},
        ButtonEvent{MouseButton::right, true, 2},
        ScrollEvent{-3.5, 12.25, ScrollPhase::momentumChanged},
        KeyEvent{4, true, KeyModifiers(KeyModifiers::command)},
        Text{"\thello\n  world"},
        Clipboard{"line 1\nline 2\t"},
        ClipboardImage{bytes({0x89, 'P', 'N', 'G'})},
    };
}

}  // namespace

TEST(MessageCodec, EveryKindRoundTrips) {
    const auto messages = everyKind();
    ASSERT_EQ(messages.size(), 24u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& m = messages[i];
        EXPECT_EQ(m.type(), EnumCases<MessageType>::all[i]);
        const Bytes wire = m.encoded();
        ASSERT_EQ(wire[0], 7);
        EXPECT_EQ(wire[1], rawValue(m.type()));
        FrameDecoder d;
        d.append(wire);
        auto frame = d.nextFrame();
        ASSERT_TRUE(frame.has_value() && frame->has_value());
        EXPECT_EQ(**frame, m.frame());
        auto back = Message::decode(**frame);
        ASSERT_TRUE(back.has_value()) << name(m.type()) << ": " << back.error().toString();
        EXPECT_EQ(*back, m) << name(m.type());
        EXPECT_EQ(m.encodedIfFits(), wire);
    }
}

TEST(MessageCodec, GoldenBytes) {
    struct Case {
        const char* label;
        Message message;
        int type;
        Bytes payload;
    };
    const Case cases[] = {
        {"key", KeyEvent{4, true, KeyModifiers(KeyModifiers::command)}, 23, bytes({0, 4, 1, 0, 0, 0, 8})},
        {"startStream without codec or fit", StartStream{StreamRequest{1, 2, StreamResolution::low}}, 11,
         bytes({0, 0, 0, 1, 0, 0, 0, 2, 2, 0, 0})},
        {"startStream with fit", StartStream{StreamRequest{1, 2, StreamResolution::fitClient, VideoCodec::h264,
                                                           DesktopFit{64, 16384, DesktopSize::larger}}},
         11, bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 1, 0, 0, 0, 64, 0, 0, 0x40, 0, 0})},
        {"ping", Ping{0x01020304, 0x05060708090A0B0CULL}, 3, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        {"bye", Bye{ByeReason::busy}, 5, bytes({2})},
        {"requestKeyframe", RequestKeyframe{}, 14, {}},
        {"pointer", PointerEvent{1.0, -2.0}, 20, bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0})},
        {"helloAck", HelloAck{7, "Mac"}, 2, bytes({7, 0, 0, 0, 3, 'M', 'a', 'c'})},
        {"videoFrame", VideoFrame{1, false, 2, 3, bytes({0xAA})}, 13,
         bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA})},
        {"videoConfig", VideoConfig{VideoCodec::hevc, 1, 2, {bytes({9})}}, 12,
         bytes({2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 0, 0, 1, 9})},
        {"displayList", DisplayList{{DisplayInfo{5, "A", 3, 4, 1.0}}}, 10,
         bytes({0, 1, 0, 0, 0, 5, 0, 0, 0, 1, 'A', 0, 0, 0, 3, 0, 0, 0, 4, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {"pairConfirm", PairConfirm{false}, 44, bytes({0})},
        {"hostStatus", HostStatus(7), 16, bytes({7})},
    };
    for (const auto& c : cases) {
        const Frame frame = c.message.frame();
        EXPECT_EQ(frame.type, c.type) << c.label;
        EXPECT_EQ(frame.payload, c.payload) << c.label;
        EXPECT_EQ(c.message.encoded(), Framing::encode(Frame{static_cast<std::uint8_t>(c.type), c.payload}, 7))
            << c.label;
    }
}

TEST(MessageCodec, FixedPayloadSizes) {
    EXPECT_EQ(Message(Ping{}).frame().payload.size(), 12u);
    EXPECT_EQ(Message(Pong{}).frame().payload.size(), 12u);
    EXPECT_EQ(Message(ScrollEvent{}).frame().payload.size(), 17u);
    EXPECT_EQ(Message(ButtonEvent{}).frame().payload.size(), 3u);
    EXPECT_EQ(Message(LatencyProbe{}).frame().payload.size(), 4u);
    EXPECT_EQ(Message(VideoFrame{}).frame().payload.size(), 17u);
}

TEST(MessageCodec, ValidationTable) {
    const Bytes ts63 = bytes({0x80, 0, 0, 0, 0, 0, 0, 0});
    const Bytes frameTail = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0});
    const Bytes nan = bytes({0x7F, 0xF8, 0, 0, 0, 0, 0, 0});
    const Bytes one = bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
    auto stream = [](std::initializer_list<Bytes> tail) {
        return concat({bytes({0, 0, 0, 1, 0, 0, 0, 2, 0}), concat(tail)});
    };
    struct Case {
        const char* label;
        int type;
        Bytes payload;
        ProtocolError error;
    };
    const Case cases[] = {
        {"fit flag 2", 11, stream({bytes({0, 2})}), ProtocolError::invalidValue("fit flag 2")},
        {"fit too narrow", 11, stream({bytes({0, 1, 0, 0, 0, 63, 0, 0, 0x03, 0xE8, 1})}),
         ProtocolError::invalidValue("fit size 63x1000")},
        {"fit too wide", 11, stream({bytes({0, 1, 0, 0, 0x40, 0x01, 0, 0, 0, 100, 1})}),
         ProtocolError::invalidValue("fit size 16385x100")},
        {"fit size checked before size byte", 11, stream({bytes({0, 1, 0, 0, 0, 63, 0, 0, 0, 64})}),
         ProtocolError::invalidValue("fit size 63x64")},
        {"fit desktop size 3", 11, stream({bytes({0, 1, 0, 0, 0, 64, 0, 0, 0, 64, 3})}),
         ProtocolError::invalidValue("DesktopSize 3")},
        {"codec 3", 11, stream({bytes({3, 0})}), ProtocolError::invalidValue("codec 3")},
        {"codec missing", 11, stream({}), ProtocolError::truncated()},
        {"resolution 3", 11, bytes({0, 0, 0, 1, 0, 0, 0, 2, 3, 0, 0}), ProtocolError::invalidValue("StreamResolution 3")},
        {"videoConfig codec 0", 12, bytes({0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}), ProtocolError::invalidValue("VideoCodec 0")},
        {"videoConfig set overruns", 12, bytes({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 5, 1}),
         ProtocolError::truncated()},
        {"bye 7", 5, bytes({7}), ProtocolError::invalidValue("ByeReason 7")},
        {"scroll phase 8", 22, concat({one, one, bytes({8})}), ProtocolError::invalidValue("ScrollPhase 8")},
        {"scroll nan", 22, concat({one, nan, bytes({0})}), ProtocolError::invalidValue("non-finite number")},
        {"button 3", 21, bytes({3, 1, 1}), ProtocolError::invalidValue("MouseButton 3")},
        {"button without clickCount", 21, bytes({0, 1}), ProtocolError::truncated()},
        {"timestamp 2^63", 13, concat({ts63, frameTail}),
         ProtocolError::invalidValue("timestamp 9223372036854775808")},
        {"pointer nan", 20, concat({nan, one}), ProtocolError::invalidValue("non-finite number")},
        {"hello nan height", 1, concat({bytes({7, 0, 0, 0, 0}), one, nan, one}),
         ProtocolError::invalidValue("non-finite number")},
        {"requestKeyframe extra", 14, bytes({0}), ProtocolError::trailingBytes(1)},
        {"ping 13 bytes", 3, Bytes(13, 0), ProtocolError::trailingBytes(1)},
        {"ping 11 bytes", 3, Bytes(11, 0), ProtocolError::truncated()},
        {"type 6", 6, bytes({1, 2, 3}), ProtocolError::unknownMessageType(6)},
        {"type 0", 0, {}, ProtocolError::unknownMessageType(0)},
        {"pairConfirm 2", 44, bytes({2}), ProtocolError::invalidValue("bool 2")},
        {"hostStatus empty", 16, {}, ProtocolError::truncated()},
        {"text not utf8", 24, bytes({0, 0, 0, 2, 0xC0, 0x80}), ProtocolError::invalidString()},
        {"name surrogate", 40, bytes({0, 0, 0, 3, 0xED, 0xA0, 0x80}), ProtocolError::invalidString()},
        {"displayList count overruns", 10, bytes({0xFF, 0xFF}), ProtocolError::truncated()},
        {"clipboardImage huge count", 31, bytes({0xFF, 0xFF, 0xFF, 0xFF}), ProtocolError::truncated()},
        {"key trailing", 23, bytes({0, 4, 1, 0, 0, 0, 8, 0}), ProtocolError::trailingBytes(1)},
    };
    for (const auto& c : cases) {
        auto result = decode(c.type, c.payload);
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error(), c.error) << c.label << ": got " << result.error().toString();
    }
}

TEST(MessageCodec, AcceptedEdgeValues) {
    const Bytes one = bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
    // The largest fit and a codec byte of 0 decode.
    auto big = decode(11, bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0x40, 0, 0, 0, 0x40, 0, 2}));
    ASSERT_TRUE(big.has_value());
    const auto& request = big->get<StartStream>()->request;
    EXPECT_EQ(request.codec, std::nullopt);
    EXPECT_EQ(request.fit, (DesktopFit{16384, 16384, DesktopSize::moreSpace}));
    // A video frame of exactly 17 bytes has empty data; timestamp 2^63 - 1 is fine.
    auto frame = decode(13, bytes({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(frame->get<VideoFrame>()->data.empty());
    EXPECT_EQ(frame->get<VideoFrame>()->timestamp, 9'223'372'036'854'775'807ULL);
    // Undefined status bits are dropped, undefined modifier bits are kept.
    EXPECT_EQ(decode(16, bytes({255})).value(), Message(HostStatus(7)));
    EXPECT_EQ(decode(23, bytes({0, 4, 0, 0x80, 0, 0, 1})).value(),
              Message(KeyEvent{4, false, KeyModifiers(0x8000'0001U)}));
    // The protocol version in a hello is the host session's to judge, not the codec's.
    auto hello = decode(1, concat({bytes({99, 0, 0, 0, 0}), one, one, one}));
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->get<Hello>()->protocolVersion, 99);
}

TEST(MessageCodec, NamesAreCleanedButFreeTextIsNot) {
    const std::string dirty = "\tAbc\u200B\n\niPad ";
    auto decoded = Message::decode(Message(Hello{7, dirty, 1, 1, 1}).frame());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->get<Hello>()->deviceName, "Abc iPad");

    for (const Message& m : {Message(PairRequest{dirty}), Message(HelloAck{7, dirty}),
                             Message(DisplayList{{DisplayInfo{1, dirty, 1, 1, 1}}})}) {
        auto back = Message::decode(m.frame());
        ASSERT_TRUE(back.has_value());
        std::string cleaned;
        if (auto* p = back->get<PairRequest>()) cleaned = p->deviceName;
        if (auto* a = back->get<HelloAck>()) cleaned = a->hostName;
        if (auto* l = back->get<DisplayList>()) cleaned = l->displays.at(0).name;
        EXPECT_EQ(cleaned, "Abc iPad") << name(m.type());
    }
    EXPECT_EQ(Message::decode(Message(Text{dirty}).frame()).value(), Message(Text{dirty}));
    EXPECT_EQ(Message::decode(Message(Clipboard{dirty}).frame()).value(), Message(Clipboard{dirty}));
}

TEST(MessageCodec, NamesAreCutTo64Characters) {
    const std::string letters(70, 'x');
    EXPECT_EQ(Message::decode(Message(PairRequest{letters}).frame()).value(), Message(PairRequest{std::string(64, 'x')}));

    // A cut that lands after a separating space drops the space, so a cleaned name is stable.
    const std::string words = std::string(63, 'a') + " bcd";
    EXPECT_EQ(Message::decode(Message(PairRequest{words}).frame()).value(), Message(PairRequest{std::string(63, 'a')}));

    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    std::string seventy;
    std::string sixtyFour;
    for (int i = 0; i < 70; ++i) {
        seventy += family;
        if (i < 64) {
            sixtyFour += family;
        }
    }
    EXPECT_EQ(Message::decode(Message(PairRequest{seventy}).frame()).value(), Message(PairRequest{sixtyFour}));
}

TEST(MessageCodec, EncodedIfFitsAtTheFrameLimit) {
    // A clipboard image payload is a 4-byte count plus the blob.
    const Message over(ClipboardImage{Bytes(Framing::maxPayloadSize - 3, 1)});
    EXPECT_EQ(over.encodedIfFits(), std::nullopt);
    const Message fits(ClipboardImage{Bytes(Framing::maxPayloadSize - 4, 1)});
    auto wire = fits.encodedIfFits();
    ASSERT_TRUE(wire.has_value());
    EXPECT_EQ(wire->size(), Framing::maxPayloadSize + Framing::headerSize);
    FrameDecoder d;
    d.append(*wire);
    auto frame = d.nextFrame();
    ASSERT_TRUE(frame.has_value() && frame->has_value());
    EXPECT_EQ(Message::decode(**frame).value(), fits);
}

TEST(MessageCodec, DecodingAnOwnedFrameDecidesAsReadingInPlace) {
    const Bytes header = bytes({0, 0, 0, 0, 0, 0, 0, 9, 1, 0, 0, 0, 3, 0, 0, 0, 4});
    const Bytes badTimestamp = bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 4, 0xAB});
    const Bytes badBool = bytes({0, 0, 0, 0, 0, 0, 0, 9, 2, 0, 0, 0, 3, 0, 0, 0, 4});
    for (const Bytes& payload : {concat({header, bytes({0, 0, 0, 1, 0x65})}), header, badTimestamp, badBool,
                                 bytes({0, 0, 0})}) {
        const Frame frame{13, payload};
        EXPECT_EQ(Message::decode(Frame{frame}), Message::decode(frame));
    }
    const Frame received{13, concat({header, bytes({0, 0, 0, 1, 0x65})})};
    auto owned = Message::decode(received);
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(*owned, Message(VideoFrame{9, true, 3, 4, bytes({0, 0, 0, 1, 0x65})}));
    // The frame's data is the payload's own storage, not a copy of it.
    EXPECT_EQ(owned->get<VideoFrame>()->data.data(), received.payload.data() + header.size());
}
