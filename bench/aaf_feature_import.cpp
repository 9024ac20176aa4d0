// A feature-sized import: 32 tracks of short clips (0.4–1.6 s) cut from 16
// three-second 48 kHz media files, as dialogue, effects and music editors cut
// them, at 3,200, 4,000 and 32,000 clips. Beside it, the floor: ffmpeg summing the
// same clips track by track and measuring loudness and true peak. Each size
// runs in a process of its own (--benchmark_filter) so that its peak memory is
// its own.
//
// With TARVELLO_BENCH_AAF_REPORT=<file> and TARVELLO_BENCH_AAF=<project> the
// program imports that project once and writes what the import decided
// (diagnostics and a digest of every stem) to the file, for comparing builds;
// TARVELLO_BENCH_AAF_MEDIA names the folder its media are found in and
// TARVELLO_BENCH_AAF_KEEP a folder the stems and the prepared plan are copied to.
// TARVELLO_BENCH_AAF_WRITE=<folder> writes the project of TARVELLO_BENCH_AAF_CLIPS
// clips (4,000 unless given) and its media there.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "AAFTool/AAFBuilder.h"
#include "BenchSupport.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Import/AAFImportEngine.h"
#include "Tarvello/Foundation/Hygiene/AAFImportEngineSweep.h"
#include "ToolBenchFolder.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::AAFBuilder;

constexpr int rate = 48000;
constexpr int fps = 25;
constexpr int trackCount = 32;
constexpr int mediaCount = 16;
constexpr int mediaFrames = 3 * fps;

// Sixteen sounds a classifier tells apart: tones and chords, noises, pulses.
const char* mediaSynth(int i) {
    static const char* kinds[mediaCount] = {
        "sine 220 sine 277 sine 330",   "pinknoise",        "brownnoise",          "sine 440:880",
        "square 110 sine 330",          "whitenoise",       "pluck 220 pluck 330", "sine 300-3000",
        "triangle 196 sine 392",        "pinknoise tremolo", "sine 150",           "sawtooth 98",
        "pluck 440",                    "brownnoise tremolo", "sine 523 sine 659", "noise"};
    return kinds[i];
}

struct Clip {
    int media = 0;
    std::int64_t start = 0, length = 0;  // frames of 25 fps
};

struct FeatureFixture {
    bench::ToolBenchFolder folder;
    fs::path project;
    std::vector<fs::path> media;
    std::vector<std::vector<Clip>> tracks;
    bool ok = true;

    explicit FeatureFixture(int clipsPerTrack) : folder("aaf-feature-" + std::to_string(clipsPerTrack)) {
        project = folder.dir / "Feature.aaf";
        AAFBuilder aaf;
        std::vector<AAFMobID> masters;
        for (int m = 0; m < mediaCount; ++m) {
            media.push_back(folder.dir / ("media-" + std::to_string(m) + ".wav"));
            std::vector<std::string> synth = {"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-b", "24", "-c", "1",
                                              media.back().string(), "synth", "3"};
            std::istringstream words(mediaSynth(m));
            bool tremolo = false;
            for (std::string w; words >> w;) {
                if (w == "tremolo") tremolo = true;
                else if (w == "noise") synth.push_back("whitenoise");
                else synth.push_back(w);
            }
            synth.insert(synth.end(), {"gain", "-12"});
            if (tremolo) synth.insert(synth.end(), {"tremolo", "4", "90"});
            ok = ok && bench::runProgram(synth, {"", "/dev/null", "/dev/null"});
            const auto file = AAFBuilder::mobID(std::uint8_t(40 + m));
            masters.push_back(AAFBuilder::mobID(std::uint8_t(80 + m)));
            aaf.addFileMob({file, "media-" + std::to_string(m), AAFBuilder::Media::wave, rate, 1, 24, {}, {},
                            "file://" + media.back().string(), {}, {}});
            aaf.addMasterMob(masters.back(), "media-" + std::to_string(m), file, std::int64_t(rate) * 3);
        }
        // A fixed sequence of lengths and offsets: the same project every run.
        std::uint32_t seed = 12345;
        auto next = [&] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        std::vector<AAFBuilder::Track> built;
        const char* names[] = {"Dialog", "SFX", "Music", "Ambience"};
        for (int t = 0; t < trackCount; ++t) {
            std::vector<Clip> clips;
            std::vector<AAFBuilder::Seg> segments;
            for (int c = 0; c < clipsPerTrack; ++c) {
                Clip clip;
                clip.media = int((t * 3 + next() % 4) % mediaCount);
                clip.length = 10 + std::int64_t(next() % 31);
                clip.start = std::int64_t(next() % std::uint32_t(mediaFrames - clip.length + 1));
                segments.push_back(AAFBuilder::clip(masters[std::size_t(clip.media)], clip.length, clip.start));
                clips.push_back(clip);
            }
            tracks.push_back(std::move(clips));
            built.push_back({std::string(names[t % 4]) + " " + std::to_string(t + 1), {fps, 1},
                             AAFBuilder::sequence(std::move(segments)), std::int64_t(t + 1)});
        }
        aaf.addComposition(AAFBuilder::mobID(1), "Feature", std::move(built));
        aaf.write(project);
    }

