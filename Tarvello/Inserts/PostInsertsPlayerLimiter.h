#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Tarvello/Inserts/InsertRenderLane.h"

namespace tarvello {

class PostInsertsPlayerMetering;
class TruePeakLimiter;

// The player's true-peak ceiling, computed on the render thread by the
// exports' look-ahead limiter. A plain node of the player's graph: it limits
// in place and reports each block's gain reduction. Its settings are fixed
// when it is made; blocks up to its capacity never allocate.
class PostInsertsPlayerLimiterUnit : public InsertLaneLimiter {
public:
    static constexpr int tooManyFramesStatus = -10874;
    static constexpr int formatNotSupportedStatus = -10868;
    static constexpr int noConnectionStatus = -10876;

    // Throws AudioExportError::noAudioTrack for a rate that is not finite and
    // positive, channels outside 1...256, a ceiling that is not finite or a
    // negative trim.
    static std::shared_ptr<PostInsertsPlayerLimiterUnit> make(double sampleRate, int channels, double ceilingDBTP,
                                                              float trimLinear,
                                                              std::shared_ptr<PostInsertsPlayerMetering> metering,
                                                              int capacity = 4096);
    ~PostInsertsPlayerLimiterUnit() override;

    // The look-ahead in frames by the limiter's own rule for 1.5 ms.
    static int latencyFramesFor(double sampleRate);
    double latencySeconds() const override;
    int latencyFrames() const;

    // Limits `frames` frames of one buffer per channel in place; 0 or a status.
    int render(std::span<float* const> buffers, int frames);
    void process(std::vector<std::vector<float>>& channels, std::uint32_t frames) override;
    void reset() override;

    int channels() const { return channels_; }

private:
    PostInsertsPlayerLimiterUnit(double sampleRate, int channels, double ceilingDBTP, float trimLinear,
                                 std::shared_ptr<PostInsertsPlayerMetering> metering, int capacity);

    double sampleRate_;
    int channels_;
    int capacity_;
    std::unique_ptr<TruePeakLimiter> limiter_;
    std::vector<float> interleaved_;
    std::vector<float*> pointers_;
    std::shared_ptr<PostInsertsPlayerMetering> metering_;
};

}  // namespace tarvello
