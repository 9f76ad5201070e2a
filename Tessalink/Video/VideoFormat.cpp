#include "Tessalink/Video/VideoFormat.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

extern "C" {
#include <libavutil/error.h>
}

namespace Tessalink::VideoFormat {
namespace {

constexpr std::uint8_t startCode[4] = {0, 0, 0, 1};

// H.264 nal_unit_type values.
constexpr int h264Sps = 7;
constexpr int h264Pps = 8;
// HEVC nal_unit_type values.
constexpr int hevcVps = 32;
constexpr int hevcSps = 33;
constexpr int hevcPps = 34;

// The order parameter sets take in a configuration; -1 for anything else.
int parameterSetRank(VideoCodec codec, std::span<const std::uint8_t> unit) {
    const int type = nalType(codec, unit);
    switch (codec) {
        case VideoCodec::h264:
            return type == h264Sps ? 1 : type == h264Pps ? 2 : -1;
        case VideoCodec::hevc:
            return type == hevcVps ? 0 : type == hevcSps ? 1 : type == hevcPps ? 2 : -1;
    }
    return -1;
}

// Coded picture data (the codec's VCL units: slices and their partitions).
bool isPictureData(VideoCodec codec, std::span<const std::uint8_t> unit) {
    const int type = nalType(codec, unit);
    switch (codec) {
        case VideoCodec::h264:
            return type >= 1 && type <= 5;
        case VideoCodec::hevc:
            return type >= 0 && type <= 31;
    }
    return false;
}

std::uint32_t readLength(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Walks the length-prefixed units of `data`, telling `visit` the offset of each prefix and the
// unit's length (read before the call, so `visit` may overwrite the prefix). False, after
// visiting the units before the fault, when the data is not a clean run of units.
template <typename Visit>
bool walkUnits(std::span<const std::uint8_t> data, Visit&& visit) {
    std::size_t offset = 0;
    while (offset != data.size()) {
        const std::size_t left = data.size() - offset;
        if (left < static_cast<std::size_t>(nalLengthSize)) {
            return false;
        }
        const std::uint32_t length = readLength(data.data() + offset);
        if (length == 0 || length > left - nalLengthSize) {
            return false;
        }
        visit(offset, length);
        offset += nalLengthSize + length;
    }
    return true;
}

void ignoreUnit(std::size_t, std::uint32_t) {}

}  // namespace


std::uint32_t mediaSubtype(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::h264:
            return avc1;
        case VideoCodec::hevc:
            return hvc1;
    }
    return 0;
}

std::expected<std::shared_ptr<const VideoFormatDescription>, VideoError> formatDescription(const VideoConfig& config) {
    const std::size_t needed = config.codec == VideoCodec::hevc ? 3 : 2;
    if (config.parameterSets.size() < needed) {
        return std::unexpected(VideoError::invalidParameterSets());
    }
    for (const auto& set : config.parameterSets) {
        if (set.empty()) {
            return std::unexpected(VideoError::invalidParameterSets());
        }
    }
    // A decoder cannot start from sets of another codec, or without one of each kind it needs:
    // refuse them here, as a format library would when parsing the sets. Units beside them
    // that belong with parameter sets (further sets, SEI) are passed on; a piece of a picture
    // is not a parameter set of any kind.
    bool seen[3] = {config.codec == VideoCodec::h264, false, false};
    for (const auto& set : config.parameterSets) {
        if ((set[0] & 0x80) != 0 || isPictureData(config.codec, set)) {
            return std::unexpected(VideoError::status("create format description", AVERROR_INVALIDDATA));
        }
        if (const int rank = parameterSetRank(config.codec, set); rank >= 0) {
            seen[rank] = true;
        }
    }
    if (!seen[0] || !seen[1] || !seen[2]) {
        return std::unexpected(VideoError::status("create format description", AVERROR_INVALIDDATA));
    }
    auto description = std::make_shared<VideoFormatDescription>();
    description->mediaSubtype = mediaSubtype(config.codec);
    description->width = config.width;
    description->height = config.height;
    description->parameterSets = config.parameterSets;
    return description;
}

std::expected<std::vector<std::span<const std::uint8_t>>, VideoError> nalUnits(std::span<const std::uint8_t> data) {
    std::vector<std::span<const std::uint8_t>> units;
    const bool clean = walkUnits(data, [&](std::size_t offset, std::uint32_t length) {
        units.push_back(data.subspan(offset + nalLengthSize, length));
    });
    if (!clean) {
        return std::unexpected(VideoError::malformedFrame());
    }
    return units;
}

std::expected<VideoSample, VideoError> sampleBuffer(VideoFrame frame,
                                                    std::shared_ptr<const VideoFormatDescription> format) {
    if (frame.data.empty()) {
        return std::unexpected(VideoError::malformedFrame());
    }
    if (!walkUnits(frame.data, ignoreUnit)) {
        return std::unexpected(VideoError::malformedFrame());
    }
    constexpr std::uint64_t maxValue = std::numeric_limits<std::int64_t>::max();
    VideoSample sample;
    sample.format = std::move(format);
    sample.data = std::move(frame.data);
    sample.presentationTime = MediaTime::make(static_cast<std::int64_t>(std::min(frame.timestamp, maxValue)), timescale);
    sample.notSync = !frame.isKeyframe;
    return sample;
}

std::expected<VideoConfig, VideoError> config(const VideoFormatDescription& description) {
    VideoConfig result;
    if (description.mediaSubtype == hvc1) {
        result.codec = VideoCodec::hevc;
    } else if (description.mediaSubtype == avc1) {
        result.codec = VideoCodec::h264;
    } else {
        return std::unexpected(VideoError::unsupportedCodec(description.mediaSubtype));
    }
    result.width = description.width;
    result.height = description.height;
    // Index 0 is always read, so a description without sets fails like one with an empty set.
    const std::size_t count = std::max<std::size_t>(description.parameterSets.size(), 1);
    for (std::size_t i = 0; i < count; ++i) {
        if (i >= description.parameterSets.size() || description.parameterSets[i].empty()) {
            return std::unexpected(VideoError::status(fmt::format("read parameter set {}", i), 0));
        }
        result.parameterSets.push_back(description.parameterSets[i]);
    }
    return result;
}

std::uint64_t microseconds(MediaTime time) {
    if (!time.isNumeric() || time.value < 0) {
        return 0;
    }
    // value = q * timescale + r, so value * 10^6 / timescale = q * 10^6 + r * 10^6 / timescale;
    // r * 10^6 stays below 2^52, and only the whole part can overflow.
    const auto ts = static_cast<std::uint64_t>(time.timescale);
    const auto q = static_cast<std::uint64_t>(time.value) / ts;
    const auto r = static_cast<std::uint64_t>(time.value) % ts;
    const std::uint64_t fractionScaled = r * timescale;
    std::uint64_t fraction = fractionScaled / ts;
    if ((fractionScaled % ts) * 2 >= ts) {
        fraction += 1;  // half away from zero; the value is not negative here
    }
    constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
    if (q > (maxValue - fraction) / timescale) {
        return maxValue;
    }
    return q * timescale + fraction;
}

std::vector<std::span<const std::uint8_t>> annexBUnits(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> units;
    const std::size_t n = stream.size();
    // Finds the next 00 00 01 at or after `from`; n when there is none.
    auto nextStart = [&](std::size_t from) {
        for (std::size_t i = from; i + 2 < n; ++i) {
            if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
                return i;
            }
        }
        return n;
    };
    std::size_t start = nextStart(0);
    while (start < n) {
        const std::size_t begin = start + 3;
        const std::size_t next = nextStart(begin);
        std::size_t end = next;
        // Zero bytes before a start code belong to it (4-byte codes, trailing_zero_8bits).
        while (end > begin && stream[end - 1] == 0) {
            --end;
        }
        if (end > begin) {
            units.push_back(stream.subspan(begin, end - begin));
        }
        start = next;
    }
    return units;
}

