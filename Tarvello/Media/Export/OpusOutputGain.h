#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarvello::AudioExporter {

// An Ogg Opus file's identification header holds an output gain (Q7.8 dB)
// that every decoder applies to what it decodes: the decoded sound, its true
// peak and its loudness included, scales by it exactly, with no encoding
// again. Copies `from` to `to` with the gain changed by `dB` (rounded to the
// 1/256 dB the header holds). Returns the dB applied, or none where `from` is
// no Ogg Opus file whose first page holds the header alone, or the gain would
// leave the header's range; nothing is written then.
// `gains`, when given, receives the header's gain before and in the copy.
struct OpusHeaderGains {
    std::int16_t before = 0;
    std::int16_t copied = 0;
};
std::optional<double> copyWithOpusGain(const std::filesystem::path& from, const std::filesystem::path& to, double dB,
                                       OpusHeaderGains* gains = nullptr);

// The output gain (Q7.8 dB) of an Ogg Opus file whose first page holds its
// header alone; none for any other file.
std::optional<std::int16_t> opusOutputGain(const std::filesystem::path& file);

// The factor the media library's decoder scales every decoded sample by for
// an output gain, as it computes it (1 for none).
float opusDecoderGainFactor(std::int16_t gain);

}  // namespace tarvello::AudioExporter
