/*
 * Exercises the checks around an AAF import on small hand-built timelines and generated WAV files:
 * error texts, render coverage, the sum of the stems against the mix, the facts gathered for
 * diagnostics, and the finding and versioning of media. A shared helper gives two tracks without
 * events, another makes clips, and a test then changes the fields its case turns on. Results come
 * back as a return value, in a diagnostics object passed in, or as an exception. Where an
 * exception is expected, ADD_FAILURE follows the call so that a quiet return fails the test.
 */
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"

#include "Tarvello/AAF/Import/AAFImportChecks.h"
#include "Tarvello/AAF/Import/AAFImportResult.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

TEST(AAFImportOutcome, PhasesAndErrorTexts) {
    // Each phase must survive the trip to its raw text and back.
    for (const auto phase : {AAFImportPhase::opening, AAFImportPhase::reconstructing, AAFImportPhase::resolving,
                             AAFImportPhase::analyzing, AAFImportPhase::rendering, AAFImportPhase::verifying})
        EXPECT_EQ(aafImportPhaseFromRaw(rawValue(phase)), phase);
    EXPECT_EQ(rawValue(AAFImportPhase::rendering), "rendering");
    // The lookup is case-sensitive, and an unknown text gives an empty result rather than a phase.
    EXPECT_FALSE(aafImportPhaseFromRaw("Rendering"));

    // A float cannot hold 3.2e-6 exactly, so the description has to round for the text to read
    // 3.2e-06.
    const auto integrity = AAFImportError::integrityFailure(3.2e-6f, 4e-7);
    EXPECT_EQ(integrity.diagnosticDescription(), "integrity check failed (max 3.2e-06, RMS 4e-07)");
    EXPECT_EQ(integrity.localizationKey(), "aaf.error.integrityCheckFailed");
    // An empty list leaves the prefix with nothing after it. Media names are joined with ", " but
    // operations with "; ".
    EXPECT_EQ(AAFImportError::externalMediaMissing({}).diagnosticDescription(), "external media not found: ");
    EXPECT_EQ(AAFImportError::externalMediaMissing({"a.wav", "b.wav"}).diagnosticDescription(),
              "external media not found: a.wav, b.wav");
    EXPECT_EQ(AAFImportError::unsupportedOperations({"x", "y"}).diagnosticDescription(),
              "unsupported render-affecting operations: x; y");
    EXPECT_EQ(AAFImportError::structuralFailure("no audible events to render").diagnosticDescription(),
              "structural check failed: no audible events to render");
    EXPECT_EQ(AAFImportError::structuralFailure("t").localizationKey(), "aaf.error.structuralCheckFailed");
    EXPECT_EQ(AAFImportError::classificationUnavailable().diagnosticDescription(), "local audio classification unavailable");
}

AAFTimeline checksTimeline() {
    AAFTimeline timeline;
    timeline.sourceAAF = "/projects/p.aaf";
    timeline.clock.editRate = AAFRational(25);
    timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
    // Ten seconds before 01:00:00:00, so an event starting at 12 s sits at 01:00:02:00 and one at
    // 5 s at 00:59:55:00. The bounce start cases depend on this offset.
    timeline.clock.timelineZero = AAFTimecodeAddress(0, 59, 50, 0, AAFTimecodeRate::fps25());
    for (const char* id : {"t1", "t2"}) {
        AAFTrackState track;
        track.id = id;
        timeline.tracks.push_back(track);
    }
    return timeline;
}

// By default a clip runs from 0 to 1 second. The media tests write WAV files of 48000 frames at
// 48000 Hz, so a default clip ends exactly where such a file ends; a longer default would make
// those clips run past their media.
AAFClipEvent checksEvent(const std::string& id, const std::string& track, const std::string& essence,
                         AAFRational start = AAFRational(0), AAFRational duration = AAFRational(1)) {
    AAFClipEvent event;
    event.id = id;
    event.trackID = track;
    event.essenceID = essence;
    event.timelineStart = start;
    event.duration = duration;
    return event;
}

