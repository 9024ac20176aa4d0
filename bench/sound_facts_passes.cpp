// The facts of sound files as the intake and the deliveries ask for them.
//
// BM_BatchRowsThenDeliveries: 1,100 MP3s (a second of stereo each, under as
// many names) listed as a drop lists them, their rows read one after the
// other (the store's opening: every file decoded to count its frames), then
// each file's facts asked again in the same order, as a batch's deliveries
// ask: the second pass must find every file still known, not decode it again.
//
// BM_CodedWavRowThenLoudness: a two-hour AC-3 WAV (IEC 61937 bursts of a
// stereo tone), timed until its row holds its format and length (`row_s`,
// told before the decode ends), until its final facts (`final_s`), and until
// its listed loudness is known, from the one decode of it; `decode_s` times
// that decode alone, counting the frames of a copy of the file with nothing
// listening, which the row should not take longer than. Each run of the
// program reads the files once: the lengths of coded WAVs are remembered by
// the process, so one iteration a run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QCoreApplication>

#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/SoundFileFacts.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1100;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const std::vector<fs::path>& batch() {
    static const std::vector<fs::path> made = [] {
        const auto folder = tarvello::bench::keptFolder("tarvello-bench-sound-facts-passes");
        const fs::path seed = tarvello::bench::madeByFFmpeg(
            folder, "seed.mp3", {"-f", "lavfi", "-i", "sine=f=440:d=1:r=48000", "-ac", "2", "-c:a", "libmp3lame"});
        std::vector<fs::path> paths;
        for (int i = 0; i < kBatch; ++i) {
            const fs::path name = folder / ("Take " + std::to_string(i) + ".mp3");
            if (!fs::exists(name)) fs::create_hard_link(seed, name);
            paths.push_back(name);
        }
        return paths;
    }();
    return made;
}

fs::path codedWav() {
    const auto folder = tarvello::bench::keptFolder("tarvello-bench-sound-facts-passes");
    const fs::path wav = folder / "two hours AC-3.wav";
    if (fs::exists(wav)) return wav;
    const fs::path coded = tarvello::bench::madeByFFmpeg(
        folder, "two hours.ac3",
        {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=7200", "-f", "lavfi", "-i", "sine=f=1000:r=48000:d=7200",
         "-filter_complex", "[0:a][1:a]amerge=inputs=2[a]", "-map", "[a]", "-c:a", "ac3"});
    const fs::path bursts = tarvello::bench::madeByFFmpeg(folder, "two hours.spdif",
                                                          {"-i", coded.string(), "-c", "copy", "-f", "spdif"});
    const fs::path made = tarvello::bench::madeByFFmpeg(
        folder, "two hours AC-3.wav",
        {"-f", "s16le", "-ar", "48000", "-ac", "2", "-i", bursts.string(), "-c", "copy", "-f", "wav"});
    fs::remove(coded);
    fs::remove(bursts);
    return made;
}

// The same bytes under another name and inode: nothing the process remembers of one is known of the other.
fs::path codedWavTwin() {
    const fs::path wav = codedWav();
    const fs::path twin = wav.parent_path() / "two hours AC-3 twin.wav";
    if (!fs::exists(twin)) fs::copy_file(wav, twin);
    return twin;
}

void BM_BatchRowsThenDeliveries(benchmark::State& state) {
    const auto& files = batch();
    tarvello::AppState workspace;
    for (auto _ : state) {
        // A fresh name for every file each iteration: nothing is known of them yet.
        std::vector<fs::path> names;
        std::vector<tarvello::MediaFile> listed;
        const fs::path folder = files.front().parent_path() / ("pass " + std::to_string(state.iterations()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (std::size_t i = 0; i < files.size(); ++i) {
            names.push_back(folder / files[i].filename());
            fs::create_hard_link(files[i], names.back());
            // Listed as a drop lists it, loading.
            listed.emplace_back(names.back().string(), names.back(), tarvello::MediaKind::audio, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, true, std::nullopt,
                                std::nullopt, std::nullopt);
        }
        workspace.audioFiles.set(listed);
        auto start = Clock::now();
        for (const auto& name : names)
            if (!tarvello::MediaInspector::inspect(name, tarvello::MediaKind::audio).duration)
                return state.SkipWithError("a row holds no length");
        state.counters["rows_s"] = secondsSince(start);
        start = Clock::now();
        for (const auto& name : names) benchmark::DoNotOptimize(tarvello::SoundFileFacts::of(name));
        state.counters["deliveries_s"] = secondsSince(start);
        workspace.audioFiles.set({});
        fs::remove_all(folder);
    }
}

BENCHMARK(BM_BatchRowsThenDeliveries)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CodedWavRowThenLoudness(benchmark::State& state) {
    const fs::path wav = codedWav();
    const fs::path twin = codedWavTwin();
    for (auto _ : state) {
        const auto counting = Clock::now();
        benchmark::DoNotOptimize(tarvello::countAudioFrames(twin));
        state.counters["decode_s"] = secondsSince(counting);
        const auto start = Clock::now();
        std::optional<double> shown;
        const tarvello::MediaFile row =
            tarvello::MediaInspector::inspect(wav, tarvello::MediaKind::audio, {}, [&](const tarvello::MediaFile& early) {
                if (early.duration && early.audio) shown = secondsSince(start);
            });
        if (!row.duration || !row.audio) return state.SkipWithError("the row holds no format or length");
        state.counters["final_s"] = secondsSince(start);
        state.counters["row_s"] = shown.value_or(secondsSince(start));
        benchmark::DoNotOptimize(tarvello::LoudnessAnalyzer::measureFile(
            wav, std::nullopt, {}, {}, tarvello::LoudnessAnalyzer::processorBudget(), true));
        state.counters["loudness_s"] = secondsSince(start);
    }
}

BENCHMARK(BM_CodedWavRowThenLoudness)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// `--facts FILE...` prints what each file's row and listed loudness say, so
// that two builds can be set side by side on the same files.
int printFacts(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        const tarvello::MediaFile row = tarvello::MediaInspector::inspect(argv[i], tarvello::MediaKind::audio);
        std::string loudness = "-";
        try {
            loudness = std::to_string(tarvello::LoudnessAnalyzer::measureFile(argv[i], std::nullopt, {}, {},
                                                                              tarvello::LoudnessAnalyzer::processorBudget(),
                                                                              true)
                                          .integratedLUFS);
        } catch (const std::exception& error) {
            loudness = std::string("refused: ") + error.what();
        }
        std::printf("%s\t%s\t%.0f Hz\t%lld ch\t%s s\t%s LUFS\n", fs::path(argv[i]).filename().c_str(),
                    row.audio ? row.audio->codec.c_str() : "-", row.audio ? row.audio->sampleRate : 0.0,
                    row.audio ? (long long)row.audio->channels : 0LL,
                    row.duration ? std::to_string(*row.duration).c_str() : "-", loudness.c_str());
    }
    return 0;
}

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--facts") return printFacts(argc, argv);
    batch();     // made once, outside the timing
    codedWavTwin();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
