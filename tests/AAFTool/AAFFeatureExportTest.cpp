// A feature-sized project through the whole export: the plan the builder
// makes of its prepared timeline, the writer, our reader and pyaaf2.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.h"
#include "Tarvello/AAF/AAFExportJobPayload.h"
#include "Tarvello/AAF/Export/AAFExportComparison.h"
#include "Tarvello/AAF/Export/AAFExportReadLimits.h"
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"
#include "AAFWriterRequest.h"
#include "support/AAFPeers.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/ToolInput.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

constexpr int tracks = 32, clipsPerTrack = 1000, media = 4, rate = 48000;

AAFFade fade(AAFFade::Direction direction, AAFRational duration) {
    return AAFFade{direction, duration, AAFAutomationInterpolation::linear(), {}, {}};
}

// 32 tracks of 1,000 half-second clips, each cut against a clip of other
// media; every seventh clip fades in, and every fifth pair dissolves over 0.1 s.
AAFExportMediaAccess featureProject(const fs::path& folder) {
    AAFTimeline timeline;
    timeline.sourceAAF = "/projects/Feature.aaf";
    // Clip times are in seconds, not in edit units: at 25 per second a half-second clip is 12.5
    // units, so every second clip starts between two frames, yet on a whole sample.
    timeline.clock.editRate = AAFRational(25);
    timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
    timeline.clock.timelineZero = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25());
    timeline.compositionName = "Feature";
    AAFExportMediaAccess access;
    for (int m = 0; m < media; ++m) {
        const fs::path path = folder / ("take" + std::to_string(m) + ".wav");
        testing::writePCMWav(path, rate, 1, 24, testing::rampSamples(10 * rate, 1, 24));
        AAFSourceEssence essence;
        essence.id = "e" + std::to_string(m);
        essence.sourceName = "Take " + std::to_string(m);
        essence.fileURL = path;
        essence.sampleRate = AAFRational(rate);
        timeline.essences.push_back(essence);
        AAFExportMediaAccess::Source source;
        source.essenceID = essence.id;
        source.url = path;
        source.version = AAFMediaVersion::capture(path);
        source.sampleRate = rate;
        source.channels = 1;
        source.frames = 10 * rate;
        access.sources.push_back(source);
    }
    const AAFRational length(1, 2), dissolve(1, 10);
    for (int t = 0; t < tracks; ++t) {
        AAFTrackState track;
        track.id = "t" + std::to_string(t);
        track.index = t;
        track.name = "Track " + std::to_string(t + 1);
        timeline.tracks.push_back(track);
        for (int k = 0; k < clipsPerTrack; ++k) {
            AAFClipEvent event;
            event.id = track.id + "c" + std::to_string(k);
            event.trackID = track.id;
            // Neighbours differ by one modulo 4, so no clip continues the medium of the one before
            // it: track 1 starts e1, e2, e3, e0.
            event.essenceID = "e" + std::to_string((t + k) % media);
            event.timelineStart = length * AAFRational(k);
            event.duration = length;
            // Sixteen start points half a second apart keep each clip inside its 480,000-sample
            // medium: the last starts at 360,000 and, even lengthened by a dissolve, ends at
            // 388,800.
            event.sourceStartSample = (k % 16) * rate / 2;
            event.semanticDecision = AAFSemanticDecision{t % 2 ? AAFStemRole::music : AAFStemRole::voice, 0.9, "fixture"};
            if (k % 7 == 3) event.fadeIn = fade(AAFFade::Direction::fadeIn, AAFRational(1, 20));
            // The earlier clip of a dissolving pair runs on under the later one.
            if (k % 10 == 4) {
                // Clip 4 starts at 2.0 s and now ends at 2.6 s, while clip 5 starts at 2.5 s: the
                // overlap is exactly the length of both fades.
                event.duration = length + dissolve;
                event.fadeOut = fade(AAFFade::Direction::fadeOut, dissolve);
            }
            // Comes after the every-seventh rule and replaces its fade where both apply, first at
            // clip 45, since this fade-in has to match the partner's fade-out.
            if (k % 10 == 5) event.fadeIn = fade(AAFFade::Direction::fadeIn, dissolve);
            timeline.events.push_back(event);
        }
    }
    access.project.id = "5d0b7a4f-9c13-4c8a-9e21-7f2c1e843b6d";
    access.project.preparation = AAFPreparationEngine::prepare(timeline, {}, {}, {});
    access.reference.displayName = "Feature";
    return access;
}

