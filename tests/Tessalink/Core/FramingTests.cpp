#include <gtest/gtest.h>

#include "Tessalink/Core/Framing.hpp"

#include "tests/support/ByteLiterals.hpp"

using namespace Tessalink;
using Testing::bytes;

namespace {

std::optional<Frame> next(FrameDecoder& d) {
    auto r = d.nextFrame();
    EXPECT_TRUE(r.has_value()) << r.error().toString();
    return r.value_or(std::nullopt);
}

}  // namespace

TEST(Framing, EncodeWritesHeaderThenPayload) {
    EXPECT_EQ(Framing::encode(Frame{23, bytes({1, 2})}, 7), bytes({7, 0x17, 0, 0, 0, 2, 1, 2}));
    EXPECT_EQ(Framing::encode(Frame{14, {}}, 7), bytes({7, 14, 0, 0, 0, 0}));
}

TEST(FrameDecoder, ShortHeadersWaitAndConsumeNothing) {
    const Bytes header = bytes({7, 5, 0, 0, 0, 0});
    for (std::size_t n = 0; n < 6; ++n) {
        FrameDecoder d;
        d.append({header.data(), n});
        EXPECT_EQ(next(d), std::nullopt);
        EXPECT_EQ(d.bufferedBytes(), n);
    }
}

TEST(FrameDecoder, EmptyPayloadFrame) {
    FrameDecoder d;
    d.append(bytes({7, 5, 0, 0, 0, 0}));
    EXPECT_EQ(next(d), (Frame{5, {}}));
    EXPECT_EQ(next(d), std::nullopt);
}

TEST(FrameDecoder, ByteByByteYieldsOnlyAfterTheLastByte) {
    const Bytes wire = bytes({7, 23, 0, 0, 0, 3, 0xA, 0xB, 0xC});
    FrameDecoder d;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        d.append({&wire[i], 1});
        auto frame = next(d);
        if (i + 1 < wire.size()) {
            EXPECT_EQ(frame, std::nullopt) << "byte " << i;
        } else {
            EXPECT_EQ(frame, (Frame{23, bytes({0xA, 0xB, 0xC})}));
        }
    }
}

TEST(FrameDecoder, ManyFramesInOneChunkAndSplitAcrossChunks) {
    Bytes wire;
    for (int i = 0; i < 1000; ++i) {
        auto f = Framing::encode(Frame{static_cast<std::uint8_t>(i % 256), Bytes(static_cast<std::size_t>(i % 7), 0x55)}, 7);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    // Deliver in uneven chunks so frames straddle chunk boundaries.
    FrameDecoder d;
    int seen = 0;
    std::size_t offset = 0;
    std::size_t chunk = 1;
    while (offset < wire.size()) {
        const std::size_t n = std::min(chunk, wire.size() - offset);
        d.append({wire.data() + offset, n});
        offset += n;
        chunk = chunk * 3 % 4097 + 1;
        while (auto frame = next(d)) {
            EXPECT_EQ(frame->type, seen % 256);
            EXPECT_EQ(frame->payload.size(), static_cast<std::size_t>(seen % 7));
            ++seen;
        }
    }
    EXPECT_EQ(seen, 1000);
    EXPECT_EQ(d.bufferedBytes(), 0u);
}

TEST(FrameDecoder, TwoFramesInOneAppend) {
    FrameDecoder d;
    d.append(bytes({7, 1, 0, 0, 0, 1, 9, 7, 2, 0, 0, 0, 0}));
    EXPECT_EQ(next(d), (Frame{1, bytes({9})}));
    EXPECT_EQ(next(d), (Frame{2, {}}));
    EXPECT_EQ(next(d), std::nullopt);
}

TEST(FrameDecoder, VersionIsCheckedBeforeLength) {
    for (int version : {6, 8, 0, 255}) {
        FrameDecoder d;
        d.append(bytes({version, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(d.nextFrame().error(), ProtocolError::unsupportedVersion(static_cast<std::uint8_t>(version)));
        EXPECT_EQ(d.bufferedBytes(), 6u);
    }
}

TEST(FrameDecoder, LengthLimitIsInclusiveAndCheckedWithoutThePayload) {
    FrameDecoder atLimit;
    atLimit.append(bytes({7, 31, 0x01, 0x00, 0x00, 0x00}));  // 16,777,216
    EXPECT_EQ(next(atLimit), std::nullopt);

    FrameDecoder over;
    over.append(bytes({7, 31, 0x01, 0x00, 0x00, 0x01}));  // 16,777,217
    EXPECT_EQ(over.nextFrame().error(), ProtocolError::frameTooLarge(16'777'217));
}

TEST(FrameDecoder, AFailedDecoderKeepsFailing) {
    FrameDecoder d;
    d.append(bytes({6, 1, 0, 0, 0, 0}));
    const auto first = d.nextFrame().error();
    d.append(bytes({7, 1, 0, 0, 0, 0}));
    EXPECT_EQ(d.nextFrame().error(), first);
    EXPECT_EQ(d.nextFrame().error(), first);
}

TEST(FrameDecoder, AFrameHeldByItsReaderKeepsItsBytesWhileMoreArrive) {
    FrameDecoder d;
    d.append(bytes({7, 9, 0, 0, 0, 3, 1, 2, 3}));
    const auto held = next(d);
    ASSERT_TRUE(held);
    // Enough further frames to fill and leave several blocks, some of them large.
    for (int i = 0; i < 40; ++i) {
        const std::size_t size = i % 5 == 0 ? FrameDecoder::blockSize * 2 : 700;
        d.append(Framing::encode(Frame{3, Bytes(size, static_cast<std::uint8_t>(i))}, 7));
        auto frame = next(d);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, SharedBytes(Bytes(size, static_cast<std::uint8_t>(i))));
    }
    EXPECT_EQ(held->payload, SharedBytes(bytes({1, 2, 3})));
}

TEST(FrameDecoder, ALargeFrameIsLeftToItsViewsAloneEvenWithBytesBehindIt) {
    const Bytes large = Framing::encode(Frame{13, Bytes(FrameDecoder::blockSize + 1, 0x42)}, 7);
    const Bytes small = Framing::encode(Frame{20, bytes({1, 2})}, 7);
    Bytes wire = large;
    wire.insert(wire.end(), small.begin(), small.end());
    FrameDecoder d;
    d.append(wire);
    auto first = next(d);
    auto second = next(d);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->payload, SharedBytes(bytes({1, 2})));
    auto writable = first->payload.exclusive(Framing::payloadTailRoom);
    ASSERT_TRUE(writable) << "the decoder or the next frame still shares the large frame's storage";
    EXPECT_EQ(writable->size(), FrameDecoder::blockSize + 1 + Framing::payloadTailRoom);
}

// Received bytes go straight into the room `prepare` gives, which never reaches past the frame's
// end; a large frame's room grows read by read, and the frame still comes out whole and alone in
// its storage.
TEST(FrameDecoder, ReceivedBytesGoStraightIntoPreparedRoomThatEndsWithTheFrame) {
    struct Case {
        std::size_t payloadSize;
        std::size_t readRoom;
        std::size_t readSize;
    };
    const Case cases[] = {
        {3 * FrameDecoder::blockSize, 100'000, 50'000},
        {Framing::maxPayloadSize, 65'536, 16'384},
    };
    for (const auto& c : cases) {
        Bytes payload(c.payloadSize);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        }
        const Bytes wire = Framing::encode(Frame{13, payload}, 7);
        FrameDecoder d;
        std::size_t offset = 0;
        while (offset < wire.size()) {
            const auto room = d.prepare(c.readRoom);
            ASSERT_FALSE(room.empty());
            ASSERT_LE(room.size(), wire.size() - offset) << "room reaching past the frame's end";
            const std::size_t n = std::min(room.size(), c.readSize);
            std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(offset), n, room.begin());
            d.commit(n);
            offset += n;
        }
        auto frame = next(d);
        ASSERT_TRUE(frame) << c.payloadSize;
        EXPECT_EQ(frame->type, 13);
        EXPECT_TRUE(frame->payload == SharedBytes(payload)) << c.payloadSize;
        EXPECT_TRUE(frame->payload.exclusive(Framing::payloadTailRoom)) << "the decoder still shares the frame's storage";
        EXPECT_EQ(d.bufferedBytes(), 0u);
    }
}

