#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/StackSum/StackSumRouting.h"
#include "Tarvello/StackSum/StackSumStreamRenderer.h"

namespace tarvello::StackSumStreamRenderer {

// What one staged render is asked to do.
struct RenderRequest {
    std::filesystem::path main;  // at most two channels
    std::vector<std::filesystem::path> additional;
    std::optional<LoudnessTarget> target;  // none: no loudness stage, ceiling −1 dBTP
    bool applyInserts = false;
    std::optional<InsertsConfig> inserts;   // none: the persisted active chain with the editors' live state
    std::optional<StackSumRouting> routing;  // none: read from the settings
    std::vector<std::int64_t> duckSpeechTracks;  // 1-based into `additional`
    std::function<void(const std::string&)> onNote;  // skipped insert slots
    std::function<void(double)> progress;  // the render's own 0...1
    // The true-peak guard and ceiling trim of the result; off where the caller
    // sets the sum's level itself and limits it once there.
    bool guardCeiling = true;
};

// Sums the stack through stage files: conform, ducking, inserts, sum,
// loudness, true-peak guard, ceiling trim and a final measurement, each
// output checked against the main track's length. Every file it writes is in
// `tempFiles`, the result's too (always a file of its own, never `main`); the
// caller keeps the result with forget() and then calls removeAll(), also after
// a failure. Throws StackSumError, StackSumConformError, InsertsHostError,
// reader and writer errors and CancellationError.
Result render(const RenderRequest& request, TempFiles& tempFiles, std::stop_token stop = {});

}  // namespace tarvello::StackSumStreamRenderer
