// Limited lossy deliveries (-9 LUFS / -0.25 dBTP) weighed against the plain
// gain under the same ceiling, one build beside others: MP3, M4A, Ogg Vorbis
// and Opus of four stereo 48 kHz 24-bit programmes, sparse hits over a quiet
// bed (the plain gain's file is the louder one), dense music, speech with its
// pauses and a master already near full scale. Each export runs as a process
// of its own and is measured from its resource usage (wall and processor
// seconds, the medians of TARVELLO_BENCH_REPETITIONS runs, 3 by default).
// TARVELLO_BENCH_AGAINST names other builds of this bench, separated by
// colons; each runs the same export in turn with ours, run by run. Each
// side's line ends with the head of its delivery's SHA-256 and of what the
// export stated (applied gain, level, true peak, whether the ceiling holds
// it, every note, to the last digit): a change meant only for speed shows
// both the same on every line, and "differs" where they are not.
// Beside them each programme is laid into a small picture as AAC at -12 LUFS
// without a ceiling, a gain that takes its peaks over full scale: the movie
// tells what its sound keeps beyond it.
// TARVELLO_BENCH_MINUTES sets the programmes' length (2 by default); filter
// with --benchmark_filter (BM_LimitedLossy/<index>).
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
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
#include "Tarvello/Media/MediaIO.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

int minutes() { return bench::positiveFromEnvironment("TARVELLO_BENCH_MINUTES", 2); }

int repetitions() { return bench::positiveFromEnvironment("TARVELLO_BENCH_REPETITIONS", 3); }

fs::path keptFolder() { return bench::keptFolder("tarvello-bench-limited-lossy"); }

constexpr double kRate = 48000;

const char* const kProgrammes[] = {"sparse", "dense", "speech", "near-ceiling"};

// One programme's frame: each kind a process of its own, seeded alike on every run.
struct Maker {
    std::mt19937 random{23};
    std::uniform_real_distribution<double> white{-1, 1};
    double pink[2] = {0, 0};
    double syllableF0 = 120, syllableAmp = 0;

    double pinkish(int c) {
        pink[c] = 0.97 * pink[c] + 0.03 * white(random);
        return 4 * pink[c];
    }
    void frame(const std::string& kind, std::int64_t i, double* x) {
        const double t = double(i) / kRate;
        if (kind == "sparse") {
            // Six 10-ms noise hits a minute over a -40 dBFS bed.
            const std::int64_t period = std::int64_t(kRate * 10);
            const bool hit = i % period < std::int64_t(kRate * 0.01);
            for (int c = 0; c < 2; ++c) x[c] = 0.01 * pinkish(c) + (hit ? 0.8 * white(random) : 0);
        } else if (kind == "speech") {
            // Syllables of a voiced buzz, phrases apart by pauses.
            const std::int64_t syllable = std::int64_t(kRate * 0.2);
            const std::int64_t phrase = syllable * 12;
            const std::int64_t in = i % phrase;
            if (i % syllable == 0) {
                syllableF0 = 100 + 80 * (0.5 + 0.5 * white(random));
                syllableAmp = in < syllable * 9 ? 0.2 + 0.15 * white(random) : 0;
            }
            const double env = std::sin(M_PI * double(i % syllable) / double(syllable));
            double v = 0;
            for (int h = 1; h <= 24; ++h) v += std::sin(2 * M_PI * syllableF0 * h * t) / (h * (1 + std::abs(h - 5) * 0.3));
            v = syllableAmp * env * v * 0.5 + 0.002 * white(random);
            x[0] = v, x[1] = 0.95 * v;
        } else {
            // Drums on a 120 bpm grid over a bass line; near the ceiling driven into full scale.
            const std::int64_t step = std::int64_t(kRate / 4);
            const std::int64_t in = i % step, beat = (i / step) % 8;
            const double s = double(in) / kRate;
            double v = 0.05 * std::sin(2 * M_PI * 55 * t);
            if (beat == 0 || beat == 5) v += 0.8 * std::exp(-s * 18) * std::sin(2 * M_PI * (55 + 90 * std::exp(-s * 40)) * s);
            const double n = white(random);
            if (beat == 2 || beat == 6) v += std::exp(-s * 25) * (0.5 * n + 0.3 * std::sin(2 * M_PI * 190 * s));
            v += 0.2 * std::exp(-s * 90) * n + 0.1 * std::sin(2 * M_PI * 330 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.25 * t));
            if (kind == "near-ceiling") v = std::clamp(2.5 * v, -0.97, 0.97);
            x[0] = 0.8 * v, x[1] = 0.75 * v + 0.02 * n;
        }
    }
};