// Six bytes announce up to 16 MiB. The decoder's storage follows the bytes that really came
// (room for the read under way, or twice what is here), never the announcement alone; every block
// it ever held goes back to a pool that keeps them all, and the largest is measured there.
TEST(FrameDecoder, StorageFollowsTheBytesThatCameNotTheAnnouncedSize) {
    struct Case {
        const char* what;
        std::size_t arrived;   // payload bytes received after the header
        std::size_t readRoom;  // the room asked for before each read, as a connection asks
        std::size_t readSize;  // what each read then brings
    };
    const Case cases[] = {
        {"the header alone, then the room for a read", 0, 65'536, 0},
        {"the first reads of a large frame", 100'000, 65'536, 16'384},
        {"a frame trickling in", 300'000, 1'000, 700},
        {"most of the largest frame", Framing::maxPayloadSize - 1, 65'536, 16'384},
    };
    for (const auto& c : cases) {
        const auto pool = ByteBlockPool::make(1000, std::size_t{1} << 40);
        const Bytes payload(c.arrived, 0x5A);
        {
            FrameDecoder d(pool);
            d.append(bytes({7, 31, 0x01, 0x00, 0x00, 0x00}));  // announces the largest payload
            std::size_t offset = 0;
            while (true) {
                const auto room = d.prepare(c.readRoom);
                ASSERT_FALSE(room.empty()) << c.what;
                if (offset == payload.size()) {
                    break;
                }
                const std::size_t n = std::min({room.size(), c.readSize, payload.size() - offset});
                std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), n, room.begin());
                d.commit(n);
                offset += n;
            }
            EXPECT_EQ(d.bufferedBytes(), 6 + c.arrived) << c.what;
            EXPECT_EQ(next(d), std::nullopt) << c.what;
        }
        // Blocks taken are held, or they would go straight back.
        std::vector<ByteBlock> held;
        std::size_t largest = 0;
        while (pool->idleBlocks() > 0) {
            held.push_back(pool->take(1));
            largest = std::max(largest, held.back().capacity());
        }
        ASSERT_FALSE(held.empty()) << c.what;
        const std::size_t received = 6 + c.arrived;
        EXPECT_LE(largest, std::max({FrameDecoder::blockSize, 2 * received, received + c.readRoom}) +
                               Framing::payloadTailRoom)
            << c.what;
    }
}
