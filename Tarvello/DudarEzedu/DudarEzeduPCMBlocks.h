#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Tarvello/Media/Export/WavFileWriter.h"

namespace tarvello {

struct DudarEzeduAudioBuffer;

// The sample form a stem is written in: 32-bit float, or integer PCM.
struct DudarEzeduPCMForm {
    bool isFloat = true;
    int bits = 32;
};

// Float when asked (or when the stem would clip), else the source's depth with 24 bits at least.
DudarEzeduPCMForm dudarEzeduPCMForm(bool keepFloat, std::optional<std::int64_t> sourceBitDepth);
WavFileWriter::HeaderBuilder dudarEzeduWavHeader(DudarEzeduPCMForm form, int channels, double sampleRate);
// Interleaved little-endian frames [first, first + count); file channel i takes
// the buffer's channel min(i, channels - 1), so mono fills every channel.
std::vector<std::uint8_t> dudarEzeduPCMBlock(DudarEzeduPCMForm form, const DudarEzeduAudioBuffer& buffer, int fileChannels,
                                             std::int64_t first, std::int64_t count);

}  // namespace tarvello
