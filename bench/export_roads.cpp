// Every export road as a whole process, one build beside others: 24-bit and
// float WAV, limited (-9 LUFS / -0.25 dBTP) and plain gain (-23 / -1), of a 5.1
// and of a stereo 48 kHz 24-bit programme; AIFF, FLAC, MP3, M4A, Ogg Vorbis and
// Opus of the stereo one; and the stereo mix laid into a small picture, limited
// and by a plain gain, at its own rate and at 44.1 kHz. Each export runs as a process of its own (this program
// started again, the allocator set up as the program does) and is measured from
// its resource usage: wall, processor and system seconds, minor page faults and
// peak resident memory, the medians of TARVELLO_BENCH_REPETITIONS runs (3 by
// default). TARVELLO_BENCH_AGAINST names other builds of this bench, separated
// by colons: each runs the same export of the same programme in turn with ours,
// run by run, and the line gives its figures and the median of its wall and
// processor-time ratios (theirs / ours, above 1 where ours is cheaper). Each
// side's line ends with the head of its delivery's SHA-256, so that a change
// meant only for speed shows the same bytes delivered (the roads that dither to
// 24 bits draw a new dither each run: theirs differ). TARVELLO_BENCH_MINUTES
// sets the programme's length (10 by default); filter the roads with
// --benchmark_filter (BM_ExportRoad/<index>). The line "ffm" gives ffmpeg
// doing the same decoding, resampling and encoding of the same file without
// measuring it (the floor any road stands on), run by run beside ours.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "Platform/Crypto/Digest.h"
#include "Platform/System/AllocatorTuning.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Export/SamplePump.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

int minutes() { return bench::positiveFromEnvironment("TARVELLO_BENCH_MINUTES", 10); }

int repetitions() { return bench::positiveFromEnvironment("TARVELLO_BENCH_REPETITIONS", 3); }

fs::path keptFolder() { return bench::keptFolder("tarvello-bench-export-roads"); }

std::int64_t programmeFrames() { return std::int64_t{48000} * 60 * minutes(); }

std::string lengthTag() { return std::to_string(minutes()) + "min"; }

enum class Programme { surround, stereo };

// Tones over noise with loud bursts every half second, which the limiter has to catch.
fs::path programme(Programme which) {
    const bool surround = which == Programme::surround;
    const int channels = surround ? 6 : 2;
    std::mt19937 random(17);
    std::normal_distribution<double> noise(0, 0.01);
    const auto name = std::string(surround ? "tones-5.1-" : "tones-stereo-") + lengthTag() + ".wav";
    return bench::kept24BitProgramme(keptFolder() / name, channels, surround ? 0x60F : 0x3, programmeFrames(),
                                     [&](std::int64_t i, double* x) {
                                         const double t = double(i) / 48000;
                                         const double burst = i % 24000 < 96 ? 0.3 * std::sin(2 * M_PI * 1000 * t) : 0;
                                         for (int c = 0; c < channels; ++c)
                                             x[c] = 0.05 * std::sin(2 * M_PI * (196 + 49 * c) * t) + burst + noise(random);
                                     });
}

// A small picture as long as the programme, copied as it is by the mux.
fs::path picture() {
    return bench::madeByFFmpeg(keptFolder(), ("picture-" + lengthTag() + ".mov").c_str(),
                               {"-f", "lavfi", "-i",
                                "testsrc2=size=320x180:rate=25:duration=" + std::to_string(60 * minutes()), "-c:v",
                                "mpeg4", "-q:v", "12"});
}

struct Road {
    const char* name;
    Programme programme;
    AudioFormatOption format;
    BitDepthOption depth;
    LoudnessOption loudness;
    const char* extension;  // "mov": the mix laid into the picture
    SampleRateOption rate = SampleRateOption::source;
};

constexpr auto limited = LoudnessOption::musicHighEnergy;
constexpr auto plain = LoudnessOption::euBroadcast;
constexpr auto b24 = BitDepthOption::b24;
constexpr auto b32f = BitDepthOption::b32f;
constexpr auto keep = BitDepthOption::source;
using F = AudioFormatOption;
using P = Programme;

