#include "Tessalink/Video/MovieRecorder.hpp"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "Tessalink/Video/FFmpeg.hpp"

namespace Tessalink {

namespace {

// The reason a movie file could not be written, with the file it concerns.
std::string failureText(const std::filesystem::path& url, const std::string& reason) {
    return fmt::format("{}: {}", url.string(), reason);
}

}  // namespace

void MovieRecorder::WriterFree::operator()(AVFormatContext* context) const {
    if (context->pb != nullptr) {
        avio_closep(&context->pb);
    }
    avformat_free_context(context);
}

MovieRecorder::MovieRecorder(std::filesystem::path url)
    : url_(std::move(url)), queue_(std::make_unique<SerialQueue>("com.quarrywren.Pelmaris.recorder")) {}

std::expected<std::unique_ptr<MovieRecorder>, MovieRecorder::RecorderError> MovieRecorder::create(
    std::filesystem::path url) {
    FFmpeg::routeLog();
    std::error_code ignored;
    std::filesystem::remove(url, ignored);
    // Whether the file can be made at all is known now, not at the first keyframe: try it,
    // and leave nothing behind until the movie starts.
    const int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(RecorderError::writer(failureText(url, std::generic_category().message(errno))));
    }
    ::close(fd);
    std::filesystem::remove(url, ignored);
    std::unique_ptr<MovieRecorder> recorder(new MovieRecorder(std::move(url)));
    AVFormatContext* context = nullptr;
    const int rc = avformat_alloc_output_context2(&context, nullptr, "mov", recorder->url_.c_str());
    if (rc < 0 || context == nullptr) {
        return std::unexpected(RecorderError::writer(FFmpeg::errorText(rc < 0 ? rc : AVERROR_UNKNOWN)));
    }
    recorder->writer_.reset(context);
    return recorder;
}

MovieRecorder::~MovieRecorder() {
    released_.store(true);
    // Appends still queued see `released_` and are skipped; what is running finishes first.
    queue_->sync([] {});
    queue_.reset();
    if (!result_) {
        discard();
    }
}

void MovieRecorder::append(VideoEncoder::Output output) {
    queue_->post([this, output = std::move(output)] {
        if (released_.load() || result_) {
            return;
        }
        if (const auto* config = std::get_if<VideoConfig>(&output)) {
            appendConfig(*config);
        } else {
            appendFrame(std::get<VideoFrame>(output));
        }
    });
}

void MovieRecorder::appendConfig(const VideoConfig& config) {
    assert(queue_->isCurrent());
    if (format_) {
        return;  // the track keeps the stream's first format
    }
    auto description = VideoFormat::formatDescription(config);
    if (!description) {
        return;
    }
    format_ = std::move(*description);
    AVStream* stream = avformat_new_stream(writer_.get(), nullptr);
    if (stream == nullptr) {
        return;
    }
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    const bool hevc = config.codec == VideoCodec::hevc;
    parameters->codec_id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    parameters->codec_tag = hevc ? MKTAG('h', 'v', 'c', '1') : MKTAG('a', 'v', 'c', '1');
    parameters->width = static_cast<int>(config.width);
    parameters->height = static_cast<int>(config.height);
    // Annex B parameter sets: the muxer turns them into the avcC/hvcC box, and then expects
    // Annex B samples, which it stores length-prefixed again, byte for byte as sent.
    const Bytes extradata = format_->annexBParameterSets();
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters->extradata == nullptr) {
        return;
    }
    std::memcpy(parameters->extradata, extradata.data(), extradata.size());
    parameters->extradata_size = static_cast<int>(extradata.size());
    stream->time_base = {1, VideoFormat::timescale};
    input_ = stream;
}

bool MovieRecorder::startWriting(std::uint64_t timestamp) {
    assert(queue_->isCurrent());
    // A writer that failed to start stays failed: its header state is undefined afterwards.
    if (startFailure_) {
        return false;
    }
    AVFormatContext* context = writer_.get();
    int rc = avio_open(&context->pb, url_.c_str(), AVIO_FLAG_WRITE);
    if (rc >= 0) {
        fileOpen_ = true;
        rc = avformat_write_header(context, nullptr);
    }
    if (rc < 0) {
        startFailure_ = failureText(url_, FFmpeg::errorText(rc));
        discard();
        return false;
    }
    started_ = true;
    constexpr std::uint64_t maxValue = std::numeric_limits<std::int64_t>::max();
    sessionStart_ = static_cast<std::int64_t>(std::min(timestamp, maxValue));
    return true;
}

void MovieRecorder::appendFrame(const VideoFrame& frame) {
    assert(queue_->isCurrent());
    if (input_ == nullptr || !format_) {
        return;
    }
    if (!started_ && (!frame.isKeyframe || !startWriting(frame.timestamp))) {
        return;
    }
    auto sample = VideoFormat::sampleBuffer(frame, format_);
    if (!sample || sample->presentationTime.value < sessionStart_) {
        return;
    }
    auto stream = VideoFormat::annexB(sample->data);
    if (!stream) {
        return;
    }
    FFmpeg::PacketPtr packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), static_cast<int>(stream->size())) < 0) {
        return;
    }
    std::memcpy(packet->data, stream->data(), stream->size());
    // The session's start plays at movie time 0.
    packet->pts = av_rescale_q(sample->presentationTime.value - sessionStart_, {1, VideoFormat::timescale},
                               input_->time_base);
    packet->dts = packet->pts;
    packet->stream_index = input_->index;
    if (!sample->notSync) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    // The muxer refuses a timestamp that does not move forward; such a frame is dropped.
    if (av_write_frame(writer_.get(), packet.get()) >= 0) {
        frames_ += 1;
    }
}

void MovieRecorder::discard() {
    if (writer_ && writer_->pb != nullptr) {
        avio_closep(&writer_->pb);
    }
    if (fileOpen_) {
        std::error_code ignored;
        std::filesystem::remove(url_, ignored);
        fileOpen_ = false;
    }
}

std::expected<std::int64_t, MovieRecorder::RecorderError> MovieRecorder::finish() {
    return queue_->sync([this]() -> std::expected<std::int64_t, RecorderError> {
        if (result_) {
            return *result_;
        }
        if (frames_ < 1) {
            discard();
            result_ = std::unexpected(startFailure_ ? RecorderError::writer(*startFailure_) : RecorderError::noFrames());
            return *result_;
        }
        int rc = av_write_trailer(writer_.get());
        const int closed = avio_closep(&writer_->pb);
        if (rc >= 0) {
            rc = closed;
        }
        if (rc < 0) {
            discard();
            result_ = std::unexpected(RecorderError::writer(FFmpeg::errorText(rc)));
        } else {
            fileOpen_ = false;
            result_ = frames_;
        }
        return *result_;
    });
}

}  // namespace Tessalink
