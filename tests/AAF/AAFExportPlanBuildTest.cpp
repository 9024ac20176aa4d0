/*
 * Checks how a prepared timeline and its media become an export plan, and with which code, event
 * and message a plan is refused. PlanFixture fills a two-event timeline, runs the preparation on
 * it once and keeps the result in its access object; a test then changes that object or the stored
 * settings and calls run, which hands both to build. Changes made after construction do not run
 * the preparation again, so a test that needs different prepared data has to edit the prepared
 * events itself. The tests read the returned document and report, or catch the failure. Each
 * fixture owns its own settings suite, so values set in one test do not reach another.
 */
#include <gtest/gtest.h>

#include "ExportPlanFailure.h"

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/AAF/ExportPlan/AAFExportErrorKey.h"
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"

namespace tarvello {
namespace {

using namespace AAFExportPlanBuilder;
using Problem = AAFExportMediaAccess::Problem;

// A sloping line from 0.2 to 0.8. The tests use it wherever any automation that really moves will
// do, whether it then stands for gain or pan.
AAFAutomationEnvelope ramp() {
    AAFAutomationEnvelope envelope;
    envelope.interpolation = AAFAutomationInterpolation::linear();
    envelope.points = {{AAFRational(0), 0.2}, {AAFRational(1), 0.8}};
    return envelope;
}

// Only direction and length vary between the tests. The curve is linear, and the last two members
// stay empty.
AAFFade fade(AAFFade::Direction direction, AAFRational duration) {
    return AAFFade{direction, duration, AAFAutomationInterpolation::linear(), {}, {}};
}


// Two mono 48 kHz takes both named "Take 1": a 2 s voice event at 1 s on
// "Dialog" and a 1 s music event at 0.5 s on "Score", 25 fps from 01:00:00:00.
struct PlanFixture {
    AAFExportMediaAccess access;
    // The random part keeps fixtures apart even when several run at once. The destructor deletes
    // the suite under the same name, so the name must not change during the fixture's life.
    std::string suite = "de.morvane.Tarvello.tests.aafplan." + makeUUIDString();
    std::shared_ptr<Defaults> defaults = Defaults::suite(suite);

    PlanFixture() {
        AAFTimeline timeline;
        timeline.sourceAAF = "/projects/Reel 1.aaf";
        timeline.clock.editRate = AAFRational(25);
        timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
        timeline.clock.timelineZero = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25());
        timeline.compositionName = "Reel 1";
        // Id suffix, track name, start, duration and category. Starts and durations are in seconds
        // as exact fractions, so half a second is 1/2 with no rounding.
        const std::vector<std::tuple<std::string, std::string, AAFRational, AAFRational, AAFStemRole>> rows{
            {"1", "Dialog", AAFRational(1), AAFRational(2), AAFStemRole::voice},
            {"2", "Score", AAFRational(1, 2), AAFRational(1), AAFStemRole::music}};
        for (const auto& [n, trackName, start, duration, role] : rows) {
            AAFSourceEssence essence;
            essence.id = "e" + n;
            essence.sourceName = "Take 1";
            essence.fileURL = std::filesystem::path("/media/take" + n + ".wav");
            essence.sampleRate = AAFRational(48000);
            timeline.essences.push_back(essence);
            AAFTrackState track;
            track.id = "t" + n;
            // Taken before the push, so Dialog gets 0 and Score gets 1. Expected track ids and
            // refusal messages below contain these numbers.
            track.index = static_cast<std::int64_t>(timeline.tracks.size());
            track.name = trackName;
            timeline.tracks.push_back(track);
            AAFClipEvent event;
            event.id = "ev" + n;
            event.trackID = track.id;
            event.essenceID = essence.id;
            event.timelineStart = start;
            event.duration = duration;
            event.semanticDecision = AAFSemanticDecision{role, 0.9, "fixture"};
            timeline.events.push_back(event);
            AAFExportMediaAccess::Source source;
            source.essenceID = essence.id;
            source.url = "/media/take" + n + ".wav";
            source.sampleRate = 48000;
            source.channels = 1;
            // Ten seconds of material outlast both events, so nothing is trimmed unless a test
            // shortens a source.
            source.frames = 10 * 48000;
            access.sources.push_back(source);
        }
        // Written in lower case on purpose: the first test expects the document to carry it in
        // upper case.
        access.project.id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
        // Must come after the loop, since it prepares the timeline as it stands at this point.
        // Events that a test appends later have no prepared counterpart.
        access.project.preparation = AAFPreparationEngine::prepare(timeline, {}, {}, {});
        access.reference.displayName = "Reel 1";
    }
    ~PlanFixture() { Defaults::removeSuite(suite); }