const Road roads[] = {
    {"wav24 -9 5.1", P::surround, F::wav, b24, limited, "wav"},
    {"wav24 -23 5.1", P::surround, F::wav, b24, plain, "wav"},
    {"wav32f -9 5.1", P::surround, F::wav, b32f, limited, "wav"},
    {"wav32f -23 5.1", P::surround, F::wav, b32f, plain, "wav"},
    {"wav24 -9 stereo", P::stereo, F::wav, b24, limited, "wav"},
    {"wav24 -23 stereo", P::stereo, F::wav, b24, plain, "wav"},
    {"wav32f -9 stereo", P::stereo, F::wav, b32f, limited, "wav"},
    {"wav32f -23 stereo", P::stereo, F::wav, b32f, plain, "wav"},
    {"aiff24 -9 stereo", P::stereo, F::wav, b24, limited, "aif"},
    {"flac -9 stereo", P::stereo, F::flac, keep, limited, "flac"},
    {"flac -23 5.1", P::surround, F::flac, keep, plain, "flac"},
    {"mp3 -9 stereo", P::stereo, F::mp3, keep, limited, "mp3"},
    {"m4a -9 stereo", P::stereo, F::m4a, keep, limited, "m4a"},
    {"m4a -23 stereo", P::stereo, F::m4a, keep, plain, "m4a"},
    {"m4a -9 5.1", P::surround, F::m4a, keep, limited, "m4a"},
    {"vorbis -9 stereo", P::stereo, F::oggVorbis, keep, limited, "ogg"},
    {"opus -9 stereo", P::stereo, F::opus, keep, limited, "opus"},
    {"mov pcm24 -9 stereo", P::stereo, F::keepOriginal, keep, limited, "mov"},
    {"mov pcm24 -23 stereo", P::stereo, F::keepOriginal, keep, plain, "mov"},
    {"mov 44k1 -9 stereo", P::stereo, F::wav, b24, limited, "mov", SampleRateOption::r441},
    {"mov 44k1 -23 stereo", P::stereo, F::wav, b24, plain, "mov", SampleRateOption::r441},
    {"mp3 -23 stereo", P::stereo, F::mp3, keep, plain, "mp3"},
    {"opus -23 stereo", P::stereo, F::opus, keep, plain, "opus"},
};

bool isMux(const Road& road) { return std::strcmp(road.extension, "mov") == 0; }

PlanInputs planInputs(const Road& road) {
    PlanInputs in;
    in.audioFormat = road.format;
    in.bitrate = defaultBitrate(road.format);
    in.bitDepth = road.depth;
    in.sampleRate = road.rate;
    in.loudness = makeLoudnessTarget({road.loudness, "", "", false}, false);
    return in;
}

// The child's side: one export of the road at `index`, as the program runs it.
int exportAsChild(int index, const char* destination, const char* source, const char* movie) {
    if (index < 0 || index >= int(std::size(roads))) return 2;
    tuneAllocatorForLongRuns();  // as the program does at its start
    const Road& road = roads[index];
    const auto ranges = AACEncoderCapabilities::sampleRateRanges();
    if (isMux(road)) {
        PassthroughMuxer::mux(movie, source, destination, PlanBuilding::muxAudioPlan(planInputs(road), "mov", ranges),
                              std::nullopt, std::nullopt, 0, {}, {});
        return 0;
    }
    AudioExporter::ExportParameters p;
    p.source = source;
    p.destination = destination;
    p.plan = *PlanBuilding::audioConversionPlan(planInputs(road), ranges);
    if (std::strcmp(road.extension, "aif") == 0) {
        p.plan.fileTypeRaw = std::string(AudioExporter::fileTypeAIFF);
        p.plan.fileExtension = "aif";
    }
    AudioExporter::exportAudio(p);
    return 0;
}

// One whole-process run's figures.
struct Figures {
    bool ok = false;
    double wall = 0, cpu = 0, system = 0, minorFaults = 0, peakMiB = 0;
    std::string bytes;
};

// One run of `argv` as a process, its standard error into `log`.
Figures measuredRun(std::vector<std::string> argv, const fs::path& log) {
    rusage usage{};
    const auto start = std::chrono::steady_clock::now();
    Figures f;
    f.ok = bench::runProgram(argv, {"", "/dev/null", log.string()}, &usage);
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    f.system = seconds(usage.ru_stime);
    f.cpu = seconds(usage.ru_utime) + f.system;
    f.minorFaults = double(usage.ru_minflt);
    f.peakMiB = double(usage.ru_maxrss) / 1024.0;
    return f;
}

Figures runOnce(const std::string& program, int index, const fs::path& destination, const fs::path& source,
                const fs::path& log) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    std::vector<std::string> argv = {program, "--road-child", std::to_string(index), destination.string(),
                                     source.string()};
    if (isMux(roads[index])) argv.push_back(picture().string());
    Figures f = measuredRun(std::move(argv), log);
    f.bytes = sha256HexOfFile(destination).value_or("unreadable").substr(0, 16);
    return f;
}

// ffmpeg's decoding, resampling and encoding of the same source into the same
// format, as the road's plan writes it.
std::vector<std::string> peerArguments(int index, const fs::path& destination, const fs::path& source) {
    const Road& road = roads[index];
    const auto plan = isMux(road) ? PlanBuilding::muxAudioPlan(planInputs(road), "mov", AACEncoderCapabilities::sampleRateRanges())
                                  : PlanBuilding::audioConversionPlan(planInputs(road), AACEncoderCapabilities::sampleRateRanges());
    std::vector<std::string> a = {"-y"};
    if (isMux(road)) a.insert(a.end(), {"-i", picture().string()});
    a.insert(a.end(), {"-i", source.string()});
    if (isMux(road)) a.insert(a.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "copy"});
    const std::string kbps = std::to_string(plan ? plan->codec.bitrateKbps : 320) + "k";
    switch (road.format) {
        case F::mp3: a.insert(a.end(), {"-c:a", "libmp3lame", "-b:a", kbps}); break;
        case F::m4a: a.insert(a.end(), {"-c:a", "aac", "-b:a", kbps}); break;
        case F::oggVorbis: a.insert(a.end(), {"-c:a", "libvorbis", "-b:a", kbps}); break;
        case F::opus: a.insert(a.end(), {"-c:a", "libopus", "-b:a", kbps}); break;
        case F::flac: a.insert(a.end(), {"-c:a", "flac"}); break;
        default:
            a.insert(a.end(), {"-c:a", road.depth == b32f ? "pcm_f32le" : std::strcmp(road.extension, "aif") == 0 ? "pcm_s24be" : "pcm_s24le"});
    }
    if (plan && plan->sampleRate) a.insert(a.end(), {"-ar", std::to_string(int(*plan->sampleRate))});
    a.push_back(destination.string());
    return a;
}

