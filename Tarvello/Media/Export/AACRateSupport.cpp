/*
 * Holds the AAC encoder's accepted sample rates for the whole process behind one mutex and picks
 * the rate to use for a requested one. Readers get a copy, so a later change does not reach a rate
 * choice already under way.
 */
#include "Tarvello/Media/Export/AACRateSupport.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tarvello {
namespace {

struct Shared {
    std::mutex mutex;
    AACRateSupport support = AACRateSupport::fallback();
};

Shared& shared() {
    static Shared s;
    return s;
}

}  // namespace

AACRateSupport AACRateSupport::fallback() { return {{{44100, 44100}, {48000, 48000}}, {}}; }

double AACRateSupport::configuredSampleRate(double requested) const {
    // NaN, infinity, zero and negative requests are treated as 48000.
    double r = (std::isfinite(requested) && requested > 0) ? requested : 48000;
    bool preferHE = r > 48000;
    const auto& preferred = preferHE ? heRanges : lcRanges;
    const auto& second = preferHE ? lcRanges : heRanges;
    auto holds = [r](const std::vector<SampleRateRange>& ranges) {
        return std::any_of(ranges.begin(), ranges.end(), [r](const SampleRateRange& x) { return x.contains(r); });
    };
    if (holds(preferred) || holds(second)) return r;

    struct Candidate {
        bool isHE;
        double rate;
    };
    std::vector<Candidate> candidates;
    // Clamping gives the nearest rate inside a range; std::clamp needs a minimum not above the
    // maximum.
    for (const auto& range : lcRanges) candidates.push_back({false, std::clamp(r, range.minimum, range.maximum)});
    for (const auto& range : heRanges) candidates.push_back({true, std::clamp(r, range.minimum, range.maximum)});
    if (candidates.empty()) return 48000;
    Candidate best = candidates.front();
    for (const auto& c : candidates) {
        double distance = std::abs(c.rate - r);
        double bestDistance = std::abs(best.rate - r);
        bool replace = distance < bestDistance;
        // On a tie the same profile takes the lower rate, otherwise the preferred profile wins.
        // With the fallback, 46050 lies 1950 from both 44100 and 48000 and gives 44100.
        if (distance == bestDistance) {
            replace = c.isHE == best.isHE ? c.rate < best.rate : c.isHE == preferHE;
        }
        if (replace) best = c;
    }
    return best.rate;
}

AACRateSupport aacRateSupport() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    return s.support;
}

void setAACRateSupport(AACRateSupport support) {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.support = std::move(support);
}

}  // namespace tarvello