    AAFTimeline& timeline() { return access.project.preparation.timeline; }
    // Counts from 1 to match the ids, so event(1) is "ev1". The reference points into the events
    // vector and is invalid once a push_back makes that vector grow.
    AAFClipEvent& event(int n) { return timeline().events[n - 1]; }
    // Searches by id instead of by position, so it does not depend on the order in which the
    // preparation lists its events. A missing one throws and fails the test at once.
    AAFPreparedRenderPlan::Event& prepared(int n) {
        for (auto& p : access.project.preparation.events)
            if (p.eventID == "ev" + std::to_string(n)) return p;
        throw std::logic_error("no prepared event");
    }
    // By default no categories are selected and a category change inside a fade is refused.
    // Settings are read on each call, so a test may change them between two runs of one fixture.
    Plan run(const std::optional<std::set<AAFStemRole>>& kept = std::nullopt,
             KategorienInBlenden inFades = KategorienInBlenden::abbrechen) const {
        return build(access, kept, inFades, *defaults, OutputPlanner::aafExportNaming());
    }
};

TEST(AAFExportPlanBuild, BuildsTracksMediaTimecodeAndReport) {
    PlanFixture f;
    const Plan plan = f.run();
    const AAFExportDocument& d = plan.document;
    EXPECT_EQ(d.editRate, 48000);
    // Event 1 ends last: it starts at 1 s and lasts 2 s, which gives 144000 frames at 48 kHz.
    // Event 2 is over at 1.5 s. The crossfade tail that the preparation gave event 1 is added on
    // top.
    EXPECT_EQ(d.length, 3 * 48000 + f.prepared(1).crossfadeOutFrames);
    EXPECT_EQ(d.projectID, "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    EXPECT_EQ(d.title, "Reel 1");
    // One hour at 25 fps: 3600 * 25 = 90000.
    EXPECT_EQ(d.timecode.startFrame, 90000);
    EXPECT_EQ(d.timecode.nominal, 25);
    // Order follows the category, not the timeline: Score comes out first because music sorts
    // ahead of voice, although Dialog is the first track of the project.
    ASSERT_EQ(d.tracks.size(), 2u);
    EXPECT_EQ(d.tracks[0].name, "1 Music \u2014 Score");
    EXPECT_EQ(d.tracks[1].name, "3 Voice \u2014 Dialog");
    EXPECT_EQ(d.tracks[1].nameOrigin->originalName, "Dialog");
    // Pan runs from 0 (left) to 1 (right), so one half puts a mono track in the centre.
    EXPECT_EQ(d.tracks[0].pan, AAFExportRational::make(1, 2));
    ASSERT_EQ(d.tracks[1].clips.size(), 1u);
    const auto& clip = d.tracks[1].clips[0];
    EXPECT_EQ(clip.start, 48000);
    EXPECT_EQ(clip.sourceEventIDs, std::vector<std::string>{"ev1"});
    EXPECT_EQ(clip.gain, AAFExportRational::make(1, 1));
    ASSERT_EQ(d.media.size(), 2u);
    // Both sources are called "Take 1". The first keeps the plain name and the second gets a
    // number, so that one copy cannot overwrite the other.
    EXPECT_EQ(d.media[0].copyName, "Take 1.wav");
    EXPECT_EQ(d.media[1].copyName, "Take 1 2.wav");
    EXPECT_EQ(d.mediaFolder, "Reel 1 - AAF Audio Files");
    EXPECT_FALSE(d.mediaPreparation);
    // Round trip: the JSON must hold the whole document, or decoding it would give something
    // unequal.
    EXPECT_EQ(AAFExportDocument::decode(std::string_view(d.canonicalJSON())), d);

    const AAFExportReport& r = plan.report;
    EXPECT_EQ(r.sourceEvents, 2);
    EXPECT_EQ(r.exportedClips, 2);
    EXPECT_EQ(r.mediaCount, 2);
    EXPECT_EQ(r.categories, (std::vector<AAFExportReport::Category>{{AAFStemRole::music, 1, 1}, {AAFStemRole::voice, 1, 1}}));
    EXPECT_FALSE(r.trimmedToSourceClips);
    EXPECT_FALSE(r.markerCount);
    EXPECT_EQ(r.mergedStereoClips, 0);

    // Embedded media travel inside the delivered file, so neither a folder nor copy names may
    // appear in the document.
    f.defaults->set("aafExport.mediaMode", std::string("embed"));
    f.defaults->set("aafExport.sampleRate", 96000);
    const Plan embedded = f.run();
    EXPECT_FALSE(embedded.document.mediaFolder);
    EXPECT_FALSE(embedded.document.media[0].copyName);
    EXPECT_EQ(embedded.document.mediaPreparation, (AAFExportDocument::MediaPreparation{false, 96000}));
    // The edit rate follows the chosen sample rate, so positions in this plan count in 96 kHz
    // frames and not in the 48 kHz frames of the first plan.
    EXPECT_EQ(embedded.document.editRate, 96000);
    f.defaults->set("aafExport.sampleRate", 88200);  // not a preparation rate
    EXPECT_FALSE(f.run().document.mediaPreparation);
}

TEST(AAFExportPlanBuild, ShortSourcesTrimOrDropTheirClips) {
    PlanFixture f;
    f.access.sources[0].frames = 2 * 48000 - 1;  // one frame short of ev1
    // The fade covers the clip's last half second, which is where the missing frame lies. Trimming
    // would cut the fade short, so the plan is refused instead.
    f.event(1).fadeOut = fade(AAFFade::Direction::fadeOut, AAFRational(1, 2));
    EXPECT_EQ(testing::planFailureCode([&] { f.run(); }), Code::overhangFadeNotQualified);
    // With the fade gone the same shortage is harmless: the clip just loses its last frame and is
    // counted as trimmed.
    f.event(1).fadeOut.reset();
    Plan plan = f.run();
    const auto& clip = plan.document.tracks[1].clips[0];
    EXPECT_EQ(clip.length, 2 * 48000 - 1);
    EXPECT_FALSE(clip.fadeOut);
    EXPECT_EQ(plan.report.trimmedToSourceClips, 1);
    EXPECT_EQ(plan.report.droppedWithoutSourceClips, 0);

    // The source has 95999 frames, so a start at sample 96000 leaves nothing to play. The clip is
    // dropped and its track, now empty, goes with it.
    f.event(1).sourceStartSample = 2 * 48000;
    plan = f.run();
    EXPECT_EQ(plan.report.droppedWithoutSourceClips, 1);
    EXPECT_EQ(plan.document.tracks.size(), 1u);
    EXPECT_EQ(plan.document.media.size(), 1u);  // the dropped clip's source is not in use
}

TEST(AAFExportPlanBuild, OverlappingClipsOfOneTrackGoOnNumberedLanes) {
    PlanFixture f;
    for (int copy = 2; copy <= 3; ++copy) {
        // A copy, not a reference, because the push_back below may move the events. It also takes
        // over the music decision, which gives the new event a category although it was never
        // prepared.
        AAFClipEvent extra = f.event(2);
        extra.id = "ev2-" + std::to_string(copy);
        // The copies start at 0.5 s and 0.75 s and last 1 s each. With the original at 0.5 s,
        // three clips sound together between 0.75 s and 1.5 s, so three lanes are needed.
        extra.timelineStart = AAFRational(copy, 4);
        f.timeline().events.push_back(extra);
    }
    const Plan plan = f.run();
    std::vector<std::string> names, ids;
    for (const auto& track : plan.document.tracks) {
        names.push_back(track.name);
        ids.push_back(track.id);
    }
    EXPECT_EQ(names[1], "1 Music \u2014 Score \u00b7 2");
    EXPECT_EQ(names[2], "1 Music \u2014 Score \u00b7 3");
    // The id carries the track's index in the timeline, 1 for Score, and not its place in the
    // export, which is 0.
    EXPECT_EQ(ids[0].substr(0, 8), "track-1-");
    EXPECT_EQ(plan.report.categories[0], (AAFExportReport::Category{AAFStemRole::music, 3, 3}));
}

TEST(AAFExportPlanBuild, EveryQualificationFailureNamesItsCodeAndEvent) {
    using Mutate = std::function<void(PlanFixture&, std::optional<std::set<AAFStemRole>>&, KategorienInBlenden&)>;
    // One change to a fresh fixture and the refusal it must cause. An empty eventID means that the
    // failure concerns the media, a track or the whole plan and must name no event.
    struct Case {
        const char* name;
        Mutate mutate;
        Code code;
        std::optional<std::string> eventID;
    };
    const auto issue = [](const char* essence, Problem problem) {
        return AAFExportMediaAccess::Issue{essence, problem, 0, std::nullopt, std::nullopt};
    };
    const std::vector<Case> cases{
        {"unreadable media", [&](auto& f, auto&, auto&) { f.access.issues = {issue("e1", Problem::unreadable)}; },
         Code::mediaUnavailable, std::nullopt},
        {"an unembeddable container wins",
         [&](auto& f, auto&, auto&) {
             // Three faults at once: the container problem must win although it is listed second
             // and event 2 is empty as well.
             f.access.issues = {issue("e1", Problem::unreadable), issue("e2", Problem::containerNotEmbeddable)};
             f.event(2).duration = AAFRational(0);
         },
         Code::containerNotEmbeddable, std::nullopt},
        {"categories resolved for another selection",
         [](auto& f, auto&, auto&) { f.access.verbliebeneKategorien = std::set{AAFStemRole::voice}; },
         Code::missingReference, std::nullopt},
        {"every category removed", [](auto&, auto& kept, auto&) { kept = std::set{AAFStemRole::other}; },
         Code::missingReference, std::nullopt},
        {"no source", [](auto& f, auto&, auto&) { f.access.sources.pop_back(); }, Code::missingReference, "ev2"},
        {"negative start", [](auto& f, auto&, auto&) { f.event(2).timelineStart = AAFRational(-1, 10); },
         Code::negativePosition, "ev2"},
        {"empty before negative",
         [](auto& f, auto&, auto&) {
             // Event 2 is both empty and before zero, and event 1 sits on a muted track. Only the
             // emptiness may be reported, which fixes the order of the checks.
             f.timeline().tracks[0].muted = true;
             f.event(2).timelineStart = AAFRational(-1);
             f.event(2).duration = AAFRational(0);
         },
         Code::emptyEvent, "ev2"},
        {"frame count off the duration",
         [](auto& f, auto&, auto&) {
             // The prepared event changes category after one second. Being a single frame shorter
             // than the preparation made it is enough for a refusal.
             f.prepared(1).categorySegments = {{0, AAFStemRole::voice}, {48000, AAFStemRole::music}};
             f.prepared(1).frameCount -= 1;
         },
         Code::temporalRoutingNotQualified, "ev1"},
        {"multichannel without a channel", [](auto& f, auto&, auto&) { f.access.sources[0].channels = 2; },
         Code::channelRepresentationNotQualified, "ev1"},
        {"muted track", [](auto& f, auto&, auto&) { f.timeline().tracks[1].muted = true; },
         Code::trackMuteSoloNotQualified, "ev2"},
        {"separate program start",
         [](auto& f, auto&, auto&) {
             // One minute before the timeline's own zero of 01:00:00:00, so the program start
             // would need a marker of its own.
             f.timeline().explicitProgramStart = AAFTimecodeAddress(0, 59, 0, 0, AAFTimecodeRate::fps25());
         },
         Code::separateProgramMarkerNotQualified, std::nullopt},
        {"clip pan automation", [](auto& f, auto&, auto&) { f.event(1).clipPanAutomation = ramp(); },
         Code::automationOwnerNotQualified, "ev1"},
        {"track gain automation past the export",
         [](auto& f, auto&, auto&) {
             // The line belongs to a span of 60 s, while the export ends shortly after 3 s. It
             // sits on a track, hence no event id.
             f.timeline().tracks[0].gainAutomation = ramp();
             f.timeline().tracks[0].gainAutomationOwnerDuration = AAFRational(60);
         },
         Code::automationOwnerNotQualified, std::nullopt},
        {"fades longer than the clip",
         [](auto& f, auto&, auto&) {
             // Two fades of 0.6 s need 1.2 s, but the clip lasts only 1 s.
             f.event(2).fadeIn = fade(AAFFade::Direction::fadeIn, AAFRational(3, 5));
             f.event(2).fadeOut = fade(AAFFade::Direction::fadeOut, AAFRational(3, 5));
         },
         Code::overlappingFadesNotQualified, "ev2"},
        {"pan override meets track pan automation",
         [](auto& f, auto&, auto&) {
             // The fixed pan of the clip and the moving pan of its track both claim the same
             // position, so neither can simply be written out.
             f.prepared(1).panOverride = 0.25;
             f.timeline().tracks[0].panAutomation = ramp();
         },
         Code::stereoPanAutomationNotQualified, "ev1"},
        {"material ends inside the fade-out",
         [](auto& f, auto&, auto&) {
             // The fade-out runs from 1.5 s to 2 s of the clip and the material ends at 1.8 s, or
             // 86400 frames. Multiplying before dividing matters here: 18 / 10 alone would be 1 in
             // integers.
             f.event(1).fadeOut = fade(AAFFade::Direction::fadeOut, AAFRational(1, 2));
             f.access.sources[0].frames = 48000 * 18 / 10;
         },
         Code::overhangFadeNotQualified, "ev1"},
        {"trimmed shorter than its fade-in",
         [](auto& f, auto&, auto&) {
             // Half a second of material is left for a fade-in of one second, so trimming cannot
             // rescue the clip.
             f.event(1).fadeIn = fade(AAFFade::Direction::fadeIn, AAFRational(1));
             f.access.sources[0].frames = 48000 / 2;
         },
         Code::mediaUnavailable, "ev1"},
        {"category change inside the fade-in",
         [](auto& f, auto&, auto&) {
             // The fade-in lasts 1.5 s, or 72000 frames, and the category changes at frame 48000,
             // inside it. The default mode refuses this; a later test covers the mode that accepts
             // it.
             f.event(1).fadeIn = fade(AAFFade::Direction::fadeIn, AAFRational(3, 2));
             f.prepared(1).categorySegments = {{0, AAFStemRole::voice}, {48000, AAFStemRole::music}};
         },
         Code::categoryChangeInsideFadeNotQualified, "ev1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, since the changes are never undone.
        PlanFixture f;
        std::optional<std::set<AAFStemRole>> kept;
        KategorienInBlenden inFades = KategorienInBlenden::abbrechen;
        c.mutate(f, kept, inFades);
        // Starts with a value that no case expects. Where the expected id is empty, the check
        // therefore passes only if the failure really reported none.
        std::optional<std::string> eventID = "unset";
        EXPECT_EQ(testing::planFailureCode([&] { build(f.access, kept, inFades, *f.defaults, OutputPlanner::aafExportNaming()); },
                                &eventID),
                  c.code);
        EXPECT_EQ(eventID, c.eventID);
    }
}

// A line that cannot go out as it plays is refused naming where the project holds it and
// what to change (the automation family's key stays for those who match it); a straight
// line's step goes out as the samples beside it, at rising times.
TEST(AAFExportPlanBuild, LinesThatCannotGoOutAreRefusedNamingTheirPlace) {
    // Two points share the time 1/2, so the value jumps from 0.2 to 0.8 in no time at all. The
    // curve type decides whether such a step can be exported.
    const auto stepped = [](AAFAutomationInterpolation interpolation) {
        AAFAutomationEnvelope envelope;
        envelope.interpolation = interpolation;
        envelope.points = {{AAFRational(0), 0.2}, {AAFRational(1, 2), 0.2}, {AAFRational(1, 2), 0.8}, {AAFRational(1), 0.8}};
        return envelope;
    };
    struct Case {
        const char* name;
        std::function<void(PlanFixture&)> mutate;
        std::string key;
        std::vector<std::string> arguments;
    };
    // The arguments give the clip's timecode and then the track's index and name. Event 1 starts
    // at 1 s, hence 01:00:01:00; event 2 starts at 0.5 s, which is 12.5 frames at 25 fps and
    // appears as frame 12. Lines owned by a track name only the track.
    const std::vector<Case> cases{
        {"a clip's pan line", [](auto& f) { f.event(1).clipPanAutomation = ramp(); }, "clipPan",
         {"01:00:01:00", "0 \u201CDialog\u201D"}},
        {"a power line's step",
         [&](auto& f) { f.event(2).clipGainAutomation = stepped(AAFAutomationInterpolation::power()); }, "clipLevel",
         {"01:00:00:12", "1 \u201CScore\u201D"}},
        {"a track's level line past the export",
         [](auto& f) {
             f.timeline().tracks[0].gainAutomation = ramp();
             f.timeline().tracks[0].gainAutomationOwnerDuration = AAFRational(60);
         },
         "trackLevel", {"0 \u201CDialog\u201D"}},
        {"a track's pan line past the export",
         [](auto& f) {
             f.timeline().tracks[1].panAutomation = ramp();
             f.timeline().tracks[1].panAutomationOwnerDuration = AAFRational(60);
         },
         "trackPan", {"1 \u201CScore\u201D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanFixture f;
        c.mutate(f);
        // Keeps the exception alive after the catch block so that both key functions can examine
        // it. It stays null if the plan went through, and the assertion below then ends the test.
        std::exception_ptr refused;
        try {
            f.run();
        } catch (const Failure&) {
            refused = std::current_exception();
        }
        ASSERT_TRUE(refused);
        // The general key is the same for all four cases, while the text checked next differs in
        // its suffix and arguments.
        EXPECT_EQ(AAFExportVerification::errorLocalizationKey(refused), "aaf.export.error.automation");
        EXPECT_EQ(AAFExportVerification::errorKey(refused),
                  localizedFormat("aaf.export.error.automation." + c.key,
                                  std::vector<FormatArgument>(c.arguments.begin(), c.arguments.end())));
    }

    PlanFixture f;
    // The same step that was refused as a power line is accepted as a linear one.
    f.event(2).clipGainAutomation = stepped(AAFAutomationInterpolation::linear());
    const Plan plan = f.run();
    const AAFExportDocument::Clip* clip = nullptr;
    for (const auto& track : plan.document.tracks)
        for (const auto& c : track.clips)
            if (c.id == "ev2") clip = &c;
    ASSERT_TRUE(clip && clip->automation);
    const auto& points = clip->automation->points;
    // Strictly rising: the two points that shared one time must have been moved apart.
    for (std::size_t i = 1; i < points.size(); ++i) EXPECT_LT(points[i - 1].time.doubleValue(), points[i].time.doubleValue());
    // The step lies between two neighbouring samples of the clip's 48,000 (and its crossfade).
    const double sample = 1.0 / static_cast<double>(clip->length);
    // Finds the upper side of the step, since 0.5 lies between 0.2 and 0.8. The assertion after it
    // makes sure that a point exists before it, as std::prev needs one.
    const auto last = std::find_if(points.begin(), points.end(), [](const auto& p) { return p.value.doubleValue() > 0.5; });
    ASSERT_TRUE(last != points.begin() && last != points.end());
    // Point times are fractions of the clip's length, so one sample is 1 / length. The tolerance
    // is a thousandth of that, which rules out a gap of zero or two samples.
    EXPECT_NEAR(last->time.doubleValue() - std::prev(last)->time.doubleValue(), sample, sample / 1000);
    // Both sides keep their exact values; a blend of the two would mean that the step had become a
    // ramp.
    EXPECT_DOUBLE_EQ(std::prev(last)->value.doubleValue(), 0.2);
    EXPECT_DOUBLE_EQ(last->value.doubleValue(), 0.8);
}

TEST(AAFExportPlanBuild, UndividedSortingKeepsAClipWholeAcrossItsFade) {
    PlanFixture f;
    f.event(1).fadeIn = fade(AAFFade::Direction::fadeIn, AAFRational(3, 2));
    // The same overlap of fade and category change that is refused in the table above, here run
    // with the mode that files the clip undivided.
    f.prepared(1).categorySegments = {{0, AAFStemRole::voice}, {48000, AAFStemRole::music}};
    const Plan plan = f.run(std::nullopt, KategorienInBlenden::ungeteiltEinsortieren);
    EXPECT_EQ(plan.report.categoryFadeUnsplitClips, 1);
    // The role in force after the fade (music) takes the whole clip.
    ASSERT_EQ(plan.document.tracks.size(), 2u);
    // Both tracks are music now, and Dialog comes before Score as it does in the timeline.
    EXPECT_EQ(plan.document.tracks[0].name, "1 Music \u2014 Dialog");
    ASSERT_EQ(plan.document.tracks[0].clips.size(), 1u);
    EXPECT_EQ(plan.document.tracks[0].clips[0].id, "ev1");
}


// Channels of a 5.1 clip go out as the stereo render hears them: on their side
// at the fold-down's gain, the LFE silent, so that the delivered project plays
// as the stems sound.
TEST(AAFExportPlanBuild, FiveOneChannelsGoOutAsTheStereoRenderHearsThem) {
    PlanFixture f;
    // Position 3 of 6 is the LFE and position 4 the left surround. The two events keep their
    // categories, so the surround comes out first as music and the LFE second as voice.
    f.event(1).nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"g", 3, 6};
    f.event(1).channelRole = AAFChannelRole::lfe;
    f.event(2).nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"g", 4, 6};
    f.event(2).channelRole = AAFChannelRole::leftSurround;
    const Plan plan = f.run();
    ASSERT_EQ(plan.document.tracks.size(), 2u);
    const auto& surround = plan.document.tracks[0];
    const auto& lfe = plan.document.tracks[1];
    EXPECT_EQ(surround.pan, AAFExportRational::make(0, 1));
    ASSERT_EQ(surround.clips.size(), 1u);
    // One over the square root of two, about -3 dB. It has no exact fraction, so the expected
    // value goes through the same kind of approximation.
    EXPECT_EQ(surround.clips[0].gain, AAFExportRational::approximating(0.7071067811865476));
    EXPECT_EQ(lfe.pan, AAFExportRational::make(1, 2));
    ASSERT_EQ(lfe.clips.size(), 1u);
    // The LFE is kept as a clip with zero gain instead of being left out, so the channel is still
    // there in the delivered project.
    EXPECT_EQ(lfe.clips[0].gain, AAFExportRational::make(0, 1));
}

// The two sides of one authored stereo recording on the tracks "Dia L" and "Dia R".
PlanFixture stereoPair() {
    PlanFixture f;
    // Start, duration and category are made equal so that the two events can pass as sides of one
    // recording.
    f.event(2).timelineStart = f.event(1).timelineStart;
    f.event(2).duration = f.event(1).duration;
    f.event(2).semanticDecision = f.event(1).semanticDecision;
    f.event(1).clipName = "Dialog_L";
    f.event(2).clipName = "Dialog_R";
    f.event(1).nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"g", 0, 2};
    f.event(2).nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"g", 1, 2};
    f.timeline().tracks[0].name = "Dia L";
    f.timeline().tracks[1].name = "Dia R";
    // The preparation ran while the events were still unrelated, so its result is replaced by
    // hand: one entry per side, panned hard left and hard right, and a decision that joins them.
    auto& plan = f.access.project.preparation;
    plan.events.clear();
    for (int n = 1; n <= 2; ++n) {
        AAFPreparedRenderPlan::Event p;
        p.eventID = "ev" + std::to_string(n);
        p.role = AAFStemRole::voice;
        // Two seconds at 48 kHz, equal to the duration both events now share.
        p.frameCount = 2 * 48000;
        p.panOverride = n == 1 ? 0.0 : 1.0;
        plan.events.push_back(p);
    }
    plan.stereoDecisions = std::vector<AAFPreparedRenderPlan::StereoDecision>{
        {{"ev1", "ev2"}, AAFPreparedRenderPlan::StereoDecision::Disposition::monoLeftRight}};
    return f;
}

TEST(AAFExportPlanBuild, HarmonizedPairsTravelAsOneStereoClipOrAsALanePair) {
    {
        PlanFixture f = stereoPair();
        // With no setting stored, the pair is merged. Clip and track lose their side endings:
        // "Dialog_L" becomes "Dialog" and "Dia L" becomes "Dia".
        const Plan merged = f.run();
        ASSERT_EQ(merged.document.tracks.size(), 1u);
        const auto& track = merged.document.tracks[0];
        EXPECT_EQ(track.name, "3 Voice \u2014 Dia");
        // A stereo clip already holds its sides, so the track carries no pan.
        EXPECT_FALSE(track.pan);
        ASSERT_EQ(track.clips.size(), 1u);
        EXPECT_EQ(track.clips[0].name, "Dialog");
        ASSERT_TRUE(track.clips[0].right);
        EXPECT_EQ(track.clips[0].right->mediaID, "e2");
        EXPECT_EQ(merged.report.mergedStereoClips, 1);
        EXPECT_EQ(merged.report.separatedStereoPairs, std::vector<AAFPreparedRenderPlan::StereoDecision>{});
        EXPECT_EQ(merged.document.media.size(), 2u);  // the right side's source is in use too
    }
    {
        PlanFixture f = stereoPair();
        f.defaults->set("aafExport.stereoPairs", std::string("monoPairs"));
        const Plan lanes = f.run();
        ASSERT_EQ(lanes.document.tracks.size(), 2u);
        EXPECT_EQ(lanes.document.tracks[0].id, "track-0-0");
        // The right lane takes the left lane's id with "-r" added, which keeps the two
        // recognisable as a pair.
        EXPECT_EQ(lanes.document.tracks[1].id, "track-0-0-r");
        EXPECT_EQ(lanes.document.tracks[0].pan, AAFExportRational::make(0, 1));
        EXPECT_EQ(lanes.document.tracks[1].pan, AAFExportRational::make(1, 1));
        EXPECT_EQ(lanes.document.tracks[0].name, "3 Voice \u2014 Dia L");
        EXPECT_EQ(lanes.document.tracks[1].name, "3 Voice \u2014 Dia R");
        EXPECT_FALSE(lanes.document.tracks[0].clips[0].right);
        // Counts the pair once, not its two clips.
        EXPECT_EQ(lanes.report.stereoPairLaneClips, 1);
        EXPECT_EQ(lanes.report.mergedStereoClips, 0);
    }
}

// A muted clip (which has no render, and so no category of its own) goes out
// on the export track of the clips around it, muted.
TEST(AAFExportPlanBuild, AMutedClipStaysOnTheTrackItSitsOn) {
    PlanFixture f;
    AAFClipEvent muted = f.event(1);
    muted.id = "ev1-muted";
    // Starts at 3.5 s, after event 1 has ended at 3 s, so no second lane is opened for lack of
    // room.
    muted.timelineStart = AAFRational(7, 2);
    muted.duration = AAFRational(1, 2);
    muted.clipMuted = true;
    // Without this the copy would still carry the voice decision and the test would not show that
    // the category comes from the neighbouring clip.
    muted.semanticDecision.reset();
    f.timeline().events.push_back(muted);
    const Plan plan = f.run();
    ASSERT_EQ(plan.document.tracks.size(), 2u);
    const auto& dialog = plan.document.tracks[1];
    EXPECT_EQ(dialog.name, "3 Voice \u2014 Dialog");
    ASSERT_EQ(dialog.clips.size(), 2u);
    EXPECT_FALSE(dialog.clips[0].muted);
    EXPECT_EQ(dialog.clips[1].id, "ev1-muted");
    EXPECT_TRUE(dialog.clips[1].muted);
    EXPECT_EQ(plan.report.mutedClips, 1);
}

// Copies are named after their sources without what the receiving side's
// file systems refuse; the AAF's reference is that name.
TEST(AAFExportPlanBuild, CopyNamesLeaveOutWhatFileSystemsRefuse) {
    // Source name and expected copy name. Each refused character becomes one underscore, and dots
    // and spaces at the end are dropped. A device name gets its underscore right after the device
    // part, so "lpt1 .take" turns into "lpt1_ .take". The extension is added even if the source
    // name already ends in one.
    const std::pair<std::string, std::string> cases[] = {
        {"A <SOURCE MOB>", "A _SOURCE MOB_.wav"}, {"x:y\"z/w\\v|u?t*s", "x_y_z_w_v_u_t_s.wav"}, {"Take 1. . ", "Take 1.wav"},
        // Devices' names, whatever follows a dot and in any case; names that only begin like them stay.
        {"CON", "CON_.wav"}, {"nul", "nul_.wav"}, {"Aux.mix", "Aux_.mix.wav"}, {"PRN ", "PRN_.wav"}, {"COM1", "COM1_.wav"},
        {"lpt1 .take", "lpt1_ .take.wav"}, {"COM\u00b9", "COM\u00b9_.wav"}, {"CONSOLE", "CONSOLE.wav"}, {"COM10", "COM10.wav"},
        {"LPT", "LPT.wav"}, {"CONIN$", "CONIN$_.wav"}, {"conout$.take", "conout$_.take.wav"}, {"CONIN", "CONIN.wav"},
        // Tested as they are written: the naming takes off what led them.
        {" CON.wav", "CON_.wav.wav"}, {". aux", "aux_.wav"}, {"  PRN", "PRN_.wav"}};
    for (const auto& [source, copy] : cases) {
        SCOPED_TRACE(source);
        PlanFixture f;
        // Only the first source is renamed. For "Take 1. . " the cleaned name equals that of the
        // second source, and the first still has to get it without a number.
        f.timeline().essences[0].sourceName = source;
        const Plan plan = f.run();
        EXPECT_EQ(plan.document.media[0].copyName, copy);
    }
}

}  // namespace
}  // namespace tarvello
