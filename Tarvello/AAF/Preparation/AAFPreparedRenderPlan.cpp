/*
 * Converts a prepared render plan to and from JSON and rejects a stored plan whose parts no longer
 * agree with each other. Decoding first builds the whole plan through small nested decoders, which
 * look at one object at a time, and then runs validateStored, which rebuilds the frame grid from
 * the timeline and compares the stored events with it. The writers and decoders share the same key
 * names, so a key must change on both sides at once. The remaining methods derive a relocated copy
 * or sets of roles from a plan and leave the plan itself unchanged.
 */
#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Preparation/AAFCleanupAnalysis.h"
#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello {

namespace {

// One table serves both directions: decodeStereoDecision looks the text up here and rawValue finds
// the text for a value. The strings are part of the stored format, so renaming one makes existing
// plans unreadable.
constexpr RecordDecoding::RawValues<AAFPreparedRenderPlan::StereoDecision::Disposition, 3> kStereoDispositions{{
    {AAFPreparedRenderPlan::StereoDecision::Disposition::monoLeftRight, "monoLeftRight"},
    {AAFPreparedRenderPlan::StereoDecision::Disposition::undetermined, "undetermined"},
    {AAFPreparedRenderPlan::StereoDecision::Disposition::roleConflict, "roleConflict"},
}};

// Folds unclassified into other, so that eventRoles always reports a role that can be counted.
AAFStemRole countedRole(AAFStemRole role) { return role == AAFStemRole::unclassified ? AAFStemRole::other : role; }

[[noreturn]] void planFails(const std::string& text) { throw AAFStemRenderError::invalidTimeline(text); }

// An event edge on one track at an absolute output frame. validateStored uses it to find the event
// on the far side of a crossfade.
struct PreparedBoundaryKey {
    std::string track;
    std::int64_t frame = 0;
    friend bool operator==(const PreparedBoundaryKey&, const PreparedBoundaryKey&) = default;
};
struct PreparedBoundaryHash {
    std::size_t operator()(const PreparedBoundaryKey& key) const {
        // The multiplication spreads the bits of the frame before the XOR, so neighbouring frames
        // on one track do not differ in just a few low bits. It is unsigned and may wrap.
        // Colliding keys are still told apart by operator==.
        return std::hash<std::string>{}(key.track) ^ (std::hash<std::int64_t>{}(key.frame) * 0x9e3779b97f4a7c15ULL);
    }
};

// The frame is relative to the start of the event, not to the start of the render; validateStored
// compares it on that basis.
AAFPreparedRenderPlan::CategoryBoundary decodeBoundary(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    return {decodeRequired(coded, "frame", path, AAFCoding::readInt64), decodeRequired(coded, "role", path, decodeAAFStemRole)};
}

// Reads the fields without judging their values. Negative counts, overlong fades or a wrong grid
// pass here and are rejected by validateStored, which has the timeline to compare with.
AAFPreparedRenderPlan::Event decodePreparedEvent(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFPreparedRenderPlan::Event event;
    event.eventID = decodeRequired(coded, "eventID", path, AAFCoding::readString);
    event.role = decodeRequired(coded, "role", path, decodeAAFStemRole);
    event.startFrame = decodeRequired(coded, "startFrame", path, AAFCoding::readInt64);
    event.frameCount = decodeRequired(coded, "frameCount", path, AAFCoding::readInt64);
    event.categorySegments = decodeList<AAFPreparedRenderPlan::CategoryBoundary>(
        RecordDecoding::presentMember(coded, "categorySegments", path), join(path, "categorySegments"), decodeBoundary);
    event.safetyFadeInFrames = decodeRequired(coded, "safetyFadeInFrames", path, AAFCoding::readInt64);
    event.safetyFadeOutFrames = decodeRequired(coded, "safetyFadeOutFrames", path, AAFCoding::readInt64);
    event.crossfadeInFrames = decodeRequired(coded, "crossfadeInFrames", path, AAFCoding::readInt64);
    event.crossfadeOutFrames = decodeRequired(coded, "crossfadeOutFrames", path, AAFCoding::readInt64);
    event.panOverride = decodeOptional<double>(coded, "panOverride", path, AAFCoding::readDouble);
    return event;
}

// A list of any length is accepted here; validateStored insists on exactly two events.
AAFPreparedRenderPlan::StereoDecision decodeStereoDecision(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFPreparedRenderPlan::StereoDecision decision;
    decision.eventIDs = decodeList<std::string>(RecordDecoding::presentMember(coded, "eventIDs", path),
                                                join(path, "eventIDs"), AAFCoding::readString);
    decision.disposition = decodeRequired(coded, "disposition", path, [](const nlohmann::json& v, const std::string& p) {
        return readEnum(v, p, kStereoDispositions, "AAFPreparedRenderPlan.StereoDecision.Disposition");
    });
    return decision;
}

}  // namespace

