#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Media/ChannelLayoutBox.h"

namespace tarvello {

// What the length and channels tokens need to know of a media file.
struct NameShiftMediaFacts {
    std::optional<double> durationSeconds;
    std::optional<std::string> channelLabel;
    std::optional<double> frameRate;  // pictures only

    // An audio file's facts: frames over rate, the label of its sound's layout,
    // no frame rate. None when the file cannot be read as audio. Blocking.
    static std::optional<NameShiftMediaFacts> probeAudioFile(const std::filesystem::path& url);
    // "Mono", "Stereo", "5.1", "7.1", or the channel count and "ch" ("6ch") for
    // a layout only guessed from the count.
    static std::string channelLabelOf(const std::optional<ChannelLayoutRecord>& layout, std::uint32_t channelCount);

    // The facts of an output's source audio: as probeAudioFile, with the label
    // "Stereo" for sound that the output carries downmixed. Blocking.
    static std::optional<NameShiftMediaFacts> forSourceAudio(const std::filesystem::path& url);
    // The facts of any media file, picture or audio: the first picture track's
    // nominal frame rate, and the sound's facts, or the file's duration and its
    // first sound track's label. None when the file has no duration. Blocking;
    // stops reading once `stop` is requested (and then answers none).
    static std::optional<NameShiftMediaFacts> load(const std::filesystem::path& url, std::stop_token stop = {});

    friend bool operator==(const NameShiftMediaFacts&, const NameShiftMediaFacts&) = default;
};

}  // namespace tarvello