TEST(AAFImportCoverage, TracksClassificationsAndFeatures) {
    AAFTimeline timeline = checksTimeline();
    // Neither "muted" nor "open" has a semantic decision, but a muted clip needs none, so only
    // "open" is reported as unclassified.
    timeline.events.push_back(checksEvent("muted", "t1", "s"));
    timeline.events.back().clipMuted = true;
    timeline.events.push_back(checksEvent("music", "t1", "s"));
    timeline.events.back().semanticDecision = AAFSemanticDecision{AAFStemRole::music, 1, ""};
    timeline.events.push_back(checksEvent("open", "t2", "s"));
    // No track has the id "t9". This event has no decision either, yet it is expected only among
    // the events without a track.
    timeline.events.push_back(checksEvent("lost", "t9", "s"));
    AAFUnsupportedFeature feature;
    feature.severity = AAFUnsupportedFeature::Severity::renderAffecting;
    feature.description = "effect";
    // The second feature keeps its default severity and must not count as render-affecting, hence
    // the single entry expected below.
    timeline.unsupportedFeatures = {feature, AAFUnsupportedFeature{}};
    const AAFRenderCoverage coverage = AAFImportEngine::renderCoverage(timeline);
    EXPECT_FALSE(coverage.passed);
    EXPECT_EQ(coverage.unclassifiedAudibleEvents, std::vector<std::string>{"open"});
    EXPECT_EQ(coverage.eventsWithoutTrack, std::vector<std::string>{"lost"});
    ASSERT_EQ(coverage.renderAffectingFeatures.size(), 1u);

    // With no tracks left, all four events are reported, the muted and the classified one
    // included: the track check does not depend on audibility. A timeline without events passes.
    timeline.tracks.clear();
    EXPECT_EQ(AAFImportEngine::renderCoverage(timeline).eventsWithoutTrack.size(), 4u);
    EXPECT_TRUE(AAFImportEngine::renderCoverage(checksTimeline()).passed);
}

// Integer samples, so the expected sums are exact in single precision.
fs::path integrityWav(const testing::TempDir& dir, const std::string& name, int channels, std::int64_t frames,
                      const std::function<std::int32_t(std::int64_t)>& value) {
    std::vector<std::int32_t> samples;
    // The index runs over interleaved samples, not frames: in a stereo file, index 40001 is the
    // second channel of frame 20000.
    for (std::int64_t i = 0; i < frames * channels; ++i) samples.push_back(value(i));
    testing::writePCMWav(dir / name, 48000, channels, 32, samples);
    return dir / name;
}

