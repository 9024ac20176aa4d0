/*
 * Compares an export document with a timeline and its media digests, and throws a Failure whose
 * case names the first area that disagrees. compare() goes from the outside in: document shape,
 * markers, timecode, media, tracks, then the events of each track. The channel sides that a
 * track's clips call for are collected first and used up as events match them, so both a missing
 * and a surplus event are noticed. Times are compared as exact rationals, gain, pan and curve
 * values with a small tolerance. digestsByEssence() turns digests keyed by mob into the
 * essence-keyed form that compare() takes.
 */
#include "Tarvello/AAF/Export/AAFExportComparison.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Coding/RecordDecoding.h"
#include "Tarvello/AAF/Export/AAFExportPlanBuilder.h"

namespace tarvello::AAFExportVerification {

namespace {

using Document = AAFExportDocument;
using C = AAFExportCoordinates;

[[noreturn]] void fail(FailureCase c) { throw Failure(c); }
void require(bool condition, FailureCase c) {
    if (!condition) fail(c);
}

// The tolerance is relative from magnitude 1 upward and absolute below it: an expected 4 allows a
// difference of 4e-9, an expected 0.5 allows 1e-9. NaN and infinity do not match.
bool within(double expected, double found) {
    if (!std::isfinite(found)) return false;
    const double difference = std::fabs(expected - found);
    return std::fabs(expected) >= 1 ? difference <= 1e-9 * std::fabs(expected) : difference <= 1e-9;
}

AAFRational R(std::int64_t n, std::int64_t d) { return AAFRational(n, d); }

bool sameKind(AAFExportCurve::Interpolation mine, const AAFAutomationInterpolation& theirs) {
    using K = AAFAutomationInterpolation::Case;
    using I = AAFExportCurve::Interpolation;
    switch (theirs.kind()) {
        case K::constant: return mine == I::constant;
        case K::linear: return mine == I::linear;
        case K::power: return mine == I::power;
        case K::logarithmic: return mine == I::logarithmic;
        // A curve kind that the reader could not classify equals none of the document's kinds, so
        // the comparison fails.
        case K::unsupported: return false;
    }
    return false;
}

// A curve must be present on both sides or on neither. Points are paired by position, with exact
// times and tolerant values.
bool sameCurve(const std::optional<AAFExportCurve>& c, const std::optional<AAFAutomationEnvelope>& v) {
    if (!c && !v) return true;
    if (!c || !v) return false;
    if (!sameKind(c->interpolation, v->interpolation) || c->points.size() != v->points.size()) return false;
    for (std::size_t i = 0; i < c->points.size(); ++i) {
        if (c->points[i].time.exact() != v->points[i].timelineOffset) return false;
        if (!within(c->points[i].value.doubleValue(), v->points[i].value)) return false;
    }
    return true;
}

// Lets a constant gain be written in two ways. The curve is taken by value, so dropping it here
// leaves the document untouched.
bool sameGain(const std::optional<AAFExportRational>& g, std::optional<AAFExportCurve> c, double x,
              const std::optional<AAFAutomationEnvelope>& v) {
    double e = g ? g->doubleValue() : 1.0;
    // Two equal points amount to a fixed gain. Without a fixed gain, a curve of 0.5 and 0.5 must
    // be found as fixed gain 0.5 with no automation; a curve of 1 and 1 vanishes. If the fixed
    // gain and the flat curve both differ from 1, the curve stays and must be matched as a curve.
    if (c && c->points.size() == 2 && c->points[0].value == c->points[1].value) {
        const double w = c->points[0].value.doubleValue();
        if (w == 1.0) c.reset();
        else if (e == 1.0) e = w, c.reset();
    }
    return within(e, x) && sameCurve(c, v);
}

bool sameFade(const std::optional<Document::Fade>& f, const std::optional<AAFFade>& r, std::int64_t E) {
    if (!f) return !r;
    if (!r) return false;
    // The document counts in edit units, so a length of 12 at edit rate 24 must be found as 1/2.
    // The equal point counts checked here also allow the final loop to index both lists together.
    if (R(f->length, E) != r->duration || !sameKind(f->interpolation, r->curve) || f->points.size() != r->points.size())
        return false;
    const bool theirsReversed = r->reversesPointTime.value_or(false);
    // A constant curve holds a value from one point to the next, and mirroring its times would not
    // keep that shape. Differing directions are therefore accepted only when all values are the
    // same.
    if (f->interpolation == AAFExportCurve::Interpolation::constant && f->reversesPointTime != theirsReversed) {
        for (const auto& p : f->points)
            if (!(p.value == f->points.front().value)) return false;
    }
    std::vector<std::pair<AAFRational, double>> mine, theirs;
    for (const auto& p : f->points) {
        const AAFRational t = p.time.exact();
        // Reversed points are brought to forward time, so a point at 1/4 is compared as 3/4 and
        // both sides may use different directions.
        mine.emplace_back(f->reversesPointTime ? C::exactDifference(AAFRational::one, t) : t, p.value.doubleValue());
    }
    for (const auto& p : r->points)
        theirs.emplace_back(theirsReversed ? C::exactDifference(AAFRational::one, p.timelineOffset) : p.timelineOffset,
                            p.value);
    auto byTime = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Points at the same time mark a jump, and the stable sort keeps their stored order so the two
    // values are not swapped.
    std::stable_sort(mine.begin(), mine.end(), byTime);
    std::stable_sort(theirs.begin(), theirs.end(), byTime);
    for (std::size_t i = 0; i < mine.size(); ++i)
        if (mine[i].first != theirs[i].first || !within(mine[i].second, theirs[i].second)) return false;
    return true;
}

std::string lastComponent(const std::filesystem::path& url) { return url.filename().string(); }

}  // namespace

void to_json(nlohmann::json& json, const Summary& s) {
    json = nlohmann::json{{"trackCount", s.trackCount},
                          {"clipCount", s.clipCount},
                          {"channelEventCount", s.channelEventCount},
                          {"sourceEventCount", s.sourceEventCount},
                          {"mediaCount", s.mediaCount}};
}

Summary decodeSummary(const nlohmann::json& json) {
    namespace RD = RecordDecoding;
    RD::requireObject(json, "");
    auto field = [&](const char* key) { return RD::readInt64(RD::presentMember(json, key, ""), RD::join("", key)); };
    // The values fill Summary by position, in the same order as the return of compare(). A new
    // order of its fields would need both places changed, as the equal types hide a swap.
    return {field("trackCount"), field("clipCount"), field("channelEventCount"), field("sourceEventCount"),
            field("mediaCount")};
}

std::map<std::string, std::string> digestsByEssence(const AAFTimeline& timeline,
                                                    const std::map<std::string, std::string>& digestsByMob) {
    std::map<std::string, std::string> digests;
    for (const auto& essence : timeline.essences) {
        // An essence without a mob ID, or whose mob has no digest, gets no entry; compare() then
        // rejects it as mediaContent.
        if (!essence.mobID) continue;
        if (auto found = digestsByMob.find(*essence.mobID); found != digestsByMob.end()) digests[essence.id] = found->second;
    }
    return digests;
}

Summary compare(const Document& document, const AAFTimeline& timeline,
                const std::map<std::string, std::string>& mediaDigests) {
    using F = FailureCase;
    // Also guards the arithmetic below, where the edit rate is the denominator of each converted
    // time.
    require(document.schemaVersion == 1 && document.editRate >= 1 && document.length >= 1 && !document.tracks.empty(),
            F::invalidDocument);
    const std::int64_t E = document.editRate;

    for (const auto& feature : timeline.unsupportedFeatures)
        require(feature.severity != AAFUnsupportedFeature::Severity::renderAffecting, F::unsupportedContent);

    std::vector<AAFMarker> expectedMarkers;
    for (const auto& m : document.markers.value_or(std::vector<Document::Marker>{}))
        expectedMarkers.push_back({R(m.start, E), R(m.length, E), m.name, m.comment, m.color});
    // An absent marker list equals an empty one. Otherwise number, order and all listed fields
    // must agree.
    require(expectedMarkers == timeline.markers.value_or(std::vector<AAFMarker>{}), F::markers);

    const auto& rate = timeline.clock.timecodeRate;
    // A missing native-timecode flag counts as false and fails.
    require(timeline.hasNativeTimecode.value_or(false) &&
                rate.exactRate == R(document.timecode.editRate.numerator, document.timecode.editRate.denominator) &&
                rate.nominalFramesPerSecond == document.timecode.nominal &&
                rate.dropFrame == document.timecode.dropFrame &&
                timeline.clock.timelineZero.absoluteFrameNumber() == document.timecode.startFrame &&
                timeline.compositionLength == R(document.length, E),
            F::timecode);

    // This map and the next hold pointers into the two arguments, which must stay unchanged while
    // the function runs.
    std::map<std::string, const Document::Media*> media;
    for (const auto& m : document.media) {
        require(m.channels >= 1 && m.channels <= 64 && m.sampleRate >= 1 && m.frames >= 1, F::invalidDocument);
        require(media.emplace(m.id, &m).second, F::invalidDocument);
    }
    const bool external = document.mediaFolder.has_value();
    std::map<std::string, const AAFSourceEssence*> essences;
    for (const auto& essence : timeline.essences) {
        require(essences.emplace(essence.id, &essence).second, F::mediaContent);
        // The two modes do not mix: with a media folder no essence may be embedded, without one
        // each must be.
        require(essence.embedded != external, F::mediaContent);
        require(mediaDigests.contains(essence.id), F::mediaContent);
    }
    require(essences.size() == media.size(), F::mediaContent);

    if (external) {
        std::set<std::string> copyNames;
        for (const auto& m : document.media) {
            require(m.copyName.has_value(), F::invalidDocument);
            copyNames.insert(*m.copyName);
        }
        // A set drops repeats, so equal sizes prove that no two media share a copy name.
        require(copyNames.size() == media.size(), F::invalidDocument);
        std::set<std::string> used;
        for (const auto& essence : timeline.essences) {
            require(essence.fileURL.has_value(), F::mediaContent);
            const std::string name = lastComponent(*essence.fileURL);
            require(copyNames.contains(name) && used.insert(name).second, F::mediaContent);
            // Only the name of the enclosing folder is compared, so the export may stand anywhere
            // on the disk.
            require(essence.fileURL->parent_path().filename().string() == *document.mediaFolder, F::mediaContent);
        }
    }

    std::vector<const AAFTrackState*> tracks;
    for (const auto& track : timeline.tracks) tracks.push_back(&track);
    // The timeline may list its tracks in any order. Once sorted, they must be numbered from 1
    // without gaps, so document track 0 meets index 1.
    std::stable_sort(tracks.begin(), tracks.end(), [](const auto* a, const auto* b) { return a->index < b->index; });
    require(tracks.size() == document.tracks.size(), F::trackCoverage);

    const auto groups = AAFExportPlanBuilder::eventsByTrack(timeline.events);
    std::set<std::string> usedMedia;
    std::int64_t matched = 0;

    // The copy name rule of external media: an essence without a file needs a media without a copy.
    auto fileNameMatches = [&](const AAFSourceEssence& essence, const Document::Media& m) {
        if (!external) return true;
        if (!essence.fileURL) return !m.copyName.has_value();
        return m.copyName && *m.copyName == lastComponent(*essence.fileURL);
    };
    auto digestMatches = [&](const AAFSourceEssence& essence, const Document::Media& m) {
        auto digest = mediaDigests.find(essence.id);
        return digest != mediaDigests.end() && digest->second == m.version.sha256;
    };

    for (std::size_t i = 0; i < document.tracks.size(); ++i) {
        const Document::Track& track = document.tracks[i];
        const AAFTrackState& T = *tracks[i];
        require(T.index == static_cast<std::int64_t>(i) + 1 && T.name && *T.name == track.name && !T.muted && !T.solo,
                F::trackCoverage);
        require(sameGain(track.gain, track.automation, T.fixedGain, T.gainAutomation), F::trackLayers);
        // Pan automation is compared on its own, without looking at the fixed pan. In its absence
        // a missing pan on either side counts as 0.5.
        if (track.panAutomation) {
            require(sameCurve(track.panAutomation, T.panAutomation), F::trackLayers);
        } else {
            require(!T.panAutomation && within(track.pan ? track.pan->doubleValue() : 0.5, T.fixedPan.value_or(0.5)),
                    F::trackLayers);
        }

        // Every channel side still awaiting its event, keyed by start, duration, source event IDs
        // and channel. A key can hold more than one side.
        std::map<EventKey, std::vector<ExpectedSide>> expected;
        for (const auto& clip : track.clips) {
            auto found = media.find(clip.mediaID);
            require(found != media.end(), F::invalidDocument);
            const Document::Media& m = *found->second;
            std::vector<std::int64_t> channels;
            // A clip without a chosen channel stands for all channels of its media, so a
            // two-channel file expects two events, for channels 0 and 1. More than two channels
            // need an explicit choice.
            if (clip.sourceChannel) {
                require(*clip.sourceChannel >= 0 && *clip.sourceChannel < m.channels, F::invalidDocument);
                channels.push_back(*clip.sourceChannel);
            } else {
                require(m.channels <= 2, F::invalidDocument);
                for (std::int64_t c = 0; c < m.channels; ++c) channels.push_back(c);
            }
            const AAFRational start = R(clip.start, E), duration = R(clip.length, E);
            if (!clip.right) {
                for (std::int64_t channel : channels) {
                    EventKey key{start, duration, clip.sourceEventIDs, channel};
                    // A second one-sided clip with the same key could not be told apart from the
                    // first.
                    require(!expected.contains(key), F::invalidDocument);
                    expected[key].push_back({clip, clip.mediaID, clip.sourceStart, std::nullopt});
                }
                continue;
            }
            require(media.contains(clip.right->mediaID), F::invalidDocument);
            // A clip with a right side carries the IDs of both, each once and in order of first
            // appearance: a, b on the left and b, c on the right give a, b, c.
            std::vector<std::string> origins;
            for (const auto* list : {&clip.sourceEventIDs, &clip.right->sourceEventIDs})
                for (const auto& id : *list)
                    if (std::find(origins.begin(), origins.end(), id) == origins.end()) origins.push_back(id);
            // When both sides read channel 0 of two mono files, their keys are equal and both land
            // in one list. The role then separates left from right.
            expected[{start, duration, origins, clip.sourceChannel.value_or(0)}].push_back(
                {clip, clip.mediaID, clip.sourceStart, AAFChannelRole::left});
            expected[{start, duration, origins, clip.right->sourceChannel.value_or(0)}].push_back(
                {clip, clip.right->mediaID, clip.right->sourceStart, AAFChannelRole::right});
        }

        auto group = groups.find(T.id);
        // A named constant lets the conditional below yield a reference, so the group is not
        // copied. A track without events skips the loop, and any clips it has then fail the check
        // after it.
        static const std::vector<AAFClipEvent> none;
        for (const AAFClipEvent& event : group == groups.end() ? none : group->second) {
            if (track.nameOrigin)
                require(track.nameOrigin->exportedName == track.name && event.exportTrackNameOrigin &&
                            *event.exportTrackNameOrigin == *track.nameOrigin,
                        F::trackCoverage);
            require(event.exportSourceEventIDs && event.sourceChannel, F::eventCoverage);
            auto sides = expected.find({event.timelineStart, event.duration, *event.exportSourceEventIDs, *event.sourceChannel});
            require(sides != expected.end() && !sides->second.empty(), F::eventCoverage);
            auto essenceEntry = essences.find(event.essenceID);
            require(essenceEntry != essences.end(), F::eventCoverage);
            const AAFSourceEssence& essence = *essenceEntry->second;

            auto& list = sides->second;
            // Picks the side whose digest, copy name and role all fit, which matters when several
            // share a key.
            auto chosen = std::find_if(list.begin(), list.end(), [&](const ExpectedSide& side) {
                auto m = media.find(side.mediaID);
                return m != media.end() && digestMatches(essence, *m->second) && fileNameMatches(essence, *m->second) &&
                       (!side.role || *side.role == event.channelRole);
            });
            // With one candidate left it is taken despite the mismatch, so the checks below report
            // the fitting case: eventCoverage for the role, mediaContent for the rest. With
            // several there is no telling which was meant.
            if (chosen == list.end()) {
                require(list.size() == 1, F::mediaContent);
                chosen = list.begin();
            }
            // Copied first, because erasing ends the life of the element that chosen points to.
            const ExpectedSide side = *chosen;
            list.erase(chosen);
            // Empty lists are removed so that a repeated event finds nothing and an empty map
            // means full coverage.
            if (list.empty()) expected.erase(sides);

            auto m = media.find(side.mediaID);
            require(m != media.end(), F::eventCoverage);
            require(!side.role || *side.role == event.channelRole, F::eventCoverage);
            const Document::Media& mediaEntry = *m->second;
            require(essence.sampleRate == R(mediaEntry.sampleRate, 1) && essence.channelCount == mediaEntry.channels &&
                        fileNameMatches(essence, mediaEntry) && digestMatches(essence, mediaEntry),
                    F::mediaContent);
            // Converts edit units to samples, which must come out whole: 10 units at rate 25 and
            // 48000 Hz give sample 19200, while 1 unit at rate 24 and 44100 Hz gives 1837.5 and
            // fails.
            const AAFRational offset = C::exactProduct(R(side.sourceStart, E), essence.sampleRate);
            require(offset.denominator() == 1 && offset.numerator() == event.sourceStartSample, F::sourceOffset);
            const auto& clip = side.clip;
            // A name is compared only when the document has one.
            require(clip.muted == event.clipMuted && (!clip.name || (event.clipName && *event.clipName == *clip.name)) &&
                        sameGain(clip.gain, clip.automation, event.fixedClipGain, event.clipGainAutomation),
                    F::clipLayers);
            require(sameFade(clip.fadeIn, event.fadeIn, E) && sameFade(clip.fadeOut, event.fadeOut, E), F::fade);
            usedMedia.insert(side.mediaID);
            ++matched;
        }
        // What remains is a clip side for which the timeline had no event.
        require(expected.empty(), F::eventCoverage);
    }
    // The total also catches events that belong to none of the compared tracks, and each medium of
    // the document must have been used at least once.
    require(matched == static_cast<std::int64_t>(timeline.events.size()) && usedMedia.size() == media.size(),
            F::eventCoverage);

    // Counts distinct source events across all tracks, so an ID shared by several clips counts
    // once. Clips count one each, even where two channel events were matched for them.
    std::set<std::string> sourceEvents;
    std::int64_t clips = 0;
    for (const auto& track : document.tracks) {
        clips += static_cast<std::int64_t>(track.clips.size());
        for (const auto& clip : track.clips) {
            sourceEvents.insert(clip.sourceEventIDs.begin(), clip.sourceEventIDs.end());
            if (clip.right) sourceEvents.insert(clip.right->sourceEventIDs.begin(), clip.right->sourceEventIDs.end());
        }
    }
    return {static_cast<std::int64_t>(document.tracks.size()), clips, matched,
            static_cast<std::int64_t>(sourceEvents.size()), static_cast<std::int64_t>(usedMedia.size())};
}

}  // namespace tarvello::AAFExportVerification
