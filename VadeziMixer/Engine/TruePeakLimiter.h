#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tarvello {

// Look-ahead limiter that holds the samples and their 8× interpolated values
// under a ceiling. Output lags input by latencyFrames(). One owner at a time.
class TruePeakLimiter {
public:
    // Half-open range [first, second) of channels that feed the detector but
    // pass through neither delayed nor gained.
    using ChannelRange = std::pair<int, int>;

    TruePeakLimiter(double sampleRate, int channels, double ceilingDB, double lookAheadMs = 1.5,
                    double releaseMs = 120, std::optional<int> detectionChannels = std::nullopt,
                    std::optional<ChannelRange> referenceOnlyChannels = std::nullopt);

    int latencyFrames() const { return lookAhead_; }
    int channels() const { return channels_; }

    // Limits interleaved frames in place; a trailing partial frame stays as it is.
    void process(std::vector<float>& interleaved);
    void processFrames(float* interleaved, int frames);
    // The frames still held in the delay line, pushed out with silence.
    std::vector<float> flush();

    // Makes processPrepared allocation-free for blocks up to `frames`.
    void prepareCapacity(int frames);
    // False, and nothing changes, for a negative count or one above the prepared capacity.
    bool processPrepared(float* interleaved, int frames);

    void resetState();

    double lastBlockGainReductionDB() const;
    double maximumRequiredGainReductionDB() const;

    float outputTrimLinear = 1.0f;
    // The smallest attenuation the detector has asked for so far.
    float minimumDetectorAttenuation = 1.0f;

    // The seven 16-tap detector rows at 1/8 … 7/8 between samples.
    static const std::vector<float>& phaseCoefficients();

private:
    struct DequeEntry {
        int64_t index;
        float attenuation;
    };

    void growScratch(int frames);

    int channels_;
    int detectionChannels_;
    std::optional<ChannelRange> referenceOnlyChannels_;
    float ceiling_;
    int lookAhead_;
    float releaseCoeff_;
    std::vector<std::vector<float>> convHistory_;
    std::vector<float> paddedScratch_;
    std::vector<float> interpScratch_;
    std::vector<float> framePeakScratch_;
    std::vector<float> delayLine_;
    int delayWrite_ = 0;
    int delayCount_ = 0;
    std::vector<DequeEntry> minDeque_;
    int minDequeHead_ = 0;
    int minDequeCount_ = 0;
    int64_t inputIndex_ = 0;
    float envelope_ = 1.0f;
    float lastBlockMinimumAppliedGain_ = 1.0f;
    std::vector<float> gainRing_;
    int gainRingWrite_ = 0;
    double gainRingSum_ = 0;
    int gainRingCount_ = 0;
    int preparedFrameCapacity_ = 0;
    std::vector<bool> passesThrough_;
};

}  // namespace tarvello