TEST(AAFImportIntegrity, WindowsAndComparisons) {
    // The starts are an eighth of the length apart, and the last window is pulled back to end with
    // the file. For 100000 frames the step is 12500 and the last possible start is 100000 - 65536
    // = 34464, which takes the place of 37500. A file shorter than a window gets one start at 0.
    EXPECT_EQ(AAFImportEngine::integrityWindowStarts(100000, 65536, 8), (std::vector<std::int64_t>{0, 12500, 25000, 34464}));
    EXPECT_EQ(AAFImportEngine::integrityWindowStarts(30000, 65536, 8), std::vector<std::int64_t>{0});
    // The step is 75000, giving eight starts from 0 to 525000, all before the last possible start
    // of 534464, which is added as the ninth.
    EXPECT_EQ(AAFImportEngine::integrityWindowStarts(600000, 65536, 8).size(), 9u);

    testing::TempDir dir;
    // Despite its name this is the cancellation flag: false lets the measurement run, and true, as
    // at the end of this test, makes it throw.
    const std::atomic<bool> running{false};
    // The last two arguments are the limits: 2e-6 for the largest error and 5e-7 for the RMS
    // error.
    auto measure = [&](const fs::path& mix, const std::vector<fs::path>& stems) {
        return AAFImportEngine::measureNumericIntegrity(mix, stems, 65536, 8, running, 2e-6f, 5e-7);
    };
    const std::int64_t frames = 100000;
    // This stays within 2,000,000 of zero and the next signal within 1,500,000, so a sum never
    // exceeds 3,500,000. That is below 2^24 = 16,777,216, up to which a float holds every integer,
    // so the exact mix can be expected to show an error of 0.
    auto a = [](std::int64_t i) { return static_cast<std::int32_t>((i * 7919) % 4000000 - 2000000); };
    auto b = [](std::int64_t i) { return static_cast<std::int32_t>((i * 104729) % 3000000 - 1500000); };
    const auto stemA = integrityWav(dir, "a.wav", 2, frames, a);
    const auto stemB = integrityWav(dir, "b.wav", 2, frames, b);
    const auto mix = integrityWav(dir, "mix.wav", 2, frames, [&](std::int64_t i) { return a(i) + b(i); });
    const auto exact = measure(mix, {stemA, stemB});
    EXPECT_TRUE(exact.passed);
    // Four windows of 65536 frames in two channels. The windows overlap, so samples in the
    // overlaps are counted more than once and the total exceeds the 200000 samples of the file.
    EXPECT_EQ(exact.sampleCount, 4 * 65536 * 2);
    EXPECT_EQ(exact.maxAbsoluteError, 0.0f);

    // One sample 3e-6 off (6443 steps of 2^-31): the largest error fails however small the RMS.
    const auto off = integrityWav(dir, "off.wav", 2, frames,
                                  [&](std::int64_t i) { return a(i) + b(i) + (i == 40001 ? 6443 : 0); });
    // 6443 / 2^31 is about 3.0e-6, above the limit of 2e-6. Frame 20000 lies in the windows
    // starting at 0 and 12500, so two of 524288 samples are off and the RMS is only about 6e-9.
    const auto offReport = measure(off, {stemA, stemB});
    EXPECT_FALSE(offReport.passed);
    EXPECT_LT(offReport.rmsError, 5e-7);
    EXPECT_NEAR(offReport.maxAbsoluteError, 3e-6, 1e-8);

    // One frame less in a single stem is enough to fail. The report then gives the shorter length
    // in frames, 99999, and an infinite RMS instead of a measured one.
    const auto shorter = integrityWav(dir, "short.wav", 2, frames - 1, b);
    const auto shortReport = measure(mix, {stemA, shorter});
    EXPECT_FALSE(shortReport.passed);
    EXPECT_EQ(shortReport.sampleCount, frames - 1);
    EXPECT_TRUE(std::isinf(shortReport.rmsError));
    // A mono mix against stereo stems fails before any sample is compared, so the count stays 0.
    const auto mono = integrityWav(dir, "mono.wav", 1, frames, a);
    const auto monoReport = measure(mono, {stemA, stemB});
    EXPECT_FALSE(monoReport.passed);
    EXPECT_EQ(monoReport.sampleCount, 0);
    // Files without frames agree with each other and pass with a count of 0, unlike a mix with no
    // stems at all, which fails.
    const auto silentA = integrityWav(dir, "empty-a.wav", 2, 0, a);
    const auto silentMix = integrityWav(dir, "empty-mix.wav", 2, 0, a);
    const auto empty = measure(silentMix, {silentA});
    EXPECT_TRUE(empty.passed);
    EXPECT_EQ(empty.sampleCount, 0);
    EXPECT_FALSE(measure(mix, {}).passed);

    // Set before the call, so the measurement must notice it by itself and throw the cancelled
    // case instead of returning a report.
    const std::atomic<bool> cancelled{true};
    try {
        AAFImportEngine::measureNumericIntegrity(mix, {stemA, stemB}, 65536, 8, cancelled, 2e-6f, 5e-7);
        ADD_FAILURE() << "not cancelled";
    } catch (const AAFStemRenderError& error) {
        EXPECT_EQ(error.failureCase(), AAFStemRenderError::Case::cancelled);
    }
}