fs::path programme(const std::string& kind) {
    const auto name = kind + "-" + std::to_string(minutes()) + "min.wav";
    Maker maker;
    return bench::kept24BitProgramme(keptFolder() / name, 2, 0x3, std::int64_t(kRate * 60 * minutes()),
                                     [&](std::int64_t i, double* x) { maker.frame(kind, i, x); });
}

struct Format {
    AudioFormatOption format;
    const char* extension;
};
const Format kFormats[] = {{AudioFormatOption::mp3, "mp3"},
                           {AudioFormatOption::m4a, "m4a"},
                           {AudioFormatOption::oggVorbis, "ogg"},
                           {AudioFormatOption::opus, "opus"},
                           {AudioFormatOption::keepOriginal, "mov"}};

bool isMovie(int index) { return std::strcmp(kFormats[index % int(std::size(kFormats))].extension, "mov") == 0; }

// A small picture as long as the programmes.
fs::path picture() {
    return bench::madeByFFmpeg(keptFolder(), ("picture-" + std::to_string(minutes()) + "min.mov").c_str(),
                               {"-f", "lavfi", "-i",
                                "testsrc2=size=160x90:rate=25:duration=" + std::to_string(60 * minutes()), "-c:v",
                                "mpeg4", "-q:v", "12"});
}

constexpr int kRoads = int(std::size(kProgrammes) * std::size(kFormats));
const char* programmeOf(int index) { return kProgrammes[index / int(std::size(kFormats))]; }
const Format& formatOf(int index) { return kFormats[index % int(std::size(kFormats))]; }

std::string exact(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The child's side: one export, what it stated on standard output.
int exportAsChild(int index, const char* destination, const char* source) {
    if (index < 0 || index >= kRoads) return 2;
    tuneAllocatorForLongRuns();  // as the program does at its start
    std::vector<std::string> notes;
    std::optional<LoudnessOutcome> outcome;
    const auto note = [&notes](const std::string& text) { notes.push_back(text); };
    const auto onLoudness = [&outcome](const LoudnessOutcome& o) { outcome = o; };
    if (isMovie(index)) {
        AudioConversionPlan aac;
        aac.codec = AudioConversionPlan::Codec::aac(256);
        aac.fileExtension = "mov";
        aac.loudness = makeLoudnessTarget({LoudnessOption::custom, "-12", "", false}, false);
        PassthroughMuxer::mux(picture(), source, destination, aac, std::nullopt, std::nullopt, 0, onLoudness, {}, {},
                              MediaIO::pool(), {std::nullopt, note, nullptr});
    } else {
        PlanInputs in;
        in.audioFormat = formatOf(index).format;
        in.bitrate = defaultBitrate(in.audioFormat);
        in.loudness = makeLoudnessTarget({LoudnessOption::musicHighEnergy, "", "", false}, false);
        AudioExporter::ExportParameters p;
        p.source = source;
        p.destination = destination;
        p.plan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
        p.note = note;
        p.onLoudness = onLoudness;
        AudioExporter::exportAudio(p);
    }
    if (outcome) {
        std::printf("gain %s level %s peak %s holds %d\n", exact(outcome->appliedGainDB).c_str(),
                    outcome->projectedLevel ? exact(*outcome->projectedLevel).c_str() : "-",
                    outcome->deliveredTruePeakDBTP ? exact(*outcome->deliveredTruePeakDBTP).c_str() : "-",
                    outcome->ceilingHoldsLevel ? int(*outcome->ceilingHoldsLevel) : -1);
    }
    for (const auto& text : notes) std::printf("%s\n", text.c_str());
    return 0;
}

struct Figures {
    bool ok = false;
    double wall = 0, cpu = 0;
    std::string bytes, stated, statedHead;
};

Figures runOnce(const std::string& program, int index, const fs::path& destination, const fs::path& source,
                const fs::path& log, const fs::path& said) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    rusage usage{};
    const auto start = std::chrono::steady_clock::now();
    Figures f;
    f.ok = bench::runProgram({program, "--weighing-child", std::to_string(index), destination.string(), source.string()},
                             {"", said.string(), log.string()}, &usage);
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    f.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    f.bytes = sha256HexOfFile(destination).value_or("unreadable").substr(0, 16);
    std::ifstream in(said);
    std::stringstream text;
    text << in.rdbuf();
    f.stated = text.str();
    f.statedHead = sha256Hex(f.stated).substr(0, 12);
    return f;
}

