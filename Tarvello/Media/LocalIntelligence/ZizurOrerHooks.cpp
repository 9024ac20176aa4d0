/*
 * Picks the moments where a piece most likely lifts, asks the semantic model what is heard around
 * them, and marks the stretches that look like singing or speech. hookCandidateTimes supplies
 * times around which hookEvidence cuts windows, and the evidence it returns has the form that
 * vocalPhrases uses to shift its threshold. That evidence is optional: with an empty list,
 * vocalPhrases decides from the measured curves alone. Frame indices are turned into seconds
 * through frameRate throughout.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalysis.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalyzer.h"

namespace tarvello::ZizurOrerAnalyzer {

std::vector<double> hookCandidateTimes(const std::vector<float>& energy, const std::vector<float>& onset,
                                       const std::vector<float>& novelty, double duration, double frameRate,
                                       double beatDuration, double firstDownbeat) {
    if (duration <= 0 || frameRate <= 0 || energy.empty()) return {};
    // The floor of 0.4 s keeps the bar loops moving when the beat duration is 0 or very small.
    const double bar = std::max(4 * beatDuration, 0.4);
    double d = firstDownbeat;
    while (d > bar) d -= bar;
    // A downbeat at 5.3 s with 2 s bars folds back to 1.3 s, so bars before the detected downbeat
    // become candidates too.
    if (d < 0) d += bar;
    std::vector<double> times;
    for (double t = d; t < duration; t += bar) times.push_back(t);
    // Reached when the first bar start lies at or beyond the end. Whole seconds from 0 stand in,
    // so there is at least one candidate.
    if (times.empty())
        for (double t = 0; t < std::max(duration, 0.1); t += 1) times.push_back(t);

    const float maxEnergy = *std::max_element(energy.begin(), energy.end());
    struct Scored {
        double time;
        double score;
    };
    std::vector<Scored> scored;
    scored.reserve(times.size());
    const auto last = std::int64_t(energy.size()) - 1;
    for (double t : times) {
        // A bar start near the end can round to a frame past the last one, so the index is
        // clamped.
        const auto idx = std::clamp<std::int64_t>(std::llround(t * frameRate), 0, last);
        const auto at = [idx](const std::vector<float>& curve) {
            return idx < std::int64_t(curve.size()) ? double(curve[std::size_t(idx)]) : 0.0;
        };
        const double level = maxEnergy > 0 ? double(energy[std::size_t(idx)]) / double(maxEnergy) : 0.0;
        // The weights add up to 1 and favour section changes: level 0.5, onset 0.4 and novelty 1
        // give 0.1 + 0.1 + 0.55 = 0.75. Only the energy is scaled here; the other two curves count
        // as they come in.
        scored.push_back({t, 0.2 * level + 0.25 * at(onset) + 0.55 * at(novelty)});
    }
    // A stable sort keeps the earlier bar first when scores are equal.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    std::vector<double> chosen;
    for (const Scored& candidate : scored) {
        const bool crowded = std::any_of(chosen.begin(), chosen.end(),
                                         [&](double stored) { return std::abs(stored - candidate.time) < 4; });
        if (crowded) continue;
        // One second ahead of the bar, so the model hears the lift itself.
        chosen.push_back(std::max(candidate.time - 1, 0.0));
        if (chosen.size() == 3) break;
    }
    return chosen;
}

std::vector<ClosedSecondsRange> vocalPhrases(const std::vector<float>& mid, const std::vector<float>& energy,
                                             const std::vector<float>& midFlux,
                                             const std::vector<LocalAudioSemanticEvidence>& evidence,
                                             double frameRate) {
    const std::size_t n = mid.size();
    // The loops index all three curves by the length of mid, so the other two must be at least as
    // long.
    if (n < 9 || energy.size() < n || midFlux.size() < n || !(frameRate > 0)) return {};
    const float fluxMax = *std::max_element(midFlux.begin(), midFlux.begin() + std::ptrdiff_t(n));
    const float inv = fluxMax > 0 ? 1.0f / fluxMax : 0.0f;
    std::vector<float> v(n);
    // The middle band's share of the energy, weighted from 0.6 for a steady frame to 1.4 for the
    // liveliest one: a share of 0.5 becomes 0.3 or 0.7.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = mid[i] / std::max(energy[i], 1e-9f) * (0.6f + 0.8f * std::min(midFlux[i] * inv, 1.0f));

    std::vector<float> sorted(v);
    std::sort(sorted.begin(), sorted.end());
    const float median = sorted[n / 2];
    std::vector<float> deviations(n);
    for (std::size_t i = 0; i < n; ++i) deviations[i] = std::abs(v[i] - median);
    std::sort(deviations.begin(), deviations.end());
    // The threshold adapts to the piece: median plus 0.9 estimated standard deviations, since
    // 1.4826 times the median absolute deviation matches the standard deviation of normally
    // distributed values. Median 0.3 and deviation 0.05 give about 0.367. A few extreme frames
    // barely move it, unlike a mean.
    const float tau = median + deviations[n / 2] * 0.9f * 1.4826f;

    const double total = double(n) / frameRate;
    std::vector<float> factor(n, 1.0f);
    if (!evidence.empty()) {
        for (std::size_t j = 0; j < n; ++j) {
            const double t = double(j) / frameRate;
            bool inside = false;
            double voice = 0, sing = 0, music = 0, coverage = 0;
            for (const auto& entry : evidence) {
                if (!(entry.range.lower <= t && t < entry.range.upper)) continue;
                inside = true;
                // Where windows overlap, the highest score of each kind counts.
                voice = std::max(voice, std::max(entry.scores.speech, entry.scores.singing));
                sing = std::max(sing, entry.scores.singing);
                music = std::max(music, entry.scores.music);
                // The file's own start and end are no edges to ramp at.
                const bool lowerEdge = entry.range.lower > 0.05;
                const bool upperEdge = entry.range.upper < total - 0.05;
                // Stays huge when neither edge counts, which gives full coverage.
                double distance = 1e300;
                if (lowerEdge) distance = std::min(distance, t - entry.range.lower);
                if (upperEdge) distance = std::min(distance, entry.range.upper - t);
                // The effect fades in over half a second so the threshold does not jump: 0.2 s
                // inside an edge, coverage is 0.4 and a factor of 0.82 becomes 0.928.
                coverage = std::max(coverage, std::min(1.0, 2 * distance));
            }
            if (!inside) continue;
            double e = 1.0;
            // Voice is tested first, so singing over loud music still lowers the threshold. Scores
            // between the two cases leave it alone.
            if (sing >= 0.55 || voice >= 0.72) e = 0.82;
            else if (voice <= 0.08 && music >= 0.65) e = 1.18;
            factor[j] = float((e - 1) * coverage + 1);
        }
    }

    std::vector<ClosedSecondsRange> found;
    std::optional<std::size_t> open;
    for (std::size_t j = 0; j < n; ++j) {
        const float theta = tau * factor[j];
        if (!open) {
            if (v[j] > theta) open = j;
            continue;
        }
        if (v[j] > theta) continue;
        // A stretch is stored once it has lasted 0.3 s. A shorter one survives a shallow dip and
        // keeps its start, and is dropped only when the value falls to 80 % of the threshold or
        // lower.
        if (double(j - *open) / frameRate >= 0.3) {
            found.push_back({double(*open) / frameRate, double(j) / frameRate});
            open.reset();
        } else if (v[j] <= 0.8f * theta) {
            open.reset();
        }
    }
    // A phrase still running at the last frame ends with the piece.
    if (open && double(n - *open) / frameRate >= 0.3) found.push_back({double(*open) / frameRate, total});

    std::vector<ClosedSecondsRange> merged;
    for (const auto& phrase : found) {
        // Breath-like gaps are closed: 1.0 to 2.0 and 2.2 to 3.0 become 1.0 to 3.0. The phrases
        // are in time order, so only the last one needs checking.
        if (!merged.empty() && phrase.lower - merged.back().upper < 0.25) merged.back().upper = phrase.upper;
        else merged.push_back(phrase);
    }
    return merged;
}

namespace {

// Times and model fingerprint are both part of the key, so evidence for other candidates or
// another model is not reused. Times 12.5 and 40 are written as 12.50,40.00, in the order given.
std::string hookEvidencePrefix(const std::vector<double>& candidates, const std::string& fingerprint) {
    std::string prefix = "efficientat-mn04-hook-candidates|";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        char text[64];
        plainSnprintf(text, sizeof text, "%.2f", candidates[i]);
        if (i) prefix += ",";
        prefix += text;
    }
    return prefix + "|model=" + fingerprint;
}

// Evidence from an answer that is not active is discarded here, whether it came from the cache or
// from a fresh run.
std::optional<std::vector<LocalAudioSemanticEvidence>> usable(LocalSemanticAnswer answer) {
    if (!answer.evidence || !answer.isActive) return std::nullopt;
    return std::move(answer.evidence);
}

}  // namespace

std::optional<std::vector<LocalAudioSemanticEvidence>> hookEvidence(LocalIntelligenceRuntime& runtime,
                                                                    const std::filesystem::path& music,
                                                                    const std::vector<float>& samples,
                                                                    const std::vector<double>& candidates,
                                                                    const std::function<void(double)>& progress,
                                                                    std::stop_token stop) {
    const auto report = [&](double value) {
        if (progress) progress(value);
    };
    const std::string key =
        LocalIntelligenceRuntime::cacheKey(music, hookEvidencePrefix(candidates, runtime.modelFingerprint()));
    // Looked up before asking for a slot, so a hit does not wait behind other work. An inactive
    // hit also ends the search, with no evidence and no new inference.
    if (auto hit = runtime.cachedSemanticEvidence(key); hit.evidence) {
        report(0.99);
        return usable(std::move(hit));
    }
    std::optional<std::vector<LocalAudioSemanticEvidence>> result;
    try {
        result = TaskLimiter::semantic().withSlot(stop, [&]() -> std::optional<std::vector<LocalAudioSemanticEvidence>> {
            if (!runtime.isAvailable(LocalIntelligenceSource::efficientATMN04)) return std::nullopt;
            report(0.92);
            // Another run may have stored the same key while this one waited for its slot.
            if (auto hit = runtime.cachedSemanticEvidence(key); hit.evidence) return usable(std::move(hit));
            const auto windows =
                LocalAudioFeatureExtractor::centeredWindowFeatures(samples, candidates, 3, 48000, stop);
            // Tested before the empty check, so a stop is reported as cancellation and not as
            // missing evidence.
            throwIfCancelled(stop);
            if (windows.empty()) return std::nullopt;
            report(0.96);
            return usable(runtime.inferSemanticEvidence(windows, key, stop));
        });
    } catch (const CancellationError&) {
        // Passed on first; the handler below would otherwise be able to turn a stop into a plain
        // missing result.
        throw;
    } catch (const std::exception&) {
        result.reset();  // a failing model only leaves the phrases without evidence
    }
    report(0.99);
    return result;
}

}  // namespace tarvello::ZizurOrerAnalyzer
