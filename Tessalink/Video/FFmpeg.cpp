/*
 * Connects FFmpeg to the program: its log lines go to the decode or encode logger, pixel buffers
 * become frames without copying, and frames are converted in size and format. The log callback
 * runs on whichever thread FFmpeg logs from, so partial lines are kept per thread; it also tallies
 * codec errors through the codec context's opaque pointer. Conversion uses a plain plane copy
 * where it can, otherwise a scaler kept until a size or format changes.
 */
#include "Tessalink/Video/FFmpeg.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "Tessalink/Core/Log.hpp"

namespace Tessalink::FFmpeg {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

namespace {

// FFmpeg's levels grow with verbosity, so the tests must run from the lowest bound up. A value
// between two bounds takes the less severe name: AV_LOG_VERBOSE (40) is above AV_LOG_INFO (32) and
// becomes debug.
Log::Level levelFor(int level) {
    if (level <= AV_LOG_FATAL) {
        return Log::Level::critical;
    }
    if (level <= AV_LOG_ERROR) {
        return Log::Level::error;
    }
    if (level <= AV_LOG_WARNING) {
        return Log::Level::warning;
    }
    if (level <= AV_LOG_INFO) {
        return Log::Level::info;
    }
    if (level <= AV_LOG_DEBUG) {
        return Log::Level::debug;
    }
    return Log::Level::trace;
}

// A line FFmpeg writes in pieces is sent once it is complete; each thread builds its own.
struct PendingLine {
    std::string text;
    Log::Logger* logger = nullptr;
    Log::Level level = Log::Level::info;
};
thread_local PendingLine pending;

void forward(void* context, int level, const char* format, va_list args) {
    if (level < AV_LOG_PANIC) {
        return;  // AV_LOG_QUIET
    }
    // By FFmpeg's convention a logging context is a struct whose first field points to its
    // AVClass, hence the double pointer.
    const AVClass* avClass = context != nullptr ? *static_cast<const AVClass* const*>(context) : nullptr;
    bool decoding = false;
    if (avClass != nullptr && avClass == avcodec_get_class()) {
        const auto* codecContext = static_cast<const AVCodecContext*>(context);
        decoding = codecContext->codec != nullptr && av_codec_is_decoder(codecContext->codec) != 0;
        // Counted before the level filter, so the tally does not depend on log settings. A codec
        // context with a non-null opaque must point it at an ErrorTally that lives as long as the
        // context can log.
        if (level <= AV_LOG_ERROR && codecContext->opaque != nullptr) {
            static_cast<ErrorTally*>(codecContext->opaque)->count.fetch_add(1);
        }
    } else if (avClass != nullptr) {
        const AVClassCategory category =
            avClass->get_category != nullptr ? avClass->get_category(context) : avClass->category;
        decoding = category == AV_CLASS_CATEGORY_DECODER || category == AV_CLASS_CATEGORY_DEMUXER;
    }
    Log::Logger& logger = decoding ? Log::decode() : Log::encode();
    const auto ourLevel = levelFor(level);
    if (!logger.shouldLog(ourLevel)) {
        return;
    }
    char text[1024];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) {
        return;
    }
    if (pending.text.empty()) {
        if (avClass != nullptr && avClass->item_name != nullptr) {
            pending.text = std::string(avClass->item_name(context)) + ": ";
        }
        pending.logger = &logger;
        pending.level = ourLevel;
    }
    // vsnprintf returns the full length even when it cuts the text: a 2000-character message gives
    // n = 2000 but only 1023 characters in the buffer.
    pending.text.append(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
    if (pending.text.empty() || pending.text.back() != '\n') {
        return;
    }
    while (!pending.text.empty() && (pending.text.back() == '\n' || pending.text.back() == '\r')) {
        pending.text.pop_back();
    }
    pending.logger->log(pending.level, "{}", pending.text);
    pending.text.clear();
}

}  // namespace

void routeLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(forward); });
}

AVPixelFormat pixelFormat(PixelBuffer::Format format) {
    switch (format) {
        case PixelBuffer::Format::nv12:
            return AV_PIX_FMT_NV12;
        case PixelBuffer::Format::bgrx:
            return AV_PIX_FMT_BGR0;
    }
    return AV_PIX_FMT_NONE;
}

FramePtr wrap(const PixelBuffer& buffer) {
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        return nullptr;
    }
    frame->format = pixelFormat(buffer.format);
    frame->width = buffer.width;
    frame->height = buffer.height;
    for (int i = 0; i < buffer.planeCount(); ++i) {
        const auto index = static_cast<std::size_t>(i);
        frame->data[i] = const_cast<std::uint8_t*>(buffer.planes[index]);
        frame->linesize[i] = buffer.strides[index];
    }
    // A reference-counted frame lets libavcodec keep a reference instead of copying the picture.
    auto* keeper = new std::shared_ptr<const void>(buffer.storage);
    // The buffer owns a heap copy of the shared pointer, and FFmpeg runs this deleter when the
    // last reference goes. Until then the picture's storage stays alive even if the caller drops
    // its PixelBuffer.
    frame->buf[0] = av_buffer_create(
        frame->data[0], static_cast<std::size_t>(buffer.strides[0]) * static_cast<std::size_t>(buffer.height),
        [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<const void>*>(opaque); }, keeper, 0);
    // On failure av_buffer_create has not taken the keeper and will not run the deleter, so it is
    // freed here.
    if (frame->buf[0] == nullptr) {
        delete keeper;
        return nullptr;
    }
    return frame;
}

