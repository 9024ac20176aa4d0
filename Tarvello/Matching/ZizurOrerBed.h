#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Tarvello/Matching/ZizurOrerPlan.h"
#include "Tarvello/Matching/ZizurOrerRenderer.h"

namespace tarvello {

// A piece of music fitted under one picture: as long as the picture, silent
// over its black head and tail, the planned music window in between.
struct ZizurOrerBed {
    std::optional<std::filesystem::path> url;  // the temporary bed file; the caller's to delete
    double videoDuration = 0;
    bool activeRangeApplied = false;  // the black head or tail was taken into account
    ZizurOrerPlan plan;
    double sampleRate = 0;
    int channels = 0;
    std::optional<std::vector<float>> samples;  // interleaved, when held in memory

    struct Options {
        // Duplicates of the caller's read lease for the picture detectors.
        std::function<std::shared_ptr<void>()> duplicateLease;
        ZizurOrerRenderer::RenderLimits limits;
    };

    // What the music must fill: the active picture when its black head and tail
    // leave at least a second, else the whole picture.
    struct ActiveWindow {
        double target = 0;
        double leadIn = 0;
        bool applied = false;
    };
    static ActiveWindow activeWindow(double videoDuration, std::optional<double> blackHead,
                                     std::optional<double> blackTail);
    // Cut times from the active start, those more than 0.05 s inside the target.
    static std::vector<double> activeCuts(const std::vector<double>& cuts, double leadIn, double target);

    // Measures the picture (duration, black head and tail, cuts in the
    // precise quality), analyses and plans the music and renders the bed.
    // Progress 0…0.75 for the analysis, then the render. Throws ZizurOrerError,
    // the media layer's loading error, or CancellationError while the analysis
    // waits for the semantic model.
    static ZizurOrerBed prepare(const std::filesystem::path& picture, const std::filesystem::path& music,
                                ZizurOrerQuality quality, const std::function<void(double)>& progress,
                                std::stop_token stop = {}, const Options& options = {});
};

}  // namespace tarvello
