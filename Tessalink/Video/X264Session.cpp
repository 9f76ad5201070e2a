#include "Tessalink/Video/X264Session.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <x264.h>
}

#include "Tessalink/Core/Log.hpp"

namespace Tessalink {

namespace {

void forwardLog(void*, int level, const char* format, va_list args) {
    const Log::Level ours = level <= X264_LOG_ERROR     ? Log::Level::error
                            : level <= X264_LOG_WARNING ? Log::Level::warning
                            : level <= X264_LOG_INFO    ? Log::Level::info
                                                        : Log::Level::debug;
    if (!Log::encode().shouldLog(ours)) {
        return;
    }
    char text[1024];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n <= 0) {
        return;
    }
    std::string line(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    Log::encode().log(ours, "libx264: {}", line);
}

}  // namespace

std::expected<std::unique_ptr<X264Session>, int> X264Session::open(const Options& o) {
    x264_param_t p;
    // Real time: no look-ahead, no frame delay, slice threads only.
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) {
        return std::unexpected(AVERROR(EINVAL));
    }
    // Every message, each filtered by the encoder log's own level.
    p.pf_log = forwardLog;
    p.i_log_level = X264_LOG_DEBUG;
    p.i_width = o.width;
    p.i_height = o.height;
    p.i_csp = X264_CSP_NV12;
    p.i_threads = std::max(1, o.threads);
    p.b_sliced_threads = 1;
    // x264 would start as many threads again for a look-ahead it never runs here.
    p.i_lookahead_threads = 1;
    p.i_fps_num = static_cast<std::uint32_t>(o.frameRate);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 1'000'000;
    p.i_bframe = 0;
    p.i_keyint_max = o.keyframeInterval > 0 ? o.keyframeInterval : X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;
    // Parameter sets travel only in the configuration.
    p.b_repeat_headers = 0;
    p.b_annexb = 1;
    p.vui.b_fullrange = 0;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    // x264's fastest preset turns off every tool of High: CABAC, the 8x8 transform and the
    // deblocking filter. Those three come back, with two that cost little and keep text sharp
    // at the same rate: 4x4 intra partitions and smaller dead zones (fine detail is not
    // rounded away). 8x8 inter partitions sharpen scrolling text a little more but cost a
    // fifth of every picture's instructions on a screen that changes everywhere.
    p.b_cabac = 1;
    p.analyse.b_transform_8x8 = 1;
    p.b_deblocking_filter = 1;
    p.i_deblocking_filter_alphac0 = 0;
    p.i_deblocking_filter_beta = 0;
    p.analyse.inter = X264_ANALYSE_I4x4;
    p.analyse.i_luma_deadzone[0] = 8;
    p.analyse.i_luma_deadzone[1] = 6;
    // One quantiser per picture, ours. At constant quantiser x264 holds every picture to
    // between its I and B quantisers, which these factors spread to 7..69: the whole range,
    // with x264's quantisers past the standard's 51 for content that cannot be compressed (at
    // 51, noise at 960x540 came to 108 KB a picture: 3.3 Mb at 30 fps).
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = 47;
    p.rc.f_ip_factor = 0.08f;  // I: 47 + 21.9
    p.rc.f_pb_factor = 0.01f;  // B: 47 - 39.9
    p.rc.i_lookahead = 0;
    p.rc.b_mb_tree = 0;
    if (x264_param_apply_profile(&p, "high") < 0) {
        return std::unexpected(AVERROR(EINVAL));
    }
    x264_t* encoder = x264_encoder_open(&p);
    if (encoder == nullptr) {
        return std::unexpected(AVERROR_EXTERNAL);
    }
    std::unique_ptr<X264Session> session(new X264Session(o, encoder));
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder, &nals, &count) < 0) {
        return std::unexpected(AVERROR_EXTERNAL);
    }
    for (int i = 0; i < count; ++i) {
        auto& to = nals[i].i_type == NAL_SEI ? session->versionInfo_ : session->parameterSets_;
        to.insert(to.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    return session;
}

X264Session::X264Session(const Options& options, x264_t* encoder)
    : options_(options), encoder_(encoder), rateControl_(options.bitrate, options.frameRate) {}

X264Session::~X264Session() {
    x264_encoder_close(encoder_);
}

int X264Session::encode(FFmpeg::FramePtr frame, std::int64_t pts, bool keyframe, AVPacket& packet,
                        std::shared_ptr<const ActivityBands> activityBands) {
    av_packet_unref(&packet);
    if (!frame) {
        return AVERROR(EINVAL);
    }
    const AVFrame& picture = *frame;
    if (picture.format != AV_PIX_FMT_NV12 || picture.width != options_.width || picture.height != options_.height) {
        return AVERROR(EINVAL);
    }
    // The keyframe interval is kept here rather than by x264, so the rate control knows a
    // keyframe is coming before it picks the quantiser.
    keyframe = keyframe || !keyframeSeen_ ||
               (options_.keyframeInterval > 0 && sinceKeyframe_ >= options_.keyframeInterval);
    // The picture's bands stand in for the measure only when read against the picture encoded
    // last: a frame in between may have been dropped.
    const bool readAgainstLast = activityBands && lastActivity_ && activityBands->against == lastActivity_.get();
    const auto activity = activity_.measure(picture.data[0], picture.linesize[0], picture.width, picture.height,
                                            last_ ? last_->data[0] : nullptr, last_ ? last_->linesize[0] : 0,
                                            readAgainstLast ? activityBands.get() : nullptr);
    // Kept for the next picture's measure (the same AVFrame, so `picture` stays valid). x264
    // copies the picture in; only the measure reads it later.
    last_ = std::move(frame);
    lastActivity_ = std::move(activityBands);
    const double planned = keyframe ? activity.intra : activity.inter;
    const auto presentation = static_cast<std::uint64_t>(std::max<std::int64_t>(pts, 0));
    const int quantiser = rateControl_.quantiser(presentation, keyframe, planned);

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    for (int i = 0; i < 2; ++i) {
        in.img.plane[i] = picture.data[i];
        in.img.i_stride[i] = picture.linesize[i];
    }
    in.i_pts = pts;
    in.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_qpplus1 = quantiser + 1;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) {
        return AVERROR_EXTERNAL;
    }
    if (size == 0 || count == 0) {
        return 0;
    }
    // x264 lays a picture's units out one after another.
    const std::size_t prefix = keyframeSeen_ ? 0 : versionInfo_.size();
    if (const int rc = av_new_packet(&packet, static_cast<int>(prefix) + size); rc < 0) {
        return rc;
    }
    if (prefix > 0) {
        std::memcpy(packet.data, versionInfo_.data(), prefix);
    }
    std::memcpy(packet.data + prefix, nals[0].p_payload, static_cast<std::size_t>(size));
    packet.pts = out.i_pts;
    const bool madeKeyframe = out.b_keyframe != 0;
    if (madeKeyframe) {
        packet.flags |= AV_PKT_FLAG_KEY;
        keyframeSeen_ = true;
        sinceKeyframe_ = 1;
    } else {
        ++sinceKeyframe_;
    }
    rateControl_.encoded(presentation, madeKeyframe, quantiser, madeKeyframe ? activity.intra : activity.inter,
                         static_cast<std::size_t>(size));
    return 0;
}

}  // namespace Tessalink
