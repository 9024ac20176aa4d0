/*
 * Pairs events in two passes that fill one shared map. Events with an authored channel group are
 * tried first, and only groups of exactly two count. The rest are bucketed by start and duration,
 * scored pair by pair, and matched best first. Since the map is keyed by event id alone, ids must
 * be unique across the input.
 */
#include "Tarvello/AAF/Preparation/AAFStereoPartners.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace tarvello::AAFEventSemanticProbe {

std::unordered_map<std::string, std::string> stereoPartners(const std::vector<AAFClipEvent>& events,
                                                            const AAFEssencesByID& essences) {
    // Group order does not change the result; maps keep the code simple.
    std::map<std::string, std::vector<const AAFClipEvent*>> groups;
    using Slot = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
    std::map<Slot, std::vector<const AAFClipEvent*>> slots;
    for (const AAFClipEvent& event : events) {
        if (event.nativeChannelGroup) {
            groups[event.nativeChannelGroup->id].push_back(&event);
        } else {
            // The key has no tolerance: ungrouped events that differ slightly in start or duration
            // are never compared.
            slots[{event.timelineStart.numerator(), event.timelineStart.denominator(), event.duration.numerator(),
                   event.duration.denominator()}]
                .push_back(&event);
        }
    }
    std::unordered_map<std::string, std::string> partners;
    for (const auto& [id, members] : groups) {
        if (members.size() != 2) continue;
        if (const auto candidate = AAFStereoPairCandidate::find(*members[0], *members[1], essences)) {
            partners[candidate->leftEventID] = candidate->rightEventID;
            partners[candidate->rightEventID] = candidate->leftEventID;
        }
    }
    struct Scored {
        double score;
        std::string first;
        std::string second;
    };
    for (const auto& [slot, members] : slots) {
        if (members.size() < 2) continue;
        std::vector<Scored> found;
        for (std::size_t i = 0; i < members.size(); ++i)
            for (std::size_t j = i + 1; j < members.size(); ++j)
                if (const auto candidate = AAFStereoPairCandidate::find(*members[i], *members[j], essences))
                    found.push_back({candidate->score, members[i]->id, members[j]->id});
        // The stable sort leaves equal scores in the input order of their events, which keeps the
        // result repeatable.
        std::stable_sort(found.begin(), found.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
        for (const Scored& candidate : found) {
            // An event joins at most one pair. With A-B at 0.9, B-C at 0.8 and C-D at 0.3, A-B is
            // taken, B-C is skipped because B is used, and C-D still pairs.
            if (partners.contains(candidate.first) || partners.contains(candidate.second)) continue;
            partners[candidate.first] = candidate.second;
            partners[candidate.second] = candidate.first;
        }
    }
    return partners;
}

}  // namespace tarvello::AAFEventSemanticProbe
