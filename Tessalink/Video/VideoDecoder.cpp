#include "Tessalink/Video/VideoDecoder.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "Tessalink/Core/Framing.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Core/TimeSource.hpp"
#include "Tessalink/Core/WorkCrew.hpp"
#include "Tessalink/Video/FFmpeg.hpp"

namespace Tessalink {

namespace {

// The rows of the picture being decoded that the decoder finished, as it hands each band of
// rows over once it is done with it. A slice whose data ends early (the entropy decoder
// reading an end of slice where damage put one) leaves its remaining rows undecoded without
// any error: on one thread the error concealment notices the gap, but slice threads have
// none. So a picture counts as whole only when its bands cover it. The H.264 decoder holds
// back only the band above its first row when it deblocks (it lies above the picture); every
// later row's band covers the rows before it, so a slice that stops short always leaves a gap
// unless the picture's first slice is a single row that stops within it.
struct RowCoverage {
    std::mutex mutex;
    std::vector<std::pair<int, int>> bands;  // [top, bottom) in pixel rows

    void clear() {
        std::lock_guard guard(mutex);
        bands.clear();
    }
    void add(int top, int height) {
        std::lock_guard guard(mutex);
        bands.emplace_back(top, top + height);
    }
    // Whether the bands cover `height` rows; true when no band came at all (a decoder that
    // does not report them).
    bool covers(int height) {
        std::lock_guard guard(mutex);
        if (bands.empty()) {
            return true;
        }
        std::sort(bands.begin(), bands.end());
        int reached = 0;
        for (const auto& [top, bottom] : bands) {
            if (top > reached) {
                return false;
            }
            reached = std::max(reached, bottom);
        }
        return reached >= height;
    }
};

// What the session reports besides its pictures; its `opaque` points here. The error tally
// comes first, for the log route, which reads `opaque` as a tally.
struct SessionReports : FFmpeg::ErrorTally {
    RowCoverage rows;
};

}  // namespace

struct VideoDecoder::Codec {
    // Rows of the decoded picture copied into ours on one thread.
    struct Band {
        const AVFrame* from = nullptr;
        AVFrame* to = nullptr;
        int top = 0;
        int bottom = 0;
    };

    // The session reports into these, so they outlive it.
    SessionReports reports;
    FFmpeg::CodecContextPtr session;
    FFmpeg::PacketPtr packet{av_packet_alloc()};
    FFmpeg::FramePtr picture{av_frame_alloc()};
    FFmpeg::Converter converter;
    // For screen-sized pictures, whose copy on the decoder's thread alone took half a
    // millisecond at 2388x1492 (between the decode and the picture's showing). Last, so that
    // its helpers stop before what they read goes.
    std::unique_ptr<WorkCrew<Band>> crew;

