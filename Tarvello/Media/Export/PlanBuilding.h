#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Tarvello/Media/Options/ProcessingOptions.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExtractAudioVariant.h"

namespace tarvello {

// The output choices of the processing settings, read at one moment.
struct PlanInputs {
    AudioFormatOption audioFormat = AudioFormatOption::keepOriginal;
    std::int64_t bitrate = 320;
    SampleRateOption sampleRate = SampleRateOption::source;
    BitDepthOption bitDepth = BitDepthOption::source;
    std::optional<LoudnessTarget> loudness;  // from the loudness choice
    bool tagsEnabled = false;                // "tags.enabled"
};

// The localized hint when an encoder writes another rate than the one asked
// for; none when either is unknown or they agree.
std::optional<std::string> rateConversionNote(std::optional<double> requestedRate, std::optional<double> effectiveRate);

namespace PlanBuilding {

// The plan of an audio output file; none when the audio is kept as it is.
std::optional<AudioConversionPlan> audioConversionPlan(const PlanInputs& inputs, const AACEncoderCapabilities::RateRanges& aac);

// The plan of audio laid into a picture with the given file extension.
std::optional<AudioConversionPlan> muxAudioPlan(const PlanInputs& inputs, const std::optional<std::string>& extension,
                                                const AACEncoderCapabilities::RateRanges& aac);

std::optional<AudioConversionPlan> extractionPlan(const PlanInputs& inputs, ExtractAudioVariant variant,
                                                  const AACEncoderCapabilities::RateRanges& aac);
std::optional<AudioConversionPlan> fallbackExtractionPlan(const PlanInputs& inputs, ExtractAudioVariant variant);

}  // namespace PlanBuilding
}  // namespace tarvello