TEST(AAFImportFactsCollection, BounceStartAndCounts) {
    struct Case {
        std::optional<AAFRational> firstAudible;
        std::optional<AAFTimecodeAddress> programStart;
        std::string bounceStart;
        std::string reason;
    };
    const AAFTimecodeAddress hour(1, 0, 0, 0, AAFTimecodeRate::fps25());
    // The explicit program start wins unless an event is heard before it. With no events and no
    // program start there is nothing to report. At 12 s the event falls at 01:00:02:00, after the
    // hour, so the hour stands. At 5 s it falls at 00:59:55:00, so the start drops to that event's
    // minute, 00:59:00:00, even though this lies before the timeline's own zero.
    for (const Case& c : {Case{std::nullopt, std::nullopt, "", ""},
                          Case{std::nullopt, hour, "01:00:00:00", "explicit program start"},
                          Case{AAFRational(12), hour, "01:00:00:00", "explicit program start"},
                          Case{AAFRational(5), hour, "00:59:00:00", "timecode minute of first audible event"}}) {
        AAFTimeline timeline = checksTimeline();
        timeline.explicitProgramStart = c.programStart;
        if (c.firstAudible) timeline.events.push_back(checksEvent("e", "t1", "s", *c.firstAudible));
        AAFImportDiagnostics diagnostics;
        AAFImportFacts::collectTimelineFacts(diagnostics, timeline);
        EXPECT_EQ(diagnostics.bounceStart, c.bounceStart);
        EXPECT_EQ(diagnostics.bounceStartReason, c.reason);
    }
    AAFTimeline late = checksTimeline();
    late.clock.timelineZero = AAFTimecodeAddress(10, 0, 0, 0, AAFTimecodeRate::fps25());
    // 42 seconds and 13 frames at 25 fps, so the event is at 10:00:42:13 and its minute is
    // 10:00:00:00. No program start is set here.
    late.events.push_back(checksEvent("e", "t1", "s", AAFRational(42) + AAFRational(13, 25)));
    AAFImportDiagnostics lateFacts;
    AAFImportFacts::collectTimelineFacts(lateFacts, late);
    EXPECT_EQ(lateFacts.bounceStart, "10:00:00:00");
    EXPECT_EQ(lateFacts.bounceStartReason, "timecode minute of first audible event");
    EXPECT_EQ(lateFacts.editRate, "25/1");
    EXPECT_EQ(lateFacts.timecodeStart, "10:00:00:00");

    AAFTimeline counted = checksTimeline();
    AAFSourceEssence essence;
    essence.id = "s";
    essence.embedded = true;
    counted.essences = {essence, essence};
    // The second copy becomes an external essence at 44100 Hz. The first keeps the default rate,
    // which the distribution below shows as 48000/1.
    counted.essences[1].id = "x";
    counted.essences[1].embedded = false;
    counted.essences[1].sampleRate = AAFRational(44100);
    // 1 + 1e-13 counts as unity gain and 1.000001 does not, so one clip gain is expected. The
    // comparison needs a tolerance; an exact one would count rounding noise as a gain.
    for (double gain : {1 + 1e-13, 1.000001}) {
        counted.events.push_back(checksEvent("g" + std::to_string(counted.events.size()), "t1", "s"));
        counted.events.back().fixedClipGain = gain;
    }
    AAFFade crossfade;
    crossfade.direction = AAFFade::Direction::crossfade;
    crossfade.duration = AAFRational(1, 10);
    AAFFade out = crossfade;
    out.direction = AAFFade::Direction::fadeOut;
    // The same clip has a crossfade at its head and a plain fade-out at its tail. A crossfade must
    // not be counted as a fade too, so each count below is 1.
    counted.events[0].fadeIn = crossfade;
    counted.events[0].fadeOut = out;
    counted.tracks[1].muted = true;
    counted.tracks[0].solo = true;
    AAFUnsupportedFeature lost;
    lost.description = "marker lost";
    lost.objectPath = "/a/b";
    counted.unsupportedFeatures = {lost};
    AAFImportDiagnostics facts;
    AAFImportFacts::collectTimelineFacts(facts, counted);
    EXPECT_EQ(facts.clipGainCount, 1);
    EXPECT_EQ(facts.fadeCount, 1);
    EXPECT_EQ(facts.crossfadeCount, 1);
    EXPECT_EQ(facts.soloCount, 1);
    EXPECT_EQ(facts.muteCount, 1);
    EXPECT_EQ(facts.embeddedEssenceCount, 1);
    EXPECT_EQ(facts.externalEssenceCount, 1);
    EXPECT_EQ(facts.sampleRateDistribution, (std::map<std::string, std::int64_t>{{"44100/1", 1}, {"48000/1", 1}}));
    // The object path is appended in brackets, so the description tells where in the source the
    // loss occurred.
    EXPECT_EQ(facts.contentLossDescriptions, std::vector<std::string>{"marker lost [/a/b]"});
}

