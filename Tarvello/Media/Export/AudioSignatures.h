#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "Tarvello/Media/Export/AudioSpectralFingerprint.h"
#include "Tarvello/Media/Export/AudioTemporalSignature.h"

namespace tarvello {

// The two descriptions of a file's first minute of sound that matching
// compares. Both read the first sound track on one media I/O lane and never
// throw: an unreadable, soundless or too short file, any failure and a stop
// give none.

// The RMS of consecutive half-second windows (all channels together); none
// below 12 windows.
std::optional<AudioTemporalSignature> computeAudioTemporalSignature(const std::filesystem::path& url,
                                                                    std::stop_token stop = {});

// Eight log band levels per 100 ms hop, less their mean; none below 80 hops.
std::optional<AudioSpectralFingerprint> computeAudioSpectralFingerprint(const std::filesystem::path& url,
                                                                        std::stop_token stop = {});

// The first minute of the first sound track as the channels' mean: the half
// of a fingerprint that reads. Blocking media reads, for a media I/O lane;
// none as above.
struct FirstMinuteSound {
    std::vector<float> samples;
    double rate = 0;
};
std::optional<FirstMinuteSound> readFirstMinuteSound(const std::filesystem::path& url, std::stop_token stop = {});
// The other half: the fingerprint of what was read.
std::optional<AudioSpectralFingerprint> spectralFingerprintOf(const FirstMinuteSound& sound);

// The band values of one hop of mono samples (its first 4096 at most are used).
std::vector<float> spectralBandFrame(const float* samples, std::size_t count, double rate);

}  // namespace tarvello