    // ffmpeg reading every clip of every track as the timeline plays it,
    // summing the tracks and measuring loudness and true peak.
    std::vector<std::string> floorCommand() const {
        std::vector<std::string> command = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            const fs::path list = folder.dir / ("track-" + std::to_string(t) + ".txt");
            std::ofstream out(list);
            out << "ffconcat version 1.0\n";
            for (const auto& clip : tracks[t]) {
                out << "file '" << media[std::size_t(clip.media)].string() << "'\n";
                out << "inpoint " << double(clip.start) / fps << "\noutpoint " << double(clip.start + clip.length) / fps
                    << "\n";
            }
            command.insert(command.end(), {"-f", "concat", "-safe", "0", "-i", list.string()});
        }
        command.insert(command.end(), {"-filter_complex", "amix=inputs=" + std::to_string(tracks.size()) +
                                                              ":normalize=0,ebur128=peak=true:framelog=verbose",
                                       "-f", "null", "-"});
        return command;
    }
};

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// One whole import, the phases' seconds into `seconds`.
// How far the bar's fraction strays from the share of the time gone, at most, ahead and behind.
struct Evenness {
    std::vector<std::pair<double, double>> marks;  // seconds, fraction
    double renderStart = 1;                        // the fraction the render starts at
    std::pair<double, double> strays() const {
        if (marks.empty()) return {0, 0};
        const double total = marks.back().first;
        double ahead = 0, behind = 0;
        for (const auto& [t, f] : marks) {
            ahead = std::max(ahead, f - t / total);
            behind = std::max(behind, t / total - f);
        }
        return {ahead, behind};
    }
    // Seconds the bar spent in [from, to).
    double secondsWithin(double from, double to) const {
        double first = -1, last = -1;
        for (const auto& [t, f] : marks)
            if (f >= from && f < to) {
                if (first < 0) first = t;
                last = t;
            } else if (f >= to && first >= 0) {
                last = t;
                break;
            }
        return first < 0 ? 0 : last - first;
    }
};

AAFImportResult importOnce(const fs::path& project, const fs::path& prepared, const fs::path& work,
                           std::map<AAFImportPhase, double>& seconds, Evenness* evenness = nullptr) {
    const auto begin = std::chrono::steady_clock::now();
    auto mark = begin;
    std::optional<AAFImportPhase> current;
    auto progress = [&](AAFImportPhase phase, double fraction) {
        const auto now = std::chrono::steady_clock::now();
        if (evenness) {
            evenness->marks.emplace_back(std::chrono::duration<double>(now - begin).count(), fraction);
            if (phase == AAFImportPhase::rendering) evenness->renderStart = std::min(evenness->renderStart, fraction);
        }
        if (current == phase) return;
        if (current) seconds[*current] += std::chrono::duration<double>(now - mark).count();
        mark = now;
        current = phase;
    };
    const char* media = std::getenv("TARVELLO_BENCH_AAF_MEDIA");
    auto result = AAFImportEngine::run(project, work, media ? std::optional<fs::path>(media) : std::nullopt, progress, {},
                                       {.runtime = nullptr, .defaults = {}, .preparedProjectRoot = prepared});
    if (current) seconds[*current] += std::chrono::duration<double>(std::chrono::steady_clock::now() - mark).count();
    return result;
}