// The start is an exact rational offset from the beginning of the event, so the boundary can be
// rounded to frames again when a stored plan is checked.
void to_json(nlohmann::json& json, const AAFCategorySegment& segment) {
    json = nlohmann::json{{"start", segment.start}, {"decision", segment.decision}};
}

AAFCategorySegment decodeAAFCategorySegment(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    return {decodeRequired(coded, "start", path, decodeAAFRational),
            decodeRequired(coded, "decision", path, decodeAAFSemanticDecision)};
}

std::string_view rawValue(AAFPreparedRenderPlan::StereoDecision::Disposition disposition) {
    return RecordDecoding::rawValueIn(kStereoDispositions, disposition);
}

void to_json(nlohmann::json& json, const AAFPreparedRenderPlan::Event& event) {
    nlohmann::json segments = nlohmann::json::array();
    for (const auto& boundary : event.categorySegments)
        segments.push_back(nlohmann::json{{"frame", boundary.frame}, {"role", boundary.role}});
    json = nlohmann::json{{"eventID", event.eventID},
                          {"role", event.role},
                          {"startFrame", event.startFrame},
                          {"frameCount", event.frameCount},
                          {"categorySegments", std::move(segments)},
                          {"safetyFadeInFrames", event.safetyFadeInFrames},
                          {"safetyFadeOutFrames", event.safetyFadeOutFrames},
                          {"crossfadeInFrames", event.crossfadeInFrames},
                          {"crossfadeOutFrames", event.crossfadeOutFrames}};
    // Without an override the key is left out, which decodePreparedEvent reads back as no value.
    // An override of 0.0 is a real pan position and is written.
    if (event.panOverride) AAFCoding::putDouble(json, "panOverride", *event.panOverride);
}

void to_json(nlohmann::json& json, const AAFPreparedRenderPlan& plan) {
    // Starts as an empty object because a default json value is null, and the decoder demands an
    // object even when there is no routing.
    nlohmann::json routing = nlohmann::json::object();
    for (const auto& [id, segments] : plan.categoryRouting) routing[id] = segments;
    json = nlohmann::json{{"schemaVersion", plan.schemaVersion},
                          {"timeline", encodeAAFTimeline(plan.timeline)},
                          {"renderPlan", plan.renderPlan},
                          {"categoryRouting", std::move(routing)},
                          {"events", plan.events},
                          {"skippedEvents", plan.skippedEvents},
                          {"notes", plan.notes}};
    // A missing key means no stereo decisions were recorded, while an empty list is kept as an
    // empty list. The two states survive a round trip.
    if (plan.stereoDecisions) {
        nlohmann::json decisions = nlohmann::json::array();
        for (const auto& decision : *plan.stereoDecisions)
            decisions.push_back(
                nlohmann::json{{"eventIDs", decision.eventIDs}, {"disposition", rawValue(decision.disposition)}});
        json["stereoDecisions"] = std::move(decisions);
    }
    if (plan.cleanupDecisions) json["cleanupDecisions"] = encodeAAFCleanupDecisions(*plan.cleanupDecisions);
}