Bytes lengthPrefixed(std::span<const std::span<const std::uint8_t>> units) {
    std::size_t total = 0;
    for (const auto& unit : units) {
        total += nalLengthSize + unit.size();
    }
    Bytes out;
    out.reserve(total);
    for (const auto& unit : units) {
        const auto length = static_cast<std::uint32_t>(unit.size());
        out.push_back(static_cast<std::uint8_t>(length >> 24));
        out.push_back(static_cast<std::uint8_t>(length >> 16));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

std::expected<void, VideoError> toAnnexBInPlace(std::span<std::uint8_t> data) {
    if (!walkUnits(data, ignoreUnit)) {
        return std::unexpected(VideoError::malformedFrame());
    }
    walkUnits(data, [&](std::size_t offset, std::uint32_t) {
        std::copy(std::begin(startCode), std::end(startCode), data.begin() + static_cast<std::ptrdiff_t>(offset));
    });
    return {};
}

std::expected<Bytes, VideoError> annexB(std::span<const std::uint8_t> lengthPrefixedData) {
    Bytes out(lengthPrefixedData.begin(), lengthPrefixedData.end());
    if (auto converted = toAnnexBInPlace(out); !converted) {
        return std::unexpected(converted.error());
    }
    return out;
}

int nalType(VideoCodec codec, std::span<const std::uint8_t> unit) {
    if (unit.empty()) {
        return -1;
    }
    switch (codec) {
        case VideoCodec::h264:
            return unit[0] & 0x1F;
        case VideoCodec::hevc:
            return (unit[0] >> 1) & 0x3F;
    }
    return -1;
}

bool isParameterSet(VideoCodec codec, std::span<const std::uint8_t> unit) {
    return parameterSetRank(codec, unit) >= 0;
}

std::vector<Bytes> parameterSets(VideoCodec codec, std::span<const std::span<const std::uint8_t>> units) {
    std::vector<Bytes> sets;
    for (int rank = 0; rank < 3; ++rank) {
        for (const auto& unit : units) {
            if (parameterSetRank(codec, unit) == rank) {
                sets.emplace_back(unit.begin(), unit.end());
            }
        }
    }
    return sets;
}

}  // namespace Tessalink::VideoFormat

namespace Tessalink {

Bytes VideoFormatDescription::annexBParameterSets() const {
    Bytes out;
    for (const auto& set : parameterSets) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), set.begin(), set.end());
    }
    return out;
}

}  // namespace Tessalink