TEST(AAFImportFactsCollection, TemporalRoutingReportAndStems) {
    // The lower edge belongs to the bucket: 0.5 opens the second, 0.7 the third and 0.9 the last,
    // while anything below 0.5 falls in the first.
    EXPECT_EQ(AAFImportFacts::confidenceBucket(0.5), "0.5\u20130.7");
    EXPECT_EQ(AAFImportFacts::confidenceBucket(0.7), "0.7\u20130.9");
    EXPECT_EQ(AAFImportFacts::confidenceBucket(0.9), "\u22650.9");
    EXPECT_EQ(AAFImportFacts::confidenceBucket(0.1), "<0.5");

    AAFTimeline timeline = checksTimeline();
    AAFSourceEssence essence;
    essence.id = "s";
    essence.sourceName = "Atmo";
    timeline.essences = {essence};
    // Clip "a" lasts 5 seconds so that its change from music to voice at 5/2 s falls inside it.
    timeline.events = {checksEvent("a", "t1", "s", AAFRational(0), AAFRational(5)), checksEvent("b", "t1", "s"),
                       checksEvent("quiet", "t1", "s")};
    // The muted clip still has an interval in the map, as sounds at 0.7, and must leave no trace
    // in the counts, buckets or stems.
    timeline.events.back().clipMuted = true;
    const AAFCategoryIntervals intervals{
        {"a", {{AAFRational(0), {AAFStemRole::music, 0.95, ""}}, {AAFRational(5, 2), {AAFStemRole::voice, 0.5, ""}}}},
        {"b", {{AAFRational(0), {AAFStemRole::other, 0.2, ""}}}},
        {"quiet", {{AAFRational(0), {AAFStemRole::sounds, 0.7, ""}}}}};
    AAFImportDiagnostics diagnostics;
    AAFImportFacts::recordTemporalRouting(diagnostics, timeline, intervals);
    // Events and intervals are counted differently: two audible events are classified, but their
    // three intervals each add to the role counts and the confidence buckets.
    EXPECT_EQ(diagnostics.temporallyClassifiedEventCount, 2);
    EXPECT_EQ(diagnostics.ambiguousEventCount, 1);
    EXPECT_EQ(diagnostics.ambiguousSources, std::vector<std::string>{"Atmo"});
    EXPECT_EQ(diagnostics.semanticCounts, (std::map<std::string, std::int64_t>{{"music", 1}, {"other", 1}, {"voice", 1}}));
    EXPECT_EQ(diagnostics.confidenceBuckets,
              (std::map<std::string, std::int64_t>{{"<0.5", 1}, {"0.5\u20130.7", 1}, {"\u22650.9", 1}}));
    // Only the clip whose role changes along the way gets a note; "b" keeps one role throughout
    // and has none.
    EXPECT_EQ(diagnostics.notes, std::vector<std::string>{
                                     "Temporal routing event a, offsets from original event start: 0.000s music; 2.500s voice"});
    // Only roles that audible clips carry become stems, so there is no sounds stem.
    EXPECT_EQ(AAFImportEngine::outputStemRoles(timeline, intervals),
              (std::vector<AAFStemRole>{AAFStemRole::music, AAFStemRole::voice, AAFStemRole::other}));
    // An unclassified interval gives no stem, and the muted clip may be absent from the map
    // altogether.
    const AAFCategoryIntervals voiceOnly{{"a", {{AAFRational(0), {AAFStemRole::voice, 1, ""}}}},
                                         {"b", {{AAFRational(0), {AAFStemRole::unclassified, 1, ""}}}}};
    EXPECT_EQ(AAFImportEngine::outputStemRoles(timeline, voiceOnly), std::vector<AAFStemRole>{AAFStemRole::voice});
}

