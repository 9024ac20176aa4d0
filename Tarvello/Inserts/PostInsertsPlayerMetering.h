#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvello {

struct PostInsertsPlayerMeterSnapshot {
    float peakL = 0, peakR = 0, peakAll = 0, rmsL = 0, rmsR = 0;
    int channels = 0;
    float reduction = 0;  // dB
    bool clippedL = false, clippedR = false;
    std::uint64_t generation = 0;
    bool hasFrames = false;
    bool hasReductions = false;
    static const PostInsertsPlayerMeterSnapshot& silent();
};

// The meters of one signal, carried from the render thread to a reader:
// lock-free cells that writers max-accumulate into and a snapshot exchanges
// with zero. Only non-negative finite floats are stored, so their bit
// patterns order like the numbers.
class PostInsertsPlayerMetering {
public:
    // `right` may be null (mono: the left values count for both sides).
    void publish(const float* left, const float* right, std::int64_t frames, std::int64_t channels,
                 const float* reduction = nullptr);
    // Buffer 0 is left, 1 right; from 2 on they count for the all-channel peak only.
    void publish(std::span<const float* const> buffers, std::int64_t frames);
    void publishReduction(float db);
    PostInsertsPlayerMeterSnapshot takeSnapshot();
    void reset();

    std::atomic<bool> clippedL{false};
    std::atomic<bool> clippedR{false};

private:
    void publishSides(const float* left, const float* right, std::int64_t frames, std::int64_t channels,
                      float extraPeak);

    std::atomic<std::uint32_t> peakL_{0}, peakR_{0}, peakAll_{0}, rmsL_{0}, rmsR_{0};
    std::atomic<std::uint32_t> channels_{0};
    std::atomic<std::uint32_t> reduction_{0};
    std::atomic<std::uint32_t> latestPeakL_{0}, latestPeakR_{0}, latestPeakAll_{0}, latestReduction_{0};
    std::atomic<std::uint64_t> publishedFrames_{0};
    std::atomic<std::uint64_t> publishedReductions_{0};
    std::atomic<std::uint64_t> generation_{0};
};

// What the meter view shows, in dB with a -72 dB floor: instant rise, peaks
// and RMS falling 18 dB/s, gain reduction releasing 10 dB/s, peak holds of
// 0.8 s that then fall 24 dB/s, clip flags as the record latched them.
struct PostInsertsPlayerMeterBallistics {
    static constexpr double floorDB = -72;
    double leftPeakDB = floorDB, rightPeakDB = floorDB;
    double leftRMSDB = floorDB, rightRMSDB = floorDB;
    double leftHoldDB = floorDB, rightHoldDB = floorDB;
    double gainReductionDB = 0;
    double measuredGRDB = 0;
    double measuredLeftRMSDB = floorDB, measuredRightRMSDB = floorDB;
    double measuredLeftPeakDB = floorDB, measuredRightPeakDB = floorDB;
    int channelCount = 0;
    bool leftClipped = false, rightClipped = false;
    double leftHoldRemaining = 0, rightHoldRemaining = 0;
    std::optional<std::uint64_t> generation;

    void advance(const PostInsertsPlayerMeterSnapshot& snapshot, bool isPlaying, double elapsed);
    static double decibels(double linear);
};

}  // namespace tarvello
