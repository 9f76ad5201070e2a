#include "Tessalink/Video/VideoEncoder.hpp"

#include <cassert>
#include <algorithm>
#include <limits>
#include <string_view>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Core/TimeSource.hpp"
#include "Tessalink/Video/FFmpeg.hpp"
#include "Tessalink/Video/X264Session.hpp"

namespace Tessalink {

struct VideoEncoder::Backend {
    // Declared first: freed after the codec context that refers to them.
    FFmpeg::BufferPtr hwDevice;
    FFmpeg::BufferPtr hwFrames;
    FFmpeg::CodecContextPtr context;
    // libx264 runs without FFmpeg, at our quantisers; the context is then empty.
    std::unique_ptr<X264Session> x264;
    int width = 0;
    int height = 0;
    AVPixelFormat softwareFormat = AV_PIX_FMT_NV12;
    // Worker only.
    FFmpeg::Converter converter;
    FFmpeg::PacketPtr packet{av_packet_alloc()};
};

namespace {

constexpr std::string_view codecText(VideoCodec codec) {
    return codec == VideoCodec::hevc ? "HEVC" : "H.264";
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The longest time between keyframes, in presentation time (microseconds).
constexpr std::uint64_t maxKeyframeInterval = 10'000'000;

// The encoder has no counterpart for the setting.
constexpr int refused = AVERROR(ENOSYS);

// Sets the first of `choices` that the encoder knows; refused when it knows none.
int setOption(AVCodecContext* c, std::initializer_list<std::pair<const char*, const char*>> choices) {
    for (const auto& [name, value] : choices) {
        const int rc = av_opt_set(c, name, value, AV_OPT_SEARCH_CHILDREN);
        if (rc != AVERROR_OPTION_NOT_FOUND) {
            return rc;
        }
    }
    return refused;
}

void applyProperty(std::string_view name, int status) {
    if (status != 0) {
        Log::encode().debug("Encoder property {} not supported ({})", name, status);
    }
}

int setAverageBitRate(AVCodecContext* c, std::int64_t bitrate) {
    c->bit_rate = bitrate;
    return 0;
}

int setDataRateLimits(AVCodecContext* c, std::int64_t bitrate) {
    // At most 1.5 times the average rate in bytes over any one second. A rate-control buffer
    // of B bits drained at M bits per second should let at most M + B bits through in one
    // second, but x264 without look-ahead misjudges the first hard pictures after a still
    // stretch (its buffer full) and overshot by about one more buffer (measured: 1.8 times
    // the average with M at the average and B half a second). So M + 2B share the limit: M at
    // the average rate, B a quarter second of it. A buffer of a few frames holds the limit
    // too, but starves every picture that needs more than its share: text went visibly soft
    // (SSIM 0.84 against 0.94 at the same rate on scrolling text).
    const std::int64_t limitBits = bitrate * 3 / 16 * 8;
    const std::int64_t buffer = std::min<std::int64_t>(bitrate / 4, std::numeric_limits<int>::max());
    c->rc_max_rate = limitBits - 2 * buffer;
    c->rc_buffer_size = static_cast<int>(buffer);
    return 0;
}

// The tuning of an interactive stream, one setting at a time, in a fixed order. Settings
// the encoder cannot take are logged and skipped.
void applyProperties(AVCodecContext* c, VideoCodec codec, const VideoEncoder::Settings& s) {
    // Real time: no look-ahead, no frame threads, slice threads only.
    applyProperty("RealTime", setOption(c, {{"tune", "zerolatency"}}));
    // B-frames make the decoder hold pictures back.
    c->max_b_frames = 0;
    applyProperty("AllowFrameReordering", 0);
    c->profile = codec == VideoCodec::hevc ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_HIGH;
    c->level = FF_LEVEL_UNKNOWN;
    // A profile only caps what the encoder uses: the tools of High that keep text sharp at the
    // same rate (CABAC, the 8x8 transform, the deblocking filter) are asked for where the
    // encoder takes them. libx264 runs without FFmpeg, with its tuning in X264Session.
    int profileStatus = 0;
    if (codec == VideoCodec::h264) {
        for (const auto& [name, value] :
             {std::pair{"coder", "cabac"}, {"8x8dct", "1"}, {"deblock", "0:0"}}) {
            if (const int rc = setOption(c, {{name, value}}); rc != 0 && rc != refused) {
                profileStatus = rc;
            }
        }
    }
    applyProperty("ProfileLevel", profileStatus);
    applyProperty("AverageBitRate", setAverageBitRate(c, s.bitrate));
    applyProperty("DataRateLimits", setDataRateLimits(c, s.bitrate));
    // The encoder's frame rate is set to the real rate with the session: a doubled rate
    // would halve every frame's bit budget.
    applyProperty("ExpectedFrameRate", refused);
    c->gop_size = static_cast<int>(std::min<std::int64_t>(s.frameRate * 10, std::numeric_limits<int>::max()));
    applyProperty("MaxKeyFrameInterval", 0);
    // The encoder counts frames only; `encode` forces a keyframe by presentation time.
    applyProperty("MaxKeyFrameIntervalDuration", 0);
    applyProperty("PrioritizeEncodingSpeedOverQuality", setOption(c, {{"preset", "ultrafast"}}));
    // Frames held inside the encoder would count as in flight and stall the frame gate.
    applyProperty("MaxFrameDelayCount", setOption(c, {{"rc-lookahead", "0"}, {"x265-params", "frame-threads=1"}, {"async_depth", "1"}}));
}

// Slice threads where the caller names none. A picture is done when its last slice is, so
// with a slice on every core one thread put off its core (by the X server, the capture or the
// sender) holds up the whole picture. Leaving a quarter of the cores to the rest measured 25 to
// 35 % less time per picture at 1920x1080 on 8 cores than a thread on every core.
int sliceThreads() {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, cores * 3 / 4);
}

AVPixelFormat softwareFormat(const AVCodec& codec) {
    if (codec.pix_fmts == nullptr) {
        return AV_PIX_FMT_NV12;
    }
    for (const AVPixelFormat* f = codec.pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_NV12) {
            return AV_PIX_FMT_NV12;
        }
    }
    return AV_PIX_FMT_YUV420P;
}

// libx264 at our own quantisers. Every property of the tuning is x264's but the expected frame
// rate, which it takes as the real one.
std::expected<std::unique_ptr<VideoEncoder::Backend>, int> openX264(std::unique_ptr<VideoEncoder::Backend> backend,
                                                                    const VideoEncoder::Settings& s, int threads) {
    X264Session::Options options;
    options.width = backend->width;
    options.height = backend->height;
    options.bitrate = s.bitrate;
    options.frameRate = s.frameRate;
    options.threads = threads > 0 ? threads : sliceThreads();
    options.keyframeInterval = static_cast<int>(std::min<std::int64_t>(s.frameRate * 10, std::numeric_limits<int>::max()));
    auto session = X264Session::open(options);
    if (!session) {
        return std::unexpected(session.error());
    }
    applyProperty("ExpectedFrameRate", refused);
    backend->x264 = std::move(*session);
    backend->softwareFormat = AV_PIX_FMT_NV12;
    return backend;
}

// Opens one encoder; an FFmpeg status when it cannot.
std::expected<std::unique_ptr<VideoEncoder::Backend>, int> openBackend(const std::string& name, VideoCodec codec,
                                                                       const VideoEncoder::Settings& s, int threads) {
    const AVCodec* encoder = avcodec_find_encoder_by_name(name.c_str());
    if (encoder == nullptr || encoder->id != (codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264)) {
        return std::unexpected(AVERROR_ENCODER_NOT_FOUND);
    }
    constexpr std::int64_t maxSide = 16384;
    if (s.width <= 0 || s.height <= 0 || s.width > maxSide || s.height > maxSide || s.frameRate <= 0 ||
        s.frameRate > 1000 || s.bitrate <= 0) {
        return std::unexpected(AVERROR(EINVAL));
    }
    auto backend = std::make_unique<VideoEncoder::Backend>();
    backend->width = static_cast<int>(s.width);
    backend->height = static_cast<int>(s.height);
    if (name == "libx264") {
        return openX264(std::move(backend), s, threads);
    }
    const bool hardware = endsWith(name, "_vaapi");
    if (hardware) {
        AVBufferRef* device = nullptr;
        if (const int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0); rc < 0) {
            return std::unexpected(rc);
        }
        backend->hwDevice.reset(device);
        backend->hwFrames.reset(av_hwframe_ctx_alloc(device));
        if (!backend->hwFrames) {
            return std::unexpected(AVERROR(ENOMEM));
        }
        auto* frames = reinterpret_cast<AVHWFramesContext*>(backend->hwFrames->data);
        frames->format = AV_PIX_FMT_VAAPI;
        frames->sw_format = AV_PIX_FMT_NV12;
        frames->width = static_cast<int>(s.width);
        frames->height = static_cast<int>(s.height);
        frames->initial_pool_size = 8;
        if (const int rc = av_hwframe_ctx_init(backend->hwFrames.get()); rc < 0) {
            return std::unexpected(rc);
        }
    }
    backend->context.reset(avcodec_alloc_context3(encoder));
    AVCodecContext* c = backend->context.get();
    if (c == nullptr) {
        return std::unexpected(AVERROR(ENOMEM));
    }
    c->width = static_cast<int>(s.width);
    c->height = static_cast<int>(s.height);
    c->time_base = {1, VideoFormat::timescale};
    c->framerate = {static_cast<int>(s.frameRate), 1};
    // Frame threads hold frames inside the encoder; slice threads return each frame at once.
    c->thread_type = FF_THREAD_SLICE;
    c->thread_count = threads > 0 ? threads : sliceThreads();
    // Parameter sets come out in extradata; they travel only in the configuration.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    if (hardware) {
        c->pix_fmt = AV_PIX_FMT_VAAPI;
        c->hw_frames_ctx = av_buffer_ref(backend->hwFrames.get());
        backend->softwareFormat = AV_PIX_FMT_NV12;
    } else {
        backend->softwareFormat = softwareFormat(*encoder);
        c->pix_fmt = backend->softwareFormat;
    }
    applyProperties(c, codec, s);
    // A forced keyframe must be an IDR, or a client joining there cannot start.
    av_opt_set(c, "forced-idr", "1", AV_OPT_SEARCH_CHILDREN);
    if (const int rc = avcodec_open2(c, encoder, nullptr); rc < 0) {
        return std::unexpected(rc);
    }
    return backend;
}

}  // namespace

