#pragma once
// Owners for FFmpeg objects, and the conversions between our pictures and FFmpeg's frames.
// Internal to the video folder.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "Tessalink/Video/PixelBuffer.hpp"

namespace Tessalink::FFmpeg {

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

/// FFmpeg's text for an error code.
std::string errorText(int code);

/// Sends FFmpeg's own messages (and x264's, which libavcodec passes on) to our loggers instead
/// of standard error: those of decoders and demuxers to "decode", all others to "encode", each
/// at the matching level, so they follow our log settings. Process-wide; call it before using
/// FFmpeg. Idempotent; any thread.
void routeLog();

/// Errors FFmpeg reported for one codec context. A context whose `opaque` points to one adds
/// every message it logs at error level or worse, from whichever thread logs it (once
/// `routeLog` has run). With slice threads the H.264 decoder reports most damaged slices only
/// this way (a slice whose data ends early it does not report at all).
struct ErrorTally {
    std::atomic<std::uint64_t> count{0};
};

/// The FFmpeg pixel format of a picture format.
AVPixelFormat pixelFormat(PixelBuffer::Format format);

/// Pictures of at least 1280x720 pixels: worth slice threads.
bool isLarge(int width, int height);

/// An AVFrame that refers to the buffer's planes without copying them; the frame keeps the
/// buffer's memory alive.
FramePtr wrap(const PixelBuffer& buffer);

/// Whether `src` goes into `dst` without colour maths: a planar 4:2:0 picture (the decoders'
/// everyday output) into an NV12 picture of the same size, luma copied and chroma interleaved.
bool copiesToNv12(const AVFrame& src, const AVFrame& dst);
/// That copy, for the rows [top, bottom) of the picture (`top` even); bands may be copied on
/// different threads at once.
void copyToNv12(const AVFrame& src, AVFrame& dst, int top, int bottom);

/// Converts (and scales) pictures with swscale, keeping its context while the shapes stay the
/// same. BT.709, video range, on every path. Not thread-safe: one owner.
class Converter {
public:
    /// Writes `src` into `dst`, whose format and size are already set and whose buffers are
    /// allocated. Returns 0 or an FFmpeg error.
    int convert(const AVFrame& src, AVFrame& dst);

private:
    SwsPtr context_;
    int srcFormat_ = -1, srcWidth_ = 0, srcHeight_ = 0;
    int dstFormat_ = -1, dstWidth_ = 0, dstHeight_ = 0;
};

}  // namespace Tessalink::FFmpeg
