/*
 * Works out a beat and bar grid from the onset and bass curves, and separately a curve of section
 * changes. beatGrid drives the first part in a fixed order: autocorrelation gives a coarse lag
 * that a comb search refines, the resulting period feeds the phase search, and period and phase
 * together feed the vote for the bar's first beat. Periods and phases stay in frames until a
 * result is returned in seconds. noveltyCurve stands apart from that chain, and no function keeps
 * state between calls.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalyzer.h"

namespace tarvello::ZizurOrerAnalyzer {

namespace {

// Onset at a real frame position, linear between frames, 0 outside.
float onsetAt(const std::vector<float>& onset, double x) {
    if (x < 0) return 0;
    const auto length = std::int64_t(onset.size());
    const auto k = std::int64_t(x);
    // Truncation is a floor here because negative positions have already returned. With 0.4 at
    // frame 2 and 0.8 at frame 3, position 2.25 gives 0.5; the last frame has no right neighbour
    // and is returned as it is.
    if (k + 1 < length) {
        const float a = onset[std::size_t(k)];
        return a + (onset[std::size_t(k + 1)] - a) * float(x - double(k));
    }
    if (k < length) return onset[std::size_t(k)];
    return 0;
}

// Onset collected at start, start + step, … below the last frame.
float combSum(const std::vector<float>& onset, double start, double step) {
    const double limit = double(onset.size()) - 1;
    float sum = 0;
    // A step of 0 or less would never reach the limit, so it is turned away before the loop. The
    // negated comparisons reject NaN as well.
    if (!(start < limit) || !(step > 0)) return 0;
    for (std::int64_t n = 0;; ++n) {
        // Computed from n each time, so rounding errors do not add up over a long piece.
        const double x = start + double(n) * step;
        if (!(x < limit)) break;
        sum += onsetAt(onset, x);
    }
    return sum;
}

}  // namespace

double refinePeriod(const std::vector<float>& onset, double period) {
    const auto length = double(onset.size());
    // A period of 46.9 frames needs more than 184 frames of curve; anything shorter is returned
    // unrefined.
    if (period <= 2 || length <= 4 * std::floor(period)) return period;
    double best = period;
    float bestScore = -1;
    bool any = false;
    // Tries 501 periods, 0.002 frames apart. A tiny error matters because it grows with every
    // beat: 0.01 frame is 5 frames off after 500 beats.
    for (int i = -250; i <= 250; ++i) {
        const double c = period + i * 0.002;
        if (c <= 2) continue;
        float e = 0;
        const auto starts = std::int64_t(std::ceil(c));
        for (std::int64_t j = 0; j < starts; ++j) e = std::max(e, combSum(onset, double(j), c));
        // A shorter period fits more beats into the curve, so the sum is divided by the beat count
        // to keep it from winning on number alone.
        if (length / c > 1) e /= float(length / c);
        if (!any || e > bestScore) {
            any = true;
            bestScore = e;
            best = c;
        }
    }
    return best;
}

BeatPeriodEstimate estimateBeatPeriod(const std::vector<float>& onset, double frameRate) {
    const auto length = std::int64_t(onset.size());
    if (length == 0) return {};
    float mean = 0;
    for (float v : onset) mean += v;
    mean /= float(length);
    std::vector<float> p(onset.size());
    // Without removing the mean, the constant level would lift the correlation at every lag and
    // hide the beat.
    for (std::size_t i = 0; i < onset.size(); ++i) p[i] = onset[i] - mean;

    const double perMinute = frameRate * 60;
    const auto minLag = std::max<std::int64_t>(std::int64_t(perMinute / 180), 2);
    // At 93.75 frames a second the lags run from 31 to 93. Capping them at half the length leaves
    // at least half the curve overlapping at the longest lag.
    const auto maxLag = std::min<std::int64_t>(length / 2, std::int64_t(perMinute / 60));
    if (minLag >= maxLag) return {};

    std::map<std::int64_t, float> r;
    std::int64_t best = minLag;
    float rmax = 0;
    for (std::int64_t lag = minLag; lag <= maxLag; ++lag) {
        float sum = 0;
        for (std::int64_t i = 0; i + lag < length; ++i) sum += p[std::size_t(i)] * p[std::size_t(i + lag)];
        // Longer lags have fewer products, so each sum is divided by its overlap to be comparable.
        const float value = sum / float(length - lag);
        r[lag] = value;
        if (lag == minLag || value > rmax) {
            rmax = value;
            best = lag;
        }
    }
    const double bpm = perMinute / double(best);
    std::int64_t chosen = best;
    float value = rmax;
    const float near = 0.85f * rmax;
    // Octave correction: lag 80 at 93.75 frames a second is about 70 beats a minute, so lag 40
    // (about 141) replaces it if it correlates more than 85 % as well. The range tests come first
    // because reading an unmeasured lag would insert a 0 into the map.
    if (bpm < 90 && best / 2 >= minLag && r[best / 2] > near) {
        chosen = best / 2;
        value = r[chosen];
    } else if (bpm > 150 && 2 * best <= maxLag && r[2 * best] > near) {
        chosen = 2 * best;
        value = r[chosen];
    }
    float energy = 0;
    for (float v : p) energy += v * v;
    // Correlation at the chosen lag relative to the curve's variance, which is its correlation at
    // lag 0. A constant curve has no variance and gets 0.
    const double confidence = energy > 0 ? std::clamp(double(value) / (double(energy) / double(length)), 0.0, 1.0) : 0.0;

    double lag = double(chosen);
    // A parabola through the peak and its two neighbours puts the top between frames: 0.6, 1.0,
    // 0.8 moves it by about +0.17. Lags at the ends of the range lack a measured neighbour and
    // stay whole.
    if (minLag < chosen && chosen < maxLag) {
        const float a = r[chosen - 1];
        const float b = r[chosen + 1];
        const float den = a - 2 * value + b;
        if (den < 0) lag = double(chosen) + std::clamp(0.5 * double(a - b) / double(den), -0.5, 0.5);
    }
    const double period = refinePeriod(onset, lag);
    return {period / frameRate, confidence};
}

double beatPhase(const std::vector<float>& onset, double period) {
    const auto coarse = std::max<std::int64_t>(std::int64_t(std::ceil(period)), 1);
    double d = 0;
    float f = -1;
    for (std::int64_t i = 0; i < coarse; ++i) {
        const float sum = combSum(onset, double(i), period);
        if (sum > f) {
            f = sum;
            d = double(i);
        }
    }
    double g = d;
    const double limit = double(onset.size()) - 1;
    // Second pass in tenths of a frame around the best whole frame; a position must beat the
    // coarse result to replace it.
    for (int j = -10; j <= 10; ++j) {
        const double h = d + j * 0.1;
        if (h < 0 || !(h < limit)) continue;
        const float sum = combSum(onset, h, period);
        if (sum > f) {
            g = h;
            f = sum;
        }
    }
    // The fine pass can step past one period: with period 46.9 and best frame 46, position 47.0
    // wraps to 0.1.
    return g >= period ? g - period : g;
}

int downbeatBeat(const std::vector<float>& onset, const std::vector<float>& bass, double period, double phase) {
    // The bass rise counts on the onset's 0…1 scale; in raw power it would drown the onsets.
    const std::vector<float> low = normalizedToPeak(bass);
    const double bar = 4 * period;
    const auto length = std::int64_t(low.size());
    int best = 0;
    float bestScore = 0;
    for (int k = 0; k < 4; ++k) {
        float score = 0;
        for (std::int64_t n = 0;; ++n) {
            // Each k collects every fourth beat: with period 50 and phase 10, k = 2 visits frames
            // 110, 310, 510 and so on. On equal scores the smaller k stays.
            const double x = phase + k * period + double(n) * bar;
            const auto idx = std::int64_t(std::llround(x));
            if (idx >= length || idx >= std::int64_t(onset.size())) break;
            if (idx < 0) continue;
            // The first beat may have no beat before it, so its bass is then compared with frame
            // 0.
            const auto prev = std::max<std::int64_t>(std::llround(x - period), 0);
            score += onset[std::size_t(idx)] + std::max(low[std::size_t(idx)] - low[std::size_t(prev)], 0.0f);
        }
        if (k == 0 || score > bestScore) {
            bestScore = score;
            best = k;
        }
    }
    return best;
}

BeatGrid beatGrid(const std::vector<float>& onset, const std::vector<float>& low, double frameRate) {
    const auto estimate = estimateBeatPeriod(onset, frameRate);
    // At least one frame, since downbeatBeat's loop would not advance with a period of 0.
    const double period = std::max(estimate.beatDuration * frameRate, 1.0);
    const double phase = beatPhase(onset, period);
    const int k = downbeatBeat(onset, low, period, phase);
    // Onsets show up 2.5 frames late in the analysis frames.
    return {estimate.beatDuration, (phase + period * k) / frameRate + 0.026666666666666665, estimate.confidence};
}

std::vector<float> noveltyCurve(const std::vector<float>& energy, const std::vector<float>& low,
                                const std::vector<float>& mid, const std::vector<float>& onset, double frameRate) {
    const std::size_t length = energy.size();
    std::vector<float> novelty(length, 0.0f);
    const auto window = std::size_t(std::max<std::int64_t>(std::int64_t(frameRate * 4), 4));
    // At 93.75 frames a second the window is 375 frames. A curve of no more than two windows stays
    // all 0, as do the first and last window of a longer one.
    if (2 * window >= length) return novelty;
    // Prefix sums in double: a long piece would otherwise lose the small steps.
    std::vector<double> logEnergy(length + 1, 0), lowShare(length + 1, 0), midShare(length + 1, 0),
        onsetSum(length + 1, 0);
    for (std::size_t i = 0; i < length; ++i) {
        const float e = std::max(energy[i], 1e-9f);
        logEnergy[i + 1] = logEnergy[i] + std::log(double(e) + 1);
        lowShare[i + 1] = lowShare[i] + double(i < low.size() ? low[i] / e : 0.0f);
        midShare[i + 1] = midShare[i] + double(i < mid.size() ? mid[i] / e : 0.0f);
        onsetSum[i + 1] = onsetSum[i] + double(i < onset.size() ? onset[i] : 0.0f);
    }
    const double w = double(window);
    // Rounding residue of a steady stretch is no change; the scaling to 1 would blow it up.
    auto delta = [&](const std::vector<double>& x, std::size_t c) {
        // Mean of the window after c minus the mean of the window before it. The prefix sums make
        // this a constant cost per frame, whatever the window length.
        const double d = (x[c + window] - x[c]) / w - (x[c] - x[c - window]) / w;
        return std::abs(d) < 1e-9 ? 0.0 : d;
    };
    float peak = 0;
    for (std::size_t c = window; c + window < length; ++c) {
        const double dLog = delta(logEnergy, c);
        // Rises count in full and falls hardly at all: a log energy step of +0.5 adds 0.5, one of
        // -0.5 only 0.05.
        const double value = std::max(delta(onsetSum, c), 0.0) + 0.8 * std::max(delta(midShare, c), 0.0) +
                             1.2 * std::max(delta(lowShare, c), 0.0) + 0.9 * std::max(dLog, 0.0) + 0.1 * std::abs(dLog);
        novelty[c] = float(value);
        peak = std::max(peak, novelty[c]);
    }
    if (peak > 0) {
        const float reciprocal = 1.0f / peak;
        for (float& v : novelty) v *= reciprocal;
    }
    return novelty;
}

}  // namespace tarvello::ZizurOrerAnalyzer