std::vector<std::string> sides() { return bench::programsSideBySide(); }

fs::path runFolder() { return bench::runFolderIn(keptFolder()); }

void BM_LimitedLossy(benchmark::State& state) {
    const int index = int(state.range(0));
    const fs::path source = programme(programmeOf(index));
    if (isMovie(index)) picture();
    const auto programs = sides();
    const std::string name = std::string(programmeOf(index)) + " " + formatOf(index).extension;
    for (auto _ : state) {
        std::vector<std::vector<Figures>> runs(programs.size());
        for (int r = 0; r < repetitions(); ++r)
            for (std::size_t k = 0; k < programs.size(); ++k) {
                // Each repetition starts with the next side, so none always runs first.
                const std::size_t side = (std::size_t(r) + k) % programs.size();
                const auto tag = "side" + std::to_string(side);
                runs[side].push_back(runOnce(programs[side], index,
                                             runFolder() / (tag + "." + formatOf(index).extension),
                                             source, runFolder() / (tag + ".log"), runFolder() / (tag + ".said")));
                if (!runs[side].back().ok) {
                    state.SkipWithError((programs[side] + " failed; see " + (runFolder() / (tag + ".log")).string()).c_str());
                    return;
                }
            }
        for (std::size_t side = 0; side < programs.size(); ++side) {
            std::vector<double> wall, cpu, ratios;
            bool same = true;
            for (std::size_t r = 0; r < runs[side].size(); ++r) {
                const Figures& f = runs[side][r];
                wall.push_back(f.wall);
                cpu.push_back(f.cpu);
                ratios.push_back(f.wall / runs[0][r].wall);
                same = same && f.bytes == runs[0][r].bytes && f.stated == runs[0][r].stated;
            }
            const std::string prefix = side == 0 ? "ours" : "b" + std::to_string(side);
            state.counters[prefix + "_s"] = bench::median(wall);
            state.counters[prefix + "_cpu_s"] = bench::median(cpu);
            char tail[64] = "";
            if (side > 0)
                std::snprintf(tail, sizeof tail, ", theirs/ours wall %.3f%s", bench::median(ratios),
                              same ? "" : ", differs");
            const Figures& last = runs[side].back();
            std::printf("%-20s %-4s %7.2f s wall %7.2f s cpu, bytes %s, stated %s%s\n", name.c_str(), prefix.c_str(),
                        bench::median(wall), bench::median(cpu), last.bytes.c_str(), last.statedHead.c_str(), tail);
            if (side == 0) std::printf("%s", last.stated.c_str());
        }
        std::fflush(stdout);
    }
}

BENCHMARK(BM_LimitedLossy)->DenseRange(0, kRoads - 1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--weighing-child") == 0)
        return exportAsChild(std::atoi(argv[2]), argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    std::printf("%d min programmes, medians of %d runs a side; ours: %s\n", minutes(), repetitions(),
                sides().front().c_str());
    for (std::size_t side = 1; side < sides().size(); ++side) std::printf("b%zu: %s\n", side, sides()[side].c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
