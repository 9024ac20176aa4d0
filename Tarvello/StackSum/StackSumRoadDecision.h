#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/StackSum/StackSumRenderer.h"

namespace tarvello::StackSumRenderer {

// The length of one audio file as its header tells it; all zero when the
// file cannot be opened.
struct SpurLaenge {
    std::int64_t frames = 0;
    int channels = 0;
    double rate = 0;
    friend bool operator==(const SpurLaenge&, const SpurLaenge&) = default;
};

// One record per file, in order. Decodes nothing; never fails.
std::vector<SpurLaenge> trackLengths(const std::vector<std::filesystem::path>& files);

// 1 without additional tracks and active inserts, 2 with additional tracks,
// 3 with an active slot, 4 with both. Without a chain the persisted one decides.
int route(int additionalCount, bool insertsEnabled, const std::optional<InsertsConfig>& chain);

// The peak bytes the in-memory road would hold; none when it cannot be
// estimated (a layer without frames, channels or rate, or an overflow).
std::optional<std::int64_t> estimatedPeakBytes(std::int64_t mainFrames, int mainChannels,
                                               const std::vector<SpurLaenge>& additional, int route,
                                               double sampleRate);

enum class Road { inMemory, staged };

// In memory when an estimate exists and stays within decodeMemoryBudget of
// this much physical memory (an eighth of it, at most 1 GiB); staged otherwise.
Road roadFor(std::optional<std::int64_t> estimate, std::uint64_t physicalMemory);

// The whole decision every render entry takes: the additional tracks'
// headers, the route and the estimate against the budget. Reads headers only.
Road decideRoad(std::int64_t mainFrames, int mainChannels, double sampleRate,
                const std::vector<std::filesystem::path>& additional, bool insertsEnabled,
                const std::optional<InsertsConfig>& chain, std::uint64_t physicalMemory);
Road decideRoad(std::int64_t mainFrames, int mainChannels, double sampleRate,
                const std::vector<std::filesystem::path>& additional, bool insertsEnabled,
                const std::optional<InsertsConfig>& chain);

// Writes the whole frames of interleaved samples as a 32-bit float WAV.
// Throws StackSumError::validationFailed "Ungültiges Float-WAV-Format" (no
// channels, no samples, a format the header cannot hold), "Puffer-Allokation
// fehlgeschlagen" (not one whole frame) and the writer's errors; removes
// nothing on failure.
void writeFloatWAV(const std::vector<float>& samples, int channels, const std::filesystem::path& to,
                   double sampleRate);

}  // namespace tarvello::StackSumRenderer
