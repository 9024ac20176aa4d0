#include "VadeziMixer/Engine/TruePeakLimiter.h"
#include "VadeziMixer/Engine/VadeziKaiser.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarvello {
namespace {

constexpr int kTaps = 16;
constexpr int kHistory = kTaps - 1;
// An 8× grid: a 4× grid misses up to 0.7 dB of a peak near Nyquist, which lets
// true peaks through the ceiling.
constexpr int kDetectorPhases = 8;
// The 16-tap rows read peaks between samples up to about 0.08 dB low at high
// frequencies; interpolated values count this much higher so the output stays
// under the ceiling on a true-peak meter. Samples themselves count as they are.
constexpr float kInterpolationHeadroom = 1.01f;
constexpr double kPi = 3.14159265358979323846;

std::vector<float> makeDetectorRows() {
    std::vector<float> rows;
    const double i0Of2 = VadeziKaiser::besselI0Terms(2.0, 21);
    for (int phase = 1; phase < kDetectorPhases; ++phase) {
        const double d = static_cast<double>(phase) / kDetectorPhases;
        double c[kTaps];
        double sum = 0;
        for (int j = 0; j < kTaps; ++j) {
            const double u = j - 7 - d;
            const double sinc = u == 0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
            const double r = u / 8.0;
            const double w = std::max(0.0, VadeziKaiser::besselI0Terms(2.0 * std::sqrt(std::max(0.0, 1.0 - r * r)), 21) / i0Of2);
            c[j] = w * sinc;
            sum += c[j];
        }
        const double scale = sum == 0 ? 1.0 : 1.0 / sum;
        for (double v : c) rows.push_back(static_cast<float>(v * scale));
    }
    return rows;
}

}  // namespace

const std::vector<float>& TruePeakLimiter::phaseCoefficients() {
    static const std::vector<float> rows = makeDetectorRows();
    return rows;
}

TruePeakLimiter::TruePeakLimiter(double sampleRate, int channels, double ceilingDB, double lookAheadMs,
                                 double releaseMs, std::optional<int> detectionChannels,
                                 std::optional<ChannelRange> referenceOnlyChannels)
    : channels_(std::max(channels, 1)) {
    detectionChannels_ = std::clamp(detectionChannels.value_or(channels_), 1, channels_);
    if (referenceOnlyChannels) {
        const auto [first, last] = *referenceOnlyChannels;
        if (first < 0 || last > detectionChannels_ || last < first)
            throw std::invalid_argument("TruePeakLimiter: reference-only channels lie outside the detection channels");
        if (first < last) referenceOnlyChannels_ = referenceOnlyChannels;
    }
    ceiling_ = static_cast<float>(std::pow(10.0, ceilingDB / 20.0));
    // A non-finite or huge look-ahead must not reach the integer conversion.
    const double frames = sampleRate * lookAheadMs / 1000.0;
    constexpr double maximumFrames = 1 << 24;
    if (!(frames >= 9))
        lookAhead_ = 8;
    else
        lookAhead_ = static_cast<int>(std::min(frames, maximumFrames));
    releaseCoeff_ = static_cast<float>(1.0 - std::exp(-1.0 / (sampleRate * releaseMs / 1000.0)));
    passesThrough_.assign(channels_, false);
    if (referenceOnlyChannels_)
        for (int c = referenceOnlyChannels_->first; c < referenceOnlyChannels_->second; ++c) passesThrough_[c] = true;
    convHistory_.assign(channels_, std::vector<float>(kHistory, 0.0f));
    delayLine_.assign(static_cast<size_t>(lookAhead_) * channels_, 0.0f);
    gainRing_.assign(lookAhead_ - 7, 1.0f);
    minDeque_.assign(lookAhead_ + 2, DequeEntry{0, 1.0f});
}

void TruePeakLimiter::resetState() {
    for (auto& h : convHistory_) std::fill(h.begin(), h.end(), 0.0f);
    std::fill(delayLine_.begin(), delayLine_.end(), 0.0f);
    std::fill(gainRing_.begin(), gainRing_.end(), 1.0f);
    std::fill(minDeque_.begin(), minDeque_.end(), DequeEntry{0, 1.0f});
    delayWrite_ = delayCount_ = 0;
    minDequeHead_ = minDequeCount_ = 0;
    inputIndex_ = 0;
    envelope_ = 1.0f;
    minimumDetectorAttenuation = 1.0f;
    lastBlockMinimumAppliedGain_ = 1.0f;
    gainRingWrite_ = 0;
    gainRingSum_ = 0;
    gainRingCount_ = 0;
}

void TruePeakLimiter::growScratch(int frames) {
    const size_t f = static_cast<size_t>(frames);
    if (paddedScratch_.size() < f + kHistory) paddedScratch_.resize(f + kHistory);
    if (interpScratch_.size() < f) interpScratch_.resize(f);
    if (framePeakScratch_.size() < f) framePeakScratch_.resize(f);
}

void TruePeakLimiter::prepareCapacity(int frames) {
    if (frames <= 0) return;
    growScratch(frames);
    preparedFrameCapacity_ = std::max(preparedFrameCapacity_, frames);
}

bool TruePeakLimiter::processPrepared(float* interleaved, int frames) {
    if (frames < 0 || frames > preparedFrameCapacity_) return false;
    processFrames(interleaved, frames);
    return true;
}

