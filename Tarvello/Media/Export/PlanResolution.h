#pragma once

#include <filesystem>
#include <stop_token>
#include <vector>

#include "Tarvello/Media/Export/AudioConversionPlan.h"

namespace tarvello::AudioExporter {

// The rate and channel count a stem stack is encoded with.
struct StackFormat {
    double sampleRate = 48000;  // the main file's
    int channels = 2;           // 2 when the main file or any additional track is stereo
    friend bool operator==(const StackFormat&, const StackFormat&) = default;
};

// Throws MediaError when a file cannot be opened and StackSumConformError
// (unsupportedChannelCount) for a file of other than 1 or 2 channels.
StackFormat probeStackFormat(const std::filesystem::path& main,
                             const std::vector<std::filesystem::path>& additionalTracks,
                             std::stop_token stop = {});

// The plan whose name shows the bit rate the encoder will really use for this
// source (or stem stack). Plans other than MP3, Vorbis and Opus come back
// unchanged without touching any file. Throws MediaError, AudioExportError
// (noAudioTrack, cannotCreateReader, the probe's), StackSumConformError and
// the probe's OpenAudioEncoderError.
AudioConversionPlan planWithEffectiveBitrate(const AudioConversionPlan& plan, const std::filesystem::path& source,
                                             const std::optional<std::vector<std::filesystem::path>>& additionalTracks,
                                             std::stop_token stop = {});

}  // namespace tarvello::AudioExporter