// The gain the stem renderer gives sample N of an event of F frames for its
// generated fades (safety fades and seam crossfades).
double generatedGain(const AAFPreparedRenderPlan::Event& p, std::int64_t N, bool in) {
    const double pi = std::acos(-1.0);
    // D counts the frames left, so the last sample has D = 1 and a safety fade-out ends just above
    // silence. The divisor in use must be positive; the caller skips sides with no generated
    // frames.
    const std::int64_t F = p.frameCount, D = F - N;
    if (in) {
        // A seam's sine counts from N + 1: over 480 frames it starts just above 0 and is at full
        // gain on sample 479. The safety fade counts from N, so it starts at exactly 0, passes 0.5
        // at half its length and would reach 1 one sample after its last.
        if (p.crossfadeInFrames > 0)
            return std::sin(pi / 2 * std::min(static_cast<double>(N + 1) / static_cast<double>(p.crossfadeInFrames), 1.0));
        return 0.5 - 0.5 * std::cos(pi * std::min(static_cast<double>(N) / static_cast<double>(p.safetyFadeInFrames), 1.0));
    }
    return 0.5 - 0.5 * std::cos(pi * std::min(static_cast<double>(D) / static_cast<double>(p.safetyFadeOutFrames), 1.0));
}

TEST(AAFFeatureExport, ThirtyTwoTracksOfAThousandClipsExportReadBackAndPlayTheirFades) {
    testing::ScopedEnvironment environment;
    environment.set("ASAN_OPTIONS", "detect_leaks=0");
    testing::TempDir dir;
    fs::create_directories(dir / "media");
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "readback");
    const AAFExportMediaAccess access = featureProject(dir / "media");
    const std::string suite = "de.morvane.Tarvello.tests.aaffeature." + makeUUIDString();
    // A suite under a new UUID holds no settings saved earlier, so the plan cannot vary with the
    // machine's own; it is removed once the plan is built.
    const auto defaults = Defaults::suite(suite);
    const auto plan = AAFExportPlanBuilder::build(access, std::nullopt, AAFExportPlanBuilder::KategorienInBlenden::abbrechen, *defaults,
                                                  OutputPlanner::aafExportNaming());
    Defaults::removeSuite(suite);
    const AAFExportDocument& document = plan.document;
    // Guards against an empty test. Each track states 229 fade-ins and 100 fade-outs on its 2,000
    // clip sides, which leaves 1,671 to preparation; more than one generated side per clip must
    // come out.
    EXPECT_GT(plan.report.safetyFadeSides + plan.report.safetyCrossfadeSides, tracks * clipsPerTrack);
    // Within every bound the readers here have: no refusal before writing.
    const auto refusal = AAFExportReadLimits::check(document);
    ASSERT_FALSE(refusal) << refusal->detail;
    // The job stores the plan whole.
    const std::size_t planBytes = document.canonicalJSON().size();
    EXPECT_LE(planBytes, static_cast<std::size_t>(AAFExportJobPayload::maximumPlanBytes));
    RecordProperty("planBytes", std::to_string(planBytes));
    RecordProperty("estimatedReadBackBytes", std::to_string(AAFExportReadLimits::verificationBytesOf(document)));

    const auto run = testing::runWithInput(Bundle::toolPath("tarvello-aaf-writer"),
                                           testing::writerRequest(document, dir / "work"), std::chrono::seconds(600));
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const fs::path output = dir / "work" / "output.aaf";
    const auto back = AAFExportWorkerClient().verifyExport(output, dir / "readback", 600,
                                                           static_cast<std::int64_t>(AAFExportReadLimits::verificationAnswerBytes),
                                                           nullptr, {});
    ASSERT_TRUE(back.embeddedMediaSHA256);
    const auto summary = AAFExportVerification::compare(
        document, back.timeline, AAFExportVerification::digestsByEssence(back.timeline, *back.embeddedMediaSHA256));
    EXPECT_EQ(summary.sourceEventCount, tracks * clipsPerTrack);

    // What the import of the file plays at each sample of a generated fade is
    // what the project played there, within the ramp's tolerance.
    std::map<std::string, const AAFPreparedRenderPlan::Event*> prepared;
    // The map points into access, which is const and outlives the loop. Looking up an ID the
    // project never had throws and fails the test.
    for (const auto& p : access.project.preparation.events) prepared[p.eventID] = &p;
    std::int64_t checked = 0;
    double worst = 0;
    for (const auto& event : back.timeline.events) {
        ASSERT_TRUE(event.exportSourceEventIDs && event.exportSourceEventIDs->size() == 1) << event.id;
        const auto& p = *prepared.at(event.exportSourceEventIDs->front());
        for (const bool in : {true, false}) {
            const auto& f = in ? event.fadeIn : event.fadeOut;
            // A seam's fade-out plays past the clip's end; its partner's fade-in is checked.
            const std::int64_t generated = in ? std::max(p.safetyFadeInFrames, p.crossfadeInFrames)
                                           : p.crossfadeOutFrames > 0 ? 0 : p.safetyFadeOutFrames;
            // With no generated frames there is nothing to compare, and generatedGain would divide
            // by zero.
            if (!f || generated < 1) continue;
            // The length must match to the sample, or index i would mean different places in the
            // two shapes; 1/100 s, for instance, gives 480.
            ASSERT_EQ((f->duration * AAFRational(rate)).roundedInt64(), generated) << event.id;
            const AAFAutomationEnvelope shape{f->curve, f->points};
            for (std::int64_t i = 0; i < generated; ++i) {
                // N counts from the clip's start. With 24,000 frames and a fade-out of 480 it runs
                // from 23,520 to 23,999, and the position from 0 to 479/480; position 1 is the
                // sample after the fade and is not compared.
                const std::int64_t N = in ? i : p.frameCount - generated + i;
                const double position = static_cast<double>(in ? N : N - (p.frameCount - generated)) / generated;
                worst = std::max(worst, std::fabs(shape.value(position) - generatedGain(p, N, in)));
            }
            ++checked;
        }
    }
    // More than 16,000 sides must really have been compared, so the skips above cannot leave the
    // tolerance check without data.
    EXPECT_GT(checked, tracks * clipsPerTrack / 2);
    EXPECT_LE(worst, AAFExportCurve::safetyRampTolerance);

    const auto pyaaf2 = testing::pyaaf2Source();
    // Stands last, so that everything above is checked without pyaaf2 too; an earlier failure
    // still counts as one despite the skip.
    if (!pyaaf2) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the checkout";
    // Counts the direct components of each slot's sequence in the first top-level mob. An
    // operation group counts as one clip, and what lies inside it is not counted again.
    const auto peer = testing::runWithPyAAF2(
        *pyaaf2,
        "import sys, aaf2\n"
        "with aaf2.open(sys.argv[1], 'r') as f:\n"
        "    mob = next(f.content.toplevel())\n"
        "    clips = transitions = 0\n"
        "    for slot in mob.slots:\n"
        "        seg = slot.segment\n"
        "        for c in (seg.components if hasattr(seg, 'components') else []):\n"
        "            transitions += c.name == 'Transition' if False else type(c).__name__ == 'Transition'\n"
        "            clips += type(c).__name__ in ('SourceClip', 'OperationGroup')\n"
        "    print(clips, transitions)\n",
        {output.string()});
    ASSERT_EQ(peer.exitCode, 0) << peer.output;
    std::istringstream seen(peer.output);
    // Output that is not two numbers leaves zeros, which fail both expectations.
    std::int64_t clips = 0, transitions = 0;
    seen >> clips >> transitions;
    EXPECT_EQ(clips, tracks * clipsPerTrack);
    // The stated fades have 329 sides a track, 10,528 in all, so passing 32,000 shows that
    // generated fades were written as transitions as well.
    EXPECT_GT(transitions, tracks * clipsPerTrack);
}

}  // namespace
}  // namespace tarvello
