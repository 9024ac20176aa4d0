/*
 * Turns the clips of an export into named tracks. Two clip lists are first compared to see whether
 * they can travel as one stereo pair, groups that share a Key are put in track order, each group's
 * clips are spread over lanes, and every resulting track gets a name. The functions keep no
 * changing state between calls. The role index gives both the sort position and the number in a
 * track's name, so orderGroups and trackName need the same index to agree.
 */
#include "Tarvello/AAF/ExportPlan/AAFExportTrackGrouping.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/AAF/Render/AAFStereoPairing.h"

namespace tarvello::AAFExportPlanBuilder {

namespace {

// The shifted seed makes the result depend on the order of the parts, so equal parts in different
// fields of a key do not cancel out.
void mixHash(std::size_t& seed, std::size_t part) { seed ^= part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

bool fadesMatch(const std::optional<AAFExportDocument::Fade>& a, const std::optional<AAFExportDocument::Fade>& b) {
    // Two missing fades match; a missing one never matches a present one, not even one of length
    // 0.
    if (!a || !b) return !a && !b;
    return a->length == b->length && a->interpolation == b->interpolation && a->points == b->points;
}

bool curvesMatch(const std::optional<AAFExportCurve>& a, const std::optional<AAFExportCurve>& b) {
    if (!a || !b) return !a && !b;
    return a->interpolation == b->interpolation && a->points == b->points;
}

std::string lowercase(std::string text) {
    return unicode::lowercased(text);
}

}  // namespace

// Must cover no more than Key's equality does: keys that compare equal have to hash alike, or a
// hash map would hold the same group twice.
std::size_t KeyHash::operator()(const Key& key) const noexcept {
    std::size_t seed = 0;
    mixHash(seed, std::hash<std::string_view>{}(rawValue(key.role)));
    mixHash(seed, std::hash<std::string>{}(key.track));
    // Whether a value is there is mixed in before the value, so no pan and pan 0 take different
    // paths.
    mixHash(seed, key.pan ? 1 : 0);
    // 0.0 and -0.0 compare equal, so both are hashed as 0.0.
    if (key.pan) mixHash(seed, std::hash<double>{}(*key.pan == 0 ? 0.0 : *key.pan));
    mixHash(seed, key.stereo ? 1 : 0);
    mixHash(seed, key.rechteSpur ? 1 : 0);
    if (key.rechteSpur) mixHash(seed, std::hash<std::string>{}(*key.rechteSpur));
    return seed;
}

const RoleIndex& roleIndex() {
    // Built once on first use and kept until the program ends, so the returned reference stays
    // valid.
    static const RoleIndex index{
        {AAFStemRole::music, 0}, {AAFStemRole::sounds, 1}, {AAFStemRole::voice, 2}, {AAFStemRole::other, 3}};
    return index;
}

std::string_view roleWord(AAFStemRole role) {
    switch (role) {
        case AAFStemRole::music: return "Music";
        case AAFStemRole::sounds: return "Sound";
        case AAFStemRole::voice: return "Voice";
        case AAFStemRole::other: return "Other";
        case AAFStemRole::unclassified: return "Unclassified";
    }
    return "Other";
}

// Compares what shapes the sound over time, and exactly, with no tolerance. The ids are left out,
// as the two sides of a pair are separate clips.
bool clipsMatchForPair(const AAFExportDocument::Clip& a, const AAFExportDocument::Clip& b) {
    return a.start == b.start && a.length == b.length && a.muted == b.muted && fadesMatch(a.fadeIn, b.fadeIn) &&
           fadesMatch(a.fadeOut, b.fadeOut) && a.gain == b.gain && curvesMatch(a.automation, b.automation);
}

bool clipsPairUp(const std::vector<RoleClip>& left, const std::vector<RoleClip>& right) {
    if (left.size() != right.size()) return false;
    // Clips are compared by position, so both lists must be in the same order; the same clips in
    // another order do not pair.
    for (std::size_t i = 0; i < left.size(); ++i)
        if (left[i].role != right[i].role || !clipsMatchForPair(left[i].clip, right[i].clip)) return false;
    return true;
}

std::vector<std::pair<std::size_t, Group>> orderGroups(std::vector<std::pair<std::size_t, Group>> groups,
                                                       const RoleIndex& roles,
                                                       const std::unordered_map<std::string, AAFTrackState>& tracks) {
    const auto rank = [&](const std::pair<std::size_t, Group>& entry) {
        const auto role = roles.find(entry.second.key.role);
        const auto track = tracks.find(entry.second.key.track);
        // A music group of track 5 ranks (0, 5, n) and comes before a sounds group of track 1 with
        // (1, 1, n). The creation number settles ties, which std::sort alone would leave in no
        // fixed order.
        return std::tuple(role == roles.end() ? 4 : role->second, track == tracks.end() ? 0 : track->second.index,
                          entry.first);
    };
    std::sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return groups;
}

// Goes through the clips by start and gives each the first lane that fits: one it cross-fades
// from, one it meets unfaded, the earliest free one, or a new one. Unfaded clips at 0-100, 50-150
// and 100-200 take lanes 0, 1 and 0.
std::vector<std::vector<AAFExportDocument::Clip>> assignLanes(const std::vector<AAFExportDocument::Clip>& clips,
                                                              const LoneEdges& lone) {
    const auto lonely = [&](const AAFExportDocument::Clip& last, const AAFExportDocument::Clip& next) {
        // True when sharing a lane would join a lone edge to its neighbour; the two searches below
        // that do not look for a cross-fade skip such a lane.
        return last.meetsUnfaded(next) && (lone.ends.contains(last.id) || lone.starts.contains(next.id));
    };
    std::vector<std::size_t> order(clips.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indices, so the caller's clips stay untouched, and stably, so clips with the same
    // start keep their given order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return clips[a].start < clips[b].start; });
    std::set<End> ends;  // every lane's end, the earliest (then the lowest lane) first
    std::vector<std::vector<AAFExportDocument::Clip>> lanes;
    for (const std::size_t i : order) {
        const AAFExportDocument::Clip& clip = clips[i];
        // A clip that cross-fades from a lane's last clip joins it there, so
        // that the cross-fade is one transition; otherwise the earliest free lane.
        std::optional<End> chosen;
        // In a cross-fade the earlier clip ends where the new clip's fade-in ends: a start of 1000
        // with a fade-in of 200 looks for lanes that end at 1200. This is the only search that
        // lets clips overlap on a lane.
        if (clip.fadeIn)
            for (auto at = ends.lower_bound({clip.start + clip.fadeIn->length, 0});
                 at != ends.end() && at->frame == clip.start + clip.fadeIn->length; ++at)
                if (lanes[static_cast<std::size_t>(at->lane)].back().crossFadesInto(clip)) {
                    chosen = *at;
                    break;
                }
        // A clip that meets a lane's last clip without a fade between joins it there
        // too, first where its media plays on: the import heard the join unsoftened
        // (the media goes on, or its samples do), and on another track a reader
        // softens both edges, a dip.
        for (const bool playsOn : {true, false})
            for (auto at = ends.lower_bound({clip.start, 0}); !chosen && at != ends.end() && at->frame == clip.start; ++at) {
                const AAFExportDocument::Clip& last = lanes[static_cast<std::size_t>(at->lane)].back();
                // The first pass takes only a lane whose media plays on, even if a lower lane
                // meets the clip too; the second takes any unfaded meeting.
                if ((playsOn ? last.playsOnInto(clip) : last.meetsUnfaded(clip)) && !lonely(last, clip)) chosen = *at;
            }
        for (auto at = ends.begin(); !chosen && at != ends.end() && at->frame <= clip.start; ++at)
            if (!lonely(lanes[static_cast<std::size_t>(at->lane)].back(), clip)) chosen = *at;
        int lane;
        if (chosen) {
            lane = chosen->lane;
            // `ends` holds exactly one entry for each lane, so the old end has to go before the
            // new one is inserted.
            ends.erase(*chosen);
        } else {
            lane = static_cast<int>(lanes.size());
            lanes.emplace_back();
        }
        lanes[static_cast<std::size_t>(lane)].push_back(clip);
        ends.insert({clip.start + clip.length, lane});
    }
    return lanes;
}

std::vector<AAFExportDocument::Clip> rightPartners(const std::vector<AAFExportDocument::Clip>& lane, const Group& group) {
    std::vector<AAFExportDocument::Clip> partners;
    // Keeps the lane's order and skips clips without a partner, so the result can be shorter than
    // the lane.
    for (const AAFExportDocument::Clip& clip : lane)
        if (const auto found = group.rechts.find(clip.id); found != group.rechts.end()) partners.push_back(found->second);
    return partners;
}

std::pair<std::string, std::string> trackName(const AAFTrackState& track, std::optional<bool> side,
                                              const NameOrigins& origins, const Key& key,
                                              const AAFTrackState* rightTrack, const RoleIndex& roles) {
    std::string base;
    if (const auto origin = origins.find(track.id); origin != origins.end()) {
        const AAFClipEvent::ExportTrackNameOrigin& o = origin->second;
        // A track that keeps its role gets its earlier names back, and `side` adds nothing to
        // them.
        if (o.role == key.role) {
            static const std::string soundsPrefix = "2 Sounds \u2014 ";
            if (key.role == AAFStemRole::sounds && o.exportedName.starts_with(soundsPrefix))
                return {"2 Sound \u2014 " + o.exportedName.substr(soundsPrefix.size()), o.originalName};
            return {o.exportedName, o.originalName};
        }
        // With a new role the original name is the base, so the old number and role word do not
        // pile up in front of the new ones.
        base = o.originalName;
    } else {
        base = track.name.value_or(track.id);
    }

    if (side) {
        const auto split = AAFStereoPairCandidate::splitStereoName(base);
        const auto wanted = *side ? AAFStereoPairCandidate::Side::left : AAFStereoPairCandidate::Side::right;
        // "Atmo" becomes "Atmo L" for the left side; a name that already carries the wanted side
        // stays as it is.
        if (!split || split->side != wanted) base += *side ? " L" : " R";
    } else if (key.stereo && rightTrack && rightTrack->id != track.id) {
        std::string rightBase;
        if (const auto origin = origins.find(rightTrack->id); origin != origins.end())
            rightBase = origin->second.originalName;
        else
            rightBase = rightTrack->name.value_or(rightTrack->id);
        const auto left = AAFStereoPairCandidate::splitStereoName(base);
        const auto right = AAFStereoPairCandidate::splitStereoName(rightBase);
        // Two tracks whose names differ only in their side share the base name, in the left
        // track's spelling. Otherwise the left track's full name stays.
        if (left && right && left->side != right->side && lowercase(left->base) == lowercase(right->base))
            base = left->base;
    }

    const auto position = roles.find(key.role);
    // Sounds has position 1 and so gets number 2. A role without a position gets 4, the number of
    // `other`, though orderGroups sorts it after that role.
    const int number = (position == roles.end() ? 3 : position->second) + 1;
    return {std::to_string(number) + " " + std::string(roleWord(key.role)) + " \u2014 " + base, base};
}

}  // namespace tarvello::AAFExportPlanBuilder