TEST(AAFImportMediaChecks, MissingMediaNotesAndSourceVersions) {
    testing::TempDir dir;
    // One second of mono audio, just long enough for the clips of default length that use it.
    testing::writePCMWav(dir / "shared.wav", 48000, 1, 16, std::vector<std::int32_t>(48000, 100));
    AAFTimeline timeline = checksTimeline();
    timeline.sourceAAF = dir / "p.aaf";
    auto essence = [&](const std::string& id, std::optional<fs::path> file, std::optional<std::string> original,
                       std::optional<std::string> source) {
        AAFSourceEssence e;
        e.id = id;
        e.fileURL = std::move(file);
        e.originalPath = std::move(original);
        e.sourceName = std::move(source);
        e.embedded = true;
        timeline.essences.push_back(e);
    };
    essence("one", dir / "shared.wav", {}, {});
    essence("two", dir / "shared.wav", {}, {});
    for (const char* id : {"one", "two"}) timeline.events.push_back(checksEvent(std::string("ev-") + id, "t1", id));
    // The group of six is added before the group of four, yet the note lists them by rising
    // channel count. Ten clips in two groups must read as 2 clips, not 10.
    for (const auto& [group, count] : {std::pair{"six", 6}, std::pair{"four", 4}})  // each group counts once
        for (int i = 0; i < count; ++i) {
            timeline.events.push_back(checksEvent(std::string(group) + std::to_string(i), "t2", "one"));
            timeline.events.back().nativeChannelGroup = AAFClipEvent::NativeChannelGroup{group, i, count};
        }
    AAFImportDiagnostics diagnostics;
    try {
        // No media folder is chosen here. Nothing is missing, so an exception is a failure, and
        // its description is printed to show the cause.
        AAFImportEngine::checkMedia(timeline, diagnostics, timeline.sourceAAF, std::nullopt, dir.path());
    } catch (const AAFImportError& error) {
        FAIL() << error.diagnosticDescription();
    }
    EXPECT_EQ(diagnostics.notes, std::vector<std::string>{"multichannel downmix applied to 2 clip(s) (1 of 4 channels, 1 of 6 "
                                                          "channels): ITU-R BS.775 (L/R direct, C/Ls/Rs and a lone surround "
                                                          "\u22123 dB, LFE omitted)"});
    // No such file is written. The clip that uses it has zero length at first, so its essence is
    // not audible and the absent file does no harm.
    essence("gone", dir / "gone.wav", {}, {});
    timeline.events.push_back(checksEvent("zero", "t1", "gone", AAFRational(0), AAFRational(0)));
    const std::atomic<bool> running{false};
    const auto versions = AAFImportEngine::captureSourceVersions(timeline, AAFImportEngine::audibleEssenceIDs(timeline), running);
    EXPECT_EQ(versions.size(), 1u);  // one file for two essences; the zero-length event versions nothing
    EXPECT_TRUE(versions.contains(dir / "shared.wav"));

    // A file that only inaudible events play may fail its version; an audible one may not.
    timeline.events.back().duration = AAFRational(1);
    // The clip using the absent file is still the last event, which the edits through back() rely
    // on. An event added in between would receive them instead.
    timeline.events.back().clipMuted = true;
    EXPECT_EQ(AAFImportEngine::captureSourceVersions(timeline, AAFImportEngine::audibleEssenceIDs(timeline), running).size(), 1u);
    timeline.events.back().clipMuted = false;
    try {
        AAFImportEngine::captureSourceVersions(timeline, AAFImportEngine::audibleEssenceIDs(timeline), running);
        ADD_FAILURE() << "an audible file without a version passed";
    } catch (const AAFImportError& error) {
        EXPECT_EQ(error.diagnosticDescription(), "structural check failed: audible source version unavailable or changed");
    }

    // Missing external media: sorted names, by original path, source name or id; muted use is not required.
    AAFTimeline external = checksTimeline();
    external.sourceAAF = dir / "p.aaf";
    // Each call adds an essence without a file and one clip that plays it. The clip is audible
    // unless muted is set, and only audible use makes the file required.
    auto missing = [&](const std::string& id, std::optional<std::string> original, std::optional<std::string> source,
                       bool muted) {
        AAFSourceEssence e;
        e.id = id;
        e.originalPath = std::move(original);
        e.sourceName = std::move(source);
        external.essences.push_back(e);
        external.events.push_back(checksEvent("ev-" + id, "t1", id));
        external.events.back().clipMuted = muted;
    };
    // These cover the sources of a reported name: "zeta" has only its id, "m1" gives the last part
    // of its original path, Beta.wav, and "m2" gives its source name, Alpha. They are added out of
    // order so that the sorting shows.
    missing("zeta", std::nullopt, std::nullopt, false);
    missing("m1", "/Volumes/Media/Beta.wav", std::nullopt, false);
    missing("m2", std::nullopt, "Alpha", false);
    missing("m3", "/Volumes/Media/Muted.wav", std::nullopt, true);
    try {
        AAFImportDiagnostics notes;
        AAFImportEngine::checkMedia(external, notes, external.sourceAAF, std::nullopt, dir / "essences");
        ADD_FAILURE() << "missing media passed";
    } catch (const AAFImportError& error) {
        EXPECT_EQ(error.failureCase(), AAFImportError::Case::externalMediaMissing);
        EXPECT_EQ(error.texts(), (std::vector<std::string>{"Alpha", "Beta.wav", "zeta"}));
    }
}


