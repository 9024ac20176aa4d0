#pragma once

#include <cmath>
#include <optional>
#include <vector>

#include "Tarvello/Inserts/PostInsertsSpectrumAnalyzer.h"

namespace tarvello {

// The spectrum's short memory: a peak-hold curve that holds each point for
// 1/30 s and then falls with constant acceleration, and the spectra of the
// last 8/15 s (at most 18) that the plot draws sinking behind the current one.
class PostInsertsSpectrumTrail {
public:
    static constexpr double holdTime = 1.0 / 30.0;
    static constexpr double historyWindow = 8.0 / 15.0;
    static constexpr std::size_t historyLength = 18;

    struct Entry {
        std::vector<float> db;
        std::vector<float> peaks;
        double time = 0;
    };

    void reset();
    // `now` in the frames' clock (seconds); `floor` the level at the plot's bottom.
    void update(const std::optional<PostInsertsSpectrumFrame>& frame, double now, double floor);

    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<float>& peaks() const { return peaks_; }
    const std::vector<float>& speed() const { return speed_; }
    const std::vector<double>& holds() const { return holds_; }

private:
    std::vector<Entry> entries_;
    std::vector<float> peaks_;
    std::vector<float> speed_;
    std::vector<double> holds_;
    std::optional<double> lastTime_;
    double lastFrameTime_ = -INFINITY;
    int size_ = 0;
};

}  // namespace tarvello
