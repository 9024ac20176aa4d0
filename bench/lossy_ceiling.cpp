// Lossy deliveries held under their true-peak ceiling, on a transient drum mix
// (48 kHz 24-bit stereo): a limited master at -9 LUFS / -0.25 dBTP and a web
// delivery at -16 LUFS / -1 dBTP (plain gain), as AAC at 320 and 80 kbit/s,
// MP3 at 320 and 256 (the program's default), Opus and Vorbis, beside ffmpeg
// encoding the same file once with the same codec, bit rate and encoder
// quality. under_dB says how far under its ceiling a delivery ends; one at its
// target may end further under. Our AAC and MP3 are encoded in segments on the processors
// the process may use (run it under taskset to compare on a small machine);
// ffmpeg's encoders, the same libraries, run on one.
// Each of our runs counts its encodings (the delivery file, and each
// candidate encoded beside it; an Opus candidate is the first encoding copied
// with its header's gain changed), and gives the decoded file's true peak
// (high-precision meter) and loudness.
// One minute of material by default; TARVELLO_BENCH_TEN_MINUTES=1 takes the
// 10-minute mix (a few minutes a case). The same deliveries also run as jobs
// of the application, whose notes are printed. Three repetitions each: read
// the medians. Run it from the build tree, whose share/ holds the texts.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QCoro/QCoroTask>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Files/FileOps.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

namespace {

using namespace tarvello;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;

int programmeSeconds() { return std::getenv("TARVELLO_BENCH_TEN_MINUTES") ? 600 : 60; }
// Three runs of each, or as many as TARVELLO_BENCH_REPETITIONS says.
int repetitions() {
    const char* given = std::getenv("TARVELLO_BENCH_REPETITIONS");
    return given ? std::max(1, std::atoi(given)) : 3;
}

std::filesystem::path benchFolder() { return tarvello::bench::keptFolder("tarvello-bench-lossy-ceiling"); }

// A drum mix of sharp transients: kick, snare and hats on a 120 bpm grid with
// some humanised velocity, over a quiet bass line; its crest factor is high,
// so a lossy codec's low-pass and quantisation move its peaks a lot.
// TARVELLO_BENCH_MATERIAL: "drums" (the default), "cymbals" (the same grid
// of bright noise crashes, first-differenced white noise decaying over a
// quarter of a second) or "clipped" (the drums driven 10 dB into full scale
// and cut flat there).
std::string material() {
    const char* given = std::getenv("TARVELLO_BENCH_MATERIAL");
    return given ? given : "drums";
}

std::filesystem::path drumMix(int seconds) {
    const std::string kind = material();
    const auto path = benchFolder() / (kind + "-" + std::to_string(seconds) + "s-48k-24.wav");
    const std::int64_t frames = std::int64_t{kRate} * seconds;
    const std::uint64_t dataBytes = std::uint64_t(frames) * 2 * 3;
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == dataBytes + 68) return path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    tarvello::bench::write24BitWavHeader(out, 2, kRate, 0x3, dataBytes);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> white(-1, 1), velocity(0.7, 1.0);
    const std::int64_t step = kRate / 4;  // eighth notes at 120 bpm
    double kickV = 1, snareV = 1, hatV = 1;
    double lastNoise[2] = {0, 0};
    std::vector<char> block;
    for (std::int64_t i = 0; i < frames; ++i) {
        const std::int64_t inStep = i % step;
        const std::int64_t beat = (i / step) % 8;
        if (inStep == 0) kickV = velocity(random), snareV = velocity(random), hatV = velocity(random);
        const double t = double(inStep) / kRate;
        double x = 0;
        if (beat == 0 || beat == 5) x += kickV * 0.9 * std::exp(-t * 18) * std::sin(2 * M_PI * (55 + 90 * std::exp(-t * 40)) * t);
        const double n = white(random);
        if (beat == 2 || beat == 6) x += snareV * std::exp(-t * 25) * (0.6 * n + 0.35 * std::sin(2 * M_PI * 190 * t));
        x += hatV * 0.25 * std::exp(-t * 90) * n;
        x += 0.03 * std::sin(2 * M_PI * 41.2 * double(i) / kRate);
        double left = 0.8 * x, right = 0.8 * (0.9 * x + 0.05 * n * std::exp(-t * 60));
        if (kind == "cymbals") {
            const double m = white(random);
            left = 0.45 * hatV * std::exp(-t * 14) * (n - lastNoise[0]);
            right = 0.45 * hatV * std::exp(-t * 14) * (m - lastNoise[1]);
            lastNoise[0] = n, lastNoise[1] = m;
        } else if (kind == "clipped") {
            left = std::clamp(3.2 * left, -0.99, 0.99), right = std::clamp(3.2 * right, -0.99, 0.99);
        }
        tarvello::bench::put24BitSample(out, block, left);
        tarvello::bench::put24BitSample(out, block, right);
    }
    out.write(block.data(), std::streamsize(block.size()));
    return path;
}

