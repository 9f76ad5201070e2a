// Encode+frame and decode of a 1 MiB video frame and of small input messages, against a
// memcpy of the same bytes measured in the same run.

#include <cstring>

#include <benchmark/benchmark.h>

#include "Tessalink/Core/Framing.hpp"
#include "Tessalink/Core/Message.hpp"
#include "bench/support/RatioReporter.hpp"

using namespace Tessalink;

namespace {

constexpr std::size_t videoBytes = 1 << 20;

Message videoMessage() {
    Bytes data(videoBytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131);
    }
    return VideoFrame{123456, true, 0, 0, std::move(data)};
}

void Memcpy1MiB(benchmark::State& state) {
    Bytes source(videoBytes + Framing::headerSize + 17, 0x5A);
    for (auto _ : state) {
        Bytes copy(source.size());
        std::memcpy(copy.data(), source.data(), source.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (videoBytes + 23)));
}
BENCHMARK(Memcpy1MiB);

void EncodeVideoFrame1MiB(benchmark::State& state) {
    const Message message = videoMessage();
    for (auto _ : state) {
        auto wire = message.encodedIfFits();
        benchmark::DoNotOptimize(wire->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (videoBytes + 23)));
}
BENCHMARK(EncodeVideoFrame1MiB);

void DecodeVideoFrame1MiB(benchmark::State& state) {
    // As on a connection: one decoder lives across frames and keeps its buffer.
    const Bytes wire = videoMessage().encoded();
    FrameDecoder decoder;
    for (auto _ : state) {
        decoder.append(wire);
        auto frame = decoder.nextFrame();
        auto message = Message::decode(std::move(**frame));
        benchmark::DoNotOptimize(message->get<VideoFrame>()->data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (videoBytes + 23)));
}
BENCHMARK(DecodeVideoFrame1MiB);

// The frame decoder alone on a chunk holding many small frames, as a connection sees input.
void DecodeKeyMessages(benchmark::State& state) {
    Bytes chunk;
    for (int i = 0; i < 1000; ++i) {
        auto wire = Message(KeyEvent{static_cast<std::uint16_t>(i), true, KeyModifiers(KeyModifiers::shift)}).encoded();
        chunk.insert(chunk.end(), wire.begin(), wire.end());
    }
    FrameDecoder decoder;
    for (auto _ : state) {
        decoder.append(chunk);
        while (auto frame = decoder.nextFrame().value()) {
            auto message = Message::decode(std::move(*frame));
            benchmark::DoNotOptimize(message);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(DecodeKeyMessages);

void EncodeKeyMessages(benchmark::State& state) {
    const Message message(KeyEvent{4, true, KeyModifiers(KeyModifiers::command)});
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            auto wire = message.encodedIfFits();
            benchmark::DoNotOptimize(wire);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(EncodeKeyMessages);

void EncodePointerMessages(benchmark::State& state) {
    const Message message(PointerEvent{0.5, 0.25});
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            auto wire = message.encodedIfFits();
            benchmark::DoNotOptimize(wire);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(EncodePointerMessages);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    PelmarisBench::RatioReporter reporter({{"EncodeVideoFrame1MiB", "Memcpy1MiB"},
                                           {"DecodeVideoFrame1MiB", "Memcpy1MiB"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