std::vector<std::string> VideoEncoder::realTimeEncoders(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::h264:
            return {"h264_vaapi", "libx264"};
        case VideoCodec::hevc:
            return {"hevc_vaapi"};
    }
    return {};
}

bool VideoEncoder::canStream(VideoCodec codec, const EncoderCatalog& catalog) {
    FFmpeg::routeLog();
    // Small, so the probe costs little; every encoder that streams takes this size as well.
    const Settings probe{256, 256, codec, 1'000'000, 30};
    for (const std::string& name : catalog(codec)) {
        if (auto backend = openBackend(name, codec, probe, 1)) {
            return true;
        } else {
            Log::encode().debug("Encoder {} unavailable: {}", name, FFmpeg::errorText(backend.error()));
        }
    }
    return false;
}

VideoEncoder::VideoEncoder(Settings settings, OutputHandler output, std::shared_ptr<const TimeSource> time)
    : settings_(settings), output_(std::move(output)), time_(time ? std::move(time) : systemTime()) {}

std::chrono::nanoseconds VideoEncoder::now() const {
    return time_->monotonicNow().time_since_epoch();
}

std::expected<std::unique_ptr<VideoEncoder>, VideoError> VideoEncoder::create(Settings settings, OutputHandler output,
                                                                              std::shared_ptr<const TimeSource> time,
                                                                              EncoderCatalog catalog,
                                                                              int threads) {
    FFmpeg::routeLog();
    std::unique_ptr<VideoEncoder> encoder(new VideoEncoder(settings, std::move(output), std::move(time)));
    const std::vector<VideoCodec> candidates = settings.preferredCodec == VideoCodec::hevc
                                                   ? std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}
                                                   : std::vector<VideoCodec>{VideoCodec::h264};
    for (VideoCodec codec : candidates) {
        for (const std::string& name : catalog(codec)) {
            auto backend = openBackend(name, codec, settings, threads);
            if (!backend) {
                Log::encode().debug("Encoder {} unavailable: {}", name, FFmpeg::errorText(backend.error()));
                continue;
            }
            encoder->backend_ = std::move(*backend);
            encoder->codec_ = codec;
            encoder->encoderName_ = name;
            break;
        }
        if (encoder->backend_) {
            break;
        }
    }
    if (!encoder->backend_ || !encoder->backend_->packet) {
        return std::unexpected(
            VideoError::status(fmt::format("create compression session {}x{}", settings.width, settings.height), -1));
    }
    const AVCodecContext* c = encoder->backend_->context.get();
    const auto units = encoder->backend_->x264
                           ? VideoFormat::annexBUnits(encoder->backend_->x264->parameterSets())
                           : VideoFormat::annexBUnits({c->extradata, static_cast<std::size_t>(c->extradata_size)});
    encoder->headerSets_ = VideoFormat::parameterSets(encoder->codec_, units);
    encoder->worker_ = std::make_unique<SerialQueue>("com.quarrywren.Pelmaris.encoder");
    Log::encode().info("Encoder {}x{} {}, {} Mbps", settings.width, settings.height, codecText(encoder->codec_),
                       settings.bitrate / 1'000'000);
    return encoder;
}

