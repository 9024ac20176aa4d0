#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/Media/ChannelLayoutBox.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"

namespace tarvello::AudioTrackExtractor {

// The most data bytes a WAV data chunk of the copy may hold (2^32 − 65).
inline constexpr std::uint64_t maximumDataBytes = 4294967231ull;

struct ChannelMaskAndOrder {
    std::uint32_t mask = 0;
    // Output channel i is input channel order[i]; none when already in WAVE order.
    std::optional<std::vector<int>> order;
    friend bool operator==(const ChannelMaskAndOrder&, const ChannelMaskAndOrder&) = default;
};

// The WAVE speaker mask of a channel layout and the order that sorts its
// channels into the mask's order. Mask 0 and no order for a layout that names
// a channel without a speaker bit, names one twice, or has another count.
ChannelMaskAndOrder waveChannelMaskAndOrder(const std::optional<ChannelLayoutRecord>& layout, int channelCount);
// The same for the channels of a track as its samples hold them: the file's
// own layout for PCM, which the codec library hands on in file order.
ChannelMaskAndOrder waveChannelMaskAndOrder(const MediaTrack& track);

// PCM codecs whose packets hold packed interleaved samples as they are stored.
bool storedInterleaved(const MediaTrack& track);

// The 68-byte WAVE_FORMAT_EXTENSIBLE header. Throws std::invalid_argument
// for channels or bits beyond 16 bits, or channels × bits of 524288 or more.
std::vector<std::uint8_t> extensibleWAVHeader(int channels, std::uint32_t sampleRate, int bitsPerSample, bool isFloat,
                                              std::uint32_t channelMask, std::uint32_t dataBytes);

// Reverses the bytes of every sample of a block in place.
void swapSampleBytes(std::span<std::uint8_t> block, int bytesPerSample);
// A block of whole frames with output channel i taken from input channel order[i].
std::vector<std::uint8_t> reorderChannels(std::span<const std::uint8_t> block, const std::vector<int>& order,
                                          int bytesPerSample);

struct PCMCopyParameters {
    std::filesystem::path source;
    int trackIndex = -1;
    // Read the stored bytes (the packets of PCM are its samples), else decode
    // to packed little-endian samples of the given depth.
    bool native = true;
    int bitsPerSample = 24;
    bool isFloat = false;
    std::filesystem::path url;
    int channels = 2;
    double sampleRate = 48000;
    std::uint32_t channelMask = 0;
    int bytesPerFrame = 6;
    bool bigEndian = false;  // of the stored samples
    int bytesPerSample = 3;
    std::optional<std::vector<int>> order;
    ExportProgressHandler progress;
    double duration = 0.001;
    std::stop_token stop;
    std::uint64_t dataLimit = maximumDataBytes;
};

// Copies a PCM track sample for sample into a WAV file with the extensible
// header, its channels in WAVE order. Throws AudioExportError (cannotCreateReader,
// cannotCreateWriter, failed, fileTooLarge, cancelled) and the file system's
// write errors; a failed copy leaves the set-up header and what was written.
void copyPCMToWAV(const PCMCopyParameters& parameters);

}  // namespace tarvello::AudioTrackExtractor
