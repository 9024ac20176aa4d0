/*
 * Decides where in the music a bed starts, how long it fades at each end and which moment serves
 * as its anchor. Bar starts, or plain seconds where there are none, are scored and sorted, and the
 * best one that fits becomes the anchor. A start is then chosen some beats or bars ahead of it,
 * moved back if the music would run out, snapped to a nearby onset and, in the precise quality,
 * shifted so that beats meet picture cuts. The fades come last because they depend on the final
 * start. All times are seconds in the music, except the cuts, which count from the start of the
 * bed.
 */
#include "Tarvello/Matching/ZizurOrerPlan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/Text/PlainNumbers.h"

namespace tarvello {

namespace {

constexpr double onsetLatency = 0.026666666666666665;  // 2.5 analysis frames

// Limits for the music heard before the anchor: the bar counts that earn a bonus, and the
// preferred and longest lead-in in seconds.
struct LeadInTier {
    int minimumBars;
    int maximumBars;
    double preferred;
    double maximum;
};

// Longer beds can afford a longer run-up. A 30 s bed prefers one or two bars and at least 1.5 s,
// with 4 s at most; a 6 s bed should begin almost on its anchor.
LeadInTier tierFor(double x) {
    if (x < 7.5) return {0, 0, 0, 0.5};
    if (x < 12.5) return {0, 0, 0, 1.0};
    if (x < 22.5) return {1, 1, 1.0, 2.5};
    if (x < 75) return {1, 2, 1.5, 4.0};
    return {2, 2, 2.0, 6.0};
}

bool inPhrase(const ZizurOrerAnalysis& a, double t) { return ZizurOrerPlan::insideVocalPhrase(a, t); }
bool atPhraseEntry(const ZizurOrerAnalysis& a, double t) { return ZizurOrerPlan::atVocalEntry(a, t); }

// An absent value counts as not below, so music without a neighbouring phrase passes as free of
// voices.
bool below(const std::optional<double>& value, double limit) { return value && *value < limit; }

// How free a start is of voices: high away from them, negative inside a phrase.
double vocalClass(const ZizurOrerAnalysis& a, double s, double x) {
    if (inPhrase(a, s)) return x < 12.5 && atPhraseEntry(a, s) ? 0.8 : -0.05;
    if (below(a.timeToNextVocalPhrase(s), 0.3)) return 0.35;
    if (below(a.timeSinceVocalPhraseEnd(s), 0.7)) return 0.55;
    return 0.95;
}

// A cut alignment may move the start only where it is no worse for the voices.
bool shiftAccepted(const ZizurOrerAnalysis& a, double moved, double x, double current) {
    // Each limit lies just above the value vocalClass gives the same situation. A start rated 0.95
    // may therefore move only to another free spot, while one rated 0.55 may also land shortly
    // after a phrase. Changing a value in one function means checking the other.
    if (inPhrase(a, moved)) return x < 12.5 && atPhraseEntry(a, moved) ? current <= 0.85 : current <= 0;
    if (below(a.timeToNextVocalPhrase(moved), 0.3)) return current <= 0.4;
    if (below(a.timeSinceVocalPhraseEnd(moved), 0.7)) return current <= 0.6;
    return true;
}

std::string formatted(const char* format, double value) {
    char text[64];
    plainSnprintf(text, sizeof text, format, value);
    return text;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " / " : "") + parts[i];
    return text;
}

}  // namespace