VideoEncoder::~VideoEncoder() {
    released_.store(true);
    // Queued frames see `released_` and are skipped; the frame being encoded finishes. The
    // queue stays reachable until then, for the work still running on it.
    if (worker_) {
        worker_->sync([] {});
        worker_.reset();
    }
}

void VideoEncoder::encode(PixelBuffer buffer, MediaTime presentationTime) {
    const std::uint64_t pts = VideoFormat::microseconds(presentationTime);
    bool forced = false;
    {
        std::lock_guard guard(lock_);
        submitted_[pts] = now();
        // A stream whose frames come only when the screen changes may count few frames in
        // a long time: the keyframe interval is also kept in presentation time.
        const auto sinceKeyframe = [&] { return std::max(pts, *lastKeyframeAt_) - std::min(pts, *lastKeyframeAt_); };
        if (lastKeyframeAt_ && sinceKeyframe() >= maxKeyframeInterval) {
            keyframes_.request();
        }
        forced = keyframes_.submit(pts);
        if (forced) {
            lastKeyframeAt_ = pts;
        }
    }
    worker_->post([this, buffer = std::move(buffer), pts, forced] { encodeOnWorker(buffer, pts, forced); });
}

void VideoEncoder::requestKeyframe() {
    std::lock_guard guard(lock_);
    keyframes_.request();
}

