#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "VadeziMixer/Engine/VadeziChannel.h"

namespace tarvello {

enum class VadeziUpmixStyle { natural, cinematic };
template <>
struct VadeziRawValues<VadeziUpmixStyle> {
    static constexpr std::array<std::pair<VadeziUpmixStyle, std::string_view>, 2> table{{
        {VadeziUpmixStyle::natural, "natural"},
        {VadeziUpmixStyle::cinematic, "cinematic"},
    }};
};

enum class VadeziLoudnessMode { off, commercial, trailer };
template <>
struct VadeziRawValues<VadeziLoudnessMode> {
    static constexpr std::array<std::pair<VadeziLoudnessMode, std::string_view>, 3> table{{
        {VadeziLoudnessMode::off, "off"},
        {VadeziLoudnessMode::commercial, "commercial"},
        {VadeziLoudnessMode::trailer, "trailer"},
    }};
};

// The delivery's Leq(m) limit in dB; none when loudness is not managed.
std::optional<double> maximumLeqM(VadeziLoudnessMode mode);

enum class VadeziAnalysisQuality { parametric, adaptive };
template <>
struct VadeziRawValues<VadeziAnalysisQuality> {
    static constexpr std::array<std::pair<VadeziAnalysisQuality, std::string_view>, 2> table{{
        {VadeziAnalysisQuality::parametric, "parametric"},
        {VadeziAnalysisQuality::adaptive, "adaptive"},
    }};
};

// Tolerant reading of a stored mode: the older words "precise" and "fast"
// still mean adaptive and parametric; anything else is parametric.
VadeziAnalysisQuality analysisQualityFromStoredRawValue(const std::optional<std::string>& stored);

enum class DCPCompatibility { standardSMPTE, maximumCompatibility };
template <>
struct VadeziRawValues<DCPCompatibility> {
    static constexpr std::array<std::pair<DCPCompatibility, std::string_view>, 2> table{{
        {DCPCompatibility::standardSMPTE, "standardSMPTE"},
        {DCPCompatibility::maximumCompatibility, "maximumCompatibility"},
    }};
};

// The settings of one upmix render.
struct VadeziUpmixConfiguration {
    VadeziLayout layout;
    VadeziUpmixStyle style;
    bool leqMContourEnabled;
    VadeziLoudnessMode vadeziLoudness = VadeziLoudnessMode::off;
    VadeziAnalysisQuality analysisQuality = VadeziAnalysisQuality::parametric;

    friend bool operator==(const VadeziUpmixConfiguration&, const VadeziUpmixConfiguration&) = default;
};

// Keys in declaration order; decoding needs all five with their types and
// ignores any other key. Throws VadeziDecodingError.
nlohmann::ordered_json encodeConfiguration(const VadeziUpmixConfiguration& configuration);
VadeziUpmixConfiguration decodeConfiguration(const nlohmann::json& coded);

struct VadeziProgramConfidence {
    double voice = 0;
    double music = 0;
    double effects = 0;
    double ambience = 0;
    double fullMix = 0;

    double sum() const { return voice + music + effects + ambience + fullMix; }
    friend bool operator==(const VadeziProgramConfidence&, const VadeziProgramConfidence&) = default;
};

// One written mono channel file.
struct VadeziChannelFile {
    VadeziChannel channel;
    std::filesystem::path url;
    int64_t sampleCount = 0;

    friend bool operator==(const VadeziChannelFile&, const VadeziChannelFile&) = default;
};

}  // namespace tarvello