// External media are found by name beside the project, in "res" one folder up
// and in the chosen media folder, whatever path the project records; a file of
// the same name anywhere else stays missing.
TEST(AAFImportMediaChecks, MediaAreFoundOnlyInTheProjectsPlaces) {
    testing::TempDir dir;
    const fs::path media = dir / "chosen";
    // One file for each searched place, and one in "other", which is not searched.
    for (const fs::path& file : {dir / "aaf" / "beside.wav", dir / "res" / "1000hz.wav", media / "B\u00e9b\u00e9.wav",
                                 dir / "other" / "elsewhere.wav"}) {
        fs::create_directories(file.parent_path());
        testing::writePCMWav(file, 48000, 1, 16, std::vector<std::int32_t>(48000, 100));
    }
    AAFTimeline timeline = checksTimeline();
    timeline.sourceAAF = dir / "aaf" / "p.aaf";
    const std::vector<std::pair<std::string, std::string>> recorded = {
        {"beside", "file:///c%3a/Users/user/Desktop/Exchange/tmp/beside.wav"},
        {"res", "file://localhost/C:/Users/user/Desktop/res/1000hz.wav"},
        {"chosen", "file:///D%3A/Media/B%C3%A9b%C3%A9.wav"},
        {"elsewhere", "file:///D%3A/other/elsewhere.wav"},
        {"elsewhere-ch2", "file:///D%3A/other/elsewhere.wav"}};
    for (const auto& [id, path] : recorded) {
        AAFSourceEssence essence;
        essence.id = id;
        // Rate and channel count agree with the WAV files written above, so the outcome depends on
        // the search alone.
        essence.sampleRate = AAFRational(48000);
        essence.channelCount = 1;
        essence.originalPath = path;
        timeline.essences.push_back(essence);
        timeline.events.push_back(checksEvent("ev-" + id, "t1", id));
    }
    AAFImportDiagnostics diagnostics;
    try {
        AAFImportEngine::checkMedia(timeline, diagnostics, timeline.sourceAAF, media, dir / "essences");
        ADD_FAILURE() << "a file outside the project's places was found";
    } catch (const AAFImportError& error) {
        EXPECT_EQ(error.texts(), std::vector<std::string>{"elsewhere.wav"}) << "one file is named once";
    }
    // The files that were found are stored in the timeline even though the call ended in an
    // exception, and the missing one is left empty. The indexes follow the order of the recorded
    // list.
    EXPECT_EQ(timeline.essences[0].fileURL, dir / "aaf" / "beside.wav");
    EXPECT_EQ(timeline.essences[1].fileURL, dir / "res" / "1000hz.wav");
    EXPECT_EQ(timeline.essences[2].fileURL, media / "B\u00e9b\u00e9.wav");
    EXPECT_FALSE(timeline.essences[3].fileURL);
    // Without a chosen folder the search covers the project's own folder first, then "res" beside
    // it.
    EXPECT_EQ(AAFImportEngine::mediaSearchFolders(dir / "aaf" / "p.aaf", std::nullopt),
              (std::vector<fs::path>{dir / "aaf", dir / "res"}));
}