void TruePeakLimiter::process(std::vector<float>& interleaved) {
    const size_t frames = interleaved.size() / channels_;
    // Large arrays go through in pieces that an int frame count can hold.
    constexpr size_t step = 1 << 20;
    for (size_t done = 0; done < frames; done += step)
        processFrames(interleaved.data() + done * channels_, static_cast<int>(std::min(step, frames - done)));
}

void TruePeakLimiter::processFrames(float* io, int frames) {
    if (frames <= 0) return;
    lastBlockMinimumAppliedGain_ = 1.0f;
    growScratch(frames);
    const size_t F = static_cast<size_t>(frames);
    float* padded = paddedScratch_.data();
    float* interp = interpScratch_.data();
    float* framePeak = framePeakScratch_.data();
    const float* rows = phaseCoefficients().data();

    for (int k = 0; k < detectionChannels_; ++k) {
        auto& hist = convHistory_[k];
        std::copy(hist.begin(), hist.end(), padded);
        for (size_t n = 0; n < F; ++n) padded[kHistory + n] = io[n * channels_ + k];
        const float* x = padded + kHistory;
        if (k == 0)
            for (size_t n = 0; n < F; ++n) framePeak[n] = std::fabs(x[n]);
        else
            for (size_t n = 0; n < F; ++n) framePeak[n] = std::max(framePeak[n], std::fabs(x[n]));
        for (int r = 0; r < kDetectorPhases - 1; ++r) {
            const float* row = rows + r * kTaps;
            for (size_t n = 0; n < F; ++n) interp[n] = 0;
            for (int p = 0; p < kTaps; ++p) {
                const float c = row[p];
                const float* src = padded + p;
                for (size_t n = 0; n < F; ++n) interp[n] += c * src[n];
            }
            for (size_t n = 0; n < F; ++n)
                framePeak[n] = std::max(framePeak[n], std::fabs(interp[n]) * kInterpolationHeadroom);
        }
        std::copy(padded + F, padded + F + kHistory, hist.begin());
    }

    const int dequeCapacity = static_cast<int>(minDeque_.size());
    const int ringLength = static_cast<int>(gainRing_.size());
    for (size_t t = 0; t < F; ++t) {
        float* frame = io + t * channels_;
        const float a = ceiling_ < framePeak[t] ? ceiling_ / framePeak[t] : 1.0f;
        minimumDetectorAttenuation = std::min(minimumDetectorAttenuation, a);

        ++inputIndex_;
        while (minDequeCount_ > 0 &&
               minDeque_[(minDequeHead_ + minDequeCount_ - 1) % dequeCapacity].attenuation >= a)
            --minDequeCount_;
        if (minDequeCount_ == dequeCapacity) {  // cannot happen while the window holds lookAhead + 1 frames
            minDequeHead_ = (minDequeHead_ + 1) % dequeCapacity;
            --minDequeCount_;
        }
        minDeque_[(minDequeHead_ + minDequeCount_) % dequeCapacity] = {inputIndex_, a};
        ++minDequeCount_;

        float* slot = delayLine_.data() + static_cast<size_t>(delayWrite_) * channels_;
        if (delayCount_ < lookAhead_) {
            for (int c = 0; c < channels_; ++c) {
                slot[c] = frame[c];
                frame[c] = 0.0f;
            }
            delayWrite_ = (delayWrite_ + 1) % lookAhead_;
            ++delayCount_;
            continue;
        }

        while (minDequeCount_ > 0 && minDeque_[minDequeHead_].index < inputIndex_ - delayCount_) {
            minDequeHead_ = (minDequeHead_ + 1) % dequeCapacity;
            --minDequeCount_;
        }
        const float g = minDequeCount_ > 0 ? minDeque_[minDequeHead_].attenuation : 1.0f;

        if (g < envelope_)
            envelope_ = g;
        else
            envelope_ = std::min(envelope_ + (1.0f - envelope_) * releaseCoeff_, g);

        if (gainRingCount_ < ringLength) {
            gainRingSum_ += envelope_;
            ++gainRingCount_;
        } else {
            gainRingSum_ += static_cast<double>(envelope_) - gainRing_[gainRingWrite_];
        }
        gainRing_[gainRingWrite_] = envelope_;
        gainRingWrite_ = (gainRingWrite_ + 1) % ringLength;
        const float gain = static_cast<float>(gainRingSum_ / gainRingCount_);
        lastBlockMinimumAppliedGain_ = std::min(lastBlockMinimumAppliedGain_, gain);

        for (int c = 0; c < channels_; ++c) {
            if (passesThrough_[c]) continue;
            const float delayed = slot[c];
            slot[c] = frame[c];
            frame[c] = delayed * gain * outputTrimLinear;
        }
        delayWrite_ = (delayWrite_ + 1) % lookAhead_;
    }
}

std::vector<float> TruePeakLimiter::flush() {
    if (delayCount_ < 1) return {};
    std::vector<float> tail(static_cast<size_t>(lookAhead_) * channels_, 0.0f);
    processFrames(tail.data(), lookAhead_);
    delayCount_ = 0;
    return tail;
}

double TruePeakLimiter::lastBlockGainReductionDB() const {
    if (!(lastBlockMinimumAppliedGain_ > 0)) return 96.0;
    return std::max(-20.0 * std::log10(static_cast<double>(lastBlockMinimumAppliedGain_)), 0.0);
}

double TruePeakLimiter::maximumRequiredGainReductionDB() const {
    if (!(minimumDetectorAttenuation > 0)) return INFINITY;
    return std::max(-20.0 * std::log10(static_cast<double>(minimumDetectorAttenuation)), 0.0);
}

}  // namespace tarvello
