// What every row of the audio list and every assigned row under a picture tile
// asks of the state each time the lists are laid out: whether the mix is on a
// picture, its weakest confidence, its program start inside the picture, its
// kept sibling and the common frame rate, and for each pair whether it can be
// taken off. A series of n mixes with a picture for every third, each of those
// paired. In microseconds per layout of all rows; the figure per row should stay
// flat as the series grows (a search of the lists per row made it grow with n).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <QtWidgets/QApplication>

#include "Tarvello/App/State/AppState.h"

namespace {

namespace fs = std::filesystem;
using tarvello::AppState;
using tarvello::MatchResult;
using tarvello::MediaFile;
using tarvello::MediaKind;

MediaFile seriesFile(const fs::path& url, MediaKind kind) {
    std::optional<tarvello::VideoInfo> video;
    if (kind == MediaKind::video) video = tarvello::VideoInfo{1920, 1080, 25.0, "h264", std::nullopt};
    return MediaFile(url.filename().string(), url, kind, 30.0, std::nullopt, std::nullopt, std::move(video),
                     std::nullopt, nullptr, false, std::nullopt, std::nullopt, std::nullopt);
}

struct SeriesRows {
    std::unique_ptr<AppState> state = std::make_unique<AppState>();

    explicit SeriesRows(int mixes) {
        std::vector<MediaFile> videos, audios;
        MatchResult result;
        char name[64];
        for (int scene = 1; scene <= mixes; ++scene) {
            std::snprintf(name, sizeof name, "/series/SHOW_E01_S%04d_MIX_ST.wav", scene);
            audios.push_back(seriesFile(name, MediaKind::audio));
            if (scene % 3 != 0) {
                result.unmatchedAudio.push_back(
                    {audios.back().url(), {tarvello::UnmatchedReason::NoLengthMatch{}}, {}, {}, {}});
                continue;
            }
            std::snprintf(name, sizeof name, "/series/SHOW_E01_S%04d_PIC.mov", scene);
            videos.push_back(seriesFile(name, MediaKind::video));
            const tarvello::MatchPair pair{audios.back().url(), videos.back().url()};
            result.pairs.push_back(pair);
            result.pairConfidence[pair] = tarvello::MatchConfidence::high;
            result.pairAudioOffsets[pair] = 0.5;
        }
        state->hooks.resolveDeduzEzuru = [](AppState&) {};
        state->deduzEzuruVideos.set(std::move(videos));
        state->audioFiles.set(std::move(audios));
        state->deduzEzuruResult.set(std::move(result));
    }

    std::size_t layOut() const {
        std::size_t seen = 0;
        for (const MediaFile& audio : state->audioFiles()) {
            const auto& url = audio.url();
            seen += state->isAudioAssignedInDeduzEzuru(url);
            seen += state->deduzEzuruConfidence(url).has_value();
            seen += state->programAudioStartOffset(url).has_value();
            seen += state->keptAudioURL(url).has_value();
            seen += state->commonVideoFrameRate().has_value();
        }
        for (const auto& pair : state->deduzEzuruResult()->pairs)
            seen += state->isDeduzEzuruPairEditable(pair.audioURL, pair.videoURL);
        return seen;
    }
};

void BM_RowFactsLayout(benchmark::State& bench) {
    const int mixes = static_cast<int>(bench.range(0));
    SeriesRows rows(mixes);
    for (auto _ : bench) benchmark::DoNotOptimize(rows.layOut());
    // Seconds per row.
    bench.counters["per_row"] = benchmark::Counter(
        static_cast<double>(mixes) * static_cast<double>(bench.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// 100 + 33, 300 + 100 and 1,000 + 333 files.
BENCHMARK(BM_RowFactsLayout)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
