/*
 * Turns a prepared timeline and its media into the export document and a report on what went into
 * it. One Build carries the state through fixed stages: lookups, category choice, stereo pairs,
 * the common time grid, clips, tracks and the final document. Stereo harmonizing and category
 * smoothing replace entries in the lookups, so later stages read events from there and use the
 * timeline mainly for order. Times become whole edit units only after the grid is chosen. build()
 * runs the stages with full ramps, and again with compact ones if the document has too many
 * objects.
 */
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <unordered_set>

#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/UTF8Repair.h"
#include "Tarvello/AAF/Export/AAFExportReadLimits.h"
#include "Tarvello/AAF/Preparation/AAFCleanupAnalysis.h"
#include "Tarvello/AAF/Render/AAFStemRenderer.h"
#include "Tarvello/AAF/Render/AAFStereoPairing.h"

namespace tarvello::AAFExportPlanBuilder {

namespace {

// A copy's name as the receiving side's file systems take it: none of the
// characters they refuse, no trailing dot or space, and not a device's name
// (those systems refuse "CON.wav" as they refuse "CON", in any case).
std::string receivableName(std::string name) {
    for (char& c : name)
        if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20) c = '_';
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // The device's name ends at the first dot, and spaces before that dot do not count, so "CON
    // .wav" is caught as well as "CON.take.wav".
    std::size_t stem = std::min(name.find('.'), name.size());
    while (stem > 0 && name[stem - 1] == ' ') --stem;
    const std::string device = ascii::uppercased(std::string_view(name).substr(0, stem));
    const bool numbered = device.size() == 4 && (device.starts_with("COM") || device.starts_with("LPT")) &&
                          device[3] >= '0' && device[3] <= '9';
    // The superscript digits, in UTF-8, which those systems count as digits too.
    const bool superscript = (device.starts_with("COM") || device.starts_with("LPT")) &&
                             (device.substr(3) == "\xC2\xB9" || device.substr(3) == "\xC2\xB2" || device.substr(3) == "\xC2\xB3");
    // The underscore goes right after the device's name and not at the end of the text: "con.wav"
    // becomes "con_.wav", because "con.wav_" would still start with the device.
    if (numbered || superscript || device == "CON" || device == "PRN" || device == "AUX" || device == "NUL" ||
        device == "CONIN$" || device == "CONOUT$")
        name.insert(stem, "_");
    return name;
}

using Clip = AAFExportDocument::Clip;
using Prepared = AAFPreparedRenderPlan::Event;
using Source = AAFExportMediaAccess::Source;
using Disposition = AAFCleanupPolicy::Disposition;

// Compares by cross multiplication in 128 bits, without rounding or overflow, for positive
// denominators. 1/3 is earlier than 2/5 because 5 < 6. Equal values are not earlier.
bool earlier(const AAFRational& a, const AAFRational& b) {
    return static_cast<__int128>(a.numerator()) * b.denominator() < static_cast<__int128>(b.numerator()) * a.denominator();
}

// A clip's own fade over its whole length (a piece of a fade across a cut) with the safety
// fade or crossfade the import gave the other edge laid over it: the ramp takes the fade's
// values where they overlap and the fade starts, or ends, where the ramp does. Only a
// straight or power fade of two points, whose part is again one.
bool layOver(AAFExportDocument::Fade& own, AAFExportDocument::Fade& ramp, std::int64_t units, bool rampAtEnd) {
    using I = AAFExportCurve::Interpolation;
    // Every test comes before the first change, so a refusal leaves both fades as they were and
    // the caller can shorten the ramp instead.
    if (own.length != units || ramp.length < 1 || ramp.length >= units || own.points.size() != 2 || own.reversesPointTime ||
        (own.interpolation != I::linear && own.interpolation != I::power) || own.points[0].time.doubleValue() != 0 ||
        own.points[1].time.doubleValue() != 1)
        return false;
    // The end values are copied out first, because the curve below is still needed after the
    // fade's own points have begun to change.
    const double y0 = own.points[0].value.doubleValue(), y1 = own.points[1].value.doubleValue();
    const auto at = [&](double x) {
        if (own.interpolation == I::linear) return y0 + (y1 - y0) * x;
        // A power fade runs straight in energy, not in level: from 0 to 1 it stands at about 0.707
        // halfway. The test for zero covers a fade that is silent at both ends.
        const double energy = y1 * y1 * x + y0 * y0 * (1 - x);
        return energy > 0 ? std::sqrt(energy) : 0.0;
    };
    // With 1000 units, a ramp of 100 at the end and a linear fade from 0 to 1, the ramp's points
    // are scaled by 0.9 to 1. The fade keeps 900 units and now runs from 0 to 0.9, so the two meet
    // at the same level.
    const double split = static_cast<double>(ramp.length) / static_cast<double>(units);
    const double from = rampAtEnd ? 1 - split : 0;
    for (auto& point : ramp.points)
        point.value = AAFExportRational::approximating(point.value.doubleValue() * at(from + point.time.doubleValue() * split));
    const double rest = rampAtEnd ? 0 : split;
    own.points[0].value = AAFExportRational::approximating(at(rest));
    own.points[1].value = AAFExportRational::approximating(at(rest + 1 - split));
    own.length = units - ramp.length;
    return true;
}

// Seconds to edit units at the rate chooseGrid() picked. That stage feeds the timeline's times
// into the choice, so a new kind of time must be added there before it is converted here.
std::int64_t unitsOf(const AAFRational& seconds, std::int64_t editRate) {
    return AAFExportCoordinates::exactQuotient(seconds, editRate);
}

// Null for a missing key, and unlike operator[] it adds nothing to the map. The pointer goes to
// the stored value, so replacing that entry changes what it shows.
template <typename Map>
auto* lookup(Map& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// No value means the clip has no cleanup decision.
std::optional<Disposition> dispositionOf(const AAFCleanupDecisions& decisions, const std::string& id) {
    if (const auto* decision = lookup(decisions, id)) return decision->disposition;
    return std::nullopt;
}

// Everything the three stages hand on.
struct Build {
    // The access, defaults and naming belong to the caller, and plan and timeline are parts of the
    // access, so all must outlive the Build.
    const AAFExportMediaAccess& access;
    const AAFPreparedRenderPlan& plan;
    const AAFTimeline& timeline;
    const Defaults& defaults;
    const Naming& naming;
    // The rate in which prepared events count their frames, including those of safety fades and
    // crossfades.
    std::int64_t targetRate = 0;

    // Starts as the timeline's events and takes the harmonized versions of stereo pairs. Code that
    // needs an event as it will be exported reads it here, not from the timeline.
    std::unordered_map<std::string, AAFClipEvent> currentEvents;
    std::unordered_map<std::string, Prepared> preparedEvents;
    std::unordered_map<std::string, Source> sourcesByEssence;
    std::unordered_map<std::string, AAFTrackState> tracksByID;
    AAFEssencesByID essencesByID;
    AAFCleanupDecisions cleanupDecisions;
    NameOrigins trackNameOrigins;
    std::set<AAFStemRole> excludedRoles;
    // Left event id to right event id. The merged pairs are the part of the harmonized ones that
    // leave as a single clip with two legs; the rest can still become two parallel tracks.
    std::map<std::string, std::string> harmonizedPairs;
    std::map<std::string, std::string> mergedPairs;
    std::set<std::string> mergedRightIDs;
    // Edges the import heard unsoftened where the media played on into a clip this
    // export leaves out: (event id, whether its end).
    std::set<std::pair<std::string, bool>> heldEdges;
    AAFRational exportLength;
    // Edit units per second. The initial 1 is only a placeholder until chooseGrid() sets it, so
    // nothing may be converted to units earlier.
    std::int64_t editRate = 1;
    std::int64_t lengthUnits = 0;
    std::optional<std::int64_t> preparationRate;
    std::vector<AAFExportDocument::Media> mediaRecords;
    // One entry per clip that got through buildClips(), in timeline order. Other members refer to
    // entries by index, so entries are appended but not removed; one whose pieces were all left
    // out stays with an empty list.
    std::vector<Aufgebaut> built;
    std::vector<std::size_t> unplacedMuted;  // built entries of muted clips without a render
    LoneEdges loneEdges;

    int harmonizedStereoPairs = 0, cleanupMutedClips = 0, cleanupRemovedClips = 0, categoryRemovedClips = 0,
        trimmedToSourceClips = 0, droppedWithoutSourceClips = 0, categoryFadeUnsplitClips = 0, originalFadeSides = 0,
        safetyFadeSides = 0, safetyCrossfadeSides = 0, categoryCrossfadeSides = 0;

    // Track assembly.
    std::map<std::string, std::size_t> lanePairs;
    int stereoPairLaneClips = 0;
    std::map<AAFStemRole, int> tracksPerRole, clipsPerRole;
    std::vector<AAFExportDocument::Track> tracks;
    bool compactRamps = false;

    Build(const AAFExportMediaAccess& a, const Defaults& d, const Naming& n, bool compact)
        : access(a), plan(a.project.preparation), timeline(a.project.preparation.timeline), defaults(d), naming(n),
          targetRate(a.project.preparation.renderPlan.targetSampleRate), compactRamps(compact) {}

    const Prepared* prepared(const std::string& id) const { return lookup(preparedEvents, id); }
    // The tail by which a clip plays on past its duration into a crossfade, in seconds; zero for
    // an event without a render.
    AAFRational crossfadeOut(const std::string& id) const {
        const Prepared* p = prepared(id);
        return AAFRational(p ? p->crossfadeOutFrames : 0, targetRate);
    }

    // The stages build on one another and run in the order buildWithRamps() gives them.
    // placeMutedClips() is the exception, called at the end of buildClips().
    void checkMediaAndProgramStart() const;
    void fillLookups();
    void selectCategories(const std::optional<std::set<AAFStemRole>>& kept);
    void collectNameOrigins();
    void harmonizeStereoPairs();
    void mergeStereoPairs();
    void placeMutedClips();
    void holdEdgesIntoLeftOutClips();
    void chooseGrid();
    void buildClips(KategorienInBlenden inFades);
    std::optional<AAFExportDocument::Fade> fadeSide(const AAFClipEvent& event, const Prepared* p, bool fadeOut,
                                                    const AAFRational& clipLength);
    void assembleTracks();
    // A track's line as the export writes it; refused naming the track and the line.
    std::optional<AAFExportCurve> trackCurve(const std::optional<AAFAutomationEnvelope>& envelope,
                                             const std::optional<AAFRational>& ownerDuration, const AAFTrackState& track,
                                             bool pan) const;
    // The refusal of a clip's line that cannot go out as it plays, naming where it starts.
    Failure automationFailure(const AAFClipEvent& event, std::string key) const;
    Plan assemble() const;
};

void Build::checkMediaAndProgramStart() const {
    // A single issue stops the export. If several came up, a container that cannot be embedded is
    // the one reported.
    if (!access.issues.empty()) {
        const bool container = std::any_of(access.issues.begin(), access.issues.end(), [](const auto& issue) {
            return issue.problem == AAFExportMediaAccess::Problem::containerNotEmbeddable;
        });
        throw Failure(container ? Code::containerNotEmbeddable : Code::mediaUnavailable);
    }
    // A program start is accepted only where it coincides with the timeline's zero.
    if (timeline.explicitProgramStart && !(*timeline.explicitProgramStart == timeline.clock.timelineZero))
        throw Failure(Code::separateProgramMarkerNotQualified);
}

// emplace keeps the first entry when an id comes twice. Without cleanup decisions the map stays
// empty, which assemble() takes as a sign to leave the cleanup counts out of the report.
void Build::fillLookups() {
    for (const Prepared& event : plan.events) preparedEvents.emplace(event.eventID, event);
    for (const Source& source : access.sources) sourcesByEssence.emplace(source.essenceID, source);
    for (const AAFTrackState& track : timeline.tracks) tracksByID.emplace(track.id, track);
    for (const AAFClipEvent& event : timeline.events) currentEvents.emplace(event.id, event);
    for (const AAFSourceEssence& essence : timeline.essences) essencesByID.emplace(essence.id, essence);
    if (plan.cleanupDecisions) cleanupDecisions = *plan.cleanupDecisions;
}

void Build::selectCategories(const std::optional<std::set<AAFStemRole>>& kept) {
    // When the access names a set of categories, the export must ask for exactly that set; asking
    // for none fails too.
    if (access.verbliebeneKategorien && (!kept || *kept != *access.verbliebeneKategorien))
        throw Failure(Code::missingReference);
    excludedRoles = plan.excludedCategories(kept);
    std::set<AAFStemRole> present;
    // Segments decide which categories are present. The events' own roles count only if no event
    // has a segment at all.
    for (const Prepared& event : plan.events)
        for (const auto& segment : event.categorySegments) present.insert(segment.role);
    if (present.empty())
        for (const Prepared& event : plan.events) present.insert(event.role);
    present.erase(AAFStemRole::unclassified);
    // Leaving out every category present would give an empty export. With two present, excluding
    // one passes and excluding both throws. Unclassified material was taken out above, so it does
    // not save such an export.
    if (!excludedRoles.empty() && excludedRoles == present) throw Failure(Code::missingReference);
}

void Build::collectNameOrigins() {
    trackNameOrigins = AAFExportPlanBuilder::trackNameOrigins(timeline);
}

void Build::harmonizeStereoPairs() {
    if (!plan.stereoDecisions) return;
    for (const auto& decision : *plan.stereoDecisions) {
        // Only decisions for a mono left and right pair qualify. A pair that fails a test below is
        // skipped without an error, and its clips are exported singly.
        if (decision.disposition != AAFPreparedRenderPlan::StereoDecision::Disposition::monoLeftRight ||
            decision.eventIDs.size() != 2)
            continue;
        const std::string& leftID = decision.eventIDs[0];
        const std::string& rightID = decision.eventIDs[1];
        const AAFClipEvent* left = lookup(currentEvents, leftID);
        const AAFClipEvent* right = lookup(currentEvents, rightID);
        if (!left || !right || !AAFStereoPairCandidate::find(*left, *right, essencesByID)) continue;
        const AAFTrackState* leftTrack = lookup(tracksByID, left->trackID);
        const AAFTrackState* rightTrack = lookup(tracksByID, right->trackID);
        if (!leftTrack || !rightTrack) continue;
        // assembleTracks() gives a pair the geometric mean of both track gains, so one silent
        // track would silence the other as well.
        if ((leftTrack->fixedGain > 0) != (rightTrack->fixedGain > 0)) continue;
        // Two different level curves cannot share a track. If only one side has a curve the pair
        // may go on, and assembleTracks() uses that one for both.
        if (leftTrack->gainAutomation && rightTrack->gainAutomation && !(*leftTrack->gainAutomation == *rightTrack->gainAutomation))
            continue;
        const Prepared* leftPrepared = prepared(leftID);
        // The sides must be panned hard left and hard right. A missing override also compares
        // unequal, so it rules the pair out.
        const Prepared* rightPrepared = prepared(rightID);
        if (!leftPrepared || !rightPrepared || leftPrepared->panOverride != 0.0 || rightPrepared->panOverride != 1.0)
            continue;
        const auto result = AAFStereoAngleichung::angleichen(*left, *right, *leftPrepared, *rightPrepared,
                                                             dispositionOf(cleanupDecisions, leftID),
                                                             dispositionOf(cleanupDecisions, rightID));
        if (!result) continue;
        const bool sameAutomation = leftTrack->gainAutomation.has_value() == rightTrack->gainAutomation.has_value();
        // Only pairs in which something really had to be evened out are counted, while matching
        // ones are still recorded as harmonized below.
        if (result->geaendert || leftTrack->fixedGain != rightTrack->fixedGain || !sameAutomation) ++harmonizedStereoPairs;
        // Both the event and its prepared form are replaced, since later stages read lengths from
        // one and fade frames from the other.
        currentEvents[leftID] = result->links;
        currentEvents[rightID] = result->rechts;
        preparedEvents[leftID] = result->editLinks;
        preparedEvents[rightID] = result->editRechts;
        harmonizedPairs[leftID] = rightID;
    }
}

void Build::mergeStereoPairs() {
    // With mono pairs asked for, no pair is merged, and all harmonized ones are left to the lane
    // pairing in assembleTracks().
    if (AAFStereoAngleichung::exportsMonoPairs(defaults)) return;
    for (const auto& [leftID, rightID] : harmonizedPairs) {
        const AAFClipEvent* left = lookup(currentEvents, leftID);
        const AAFClipEvent* right = lookup(currentEvents, rightID);
        if (!left || !right || !prepared(leftID) || !prepared(rightID)) continue;
        const Source* leftSource = lookup(sourcesByEssence, left->essenceID);
        const Source* rightSource = lookup(sourcesByEssence, right->essenceID);
        if (!leftSource || !rightSource) continue;
        const AAFRational availableLeft(leftSource->frames - left->sourceStartSample, leftSource->sampleRate);
        const AAFRational availableRight(rightSource->frames - right->sourceStartSample, rightSource->sampleRate);
        // buildClips() trims a merged clip by its left source alone, so a right source that runs
        // out earlier would go unnoticed. Unequal remainders are fine while both cover the clip
        // and its tail: 2 s and 1.5 s left merge for a clip of 1 s but not for one of 1.8 s.
        if (availableLeft != availableRight &&
            (earlier(availableLeft, AAFExportCoordinates::exactSum(left->duration, crossfadeOut(leftID))) ||
             earlier(availableRight, AAFExportCoordinates::exactSum(right->duration, crossfadeOut(rightID)))))
            continue;
        const AAFTrackState* leftTrack = lookup(tracksByID, left->trackID);
        const AAFTrackState* rightTrack = lookup(tracksByID, right->trackID);
        // A merged clip lies on a stereo track, which assembleTracks() writes without any pan, so
        // a pan line on either side keeps the pair apart.
        if (!leftTrack || !rightTrack || leftTrack->panAutomation || rightTrack->panAutomation ||
            left->clipPanAutomation || right->clipPanAutomation)
            continue;
        if (left->fadeOut && left->fadeOut->curve == AAFAutomationInterpolation::constant() &&
            left->fadeOut->reversesPointTime != true) {
            // A stepped fade-out with at least two different levels stays unmerged. The set counts
            // distinct values, so a step fade that holds one level does not stop the merge.
            std::set<double> values;
            for (const auto& point : left->fadeOut->points) values.insert(point.value);
            if (values.size() >= 2) continue;
        }
        if (leftTrack->muted != rightTrack->muted || leftTrack->solo != rightTrack->solo) continue;
        mergedPairs[leftID] = rightID;
        // buildClips() skips these events after checking them, because they travel as the right
        // leg of the left clip.
        mergedRightIDs.insert(rightID);
    }
}

void Build::holdEdgesIntoLeftOutClips() {
    if (excludedRoles.empty()) return;
    // An edge counts as unsoftened only if the event has no fade there and its render had neither
    // a safety fade nor a crossfade.
    const auto unsoftened = [&](const Prepared& p, bool end) {
        const AAFClipEvent* e = lookup(currentEvents, p.eventID);
        if (!e || (end ? e->fadeOut : e->fadeIn)) return false;
        return end ? p.safetyFadeOutFrames == 0 && p.crossfadeOutFrames == 0
                   : p.safetyFadeInFrames == 0 && p.crossfadeInFrames == 0;
    };
    // A split event can belong to different categories at its two ends, so the segment at the edge
    // decides. Unclassified is read as other, as it is in buildClips().
    const auto edgeRole = [](const Prepared& p, bool end) {
        const AAFStemRole role =
            p.categorySegments.empty() ? p.role : (end ? p.categorySegments.back() : p.categorySegments.front()).role;
        return role == AAFStemRole::unclassified ? AAFStemRole::other : role;
    };
    // An end beyond the integer range gives no value, and that edge is then left out.
    const auto endOf = [](const Prepared& p) {
        std::int64_t end = 0;
        return __builtin_add_overflow(p.startFrame, p.frameCount, &end) ? std::optional<std::int64_t>() : end;
    };
    // Edges by frame, so that those meeting at one point are found directly. The pointers go into
    // preparedEvents, which must not change while they are in use.
    std::multimap<std::int64_t, const Prepared*> starting, ending;
    for (const auto& [id, p] : preparedEvents) {
        if (unsoftened(p, false)) starting.emplace(p.startFrame, &p);
        if (const auto end = endOf(p); end && unsoftened(p, true)) ending.emplace(*end, &p);
    }
    for (const auto& [id, p] : preparedEvents) {
        // An event too short for a safety fade plays unsoftened wherever it is.
        if (p.frameCount < 2) continue;
        for (const bool end : {false, true}) {
            // An end is matched with the events that start there, and a start with those that end
            // there.
            const auto at = end ? endOf(p) : std::optional<std::int64_t>(p.startFrame);
            if (!at || !unsoftened(p, end) || excludedRoles.contains(edgeRole(p, end))) continue;
            // The import left this edge unsoftened for the clips that meet it there; held
            // only where every one of them stays out (one kept still meets it in the file).
            const auto [from, to] = (end ? starting : ending).equal_range(*at);
            bool met = false, allLeftOut = true;
            for (auto other = from; other != to; ++other) {
                if (other->second == &p) continue;
                met = true;
                allLeftOut = allLeftOut && excludedRoles.contains(edgeRole(*other->second, !end));
            }
            // If a kept clip ends at frame 4800 and an excluded one starts there, the kept clip's
            // end is held. If a second kept clip starts there too, it is not, and neither is an
            // edge that meets nothing.
            if (met && allLeftOut) heldEdges.emplace(id, end);
        }
    }
}

void Build::chooseGrid() {
    exportLength = timeline.compositionLength.value_or(AAFRational(0));
    // Collects the times that must fall on whole edit units. It starts with one sample of the
    // render rate, as ramps and crossfade tails are counted in those.
    std::vector<AAFRational> grid{exportLength, AAFRational(1, targetRate)};
    for (const AAFClipEvent& event : timeline.events) {
        // Refused here, before any length is converted, so that later stages can count on positive
        // durations and starts of zero or more.
        if (event.duration.numerator() < 1) throw Failure(Code::emptyEvent, event.id);
        if (event.timelineStart.numerator() < 0) throw Failure(Code::negativePosition, event.id);
        // The crossfade tail plays past the event's duration, so it counts towards the end and can
        // make the export longer than the composition.
        const AAFRational end = AAFExportCoordinates::exactSum(
            AAFExportCoordinates::exactSum(event.timelineStart, event.duration), crossfadeOut(event.id));
        if (earlier(exportLength, end)) exportLength = end;
        grid.insert(grid.end(), {event.timelineStart, event.duration, end});
        if (event.fadeIn) grid.push_back(event.fadeIn->duration);
        if (event.fadeOut) grid.push_back(event.fadeOut->duration);
    }
    if (timeline.markers)
        for (const AAFMarker& marker : *timeline.markers) grid.insert(grid.end(), {marker.start, marker.duration});
    const std::int64_t rate = defaults.integer("aafExport.sampleRate");
    // Any other setting leaves the media at their own rates.
    if (rate == 44100 || rate == 48000 || rate == 96000) {
        // With one sample of the new rate on the grid, the edit rate is a multiple of it, which
        // the media preparation later insists on.
        grid.push_back(AAFRational(1, rate));
        preparationRate = rate;
    }
    // Added again because the loop may have lengthened the export since the list was started.
    grid.push_back(exportLength);
    std::vector<std::int64_t> sampleRates;
    for (const Source& source : access.sources) sampleRates.push_back(source.sampleRate);
    editRate = AAFExportCoordinates(sampleRates, grid).editRate;
    lengthUnits = unitsOf(exportLength, editRate);

    // The essence id serves as both id and name, and clips refer to it. The copy name stays empty
    // until assemble() knows whether media are copied.
    for (const Source& source : access.sources)
        mediaRecords.push_back({source.essenceID, source.essenceID, source.url.string(), source.version,
                                source.sampleRate, source.channels, source.frames, std::nullopt});
}

std::optional<AAFExportDocument::Fade> Build::fadeSide(const AAFClipEvent& event, const Prepared* p, bool fadeOut,
                                                       const AAFRational& clipLength) {
    // Picks one fade for one side of a clip. The event's own fade comes first, then a held edge,
    // then the safety fade or crossfade of the render.
    const auto& own = fadeOut ? event.fadeOut : event.fadeIn;
    const auto& other = fadeOut ? event.fadeIn : event.fadeOut;
    if (own) {
        ++originalFadeSides;
        const AAFExportCurve curve = AAFExportCurve::fromFade(*own, fadeOut);
        return AAFExportDocument::Fade{unitsOf(own->duration, editRate), curve.interpolation, curve.points,
                                       fadeOut && own->reversesPointTime == true};
    }
    // If the fade on the other side covers the whole clip and all its points are zero, the clip is
    // silent throughout and this side needs no ramp.
    if (other && !earlier(other->duration, clipLength) && !other->points.empty() &&
        std::all_of(other->points.begin(), other->points.end(), [](const auto& point) { return point.value == 0; }))
        return std::nullopt;
    const std::int64_t safety = p ? (fadeOut ? p->safetyFadeOutFrames : p->safetyFadeInFrames) : 0;
    const std::int64_t crossfade = p ? (fadeOut ? p->crossfadeOutFrames : p->crossfadeInFrames) : 0;
    const std::int64_t frames = std::max(safety, crossfade);
    if (frames < 1 && heldEdges.contains({event.id, fadeOut})) {
        // A fade of its own keeps a reader from softening the edge; over one sample at
        // full level it plays the edge as the import did.
        const auto zero = AAFExportRational::make(0, 1), one = AAFExportRational::make(1, 1);
        return AAFExportDocument::Fade{AAFExportCoordinates::exactQuotient(1, targetRate, editRate),
                                       AAFExportCurve::Interpolation::linear, {{zero, one}, {one, one}}, false};
    }
    if (frames < 1) return std::nullopt;
    using Shape = AAFExportCurve::SafetyFadeShape;
    Shape shape;
    // A crossfade decides the shape even when the safety fade is the longer of the two, while the
    // length is the larger of both: 480 and 240 frames give 480 with the quarter-wave shape.
    if (crossfade >= 1) {
        ++safetyCrossfadeSides;
        shape = fadeOut ? Shape::quarterCosineOut : Shape::quarterSineIn;
    } else {
        ++safetyFadeSides;
        shape = fadeOut ? Shape::raisedCosineOut : Shape::raisedCosineIn;
    }
    const AAFExportCurve curve = AAFExportCurve::safetyFade(shape, frames, targetRate, compactRamps);
    // From frames of the render rate to edit units: 480 frames at 48000 Hz are 960 units at an
    // edit rate of 96000.
    return AAFExportDocument::Fade{AAFExportCoordinates::exactQuotient(frames, targetRate, editRate), curve.interpolation,
                                   curve.points, false};
}

void Build::buildClips(KategorienInBlenden inFades) {
    const AAFExportCoordinates grid(editRate);
    // Goes through the timeline for its order but works on the current version of each event,
    // which harmonizing may have replaced.
    for (const AAFClipEvent& original : timeline.events) {
        const AAFClipEvent& event = currentEvents.at(original.id);
        const std::string& id = event.id;
        if (inFades == KategorienInBlenden::ungeteiltEinsortieren)
            if (const Prepared* p = prepared(id))
                if (auto smoothed = smoothCategories(*p, event, targetRate)) {
                    // The smoothed version must be stored before the prepared event is looked up
                    // below, so that role, pieces and fades all come from it. The right half of a
                    // merged pair is not counted, because it becomes part of the left clip.
                    preparedEvents[id] = std::move(*smoothed);
                    if (!mergedRightIDs.contains(id)) ++categoryFadeUnsplitClips;
                }
        const Prepared* p = prepared(id);
        const auto disposition = dispositionOf(cleanupDecisions, id);
        // Removal comes before the checks, so a removed clip cannot stop the export through a
        // missing source or a muted track.
        if (disposition == Disposition::remove) {
            ++cleanupRemovedClips;
            continue;
        }
        if (!excludedRoles.empty()) {
            const auto roles = AAFPreparedRenderPlan::eventRoles(event, p);
            // A clip whose roles are all excluded goes here, also ahead of the checks. It is
            // counted by the pieces it would have made. Clips with only some roles excluded go on
            // and lose those pieces after the split.
            if (std::all_of(roles.begin(), roles.end(), [&](AAFStemRole r) { return excludedRoles.contains(r); })) {
                categoryRemovedClips += categoryPieceCount(event, p, mergedRightIDs, sourcesByEssence, targetRate, editRate);
                continue;
            }
        }
        const Source* source = lookup(sourcesByEssence, event.essenceID);
        if (!source) throw Failure(Code::missingReference, id);
        const AAFTrackState* track = lookup(tracksByID, event.trackID);
        if (!track) throw Failure(Code::missingReference, id);
        if (track->muted || track->solo) throw Failure(Code::trackMuteSoloNotQualified, id);
        const bool cleanupMuted = disposition == Disposition::mute;
        if (cleanupMuted) ++cleanupMutedClips;
        // A pan override fixes the clip's side, which a moving pan on the clip or its track would
        // contradict. Without an override, only the clip's own pan line is refused, as a track's
        // can be written.
        if (p && p->panOverride) {
            if (track->panAutomation || event.clipPanAutomation) throw Failure(Code::stereoPanAutomationNotQualified, id);
        } else if (event.clipPanAutomation) {
            throw automationFailure(event, "aaf.export.error.automation.clipPan");
        }
        if (source->channels != 1 && !event.sourceChannel) throw Failure(Code::channelRepresentationNotQualified, id);
        // Skipped only now, so that the right half of a pair has passed the same source, track and
        // pan checks as the left.
        if (mergedRightIDs.contains(id)) continue;

        AAFStemRole role = p ? (p->categorySegments.empty() ? p->role : p->categorySegments.front().role)
                             : (event.semanticDecision ? event.semanticDecision->role : AAFStemRole::other);
        if (role == AAFStemRole::unclassified) role = AAFStemRole::other;

        // The exported clip includes its crossfade tail, so it can be longer than the event.
        AAFRational clipLength = AAFExportCoordinates::exactSum(event.duration, crossfadeOut(id));
        const std::int64_t available = source->frames - event.sourceStartSample;
        const std::int64_t required = (clipLength * AAFRational(source->sampleRate)).roundedInt64();
        bool trimmed = false;
        // The source ends before the clip does. With 8000 samples left at 48000 Hz, a clip of 0.25
        // s needs 12000 and is trimmed to 1/6 s. With none left it is dropped and counted.
        if (available < required) {
            if (available < 1) {
                ++droppedWithoutSourceClips;
                continue;
            }
            clipLength = AAFRational(available, source->sampleRate);
            trimmed = true;
            // A cut inside the event's own fade-out would end it at the wrong level, so that is
            // refused. The same goes below for a fade-in that no longer fits.
            if (event.fadeOut &&
                earlier(AAFExportCoordinates::exactDifference(event.duration, event.fadeOut->duration), clipLength))
                throw Failure(Code::overhangFadeNotQualified, id);
            if (earlier(clipLength, event.fadeIn ? event.fadeIn->duration : AAFRational(0)))
                throw Failure(Code::mediaUnavailable, id);
            ++trimmedToSourceClips;
        }

        std::optional<AAFExportCurve> automation;
        if (event.clipGainAutomation) {
            // The envelope spans the render's length where there is one, which need not equal the
            // event's duration.
            const AAFRational owner = p ? AAFRational(p->frameCount, targetRate) : event.duration;
            const auto exported = [&](const AAFAutomationEnvelope& played) {
                const AAFAutomationEnvelope envelope =
                    trimmed && earlier(clipLength, owner)
                        ? AAFExportCurve::restrictedEnvelope(played, owner, AAFRational(0), clipLength)
                        : AAFExportCurve::rebasedEnvelope(played, AAFRational(0), owner, AAFRational(0), clipLength);
                return AAFExportCurve::from(envelope.interpolation, envelope.points);
            };
            try {
                automation = AAFExportCurve::writtenAsPlayed(
                    *event.clipGainAutomation, p ? std::optional<std::int64_t>(p->frameCount) : std::nullopt, exported);
            } catch (const std::exception&) {
                throw automationFailure(event, "aaf.export.error.automation.clipLevel");
            }
            // A flat line is the one value it holds, as a reader takes it: none at full level.
            auto& points = automation->points;
            // A line of equal values keeps only its first and last point. One that stays at 1
            // changes nothing and is left out.
            if (std::all_of(points.begin(), points.end(), [&](const auto& point) { return point.value == points.front().value; })) {
                if (points.front().value.doubleValue() == 1.0) automation.reset();
                else points.erase(points.begin() + 1, points.end() - 1);
            }
        }

        auto fadeIn = fadeSide(event, p, false, clipLength);
        // A trimmed clip gets no fade-out. If the event had one of its own, it would begin only at
        // or after the new end, since the check above has thrown for the rest.
        auto fadeOut = trimmed ? std::nullopt : fadeSide(event, p, true, clipLength);
        const std::int64_t units = unitsOf(clipLength, editRate);
        // A safety fade takes what room the clip's own fade on its other side leaves, or none:
        // a part whose own fade runs its whole length (inside a dissolve) ends as that fade does.
        bool loneStart = false, loneEnd = false;
        // The end is settled before the start, so if both sides are safety fades and too long
        // together, the fade-out is shortened first.
        for (const bool out : {true, false}) {
            auto& safety = out ? fadeOut : fadeIn;
            auto& own = out ? fadeIn : fadeOut;
            if (!safety || (out ? event.fadeOut : event.fadeIn)) continue;
            // A clip's own fade over its full length leaves no room, so the safety ramp is laid
            // over it where the shapes allow. On success both lengths already fit together.
            if (own && (out ? event.fadeIn : event.fadeOut) && layOver(*own, *safety, units, out)) continue;
            const std::int64_t room = units - (own ? own->length : 0);
            if (safety->length <= room) continue;
            if (room > 0) {
                // With 1000 units, an own fade of 900 and a safety fade of 200, the safety fade
                // shrinks to 100.
                safety->length = room;
            } else {
                safety.reset();
                (out ? loneEnd : loneStart) = true;
            }
        }
        // After the step above only two fades of the event's own can still overlap, and those are
        // refused instead of shortened.
        if ((fadeIn ? fadeIn->length : 0) + (fadeOut ? fadeOut->length : 0) > units)
            throw Failure(Code::overlappingFadesNotQualified, id);

        Clip clip;
        clip.name = event.clipName;
        if (const std::string* rightID = lookup(mergedPairs, id)) {
            const AAFClipEvent* right = lookup(currentEvents, *rightID);
            const Source* rightSource = right ? lookup(sourcesByEssence, right->essenceID) : nullptr;
            if (!right || !rightSource) throw Failure(Code::missingReference, *rightID);
            // Names that mark the two halves of split stereo are replaced by their common base;
            // otherwise the left clip's name stays.
            if (AAFStereoPairCandidate::isSplitStereoNamePair(event.clipName, right->clipName))
                if (const auto split = AAFStereoPairCandidate::splitStereoName(event.clipName)) clip.name = split->base;
            clip.right = Clip::ChannelSource{right->essenceID, grid.units(right->sourceStartSample, rightSource->sampleRate),
                                             right->sourceChannel,
                                             right->exportSourceEventIDs.value_or(std::vector<std::string>{right->id})};
        }
        clip.id = id;
        clip.sourceEventIDs = event.exportSourceEventIDs.value_or(std::vector<std::string>{id});
        clip.mediaID = event.essenceID;
        clip.start = unitsOf(event.timelineStart, editRate);
        clip.length = units;
        clip.sourceStart = grid.units(event.sourceStartSample, source->sampleRate);
        clip.sourceChannel = event.sourceChannel;
        // A 5.1 clip's channels go out as the stereo render hears them: each on
        // its side at the fold-down's gain, the LFE silent.
        std::optional<AAFStemRenderer::NativeFoldDown> fold;
        // A pan override already places the clip, so the fold-down applies only without one. Its
        // gain goes into the clip and its pan is used further down.
        if (!p || !p->panOverride) fold = AAFStemRenderer::nativeFoldDown(event);
        clip.gain = AAFExportRational::approximating(event.fixedClipGain * (fold ? fold->gain : 1.0));
        clip.automation = automation;
        clip.fadeIn = fadeIn;
        clip.fadeOut = fadeOut;
        clip.muted = event.clipMuted || cleanupMuted;

        // Taken now because the clip may be moved away below, and the lone edges are checked
        // against these bounds afterwards.
        const std::int64_t clipStart = clip.start, clipEnd = clip.start + clip.length;
        std::vector<RoleClip> pieces;
        if (p && p->categorySegments.size() >= 2) {
            try {
                pieces = splitAtCategories(clip, event, *p, *source, editRate, targetRate, categoryCrossfadeSides);
            } catch (const Failure& failure) {
                // A refusal without a text gets one that names the place and the track. Others go
                // on unchanged, so that a more exact message is not lost.
                if (failure.code() != Code::automationOwnerNotQualified || !failure.textKey().empty()) throw;
                throw automationFailure(event, "aaf.export.error.automation.clipLevel");
            }
        } else
            pieces.push_back({role, std::move(clip)});
        const auto removed = std::remove_if(pieces.begin(), pieces.end(),
                                            [&](const RoleClip& piece) { return excludedRoles.contains(piece.role); });
        categoryRemovedClips += static_cast<int>(pieces.end() - removed);
        pieces.erase(removed, pieces.end());
        if (!pieces.empty()) {
            const Clip& first = pieces.front().clip;
            const Clip& last = pieces.back().clip;
            // A lone edge is marked only if the piece at that end survived. If the first piece was
            // excluded, the new first one starts later and its edge is a different one.
            if (loneStart && first.start == clipStart) loneEdges.starts.insert(first.id);
            if (loneEnd && last.start + last.length == clipEnd) loneEdges.ends.insert(last.id);
        }
        // The order is the override, then the fold-down's side, then the clip's fixed pan. No
        // value leaves the pan to the track.
        const std::optional<double> pan = p && p->panOverride ? p->panOverride
                                          : fold               ? std::optional<double>(fold->pan)
                                                               : event.fixedClipPan;
        // A muted clip has no render of its own to be sorted by; it stays where it sits.
        if (!p && clip.muted && !pieces.empty()) unplacedMuted.push_back(built.size());
        built.push_back({event, pan, std::move(pieces)});
    }
    // Only after the loop, because the nearest heard clip may come later in the timeline.
    placeMutedClips();
}

void Build::placeMutedClips() {
    // The category and pan of the nearest heard clip of the same track: the
    // muted clip then joins that clip's export track instead of one of its own.
    for (const std::size_t i : unplacedMuted) {
        Aufgebaut& muted = built[i];
        const Aufgebaut* nearest = nullptr;
        AAFRational distance(0);
        for (const Aufgebaut& other : built) {
            // Only rendered clips with pieces left can lend their place, so one unplaced muted
            // clip does not take it from another.
            if (other.event.trackID != muted.event.trackID || other.clips.empty() || !prepared(other.event.id)) continue;
            const AAFRational& a = other.event.timelineStart;
            const AAFRational& b = muted.event.timelineStart;
            const AAFRational gap = earlier(a, b) ? AAFExportCoordinates::exactDifference(b, a)
                                                  : AAFExportCoordinates::exactDifference(a, b);
            // The comparison is strict, so at equal distance the clip built first wins.
            if (!nearest || earlier(gap, distance)) {
                nearest = &other;
                distance = gap;
            }
        }
        if (!nearest) continue;
        // Takes the category on the side that faces the muted clip: the last piece of an earlier
        // neighbour, the first piece of a later one. Clips starting together count as the second
        // case.
        const bool before = earlier(nearest->event.timelineStart, muted.event.timelineStart);
        const AAFStemRole role = (before ? nearest->clips.back() : nearest->clips.front()).role;
        for (RoleClip& piece : muted.clips) piece.role = role;
        muted.pan = nearest->pan;
    }
}

// The message carries the timecode of the clip's start and the track's label, or the bare track id
// if the track is not known.
Failure Build::automationFailure(const AAFClipEvent& event, std::string key) const {
    const AAFTrackState* track = lookup(tracksByID, event.trackID);
    return Failure(Code::automationOwnerNotQualified, event.id, std::move(key),
                   {timeline.clock.frameAt(event.timelineStart).description(), track ? trackLabel(*track) : event.trackID});
}

std::optional<AAFExportCurve> Build::trackCurve(const std::optional<AAFAutomationEnvelope>& envelope,
                                                const std::optional<AAFRational>& ownerDuration,
                                                const AAFTrackState& track, bool pan) const {
    if (!envelope) return std::nullopt;
    // A line with an owner duration starts at zero and spans that duration. Without one it belongs
    // to the whole render, so it starts at the render's start and spans its output frames. Both
    // are carried over to the length of the export.
    const AAFRational ownerStart = ownerDuration ? AAFRational(0) : plan.renderPlan.renderStart;
    const AAFRational ownerLength = ownerDuration ? *ownerDuration : AAFRational(plan.renderPlan.outputFrames, targetRate);
    try {
        const auto rebased = AAFExportCurve::rebasedEnvelope(*envelope, ownerStart, ownerLength, AAFRational(0), exportLength);
        return AAFExportCurve::from(rebased.interpolation, rebased.points);
    } catch (const std::exception&) {
        throw Failure(Code::automationOwnerNotQualified, std::nullopt,
                      pan ? "aaf.export.error.automation.trackPan" : "aaf.export.error.automation.trackLevel",
                      {trackLabel(track)});
    }
}

void Build::assembleTracks() {
    std::unordered_map<std::string, std::size_t> builtIndex;
    for (std::size_t i = 0; i < built.size(); ++i) builtIndex.emplace(built[i].event.id, i);
    std::set<std::size_t> rightEntries;
    for (const auto& [leftID, rightID] : harmonizedPairs) {
        if (mergedPairs.contains(leftID)) continue;
        const auto left = builtIndex.find(leftID), right = builtIndex.find(rightID);
        if (left == builtIndex.end() || right == builtIndex.end()) continue;
        const auto& l = built[left->second].clips;
        const auto& r = built[right->second].clips;
        // Two mono tracks can run in parallel only if both sides were cut into matching pieces.
        // Otherwise each side goes the ordinary way, as a clip of its own.
        if (l.empty() || l.size() != r.size() || !clipsPairUp(l, r)) continue;
        lanePairs[leftID] = right->second;
        // Right entries are passed over below, because their clips are added through the left
        // partner.
        rightEntries.insert(right->second);
    }

    std::vector<Group> groups;
    std::unordered_map<Key, std::size_t, KeyHash> groupIndex;
    // Finds or creates the group, in order of first appearance. The reference holds only until the
    // next call, as the vector may move when it grows.
    const auto groupFor = [&](const Key& key) -> Group& {
        const auto [found, inserted] = groupIndex.emplace(key, groups.size());
        if (inserted) groups.push_back({key, {}, {}});
        return groups[found->second];
    };
    for (std::size_t i = 0; i < built.size(); ++i) {
        if (rightEntries.contains(i)) continue;
        const Aufgebaut& entry = built[i];
        const std::string& track = entry.event.trackID;
        if (const auto pair = lanePairs.find(entry.event.id); pair != lanePairs.end()) {
            const Aufgebaut& right = built[pair->second];
            for (std::size_t k = 0; k < entry.clips.size(); ++k) {
                Group& group = groupFor({entry.clips[k].role, track, std::nullopt, false, right.event.trackID});
                group.clips.push_back(entry.clips[k].clip);
                // Keyed by the left clip's id, so that after the lanes are dealt out each left
                // clip finds its partner again.
                group.rechts[entry.clips[k].clip.id] = right.clips[k].clip;
                ++stereoPairLaneClips;
            }
            continue;
        }
        for (const RoleClip& piece : entry.clips) {
            // Role, track and pan together make the group, so clips of one source track at two
            // fixed pans end up on two export tracks.
            Key key{piece.role, track, entry.pan, false, std::nullopt};
            if (piece.clip.right) {
                // A merged clip holds both sides itself, so the pan must not separate it from
                // others. The right track is part of the key instead, because the track's gain
                // depends on it.
                key.pan.reset();
                key.stereo = true;
                if (const std::string* rightID = lookup(harmonizedPairs, entry.event.id))
                    if (const AAFClipEvent* right = lookup(currentEvents, *rightID)) key.rechteSpur = right->trackID;
            }
            groupFor(key).clips.push_back(piece.clip);
        }
    }

    std::vector<std::pair<std::size_t, Group>> indexed;
    // The index from before sorting goes along into the track id, so the id follows the order of
    // creation and not the order of output.
    for (std::size_t i = 0; i < groups.size(); ++i) indexed.emplace_back(i, std::move(groups[i]));
    for (const auto& [creation, group] : orderGroups(std::move(indexed), roleIndex(), tracksByID)) {
        const AAFTrackState* source = lookup(tracksByID, group.key.track);
        if (!source) throw Failure(Code::missingReference);
        const AAFTrackState* right = group.key.rechteSpur ? lookup(tracksByID, *group.key.rechteSpur) : nullptr;
        // Both sides of a pair share one gain, the geometric mean if they differ: 0.5 and 2 give
        // 1. Harmonizing has made sure that neither or both are above zero.
        const double gain = !right || source->fixedGain == right->fixedGain ? source->fixedGain
                                                                            : std::sqrt(source->fixedGain * right->fixedGain);
        // The left track's level line counts if there is one, otherwise the right track's. They
        // can differ only in one being absent.
        const AAFTrackState& gainOwner = source->gainAutomation || !right ? *source : *right;
        const auto gainCurve = trackCurve(gainOwner.gainAutomation, gainOwner.gainAutomationOwnerDuration, gainOwner, false);
        const bool lanePair = !group.key.stereo && right;
        std::optional<AAFExportRational> pan;
        std::optional<AAFExportCurve> panCurve;
        if (lanePair) {
            // This is the left side at hard left; its partner is written below with 1. A track of
            // merged clips gets no pan at all.
            pan = AAFExportRational::approximating(0);
        } else if (!group.key.stereo) {
            // A pan fixed by the clips replaces the track's pan and its line. Without one the
            // track's own value applies, or 0.5 in the middle if it has none.
            if (group.key.pan) {
                pan = AAFExportRational::approximating(*group.key.pan);
            } else {
                pan = AAFExportRational::approximating(source->fixedPan.value_or(0.5));
                panCurve = trackCurve(source->panAutomation, source->panAutomationOwnerDuration, *source, true);
            }
        }
        // Spreads the group's clips over one or more lanes, each written as a track. From the
        // second lane on, the name gets a number.
        const auto lanes = assignLanes(group.clips, loneEdges);
        for (std::size_t l = 0; l < lanes.size(); ++l) {
            const std::string suffix = l >= 1 ? " \u00b7 " + std::to_string(l + 1) : "";
            const auto emit = [&](const AAFTrackState& named, std::optional<bool> side, std::vector<Clip> clips,
                                  std::optional<AAFExportRational> trackPan, const std::string& idSuffix) {
                auto [name, base] = trackName(named, side, trackNameOrigins, group.key, right);
                name += suffix;
                AAFExportDocument::Track out;
                // The first lane of group 3 is "track-3-0", and the right side of a pair adds
                // "-r", which keeps the two ids apart.
                out.id = "track-" + std::to_string(creation) + "-" + std::to_string(l) + idSuffix;
                out.name = name;
                out.clips = std::move(clips);
                out.gain = AAFExportRational::approximating(gain);
                out.automation = gainCurve;
                out.pan = trackPan;
                out.panAutomation = panCurve;
                out.nameOrigin = AAFClipEvent::ExportTrackNameOrigin{1, base, name, group.key.role};
                ++tracksPerRole[group.key.role];
                clipsPerRole[group.key.role] += static_cast<int>(out.clips.size());
                tracks.push_back(std::move(out));
            };
            emit(*source, lanePair ? std::optional<bool>(true) : std::nullopt, lanes[l], pan, "");
            // The partners are taken from the same lane's left clips, so both tracks hold matching
            // clips in the same order.
            if (lanePair) emit(*right, false, rightPartners(lanes[l], group), AAFExportRational::approximating(1), "-r");
        }
    }
}

std::string upperCased(std::string text) {
    return ascii::uppercased(text);
}

Plan Build::assemble() const {
    AAFExportDocument document;
    const AAFTimecodeRate& rate = timeline.clock.timecodeRate;
    const AAFRational p = AAFExportCoordinates::exactProduct(exportLength, rate.exactRate);
    std::int64_t timecodeFrames = p.numerator() / p.denominator();
    // A started frame counts as a whole one: 10.01 s at 25 frames a second are 250.25 frames, so
    // 251.
    if (p.numerator() % p.denominator() != 0) ++timecodeFrames;

    std::set<std::string> used;
    std::vector<const Clip*> clips;
    for (const auto& track : tracks)
        for (const Clip& clip : track.clips) {
            clips.push_back(&clip);
            used.insert(clip.mediaID);
            if (clip.right) used.insert(clip.right->mediaID);
        }
    // Only media that a clip or its right leg still plays go into the document. Sources of removed
    // or excluded clips are left out, and the order is that of the sources.
    for (const auto& record : mediaRecords)
        if (used.contains(record.id)) document.media.push_back(record);

    // Any setting other than "embed" gives the document a media folder and each record a copy
    // name.
    if (defaults.string("aafExport.mediaMode") != "embed") {
        const std::string fileName = naming.aafOutputFileName(access.reference.displayName);
        document.mediaFolder = naming.audioFilesFolderName(fileName);
        std::set<std::string> copyNames;
        for (auto& record : document.media) {
            const AAFSourceEssence* essence = lookup(essencesByID, record.id);
            // The source's own name if it has one, otherwise the essence id. The same set goes
            // into each call below, so the names are told apart across the whole document.
            const std::string name = receivableName(essence && essence->sourceName ? *essence->sourceName : record.id);
            std::string extension = std::filesystem::path(record.path).extension().string();
            if (!extension.empty()) extension.erase(0, 1);
            std::string copy = naming.uniqueCopyName(name, extension, copyNames);
            // Checked again as it will be written: the naming may take off what kept it
            // from being a device's name (a leading space, say). The name it first
            // took stays reserved, which costs nothing.
            for (int again = 0; again < 2; ++again) {
                const std::string written = copy.substr(0, copy.rfind('.'));
                const std::string receivable = receivableName(written);
                if (receivable == written) break;
                copy = naming.uniqueCopyName(receivable, extension, copyNames);
            }
            record.copyName = std::move(copy);
        }
    }
    document.schemaVersion = 1;
    document.projectID = upperCased(access.project.id);
    // The project's file name stands in for a missing composition name; the title is text.
    document.title = repairedUTF8(timeline.compositionName.value_or(access.reference.displayName));
    document.editRate = editRate;
    document.length = lengthUnits;
    document.timecode = {AAFExportRational::make(rate.exactRate.numerator(), rate.exactRate.denominator()),
                         rate.nominalFramesPerSecond, timeline.clock.timelineZero.absoluteFrameNumber(), timecodeFrames,
                         rate.dropFrame};
    document.tracks = tracks;
    if (timeline.markers) {
        // An empty marker list stays a list, distinct from a timeline that has none.
        document.markers.emplace();
        for (const AAFMarker& marker : *timeline.markers)
            document.markers->push_back({unitsOf(marker.start, editRate), unitsOf(marker.duration, editRate), marker.name,
                                         marker.comment, marker.color});
    }
    const bool split = defaults.boolean("aafExport.splitChannels");
    // Only the wish is recorded here; no media file is touched while the plan is built.
    if (preparationRate || split) document.mediaPreparation = AAFExportDocument::MediaPreparation{split, preparationRate};
    document.producer = AAFExportDocument::Producer::current();

    AAFExportReport report;
    report.sourceEvents = static_cast<std::int64_t>(timeline.events.size());
    report.exportedClips = static_cast<std::int64_t>(clips.size());
    // Goes through a fixed list of roles, so the report's order does not depend on the timeline.
    // Roles without a track are left out.
    for (const AAFStemRole role : exportRoleOrder)
        if (const auto found = tracksPerRole.find(role); found != tracksPerRole.end() && found->second > 0) {
            const auto c = clipsPerRole.find(role);
            report.categories.push_back({role, found->second, c == clipsPerRole.end() ? 0 : c->second});
        }
    report.originalFadeSides = originalFadeSides;
    report.safetyFadeSides = safetyFadeSides;
    report.safetyCrossfadeSides = safetyCrossfadeSides;
    report.categoryCrossfadeSides = categoryCrossfadeSides;
    const auto notUnity = [](const std::optional<AAFExportRational>& gain) { return gain && gain->doubleValue() != 1.0; };
    for (const Clip* clip : clips) {
        report.mutedClips += clip->muted;
        report.clipGains += notUnity(clip->gain);
        report.clipAutomations += clip->automation.has_value();
    }
    for (const auto& track : tracks) {
        report.trackGains += notUnity(track.gain);
        report.trackAutomations += track.automation.has_value();
        report.trackPanAutomations += track.panAutomation.has_value();
    }
    report.mediaCount = static_cast<std::int64_t>(used.size());
    if (plan.stereoDecisions) {
        report.separatedStereoPairs.emplace();
        for (const auto& decision : *plan.stereoDecisions)
            if (std::none_of(decision.eventIDs.begin(), decision.eventIDs.end(), [&](const std::string& id) {
                    // Both maps are keyed by the left id, so finding one of the decision's events
                    // there shows that the pair stayed together. The others are reported as
                    // separated.
                    return mergedPairs.contains(id) || lanePairs.contains(id);
                }))
                report.separatedStereoPairs->push_back(decision);
        report.harmonizedStereoPairs = harmonizedStereoPairs;
        report.stereoPairLaneClips = stereoPairLaneClips;
    }
    const AAFImportDiagnostics& diagnostics = access.project.diagnostics;
    report.importLossMessageCount = diagnostics.contentLossCount;
    report.importLossDescriptions = diagnostics.contentLossDescriptions;
    report.importUnsupportedRenderAffectingCount = diagnostics.unsupportedRenderAffectingCount;
    report.importLossNotices.emplace();
    for (const auto& feature : timeline.unsupportedFeatures)
        if (feature.lossNotice) report.importLossNotices->push_back(*feature.lossNotice);
    // The count is set only if there were decisions, so that a zero differs from no cleanup at
    // all. The category and trimming counts below follow the same idea.
    if (!cleanupDecisions.empty()) {
        report.cleanupMutedClips = cleanupMutedClips;
        report.cleanupRemovedClips = cleanupRemovedClips;
    }
    if (!excludedRoles.empty()) report.categoryRemovedClips = categoryRemovedClips;
    if (trimmedToSourceClips || droppedWithoutSourceClips) {
        report.trimmedToSourceClips = trimmedToSourceClips;
        report.droppedWithoutSourceClips = droppedWithoutSourceClips;
    }
    report.mergedStereoClips = std::count_if(clips.begin(), clips.end(), [](const Clip* c) { return c->right.has_value(); });
    if (categoryFadeUnsplitClips) report.categoryFadeUnsplitClips = categoryFadeUnsplitClips;
    if (document.markers) report.markerCount = static_cast<std::int64_t>(document.markers->size());
    report.mediaPreparation = document.mediaPreparation;
    // The marker count and the preparation are copied into the report above, before the document
    // is moved out.
    return {std::move(document), std::move(report)};
}

// Each run starts with a fresh Build, as the stages change the lookups and counters. Harmonizing
// must come before merging, which reads its pairs, and the grid before the clips, which are
// measured in its units.
Plan buildWithRamps(const AAFExportMediaAccess& access, const std::optional<std::set<AAFStemRole>>& kept,
                    KategorienInBlenden inFades, const Defaults& defaults, const Naming& naming, bool compactRamps) {
    Build b(access, defaults, naming, compactRamps);
    b.checkMediaAndProgramStart();
    b.fillLookups();
    // The proofs are checked before a decision removes or mutes a clip.
    AAFCleanupAnalysis::validateDuplicateProofs(b.cleanupDecisions, b.timeline);
    b.selectCategories(kept);
    b.collectNameOrigins();
    b.harmonizeStereoPairs();
    b.mergeStereoPairs();
    b.holdEdgesIntoLeftOutClips();
    b.chooseGrid();
    b.buildClips(inFades);
    b.assembleTracks();
    return b.assemble();
}

}  // namespace

Plan build(const AAFExportMediaAccess& access, const std::optional<std::set<AAFStemRole>>& kept,
           KategorienInBlenden inFades, const Defaults& defaults, const Naming& naming) {
    // Ramps a point a sample re-import as the renderer played them; a project
    // too large for that takes them compact, within a thousandth of the gain.
    Plan plan = buildWithRamps(access, kept, inFades, defaults, naming, false);
    auto refusal = AAFExportReadLimits::check(plan.document);
    // Compact ramps help only against too many objects, so other refusals stand at once. The
    // second plan replaces the first entirely and is checked again.
    if (refusal && refusal->reason == AAFExportReadLimits::Reason::tooManyObjects) {
        plan = buildWithRamps(access, kept, inFades, defaults, naming, true);
        refusal = AAFExportReadLimits::check(plan.document);
    }
    // A plan the readers would refuse is refused now, not after it was written.
    if (refusal) {
        using R = AAFExportReadLimits::Reason;
        // Reasons not named here come out as a curve that cannot be written.
        const Code code = refusal->reason == R::tooManyObjects ? Code::tooManyObjectsNotQualified
                          : refusal->reason == R::textTooLong  ? Code::textTooLongNotQualified
                          : refusal->reason == R::fadeInvalid  ? Code::overlappingFadesNotQualified
                                                               : Code::curveNotQualified;
        // An empty subject becomes no value, so the failure does not point to a clip with an empty
        // id.
        throw Failure(code, refusal->subject.empty() ? std::nullopt : std::optional<std::string>(refusal->subject));
    }
    return plan;
}

}  // namespace tarvello::AAFExportPlanBuilder
