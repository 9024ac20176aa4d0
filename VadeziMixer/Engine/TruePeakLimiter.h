#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Media/MediaSample.h"

namespace tarvello {

// Mutable access to the 32-bit float samples of a media sample buffer.
namespace MutableSampleFloats {
// Calls `body` with the buffer's floats and their count and returns true; false,
// and `body` is not called, when the buffer holds under 4 bytes or its format
// says its samples are not 32-bit floats.
bool withFloats(SampleBuffer& buffer, const std::function<void(float*, int64_t)>& body);
}  // namespace MutableSampleFloats

// Look-ahead limiter that holds the samples and the signal between them under
// a ceiling, as true-peak meters read it. Output lags input by latencyFrames().
// One owner at a time.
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
    float ceilingLinear() const { return ceiling_; }
    // Frames between a frame's arrival and the detector's full view of the
    // signal around it; the gain ramps over the rest of the look-ahead.
    int detectionDelayFrames() const { return detectionDelay_; }

    // Limits interleaved frames in place; a trailing partial frame stays as it is.
    void process(std::vector<float>& interleaved);
    void processFrames(float* interleaved, int frames);
    // Limits the float samples of a media buffer in place; a buffer whose
    // samples cannot be reached stays as it is.
    void apply(SampleBuffer& buffer);
    // The frames still held in the delay line, pushed out with silence.
    std::vector<float> flush();

    // Makes processPrepared allocation-free for blocks up to `frames`.
    void prepareCapacity(int frames);
    // False, and nothing changes, for a negative count or one above the prepared capacity.
    bool processPrepared(float* interleaved, int frames);

    // The detector alone: the reading of each frame as processFrames would
    // take it, for frames fed in order (the delay line is not touched).
    // Readings scale with the signal, so one pass serves every gain.
    void readPeaks(const float* interleaved, int frames, float* peaks);
    // processFrames with the detector's readings given: peaks[t] × peakScale
    // for frame t, as readPeaks gave them for the unscaled signal.
    void processFramesWithPeaks(float* interleaved, const float* peaks, float peakScale, int frames);
    // flush() with the readings of latencyFrames() frames of silence after the end.
    std::vector<float> flushWithPeaks(const float* peaks, float peakScale);
    // Frames of history the detector's readings depend on: a fresh limiter
    // that has read this many frames before a frame reads it as one that read
    // everything before it.
    int detectionMemoryFrames() const { return history_ + kFineHistoryFrames; }
    // Sets the detector's history to that of a fresh limiter that read
    // `frames` frames: given the last detectionMemoryFrames() frames (or every
    // frame so far), it reads on as if it had read everything. The delay line
    // and the gain are not touched, so a limiter fed readings can go on
    // detecting its own at any frame.
    void primeDetector(const float* interleaved, int frames);

    void resetState();

    // Reads the detection channels on up to `threads` threads at once (the
    // caller's among them), bounded to the machine's processors; 1, the
    // default, reads them on the caller's thread. The readings are the same
    // either way. A copy reads on the caller's thread.
    void setDetectionThreads(int threads);

    double lastBlockGainReductionDB() const;
    double maximumRequiredGainReductionDB() const;

    float outputTrimLinear = 1.0f;
    // The smallest attenuation the detector has asked for so far.
    float minimumDetectorAttenuation = 1.0f;

private:
    struct DequeEntry {
        int64_t index;
        float attenuation;
    };

    static constexpr int kFineHistoryFrames = 8;

    // The buffers one channel's detection passes through.
    struct DetectionScratch {
        std::vector<float> padded, half, stream, interp, band, reading;
        void grow(size_t frames, size_t history);
    };
    class DetectionWorkers;
    // Owns the workers; a copy starts without them, as two limiters must not share them.
    struct WorkersHandle {
        std::shared_ptr<DetectionWorkers> workers;
        WorkersHandle() = default;
        WorkersHandle(const WorkersHandle&) {}
        WorkersHandle& operator=(const WorkersHandle&) { workers.reset(); return *this; }
        WorkersHandle(WorkersHandle&&) noexcept = default;
        WorkersHandle& operator=(WorkersHandle&&) noexcept = default;
    };

    void growScratch(int frames);
    void detect(const float* io, size_t frames, float* framePeak);
    // Channel k's interpolated readings of `frames` frames into scratch.reading.
    void detectChannel(int k, const float* io, size_t frames, DetectionScratch& scratch);
    // Folds channel k's samples and readings into framePeak, in channel order.
    void foldChannel(int k, const float* io, size_t frames, const float* reading, float* framePeak) const;
    // The detector's histories moved past `frames` frames without reading them.
    void passOver(const float* io, size_t frames);
    // Records the largest |sample| of the last detectionMemoryFrames() frames.
    void noteRecentPeak(const float* io, size_t frames);
    float largestMagnitude(const float* io, size_t first, size_t last) const;
    void limit(float* io, const float* peaks, float peakScale, size_t frames);

    int channels_;
    int detectionChannels_;
    std::optional<ChannelRange> referenceOnlyChannels_;
    float ceiling_;
    int lookAhead_;
    float releaseCoeff_;

    // Detector: see the constructor.
    int halfTaps_ = 0;
    int detectionDelay_ = 0;
    std::vector<float> halfRow_;
    std::vector<float> fineRows_;
    std::vector<std::vector<float>> meterRows_;
    std::vector<float> nyquistBand_;
    int history_ = 0;
    // No reading exceeds the largest |sample| it depends on times this.
    float readingGainBound_ = 0;
    float recentPeak_ = 0;

    std::vector<std::vector<float>> convHistory_;
    std::vector<std::vector<float>> fineHistory_;
    DetectionScratch scratch_;
    std::vector<DetectionScratch> channelScratch_;
    WorkersHandle workers_;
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
};

// How far under the ceiling a delivery's trim brings its high-precision true
// peak: room for the rounding of a reading and of the writer's samples.
inline constexpr double kDeliveryTrimMarginDB = 0.02;

// The trim in dB (at most 0) that brings a limited output whose high-precision
// true peak reads `exactPeakDBTP` `marginDB` under `ceilingDB`; 0 for a reading
// under that or one that is not a number. The detector sees a short
// neighbourhood of each sample, while an ideal reconstruction draws peaks from
// content near Nyquist far beyond it: so a delivery is read whole and trimmed,
// and one reading serves, since a trim is a plain gain and the reading scales
// with it.
double deliveryTrimDB(double ceilingDB, double exactPeakDBTP, double marginDB = kDeliveryTrimMarginDB);

}  // namespace tarvello
