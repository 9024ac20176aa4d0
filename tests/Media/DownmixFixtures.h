#pragma once

// Small multichannel fixtures for the downmix tests: float WAVs with or without
// a speaker mask, QuickTime and CAF files whose 'chan' record says what a test
// needs, and readers of the stereo work file and of peer tools' views.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media/ChannelLayoutBox.h"

namespace tarvello::testing {

// Interleaved float samples as a 32-bit float WAV: extensible with `mask` when
// it is not 0, else the plain float format, which states no layout.
void writeFloatWav(const std::filesystem::path& path, int sampleRate, int channels,
                   const std::vector<float>& interleaved, std::uint32_t mask = 0);

// Interleaved samples of `channels` channels, each from its own function of the
// frame index; channels without one (or with an empty one) are silent.
std::vector<float> makeChannels(std::int64_t frames, int channels,
                                const std::vector<std::function<float(std::int64_t)>>& channel);

// The big-endian layout structure of a 'chan' record.
std::vector<std::uint8_t> layoutBytes(const ChannelLayoutRecord& layout);

// A QuickTime movie (PCM of `pcmCodec`, 32-bit float unless told) or CAF file
// with the sound of `wav`, whose 'chan' record is replaced by (or given)
// `layout`; the movie with a test picture of `pictureFrames` frames at 25 fps
// (256 x 144) after its sound when that is not 0.
void makeMovWithLayout(const std::filesystem::path& wav, const std::filesystem::path& mov,
                       const ChannelLayoutRecord& layout, int pictureFrames = 0,
                       const std::string& pcmCodec = "pcm_f32le");
void makeCafWithLayout(const std::filesystem::path& wav, const std::filesystem::path& caf,
                       const ChannelLayoutRecord& layout);
// An AIFF-C file (16-bit "sowt" PCM) with the sound of `wav` and a 'CHAN'
// chunk of `layout` in place of the one its writer gave it.
void makeAiffWithLayout(const std::filesystem::path& wav, const std::filesystem::path& aiff,
                        const ChannelLayoutRecord& layout);

// Turns the words of the last `dataBytes` bytes of a file (where ffmpeg puts
// a WAV's, Wave64's, RF64's or CAF's sound) over, `wordBytes` at a time: the
// file as a writer of the other byte order leaves it.
void swapTrailingWords(const std::filesystem::path& path, std::uint64_t dataBytes, int wordBytes);

// Sound files the drop refuses, for the roads that are handed files another
// way, each with the key of its refusal: a 2 s stereo float WAV at 48 kHz in
// the other byte order, and a 6-channel CAF whose layout record announces
// more descriptions than its box holds; and good files beside them (a float
// WAV, the same CAF with its record whole).
struct RefusedSources {
    std::vector<std::pair<std::filesystem::path, std::string>> refused;
    std::vector<std::filesystem::path> good;
};
RefusedSources writeRefusedSources(const std::filesystem::path& dir);

// The stereo work file as its header and samples say.
struct StereoWorkFile {
    std::uint32_t riffSize = 0;
    std::uint32_t factFrames = 0;
    std::uint32_t dataBytes = 0;
    int sampleRate = 0;
    std::vector<float> left, right;
};
StereoWorkFile readStereoWorkFile(const std::filesystem::path& path);

// Interleaved 32-bit float samples of a file as ffmpeg decodes it (optionally through a filter).
std::vector<float> decodeWithFFmpeg(const std::filesystem::path& path, const std::string& filter = {});

// Integrated loudness and true peak as ffmpeg's ebur128 filter measures them.
struct PeerLoudness {
    double integratedLUFS = 0;
    double truePeakDBTP = 0;
};
std::optional<PeerLoudness> measureWithFFmpeg(const std::filesystem::path& path);
// Both from one run of ffmpeg, whose start costs more than a short file's decoding. The
// samples pass through the measuring filter's double precision: for their count.
struct PeerDecoding {
    std::optional<PeerLoudness> loudness;
    std::vector<float> samples;
};
PeerDecoding measureAndDecodeWithFFmpeg(const std::filesystem::path& path);

// mediainfo's channel layout text of the first sound track ("L C R Ls Rs LFE"); empty when it knows none.
std::string mediainfoChannelLayout(const std::filesystem::path& path);

}  // namespace tarvello::testing
