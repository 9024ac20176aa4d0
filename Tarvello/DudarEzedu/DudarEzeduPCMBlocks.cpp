/*
 * Turns float audio buffers into the bytes of a WAV file. One function picks the sample form, one
 * supplies the header builder and one encodes a range of frames. The same form and channel count
 * have to go to the header and to the blocks, or the header would describe other data than follows
 * it. No state is kept between calls, so a long stem can be encoded range by range.
 */
#include "Tarvello/DudarEzedu/DudarEzeduPCMBlocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"

namespace tarvello {

DudarEzeduPCMForm dudarEzeduPCMForm(bool keepFloat, std::optional<std::int64_t> sourceBitDepth) {
    if (keepFloat) return {true, 32};
    // An unknown depth and a depth of 16 both give 24 bits.
    if (!sourceBitDepth || *sourceBitDepth < 25) return {false, 24};
    return {false, static_cast<int>(std::min<std::int64_t>(*sourceBitDepth, 32))};
}

WavFileWriter::HeaderBuilder dudarEzeduWavHeader(DudarEzeduPCMForm form, int channels, double sampleRate) {
    // Captured by value, since the builder is called after this function has returned.
    if (form.isFloat)
        return [=](std::uint32_t bytes) { return AudioExporter::wavHeaderFloat(channels, bytes, sampleRate); };
    return [=](std::uint32_t bytes) { return AudioExporter::wavHeaderPCM(channels, form.bits, bytes, sampleRate); };
}

std::vector<std::uint8_t> dudarEzeduPCMBlock(DudarEzeduPCMForm form, const DudarEzeduAudioBuffer& buffer, int fileChannels,
                                             std::int64_t first, std::int64_t count) {
    const int bytesPerSample = form.isFloat ? 4 : form.bits / 8;
    // count must not be negative: the cast would turn it into a huge size.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count) * fileChannels * bytesPerSample, 0);
    const int sourceChannels = static_cast<int>(buffer.channels.size());
    // Full scale of the integer form; +1.0 lands on the largest code.
    const double scale = form.isFloat ? 1.0 : std::ldexp(1.0, form.bits - 1);
    const double largest = scale - 1.0;
    std::uint8_t* at = out.data();
    for (std::int64_t i = first; i < first + count; ++i)
        for (int c = 0; c < fileChannels; ++c) {
            float value = 0.0f;
            if (sourceChannels > 0) {
                const auto& channel = buffer.channels[static_cast<std::size_t>(std::min(c, sourceChannels - 1))];
                // Frames past the end of a short channel stay at 0, which pads it with silence.
                if (i < static_cast<std::int64_t>(channel.size())) value = channel[static_cast<std::size_t>(i)];
            }
            if (form.isFloat) {
                std::uint32_t bits;
                std::memcpy(&bits, &value, 4);
                // Shifting out the low byte first gives little-endian order whatever the byte
                // order of the machine.
                for (int b = 0; b < 4; ++b) *at++ = static_cast<std::uint8_t>(bits >> (8 * b));
            } else {
                // Clamped before the cast, because converting a double outside the int32 range is
                // undefined. At 24 bits 0.5 becomes 4194304, written as 00 00 40, and 1.5 stops at
                // 8388607.
                const double code = std::clamp(std::round(static_cast<double>(value) * scale), -scale, largest);
                const auto word = static_cast<std::uint32_t>(static_cast<std::int32_t>(code));
                for (int b = 0; b < bytesPerSample; ++b) *at++ = static_cast<std::uint8_t>(word >> (8 * b));
            }
        }
    return out;
}

}  // namespace tarvello