void VideoEncoder::setBitrate(std::int64_t bitsPerSecond) {
    worker_->post([this, bitsPerSecond] {
        if (released_.load()) {
            return;
        }
        // libx264 takes new rates between frames; FFmpeg's encoders keep their opening rates.
        if (backend_->x264) {
            backend_->x264->setBitrate(bitsPerSecond);
            return;
        }
        applyProperty("AverageBitRate", refused);
        applyProperty("DataRateLimits", refused);
    });
}

std::int64_t VideoEncoder::framesInFlight() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(submitted_.size());
}

void VideoEncoder::flush() {
    worker_->sync([this] {
        AVCodecContext* c = backend_->context.get();
        // Our encoders hand every frame out at once; one that holds frames is drained here.
        if (sent_.empty() || c == nullptr || (c->codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH) == 0) {
            return;
        }
        if (avcodec_send_frame(c, nullptr) == 0) {
            receivePackets();
        }
        avcodec_flush_buffers(c);
        while (!sent_.empty()) {
            const auto pts = sent_.front().pts;
            sent_.pop_front();
            handleDropped(pts);
        }
    });
}

std::optional<EncoderStats> VideoEncoder::statistics(bool reset) {
    std::lock_guard guard(lock_);
    return times_.statistics(reset);
}

