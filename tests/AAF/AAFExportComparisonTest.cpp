/*
 * Tests the check that an exported file, once read back, still matches the plan it was written
 * from. plan builds a small export document, and readBack turns it into the timeline and media
 * digests a correct reader would give, using the converters at the top for curves and fades. The
 * tests pass both to compare, first unchanged, then with one thing altered at a time. An
 * alteration has to end either in its own failure case or, where the two sides still mean the
 * same, in no failure at all. Many alterations address tracks, media and events by index, so the
 * order in which plan and readBack add them matters.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Export/AAFExportComparison.h"
#include "Tarvello/AAF/Export/AAFExportPlanBuilder.h"

namespace tarvello {
namespace exportcomparison {

using AAFExportVerification::compare;
using AAFExportVerification::decodeSummary;
using AAFExportVerification::Summary;
using VerificationFailure = AAFExportVerification::Failure;
using Doc = AAFExportDocument;
using R = AAFExportRational;
using Curve = AAFExportCurve;
using F = AAFExportVerification::FailureCase;

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when a kind is added. The return after it is reached only by a value outside the enumerators.
AAFAutomationInterpolation timelineKind(Curve::Interpolation i) {
    switch (i) {
        case Curve::Interpolation::constant: return AAFAutomationInterpolation::constant();
        case Curve::Interpolation::linear: return AAFAutomationInterpolation::linear();
        case Curve::Interpolation::power: return AAFAutomationInterpolation::power();
        case Curve::Interpolation::logarithmic: return AAFAutomationInterpolation::logarithmic();
    }
    return {};
}

// Times stay exact fractions while values become doubles, which is why compare needs a tolerance
// for values such as 1/3.
std::vector<AAFAutomationPoint> timelinePoints(const std::vector<Curve::Point>& points) {
    std::vector<AAFAutomationPoint> out;
    for (const auto& p : points) out.push_back({p.time.exact(), p.value.doubleValue()});
    return out;
}

// An absent curve stays absent instead of becoming an envelope without points.
std::optional<AAFAutomationEnvelope> envelope(const std::optional<Curve>& c) {
    if (!c) return std::nullopt;
    return AAFAutomationEnvelope{timelineKind(c->interpolation), timelinePoints(c->points)};
}

// The plan counts fade lengths in edit units and the timeline in seconds: 4800 units at E = 48000
// become 1/10 s. Point times are fractions of the fade and are passed on unscaled.
std::optional<AAFFade> fade(const std::optional<Doc::Fade>& f, std::int64_t E, AAFFade::Direction direction) {
    if (!f) return std::nullopt;
    return AAFFade{direction, AAFRational(f->length, E), timelineKind(f->interpolation), timelinePoints(f->points),
                   f->reversesPointTime};
}

// A stereo pair of mono files, one stereo file, one mono clip of channel 1 of
// the stereo file, markers, automation, fades with reversed points.
Doc plan(bool external) {
    Doc d;
    d.projectID = "7F2C1E84-3B6D-4C8A-9E21-5D0B7A4F9C13";
    d.title = "Reel";
    d.editRate = 48000;
    d.length = 480000;
    // 107892 is one hour counted in 29.97 drop-frame: 30 x 3600 = 108000, less two numbers in 54
    // of the 60 minutes, which is 108.
    d.timecode = {R{30000, 1001}, 30, 107892, 300, true};
    for (auto [id, channels] : {std::pair<const char*, int>{"L", 1}, {"R", 1}, {"S", 2}}) {
        Doc::Media m;
        m.id = m.name = id;
        m.path = std::string("/media/") + id + ".wav";
        // Each file gets a digest of its own letter, so content alone tells L, R and S apart.
        m.version.sha256 = std::string(64, id[0] == 'L' ? 'a' : id[0] == 'R' ? 'b' : 'c');
        m.sampleRate = 48000;
        m.channels = channels;
        m.frames = 480000;
        // Copy names and the media folder below are set together; readBack takes the folder as the
        // sign that media lie outside the file and then reads each copy name.
        if (external) m.copyName = std::string(id) + ".wav";
        d.media.push_back(m);
    }
    if (external) d.mediaFolder = "Reel Media";
    Doc::Clip pair;
    pair.id = "c1";
    pair.sourceEventIDs = {"e1"};
    pair.mediaID = "L";
    pair.start = 48000;
    pair.length = 96000;
    pair.sourceStart = 4800;
    pair.name = "Pair";
    pair.gain = R{1, 2};
    // The point at 1/4 with value 1/2 makes the curve uneven, so playing it backwards gives a
    // different fade and the reversal flag has something to decide.
    pair.fadeOut = Doc::Fade{4800, Curve::Interpolation::linear, {{{0, 1}, {0, 1}}, {{1, 4}, {1, 2}}, {{1, 1}, {1, 1}}}, true};
    // Lists e1 again after e2, so that merging the origins of both sides has a duplicate to drop.
    pair.right = Doc::Clip::ChannelSource{"R", 4800, std::nullopt, {"e2", "e1"}};
    Doc::Clip stereo;
    stereo.id = "c2";
    stereo.sourceEventIDs = {"e3"};
    stereo.mediaID = "S";
    stereo.start = 192000;
    stereo.length = 48000;
    // No source channel is set on this clip, so it stands for both channels of S.
    stereo.automation = Curve(Curve::Interpolation::linear, {{{0, 1}, {1, 1}}, {{1, 1}, {1, 4}}});
    stereo.fadeIn = Doc::Fade{480, Curve::Interpolation::power, {{{0, 1}, {0, 1}}, {{1, 1}, {1, 1}}}, false};
    Doc::Clip mono;
    mono.id = "c3";
    mono.sourceEventIDs = {"e4"};
    mono.mediaID = "S";
    mono.start = 0;
    mono.length = 24000;
    // One sample in, so that an offset lost on the way would not look the same as the default
    // start.
    mono.sourceStart = 1;
    mono.sourceChannel = 1;
    mono.muted = true;
    d.tracks.push_back({"t1", "Dialog", {pair, stereo}, R{1, 1}, std::nullopt, std::nullopt, std::nullopt,
                        AAFClipEvent::ExportTrackNameOrigin{1, "DX", "Dialog", AAFStemRole::voice}});
    d.tracks.push_back({"t2", "Effects", {mono}, R{3, 4},
                        Curve(Curve::Interpolation::constant, {{{0, 1}, {1, 1}}, {{1, 2}, {1, 2}}}), std::nullopt,
                        Curve(Curve::Interpolation::linear, {{{0, 1}, {0, 1}}, {{1, 1}, {1, 1}}}), std::nullopt});
    // One marker has a name and a colour, the other neither, so both the present and the absent
    // form are compared.
    d.markers = std::vector<Doc::Marker>{{4800, 0, "Hit", "door", std::vector<std::uint16_t>{65535, 0, 0}}, {9600, 480, std::nullopt, "b", std::nullopt}};
    return d;
}

// The digests are keyed by essence id and kept beside the timeline, because compare takes them as
// an argument of their own.
struct ReadBack {
    AAFTimeline timeline;
    std::map<std::string, std::string> digests;
};

// What a faithful reader returns for the plan's file.
ReadBack readBack(const Doc& d) {
    ReadBack out;
    AAFTimeline& t = out.timeline;
    const std::int64_t E = d.editRate;
    AAFTimecodeRate rate(d.timecode.editRate.exact(), d.timecode.nominal, d.timecode.dropFrame);
    // The start address is worked out with the same drop-frame rate the clock carries; a different
    // rate would turn the same frame number into another address.
    t.clock = AAFProgramClock{d.timecode.editRate.exact(), rate, AAFTimecodeAddress::fromAbsoluteFrameNumber(d.timecode.startFrame, rate)};
    t.hasNativeTimecode = true;
    t.compositionLength = AAFRational(d.length, E);
    if (d.markers) {
        t.markers.emplace();
        for (const auto& m : *d.markers) t.markers->push_back({AAFRational(m.start, E), AAFRational(m.length, E), m.name, m.comment, m.color});
    }
    for (const auto& m : d.media) {
        AAFSourceEssence e;
        // Ids get a prefix here and on the tracks, so L comes back as essence-L and t1 as slot-t1.
        // Nothing can be matched by equal ids; media have to be found by content.
        e.id = "essence-" + m.id;
        e.embedded = !d.mediaFolder;
        if (d.mediaFolder) e.fileURL = "/out/" + *d.mediaFolder + "/" + *m.copyName;
        e.sampleRate = AAFRational(m.sampleRate);
        e.channelCount = m.channels;
        t.essences.push_back(e);
        out.digests[e.id] = m.version.sha256;
    }
    std::int64_t index = 0;
    for (const auto& track : d.tracks) {
        AAFTrackState state;
        state.id = "slot-" + track.id;
        state.index = ++index;
        state.name = track.name;
        // A plan without a gain reads back as 1, which leaves the level unchanged. Pan is treated
        // differently: without one, the field stays empty.
        state.fixedGain = track.gain ? track.gain->doubleValue() : 1;
        state.gainAutomation = envelope(track.automation);
        if (track.pan) state.fixedPan = track.pan->doubleValue();
        state.panAutomation = envelope(track.panAutomation);
        t.tracks.push_back(state);
        for (const auto& clip : track.clips) {
            // Adds one event for one channel. Everything but media, offset, channel, origins and
            // role comes from the clip and its track, so both sides of a pair carry the same gain,
            // fades and name.
            auto event = [&](const std::string& mediaID, std::int64_t sourceStart, std::int64_t channel,
                             std::vector<std::string> origins, AAFChannelRole role) {
                AAFClipEvent e;
                // Taken before the event is added, so the number in the id equals its index in
                // t.events.
                e.id = "ev" + std::to_string(t.events.size());
                e.trackID = state.id;
                e.essenceID = "essence-" + mediaID;
                e.clipName = clip.name;
                e.timelineStart = AAFRational(clip.start, E);
                e.duration = AAFRational(clip.length, E);
                // Converts edit units to samples at 48 kHz. The numerator alone is the offset only
                // when the division comes out whole: 4800 at E = 48000 gives 4800, but 3 at E =
                // 96000 gives 3/2.
                e.sourceStartSample = AAFRational(sourceStart * 48000, E).numerator();
                e.sourceChannel = channel;
                e.channelRole = role;
                e.fixedClipGain = clip.gain ? clip.gain->doubleValue() : 1;
                e.clipGainAutomation = envelope(clip.automation);
                e.clipMuted = clip.muted;
                e.fadeIn = fade(clip.fadeIn, E, AAFFade::Direction::fadeIn);
                e.fadeOut = fade(clip.fadeOut, E, AAFFade::Direction::fadeOut);
                e.exportSourceEventIDs = std::move(origins);
                e.exportTrackNameOrigin = track.nameOrigin;
                t.events.push_back(e);
            };
            if (clip.right) {
                // Left origins come first, then those of the right side that are not there yet: e1
                // with e2, e1 becomes e1, e2. Both events get the merged list.
                std::vector<std::string> origins = clip.sourceEventIDs;
                for (const auto& id : clip.right->sourceEventIDs)
                    if (std::find(origins.begin(), origins.end(), id) == origins.end()) origins.push_back(id);
                event(clip.mediaID, clip.sourceStart, clip.sourceChannel.value_or(0), origins, AAFChannelRole::left);
                event(clip.right->mediaID, clip.right->sourceStart, clip.right->sourceChannel.value_or(0), origins, AAFChannelRole::right);
            } else if (clip.sourceChannel) {
                event(clip.mediaID, clip.sourceStart, *clip.sourceChannel, clip.sourceEventIDs, AAFChannelRole::mono);
            } else {
                // The result is dereferenced unchecked, so a clip has to name a medium that is in
                // the document.
                const auto& m = *std::find_if(d.media.begin(), d.media.end(), [&](const auto& x) { return x.id == clip.mediaID; });
                // One event for each channel of the file; left and right are given only for two
                // channels. With the pair before it and the mono clip after it, the plan yields
                // five events: 0 and 1 from L and R, 2 and 3 from S, 4 the muted one on the second
                // track.
                for (std::int64_t c = 0; c < m.channels; ++c)
                    event(clip.mediaID, clip.sourceStart, c, clip.sourceEventIDs, m.channels == 2 ? (c ? AAFChannelRole::right : AAFChannelRole::left) : AAFChannelRole::mono);
            }
        }
    }
    return out;
}

TEST(AAFExportPlanBuilderEvents, EventsAreGroupedByTrackInTimelineOrder) {
    std::vector<AAFClipEvent> events(4);
    const char* tracks[] = {"b", "a", "b", "a"};
    // The tracks alternate, so grouping has to pull events together from apart. All four keep the
    // default start, so what the test sees is that input order survives inside a group.
    for (int i = 0; i < 4; ++i) events[i].id = std::to_string(i), events[i].trackID = tracks[i];
    const auto groups = AAFExportPlanBuilder::eventsByTrack(events);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.at("a")[0].id, "1");
    EXPECT_EQ(groups.at("a")[1].id, "3");
    EXPECT_EQ(groups.at("b")[1].id, "2");
}

TEST(AAFExportComparison, AFaithfulReadBackIsProvedWithItsCounts) {
    for (bool external : {false, true}) {
        const Doc d = plan(external);
        const ReadBack r = readBack(d);
        const Summary s = compare(d, r.timeline, r.digests);
        EXPECT_EQ(s, (Summary{2, 3, 5, 4, 3})) << external;
        // The summary also has to survive the trip through JSON without losing a count.
        EXPECT_EQ(decodeSummary(nlohmann::json(s)), s);
    }
    // Left and right of a pair of mono files are told apart by digest and role, whatever their order.
    const Doc d = plan(false);
    ReadBack r = readBack(d);
    // Events 0 and 1 are the two sides of the pair.
    std::swap(r.timeline.events[0], r.timeline.events[1]);
    EXPECT_NO_THROW(compare(d, r.timeline, r.digests));
}

TEST(AAFExportComparison, EachDifferenceFailsWithItsCase) {
    struct Case {
        const char* name;
        // The exact case is checked, not just that something failed, so the order in which compare
        // looks at things is part of what is tested.
        F expected;
        bool external;
        // Gets both sides, after the read-back was made from the unchanged plan. Altering either
        // one alone therefore sets them apart.
        std::function<void(Doc&, ReadBack&)> mutate;
    };
    // Values sit close to the right ones where that is telling: one step of colour, one start
    // frame, 11 s instead of 10. The NaN pan matters because NaN compares false with everything,
    // so a test of the form "difference greater than tolerance" would let it through. The second
    // copy name becomes L.wav, which L already has. The fade of 1/50 s stands against 480/48000 =
    // 1/100 s.
    const Case cases[] = {
        {"schema 2", F::invalidDocument, false, [](Doc& d, ReadBack&) { d.schemaVersion = 2; }},
        {"edit rate 0", F::invalidDocument, false, [](Doc& d, ReadBack&) { d.editRate = 0; }},
        {"no tracks", F::invalidDocument, false, [](Doc& d, ReadBack&) { d.tracks.clear(); }},
        {"render-affecting feature", F::unsupportedContent, false, [](Doc&, ReadBack& r) {
             r.timeline.unsupportedFeatures.push_back({"x", AAFUnsupportedFeature::Severity::renderAffecting, "effect", {}, {}});
         }},
        {"markers reordered", F::markers, false, [](Doc&, ReadBack& r) { std::swap((*r.timeline.markers)[0], (*r.timeline.markers)[1]); }},
        {"marker colour", F::markers, false, [](Doc&, ReadBack& r) { (*r.timeline.markers)[0].color->at(1) = 1; }},
        {"no native timecode", F::timecode, false, [](Doc&, ReadBack& r) { r.timeline.hasNativeTimecode.reset(); }},
        {"non-drop timecode", F::timecode, false, [](Doc&, ReadBack& r) {
             // Same rate and nominal count as the plan, so only the drop-frame flag differs.
             AAFTimecodeRate rate(AAFRational(30000, 1001), 30, false);
             r.timeline.clock.timecodeRate = rate;
         }},
        {"start frame", F::timecode, false, [](Doc& d, ReadBack&) { d.timecode.startFrame += 1; }},
        {"composition length", F::timecode, false, [](Doc&, ReadBack& r) { r.timeline.compositionLength = AAFRational(11); }},
        {"65 channels", F::invalidDocument, false, [](Doc& d, ReadBack&) { d.media[0].channels = 65; }},
        {"0 frames", F::invalidDocument, false, [](Doc& d, ReadBack&) { d.media[0].frames = 0; }},
        {"not embedded", F::mediaContent, false, [](Doc&, ReadBack& r) { r.timeline.essences[0].embedded = false; }},
        {"digest missing", F::mediaContent, false, [](Doc&, ReadBack& r) { r.digests.erase("essence-L"); }},
        {"digest differs", F::mediaContent, false, [](Doc&, ReadBack& r) { r.digests["essence-S"] = std::string(64, 'f'); }},
        {"copy in another folder", F::mediaContent, true, [](Doc&, ReadBack& r) { r.timeline.essences[1].fileURL = "/out/Other/R.wav"; }},
        {"copy under another name", F::mediaContent, true, [](Doc&, ReadBack& r) { r.timeline.essences[1].fileURL = "/out/Reel Media/X.wav"; }},
        {"copy names repeat", F::invalidDocument, true, [](Doc& d, ReadBack&) { d.media[1].copyName = "L.wav"; }},
        {"soloed track", F::trackCoverage, false, [](Doc&, ReadBack& r) { r.timeline.tracks[0].solo = true; }},
        {"renamed track", F::trackCoverage, false, [](Doc&, ReadBack& r) { r.timeline.tracks[1].name = "FX"; }},
        {"name origin", F::trackCoverage, false, [](Doc&, ReadBack& r) { r.timeline.events[0].exportTrackNameOrigin->role = AAFStemRole::music; }},
        {"track gain", F::trackLayers, false, [](Doc&, ReadBack& r) { r.timeline.tracks[1].fixedGain = 0.7; }},
        {"track pan NaN", F::trackLayers, false, [](Doc&, ReadBack& r) { r.timeline.tracks[0].fixedPan = NAN; }},
        {"pan automation", F::trackLayers, false, [](Doc&, ReadBack& r) { r.timeline.tracks[1].panAutomation->points[1].value = 0.9; }},
        {"extra event", F::eventCoverage, false, [](Doc&, ReadBack& r) {
             // The copy is moved to 9 s, a place where the plan has no clip, so it cannot pass for
             // an event already accounted for.
             r.timeline.events.push_back(r.timeline.events.back());
             r.timeline.events.back().timelineStart = AAFRational(9);
         }},
        {"missing event", F::eventCoverage, false, [](Doc&, ReadBack& r) { r.timeline.events.pop_back(); }},
        {"wrong role", F::eventCoverage, false, [](Doc&, ReadBack& r) {
             // Event 1 now claims to be left as well, and R carries the digest of L. The plan
             // knows that digest, so the media check does not stop the case first; what is missing
             // is a right side.
             r.timeline.events[1].channelRole = AAFChannelRole::left;
             r.digests["essence-R"] = r.digests["essence-L"] = std::string(64, 'a');
         }},
        {"source between samples", F::sourceOffset, false, [](Doc& d, ReadBack&) {
             // Doubling the grid and every position and length keeps all times as they were. An
             // offset of 3 units is then 3/96000 s, which is 1.5 samples at 48 kHz and cannot be
             // expressed as a whole sample.
             d.editRate = 96000;
             d.length *= 2;
             for (auto& t : d.tracks)
                 for (auto& c : t.clips) c.start *= 2, c.length *= 2, c.sourceStart = 3;
             for (auto& t : d.tracks)
                 for (auto& c : t.clips) {
                     if (c.fadeIn) c.fadeIn->length *= 2;
                     if (c.fadeOut) c.fadeOut->length *= 2;
                     // The right side has an offset of its own that has to move along with the
                     // left one.
                     if (c.right) c.right->sourceStart = 3;
                 }
             for (auto& m : *d.markers) m.start *= 2, m.length *= 2;
         }},
        {"clip muted", F::clipLayers, false, [](Doc&, ReadBack& r) { r.timeline.events.back().clipMuted = false; }},
        {"clip name", F::clipLayers, false, [](Doc&, ReadBack& r) { r.timeline.events[0].clipName = "Other"; }},
        {"clip automation", F::clipLayers, false, [](Doc&, ReadBack& r) { r.timeline.events[2].clipGainAutomation.reset(); }},
        {"fade length", F::fade, false, [](Doc&, ReadBack& r) { r.timeline.events[2].fadeIn->duration = AAFRational(1, 50); }},
        {"fade points not reversed", F::fade, false, [](Doc&, ReadBack& r) { r.timeline.events[0].fadeOut->reversesPointTime = false; }},
        {"fade missing", F::fade, false, [](Doc&, ReadBack& r) { r.timeline.events[1].fadeOut.reset(); }},
    };
    for (const auto& c : cases) {
        // Built afresh for each case, so no alteration carries over into the next.
        Doc d = plan(c.external);
        ReadBack r = readBack(d);
        c.mutate(d, r);
        // The grid change above moves the read-back too, except for its source offsets.
        if (std::string(c.name) == "source between samples") {
            ReadBack moved = readBack(d);
            for (std::size_t i = 0; i < moved.timeline.events.size(); ++i) moved.timeline.events[i].sourceStartSample = 0;
            r = moved;
        }
        try {
            compare(d, r.timeline, r.digests);
            // Records the failure and carries on, so one run shows every case that wrongly passed.
            ADD_FAILURE() << c.name << ": passed";
        } catch (const VerificationFailure& failure) {
            // Only the verification failure is caught; an exception of another type would leave
            // the loop and fail the whole test.
            EXPECT_EQ(failure.failureCase(), c.expected) << c.name;
        }
    }
}

TEST(AAFExportComparison, ToleratedDifferences) {
    struct Case {
        const char* name;
        std::function<void(Doc&, ReadBack&)> mutate;
    };
    // Each pair differs in form but not in meaning. A pan of 1/2 counts the same as no pan, and a
    // gain 5e-10 away from 0.75 is accepted, while the 0.7 of the test above is not.
    const Case cases[] = {
        {"informational feature", [](Doc&, ReadBack& r) {
             r.timeline.unsupportedFeatures.push_back({"x", AAFUnsupportedFeature::Severity::informational, "note", {}, {}});
         }},
        {"no markers on either side", [](Doc& d, ReadBack& r) { d.markers.reset(), r.timeline.markers.reset(); }},
        {"pan 1/2 against no pan", [](Doc& d, ReadBack& r) { d.tracks[0].pan = R{1, 2}, r.timeline.tracks[0].fixedPan.reset(); }},
        {"constant two-point gain as fixed gain", [](Doc& d, ReadBack& r) {
             // A line from 1/2 to 1/2 never moves, so it is the same as a fixed gain of 0.5 with
             // no curve. Events 2 and 3 are the two channels of this clip and both have to change.
             d.tracks[0].clips[1].automation = Curve(Curve::Interpolation::linear, {{{0, 1}, {1, 2}}, {{1, 1}, {1, 2}}});
             for (int i : {2, 3}) r.timeline.events[i].clipGainAutomation.reset(), r.timeline.events[i].fixedClipGain = 0.5;
         }},
        {"gain within tolerance", [](Doc&, ReadBack& r) { r.timeline.tracks[1].fixedGain = 0.75 + 5e-10; }},
        {"constant fade stored reversed", [](Doc& d, ReadBack& r) {
             // With one value at all points and a constant curve, the fade sounds the same in
             // either direction, so the stored direction may differ. The plan keeps its reversal
             // flag while the read-back drops it.
             auto& f = *d.tracks[0].clips[0].fadeOut;
             f.interpolation = Curve::Interpolation::constant;
             for (auto& p : f.points) p.value = R{1, 3};
             // Both sides of the pair carry the fade, so both are rewritten.
             for (int i : {0, 1}) {
                 r.timeline.events[i].fadeOut->curve = AAFAutomationInterpolation::constant();
                 for (auto& p : r.timeline.events[i].fadeOut->points) p.value = 1.0 / 3;
                 r.timeline.events[i].fadeOut->reversesPointTime = false;
                 // Mirrors the point times: 0, 1/4, 1 become 1, 3/4, 0.
                 for (auto& p : r.timeline.events[i].fadeOut->points) p.timelineOffset = AAFRational(1) - p.timelineOffset;
                 // Puts the mirrored points back into rising order, 0, 3/4, 1.
                 std::reverse(r.timeline.events[i].fadeOut->points.begin(), r.timeline.events[i].fadeOut->points.end());
             }
         }},
    };
    for (const auto& c : cases) {
        Doc d = plan(false);
        ReadBack r = readBack(d);
        c.mutate(d, r);
        EXPECT_NO_THROW(compare(d, r.timeline, r.digests)) << c.name;
    }
}

TEST(AAFExportComparison, ExpectedEventsFollowTheClipsChannels) {
    Doc d = plan(false);
    // The second clip names no channel, so it now asks for three, for which the document has no
    // pair of left and right. The read-back still comes from the unchanged plan, and any
    // verification failure is accepted.
    d.media[2].channels = 3;
    ReadBack r = readBack(plan(false));
    EXPECT_THROW(compare(d, r.timeline, r.digests), VerificationFailure) << "a clip of all three channels";
    // Starts again from a clean plan, as the one above keeps its third channel.
    d = plan(false);
    // A full copy, with the same id, place and source. The document itself has to be refused,
    // before the read-back is blamed for lacking an event.
    d.tracks[1].clips.push_back(d.tracks[1].clips[0]);
    try {
        compare(d, r.timeline, r.digests);
        ADD_FAILURE();
    } catch (const VerificationFailure& f) {
        EXPECT_EQ(f.failureCase(), F::invalidDocument);
    }
}

}  // namespace exportcomparison
}  // namespace tarvello
