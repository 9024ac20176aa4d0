/*
 * Walks a timeline from its identities down to its clips and throws Failure at the first rule that
 * does not hold; nothing in the timeline is changed. validate drives the helpers above it, which
 * report through fail with a code and the label of the object at hand. The order of the passes
 * matters: identities are proved usable before lookups are built on them, and essence rates and
 * channel counts are checked before clips are measured against them. The lookups hold views and
 * pointers into the timeline, so it must stay unmodified while the check runs.
 */
#include "Tarvello/AAF/Timeline/AAFRawTimelineValidation.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Tarvello/AAF/Timeline/AAFTimeline.h"

namespace tarvello::AAFRawTimelineValidation {
namespace {

// The product is 9223372036854720000, which leaves 55807 below the 64-bit maximum, so a rate one
// higher would overflow.
constexpr std::int64_t largestNominalRate = 106751991167300;  // n × 86400 still fits 64 bits
constexpr std::int64_t largestChannelCount = 4294967295;

// Callers lean on [[noreturn]]: after a failed test they go on as if the rule held, for example by
// dereferencing the essence they looked up.
[[noreturn]] void fail(const char* code, const std::string& object) { throw Failure(code, object); }

std::string indexed(const char* kind, std::size_t position) {
    return std::string(kind) + "[" + std::to_string(position) + "]";
}

// Both ends count as inside. Against 0/1 and 1/1 the cross products are the fields themselves, so
// this never falls back to doubles.
bool withinUnit(const AAFRational& value) { return value >= AAFRational::zero && value <= AAFRational::one; }

// The set holds views of the ids, not copies, so it is valid only as long as the strings are. A
// duplicate is reported at its later position: ids a, b, a fail as kind[2].
std::unordered_set<std::string_view> unique(const std::vector<std::string_view>& identities, const char* kind) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(identities.size());
    for (std::size_t i = 0; i < identities.size(); ++i) {
        if (identities[i].empty()) fail("empty-identity", indexed(kind, i));
        if (!seen.insert(identities[i]).second) fail("duplicate-identity", indexed(kind, i));
    }
    return seen;
}

// The point rules of envelopes and fades: finite values, offsets within the
// owner, in order (equal neighbours allowed).
void points(const std::vector<AAFAutomationPoint>& list, const std::string& object) {
    // An empty list passes. Offsets 0, 1/2, 1/2, 1 pass too, while 0, 1/2, 1/4 fails at the third
    // point.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!std::isfinite(list[i].value)) fail("nonfinite-automation", object);
        if (!withinUnit(list[i].timelineOffset)) fail("automation-time-outside-owner", object);
        if (i > 0 && list[i].timelineOffset < list[i - 1].timelineOffset) fail("unordered-automation", object);
    }
}

void envelope(const std::optional<AAFAutomationEnvelope>& candidate, const std::string& object) {
    if (candidate) points(candidate->points, object);
}

// The range test comes first, so dropFrameExists is asked only about rates from 1 up to the limit.
void rate(const AAFTimecodeRate& candidate, const std::string& object) {
    if (!(candidate.exactRate > AAFRational::zero) || candidate.nominalFramesPerSecond < 1 ||
        candidate.nominalFramesPerSecond > largestNominalRate)
        fail("invalid-timecode-rate", object);
    if (candidate.dropFrame && !AAFTimecodeRate::dropFrameExists(candidate.nominalFramesPerSecond))
        fail("invalid-drop-frame-rate", object);
}

// The rate goes first because it bounds the frame number: at 25 nominal frames, 0 to 24 pass and
// 25 fails.
void address(const AAFTimecodeAddress& label, const std::string& object) {
    rate(label.rate, object);
    if (label.hours < 0 || label.hours > 23 || label.minutes < 0 || label.minutes > 59 || label.seconds < 0 ||
        label.seconds > 59 || label.frames < 0 || label.frames >= label.rate.nominalFramesPerSecond)
        fail("invalid-timecode-label", object);
    // Each field can be in range and the label still not exist: drop-frame counting at 30 skips
    // 00:01:00:00.
    if (!AAFTimecodeAddress::isValidLabel(label.hours, label.minutes, label.seconds, label.frames, label.rate))
        fail("skipped-drop-frame-label", object);
}

// Has to be asked before a 128-bit value is narrowed, since the cast itself reports no loss.
bool fitsInt64(__int128 value) {
    return value >= std::numeric_limits<std::int64_t>::min() && value <= std::numeric_limits<std::int64_t>::max();
}