bool isLarge(int width, int height) {
    // Widened before multiplying so that large sizes cannot overflow int. Only the area counts:
    // 720 by 1280 qualifies, 1280 by 719 does not.
    return static_cast<std::int64_t>(width) * height >= 1280 * 720;
}

bool copiesToNv12(const AVFrame& src, const AVFrame& dst) {
    return (src.format == AV_PIX_FMT_YUV420P || src.format == AV_PIX_FMT_YUVJ420P) && dst.format == AV_PIX_FMT_NV12 &&
           src.width == dst.width && src.height == dst.height;
}

// Copies luma rows from `top` up to but not including `bottom`, and interleaves the chroma rows
// that cover them. Bands that meet at an even row share no chroma row: 0 to 360 ends with chroma
// row 179, 360 to 720 starts at 180. A split at 5 would make both write chroma row 2.
void copyToNv12(const AVFrame& src, AVFrame& dst, int top, int bottom) {
    bottom = std::min(bottom, src.height);
    for (int row = top; row < bottom; ++row) {
        std::memcpy(dst.data[0] + static_cast<std::ptrdiff_t>(row) * dst.linesize[0],
                    src.data[0] + static_cast<std::ptrdiff_t>(row) * src.linesize[0], static_cast<std::size_t>(src.width));
    }
    // Rounds up so that an odd last column keeps its chroma: width 5 has 3 samples.
    const int chromaWidth = (src.width + 1) / 2;
    for (int row = top / 2; row < (bottom + 1) / 2; ++row) {
        const std::uint8_t* u = src.data[1] + static_cast<std::ptrdiff_t>(row) * src.linesize[1];
        const std::uint8_t* v = src.data[2] + static_cast<std::ptrdiff_t>(row) * src.linesize[2];
        std::uint8_t* uv = dst.data[1] + static_cast<std::ptrdiff_t>(row) * dst.linesize[1];
        for (int col = 0; col < chromaWidth; ++col) {
            uv[2 * col] = u[col];
            uv[2 * col + 1] = v[col];
        }
    }
}

int Converter::convert(const AVFrame& src, AVFrame& dst) {
    // The decoder's everyday case needs no colour maths.
    if (copiesToNv12(src, dst)) {
        copyToNv12(src, dst, 0, src.height);
        return 0;
    }
    if (!context_ || src.format != srcFormat_ || src.width != srcWidth_ || src.height != srcHeight_ ||
        dst.format != dstFormat_ || dst.width != dstWidth_ || dst.height != dstHeight_) {
        context_.reset(sws_alloc_context());
        if (!context_) {
            return AVERROR(ENOMEM);
        }
        SwsContext* s = context_.get();
        av_opt_set_int(s, "srcw", src.width, 0);
        av_opt_set_int(s, "srch", src.height, 0);
        av_opt_set_int(s, "src_format", src.format, 0);
        av_opt_set_int(s, "dstw", dst.width, 0);
        av_opt_set_int(s, "dsth", dst.height, 0);
        av_opt_set_int(s, "dst_format", dst.format, 0);
        av_opt_set_int(s, "sws_flags", SWS_BILINEAR, 0);
        // Slice threads for screen-sized pictures: a 1080p colour conversion on one thread
        // costs more than the encode. Small pictures are not worth the threads.
        av_opt_set_int(s, "threads", isLarge(dst.width, dst.height) ? 0 : 1, 0);
        if (const int rc = sws_init_context(s, nullptr, nullptr); rc < 0) {
            // Dropping the half-built context forces the next call to build again; the sizes and
            // formats below are recorded only after a successful init.
            context_.reset();
            return rc;
        }
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Both sides get BT.709 coefficients and a range flag of 0 (limited). Brightness stays at
        // 0, and 1 << 16 is 1.0 in 16.16 fixed point for contrast and saturation.
        sws_setColorspaceDetails(s, bt709, 0, bt709, 0, 0, 1 << 16, 1 << 16);
        srcFormat_ = src.format;
        srcWidth_ = src.width;
        srcHeight_ = src.height;
        dstFormat_ = dst.format;
        dstWidth_ = dst.width;
        dstHeight_ = dst.height;
    }
    // The frame interface is the one that runs swscale's slice threads.
    return sws_scale_frame(context_.get(), &dst, &src);
}

}  // namespace Tessalink::FFmpeg
