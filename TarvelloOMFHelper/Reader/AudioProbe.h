#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Tarvello/AAF/Timeline/AAFRational.h"
#include "TarvelloOMFHelper/Reader/OMFFile.h"

namespace tarvello {

struct AudioFormatInfo {
    std::optional<AAFRational> sampleRate;
    std::optional<int> channels;
    std::optional<int> bitDepth;
    std::optional<std::string> codec;
    bool invalidSampleRate = false;
    friend bool operator==(const AudioFormatInfo&, const AudioFormatInfo&) = default;
};

// The format chunk of WAV (RIFF, RF64) and AIFF/AIFC headers; never reads past
// its buffer and never fails.
namespace AudioProbe {
inline constexpr std::size_t fileProbeBytes = 1048576;
std::optional<AudioFormatInfo> probe(const std::filesystem::path& url);
std::optional<AudioFormatInfo> probe(const OMFBytes& data);
std::optional<double> extended80(const std::uint8_t* bytes, std::size_t count);
}  // namespace AudioProbe

}  // namespace tarvello