// A file found where the project's clip plays past its end: refused saying so
// (no folder would hold it better), not as missing; with another file truly
// missing, the import asks for the folder as before.
TEST(AAFImportMediaChecks, AFileTheClipRunsPastIsNamedAsTooShortNotAsMissing) {
    testing::TempDir dir;
    fs::create_directories(dir / "aaf");
    // Four seconds of audio, while the clips built below play from 0 to 5 seconds.
    testing::writePCMWav(dir / "aaf" / "short.wav", 48000, 1, 16, std::vector<std::int32_t>(4 * 48000, 100));
    // Builds a new timeline for each pass, because checkMedia writes the files it finds into the
    // one it is given. With another set, a second essence is added whose file is not on disk.
    auto timeline = [&](bool another) {
        AAFTimeline t = checksTimeline();
        t.sourceAAF = dir / "aaf" / "p.aaf";
        for (const char* name : {"short", "gone"}) {
            if (!another && std::string(name) == "gone") continue;
            AAFSourceEssence essence;
            essence.id = name;
            essence.sampleRate = AAFRational(48000);
            essence.channelCount = 1;
            essence.originalPath = std::string("file:///Volumes/Media/") + name + ".wav";
            t.essences.push_back(essence);
            t.events.push_back(checksEvent(std::string("ev-") + name, "t1", name, AAFRational(0), AAFRational(5)));
        }
        return t;
    };
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another);
        AAFTimeline t = timeline(another);
        AAFImportDiagnostics diagnostics;
        try {
            AAFImportEngine::checkMedia(t, diagnostics, t.sourceAAF, std::nullopt, dir / "essences");
            ADD_FAILURE() << "a clip past its file's end passed";
        } catch (const AAFImportError& error) {
            // With a file truly missing, the missing case takes precedence and its list names the
            // short file as well, so both names are expected. The checks after this block apply
            // only when the short file is the sole problem.
            if (another) {
                EXPECT_EQ(error.failureCase(), AAFImportError::Case::externalMediaMissing);
                EXPECT_EQ(error.texts(), (std::vector<std::string>{"gone.wav", "short.wav"}));
                continue;
            }
            EXPECT_EQ(error.failureCase(), AAFImportError::Case::externalMediaTooShort);
            // The text gives both lengths to the millisecond: what the file holds, 4.000 s, and
            // the point its clips play to, 5.000 s.
            EXPECT_EQ(error.localizedDescription(),
                      localizedFormat("aaf.error.externalMediaTooShort",
                                      {std::string("short.wav (4.000 s long where its clips play to 5.000 s)")}));
        }
    }
}

}  // namespace
}  // namespace tarvello