// Tries the anchor itself, then one beat, one bar and two bars before it, and keeps the best
// rated. With 2 s bars and a 30 s bed, both bar offsets earn 1.6 before voices and candidates
// count, against 0.4 for starting on the anchor or one 0.5 s beat earlier.
double ZizurOrerPlan::chooseStart(const ZizurOrerAnalysis& a, int minimumBars, int maximumBars,
                                  const std::vector<Candidate>& candidates, double anchor, double preferredLeadIn,
                                  double maximumLeadIn, double x) {
    const double room = a.duration - 0.05;
    std::vector<double> offsets{0};
    if (a.beatDuration > 0.1) offsets.push_back(a.beatDuration);
    if (a.barDuration > 0.3) {
        offsets.push_back(a.barDuration);
        offsets.push_back(2 * a.barDuration);
    }
    std::optional<double> best;
    double bestValue = 0;
    for (double g : offsets) {
        // The 0.15 s of slack lets a bar slightly longer than the limit still take part.
        if (g > maximumLeadIn + 0.15) continue;
        double value = g >= preferredLeadIn - 0.15 ? 1.0 : 0.4;
        if (a.barDuration > 0.3) {
            const double bars = g / a.barDuration;
            const double n = std::round(bars);
            if (std::abs(bars - n) <= 0.1 && n >= minimumBars && n <= maximumBars) value += 0.6;
        }
        const double s = std::max(anchor - g, 0.0);
        // The voice terms are vocalMeasure's values times 1.2, so a start clear of voices can
        // outweigh the bar bonus.
        if (inPhrase(a, s)) value += x < 12.5 && atPhraseEntry(a, s) ? 1.02 : 0.0;
        else if (below(a.timeToNextVocalPhrase(s), 0.3)) value += 0.48;
        else if (below(a.timeSinceVocalPhraseEnd(s), 0.7)) value += 0.72;
        else value += 1.2;
        const Candidate* nearest = nullptr;
        for (const auto& candidate : candidates)
            if (!nearest || std::abs(candidate.time - s) < std::abs(nearest->time - s)) nearest = &candidate;
        // Candidates arrive sorted by score and the comparison above is strict, so of two equally
        // near ones the better rated counts.
        if (nearest && std::abs(nearest->time - s) < std::max(a.beatDuration * 0.5, 0.2)) value += 0.5 * nearest->score;
        // A heavy penalty rather than a ban: if every offset overruns the track, one is still
        // returned and make moves it.
        if (room < x + s) value -= 2;
        // On equal values the shorter lead-in stays, as the offsets are tried in rising order of a
        // usual grid.
        if (!best || value > bestValue) {
            best = s;
            bestValue = value;
        }
    }
    double result = best.value_or(anchor);
    // An anchor on a half bar or a lead-in of one beat would start off the grid, so the result
    // goes to the nearest bar line once the grid is trusted enough.
    if (a.barDuration > 0.3 && a.gridConfidence > 0.1)
        result = a.firstDownbeat + a.barDuration * std::round((result - a.firstDownbeat) / a.barDuration);
    return std::max(result, 0.0);
}

// Moves t to the strongest onset within a quarter beat on either side, or returns it unchanged
// when there is no usable beat, no clear peak or a voice about to enter.
double ZizurOrerPlan::fineSnap(const ZizurOrerAnalysis& a, double t) {
    const double b = a.beatDuration;
    if (!(b > 0.1)) return t;
    const auto& onset = a.onsetEnvelope;
    // The onset curve is read this much earlier than the sounding time, and the same amount is
    // added back once the peak is found.
    const double d = t - onsetLatency;
    const auto first = ZizurOrerPlan::frameOf(a, std::max(d - b / 4, 0.0));
    const auto last = std::min(ZizurOrerPlan::frameOf(a, d + b / 4), std::int64_t(onset.size()) - 1);
    if (first >= last) return t;
    auto peak = first;
    for (auto i = first; i <= last; ++i)
        if (onset[std::size_t(i)] > onset[std::size_t(peak)]) peak = i;
    if (!(onset[std::size_t(peak)] > 0.15f)) return t;
    double position = double(peak);
    if (peak >= 1 && peak + 1 < std::int64_t(onset.size())) {
        const double left = onset[std::size_t(peak - 1)], centre = onset[std::size_t(peak)],
                     right = onset[std::size_t(peak + 1)];
        // A parabola through the peak and its neighbours finds the position between frames. For
        // 0.4, 1.0 and 0.6 the curvature is -1 and the peak moves 0.1 frame towards the higher
        // right side. The curvature test also avoids dividing by zero on a flat top.
        const double curvature = left - 2 * centre + right;
        if (curvature < 0) position += std::clamp((left - right) * 0.5 / curvature, -0.5, 0.5);
    }
    const double w = position / a.frameRate + onsetLatency;
    if (below(a.timeToNextVocalPhrase(w), 0.15)) return t;  // would land on a vocal entry
    return std::max(w, 0.0);
}