void BM_AAFFeatureImport(benchmark::State& state) {
    FeatureFixture f(int(state.range(0)) / trackCount);
    if (!f.ok) {
        state.SkipWithError("the media could not be made");
        return;
    }
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::map<AAFImportPhase, double> seconds;
    Evenness evenness;
    for (auto _ : state) {
        const fs::path work = AAFImportEngine::makeWorkDirectory();
        try {
            const auto result = importOnce(f.project, f.folder.dir / "Prepared", work, seconds, &evenness);
            // What the import decided, kept for comparing builds.
            if (const char* keep = std::getenv("TARVELLO_BENCH_AAF_KEEP")) {
                nlohmann::json diagnostics;
                to_json(diagnostics, result.diagnostics);
                std::ofstream(fs::path(keep) / "diagnostics.json") << diagnostics.dump(1) << "\n";
                for (const auto& [role, url] : result.stems)
                    fs::copy_file(url, fs::path(keep) / url.filename(), fs::copy_options::overwrite_existing);
            }
        } catch (const std::exception& error) {
            AAFImportEngine::removeWorkDirectory(work);
            state.SkipWithError(error.what());
            return;
        }
        AAFImportEngine::removeWorkDirectory(work);
    }
    for (const auto& [phase, value] : seconds)
        state.counters[std::string(rawValue(phase)) + "_s"] = benchmark::Counter(value / double(state.iterations()));
    state.counters["peak_MiB"] = peakMiB();
    const auto [ahead, behind] = evenness.strays();
    state.counters["bar_ahead"] = ahead;
    state.counters["bar_behind"] = behind;
    // The import's own bar: the event probe, then the temporal categories.
    using namespace AAFImportEngine;
    const double probeEnd = progressReadingEnd + (evenness.renderStart - progressReadingEnd) * progressProbeShare;
    state.counters["probe_s"] = evenness.secondsWithin(progressReadingEnd, probeEnd);
    state.counters["categories_s"] = evenness.secondsWithin(probeEnd, evenness.renderStart);
}

void BM_FFmpegFloor(benchmark::State& state) {
    FeatureFixture f(int(state.range(0)) / trackCount);
    const auto command = f.floorCommand();
    for (auto _ : state)
        if (!bench::runProgram(command, {"", "/dev/null", (f.folder.dir / "ffmpeg.log").string()}))
            state.SkipWithError("ffmpeg failed");
}

BENCHMARK(BM_AAFFeatureImport)->Arg(3200)->Arg(4000)->Arg(32000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FFmpegFloor)->Arg(3200)->Arg(4000)->Arg(32000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

std::string fileDigest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t hash = 1469598103934665603ull;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) hash = (hash ^ std::uint8_t(buffer[i])) * 1099511628211ull;
        if (!in) break;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// What one project's import decided, for comparing two builds.
int reportOne(const fs::path& project, const fs::path& report) {
    bench::ToolBenchFolder folder("aaf-feature-report");
    std::map<AAFImportPhase, double> seconds;
    const fs::path work = AAFImportEngine::makeWorkDirectory();
    nlohmann::json out;
    try {
        const auto result = importOnce(project, folder.dir / "Prepared", work, seconds);
        nlohmann::json diagnostics;
        to_json(diagnostics, result.diagnostics);
        out["diagnostics"] = diagnostics;
        const char* keep = std::getenv("TARVELLO_BENCH_AAF_KEEP");
        for (const auto& [role, url] : result.stems) {
            out["stems"][std::string(rawValue(role))] = fileDigest(url);
            if (keep) fs::copy_file(url, fs::path(keep) / url.filename(), fs::copy_options::overwrite_existing);
        }
        // The prepared plan holds every event's classification and categories.
        if (keep && result.preparedProject)
            fs::copy_file(result.preparedProject->reference().directory / "project.json", fs::path(keep) / "project.json",
                          fs::copy_options::overwrite_existing);
    } catch (const std::exception& error) {
        out["error"] = error.what();
    }
    AAFImportEngine::removeWorkDirectory(work);
    std::ofstream(report) << out.dump(1) << "\n";
    return 0;
}

// The feature project of `clips` clips and its media copied into `folder`, for
// the report of each build.
int writeFixture(const fs::path& folder, int clips) {
    FeatureFixture f(clips / trackCount);
    if (!f.ok) return 1;
    fs::create_directories(folder);
    fs::copy_file(f.project, folder / f.project.filename(), fs::copy_options::overwrite_existing);
    for (const auto& media : f.media) fs::copy_file(media, folder / media.filename(), fs::copy_options::overwrite_existing);
    return 0;
}

}  // namespace
}  // namespace tarvello

int main(int argc, char** argv) {
    if (const char* folder = std::getenv("TARVELLO_BENCH_AAF_WRITE")) {
        const char* clips = std::getenv("TARVELLO_BENCH_AAF_CLIPS");
        return tarvello::writeFixture(folder, clips ? std::atoi(clips) : 4000);
    }
    if (const char* report = std::getenv("TARVELLO_BENCH_AAF_REPORT")) {
        const char* project = std::getenv("TARVELLO_BENCH_AAF");
        return project ? tarvello::reportOne(project, report) : 2;
    }
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : {"4000", "32000"})
        reporter.printRatio(std::string("BM_FFmpegFloor/") + size + "/iterations:1/real_time",
                            std::string("BM_AAFFeatureImport/") + size + "/iterations:1/real_time",
                            std::string(size) + "-clip import vs the ffmpeg floor");
    benchmark::Shutdown();
    return 0;
}
