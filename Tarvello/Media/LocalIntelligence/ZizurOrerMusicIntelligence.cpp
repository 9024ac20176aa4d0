/*
 * Studies the bar structure of a finished analysis: which beat really starts the bar, which bars
 * return elsewhere, and whether bars group in eights or fours. study corrects the downbeat on its
 * own copy first and then builds the repetition map from that copy, so the map follows the moved
 * bars. phraseMap is a separate call and uses the grid of whatever analysis it is given. Harmony
 * is compared through the normalized vectors of spanChromaFeature, and weak grids or unclear
 * patterns give an empty result instead of a guess.
 */
#include "Tarvello/Media/LocalIntelligence/ZizurOrerMusicIntelligence.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarvello::ZizurOrerMusicIntelligence {

namespace {

// For two vectors from spanChromaFeature this is their correlation, from -1 to 1. Extra entries in
// the longer vector are ignored.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace

std::vector<double> meanChroma(const ZizurOrerAnalysis& analysis, double t0, double t1) {
    std::vector<double> mean(12, 0.0);
    const auto frames = std::int64_t(analysis.chroma.size() / 12);
    if (frames == 0) return mean;
    // The span covers at least one frame, even when it is empty or lies past the end. At 93.75
    // frames a second, 2.0 to 2.5 s averages frames 187 to 233.
    const auto s = std::max<std::int64_t>(std::min<std::int64_t>(std::int64_t(t0 * analysis.frameRate), frames - 1), 0);
    auto e = std::min<std::int64_t>(std::int64_t(t1 * analysis.frameRate), frames);
    e = std::max(e, s + 1);
    for (std::int64_t i = s; i < e; ++i)
        for (int p = 0; p < 12; ++p) mean[std::size_t(p)] += analysis.chroma[std::size_t(12 * i + p)];
    for (double& v : mean) v /= double(e - s);
    return mean;
}

std::vector<double> spanChromaFeature(const ZizurOrerAnalysis& analysis, double t0, double t1) {
    auto feature = meanChroma(analysis, t0, t1);
    // The logarithm keeps one loud pitch class from deciding the whole comparison.
    for (double& v : feature) v = std::log(std::max(v, 0.0) * 10 + 1);
    const double mean = std::accumulate(feature.begin(), feature.end(), 0.0) / 12;
    // Removing the mean leaves the shape of the harmony without its overall level.
    for (double& v : feature) v -= mean;
    const double norm = std::sqrt(dot(feature, feature));
    // A flat or silent span has no shape and becomes all 0, so it correlates with nothing.
    for (double& v : feature) v = norm > 1e-9 ? v / norm : 0.0;
    return feature;
}

DownbeatShift estimateDownbeatShift(const ZizurOrerAnalysis& a) {
    const double b = a.beatDuration;
    if (!(b > 0.1)) return {};
    double t0 = a.firstDownbeat;
    while (t0 - b >= 0) t0 -= b;
    std::vector<double> beats;
    // Starts at the earliest beat of the grid that is not negative and stops where a whole beat no
    // longer fits. Each time is computed from the index, so no drift builds up.
    for (double t = t0; t < a.duration - b; t = t0 + double(beats.size()) * b) beats.push_back(t);
    // Sixteen beats give each of the four bar positions at least four samples.
    if (beats.size() < 16) return {};

    const auto n = std::int64_t(a.energy.size());
    std::vector<double> harmonic(beats.size(), 0.0), bass(beats.size(), 0.0);
    std::vector<double> previous;
    for (std::size_t k = 0; k < beats.size(); ++k) {
        const double t = beats[k];
        auto c = spanChromaFeature(a, t, t + b);
        // 0 for the same harmony as the beat before, up to 2 for the opposite shape. The first
        // beat has nothing to compare with and stays 0.
        if (k > 0) harmonic[k] = 1 - dot(c, previous);
        previous = std::move(c);
        const auto s = std::clamp<std::int64_t>(std::int64_t(t * a.frameRate), 0, std::max<std::int64_t>(n - 1, 0));
        auto e = std::min<std::int64_t>(std::int64_t((t + b) * a.frameRate), n - 1);
        e = std::max(e, s + 1);
        double sum = 0;
        std::int64_t count = 0;
        for (std::int64_t i = s; i < e && i < std::int64_t(a.lowBand.size()); ++i, ++count) sum += a.lowBand[std::size_t(i)];
        bass[k] = count > 0 ? sum / double(e - s) : 0.0;
    }
    // The bar position, counted from t0, that the analysis took as its downbeat. With a downbeat
    // at 1.2 s and beats of 0.5 s, t0 is 0.2 s and the position 2; the added 0.5 rounds to the
    // nearest beat.
    const int analysisPhase = int(std::int64_t((a.firstDownbeat - t0) / b + 0.5) % 4);
    double h[4] = {}, l[4] = {};
    int counts[4] = {};
    for (std::size_t k = 0; k < beats.size(); ++k) {
        h[k % 4] += harmonic[k];
        l[k % 4] += bass[k];
        ++counts[k % 4];
    }
    for (int p = 0; p < 4; ++p) {
        h[p] = counts[p] ? h[p] / counts[p] : 0;
        l[p] = counts[p] ? l[p] / counts[p] : 0;
    }
    const double hMax = std::max(*std::max_element(h, h + 4), 1e-9);
    const double lMax = std::max(*std::max_element(l, l + 4), 1e-9);
    double score[4];
    // Each measure is scaled by its own maximum first, as bass power and harmonic change have
    // unrelated units. Harmony changes weigh more than bass.
    for (int p = 0; p < 4; ++p) score[p] = 0.6 * (h[p] / hMax) + 0.4 * (l[p] / lMax);
    int order[4] = {0, 1, 2, 3};
    std::stable_sort(order, order + 4, [&](int x, int y) { return score[x] > score[y]; });
    // The shift always goes forward, 0 to 3 beats: from position 2 to position 1 is 3, not -1.
    const int shift = ((order[0] - analysisPhase) % 4 + 4) % 4;
    // Twice the winner's relative lead over the runner-up: 0.9 against 0.72 gives 0.4, just enough
    // for study to apply a shift.
    const double confidence =
        std::clamp((score[order[0]] - score[order[1]]) / std::max(score[order[0]], 1e-9) * 2, 0.0, 1.0);
    return {shift, confidence};
}

std::optional<RepetitionMap> repetitionMap(const ZizurOrerAnalysis& a) {
    if (!(a.barDuration > 0.3) || !(a.gridConfidence > 0.2) || a.chroma.empty()) return std::nullopt;
    const auto bars = a.barStarts();
    const auto n = std::int64_t(bars.size());
    if (n < 14) return std::nullopt;
    std::vector<std::vector<double>> features;
    features.reserve(bars.size());
    for (double start : bars) features.push_back(spanChromaFeature(a, start, start + a.barDuration));
    // Mean correlation of two runs of four bars, so one chance match of a single bar is not
    // enough. Both runs must lie fully inside the piece, which the callers check.
    const auto block = [&](std::int64_t j, std::int64_t other) {
        double sum = 0;
        for (int m = 0; m < 4; ++m) sum += dot(features[std::size_t(j + m)], features[std::size_t(other + m)]);
        return 0.25 * sum;
    };
    // Limits the lag to 400 bars, so very long pieces do not compare every bar with every other.
    const std::int64_t window = std::min<std::int64_t>(n, 404);
    const std::int64_t last = window - 4;  // the largest lag
    std::vector<double> scores(bars.size(), 0.0);
    std::vector<double> sim(std::size_t(std::max<std::int64_t>(last + 1, 0)), 0.0);
    // The last three bars begin no full run of four and keep the score 0.
    for (std::int64_t j = 0; j <= n - 4; ++j) {
        std::fill(sim.begin(), sim.end(), 0.0);
        // From lag 6 on, the two runs cannot overlap and have at least two bars between them.
        for (std::int64_t lag = 6; lag <= last; ++lag) {
            double value = j + lag + 4 <= n ? std::max(block(j, j + lag), 0.0) : 0.0;
            // Looking back as well as ahead lets both the first and the last appearance of a
            // section score.
            if (j - lag >= 0) value = std::max(value, block(j, j - lag));
            sim[std::size_t(lag)] = value;
        }
        double sum = 0;
        for (std::int64_t lag = 6; lag <= last; ++lag) {
            const double value = sim[std::size_t(lag)];
            if (!(value > 0.8)) continue;
            bool peak = true;
            // Only the best lag within three bars counts. The tiny tolerance lets equal neighbours
            // pass; the first of them is counted and then erases the rest.
            for (std::int64_t other = lag - 3; other <= std::min(lag + 3, last) && peak; ++other)
                if (other >= 6 && sim[std::size_t(other)] > value + 1e-12) peak = false;
            if (!peak) continue;
            // Similarity 0.8 adds nothing, 0.92 adds 0.8, and 0.95 or more adds 1.
            sum += std::min((value - 0.8) / 0.15, 1.0);
            // One repetition counts once, not again at the neighbouring lags.
            for (std::int64_t other = std::max<std::int64_t>(lag - 3, 6); other <= std::min(lag + 3, last); ++other)
                sim[std::size_t(other)] = -1;
        }
        // Three full repetitions reach the top score; two give about 0.67.
        scores[std::size_t(j)] = std::min(sum / 3, 1.0);
    }
    std::vector<double> sorted(scores);
    std::sort(sorted.begin(), sorted.end());
    const auto q = std::size_t(n / 4);
    const double top = std::accumulate(sorted.end() - std::ptrdiff_t(q), sorted.end(), 0.0) / double(q);
    const double bottom = std::accumulate(sorted.begin(), sorted.begin() + std::ptrdiff_t(q), 0.0) / double(q);
    // High only when some bars repeat clearly and others do not: top quarter 0.8 and bottom
    // quarter 0.6 give 0.8 × 0.8 = 0.64. A piece that repeats evenly throughout tells no bars
    // apart and falls below the limit.
    const double confidence = std::clamp(top, 0.0, 1.0) * std::clamp((top - bottom) * 4, 0.0, 1.0);
    if (!(confidence > 0.25)) return std::nullopt;
    return RepetitionMap{std::move(scores), confidence, bars.front(), a.barDuration};
}

double RepetitionMap::score(double t) const {
    if (!(barDuration > 0.1) || barScores.empty()) return 0;
    // Takes the bar start nearest to t, not the bar containing it: with bars of 2 s from 1.0 s,
    // 4.2 s reads bar 2. Times outside the piece read the first or last bar.
    const auto index = std::clamp<std::int64_t>(std::llround((t - firstBarStart) / barDuration), 0,
                                                std::int64_t(barScores.size()) - 1);
    return barScores[std::size_t(index)];
}

MusicStudy study(const ZizurOrerAnalysis& a) {
    MusicStudy result;
    result.analysis = a;
    if (a.barDuration > 0.3 && a.gridConfidence > 0.2 && !a.chroma.empty()) {
        const auto estimate = estimateDownbeatShift(a);
        if (estimate.confidence >= 0.35 && estimate.shift != 0) {
            // Folded back into the first bar: 1.8 s plus three beats of 0.5 s is 3.3 s, which
            // becomes 1.3 s with 2 s bars.
            result.analysis.firstDownbeat =
                std::max(0.0, std::fmod(a.firstDownbeat + a.beatDuration * estimate.shift, a.barDuration));
            result.downbeatShiftBeats = estimate.shift;
        }
        // Kept even when no shift was applied.
        result.downbeatConfidence = estimate.confidence;
    }
    result.repetition = repetitionMap(result.analysis);
    return result;
}

std::optional<PhraseMap> phraseMap(const ZizurOrerAnalysis& a) {
    if (!(a.barDuration > 0.3) || !(a.gridConfidence > 0.2)) return std::nullopt;
    const auto bars = a.barStarts();
    const auto n = std::int64_t(bars.size());
    if (n < 8) return std::nullopt;
    // Novelty is averaged over an eighth of a bar on either side of the bar start, so a change
    // that is slightly early or late still counts.
    const auto w = std::max<std::int64_t>(std::int64_t(a.barDuration * a.frameRate * 0.125), 1);
    const auto frames = std::int64_t(a.energy.size());
    const auto count = std::int64_t(a.novelty.size());
    std::vector<double> v(bars.size(), 0.0);
    for (std::size_t k = 0; k < bars.size(); ++k) {
        const auto f = std::clamp<std::int64_t>(std::int64_t(bars[k] * a.frameRate), 0, std::max<std::int64_t>(frames - 1, 0));
        const auto from = std::clamp<std::int64_t>(f - w, 0, count);
        const auto to = std::clamp<std::int64_t>(f + w, 0, count);
        if (from >= to) continue;
        double sum = 0;
        for (auto i = from; i < to; ++i) sum += a.novelty[std::size_t(i)];
        v[k] = sum / double(to - from);
    }
    std::optional<PhraseMap> best;
    double bestRatio = 0;
    // Eight is tried first and a later candidate must be strictly better, so a tie goes to the
    // longer phrase. A period has to fit at least twice: eight needs 16 bars.
    for (int period : {8, 4}) {
        if (2 * period > n) continue;
        for (int phase = 0; phase < period; ++phase) {
            double startSum = 0, innerSum = 0;
            int starts = 0, inner = 0;
            for (std::int64_t k = 0; k < n; ++k) {
                // The second modulo keeps the result positive for bars before the phase: k = 0
                // with phase 3 and period 4 gives 1, not -3.
                if ((((k - phase) % period) + period) % period == 0) {
                    startSum += v[std::size_t(k)];
                    ++starts;
                } else {
                    innerSum += v[std::size_t(k)];
                    ++inner;
                }
            }
            if (starts < 2 || inner < 1) continue;
            // How much stronger the changes are at phrase starts than at the bars in between.
            const double ratio = (startSum / starts) / std::max(innerSum / inner, 1e-9);
            if (!best || ratio > bestRatio) {
                best = PhraseMap{period, phase, 0};
                bestRatio = ratio;
            }
        }
    }
    if (!best || !(bestRatio > 1.25)) return std::nullopt;
    // A ratio of 2 gives 0.5, and 3 or more gives 1.
    best->confidence = std::min((bestRatio - 1) * 0.5, 1.0);
    return best;
}

}  // namespace tarvello::ZizurOrerMusicIntelligence
