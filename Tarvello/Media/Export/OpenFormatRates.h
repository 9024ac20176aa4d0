#pragma once

#include <cstdint>

namespace tarvello {

// The rate the open-format encoders really write for an input rate: Vorbis keeps
// rates up to 48 kHz, Opus takes only 8, 12, 16, 24 and 48 kHz. The same rule
// the encoder bridge applies when it opens a file; 0 for a rate of 0 or less.
enum class OpenFormatCodec : std::int32_t { oggVorbis = 1, opus = 2, flac = 3 };
std::int32_t openFormatOutputRate(OpenFormatCodec codec, std::int32_t rate);

}  // namespace tarvello
