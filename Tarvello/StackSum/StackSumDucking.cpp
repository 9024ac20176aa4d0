/*
 * Turns the loudness of speech tracks into a gain curve that lowers another track while someone
 * speaks. Envelope reduces each speech track to one RMS level per window and keeps the loudest,
 * gains() sets a threshold from those levels and smooths the on/off decision in dB, and apply()
 * multiplies the curve into the samples. A partial window is carried from one add() to the next,
 * so finishTrack() has to close each track before another is fed.
 */
#include "Tarvello/StackSum/StackSumDucking.h"

#include <algorithm>
#include <cmath>

namespace tarvello::StackSumDucking {

namespace {
constexpr double silenceDB = -120;
constexpr double activityFloorDB = -119;
constexpr double thresholdBelowReferenceDB = 25;
constexpr double lowestThresholdDB = -60;
// 13 windows of 20 ms bridge pauses of up to 260 ms between words.
constexpr int holdWindows = 13;
constexpr double depthDB = -12;
constexpr double fallCoefficient = 0.7165313105737893;  // e^(−1/3): 60 ms
constexpr double riseCoefficient = 0.9642895789647244;  // e^(−1/27.5): 550 ms
// The rise nears 0 dB without quite reaching it; from this gain on, apply() leaves samples bit for
// bit as they are.
constexpr float untouchedGain = 0.9999f;

double levelOf(double rms) { return rms > 1e-9 ? 20 * std::log10(rms) : silenceDB; }
}  // namespace

int windowFrames(double sampleRate) { return std::max(1, int(std::round(sampleRate * 0.02))); }

// The two extra windows cover a partial last one and the neighbour that apply() interpolates
// towards: at 48 kHz, 1000 frames make 1000 / 960 + 2 = 3 windows. The member windowFrames has to
// be declared before levelsDB, whose size is computed from it.
Envelope::Envelope(int channels_, long long frames, double sampleRate)
    : channels(channels_), windowFrames(StackSumDucking::windowFrames(sampleRate)),
      levelsDB(std::size_t(std::max(frames, 0LL) / windowFrames + 2), silenceDB) {}

void Envelope::fold(double rms) {
    levelsDB[windowIndex] = std::max(levelsDB[windowIndex], levelOf(rms));
}

void Envelope::add(std::span<const float> samples) {
    if (channels < 1) return;
    const std::size_t perWindow = std::size_t(channels) * std::size_t(windowFrames);
    for (float s : samples) {
        // Speech that outlasts the ducked track has nothing left to lower and is dropped.
        if (windowIndex >= levelsDB.size()) return;
        sumOfSquares += double(s) * double(s);
        if (++samplesInWindow == perWindow) {
            fold(std::sqrt(sumOfSquares / double(perWindow)));
            ++windowIndex;
            samplesInWindow = 0;
            sumOfSquares = 0;
        }
    }
}

void Envelope::finishTrack() {
    if (samplesInWindow >= 1 && windowIndex < levelsDB.size())
        fold(std::sqrt(sumOfSquares / double(samplesInWindow)));
    windowIndex = 0;
    samplesInWindow = 0;
    sumOfSquares = 0;
}

std::vector<float> gains(const std::vector<double>& levelsDB) {
    const std::size_t n = levelsDB.size();
    std::vector<double> audible;
    for (double level : levelsDB)
        if (level > activityFloorDB) audible.push_back(level);
    if (audible.empty()) return std::vector<float>(n, 1.0f);
    std::sort(audible.begin(), audible.end());
    const std::size_t last = audible.size() - 1;
    // The 95th percentile keeps a few loud peaks from setting the reference: of 101 audible
    // windows, index 95 is taken. A reference of −20 dB gives a threshold of −45 dB; one of −40 dB
    // would give −65 and is held at −60.
    const double reference = audible[std::min(last, std::size_t(double(last) * 0.95))];
    const double threshold = std::max(reference - thresholdBelowReferenceDB, lowestThresholdDB);

    std::vector<float> out(n);
    double smoothed = 0;
    // Far enough back that no hold applies before the first active window.
    long long lastActive = -1'000'000;
    for (std::size_t i = 0; i < n; ++i) {
        bool active = levelsDB[i] >= threshold;
        if (active)
            lastActive = (long long)i;
        else
            active = (long long)i - lastActive <= holdWindows;
        const double goal = active ? depthDB : 0;
        const double coefficient = smoothed > goal ? fallCoefficient : riseCoefficient;
        // One-pole smoothing in dB: the first active window goes from 0 to −12 + 0.7165 · 12 =
        // −3.4 dB, and later ones close in on −12.
        smoothed = goal + coefficient * (smoothed - goal);
        out[i] = float(std::pow(10.0, smoothed / 20));
    }
    return out;
}

std::vector<float> gains(const std::vector<std::vector<float>>& speechTracks, int channels, long long frames,
                         double sampleRate) {
    Envelope envelope(channels, frames, sampleRate);
    for (const std::vector<float>& track : speechTracks) {
        // Only whole frames count.
        const std::size_t whole = channels < 1 ? 0 : track.size() / std::size_t(channels) * std::size_t(channels);
        envelope.add(std::span<const float>(track.data(), whole));
        envelope.finishTrack();
    }
    return gains(envelope.levelsDB);
}

void apply(std::vector<float>& samples, int channels, const std::vector<float>& gains, double sampleRate) {
    apply(std::span<float>(samples), channels, gains, sampleRate, 0);
}

void apply(std::span<float> samples, int channels, const std::vector<float>& gains, double sampleRate,
           long long firstFrame) {
    if (channels < 1 || !(sampleRate > 0) || gains.empty()) return;
    const double window = windowFrames(sampleRate);
    const std::size_t n = gains.size();
    const std::size_t frames = samples.size() / std::size_t(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        // Positions count from the start of the whole track, so stretches join without a step. At
        // 48 kHz frame 1440 is position 1.5, halfway between gains 1 and 2; past the end the last
        // gain holds.
        const double position = double(firstFrame + (long long)f) / window;
        const auto k = std::size_t(position);
        const float a = gains[std::min(k, n - 1)];
        const float b = gains[std::min(k + 1, n - 1)];
        const float g = a + (b - a) * float(position - double(k));
        if (g >= untouchedGain) continue;
        for (int c = 0; c < channels; ++c) samples[f * std::size_t(channels) + std::size_t(c)] *= g;
    }
}

}  // namespace tarvello::StackSumDucking
