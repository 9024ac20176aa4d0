#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "Tarvello/App/Primitives/NativePopUpButton.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"

namespace tarvello {

// What the settings panel offers for a given choice of format and the
// preferences; kept apart from the widgets so the rules read on their own.
namespace SettingsPanelRules {

std::vector<NativePopUpEntry<VideoOption>> videoEntries();

// The lossless and open formats only while no reference picture is loaded:
// they cannot be laid into a picture.
std::vector<NativePopUpEntry<AudioFormatOption>> audioFormatEntries(bool openFormatsVisible, bool telephonyEnabled,
                                                                    bool hasReferenceVideo);

// WAV and FLAC show a bit depth; every other format a bit rate in its place.
bool showsBitDepth(AudioFormatOption format);
std::vector<NativePopUpEntry<BitDepthOption>> bitDepthEntries(AudioFormatOption format);

// A format without a bit rate shows one disabled "as source" entry of value 0.
struct BitrateControl {
    std::vector<NativePopUpEntry<std::int64_t>> entries;
    bool isEnabled = false;
};
BitrateControl bitrateControl(AudioFormatOption format);

std::vector<NativePopUpEntry<SampleRateOption>> sampleRateEntries(const std::vector<SampleRateOption>& allowed);

// Off, the standards (their labels follow the hot-targets preference), custom.
std::vector<NativePopUpEntry<LoudnessOption>> loudnessEntries(bool hotTargets);

// What a picked bit rate does: taken at once, asked about first (MP3 above
// 256 kbit/s), or dropped while that question is open.
enum class BitratePick { assign, warn, drop };
BitratePick bitratePick(AudioFormatOption format, std::int64_t bitrate, bool warningHidden, bool warningOpen);

// "320 kbit/s".
QString bitrateTitle(std::int64_t bitrate);

}  // namespace SettingsPanelRules

}  // namespace tarvello