    // Writes the decoded picture into ours; 0 or an FFmpeg error.
    int convert(const AVFrame& src, AVFrame& dst) {
        if (!crew || !FFmpeg::copiesToNv12(src, dst)) {
            return converter.convert(src, dst);
        }
        // Two bands a thread, of an even number of rows (a chroma row covers two).
        const int bands = 2 * (crew->helpers() + 1);
        const int rows = std::max(2, (src.height + 2 * bands - 1) / (2 * bands) * 2);
        for (int top = 0; top < src.height; top += rows) {
            crew->add({&src, &dst, top, top + rows});
        }
        crew->finish();
        return 0;
    }
};

VideoDecoder::VideoDecoder(double keyframeRetryInterval, std::int64_t maxBacklog,
                           std::shared_ptr<const TimeSource> time, OutputHandler output, int threads,
                           std::shared_ptr<SerialQueue> queue)
    : keyframeRetryInterval_(keyframeRetryInterval),
      maxBacklog_(maxBacklog),
      time_(std::move(time)),
      output_(std::move(output)),
      threads_(std::max(threads, 0)),
      codec_(std::make_unique<Codec>()),
      queue_(queue ? std::move(queue) : std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.decoder")) {
    if (!codec_->packet || !codec_->picture) {
        throw std::bad_alloc();
    }
    FFmpeg::routeLog();
}

VideoDecoder::~VideoDecoder() {
    released_.store(true);
    // Work still queued sees `released_` and is skipped; what is running finishes first. After
    // this nothing on the queue refers to the decoder, even when the queue lives on.
    queue_->sync([] {});
    queue_.reset();
}

void VideoDecoder::configure(VideoConfig config) {
    queue_->post([this, config = std::move(config)] {
        if (!released_.load()) {
            configureOnQueue(config);
        }
    });
}

void VideoDecoder::decode(VideoFrame frame) {
    {
        std::lock_guard guard(backlogLock_);
        ++backlog_;
    }
    queue_->post([this, frame = std::move(frame)]() mutable {
        if (!released_.load()) {
            decodeOnQueue(std::move(frame));
        }
    });
}

void VideoDecoder::reset() {
    queue_->post([this] {
        if (!released_.load()) {
            requestKeyframe();
        }
    });
}

double VideoDecoder::now() const {
    return std::chrono::duration<double>(time_->monotonicNow().time_since_epoch()).count();
}

void VideoDecoder::requestKeyframe() {
    assert(queue_->isCurrent());
    awaitingKeyframe_ = true;
    if (!requestedAt_) {
        requestedAt_ = now();
        output_(NeedsKeyframe{});
    }
}

void VideoDecoder::askAgain() {
    assert(queue_->isCurrent());
    if (!requestedAt_ || now() - *requestedAt_ < keyframeRetryInterval_) {
        return;
    }
    Log::decode().info("Still waiting for a keyframe; asking again");
    awaitingKeyframe_ = true;
    requestedAt_ = now();
    output_(NeedsKeyframe{});
}

void VideoDecoder::createSession() {
    assert(queue_->isCurrent());
    codec_->session.reset();
    const AVCodec* codec = avcodec_find_decoder(format_->mediaSubtype == VideoFormat::hvc1 ? AV_CODEC_ID_HEVC
                                                                                           : AV_CODEC_ID_H264);
    int status = AVERROR_DECODER_NOT_FOUND;
    FFmpeg::CodecContextPtr context(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    if (context) {
        const Bytes extradata = format_->annexBParameterSets();
        context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context->extradata != nullptr) {
            std::memcpy(context->extradata, extradata.data(), extradata.size());
            context->extradata_size = static_cast<int>(extradata.size());
        }
        // Frame threads hold pictures back; slice threads return each one at once.
        const bool large = FFmpeg::isLarge(static_cast<int>(format_->width), static_cast<int>(format_->height));
        context->thread_type = FF_THREAD_SLICE;
        context->thread_count = threads_ != 0 ? threads_ : large ? 0 : 1;
        // The copy into our picture comes after the decode, while the slice threads wait.
        const int helpers = large && threads_ != 1 ? pictureHelpers() : 0;
        if (helpers == 0) {
            codec_->crew.reset();
        } else if (!codec_->crew) {
            codec_->crew = std::make_unique<WorkCrew<Codec::Band>>(helpers, [](const Codec::Band& band) {
                FFmpeg::copyToNv12(*band.from, *band.to, band.top, band.bottom);
            });
        }
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // A damaged frame must fail loudly, so that we wait for a keyframe instead of showing
        // a concealed picture. Concealment itself stays on: on one thread the H.264 decoder
        // tracks which slices arrived only while it is, and without that it marks every
        // picture of more than one slice as damaged. A picture that needed concealing is
        // still never shown (see decodeSample).
        context->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER;
        // With slice threads a damaged slice is only logged: count what the decoder reports.
        // And a slice cut short is not even logged: follow which rows the decoder finishes.
        context->opaque = static_cast<FFmpeg::ErrorTally*>(&codec_->reports);
        // The H.264 decoder reports its bands although it does not list the capability.
        if (codec->id == AV_CODEC_ID_H264) {
            context->draw_horiz_band = [](AVCodecContext* c, const AVFrame*, int*, int y, int, int height) {
                static_cast<SessionReports*>(static_cast<FFmpeg::ErrorTally*>(c->opaque))->rows.add(y, height);
            };
        }
        // Streams are at most 5K; a parameter set claiming far more would only exhaust memory.
        context->max_pixels = 8192 * 8192;
        status = avcodec_open2(context.get(), codec, nullptr);
    }
    if (status < 0) {
        Log::decode().error("Couldn't create decoder: {}", status);
        sessionFailedAt_ = now();
        return;
    }
    sessionFailedAt_.reset();
    codec_->session = std::move(context);
}

void VideoDecoder::configureOnQueue(const VideoConfig& config) {
    assert(queue_->isCurrent());
    if (config_ && *config_ == config) {
        return;
    }
    auto description = VideoFormat::formatDescription(config);
    if (!description) {
        Log::decode().error("Bad video config: {}", description.error().toString());
        config_.reset();
        format_.reset();
    } else {
        format_ = std::move(*description);
        createSession();
        config_ = config;
        Log::decode().info("Decoder configured: {} {}x{}", config.codec == VideoCodec::hevc ? "HEVC" : "H.264",
                           config.width, config.height);
    }
    requestKeyframe();
}

void VideoDecoder::decodeOnQueue(VideoFrame frame) {
    assert(queue_->isCurrent());
    std::int64_t waiting = 0;
    {
        std::lock_guard guard(backlogLock_);
        waiting = backlog_--;
    }
    if (waiting > maxBacklog_ && !frame.isKeyframe) {
        if (!awaitingKeyframe_) {
            Log::decode().error("Decoder {} frames behind; skipping to the next keyframe", waiting);
        }
        requestKeyframe();
        askAgain();
        return;
    }
    if (!codec_->session && format_ &&
        (!sessionFailedAt_ || now() - *sessionFailedAt_ >= keyframeRetryInterval_)) {
        createSession();
    }
    if (!codec_->session || !format_) {
        requestKeyframe();
        askAgain();
        return;
    }
    if (awaitingKeyframe_) {
        if (!frame.isKeyframe) {
            askAgain();
            return;
        }
        awaitingKeyframe_ = false;
        requestedAt_.reset();
    }
    const std::uint64_t timestamp = frame.timestamp;
    auto sample = VideoFormat::sampleBuffer(std::move(frame), format_);
    if (!sample) {
        Log::decode().error("Malformed frame at {}", timestamp);
        requestKeyframe();
        return;
    }
    if (const int status = decodeSample(std::move(*sample)); status != 0) {
        Log::decode().error("Decode failed ({}) at {}; waiting for a keyframe", status, timestamp);
        createSession();
        requestKeyframe();
    }
}

int VideoDecoder::fillPacket(SharedBytes data) {
    static_assert(Framing::payloadTailRoom >= AV_INPUT_BUFFER_PADDING_SIZE);
    // The wire form becomes Annex B in place: each 4-byte length turns into a start code. As the
    // frame's last holder the decoder does that in the received storage itself and FFmpeg reads
    // the very bytes TLS wrote; otherwise the packet gets one copy.
    if (auto bytes = data.exclusive(AV_INPUT_BUFFER_PADDING_SIZE)) {
        const auto stream = bytes->first(data.size());
        if (!VideoFormat::toAnnexBInPlace(stream)) {
            return AVERROR_INVALIDDATA;
        }
        std::memset(stream.data() + stream.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
        auto* holder = new SharedBytes(std::move(data));
        AVBufferRef* buffer = av_buffer_create(
            bytes->data(), bytes->size(), [](void* opaque, std::uint8_t*) { delete static_cast<SharedBytes*>(opaque); },
            holder, 0);
        if (buffer == nullptr) {
            delete holder;
            return AVERROR(ENOMEM);
        }
        codec_->packet->buf = buffer;
        codec_->packet->data = stream.data();
        codec_->packet->size = static_cast<int>(stream.size());
        return 0;
    }
    if (const int rc = av_new_packet(codec_->packet.get(), static_cast<int>(data.size())); rc < 0) {
        return rc;
    }
    std::memcpy(codec_->packet->data, data.data(), data.size());
    if (!VideoFormat::toAnnexBInPlace({codec_->packet->data, data.size()})) {
        av_packet_unref(codec_->packet.get());
        return AVERROR_INVALIDDATA;
    }
    return 0;
}

int VideoDecoder::decodeSample(VideoSample sample) {
    assert(queue_->isCurrent());
    const auto t0 = time_->monotonicNow();
    const std::uint64_t errorsBefore = codec_->reports.count.load();
    codec_->reports.rows.clear();
    if (const int rc = fillPacket(std::move(sample.data)); rc < 0) {
        return rc;
    }
    codec_->packet->pts = sample.presentationTime.value;
    codec_->packet->dts = sample.presentationTime.value;
    if (!sample.notSync) {
        codec_->packet->flags |= AV_PKT_FLAG_KEY;
    }
    int status = avcodec_send_packet(codec_->session.get(), codec_->packet.get());
    av_packet_unref(codec_->packet.get());
    if (status < 0) {
        return status;
    }
    bool pictureCameOut = false;
    while (true) {
        status = avcodec_receive_frame(codec_->session.get(), codec_->picture.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
            break;
        }
        if (status < 0) {
            return status;
        }
        if (codec_->picture->decode_error_flags != 0 || (codec_->picture->flags & AV_FRAME_FLAG_CORRUPT) != 0 ||
            codec_->reports.count.load() != errorsBefore || !codec_->reports.rows.covers(codec_->picture->height)) {
            av_frame_unref(codec_->picture.get());
            return AVERROR_INVALIDDATA;
        }
        auto image = pictureBuffer(codec_->picture->width, codec_->picture->height);
        auto target = FFmpeg::wrap(image);
        status = target ? codec_->convert(*codec_->picture, *target) : AVERROR(ENOMEM);
        const std::int64_t pts = codec_->picture->pts;
        av_frame_unref(codec_->picture.get());
        if (status < 0) {
            return status;
        }
        pictureCameOut = true;
        const double decodeMs = std::chrono::duration<double, std::milli>(time_->monotonicNow() - t0).count();
        output_(Image{std::move(image), MediaTime::make(pts, VideoFormat::timescale), decodeMs});
    }
    // Every frame of a stream without reordering yields its picture at once; a frame that
    // yields none was not decodable.
    return pictureCameOut ? 0 : AVERROR_INVALIDDATA;
}

PixelBuffer VideoDecoder::pictureBuffer(int width, int height) {
    assert(queue_->isCurrent());
    // Fresh multi-megabyte buffers cost page faults and zeroing on every frame; pictures the
    // owner has let go of are written again instead. Only the queue hands out copies, so a
    // buffer whose sole owner is the pool stays free.
    constexpr std::size_t pooled = 4;
    for (const auto& buffer : pool_) {
        if (buffer.storage.use_count() == 1 && buffer.width == width && buffer.height == height) {
            return buffer;
        }
    }
    auto buffer = PixelBuffer::allocate(PixelBuffer::Format::nv12, width, height);
    std::erase_if(pool_, [&](const PixelBuffer& b) { return b.width != width || b.height != height; });
    if (pool_.size() < pooled) {
        pool_.push_back(buffer);
    }
    return buffer;
}

std::optional<DisplaySample> VideoDecoder::displaySample(const PixelBuffer& image, MediaTime presentationTime) {
    if (!image.isValid()) {
        return std::nullopt;
    }
    return DisplaySample{image, presentationTime, true};
}

}  // namespace Tessalink