// The exact end start + duration, as one fraction of 128-bit parts, must lie
// within the 64-bit range.
bool endFitsInt64(const AAFClipEvent& event) {
    const __int128 a = event.timelineStart.numerator(), b = event.timelineStart.denominator();
    const __int128 c = event.duration.numerator(), d = event.duration.denominator();
    // 1/2 + 1/3 gives top 1*3 + 1*2 = 5 over bottom 6. Denominators are positive 64-bit values, so
    // each product stays below 2^126 in size, the sum fits 128 bits and bottom is never zero.
    const __int128 top = a * d + c * b, bottom = b * d;
    const __int128 quotient = top / bottom, remainder = top % bottom;
    if (!fitsInt64(quotient)) return false;
    // Division truncates toward zero, so maximum + 1/2 has the maximum as its quotient and passes
    // the test above; only the remainder shows that it lies outside. The next line does the same
    // at the lower end.
    if (quotient == std::numeric_limits<std::int64_t>::max() && remainder > 0) return false;
    if (quotient == std::numeric_limits<std::int64_t>::min() && remainder < 0) return false;
    return true;
}

// Works in two passes: the first checks each membership alone and gathers the clips by group id,
// the second compares the members of a group with its first one. A group with count 2 passes with
// indexes 0 and 1 at one start and duration; a single member, or indexes 0 and 0, fails.
void nativeChannelGroups(const std::vector<AAFClipEvent>& events) {
    std::unordered_map<std::string_view, std::vector<const AAFClipEvent*>> groups;
    std::vector<std::string_view> order;  // first seen, so the pass below is deterministic
    for (const auto& event : events) {
        if (!event.nativeChannelGroup) continue;
        const auto& group = *event.nativeChannelGroup;
        if (group.id.empty() || group.count < 2 || group.index < 0 || group.index >= group.count)
            fail("invalid-native-channel-group", "event");
        auto& members = groups[group.id];
        // Must run before the push_back below, as an empty list is what marks an id as new.
        if (members.empty()) order.push_back(group.id);
        members.push_back(&event);
    }
    for (const auto& id : order) {
        const auto& members = groups[id];
        const AAFClipEvent& reference = *members.front();
        const auto size = static_cast<std::int64_t>(members.size());
        if (reference.nativeChannelGroup->count != size) fail("inconsistent-native-channel-group", "event");
        // With exactly as many members as the count, and no index used twice, every index is
        // present, so no search for gaps is needed afterwards.
        std::vector<bool> taken(members.size(), false);
        for (const AAFClipEvent* member : members) {
            const auto& group = *member->nativeChannelGroup;
            // index < count == size, so the index is a position in `taken`. Members may lie
            // on tracks of their own: editors lay a multichannel source over mono tracks.
            if (group.count != size || member->timelineStart != reference.timelineStart || member->duration != reference.duration ||
                taken[static_cast<std::size_t>(group.index)])
                fail("inconsistent-native-channel-group", "event");
            taken[static_cast<std::size_t>(group.index)] = true;
        }
    }
}

}  // namespace

Failure::Failure(std::string code, std::string object)
    : LocalizedError("aaf.error.structuralCheckFailed"), code_(std::move(code)), object_(std::move(object)) {}

std::string Failure::description() const { return "AAF raw model: " + code_ + " (" + object_ + ")"; }

// Checks its own preconditions, since it can also be called outside validate. A duration of 1/7 at
// rate 48000 needs 6857.14 samples, rounded up to 6858; from source start 100 the result is 6958.
std::int64_t requiredSourceEnd(const AAFClipEvent& event, const AAFRational& sampleRate, const std::string& object) {
    if (!(sampleRate > AAFRational::zero) || event.duration < AAFRational::zero || event.sourceStartSample < 0)
        fail("invalid-source-range", object);
    const __int128 top = __int128(event.duration.numerator()) * sampleRate.numerator();
    const __int128 bottom = __int128(event.duration.denominator()) * sampleRate.denominator();
    // Neither factor is negative, so truncation rounds down and a remainder means one more sample
    // is partly needed.
    const __int128 count = top / bottom + (top % bottom != 0 ? 1 : 0);
    std::int64_t end = 0;
    // The order of the two tests matters: the cast is reached only when count fits, and the
    // addition then reports its own overflow.
    if (!fitsInt64(count) ||
        __builtin_add_overflow(event.sourceStartSample, static_cast<std::int64_t>(count), &end))
        fail("source-range-overflow", object);
    return end;
}