// Throws when a part cannot be decoded or the parts contradict each other, so a caller receives a
// plan that has passed validateStored or none at all.
AAFPreparedRenderPlan decodeAAFPreparedRenderPlan(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFPreparedRenderPlan plan;
    plan.schemaVersion = decodeRequired(coded, "schemaVersion", path, AAFCoding::readInt64);
    plan.timeline = decodeRequired(coded, "timeline", path, decodeAAFTimeline);
    plan.renderPlan = decodeRequired(coded, "renderPlan", path, decodeAAFRenderPlan);
    {
        const std::string routingPath = join(path, "categoryRouting");
        const nlohmann::json& routing = RecordDecoding::presentMember(coded, "categoryRouting", path);
        RecordDecoding::requireObject(routing, routingPath);
        for (const auto& [id, value] : routing.items())
            plan.categoryRouting.emplace(
                id, decodeList<AAFCategorySegment>(value, join(routingPath, id), decodeAAFCategorySegment));
    }
    plan.events = decodeList<AAFPreparedRenderPlan::Event>(RecordDecoding::presentMember(coded, "events", path),
                                                           join(path, "events"), decodePreparedEvent);
    plan.skippedEvents = decodeRequired(coded, "skippedEvents", path, AAFCoding::readInt64);
    plan.notes =
        decodeList<std::string>(RecordDecoding::presentMember(coded, "notes", path), join(path, "notes"), AAFCoding::readString);
    if (const nlohmann::json* decisions = RecordDecoding::optionalMember(coded, "stereoDecisions"))
        plan.stereoDecisions = decodeList<AAFPreparedRenderPlan::StereoDecision>(
            *decisions, join(path, "stereoDecisions"), decodeStereoDecision);
    if (const nlohmann::json* decisions = RecordDecoding::optionalMember(coded, "cleanupDecisions"))
        plan.cleanupDecisions = decodeAAFCleanupDecisions(*decisions, join(path, "cleanupDecisions"));
    // Has to come last, because the checks compare events, timeline, routing and decisions with
    // one another.
    plan.validateStored();
    return plan;
}