namespace {

// The picture as the codec takes it: converted and scaled where its format or size differ,
// uploaded where the codec is a hardware one. Null with `status` set when that fails.
FFmpeg::FramePtr prepareFrame(VideoEncoder::Backend& backend, const PixelBuffer& buffer, int& status) {
    if (!buffer.isValid()) {
        status = AVERROR(EINVAL);
        return nullptr;
    }
    auto frame = FFmpeg::wrap(buffer);
    if (!frame) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    if (frame->format != backend.softwareFormat || frame->width != backend.width || frame->height != backend.height) {
        FFmpeg::FramePtr converted(av_frame_alloc());
        if (!converted) {
            status = AVERROR(ENOMEM);
            return nullptr;
        }
        converted->format = backend.softwareFormat;
        converted->width = backend.width;
        converted->height = backend.height;
        if (status = av_frame_get_buffer(converted.get(), 0); status < 0) {
            return nullptr;
        }
        if (status = backend.converter.convert(*frame, *converted); status < 0) {
            return nullptr;
        }
        frame = std::move(converted);
    }
    if (backend.hwFrames) {
        FFmpeg::FramePtr hw(av_frame_alloc());
        if (!hw) {
            status = AVERROR(ENOMEM);
            return nullptr;
        }
        if (status = av_hwframe_get_buffer(backend.hwFrames.get(), hw.get(), 0); status < 0) {
            return nullptr;
        }
        if (status = av_hwframe_transfer_data(hw.get(), frame.get(), 0); status < 0) {
            return nullptr;
        }
        frame = std::move(hw);
    }
    status = 0;
    return frame;
}

}  // namespace

void VideoEncoder::encodeOnWorker(const PixelBuffer& buffer, std::uint64_t pts, bool forced) {
    assert(worker_->isCurrent());
    if (released_.load()) {
        return;
    }
    int status = 0;
    auto frame = prepareFrame(*backend_, buffer, status);
    if (frame) {
        // Encoders want strictly increasing timestamps; a repeated or earlier one is moved
        // just past the last, and the caller's timestamp travels beside it.
        std::int64_t codecPts = static_cast<std::int64_t>(std::min<std::uint64_t>(pts, std::uint64_t{1} << 62));
        if (lastCodecPts_ && codecPts <= *lastCodecPts_) {
            codecPts = *lastCodecPts_ + 1;
        }
        frame->pts = codecPts;
        frame->pict_type = forced ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (backend_->x264) {
            // The measure read as the picture was made holds only for the picture itself, not
            // a converted copy.
            auto activity = frame->data[0] == buffer.planes[0] ? buffer.activity : nullptr;
            status = backend_->x264->encode(std::move(frame), codecPts, forced, *backend_->packet, std::move(activity));
        } else {
            status = avcodec_send_frame(backend_->context.get(), frame.get());
        }
        if (status == 0) {
            lastCodecPts_ = codecPts;
            sent_.push_back({codecPts, pts, forced});
        }
    }
    if (status != 0) {
        Log::encode().error("Encode submit failed: {}", status);
        std::lock_guard guard(lock_);
        submitted_.erase(pts);
        keyframes_.submitFailed(forced);
        return;
    }
    if (backend_->x264) {
        // Without frame delay x264 gives each picture back at once, or nothing for it.
        AVPacket& packet = *backend_->packet;
        if (packet.size > 0) {
            handlePacket(packet);
            av_packet_unref(&packet);
        }
        while (!sent_.empty()) {
            const auto dropped = sent_.front().pts;
            sent_.pop_front();
            handleDropped(dropped);
        }
        return;
    }
    receivePackets();
}

void VideoEncoder::receivePackets() {
    assert(worker_->isCurrent());
    AVCodecContext* c = backend_->context.get();
    while (true) {
        const int rc = avcodec_receive_packet(c, backend_->packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return;
        }
        if (rc < 0) {
            if (!sent_.empty()) {
                const auto pts = sent_.front().pts;
                sent_.pop_front();
                handleFailure(pts, rc);
            }
            return;
        }
        handlePacket(*backend_->packet);
        av_packet_unref(backend_->packet.get());
    }
}

