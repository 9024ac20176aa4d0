/*
 * Reduces a log-mel window to a fixed-length vector of signal statistics. Trailing silence is cut
 * first, then one pass over the frames builds curves of per-frame values and of changes between
 * neighbouring frames. The closing steps condense these curves into means, spreads, an onset rate,
 * modulation shares and a periodicity. Nothing is kept between calls; the one thing shared with
 * other code is the mutex around FFTW's planner.
 */
#include "Tarvello/Media/LocalIntelligence/AudioSignalFeatures.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

#include <fftw3.h>

#include "Tarvello/Media/FFTWPlanner.h"
#include "Tarvello/Media/LocalIntelligence/LocalAudioFeatureExtractor.h"

namespace tarvello::AudioSignalFeatures {

namespace {

// The autocorrelation lags in compute are written directly in frames and assume this rate too: 25
// to 100 frames are 0.25 to 1 s.
constexpr double framesPerSecond = 100.0;

double meanOf(const std::vector<double>& x) {
    return x.empty() ? 0.0 : std::accumulate(x.begin(), x.end(), 0.0) / double(x.size());
}

// Population standard deviation: it divides by the count, not the count less one, so a single
// value gives 0.
double spreadOf(const std::vector<double>& x) {
    if (x.empty()) return 0;
    const double m = meanOf(x);
    double s = 0;
    for (double v : x) s += (v - m) * (v - m);
    return std::sqrt(s / double(x.size()));
}

// Power spectrum of the mean-free level curve, bins 0..n/2.
std::vector<double> levelModulation(const std::vector<double>& level) {
    const int n = int(level.size());
    std::vector<double> power(std::size_t(n / 2 + 1), 0.0);
    if (n < 2) return power;
    float* in = fftwf_alloc_real(std::size_t(n));
    fftwf_complex* out = fftwf_alloc_complex(std::size_t(n / 2 + 1));
    fftwf_plan plan;
    {
        // Making and destroying plans is not thread-safe in FFTW, so both hold the mutex.
        // Executing a plan is, and runs without it.
        std::lock_guard lock(fftwPlannerMutex());
        plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    }
    const double m = meanOf(level);
    // Taking off the mean keeps the constant part of the level from swamping the slow modulation
    // bins.
    for (int i = 0; i < n; ++i) in[i] = float(level[std::size_t(i)] - m);
    // Without a plan the power stays all zero, and both band shares come out as 0.
    if (plan) {
        fftwf_execute(plan);
        for (int k = 0; k <= n / 2; ++k) power[std::size_t(k)] = double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
        std::lock_guard lock(fftwPlannerMutex());
        fftwf_destroy_plan(plan);
    }
    fftwf_free(in);
    fftwf_free(out);
    return power;
}

// Bin k lies at k * 100 / n Hz. With n = 200 the bins are 0.5 Hz apart, so 3 to 6 Hz takes bins 6
// to 11, the upper limit being exclusive. The small addend turns 0/0 into 0 for a level that never
// changes.
double bandShare(const std::vector<double>& power, int n, double from, double to, double allFrom, double allTo) {
    double part = 0;
    double all = 0;
    for (std::size_t k = 0; k < power.size(); ++k) {
        const double f = double(k) * framesPerSecond / n;
        if (f >= from && f < to) part += power[k];
        if (f >= allFrom && f < allTo) all += power[k];
    }
    return part / (all + 1e-9);
}

}  // namespace

std::vector<float> compute(const float* logMel, int bands, int frames) {
    std::vector<float> features(count, 0.0f);
    // The contrast needs a band with two neighbours and divides by bands - 2, and the flux needs
    // two frames. Smaller input gives the full-length vector of zeros.
    if (!logMel || bands < 3 || frames < 2) return features;
    auto v = [&](int b, int t) { return double(logMel[std::size_t(b) * std::size_t(frames) + std::size_t(t)]); };
    // Ends up one past the last frame with a band above silence. The break leaves only the band
    // loop, so silent frames between sounding ones stay in.
    int used = 0;
    for (int t = 0; t < frames; ++t)
        for (int b = 0; b < bands; ++b)
            if (v(b, t) > double(LocalAudioFeatureExtractor::silentValue) + 1e-4) {
                used = t + 1;
                break;
            }
    // A wholly silent window still keeps two frames, so flux and correlation have an entry. The
    // check on frames above keeps this in range.
    const int n = std::max(used, 2);

    const auto frameCount = std::size_t(n);
    std::vector<double> level(frameCount), flatness(frameCount), contrast(frameCount), centroid(frameCount),
        low(frameCount), high(frameCount), flux, correlation;
    for (int t = 0; t < n; ++t) {
        double sum = 0;
        double weighted = 0;
        double logSum = 0;
        double lowSum = 0;
        double highSum = 0;
        for (int b = 0; b < bands; ++b) {
            // Undoes a scaling of the form (ln(e + 1e-5) + 4.5) / 5: a value of 0.9 gives exp(0) -
            // 1e-5, about 1. The clamp stops rounding from producing a negative energy, which
            // could break the logarithms below.
            const double e = std::max(std::exp(5.0 * v(b, t) - 4.5) - 1e-5, 0.0);
            sum += e;
            weighted += b * e;
            logSum += std::log(e + 1e-10);
            if (b < 24) lowSum += e;
            // With 80 bands or fewer this sum stays 0, and so does its feature.
            if (b >= 80) highSum += e;
        }
        level[std::size_t(t)] = std::log(sum + 1e-5);
        // Log of the geometric mean less log of the arithmetic mean: near 0 when the bands are
        // equal, more negative the more a few of them dominate.
        flatness[std::size_t(t)] = logSum / bands - std::log(sum / bands + 1e-10);
        centroid[std::size_t(t)] = weighted / (sum + 1e-10) / bands;
        low[std::size_t(t)] = lowSum / (sum + 1e-10);
        high[std::size_t(t)] = highSum / (sum + 1e-10);
        double peaks = 0;
        // Works on the log-scaled values and counts just the bands that stand above the average of
        // their neighbours. The edge bands lack one, hence the divisor bands - 2.
        for (int b = 1; b + 1 < bands; ++b) peaks += std::max(0.0, v(b, t) - 0.5 * (v(b - 1, t) + v(b + 1, t)));
        contrast[std::size_t(t)] = peaks / (bands - 2);
        // The first frame has no predecessor, so flux and correlation hold n - 1 entries and entry
        // i belongs to frame i + 1.
        if (t >= 1) {
            double rise = 0;
            double meanNow = 0;
            double meanBefore = 0;
            for (int b = 0; b < bands; ++b) {
                rise += std::max(0.0, v(b, t) - v(b, t - 1));
                meanNow += v(b, t);
                meanBefore += v(b, t - 1);
            }
            flux.push_back(rise / bands);
            meanNow /= bands;
            meanBefore /= bands;
            double cross = 0;
            double now2 = 0;
            double before2 = 0;
            for (int b = 0; b < bands; ++b) {
                const double a = v(b, t) - meanNow;
                const double c = v(b, t - 1) - meanBefore;
                cross += a * c;
                now2 += a * a;
                before2 += c * c;
            }
            // Pearson correlation of the two frames. The addend makes it 0 when either frame has
            // the same value in all bands.
            correlation.push_back(cross / (std::sqrt(now2 * before2) + 1e-9));
        }
    }

    double stationarity = 0;
    for (int b = 0; b < bands; ++b) {
        std::vector<double> band(frameCount);
        for (int t = 0; t < n; ++t) band[std::size_t(t)] = v(b, t);
        stationarity += spreadOf(band);
    }
    stationarity /= bands;

    const double fluxMean = meanOf(flux);
    const double fluxSpread = spreadOf(flux);
    int onsets = 0;
    // The uneven comparisons count a plateau once, at its end: in 0, 0, 0, 9, 9, 0 the threshold
    // is about 7.2 and just the second 9 counts.
    for (std::size_t i = 1; i + 1 < flux.size(); ++i)
        if (flux[i] > fluxMean + fluxSpread && flux[i] >= flux[i - 1] && flux[i] > flux[i + 1]) ++onsets;

    std::vector<double> sortedLevel = level;
    std::sort(sortedLevel.begin(), sortedLevel.end());
    // With n = 100 this is entry 89 of the ascending levels. Levels are natural logs of energy, so
    // the ln 100 below, about 4.6, is the 20 dB distance.
    const double loud = sortedLevel[std::size_t(double(n - 1) * 0.9)];
    const double pauses =
        double(std::count_if(level.begin(), level.end(), [&](double l) { return l < loud - std::log(100.0); })) / n;

    const auto modulation = levelModulation(level);
    double periodicity = 0;
    {
        std::vector<double> centred(flux.size());
        for (std::size_t i = 0; i < flux.size(); ++i) centred[i] = flux[i] - fluxMean;
        double zero = 0;
        for (double c : centred) zero += c * c;
        // Each lag is divided by the energy of the whole curve, and negative results lose to the
        // starting 0. Windows under 27 frames never enter the loop and give 0.
        for (std::size_t lag = 25; lag <= 100 && lag < centred.size(); ++lag) {
            double r = 0;
            for (std::size_t i = lag; i < centred.size(); ++i) r += centred[i] * centred[i - lag];
            periodicity = std::max(periodicity, r / (zero + 1e-12));
        }
    }

    // The order is the contract: the model's layers address these values by position, so moving
    // one silently feeds it to the wrong weights.
    const double values[count] = {meanOf(level),
                                  spreadOf(level),
                                  bandShare(modulation, n, 3, 6, 0.5, 20),
                                  fluxMean,
                                  fluxSpread,
                                  onsets * framesPerSecond / n,
                                  meanOf(flatness),
                                  meanOf(contrast),
                                  stationarity,
                                  meanOf(centroid),
                                  spreadOf(centroid),
                                  meanOf(low),
                                  meanOf(high),
                                  pauses,
                                  meanOf(correlation),
                                  bandShare(modulation, n, 1, 3, 0.5, 20),
                                  periodicity};
    // A NaN or infinity becomes 0 here, otherwise it could spread through a dense layer into all
    // outputs.
    for (int i = 0; i < count; ++i) features[std::size_t(i)] = std::isfinite(values[i]) ? float(values[i]) : 0.0f;
    return features;
}

}  // namespace tarvello::AudioSignalFeatures