struct Case {
    const char* name;
    AudioFormatOption format;
    LoudnessOption loudness;
    std::vector<std::string> ffmpegCodec;
    std::int64_t kbps = 320;
};

// The same LAME work as our MP3 encoder does (its quality 2, not ffmpeg's default).
const std::vector<std::string> kLame320 = {"-c:a", "libmp3lame", "-b:a", "320k", "-compression_level", "2"};

const std::vector<std::string> kLame256 = {"-c:a", "libmp3lame", "-b:a", "256k", "-compression_level", "2"};

const std::vector<Case>& cases() {
    static const std::vector<Case> list = {
        {"aac320/-9", AudioFormatOption::m4a, LoudnessOption::musicHighEnergy, {"-c:a", "aac", "-b:a", "320k"}},
        {"mp3-320/-9", AudioFormatOption::mp3, LoudnessOption::musicHighEnergy, kLame320},
        {"aac320/-16", AudioFormatOption::m4a, LoudnessOption::web, {"-c:a", "aac", "-b:a", "320k"}},
        {"mp3-320/-16", AudioFormatOption::mp3, LoudnessOption::web, kLame320},
        // The program's default MP3 rate, a low AAC rate, and the open codecs.
        {"mp3-256/-9", AudioFormatOption::mp3, LoudnessOption::musicHighEnergy, kLame256, 256},
        {"aac80/-9", AudioFormatOption::m4a, LoudnessOption::musicHighEnergy, {"-c:a", "aac", "-b:a", "80k"}, 80},
        {"aac80/-16", AudioFormatOption::m4a, LoudnessOption::web, {"-c:a", "aac", "-b:a", "80k"}, 80},
        {"opus/-9", AudioFormatOption::opus, LoudnessOption::musicHighEnergy, {"-c:a", "libopus", "-b:a", "320k"}},
        {"vorbis/-9", AudioFormatOption::oggVorbis, LoudnessOption::musicHighEnergy, {"-c:a", "libvorbis", "-b:a", "320k"}},
        {"vorbis/-16", AudioFormatOption::oggVorbis, LoudnessOption::web, {"-c:a", "libvorbis", "-b:a", "320k"}},
    };
    return list;
}

AudioConversionPlan planFor(const Case& c) {
    PlanInputs in;
    in.audioFormat = c.format;
    in.bitrate = c.kbps;
    in.loudness = makeLoudnessTarget({c.loudness, "", "", false}, false);
    return *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
}