Figures runPeer(int index, const fs::path& destination, const fs::path& source, const fs::path& log) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-nostdin"};
    const auto rest = peerArguments(index, destination, source);
    argv.insert(argv.end(), rest.begin(), rest.end());
    Figures f = measuredRun(std::move(argv), log);
    f.bytes = "-";
    return f;
}

std::vector<std::string> sides() { return bench::programsSideBySide(); }

fs::path runFolder() { return bench::runFolderIn(keptFolder()); }

void BM_ExportRoad(benchmark::State& state) {
    const int index = int(state.range(0));
    const Road& road = roads[index];
    const fs::path source = programme(road.programme);
    if (isMux(road)) picture();
    auto programs = sides();
    programs.push_back("ffmpeg");  // the last side
    const std::size_t peerSide = programs.size() - 1;
    for (auto _ : state) {
        // runs[side][repetition]; each repetition starts with the next side, so none always runs first.
        std::vector<std::vector<Figures>> runs(programs.size());
        for (int r = 0; r < repetitions(); ++r) {
            for (std::size_t k = 0; k < programs.size(); ++k) {
                const std::size_t side = (std::size_t(r) + k) % programs.size();
                const auto tag = "side" + std::to_string(side);
                const fs::path written = runFolder() / (tag + "." + road.extension), log = runFolder() / (tag + ".log");
                runs[side].push_back(side == peerSide ? runPeer(index, written, source, log)
                                                      : runOnce(programs[side], index, written, source, log));
                if (!runs[side].back().ok) {
                    state.SkipWithError((programs[side] + " failed; see " + (runFolder() / (tag + ".log")).string()).c_str());
                    return;
                }
            }
        }
        const auto medianOf = [](const std::vector<Figures>& of, auto figure) {
            std::vector<double> values;
            for (const Figures& f : of) values.push_back(figure(f));
            return bench::median(values);
        };
        for (std::size_t side = 0; side < programs.size(); ++side) {
            const auto& mine = runs[side];
            const double wall = medianOf(mine, [](const Figures& f) { return f.wall; });
            const double cpu = medianOf(mine, [](const Figures& f) { return f.cpu; });
            const double system = medianOf(mine, [](const Figures& f) { return f.system; });
            const double faults = medianOf(mine, [](const Figures& f) { return f.minorFaults; });
            const double peak = medianOf(mine, [](const Figures& f) { return f.peakMiB; });
            const std::string prefix = side == 0 ? "ours" : side == peerSide ? "ffm" : "b" + std::to_string(side);
            state.counters[prefix + "_s"] = wall;
            state.counters[prefix + "_cpu_s"] = cpu;
            state.counters[prefix + "_sys_s"] = system;
            state.counters[prefix + "_minflt_k"] = faults / 1000;
            state.counters[prefix + "_MiB"] = peak;
            char ratios[96] = "";
            if (side > 0) {
                std::vector<double> wallRatios, cpuRatios;
                for (std::size_t r = 0; r < mine.size(); ++r) {
                    wallRatios.push_back(mine[r].wall / runs[0][r].wall);
                    cpuRatios.push_back(mine[r].cpu / runs[0][r].cpu);
                }
                state.counters[prefix + "_wall_ratio"] = bench::median(wallRatios);
                state.counters[prefix + "_cpu_ratio"] = bench::median(cpuRatios);
                std::snprintf(ratios, sizeof ratios, ", theirs/ours wall %.3f cpu %.3f", bench::median(wallRatios),
                              bench::median(cpuRatios));
            }
            std::printf("%-20s %-4s %7.2f s wall %7.2f s cpu %6.2f s sys %8.0f minflt %7.1f MiB, bytes %s%s\n",
                        road.name, prefix.c_str(), wall, cpu, system, faults, peak, mine.back().bytes.c_str(), ratios);
        }
        std::fflush(stdout);
    }
}

BENCHMARK(BM_ExportRoad)->DenseRange(0, int(std::size(roads)) - 1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--road-child") == 0)
        return exportAsChild(std::atoi(argv[2]), argv[3], argv[4], argc > 5 ? argv[5] : "");
    benchmark::Initialize(&argc, argv);
    std::printf("%d min programmes, medians of %d runs a side; ours: %s\n", minutes(), repetitions(),
                sides().front().c_str());
    for (std::size_t side = 1; side < sides().size(); ++side) std::printf("b%zu: %s\n", side, sides()[side].c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(runFolder(), ignored);
    return 0;
}
