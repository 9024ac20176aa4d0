#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"

namespace tarvello {

// What a stem render produced, and how exactly the stems add up to the mix.
struct AAFStemRenderResult {
    AAFRenderPlan plan;
    std::int64_t renderedEvents = 0;
    std::int64_t skippedInaudibleEvents = 0;
    std::int64_t beyondSourceEvents = 0;
    std::vector<std::string> notes;
    float numericMaxError = 0;
    double numericRMSError = 0;
    std::int64_t numericValueCount = 0;
};

// Renders a prepared project into a stereo full mix and one stereo stem per
// requested role, 32-bit float broadcast-wave, through one linked true-peak
// safety limiter at -1 dBTP.
namespace AAFStemRenderer {

// Progress is told once a block; the sound is read, summed and limited a
// piece at a time: its buffers stay small, and the clips a piece plays stay
// within the open files, which a block's did not on a 32-track feature.
inline constexpr std::int64_t blockFrames = 0x40000;
inline constexpr std::int64_t pieceFrames = blockFrames / 32;
inline constexpr std::size_t maximumOpenSources = 48;

struct Output {
    std::filesystem::path fullMix;
    std::map<AAFStemRole, std::filesystem::path> stems;
    // Music, sounds, voice, other: the roles that have a location.
    std::vector<AAFStemRole> stemRoles() const;
};

// Runs on the caller's thread; `progress` is told once a block and
// `isCancelled` asked once a piece. Throws AAFStemRenderError, or the media
// layer's and the file system's errors unchanged. Files already created stay
// (the caller owns their folder).
AAFStemRenderResult render(const AAFPreparedRenderPlan& plan, const Output& output,
                           const std::function<void(double)>& progress, const std::function<bool()>& isCancelled);

// Where one channel of a 5.1 clip (a six-channel native group) sits in a
// stereo render: its pan and the gain of the fold-down. None for other events.
struct NativeFoldDown {
    double pan = 0.5;
    double gain = 1.0;
};
std::optional<NativeFoldDown> nativeFoldDown(const AAFClipEvent& event);

}  // namespace AAFStemRenderer
}  // namespace tarvello