// Throws at the first contradiction and changes nothing. The order of the checks matters: the
// later ones look up ids with at() and index into lists, relying on what the earlier ones have
// established.
void AAFPreparedRenderPlan::validateStored() const {
    if (schemaVersion != 1 && schemaVersion != 2) planFails("prepared plan: unsupported version");
    // The render plan is derived afresh from the timeline, with a flag that is set from version 2
    // on. Once both agree, the stored render start and sample rate can be used as the basis of all
    // frame calculations below.
    if (AAFRenderPlan::derive(timeline, schemaVersion >= 2) != renderPlan) planFails("prepared plan: time grid changed");

    std::unordered_map<std::string, const AAFClipEvent*> timelineEvents;
    for (const AAFClipEvent& event : timeline.events) timelineEvents.emplace(event.id, &event);
    // An empty map stands in when the plan holds no cleanup decisions, so the lookups below need
    // no special case. It must live as long as the reference that may bind to it.
    const AAFCleanupDecisions noDecisions;
    const AAFCleanupDecisions& decisions = cleanupDecisions ? *cleanupDecisions : noDecisions;
    AAFCleanupAnalysis::validateDuplicateProofs(decisions, timeline);

    const AAFRational rate(renderPlan.targetSampleRate);
    // Turns an offset from the render start, in seconds, into a rounded output frame.
    auto frameAt = [&](const AAFRational& offset) { return (offset * rate).roundedInt64(); };
    // The longest generated fade, 5 ms of output: 48000 * 5 / 1000 gives 240 frames at 48 kHz.
    const std::int64_t cap = AAFRational(renderPlan.targetSampleRate * 5, 1000).roundedInt64();

    // One soloed track is enough to silence every track without solo. Mute wins over solo, and a
    // track that is both still counts as a solo here.
    const bool anySolo = std::any_of(timeline.tracks.begin(), timeline.tracks.end(),
                                     [](const AAFTrackState& track) { return track.solo; });
    std::unordered_set<std::string> heardTracks;
    std::unordered_map<std::string, std::string> trackOfEvent;
    for (const AAFTrackState& track : timeline.tracks)
        if (!track.muted && (!anySolo || track.solo)) heardTracks.insert(track.id);
    // The place on the output grid that an audible event must occupy, recomputed from the
    // timeline.
    struct Expected {
        std::int64_t startFrame;
        std::int64_t frameCount;
    };
    std::unordered_map<std::string, Expected> expected;
    for (const AAFClipEvent& event : timeline.events) {
        trackOfEvent.emplace(event.id, event.trackID);
        if (event.clipMuted || !heardTracks.contains(event.trackID)) continue;
        if (const auto found = decisions.find(event.id); found != decisions.end() && found->second.excludedFromStems)
            continue;
        const AAFRational offset = event.timelineStart - renderPlan.renderStart;
        const std::int64_t start = frameAt(offset);
        // Start and end are rounded separately and then subtracted, so abutting events share a
        // frame without gap or overlap. An event from 10.4 to 15.7 frames starts at 10 and gets 6
        // frames, and its neighbour starts at 16. Rounding the length of 5.3 would give 5 and
        // leave a hole.
        const std::int64_t count = frameAt(offset + event.duration) - start;
        // Events that round to no frame at all are not rendered and count as skipped.
        if (count >= 1) expected.emplace(event.id, Expected{start, count});
    }

    std::unordered_map<std::string, const Event*> preparedByID;
    for (const Event& event : events) preparedByID.emplace(event.eventID, &event);
    // The first comparison catches an id that occurs twice among the prepared events. Equal sizes
    // together with containment then prove that the prepared and the expected ids are the same
    // set.
    if (preparedByID.size() != events.size() || preparedByID.size() != expected.size() ||
        std::any_of(events.begin(), events.end(), [&](const Event& e) { return !expected.contains(e.eventID); }))
        planFails("prepared plan: event coverage changed");

    if (cleanupDecisions) {
        for (const auto& [id, decision] : *cleanupDecisions)
            if (!timelineEvents.contains(id)) planFails("prepared plan: cleanup decision references unknown event");
        // A duplicate must point to another event of the timeline, not to itself. That original
        // may itself be muted or excluded, since the lookup goes to all timeline events.
        for (const auto& [id, decision] : *cleanupDecisions)
            if (const auto* duplicate = decision.duplicate();
                duplicate && (duplicate->originalEventID == id || !timelineEvents.contains(duplicate->originalEventID)))
                planFails("prepared plan: duplicate decision references unknown original");
    }

    if (stereoDecisions) {
        // Shared across all decisions, so an event can belong to one pair at most. This pass also
        // proves that each id is prepared, which the at() calls of the next pass need.
        std::unordered_set<std::string> seen;
        for (const auto& decision : *stereoDecisions)
            for (const std::string& id : decision.eventIDs)
                if (!seen.insert(id).second || !preparedByID.contains(id))
                    planFails("prepared plan: stereo decision references changed");
        for (const auto& decision : *stereoDecisions) {
            // The length is tested before the two ids are indexed.
            if (decision.eventIDs.size() != 2) planFails("prepared plan: stereo decision needs two events");
            // The order of the ids carries meaning: the first event must be panned to 0.0 and the
            // second to 1.0. An event without an override differs from both and fails too.
            if (decision.disposition == StereoDecision::Disposition::monoLeftRight &&
                (preparedByID.at(decision.eventIDs[0])->panOverride != std::optional<double>(0.0) ||
                 preparedByID.at(decision.eventIDs[1])->panOverride != std::optional<double>(1.0)))
                planFails("prepared plan: stereo decision disagrees with prepared panning");
        }
    }

    // Each timeline event is either expected or skipped. With 10 events and 7 expected ones, the
    // stored count must be 3.
    if (static_cast<std::int64_t>(timeline.events.size()) != static_cast<std::int64_t>(expected.size()) + skippedEvents)
        planFails("prepared plan: skipped event count changed");
    // Routing may name an event that is skipped, but not one that is absent from the timeline.
    for (const auto& [id, segments] : categoryRouting)
        if (!timelineEvents.contains(id)) planFails("prepared plan: unknown category reference");
    // Equal start frames are allowed; just a step backwards is an error.
    for (std::size_t i = 1; i < events.size(); ++i)
        if (events[i].startFrame < events[i - 1].startFrame) planFails("prepared plan: event order changed");

    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& event = events[i];
        const AAFClipEvent& clip = *timelineEvents.at(event.eventID);
        const Expected& grid = expected.at(event.eventID);
        const std::string index = std::to_string(i);
        if (event.startFrame != grid.startFrame || event.frameCount != grid.frameCount)
            planFails("prepared plan: event grid[" + index + "] changed");
        if (event.role == AAFStemRole::unclassified) planFails("prepared plan: unclassified event[" + index + "]");
        // Half the event at most, so the fades at both ends cannot overlap. At 48 kHz, 300 frames
        // allow 150 per side, 1000 frames are held to the cap of 240, and a single frame allows
        // none.
        const std::int64_t safety = std::min(event.frameCount / 2, cap);
        if (event.safetyFadeInFrames < 0 || event.safetyFadeInFrames > safety || event.safetyFadeOutFrames < 0 ||
            event.safetyFadeOutFrames > safety)
            planFails("prepared plan: invalid safety range[" + index + "]");
        // The incoming crossfade lies inside the event and cannot exceed its length. The outgoing
        // one runs on past the event's end, so only the cap limits it.
        if (event.crossfadeOutFrames < 0 || event.crossfadeOutFrames > cap || event.crossfadeInFrames < 0 ||
            event.crossfadeInFrames > std::min(event.frameCount, cap))
            planFails("prepared plan: invalid crossfade range[" + index + "]");
        // An edge carries either a safety fade or a crossfade; both together would attenuate the
        // same samples twice.
        if (event.safetyFadeInFrames > 0 && event.crossfadeInFrames > 0)
            planFails("prepared plan: double incoming fade[" + index + "]");
        if (event.safetyFadeOutFrames > 0 && event.crossfadeOutFrames > 0)
            planFails("prepared plan: double outgoing fade[" + index + "]");
        // A fade that the clip brings along from the timeline takes precedence, and no generated
        // fade may be added on that edge.
        if (clip.fadeIn && (event.crossfadeInFrames != 0 || event.safetyFadeInFrames != 0))
            planFails("prepared plan: original incoming fade replaced");
        if (clip.fadeOut && (event.crossfadeOutFrames != 0 || event.safetyFadeOutFrames != 0))
            planFails("prepared plan: original outgoing fade replaced");
        if (event.panOverride && *event.panOverride != 0.0 && *event.panOverride != 1.0)
            planFails("prepared plan: invalid paired pan");
        // The outgoing crossfade is included because it extends the event beyond its frame count.
        // Passing this test also means that the plain sum of start and count further down cannot
        // overflow.
        std::int64_t end = 0;
        if (__builtin_add_overflow(event.startFrame, event.frameCount, &end) ||
            __builtin_add_overflow(end, event.crossfadeOutFrames, &end))
            planFails("prepared plan: render end overflow");
        // Routing applies to the whole plan or not at all. Without it no event may have segments;
        // with it every prepared event needs at least one interval.
        if (categoryRouting.empty()) {
            if (!event.categorySegments.empty()) planFails("prepared plan: unexpected temporal routing");
            continue;
        }
        const auto routing = categoryRouting.find(event.eventID);
        if (routing == categoryRouting.end() || routing->second.empty())
            planFails("prepared plan: missing category intervals");
        const auto& segments = routing->second;
        // The intervals must cover the event from its very beginning, then rise strictly and start
        // before its end. Each one lasts until the next start, so no end needs to be stored.
        bool valid = segments.front().start == AAFRational::zero;
        for (std::size_t s = 0; valid && s < segments.size(); ++s) {
            const AAFCategorySegment& segment = segments[s];
            valid = segment.start >= AAFRational::zero && segment.start < clip.duration &&
                    segment.decision.role != AAFStemRole::unclassified &&
                    (s == 0 || segments[s - 1].start < segment.start);
        }
        if (!valid) planFails("prepared plan: invalid category intervals");
        const AAFRational offset = clip.timelineStart - renderPlan.renderStart;
        bool sameGrid = event.categorySegments.size() == segments.size();
        // Boundaries are rounded from the render start and then made relative to the event. With
        // the event at 10.4 frames and a segment 3.2 frames in, 13.6 rounds to 14, and 14 - 10
        // gives 4, where rounding 3.2 alone would give 3. Segments less than a frame apart may
        // therefore share a frame.
        for (std::size_t s = 0; sameGrid && s < segments.size(); ++s)
            sameGrid = event.categorySegments[s] ==
                       CategoryBoundary{frameAt(offset + segments[s].start) - event.startFrame, segments[s].decision.role};
        if (!sameGrid) planFails("prepared plan: category grid changed");
    }

    // Multimaps, because several events of one track may start or end on the same frame.
    std::unordered_multimap<PreparedBoundaryKey, const Event*, PreparedBoundaryHash> byStart;
    std::unordered_multimap<PreparedBoundaryKey, const Event*, PreparedBoundaryHash> byEnd;
    for (const Event& event : events) {
        const std::string& track = trackOfEvent.at(event.eventID);
        byStart.emplace(PreparedBoundaryKey{track, event.startFrame}, &event);
        byEnd.emplace(PreparedBoundaryKey{track, event.startFrame + event.frameCount}, &event);
    }
    // True when at least one event filed under this edge satisfies the test; an edge without
    // entries gives false.
    auto hasPartner = [](const auto& index, const PreparedBoundaryKey& key, auto matches) {
        const auto [first, last] = index.equal_range(key);
        return std::any_of(first, last, [&](const auto& entry) { return matches(*entry.second); });
    };
    for (const Event& event : events) {
        const std::string& track = trackOfEvent.at(event.eventID);
        // A crossfade needs both halves at the same length. If one event covers frames 0 to 1000
        // with an outgoing crossfade of 240, an event on the same track must start at 1000 with an
        // incoming one of 240. Checking from both sides catches a half that is left alone.
        if (event.crossfadeInFrames >= 1 &&
            !hasPartner(byEnd, {track, event.startFrame},
                        [&](const Event& other) { return other.crossfadeOutFrames == event.crossfadeInFrames; }))
            planFails("prepared plan: missing outgoing crossfade partner");
        if (event.crossfadeOutFrames >= 1 &&
            !hasPartner(byStart, {track, event.startFrame + event.frameCount},
                        [&](const Event& other) { return other.crossfadeInFrames == event.crossfadeOutFrames; }))
            planFails("prepared plan: missing incoming crossfade partner");
    }
}

