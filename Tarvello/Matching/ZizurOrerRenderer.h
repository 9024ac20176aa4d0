#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "Tarvello/Matching/ZizurOrerPlan.h"

namespace tarvello {

// Turns a hook plan into the music bed: the planned window of the music, faded
// in and out, after the picture's black lead-in, silence around it, exactly as
// long as the picture. Small beds are made in memory, larger ones streamed to
// a 32-bit float WAV file.
namespace ZizurOrerRenderer {

struct MusicBedProduct {
    std::int64_t frames = 0;  // the picture's duration × sample rate
    double sampleRate = 0;    // the music's own, as read
    int channels = 0;
    std::optional<std::vector<float>> samples;  // interleaved, when made in memory
};

using IsCancelled = std::function<bool()>;
using RenderBody = std::function<MusicBedProduct(const IsCancelled&)>;

// Runs the body on one media I/O lane; a stop before or during it ends in
// ZizurOrerError::cancelled, even when the body had already finished.
MusicBedProduct renderBed(const RenderBody& body, std::stop_token stop);

struct RenderLimits {
    std::optional<std::uint64_t> memoryBytes;  // the process's in-memory limit when absent
};

// The body: reads the music (folded to stereo when it has more channels),
// places plan.startTime … + min(activeDuration, rest of the music) after
// `leadIn` seconds of silence. Throws ZizurOrerError::renderFailed,
// ZizurOrerError::cancelled, and the media layer's and writer's errors.
MusicBedProduct renderMusicBed(const std::filesystem::path& music, const ZizurOrerPlan& plan,
                               const std::filesystem::path& output, double videoDuration, double leadIn,
                               double activeDuration, const IsCancelled& isCancelled,
                               const std::function<void(double)>& progress, const RenderLimits& limits = {});

}  // namespace ZizurOrerRenderer

}  // namespace tarvello
