#pragma once
// Writes the encoder's output stream, exactly as it would be sent, into a QuickTime movie
// without re-encoding. The track takes its format from the stream's first configuration; the
// movie starts at the first keyframe, which plays at movie time 0. A movie that is not
// completed is removed.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Core/TaggedVariant.hpp"
#include "Tessalink/Video/VideoEncoder.hpp"
#include "Tessalink/Video/VideoFormat.hpp"

struct AVFormatContext;
struct AVStream;

namespace Tessalink {

class MovieRecorder {
public:
    struct RecorderErrorCases {
        /// The movie could not be written; the text says why.
        struct Writer {
            static constexpr std::string_view name = "writer";
            std::string text;
            std::string details() const { return inQuotes(text); }
            bool operator==(const Writer&) const = default;
        };
        /// Nothing was recorded.
        struct NoFrames {
            static constexpr std::string_view name = "noFrames";
            bool operator==(const NoFrames&) const = default;
        };
        using Variant = std::variant<Writer, NoFrames>;
    };
    /// `toString()`: `writer("...")` or `noFrames`.
    struct RecorderError : TaggedVariant<RecorderErrorCases> {
        using TaggedVariant::TaggedVariant;
        static RecorderError writer(std::string text) { return Writer{std::move(text)}; }
        static RecorderError noFrames() { return NoFrames{}; }
    };

    /// Removes any file at `url` and prepares a movie writer for it; `writer` with the path
    /// and the system's reason when no file can be made there. Any thread.
    static std::expected<std::unique_ptr<MovieRecorder>, RecorderError> create(std::filesystem::path url);
    /// An unfinished movie is removed. Not on the recorder's queue.
    ~MovieRecorder();
    MovieRecorder(const MovieRecorder&) = delete;
    MovieRecorder& operator=(const MovieRecorder&) = delete;

    const std::filesystem::path& url() const { return url_; }

    /// Queues one encoder output; frames that cannot be written are dropped silently. Returns
    /// at once; any thread; outputs are written in call order.
    void append(VideoEncoder::Output output);
    /// Completes the movie after every earlier `append`: the number of frames written, or
    /// `writer` with the reason when the movie could not be started or completed, or
    /// `noFrames` (the file is removed) when nothing was recorded. Blocks; any thread but
    /// the recorder's queue. Later calls give the same result.
    std::expected<std::int64_t, RecorderError> finish();

private:
    struct WriterFree {
        void operator()(AVFormatContext* context) const;
    };

    explicit MovieRecorder(std::filesystem::path url);
    void appendConfig(const VideoConfig& config);
    void appendFrame(const VideoFrame& frame);
    bool startWriting(std::uint64_t timestamp);
    void discard();

    const std::filesystem::path url_;
    std::unique_ptr<AVFormatContext, WriterFree> writer_;
    AVStream* input_ = nullptr;
    std::shared_ptr<const VideoFormatDescription> format_;
    bool started_ = false;
    std::optional<std::string> startFailure_;  // why the movie could not start
    bool fileOpen_ = false;
    std::int64_t sessionStart_ = 0;
    std::int64_t frames_ = 0;
    std::optional<std::expected<std::int64_t, RecorderError>> result_;
    std::atomic<bool> released_{false};
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace Tessalink
