#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "Tarvello/Media/Multichannel/DownmixEinstellungen.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

namespace tarvello::MehrkanalDownmix {

// Frames per block that each pass reads.
inline constexpr std::int64_t blockFrames = 262144;
// Size of the stereo work file's header.
inline constexpr std::size_t wavHeaderBytes = 58;

// How much of the LFE's low band the main channels cannot explain, in dB over a
// centred excerpt of `seconds`: near 0 when the LFE carries content of its own,
// strongly negative when the main channels hold it; minus infinity when empty.
double lfeOwnShareDB(const std::vector<float>& lfe, const std::vector<std::vector<float>>& others, double sampleRate,
                     double seconds);

// Octave-band balance (63 Hz … 8 kHz) of the result against the source, over
// centred excerpts of `seconds`; empty when the layout has no places.
std::vector<DownmixBericht::Band> bandBalance(const std::vector<std::vector<float>>& sources,
                                             const Kanalbelegung& layout, const std::vector<float>& left,
                                             const std::vector<float>& right, double sampleRate, double seconds);

// The signal itself when `length` is not shorter, else its centred `length` samples.
std::vector<float> centreExcerpt(const std::vector<float>& signal, std::int64_t length);
// One-pole low-pass and its complement.
std::vector<float> lowPass(const std::vector<float>& signal, double sampleRate, double cutoff);
std::vector<float> highPass(const std::vector<float>& signal, double sampleRate, double cutoff);

// The 58-byte header of the stereo 32-bit float work file for `frames` frames.
std::array<std::byte, wavHeaderBytes> wavHeader(std::int64_t frames, double sampleRate);

// One block of a file's sound: one list of samples per channel.
using BlockBody = std::function<void(const std::vector<std::vector<float>>& channels)>;

// Reads the sound of a file (track -1: the best sound track) in blocks of
// `blockFrames` frames, calling `body` with each; returns the frames read. With
// a stop token, stops with CancellationError before the next block once a stop
// was requested. Throws AudioExportError: cannotCreateReader when the file
// cannot be opened, failed ("error.audioReadFailed") when a read fails.
// Samples that are no number or infinite reach `body` as silence; their count
// is added to `nichtEndlich` when given.
std::int64_t readBlocks(const std::filesystem::path& url, int trackIndex, std::int64_t blockFrames,
                        const BlockBody& body, const std::stop_token* stop = nullptr,
                        std::int64_t* nichtEndlich = nullptr);

// Calls `body` for every block of the source and returns the frames read.
using BlockReader = std::function<std::int64_t(const BlockBody& body)>;
// Told when the measuring pass (1) and the writing pass (2) have ended.
using PassObserver = std::function<void(int pass)>;

// The downmix of a programme read by `reader` (two passes: measuring, with the
// true peak, then writing) into a stereo 32-bit float WAV at `destination`,
// with its report. Throws MehrkanalDownmix::Fehler, AudioExportError,
// LoudnessMeasurementError and whatever the reader throws; on failure a
// destination already made is closed and left for the caller to remove.
DownmixBericht mixFile(const std::filesystem::path& destination, const Kanalbelegung& layout, std::int64_t kanalzahl,
                       std::int64_t frames, const DownmixEinstellungen& settings, double sampleRate,
                       const BlockReader& reader, const PassObserver& passEnded = {});

// The downmix of a file; stops with CancellationError before the next block
// once `stop` is requested. Samples that are no number or infinite are folded
// as silence and counted in the report.
DownmixBericht downmixFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const Kanalbelegung& layout, std::int64_t kanalzahl, std::int64_t frames,
                           const DownmixEinstellungen& settings, double sampleRate, std::stop_token stop,
                           int trackIndex = -1);
// The same for callers that cannot cancel.
DownmixBericht downmixFileSync(const std::filesystem::path& source, const std::filesystem::path& destination,
                               const Kanalbelegung& layout, std::int64_t kanalzahl, std::int64_t frames,
                               const DownmixEinstellungen& settings, double sampleRate, int trackIndex = -1);

}  // namespace tarvello::MehrkanalDownmix
