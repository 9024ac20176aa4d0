#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/Media/Export/SourceStreamDescription.h"

namespace tarvello {

// How one output is normalised: the level, what it refers to and the peak rule.
struct LoudnessTarget {
    enum class Mode { integratedLUFS, rmsDBFS };

    Mode mode = Mode::integratedLUFS;
    double lufs = 0;  // integrated loudness in LUFS, or an RMS level in dBFS
    std::optional<double> truePeakCeiling;
    bool peakIsSamplePeak = false;  // the ceiling applies to the sample peak
    bool truePeakLimited = false;   // the limiter enforces the ceiling instead of the gain
    std::string suffixToken;

    friend bool operator==(const LoudnessTarget&, const LoudnessTarget&) = default;
};

std::string_view rawValue(LoudnessTarget::Mode mode);
// Exact, case-sensitive match of a raw value.
std::optional<LoudnessTarget::Mode> loudnessTargetModeFromRawValue(std::string_view raw);

// How one audio output is encoded and normalised. A plain value: code that
// adapts a plan to a source works on a copy.
struct AudioConversionPlan {
    struct Codec {
        enum class Kind { aac, mp3, pcm, g711uLaw, g711aLaw, oggVorbis, opus, flac };

        Kind kind = Kind::pcm;
        std::int64_t bitrateKbps = 0;  // only for the lossy kinds

        static Codec aac(std::int64_t kbps) { return {Kind::aac, kbps}; }
        static Codec mp3(std::int64_t kbps) { return {Kind::mp3, kbps}; }
        static Codec pcm() { return {Kind::pcm, 0}; }
        static Codec g711uLaw() { return {Kind::g711uLaw, 0}; }
        static Codec g711aLaw() { return {Kind::g711aLaw, 0}; }
        static Codec oggVorbis(std::int64_t kbps) { return {Kind::oggVorbis, kbps}; }
        static Codec opus(std::int64_t kbps) { return {Kind::opus, kbps}; }
        static Codec flac() { return {Kind::flac, 0}; }

        bool hasBitrate() const;
        // The bit rate takes part only for the kinds that carry one.
        friend bool operator==(const Codec& a, const Codec& b);
    };

    // Container identifiers of the writers; fixed, since stored records hold them.
    static constexpr std::string_view fileTypeWAVE = "com.microsoft.waveform-audio";
    static constexpr std::string_view fileTypeAppleM4A = "com.apple.m4a-audio";

    Codec codec;
    std::optional<double> sampleRate;         // Hz; none keeps the source rate
    std::optional<std::int64_t> pcmBitDepth;  // none: PCM output follows the source
    bool pcmIsFloat = false;
    std::string fileExtension;  // without the dot; empty when the audio goes into another container
    std::optional<std::string> fileTypeRaw;
    std::vector<std::string> suffixParts;
    bool embedTags = false;
    std::optional<LoudnessTarget> loudness;
    std::optional<std::string> rateConversionNote;

    friend bool operator==(const AudioConversionPlan&, const AudioConversionPlan&) = default;

    // Every name token with "_" in front, in order.
    std::string fileNameSuffix() const;

    struct PCMFormat {
        std::int64_t bitDepth = 24;
        bool isFloat = false;
        friend bool operator==(const PCMFormat&, const PCMFormat&) = default;
    };
    // The PCM format to write: the plan's own depth, else one taken from the source.
    PCMFormat resolvedPCMFormat(const std::optional<SourceStreamDescription>& sourceFormat) const;
};

std::string_view caseName(AudioConversionPlan::Codec::Kind kind);

// JSON form, as job recovery records store it. Reading throws PlanDecodingError
// and never yields a partial plan; it also refuses values that no plan holds
// (rates, depths and bit rates out of range, extensions and name tokens that
// could leave or damage an output name). Writing throws std::invalid_argument
// for a non-finite number, which JSON cannot hold.
void to_json(nlohmann::json& json, const LoudnessTarget& target);
void from_json(const nlohmann::json& json, LoudnessTarget& target);
void to_json(nlohmann::json& json, const AudioConversionPlan::Codec& codec);
void from_json(const nlohmann::json& json, AudioConversionPlan::Codec& codec);
void to_json(nlohmann::json& json, const AudioConversionPlan& plan);
void from_json(const nlohmann::json& json, AudioConversionPlan& plan);
// Reads a plan from JSON text; text that is no JSON (or holds a number beyond
// the double range) fails as a damaged record too.
AudioConversionPlan decodeAudioConversionPlan(std::string_view jsonText);

}  // namespace tarvello
