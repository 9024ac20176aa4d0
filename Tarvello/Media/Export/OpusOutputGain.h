#pragma once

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
std::optional<double> copyWithOpusGain(const std::filesystem::path& from, const std::filesystem::path& to, double dB);

}  // namespace tarvello::AudioExporter