void VideoEncoder::handlePacket(const AVPacket& packet) {
    assert(worker_->isCurrent());
    // Without reordering, frames come out in the order they went in: any frame sent before
    // this one that has not come out was dropped by the encoder.
    while (!sent_.empty() && sent_.front().codecPts < packet.pts) {
        const auto pts = sent_.front().pts;
        sent_.pop_front();
        handleDropped(pts);
    }
    if (sent_.empty() || sent_.front().codecPts != packet.pts) {
        return;  // not a frame of ours
    }
    const auto pts = sent_.front().pts;
    sent_.pop_front();
    if (packet.size <= 0) {
        handleDropped(pts);
        return;
    }
    handleOutput(pts, packet);
}

void VideoEncoder::handleDropped(std::uint64_t pts) {
    assert(worker_->isCurrent());
    bool rearmed = false;
    {
        std::lock_guard guard(lock_);
        submitted_.erase(pts);
        rearmed = keyframes_.dropped(pts);
    }
    if (rearmed) {
        Log::encode().info("Encoder dropped a requested keyframe; forcing the next frame");
    }
}

void VideoEncoder::handleFailure(std::uint64_t pts, int status) {
    assert(worker_->isCurrent());
    Log::encode().error("Encode failed: {}", status);
    std::lock_guard guard(lock_);
    submitted_.erase(pts);
    keyframes_.failed();
}

void VideoEncoder::handleOutput(std::uint64_t pts, const AVPacket& packet) {
    assert(worker_->isCurrent());
    std::optional<std::chrono::nanoseconds> submittedAt;
    {
        std::lock_guard guard(lock_);
        if (auto it = submitted_.find(pts); it != submitted_.end()) {
            submittedAt = it->second;
            submitted_.erase(it);
        }
    }
    // Parameter sets travel only in the configuration: take them out of the access unit.
    const auto units = VideoFormat::annexBUnits({packet.data, static_cast<std::size_t>(packet.size)});
    std::vector<std::span<const std::uint8_t>> picture;
    std::vector<std::span<const std::uint8_t>> inBand;
    for (const auto& unit : units) {
        (VideoFormat::isParameterSet(codec_, unit) ? inBand : picture).push_back(unit);
    }
    if (picture.empty()) {
        handleDropped(pts);
        return;
    }
    if (!inBand.empty()) {
        // Encoders that repeat their headers in band may change them there.
        auto sets = VideoFormat::parameterSets(codec_, inBand);
        const VideoConfig probe{codec_, 0, 0, sets};
        if (VideoFormat::formatDescription(probe)) {
            headerSets_ = std::move(sets);
        }
    }
    const bool isKeyframe = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    {
        std::lock_guard guard(lock_);
        keyframes_.emitted(pts, isKeyframe);
        if (isKeyframe && (!lastKeyframeAt_ || pts > *lastKeyframeAt_)) {
            lastKeyframeAt_ = pts;
        }
    }
    if (submittedAt) {
        recordEncodeTime(std::chrono::duration<double, std::milli>(now() - *submittedAt).count());
    }

    const VideoFormatDescription description{VideoFormat::mediaSubtype(codec_), static_cast<std::uint32_t>(backend_->width),
                                             static_cast<std::uint32_t>(backend_->height), headerSets_};
    std::optional<VideoConfig> changed;
    if (auto config = VideoFormat::config(description)) {
        std::lock_guard guard(lock_);
        if (!lastConfig_ || *lastConfig_ != *config) {
            lastConfig_ = *config;
            changed = std::move(*config);
        }
    }
    VideoFrame frame;
    frame.timestamp = pts;
    frame.isKeyframe = isKeyframe;
    frame.data = VideoFormat::lengthPrefixed(picture);
    if (released_.load()) {
        return;
    }
    if (changed) {
        output_(std::move(*changed));
    }
    output_(std::move(frame));
}

void VideoEncoder::recordEncodeTime(double ms) {
    Log::encode().debug("Encoded frame in {:.2f} ms", ms);
    std::optional<EncoderStats> summary;
    {
        std::lock_guard guard(lock_);
        summary = times_.record(ms, settings_.frameRate);
    }
    if (summary) {
        Log::encode().info("Encode time over {} frames: avg {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms", summary->frames,
                           summary->averageMs, summary->p95Ms, summary->maxMs);
    }
}

}  // namespace Tessalink
