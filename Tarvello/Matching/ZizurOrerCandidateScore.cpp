/*
 * Rates how well a moment in the music would serve as the anchor of a bed of a given length. The
 * final score blends what happens at that moment (novelty, lift, attack, voices) with how the
 * following window holds up and ends. Helpers return a neutral 0.5 where the music gives too
 * little to judge, so missing information neither wins nor rules out a moment. Frame positions
 * come from the energy curve's length, and the averaging helper clips its range to the curve it
 * reads.
 */
#include <algorithm>
#include <cmath>

#include "Tarvello/Matching/ZizurOrerPlan.h"

namespace tarvello {

// Rounds down and clamps to the energy curve. An empty curve also gives 0, so callers must check
// bounds before indexing with the result.
std::int64_t ZizurOrerPlan::frameOf(const ZizurOrerAnalysis& a, double t) {
    const auto n = std::int64_t(a.energy.size());
    return std::max<std::int64_t>(std::min<std::int64_t>(std::int64_t(t * a.frameRate), n - 1), 0);
}

bool ZizurOrerPlan::insideVocalPhrase(const ZizurOrerAnalysis& a, double t) {
    return std::any_of(a.vocalPhrases.begin(), a.vocalPhrases.end(),
                       [t](const ClosedSecondsRange& p) { return p.lower <= t && t <= p.upper; });
}

bool ZizurOrerPlan::atVocalEntry(const ZizurOrerAnalysis& a, double t) {
    return std::any_of(a.vocalPhrases.begin(), a.vocalPhrases.end(),
                       [t](const ClosedSecondsRange& p) { return std::abs(p.lower - t) <= 0.06; });
}

namespace {

// 0 inside a sung phrase (unless a short bed lands on the entry), less just
// before a voice starts or just after one ended.
double vocalMeasure(const ZizurOrerAnalysis& a, double c, double x) {
    // Both tests must hold, so a short bed gets 0.85 only from the entry itself up to 0.06 s after
    // it. A moment just before the entry falls to the next line and gets 0.4.
    if (ZizurOrerPlan::insideVocalPhrase(a, c)) return x < 12.5 && ZizurOrerPlan::atVocalEntry(a, c) ? 0.85 : 0.0;
    if (const auto next = a.timeToNextVocalPhrase(c); next && *next < 0.3) return 0.4;
    if (const auto since = a.timeSinceVocalPhraseEnd(c); since && *since < 0.7) return 0.6;
    return 1.0;
}

constexpr double contourTemplate[16] = {0.55, 0.70, 0.85, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.8};
// The mean of the sixteen values above: 14.9 / 16. It has to be recalculated whenever the template
// changes, or the correlation in contourScore is skewed.
constexpr double contourMean = 0.93125;

}  // namespace

// Averages the half-open range from…to after clipping it to the curve and to limit. A range with
// nothing left gives 0, which lets callers ask for frames before the start or past the end.
double ZizurOrerPlan::meanValue(const std::vector<float>& values, std::int64_t from, std::int64_t to,
                                std::int64_t limit) {
    const auto s = std::max<std::int64_t>(from, 0);
    const auto e = std::min({to, limit, std::int64_t(values.size())});
    if (s >= e) return 0;
    float sum = 0;
    for (auto i = s; i < e; ++i) sum += values[std::size_t(i)];
    return double(sum) / double(e - s);
}

double ZizurOrerPlan::percentile85(const std::vector<float>& values) {
    if (values.empty()) return 0;
    std::vector<float> sorted(values);
    std::sort(sorted.begin(), sorted.end());
    const auto n = sorted.size();
    // Takes the value at rank 0.85 n, without interpolation: index 85 of 100 sorted values. The
    // cap keeps the index inside the list.
    return sorted[std::min(n - 1, std::size_t(double(n) * 0.85))];
}

// Compares the 1.5 s on each side of the window's end. Music that drops by more than 15 % there
// makes a natural ending (0.75), music that grows by more than 25 % sounds cut off (0.25), and
// anything between stays at 0.5.
double ZizurOrerPlan::endingScore(const ZizurOrerAnalysis& a, const std::optional<PhraseMap>& phraseMap, double t) {
    if (t > a.duration + 0.05) return 0.5;
    const auto n = std::int64_t(a.energy.size());
    const auto g = frameOf(a, t);
    const auto h = std::int64_t(a.frameRate * 1.5);
    const double before = meanValue(a.energy, std::max<std::int64_t>(g - h, 0), std::min(g, n), n);
    const double after = meanValue(a.energy, g, std::min(g + h, n), n);
    const bool grows = after > before * 1.25;
    const bool falls = after < before * 0.85;
    double score = 0.5;
    if (grows && !falls) score = 0.25;
    else if (falls && !grows) score = 0.75;
    if (insideVocalPhrase(a, t)) score -= 0.3;
    if (phraseMap && a.barDuration > 0.3) {
        // Position counted in phrases, so a whole number is a phrase boundary. With 2 s bars and
        // 4-bar phrases, the 0.15 tolerance is 1.2 s either way.
        const double y = ((t - a.firstDownbeat) / a.barDuration - phraseMap->phase) / phraseMap->period;
        if (std::abs(y - std::round(y)) < 0.15) score += phraseMap->confidence * 0.25;
    }
    return std::clamp(score, 0.0, 1.0);
}

// Compares the onset curve with itself one beat later, over about 4 s each side of t. A steady
// pulse brings the ratio near 1. At 100 frames a second, a 0.5 s beat means a lag of 50 frames.
double ZizurOrerPlan::periodicity(const ZizurOrerAnalysis& a, bool rhythmic, double t) {
    const double b = a.beatDuration;
    if (!(b > 0.1) || !rhythmic) return 0.5;
    const auto lag = std::int64_t(std::llround(b * a.frameRate));
    if (lag < 2) return 0.5;
    const auto centre = frameOf(a, t);
    const auto half = std::int64_t(a.frameRate * 4);
    const auto& o = a.onsetEnvelope;
    const auto from = std::max<std::int64_t>(centre - half, 0);
    // Stops one lag short of the curve's end so that i + lag stays a valid index.
    const auto to = std::min<std::int64_t>(centre + half, std::int64_t(o.size()) - lag);
    if (from >= to) return 0.5;
    double num = 0, den = 0;
    for (auto i = from; i < to; ++i) {
        num += double(o[std::size_t(i)]) * double(o[std::size_t(i + lag)]);
        den += double(o[std::size_t(i)]) * double(o[std::size_t(i)]);
    }
    if (!(den > 1e-9)) return 0.3;
    return std::clamp(num / den, 0.0, 1.0);
}

double ZizurOrerPlan::phraseAlignmentBonus(int period, int phase, const ZizurOrerAnalysis& a, double t,
                                           double confidence) {
    if (!(a.barDuration > 0.3) || period <= 0) return 0;
    const auto k = std::int64_t(std::llround((t - a.firstDownbeat) / a.barDuration));
    // The double modulo keeps bars before the first downbeat in range. With period 4 and phase 1,
    // bar 5 gives 0 and the full bonus, while bars 3 and -1 both give 2, half a phrase, and 0.3 of
    // it.
    const auto r = (((k - phase) % period) + period) % period;
    if (r == 0) return confidence;
    if (r == period / 2) return confidence * 0.3;
    return 0;
}

// Correlates the window's energy, in sixteen slices, with a shape that rises early, holds and
// eases at the end. Only the shape counts, not the loudness. The result maps -1…1 onto 0…1, and a
// flat or very short window gives 0.5.
double ZizurOrerPlan::contourScore(const ZizurOrerAnalysis& a, double t0, double t1) {
    const auto n = std::int64_t(a.energy.size());
    const auto s = frameOf(a, t0);
    const auto end = std::min(frameOf(a, t1) + 1, n);
    const auto frames = end - s;
    if (frames < 16) return 0.5;
    double v[16];
    double total = 0;
    for (int i = 0; i < 16; ++i) {
        // Integer bounds let neighbouring slices meet without gap or overlap. For 20 frames, slice
        // 2 covers frame 2 and slice 3 covers frames 3 and 4.
        const auto from = s + i * frames / 16;
        const auto to = s + (i + 1) * frames / 16;
        float sum = 0;
        for (auto j = from; j < to; ++j) sum += a.energy[std::size_t(j)];
        v[i] = double(sum) / double(std::max<std::int64_t>(to - from, 1));
        total += v[i];
    }
    const double m = total * 0.0625;
    double num = 0, vv = 0, tt = 0;
    for (int i = 0; i < 16; ++i) {
        num += (v[i] - m) * (contourTemplate[i] - contourMean);
        vv += (v[i] - m) * (v[i] - m);
        tt += (contourTemplate[i] - contourMean) * (contourTemplate[i] - contourMean);
    }
    const double den = std::sqrt(vv * tt);
    if (!(den > 1e-9)) return 0.5;
    return (num / den + 1) * 0.5;
}

double ZizurOrerPlan::candidateScore(const ZizurOrerAnalysis& a, bool precise, bool rhythmic,
                                     const std::optional<PhraseMap>& phraseMap,
                                     const std::optional<RepetitionMap>& repetition, double c, double x, double e85,
                                     double o85) {
    const auto n = std::int64_t(a.energy.size());
    const double fps = a.frameRate;
    const double span = std::min(std::max(a.duration - c, 0.0), x);
    const double windowEnd = c + span;
    const auto s = frameOf(a, c);
    // At least one frame long, even for a candidate at the very end of the track.
    const auto e = std::max(std::min<std::int64_t>(std::int64_t(windowEnd * fps), n - 1), s + 1);
    // The first three seconds nearly silent: no hook.
    if (meanValue(a.energy, s, s + std::int64_t(3 * fps), n) < e85 * 0.06) return 0;

    const auto w2 = std::int64_t(2 * fps);
    const double energyScale = std::max(e85, 1e-9);
    const double level = std::min(meanValue(a.energy, s, e, n) / energyScale, 1.0);
    const double onset8 = meanValue(a.onsetEnvelope, s, std::min(s + std::int64_t(8 * fps), e), n);
    const double lift =
        std::clamp((meanValue(a.energy, s, s + w2, n) - meanValue(a.energy, s - w2, s, n)) / energyScale, 0.0, 1.0);
    const double attack = std::min(meanValue(a.onsetEnvelope, s, s + w2, n) / std::max(o85, 1e-9), 1.0);
    const double nov = s < std::int64_t(a.novelty.size()) ? double(a.novelty[std::size_t(s)]) : 0.0;
    double bandLift = 0;
    // In a very quiet window a tiny change would already pass the 1.3 ratio, so band entries count
    // only above this level.
    if (level > 0.15)
        for (const auto* band : {&a.lowBand, &a.midBand, &a.highBand})
            if (meanValue(*band, s, s + w2, n) > 1.3 * meanValue(*band, s - w2, s, n) + 1e-9) bandLift += 1.0 / 3;
    // In rhythmic music, a first 8 s with hardly any onsets cuts the whole score to about a third.
    const double gate = rhythmic && onset8 < o85 * 0.25 ? 0.35 : 1.0;
    const double vocal = vocalMeasure(a, c, x);
    const double change = std::min(nov * 0.5 + bandLift * 0.3 + lift * 0.2, 1.0);
    const double ending = endingScore(a, phraseMap, windowEnd);
    const double steady = periodicity(a, rhythmic, c);

    double sum = 0;
    // Each of the two weight sets adds up to 1, which keeps scores comparable; a changed weight
    // needs a matching change elsewhere in its set.
    if (precise && repetition) {
        sum = 0.18 * nov + 0.13 * bandLift + 0.15 * level + 0.065 * lift + 0.065 * attack +
              0.115 * (change + vocal) / 2 + 0.08 * ending + 0.035 * steady + 0.12 * repetition->score(c) +
              0.06 * contourScore(a, c, windowEnd);
    } else {
        sum = 0.22 * nov + 0.16 * bandLift + 0.18 * level + 0.08 * lift + 0.08 * attack + 0.14 * (change + vocal) / 2 +
              0.10 * ending + 0.04 * steady;
    }
    double bonus = 0;
    if (phraseMap) {
        bonus = 0.12 * phraseAlignmentBonus(phraseMap->period, phraseMap->phase, a, c, phraseMap->confidence);
    } else if (a.barDuration > 0.3 && a.gridConfidence > 0.15) {
        const auto k = std::int64_t(std::llround((c - a.firstDownbeat) / a.barDuration));
        // Without a phrase map, every eighth bar from the first downbeat is favoured, and every
        // fourth one less so.
        bonus = k % 8 == 0 ? 0.1 : k % 4 == 0 ? 0.06 : 0.0;
    }
    // A start inside a sung phrase is ruled out however strong its other marks are.
    if (!(vocal > 0.01)) return 0;
    return gate * (sum + bonus);
}

}  // namespace tarvello
