// What the inspector asks of the state on every redraw, over 300 unmatched mixes
// and 150 pictures (the engine pass's workload): per mix its reason text, its
// candidate rows, its confidence and its nearest suggestion, plus the header
// counts, the retry offer and the open question. In microseconds per redraw,
// first with the suggestions still to compute (the redraw after a new result),
// then with them cached. Side by side with the engine pass alone over the same
// items, which each new result costs anyway: the ratio says how many redraws
// fit into one engine pass.
#include "BenchSupport.h"
#include "MatchingPassInputs.h"
#include <benchmark/benchmark.h>

#include <memory>

#include <QtWidgets/QApplication>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace {

namespace fs = std::filesystem;
using tarvello::AppState;
using tarvello::MatchResult;
using tarvello::MediaFile;
using tarvello::MediaKind;

struct InspectorWorkload {
    std::unique_ptr<AppState> state = std::make_unique<AppState>();
    MatchResult result;

    InspectorWorkload() {
        const tarvello::bench::PassInputs inputs;
        std::vector<MediaFile> videos, audios;
        const auto media = [](const tarvello::MatchItem& item, MediaKind kind) {
            std::optional<tarvello::VideoInfo> video;
            if (kind == MediaKind::video)
                video = tarvello::VideoInfo{*item.pixelWidth, *item.pixelHeight, *item.frameRate, "h264", std::nullopt};
            return MediaFile(item.url.string(), item.url, kind, item.duration, std::nullopt, std::nullopt,
                             std::move(video), std::nullopt, nullptr, false, std::nullopt, std::nullopt, std::nullopt);
        };
        for (const auto& item : inputs.videos) videos.push_back(media(item, MediaKind::video));
        for (const auto& item : inputs.audios) audios.push_back(media(item, MediaKind::audio));
        // Every mix unmatched; every third one ambiguous between three pictures.
        for (std::size_t i = 0; i < audios.size(); ++i) {
            tarvello::UnmatchedReason reason{tarvello::UnmatchedReason::NoLengthMatch{}};
            if (i % 3 == 0)
                reason = {tarvello::UnmatchedReason::Ambiguous{
                    {videos[i % 150].url(), videos[(i + 5) % 150].url(), videos[(i + 10) % 150].url()}}};
            result.unmatchedAudio.push_back({audios[i].url(), reason, {}, {}, {}});
        }
        for (const auto& video : videos) result.videosWithoutAudio.push_back(video.url());
        state->hooks.resolveDeduzEzuru = [](AppState&) {};
        state->deduzEzuruVideos.set(std::move(videos));
        state->audioFiles.set(std::move(audios));
        state->deduzEzuruResult.set(result);
    }

    // One redraw of the inspector's matching panel and the rows' facts.
    std::size_t redraw() {
        std::size_t seen = 0;
        const auto& stored = *state->deduzEzuruResult();
        for (const auto& unmatched : stored.unmatchedAudio) {
            seen += state->unmatchedReasonText(unmatched).lines.size();
            if (const auto* ambiguous = std::get_if<tarvello::UnmatchedReason::Ambiguous>(&unmatched.reason.value))
                seen += state->unmatchedCandidateRows(unmatched.audioURL, ambiguous->candidates).size();
            seen += state->deduzEzuruConfidence(unmatched.audioURL).has_value();
            seen += state->nearestCandidateSuggestion(unmatched.audioURL).has_value();
        }
        seen += static_cast<std::size_t>(state->deduzEzuruSummaryCounts().second + state->deduzEzuruTierCounts().first);
        seen += state->canRetryDeduzEzuru() + state->openDeduzEzuruQuestion().has_value();
        return seen;
    }
};

void BM_InspectorRedraw_AfterNewResult(benchmark::State& bench) {
    InspectorWorkload workload;
    for (auto _ : bench) {
        bench.PauseTiming();
        workload.state->deduzEzuruResult.set(std::nullopt);
        workload.state->deduzEzuruResult.set(workload.result);  // empties the suggestion cache
        bench.ResumeTiming();
        benchmark::DoNotOptimize(workload.redraw());
    }
}

void BM_InspectorRedraw_Cached(benchmark::State& bench) {
    InspectorWorkload workload;
    workload.redraw();
    for (auto _ : bench) benchmark::DoNotOptimize(workload.redraw());
}

// The peer: the engine pass alone over the same items.
void BM_EnginePassAlone_150Pictures_300Mixes(benchmark::State& bench) { tarvello::bench::runEnginePassAlone(bench); }

}  // namespace

BENCHMARK(BM_InspectorRedraw_AfterNewResult)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_InspectorRedraw_Cached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnginePassAlone_150Pictures_300Mixes)->Unit(benchmark::kMicrosecond)->Iterations(3);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_EnginePassAlone_150Pictures_300Mixes/iterations:3", "BM_InspectorRedraw_Cached",
                        "engine pass alone vs one cached redraw");
    reporter.printRatio("BM_EnginePassAlone_150Pictures_300Mixes/iterations:3",
                        "BM_InspectorRedraw_AfterNewResult/iterations:20", "engine pass alone vs the first redraw");
    benchmark::Shutdown();
    return 0;
}
