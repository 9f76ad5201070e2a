// Encode+frame and decode of a 1 MiB video frame and of small input messages, against a
// memcpy of the same bytes measured in the same run; and the allocations each received video
// frame costs on its way to the decoder (counted by the operator new of this program).

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <benchmark/benchmark.h>

#include "Tessalink/Core/EventStream.hpp"
#include "Tessalink/Core/Framing.hpp"
#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Net/ConnectionEvent.hpp"
#include "Tessalink/Video/VideoFormat.hpp"
#include "bench/support/RatioReporter.hpp"

using namespace Tessalink;

namespace {

std::atomic<std::uint64_t> allocations{0};

void* countedAllocation(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

// Allocations per iteration of a benchmark, from a count taken before its loop.
void reportAllocations(benchmark::State& state, std::uint64_t before) {
    const auto count = allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs/frame"] =
        static_cast<double>(count) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

}  // namespace

void* operator new(std::size_t size) {
    return countedAllocation(size);
}
void* operator new[](std::size_t size) {
    return countedAllocation(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr std::size_t videoBytes = 1 << 20;

// Sixteen slices of 64 KiB, each a length-prefixed NAL unit, as a large keyframe arrives.
Message videoMessage() {
    constexpr std::size_t slice = 65'536;
    Bytes data(videoBytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131);
    }
    for (std::size_t at = 0; at < data.size(); at += slice) {
        constexpr std::uint32_t length = slice - 4;
        data[at] = 0;
        data[at + 1] = 0;
        data[at + 2] = static_cast<std::uint8_t>(length >> 8);
        data[at + 3] = static_cast<std::uint8_t>(length);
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
    // As on a connection: one decoder lives across frames; `append` is the one copy a socket
    // read into the decoder's storage makes.
    const Bytes wire = videoMessage().encoded();
    FrameDecoder decoder;
    const auto before = allocations.load();
    for (auto _ : state) {
        decoder.append(wire);
        auto frame = decoder.nextFrame();
        auto message = Message::decode(**frame);
        benchmark::DoNotOptimize(message->get<VideoFrame>()->data.data());
    }
    reportAllocations(state, before);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (videoBytes + 23)));
}
BENCHMARK(DecodeVideoFrame1MiB);

// The whole receive path up to FFmpeg's door: frame decoder, message, the connection's event
// through its stream, the sample, and the Annex B form written over the received bytes.
void ReceiveVideoFrame1MiB(benchmark::State& state) {
    const Bytes wire = videoMessage().encoded();
    FrameDecoder decoder;
    EventStream<ConnectionEvent> events;
    const auto before = allocations.load();
    for (auto _ : state) {
        decoder.append(wire);
        auto frame = decoder.nextFrame();
        auto message = Message::decode(**frame);
        frame = std::nullopt;
        events.yield(ConnectionEvent{ConnectionEvent::Message{std::move(*message)}});
        auto event = events.tryNext();
        auto& received = std::get<ConnectionEvent::Message>(event->value).message;
        auto sample = VideoFormat::sampleBuffer(std::move(std::get<VideoFrame>(received.value)), nullptr);
        auto bytes = sample->data.exclusive(Framing::payloadTailRoom);
        if (!bytes || !VideoFormat::toAnnexBInPlace(bytes->first(sample->data.size()))) {
            state.SkipWithError("the received frame did not reach the decoder as its only holder");
            break;
        }
        benchmark::DoNotOptimize(bytes->data());
    }
    reportAllocations(state, before);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (videoBytes + 23)));
}
BENCHMARK(ReceiveVideoFrame1MiB);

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
            auto message = Message::decode(*frame);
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
                                           {"DecodeVideoFrame1MiB", "Memcpy1MiB"},
                                           {"ReceiveVideoFrame1MiB", "Memcpy1MiB"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
