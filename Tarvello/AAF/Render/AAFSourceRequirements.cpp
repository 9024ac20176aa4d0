/*
 * Works out which source frames the events of a prepared plan need, grouped by essence. compute
 * pairs timeline events with their prepared counterparts, drops events whose roles are all
 * excluded, adds the crossfade tail and merges the ranges of each essence. requiredSourceEnds is
 * the simpler query: it needs only a timeline and looks at audible events alone. Both build the
 * same essence index and audible track set first, and broken references throw instead of being
 * skipped. The JSON functions at the end store and restore the results.
 */
#include "Tarvello/AAF/Render/AAFSourceRequirements.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"
#include "Tarvello/AAF/Timeline/AAFRawTimelineValidation.h"

namespace tarvello::AAFSourceRequirements {

namespace {

// Both cases are a plan that cannot be rendered as it stands.
std::string requirementsFailureKey(Failure::Case) { return "aaf.error.timelineInvalid"; }

// An event on a track ID that the timeline does not list counts as inaudible, because the set
// holds only IDs of listed tracks.
bool isAudible(const AAFClipEvent& event, const std::unordered_set<std::string>& audibleTracks) {
    return !event.clipMuted && audibleTracks.contains(event.trackID);
}

}  // namespace

Failure::Failure(Case failureCase) : LocalizedError(requirementsFailureKey(failureCase)), case_(failureCase) {}

// The pointers lead into timeline.essences, so the index must not outlive the timeline or a change
// to that vector.
std::unordered_map<std::string, const AAFSourceEssence*> essencesByID(const AAFTimeline& timeline) {
    std::unordered_map<std::string, const AAFSourceEssence*> index;
    for (const AAFSourceEssence& essence : timeline.essences)
        if (!index.emplace(essence.id, &essence).second) throw Failure(Failure::Case::invalidPreparedReference);
    return index;
}

// Mute beats solo, yet a muted solo track still silences the others: with A soloed and muted and B
// plain, the result is empty.
std::unordered_set<std::string> audibleTrackIDs(const AAFTimeline& timeline) {
    const bool anySolo = std::any_of(timeline.tracks.begin(), timeline.tracks.end(),
                                     [](const AAFTrackState& track) { return track.solo; });
    std::unordered_set<std::string> audible;
    for (const AAFTrackState& track : timeline.tracks)
        if (!track.muted && (!anySolo || track.solo)) audible.insert(track.id);
    return audible;
}

Map compute(const AAFPreparedRenderPlan& plan, const std::set<AAFStemRole>& excludedCategories) {
    const AAFTimeline& timeline = plan.timeline;
    const auto essences = essencesByID(timeline);
    const auto audibleTracks = audibleTrackIDs(timeline);

    // Prepared events are taken out as the timeline claims them, so whatever remains after the
    // loop refers to no event. A repeated event ID is refused because only one entry could be
    // matched.
    std::unordered_map<std::string, const AAFPreparedRenderPlan::Event*> unmatched;
    for (const auto& prepared : plan.events)
        if (!unmatched.emplace(prepared.eventID, &prepared).second)
            throw Failure(Failure::Case::invalidPreparedReference);

    Map result;
    std::vector<std::string> order;
    // Inaudible events are not skipped here, so their clip ranges are part of the result too;
    // requiredSourceEnds does skip them.
    for (const AAFClipEvent& event : timeline.events) {
        const bool audible = isAudible(event, audibleTracks);
        const auto essenceEntry = essences.find(event.essenceID);
        if (essenceEntry == essences.end()) throw Failure(Failure::Case::invalidPreparedReference);
        const AAFSourceEssence& essence = *essenceEntry->second;
        const AAFPreparedRenderPlan::Event* prepared = nullptr;
        // Must come before the exclusion test below. An excluded event would otherwise leave its
        // prepared entry behind and trip the check after the loop.
        if (const auto found = unmatched.find(event.id); found != unmatched.end()) {
            prepared = found->second;
            unmatched.erase(found);
        }
        // An event is dropped only if every role it has is excluded; one wanted role keeps its
        // whole range. The outer test matters because all_of is true for an empty role list, which
        // would drop such an event even with nothing excluded.
        if (!excludedCategories.empty()) {
            const auto roles = AAFPreparedRenderPlan::eventRoles(event, prepared);
            if (std::all_of(roles.begin(), roles.end(),
                            [&](AAFStemRole role) { return excludedCategories.contains(role); }))
                continue;
        }
        const std::int64_t clipEnd = AAFRawTimelineValidation::requiredSourceEnd(event, essence.sampleRate, "event");
        std::optional<Interval> handle;
        if (prepared && prepared->crossfadeOutFrames >= 1) {
            // A crossfade prepared for an event that makes no sound means that plan and timeline
            // disagree.
            if (!audible) throw Failure(Failure::Case::invalidPreparedReference);
            const std::int64_t targetRate = plan.renderPlan.targetSampleRate;
            if (targetRate < 1 || prepared->frameCount < 1) throw Failure(Failure::Case::invalidPreparedReference);
            std::int64_t frames = 0;
            if (__builtin_add_overflow(prepared->frameCount, prepared->crossfadeOutFrames, &frames))
                throw Failure(Failure::Case::sourceRangeOverflow);
            // Converts output frames at the target rate into source frames, rounding up so the
            // last output frame has its source. The product of two 64-bit values can exceed 64
            // bits, hence the wider type. With 900 frames plus a 100-frame fade at 48000 Hz and a
            // 44100 Hz source, 918.75 becomes 919.
            const __int128 numerator = static_cast<__int128>(frames) * essence.sampleRate.numerator();
            const __int128 denominator = static_cast<__int128>(essence.sampleRate.denominator()) * targetRate;
            __int128 needed = numerator / denominator;
            if (numerator % denominator != 0) ++needed;
            // Compares against the room left above the start, because adding first could itself
            // overflow.
            if (needed > static_cast<__int128>(std::numeric_limits<std::int64_t>::max() - event.sourceStartSample))
                throw Failure(Failure::Case::sourceRangeOverflow);
            const std::int64_t handleEnd = event.sourceStartSample + static_cast<std::int64_t>(needed);
            // The handle is just the part beyond the clip. A start of 5000 and 919 needed frames
            // reach 5919, so a clip ending at 5827 gets [5827, 5919). A clip that already reaches
            // that far gets no handle.
            if (clipEnd < handleEnd) handle = Interval{clipEnd, handleEnd};
        }
        // An entry appears with the first event kept for an essence, so an essence with no such
        // event is absent from the map.
        auto [slot, inserted] = result.try_emplace(essence.id);
        if (inserted) slot->second.essenceID = essence.id;
        slot->second.events.push_back(Event{event.id, Interval{event.sourceStartSample, clipEnd}, handle});
    }
    if (!unmatched.empty()) throw Failure(Failure::Case::invalidPreparedReference);

    for (auto& [id, essence] : result) {
        std::vector<Interval> ranges;
        ranges.reserve(essence.events.size());
        // A handle starts where its clip ends, so clip and handle together form one unbroken
        // range. Sorting this copy leaves essence.events in timeline order.
        for (const Event& event : essence.events)
            ranges.push_back({event.clip.start, event.requiredHandle ? event.requiredHandle->end : event.clip.end});
        std::sort(ranges.begin(), ranges.end(), [](const Interval& a, const Interval& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        for (const Interval& range : ranges) {
            // Sorted starts mean that only the last merged range can meet the next one. Since ends
            // are exclusive, <= also joins neighbours: [0, 100) and [100, 150) become [0, 150).
            // The max keeps the longer end when a range lies inside the previous one.
            if (!essence.mergedIntervals.empty() && range.start <= essence.mergedIntervals.back().end)
                essence.mergedIntervals.back().end = std::max(essence.mergedIntervals.back().end, range.end);
            else
                essence.mergedIntervals.push_back(range);
        }
    }
    return result;
}

std::unordered_map<std::string, std::int64_t> requiredSourceEnds(const AAFTimeline& timeline) {
    const auto essences = essencesByID(timeline);
    const auto audibleTracks = audibleTrackIDs(timeline);
    std::unordered_map<std::string, std::int64_t> ends;
    for (const AAFClipEvent& event : timeline.events) {
        if (!isAudible(event, audibleTracks)) continue;
        const auto found = essences.find(event.essenceID);
        if (found == essences.end()) throw Failure(Failure::Case::invalidPreparedReference);
        const std::int64_t end = AAFRawTimelineValidation::requiredSourceEnd(event, found->second->sampleRate, "event");
        // A new slot starts at 0, and further events on the same essence can only raise it.
        std::int64_t& slot = ends[event.essenceID];
        slot = std::max(slot, end);
    }
    return ends;
}

void to_json(nlohmann::json& json, const Interval& interval) {
    json = nlohmann::json{{"start", interval.start}, {"end", interval.end}};
}
void to_json(nlohmann::json& json, const Event& event) {
    json = nlohmann::json{{"eventID", event.eventID}, {"clip", event.clip}};
    // The key is left out when there is no handle, and decodeEvent reads it as optional to match.
    if (event.requiredHandle) json["requiredHandle"] = *event.requiredHandle;
}
void to_json(nlohmann::json& json, const Essence& essence) {
    json = nlohmann::json{
        {"essenceID", essence.essenceID}, {"events", essence.events}, {"mergedIntervals", essence.mergedIntervals}};
}

Interval decodeInterval(const nlohmann::json& json, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(json, path);
    // Braced initialisation evaluates left to right, so a problem with start is reported before
    // one with end.
    return Interval{decodeRequired(json, "start", path, AAFCoding::readInt64), decodeRequired(json, "end", path, AAFCoding::readInt64)};
}
Event decodeEvent(const nlohmann::json& json, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(json, path);
    return Event{decodeRequired(json, "eventID", path, AAFCoding::readString), decodeRequired(json, "clip", path, decodeInterval),
                 decodeOptional<Interval>(json, "requiredHandle", path, decodeInterval)};
}
Essence decodeEssence(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    Essence essence;
    essence.essenceID = decodeRequired(coded, "essenceID", path, AAFCoding::readString);
    // The member name is joined to the path, so a failure inside a list can be traced to that
    // list.
    essence.events = decodeList<Event>(RecordDecoding::presentMember(coded, "events", path), join(path, "events"),
                                       decodeEvent);
    essence.mergedIntervals = decodeList<Interval>(RecordDecoding::presentMember(coded, "mergedIntervals", path),
                                                   join(path, "mergedIntervals"), decodeInterval);
    return essence;
}

}  // namespace tarvello::AAFSourceRequirements