// Works on a copy. An essence missing from the map loses its file URL instead of keeping the old
// one, so the map has to name every file that is still wanted.
AAFPreparedRenderPlan AAFPreparedRenderPlan::relocatingEssences(
    const std::map<std::string, std::filesystem::path>& files) const {
    AAFPreparedRenderPlan copy = *this;
    for (AAFSourceEssence& essence : copy.timeline.essences) {
        const auto found = files.find(essence.id);
        essence.fileURL = found == files.end() ? std::nullopt : std::optional<std::filesystem::path>(found->second);
    }
    return copy;
}

std::set<AAFStemRole> AAFPreparedRenderPlan::stemRoles() const {
    std::set<AAFStemRole> roles;
    for (const Event& event : events)
        for (const CategoryBoundary& boundary : event.categorySegments) roles.insert(boundary.role);
    // Event roles count only when no event has any segment. As soon as segments exist, they alone
    // decide, since they can differ from the role of the event as a whole.
    if (roles.empty())
        for (const Event& event : events) roles.insert(event.role);
    roles.erase(AAFStemRole::unclassified);
    return roles;
}

// No filter gives an empty set, not all roles, and excludedCategories does the same. With a
// filter, the two results split stemRoles() between them without overlap.
std::set<AAFStemRole> AAFPreparedRenderPlan::stemRoles(const std::optional<std::set<AAFStemRole>>& keeping) const {
    if (!keeping) return {};
    std::set<AAFStemRole> kept;
    for (AAFStemRole role : stemRoles())
        if (keeping->contains(role)) kept.insert(role);
    return kept;
}

std::set<AAFStemRole> AAFPreparedRenderPlan::excludedCategories(
    const std::optional<std::set<AAFStemRole>>& keeping) const {
    if (!keeping) return {};
    std::set<AAFStemRole> excluded;
    for (AAFStemRole role : stemRoles())
        if (!keeping->contains(role)) excluded.insert(role);
    return excluded;
}

// The result always holds at least one role. Several segments give the set of their roles, so two
// segments of the same role yield one entry.
std::set<AAFStemRole> AAFPreparedRenderPlan::eventRoles(const AAFClipEvent& event, const Event* prepared) {
    if (prepared && prepared->categorySegments.size() > 1) {
        std::set<AAFStemRole> roles;
        for (const CategoryBoundary& boundary : prepared->categorySegments) roles.insert(countedRole(boundary.role));
        return roles;
    }
    // A single segment overrides the role of the event. Without a prepared event, the timeline's
    // own decision is used, and other if there is none.
    if (prepared)
        return {countedRole(prepared->categorySegments.empty() ? prepared->role : prepared->categorySegments[0].role)};
    return {countedRole(event.semanticDecision ? event.semanticDecision->role : AAFStemRole::other)};
}

}  // namespace tarvello