// Finds how much earlier the music should start so that its beats fall on the picture's cuts. With
// a 0.5 s beat, a first downbeat at 0, a start of 10 s and one cut at 1.1 s, the cut meets the
// music at 11.1 s; a shift of 0.1 s puts it on the beat at 11.0 s.
std::optional<double> ZizurOrerPlan::beatOnCutShift(const std::vector<double>& cuts, const ZizurOrerAnalysis& a,
                                                    double start, double x) {
    const double beat = a.beatDuration;
    if (!(beat > 0.1) || !(a.gridConfidence >= 0.3)) return std::nullopt;
    std::vector<double> used;
    for (double cut : cuts) {
        if (cut >= 0.3 && cut <= std::min(x, 12.0)) used.push_back(cut);
        // The first six suitable cuts in list order decide, all within the first 12 s.
        if (used.size() == 6) break;
    }
    if (used.empty()) return std::nullopt;
    // An eighth of a beat, but 45 ms at most: a 0.5 s beat would allow 62.5 ms and is held to 45
    // ms.
    const double tolerance = std::min(beat * 0.125, 0.045);
    // The shift may not reach back before the track's start, nor exceed one beat or half a second.
    const double largest = std::min({start, beat, 0.5});
    if (!(start > 0.01)) return std::nullopt;
    const auto score = [&](double h) {
        double sum = 0;
        for (double cut : used) {
            const double p = (start - h) + cut - a.firstDownbeat;
            const double e = std::abs(std::remainder(p, beat));
            if (e > tolerance) continue;
            // A hit is worth 1 when exact and 0.6 at the edge of the tolerance, with 0.5 more on a
            // bar line. Several loose hits can therefore beat a single exact one.
            sum += 1 - 0.4 * e / tolerance;
            if (a.barDuration > 0.3 && std::abs(std::remainder(p, a.barDuration)) <= tolerance) sum += 0.5;
        }
        return sum;
    };
    double best = score(0);
    double shift = 0;
    for (int k = 1;; ++k) {
        const double h = k * 0.005;
        if (h > largest + 1e-9) break;
        const double value = score(h);
        // The margin absorbs rounding, so a larger shift must really be better and the smallest of
        // equal shifts wins.
        if (value > best + 1e-9) {
            best = value;
            shift = h;
        }
    }
    // A gain found within the first 10 ms is not reported as a shift.
    if (shift > 0.01) return shift;
    return std::nullopt;
}

double ZizurOrerPlan::chooseFadeIn(const ZizurOrerAnalysis& a, double start, double anchor) {
    const auto n = std::int64_t(a.energy.size());
    const auto f = ZizurOrerPlan::frameOf(a, start);
    const auto g = std::int64_t(a.frameRate * 0.5);
    const double lead = anchor - start;
    const double o = f < std::int64_t(a.onsetEnvelope.size()) ? double(a.onsetEnvelope[std::size_t(f)]) : 0.0;
    // Softer starts fade in longer: an onset value of 0.1 gives 1 s, and 0.35 gives 0.5 s.
    const double soft = std::min(std::max(1.2 - 2 * o, 0.3), 2.0);
    double fade = lead > 0.3 ? 0.03 : 0.015;
    if (f + g >= n || f + g >= std::int64_t(a.lowBand.size())) {
        if (o <= 0.35) fade = soft;
    } else {
        // A start on a strong attack or a clear bass entry keeps the short de-click fade.
        const double before = a.lowBand[std::size_t(std::max<std::int64_t>(f - g, 0))];
        const double after = a.lowBand[std::size_t(f + g)];
        // Share of the bass half a second later that was not there half a second before. Going
        // from 0.3 to 0.6 gives 0.5, which counts as a bass entry.
        const double rise = after > before ? (after - before) / std::max(after, 1e-9) : 0.0;
        if (o <= 0.35 && rise <= 0.4) fade = soft;
    }
    // The fade must be over before the anchor, leaving at least a second or 40 % of the lead-in at
    // full level where there is room. A lead-in of 2 s allows a fade of 1 s, one of 4 s allows 2.4
    // s, and one of 0.8 s only 0.05 s.
    if (lead > 0.5) fade = std::max(std::min(std::max(lead - std::max(lead * 0.4, 1.0), 0.05), fade), 0.02);
    return fade;
}

// Judges the last 3 s of the bed by their mean onset value. The fade never exceeds a quarter of
// the bed or 0.2 s, whichever is larger, so a 2 s bed fades for at most 0.5 s.
double ZizurOrerPlan::chooseFadeOut(const ZizurOrerAnalysis& a, double x, double bed, double start) {
    const auto n = std::int64_t(a.energy.size());
    const double c = start + std::max(bed - 3, 0.0);
    const auto f = ZizurOrerPlan::frameOf(a, c);
    const auto e = std::min({n - f, std::int64_t(std::min(bed, 3.0) * a.frameRate),
                             std::int64_t(a.onsetEnvelope.size()) - f});
    double h = 0;
    if (e <= 0) {
        // With no onset frames to read, the ending is treated as a quiet one.
        h = x <= 10.5 ? 0.8 : 2.8;
    } else {
        // Busy endings fade quickly, quiet ones slowly.
        float sum = 0;
        for (auto i = f; i < f + e; ++i) sum += a.onsetEnvelope[std::size_t(i)];
        const double m = double(sum) / double(e);
        if (x <= 10.5) h = m > 0.3 ? 0.4 : 0.8;
        else h = m > 0.35 ? 1.2 : m < 0.12 ? 2.8 : 1.8;
    }
    return std::min(std::max(bed * 0.25, 0.2), h);
}

