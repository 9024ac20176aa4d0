#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello {

// What FFmpeg's native AAC encoder accepts: the profile and rate to use for a
// requested rate, and the highest bit rate for a profile, channels and rate.
namespace AACEncoderCapabilities {

enum class Profile { lc, he };

std::string_view rawValue(Profile profile);
std::optional<Profile> profileFromRawValue(std::string_view raw);
// The profile's name in messages ("AAC-LC", "HE-AAC").
std::string_view messageName(Profile profile);
// Frames per packet of the profile.
int framesPerPacket(Profile profile);

struct Configuration {
    Profile profile = Profile::lc;
    double sampleRate = 48000;
    bool operator==(const Configuration&) const = default;
};

// A closed range of encodable sample rates.
struct RateRange {
    double minimum = 0;
    double maximum = 0;
    bool operator==(const RateRange&) const = default;
};

struct RateRanges {
    std::vector<RateRange> lc;
    std::vector<RateRange> he;
};

// The encoder's rate ranges, asked once per process; 44.1 and 48 kHz for LC
// when the encoder cannot be asked. The native encoder has no HE-AAC.
const RateRanges& sampleRateRanges();

// Keeps the sound ranges of a reported list, in order; the fallback when none remains.
RateRanges sanitizedRanges(const std::vector<RateRange>& lc, const std::vector<RateRange>& he);

Configuration configuration(double sampleRate);
// The same choice against given ranges.
Configuration configuration(double sampleRate, const RateRanges& ranges);

// The encoder's highest bit rate in kbit/s, or nothing when it cannot be learned;
// learned once per channel count and rate, without messages from the library.
std::optional<std::int64_t> maximumBitrateKbps(Profile profile, std::int64_t channels, double sampleRate);

// The bit rate the encoder is given for a requested one: the request, taken
// down to the encoder's highest where it asks more (a default chosen for
// stereo, a mono source), as the other encoders take theirs down themselves.
std::int64_t acceptedBitrateKbps(std::int64_t bitrateKbps, Profile profile, std::int64_t channels, double sampleRate);

// A localized message when the requested bit rate is above the encoder's maximum.
std::optional<std::string> bitrateError(std::int64_t bitrateKbps, Profile profile, std::int64_t channels,
                                        double sampleRate);
// The same decision for a known (or unknown) maximum.
std::optional<std::string> bitrateError(std::int64_t bitrateKbps, Profile profile, std::int64_t channels,
                                        double sampleRate, std::optional<std::int64_t> maximumKbps);

// A rate in kHz as messages show it: "48kHz", "44.1kHz", "22.05kHz".
std::string rateText(double sampleRate);

}  // namespace AACEncoderCapabilities
}  // namespace tarvello
