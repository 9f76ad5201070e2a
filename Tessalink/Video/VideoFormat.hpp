#pragma once
// The common ground between the protocol's video messages and the media library.
//
// On the wire every NAL unit is preceded by its 4-byte big-endian length and parameter sets
// travel only in `VideoConfig`; FFmpeg speaks Annex B (start codes, parameter sets in the
// codec's extradata). The conversions between the two live here, together with the format
// description and sample types that the encoder, the decoder and the movie recorder share.
// Everything here is stateless; any thread may call it.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "Tessalink/Core/Bytes.hpp"
#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Core/SharedBytes.hpp"
#include "Tessalink/Video/VideoError.hpp"

namespace Tessalink {

/// A media time: a rational value/timescale, or one of the non-numeric kinds.
struct MediaTime {
    enum class Kind : std::uint8_t { numeric, invalid, positiveInfinity, negativeInfinity, indefinite };
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    Kind kind = Kind::invalid;

    static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) {
        return {value, timescale, Kind::numeric};
    }
    static constexpr MediaTime invalidTime() { return {}; }
    /// Numeric with a positive timescale.
    constexpr bool isNumeric() const { return kind == Kind::numeric && timescale > 0; }
    bool operator==(const MediaTime&) const = default;
};

/// Builds a four-character code: fourCC("avc1").
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

/// A video stream's format: media subtype, size and parameter sets (each one NAL unit without
/// a prefix). Immutable once made; shared by the samples that refer to it.
struct VideoFormatDescription {
    std::uint32_t mediaSubtype = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Bytes> parameterSets;

    /// The parameter sets in Annex B form, as FFmpeg wants them in `extradata`.
    Bytes annexBParameterSets() const;
};

/// One access unit ready for decoding or writing: the frame's bytes exactly as received
/// (length prefixes included, shared with the frame), its presentation time and whether it is
/// a sync sample.
struct VideoSample {
    std::shared_ptr<const VideoFormatDescription> format;
    SharedBytes data;
    MediaTime presentationTime;
    bool notSync = false;
};

namespace VideoFormat {

/// Bytes in the big-endian length before every NAL unit on the wire.
inline constexpr int nalLengthSize = 4;
/// Protocol timestamps are microseconds.
inline constexpr std::int32_t timescale = 1'000'000;

inline constexpr std::uint32_t avc1 = fourCC("avc1");
inline constexpr std::uint32_t hvc1 = fourCC("hvc1");

/// The media subtype of a codec: 'avc1' for H.264, 'hvc1' for HEVC.
std::uint32_t mediaSubtype(VideoCodec codec);

/// A format description for a configuration, every set passed on in order. Fails with
/// `invalidParameterSets` when the configuration has too few sets for its codec (2 for H.264,
/// 3 for HEVC) or an empty one, and with `status("create format description", ...)` when a
/// kind of set the codec needs is missing or a unit is picture data. Units beside the
/// required sets (further sets, SEI) are kept.
std::expected<std::shared_ptr<const VideoFormatDescription>, VideoError> formatDescription(const VideoConfig& config);

/// Splits a frame's payload into its NAL units (views into `data`), in stream order. Empty
/// data gives an empty list; a zero length, a length past the end or a trailing piece too
/// short for a prefix fail with `malformedFrame`.
std::expected<std::vector<std::span<const std::uint8_t>>, VideoError> nalUnits(std::span<const std::uint8_t> data);

/// A sample for one frame of a stream of `format`. Empty or malformed data fails with
/// `malformedFrame`; non-keyframes are marked not-sync; the time is the timestamp capped at
/// 2^63 - 1 microseconds.
std::expected<VideoSample, VideoError> sampleBuffer(VideoFrame frame,
                                                    std::shared_ptr<const VideoFormatDescription> format);

/// The configuration of an encoder's format. Fails with `unsupportedCodec` for a subtype other
/// than 'avc1'/'hvc1' and with `status("read parameter set N", 0)` for a missing or empty set.
std::expected<VideoConfig, VideoError> config(const VideoFormatDescription& description);

/// A media time in microseconds, rounded half away from zero; 0 for a non-numeric or negative time.
std::uint64_t microseconds(MediaTime time);

// ------------------------------------------------------------------ wire form <-> Annex B

/// The NAL units of an Annex B byte stream (3- or 4-byte start codes), without their start
/// codes or trailing zero bytes. Bytes before the first start code are ignored.
std::vector<std::span<const std::uint8_t>> annexBUnits(std::span<const std::uint8_t> stream);

/// Length-prefixed wire form of a list of NAL units.
Bytes lengthPrefixed(std::span<const std::span<const std::uint8_t>> units);

/// Annex B form of wire data: each 4-byte length becomes a 4-byte start code (the size is
/// unchanged). Fails with `malformedFrame` as `nalUnits` does.
std::expected<Bytes, VideoError> annexB(std::span<const std::uint8_t> lengthPrefixedData);
/// The same conversion, written over the data itself; a failure leaves the data unchanged.
std::expected<void, VideoError> toAnnexBInPlace(std::span<std::uint8_t> data);

/// The NAL unit type of a unit of `codec` (H.264: 5 bits; HEVC: 6 bits); -1 for an empty unit.
int nalType(VideoCodec codec, std::span<const std::uint8_t> unit);

/// True for the codec's parameter sets: SPS and PPS for H.264, VPS, SPS and PPS for HEVC
/// (never an SEI or anything else that encoders put next to them).
bool isParameterSet(VideoCodec codec, std::span<const std::uint8_t> unit);

/// The parameter sets among `units`, ordered VPS, SPS, PPS (each kind in stream order).
std::vector<Bytes> parameterSets(VideoCodec codec, std::span<const std::span<const std::uint8_t>> units);

}  // namespace VideoFormat
}  // namespace Tessalink