void validate(const AAFTimeline& timeline) {
    std::vector<std::string_view> identities;
    // The lists share one scratch vector, so a returned reference is good only until the next
    // call. Sets built from it survive, because their views point at the ids in the timeline.
    const auto identitiesOf = [&identities](const auto& list) -> const std::vector<std::string_view>& {
        identities.clear();
        for (const auto& element : list) identities.push_back(element.id);
        return identities;
    };
    const auto trackIdentities = unique(identitiesOf(timeline.tracks), "track");
    unique(identitiesOf(timeline.essences), "essence");
    unique(identitiesOf(timeline.events), "event");
    std::unordered_map<std::string_view, const AAFSourceEssence*> essences;
    essences.reserve(timeline.essences.size());
    // emplace would silently keep the first of two equal ids; the uniqueness check above has ruled
    // that case out.
    for (const auto& essence : timeline.essences) essences.emplace(essence.id, &essence);

    if (!(timeline.clock.editRate > AAFRational::zero)) fail("invalid-edit-rate", "clock");
    rate(timeline.clock.timecodeRate, "clock");
    // The label carries a rate of its own, so address checks that one besides the clock's rate
    // checked just before.
    address(timeline.clock.timelineZero, "clock");

    if (timeline.explicitProgramStart) address(*timeline.explicitProgramStart, "program-start");

    if (timeline.compositionLength && *timeline.compositionLength < AAFRational::zero)
        fail("negative-composition-length", "composition");

    if (timeline.markers) {
        for (std::size_t i = 0; i < timeline.markers->size(); ++i) {
            const AAFMarker& marker = (*timeline.markers)[i];
            if (marker.duration < AAFRational::zero) fail("negative-marker-duration", indexed("marker", i));
            if (marker.color && marker.color->size() != 3) fail("invalid-marker-color", indexed("marker", i));
            // A std::string can hold a zero byte, at which code that reads it as a C string would
            // stop. Absent text passes.
            for (const auto* text : {&marker.name, &marker.comment})
                if (*text && (*text)->find('\0') != std::string::npos) fail("invalid-marker-text", indexed("marker", i));
        }
    }

    nativeChannelGroups(timeline.events);

    for (std::size_t i = 0; i < timeline.essences.size(); ++i) {
        const AAFSourceEssence& essence = timeline.essences[i];
        // The upper limit is inclusive: 384000 passes.
        if (!(essence.sampleRate > AAFRational::zero) || essence.sampleRate > AAFRational(384000))
            fail("invalid-sample-rate", indexed("essence", i));
        if (essence.channelCount < 1 || essence.channelCount > largestChannelCount)
            fail("invalid-channel-count", indexed("essence", i));
        if (essence.bitDepth && *essence.bitDepth < 1) fail("invalid-bit-depth", indexed("essence", i));
    }

    for (std::size_t i = 0; i < timeline.tracks.size(); ++i) {
        const AAFTrackState& track = timeline.tracks[i];
        const std::string object = indexed("track", i);
        if (!std::isfinite(track.fixedGain) || (track.fixedPan && !std::isfinite(*track.fixedPan)))
            fail("nonfinite-track-value", object);
        envelope(track.gainAutomation, object);
        envelope(track.panAutomation, object);
    }

    for (std::size_t i = 0; i < timeline.events.size(); ++i) {
        const AAFClipEvent& event = timeline.events[i];
        const std::string object = indexed("event", i);
        if (!trackIdentities.contains(event.trackID)) fail("missing-track-reference", object);
        const auto essence = essences.find(event.essenceID);
        if (essence == essences.end()) fail("missing-essence-reference", object);
        // Tested ahead of requiredSourceEnd, which would report the same values under the code
        // "invalid-source-range".
        if (event.duration < AAFRational::zero || event.sourceStartSample < 0) fail("negative-source-range", object);
        // Channels count from zero: an essence with 2 channels accepts 0 and 1 and refuses 2.
        if (event.sourceChannel && (*event.sourceChannel < 0 || *event.sourceChannel >= essence->second->channelCount))
            fail("invalid-source-channel", object);
        if (!std::isfinite(event.fixedClipGain)) fail("nonfinite-clip-gain", object);
        envelope(event.clipGainAutomation, object);
        // Written as a negated range so that NaN fails too, as both comparisons are false for it.
        if (event.fixedClipPan && !(*event.fixedClipPan >= 0 && *event.fixedClipPan <= 1))
            fail("clip-pan-outside-range", object);
        // Runs before the range test below, so an infinite or NaN point is reported as
        // "nonfinite-automation".
        envelope(event.clipPanAutomation, object);
        if (event.clipPanAutomation)
            for (const auto& point : event.clipPanAutomation->points)
                if (!(point.value >= 0 && point.value <= 1)) fail("clip-pan-outside-range", object);
        for (const auto* fade : {&event.fadeIn, &event.fadeOut}) {
            if (!*fade) continue;
            if ((*fade)->duration < AAFRational::zero) fail("negative-fade-duration", object);
            points((*fade)->points, object);
        }
        // Called for its exception alone. Rate, duration and source start have passed by now, so
        // only the overflow failure is left to it.
        requiredSourceEnd(event, essence->second->sampleRate, object);
        if (!endFitsInt64(event)) fail("timeline-end-overflow", object);
    }
}

}  // namespace tarvello::AAFRawTimelineValidation