// The order of steps matters: each later move starts from the position the earlier one left and is
// taken only if the bed still fits in the track.
ZizurOrerPlan ZizurOrerPlan::make(const ZizurOrerAnalysis& analysis, ZizurOrerQuality quality,
                                  const std::vector<double>& cuts, double x) {
    const bool precise = quality == ZizurOrerQuality::precise;
    std::optional<ZizurOrerMusicIntelligence::MusicStudy> study;
    if (precise) study = ZizurOrerMusicIntelligence::study(analysis);
    // In the precise quality the study's own analysis replaces the one passed in. Everything below
    // must read a, or grid and scores would come from different data. The study has to outlive
    // this reference.
    const ZizurOrerAnalysis& a = study ? study->analysis : analysis;
    const std::optional<RepetitionMap> repetition = study ? study->repetition : std::nullopt;
    const double room = a.duration - 0.05;

    std::vector<double> times = a.barStarts();
    // The lower bound of 1 means that even a very short track gets the candidate at 0.
    if (times.empty())
        for (double t = 0; t < std::max(1.0, a.duration - 1); t += 1) times.push_back(t);
    // When the bar grid is doubtful, the middle of each bar is tried too. The count is taken first
    // because the loop extends the list it reads.
    if (a.gridConfidence < 0.25 && a.barDuration > 0.4) {
        const std::size_t count = times.size();
        for (std::size_t i = 0; i < count; ++i) times.push_back(times[i] + a.barDuration * 0.5);
        std::sort(times.begin(), times.end());
    }
    const double e85 = percentile85(a.energy);
    const double o85 = percentile85(a.onsetEnvelope);
    const auto phrases = ZizurOrerMusicIntelligence::phraseMap(a);
    const bool rhythmic = o85 > 0.2 || a.gridConfidence > 0.3;
    std::vector<Candidate> candidates;
    candidates.reserve(times.size());
    for (double t : times) candidates.push_back({t, candidateScore(a, precise, rhythmic, phrases, repetition, t, x, e85, o85)});
    // The stable sort keeps the earlier moment first among equal scores, which matters when many
    // are 0.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& l, const Candidate& r) { return l.score > r.score; });

    const LeadInTier tier = tierFor(x);
    double anchor = 0;
    bool found = false;
    for (const auto& candidate : candidates) {
        const double earliest = candidate.time - tier.maximum;
        // Accepts a candidate if the bed fits with the longest lead-in. With a 100 s track, a 30 s
        // bed and a limit of 4 s, an anchor at 73 s passes (69 + 30) and one at 75 s does not.
        // Where that lead-in would begin before the track, the bed must fit from 0.
        if (earliest < 0 ? x <= room : earliest + x <= room) {
            anchor = candidate.time;
            found = true;
            break;
        }
    }
    if (!found && !candidates.empty()) anchor = candidates.front().time;

    double start = chooseStart(a, tier.minimumBars, tier.maximumBars, candidates, anchor, tier.preferred, tier.maximum, x);
    bool shortTrack = false;
    if (room < x + start) {
        if (found) {
            // Goes to the latest start that fits, then down to a bar line, since rounding up would
            // overrun again. For a 100 s track, a 30 s bed, 2 s bars and a first downbeat at 0.5
            // s, 69.95 becomes 68.5.
            start = std::max(a.duration - x - 0.05, 0.0);
            if (a.barDuration > 0.3 && a.gridConfidence > 0.1)
                start = std::max(
                    a.firstDownbeat + a.barDuration * std::floor((start - a.firstDownbeat) / a.barDuration), 0.0);
        } else {
            // No anchor leaves room for the bed, so the music plays from its beginning, and the
            // snapping and cut alignment below are skipped.
            start = 0;
            shortTrack = true;
        }
    }
    start = std::max(std::min(start, std::max(a.duration - 1, 0.0)), 0.0);

    std::optional<double> appliedShift;
    if (!shortTrack) {
        const double snapped = fineSnap(a, start);
        // The snap may move the start later, so the fit is checked again.
        if (x + snapped <= room) start = std::max(snapped, 0.0);
        if (precise && !cuts.empty()) {
            if (const auto shift = beatOnCutShift(cuts, a, start, x)) {
                const double moved = start - *shift;
                // The rating is taken at the snapped start, the position the shift would give up.
                if (moved >= 0 && shiftAccepted(a, moved, x, vocalClass(a, start, x)) && x + moved <= room) {
                    start = moved;
                    appliedShift = *shift;
                }
            }
        }
    }
    const double fadeIn = chooseFadeIn(a, start, anchor);
    // The music actually available, which is shorter than x when the track runs out.
    const double bed = std::min(a.duration - start, x);
    double fadeOut = chooseFadeOut(a, x, bed, start);
    bool fadeAtLastCut = false;
    if (precise) {
        const double cap = std::max(bed * 0.25, 0.2);
        if (a.barDuration > 0.3 && a.gridConfidence > 0.15) {
            // Fades last whole bars, one to four: with 2 s bars, a fade of 1.2 s becomes 2 s.
            fadeOut = a.barDuration * std::clamp(std::round(fadeOut / a.barDuration), 1.0, 4.0);
            if (phrases) {
                const double end = start + bed;
                const double phraseBars = a.barDuration * phrases->period;
                const double b0 = a.firstDownbeat + a.barDuration * phrases->phase;
                // The phrase boundary nearest to the start of the fade. With 8 s phrases from 0,
                // an end at 41 s and a 2 s fade, it is 40 s; that lies within half a 2 s bar of 39
                // s, so the fade becomes 1 s if the cap allows.
                const double z = b0 + phraseBars * std::round((end - fadeOut - b0) / phraseBars);
                if (std::abs(z - (end - fadeOut)) <= a.barDuration * 0.5 && end - z > 0 && end - z <= cap)
                    fadeOut = end - z;
            }
        }
        // Rounding to bars can exceed a quarter of the bed, so the cap is applied again here.
        fadeOut = std::min(fadeOut, cap);
        // The last cut is measured from the end of the target, which is also the end of the music
        // only when the bed fills it. In a 30 s bed with a last cut at 27.5 s, the fade becomes
        // 2.5 s and begins on that cut. This overrides the bar and phrase choice above.
        if (!cuts.empty() && bed >= x - 0.05) {
            const double tail = x - cuts.back();
            if (tail >= 0.3 && tail <= 4) {
                const double c = std::min(cap, tail);
                if (std::abs(c - fadeOut) > 0.02) {
                    fadeOut = c;
                    fadeAtLastCut = true;
                }
            }
        }
    }

    char head[256];
    plainSnprintf(head, sizeof head,
                  "Anchor %.2fs · Start %.2fs · Lead-In %.2fs · BPM %.0f (Konfidenz %.2f) · Fade %.0f ms / %.1f s",
                  anchor, start, anchor - start, a.beatDuration > 0 ? 60 / a.beatDuration : 0.0, a.gridConfidence,
                  fadeIn * 1000, fadeOut);
    std::string diagnostics = head;
    if (shortTrack) diagnostics += " · KURZ-TRACK";
    if (precise) {
        std::vector<std::string> parts;
        if (phrases) parts.push_back("Phrase/Kadenz/Feinsnap");
        if (repetition) parts.push_back(formatted("Refrain %.2f", repetition->confidence));
        // Reading study without a test relies on it being set whenever precise is true.
        if (study->downbeatShiftBeats != 0)
            parts.push_back("Eins +" + std::to_string(study->downbeatShiftBeats) + " Beats korrigiert");
        diagnostics += parts.empty() ? " · PRÄZISE (ohne Phrasenkarte — freies Raster)" : " · PRÄZISE (" + joined(parts) + ")";
        if (!cuts.empty()) {
            diagnostics += " · Schnitte " + std::to_string(cuts.size());
            std::vector<std::string> cutParts;
            if (appliedShift) cutParts.push_back(formatted("Beat auf Schnitt −%.0f ms", *appliedShift * 1000));
            if (fadeAtLastCut) cutParts.push_back("Fade am letzten Schnitt");
            if (!cutParts.empty()) diagnostics += " (" + joined(cutParts) + ")";
        }
    }
    return ZizurOrerPlan{start, anchor, fadeIn, fadeOut, shortTrack, std::move(diagnostics)};
}

}  // namespace tarvello
