// Building the AAF export plan of a 30-minute project of 500 clips on 8 tracks
// over 10 sources (fades on every other clip, gain automation on every fifth),
// reported per clip; beside it, writing the same plan's canonical JSON, the
// step every built plan goes through next.
#include <benchmark/benchmark.h>

#include <random>

#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"

namespace {

using namespace tarvello;

constexpr int kClips = 500;
constexpr int kTracks = 8;
constexpr int kSources = 10;

AAFExportMediaAccess project() {
    AAFExportMediaAccess access;
    access.project.id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    access.reference.displayName = "Bench";
    AAFPreparedRenderPlan& plan = access.project.preparation;
    plan.renderPlan.targetSampleRate = 48000;
    plan.timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
    plan.timeline.clock.timelineZero = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25());
    for (int s = 0; s < kSources; ++s) {
        AAFExportMediaAccess::Source source;
        // The media source and the essence share this id, and the clips below rebuild it as "e" +
        // c % kSources, so the spellings have to change together.
        source.essenceID = "e" + std::to_string(s);
        source.url = "/media/take" + std::to_string(s) + ".wav";
        source.sampleRate = 48000;
        source.channels = 1;
        source.frames = 48000LL * 120;
        access.sources.push_back(source);
        AAFSourceEssence essence;
        essence.id = source.essenceID;
        essence.sourceName = "Take " + std::to_string(s);
        essence.sampleRate = AAFRational(48000);
        plan.timeline.essences.push_back(essence);
    }
    for (int t = 0; t < kTracks; ++t) {
        AAFTrackState track;
        track.id = "t" + std::to_string(t);
        track.index = t;
        track.name = "Track " + std::to_string(t + 1);
        plan.timeline.tracks.push_back(track);
    }
    // A fixed seed and four draws per clip, in this order, give the same project on every run;
    // adding or swapping a draw changes the clips that follow. The standard fixes the output of
    // mt19937 but not that of its distributions, so taking the remainder keeps the values equal
    // across libraries.
    std::mt19937 random(76);
    for (int c = 0; c < kClips; ++c) {
        AAFClipEvent event;
        event.id = "ev" + std::to_string(c);
        // Tracks 0 to 3 get 63 clips, the others 62. As 8 and 10 are both even, even tracks play
        // only even sources and odd tracks only odd ones.
        event.trackID = "t" + std::to_string(c % kTracks);
        event.essenceID = "e" + std::to_string(c % kSources);
        // Eight clips form a row, and rows lie 28 s apart. A clip starts at most 24 frames late
        // and lasts at most 249, so it ends by 0.96 + 9.96 = 10.92 s into its row and never
        // overlaps the next on its track. Clip 499 is in row 62, at 1736 s. Within a row the
        // events are not sorted by start.
        event.timelineStart = AAFRational(static_cast<std::int64_t>(c / kTracks) * 28 * 25 + random() % 25, 25);
        event.duration = AAFRational(8 * 25 + random() % 50, 25);
        // Starting at 59 s at the latest, the longest clip ends by 68.96 s, inside the 120 s
        // source.
        event.sourceStartSample = 48000LL * (random() % 60);
        event.fixedClipGain = 0.5 + (random() % 100) / 100.0;
        event.semanticDecision = AAFSemanticDecision{c % 3 ? AAFStemRole::voice : AAFStemRole::music, 0.9, "bench"};
        if (c % 2) {
            event.fadeIn = AAFFade{AAFFade::Direction::fadeIn, AAFRational(1, 5), AAFAutomationInterpolation::linear(), {}, {}};
            event.fadeOut = AAFFade{AAFFade::Direction::fadeOut, AAFRational(2, 5), AAFAutomationInterpolation::linear(), {}, {}};
        }
        // Clips such as 5 and 15 get both fades and automation, 50 in all; 200 clips get neither.
        if (c % 5 == 0)
            event.clipGainAutomation = AAFAutomationEnvelope{AAFAutomationInterpolation::linear(),
                                                             {{AAFRational(0), 0.5}, {AAFRational(1, 2), 1.0}, {AAFRational(1), 0.7}}};
        plan.timeline.events.push_back(event);
    }
    return access;
}

struct Setup {
    AAFExportMediaAccess access = project();
    std::shared_ptr<Defaults> defaults = Defaults::suite("de.morvane.Tarvello.bench.aafplan." + makeUUIDString());
    AAFExportPlanBuilder::Naming naming = OutputPlanner::aafExportNaming();
    // The destructor body runs before the members are destroyed, so the suite can still be asked
    // for its name.
    ~Setup() { Defaults::removeSuite(defaults->suiteName()); }
    AAFExportPlanBuilder::Plan build() const {
        return AAFExportPlanBuilder::build(access, std::nullopt, AAFExportPlanBuilder::KategorienInBlenden::abbrechen,
                                           *defaults, naming);
    }
};

void BM_BuildPlan500Clips(benchmark::State& state) {
    const Setup setup;
    // The setup stays outside the timing, but destroying each returned plan is part of it.
    for (auto _ : state) benchmark::DoNotOptimize(setup.build());
    state.SetItemsProcessed(state.iterations() * kClips);
}
BENCHMARK(BM_BuildPlan500Clips)->Unit(benchmark::kMillisecond);

void BM_CanonicalJSON500Clips(benchmark::State& state) {
    const Setup setup;
    // Built once before the loop, so only the serialising is timed.
    const auto plan = setup.build();
    for (auto _ : state) benchmark::DoNotOptimize(plan.document.canonicalJSON());
    state.SetItemsProcessed(state.iterations() * kClips);
}
BENCHMARK(BM_CanonicalJSON500Clips)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