// Counts the encodings written while `work` runs: the delivery file itself
// and each candidate under a hidden working name of its own beside it (one
// that was published is renamed onto the delivery, so it counts once).
int writesWhile(const std::filesystem::path& file, const std::function<void()>& work) {
    std::atomic_bool done = false;
    std::set<std::filesystem::path> seen;
    const auto look = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
            const auto& path = entry.path();
            const bool candidate = path.filename().string().starts_with(".") && path.extension() == file.extension();
            if (path == file || candidate) seen.insert(path);
        }
    };
    std::thread watcher([&] {
        while (!done) {
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    try {
        work();
    } catch (...) {
        done = true;
        watcher.join();
        throw;
    }
    done = true;
    watcher.join();
    return int(seen.size());
}

// The decoded file's loudness and true peak (high-precision meter), read here
// as any player decodes it.
LoudnessMeasurement decodedLevels(const std::filesystem::path& file) {
    SampleReader reader(file);
    Analyzer analyzer(reader.channels(), reader.sampleRate(), std::nullopt, LoudnessTruePeakPrecision::high);
    while (auto chunk = reader.nextChunk()) analyzer.process(chunk->samples);
    return analyzer.finish();
}

void ours(benchmark::State& state, const Case& c) {
    const auto source = drumMix(programmeSeconds());
    const auto plan = planFor(c);
    const auto out = benchFolder() / ("ours." + plan.fileExtension);
    int encodings = 0;
    for (auto _ : state) {
        std::error_code ignored;
        std::filesystem::remove(out, ignored);
        AudioExporter::ExportParameters p;
        p.source = source;
        p.destination = out;
        p.plan = plan;
        try {
            encodings = writesWhile(out, [&] { AudioExporter::exportAudio(p); });
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    const auto decoded = decodedLevels(out);
    state.counters["encodings"] = encodings;
    state.counters["dBTP"] = decoded.truePeakDBTP;
    state.counters["LUFS"] = decoded.integratedLUFS;
    state.counters["under_dB"] = *plan.loudness->truePeakCeiling - decoded.truePeakDBTP;
}

// The plain-audio road of the application, as its submission calls it.
QCoro::Task<> enqueueOne(JobManager* manager, std::filesystem::path source, AudioConversionPlan plan,
                         std::filesystem::path folder, bool* answered) {
    std::map<std::filesystem::path, std::int64_t> order;
    order[source] = 0;
    std::vector<std::filesystem::path> sources{source};
    auto enqueueing = manager->enqueueAudioFiles(std::move(sources), std::move(plan), std::move(order),
                                                 std::move(folder), std::nullopt);
    co_await std::move(enqueueing);
    *answered = true;
}

// The same delivery as a job of the application's plain-audio road: admission,
// the media job into a hidden working file, validation and publication. Its
// notes are printed once.
void job(benchmark::State& state, const Case& c) {
    namespace fs = std::filesystem;
    const auto source = drumMix(programmeSeconds());
    const auto pages = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES));
    const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const JobResourceBudget budget(pages * pageSize, std::max(1u, std::thread::hardware_concurrency()));
    const std::string suite = "de.morvane.Tarvello.bench.lossy." + makeUUIDString();
    auto defaults = Defaults::suite(suite);
    const auto storeFolder = benchFolder() / "store";
    fs::remove_all(storeFolder);
    fs::create_directories(storeFolder);
    auto store = std::make_shared<JobRecoveryStore>(defaults, storeFolder, false);
    std::vector<std::string> notes;
    for (auto _ : state) {
        const auto out = benchFolder() / "job-out";
        fs::remove_all(out);
        fs::create_directories(out);
        JobManager manager(JobManager::Dependencies{budget, store, nullptr, nullptr, nullptr});
        bool answered = false;
        enqueueOne(&manager, source, planFor(c), out, &answered);
        const auto ended = [&] {
            const auto jobs = manager.jobs();
            return !jobs.empty() && std::all_of(jobs.begin(), jobs.end(), [](const JobPtr& j) { return j->state().isTerminal(); });
        };
        // A loop that sleeps between events: processEvents with a time limit
        // never waits, and a spinning main thread takes a core from the job.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (answered && ended()) loop.quit();
        });
        poll.start(50);
        loop.exec();
        for (const auto& j : manager.jobs()) {
            if (j->state().kind != JobState::Case::done) state.SkipWithError("the job failed");
            notes = j->notes();
        }
    }
    Defaults::removeSuite(suite);
    static std::set<std::string> told;
    if (told.insert(c.name).second)
        for (const auto& n : notes) std::printf("  job note (%s): %s\n", c.name, n.c_str());
}

void peer(benchmark::State& state, const Case& c) {
    const auto source = drumMix(programmeSeconds());
    const auto out = benchFolder() / ("peer." + planFor(c).fileExtension);
    for (auto _ : state) {
        std::vector<std::string> args = {"-i", source.string()};
        args.insert(args.end(), c.ffmpegCodec.begin(), c.ffmpegCodec.end());
        args.push_back(out.string());
        if (!tarvello::bench::runFFmpegQuietly(benchFolder(), args)) state.SkipWithError("ffmpeg failed");
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    for (const auto& c : cases()) {
        benchmark::RegisterBenchmark((std::string("ours/") + c.name).c_str(), [&c](benchmark::State& s) { ours(s, c); })
            ->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(repetitions())->UseRealTime();
        benchmark::RegisterBenchmark((std::string("job/") + c.name).c_str(), [&c](benchmark::State& s) { job(s, c); })
            ->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(repetitions())->UseRealTime();
        benchmark::RegisterBenchmark((std::string("ffmpeg/") + c.name).c_str(), [&c](benchmark::State& s) { peer(s, c); })
            ->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(repetitions())->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
