#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvello {

// A rational time: value / timescale seconds.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool valid = false;

    static MediaTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale, timescale > 0}; }
    static MediaTime invalid() { return {}; }
    double seconds() const { return valid && timescale > 0 ? double(value) / timescale : 0.0; }
    bool operator==(const MediaTime&) const = default;
};

// What the samples of a stream are: picture codec and raster, or the layout of PCM.
struct FormatDescription {
    enum class MediaType { video, audio };
    MediaType mediaType = MediaType::video;
    std::uint32_t subtype = 0;  // four-character code: 'AVdn', 'AVdh', 'lpcm' ...

    int width = 0;
    int height = 0;
    std::map<std::string, std::string> extensions;

    // Linear PCM.
    enum : std::uint32_t { flagFloat = 1, flagSignedInteger = 4, flagPacked = 8 };
    double sampleRate = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;

    bool operator==(const FormatDescription&) const = default;
};

// One or more samples with their bytes, format and timing, ready to be written.
struct SampleBuffer {
    std::shared_ptr<const FormatDescription> format;
    std::vector<std::uint8_t> data;
    std::int64_t sampleCount = 0;
    MediaTime presentationTime;
    MediaTime duration;
    MediaTime decodeTime;
    std::vector<std::size_t> sampleSizes;  // empty for PCM, whose samples all have bytesPerFrame
};

}  // namespace tarvello
