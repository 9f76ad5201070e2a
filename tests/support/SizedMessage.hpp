#pragma once
// Messages of an exact framed size, for tests that give a connection a known send back-log:
// a connection counts each frame it accepts until the transport has taken all of it, so frames
// sent before it is secured (or to a peer that never reads) are a back-log of exactly their sum.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Tessalink/Core/Framing.hpp"
#include "Tessalink/Core/Message.hpp"

namespace Tessalink::Testing {

/// A video frame message whose whole frame, header included, is `frameBytes` long.
inline Message messageOfSize(std::size_t frameBytes) {
    const std::size_t overhead = Message(VideoFrame{}).encoded().size();
    EXPECT_GE(frameBytes, overhead) << "smaller than an empty video frame";
    VideoFrame frame;
    frame.data = Bytes(frameBytes - overhead, 0x33);
    Message message(std::move(frame));
    EXPECT_EQ(message.encoded().size(), frameBytes);
    return message;
}

/// Messages whose frames add up to exactly `totalBytes`, each within the frame limit.
inline std::vector<Message> messagesTotalling(std::size_t totalBytes) {
    constexpr std::size_t largest = Framing::maxPayloadSize / 2;
    std::vector<Message> messages;
    while (totalBytes > 0) {
        // Never leave a remainder smaller than an empty frame.
        const std::size_t take = totalBytes > 2 * largest ? largest : (totalBytes > largest ? totalBytes / 2 : totalBytes);
        messages.push_back(messageOfSize(take));
        totalBytes -= take;
    }
    return messages;
}

}  // namespace Tessalink::Testing
