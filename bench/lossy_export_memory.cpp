// Peak memory and processor time of the lossy deliveries of a long 48 kHz
// 24-bit stereo programme (tones over noise with bursts the limiter has to
// catch), beside the WAV delivery of the same programme at the same target and
// beside ffmpeg encoding it once with the same codec and bit rate: the limited
// master (-9 LUFS / -0.25 dBTP) as WAV, M4A, MP3, Ogg Vorbis and Opus, and the
// peak-capped -23 LUFS / -1 dBTP as M4A. Each side runs as a process of its
// own (ours: this program started again), so its peak resident memory and
// processor time are its own. A lossy delivery's peak should not grow with the
// programme's length and stay within twice the WAV delivery's: run it at 10
// and at 60 minutes (TARVELLO_BENCH_MINUTES, 10 by default) and compare
// ours_MiB and of_wav (TARVELLO_BENCH_PEERS=0 leaves ffmpeg out). Run it
// under taskset to see the cost on fewer cores: on one, every encoding is
// one piece. Each line gives the level and peak our delivery states and the
// head of its bytes' SHA-256: runs of one build deliver the same file
// whatever else takes the processors, and on two processors as on eight (on
// one, the AAC encoded in one piece, other bytes of about the same level).
// BM_SegmentsCost encodes the same programme once as AAC 256 and MP3 256 in
// one piece, in segments of 20 s, in the segments the encoders take now and
// in those on two threads whatever the processors, and gives the processor
// seconds each took beside one piece (extra_cpu): what encoding side by side
// costs a user with one core to spare. Run it under taskset -c 0,1 for a
// two-core machine, and under taskset -c 0 to see one piece taken on one.
// `--segments-cost-child aac|mp3 WAY FILE` makes one of those encodings as a
// process of its own (WAY: 0 one piece … 3 two threads), so that a whole-process
// timer can set two ways side by side, run by run, on a shared machine.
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
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "Platform/Crypto/Digest.h"
#include "Platform/Media/MovieWriter.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/System/AllocatorTuning.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/MP3Writer.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"

namespace {

using namespace tarvello;

int lossyMemoryMinutes() {
    const char* minutes = std::getenv("TARVELLO_BENCH_MINUTES");
    return minutes && std::atoi(minutes) > 0 ? std::atoi(minutes) : 10;
}

// TARVELLO_BENCH_PEERS=0 leaves ffmpeg's runs out, for repeated runs of ours.
bool peersWanted() {
    const char* peers = std::getenv("TARVELLO_BENCH_PEERS");
    return !peers || std::strcmp(peers, "0") != 0;
}

// The programmes, kept for later runs.
std::filesystem::path lossyMemoryFolder() { return tarvello::bench::keptFolder("tarvello-bench-lossy-memory"); }

// This process's deliveries and logs: a run writing where another's export
// writes (every process shares the temporary folder) replaces that export's
// file while it is measured, and the other delivers from the wrong bytes.
std::filesystem::path runFolder() {
    static const auto folder = [] {
        auto dir = lossyMemoryFolder() / ("run-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }();
    return folder;
}

std::filesystem::path stereoProgramme() {
    const int minutes = lossyMemoryMinutes();
    const auto path = lossyMemoryFolder() / ("programme-" + std::to_string(minutes) + "min-stereo.wav");
    const std::int64_t frames = std::int64_t{48000} * 60 * minutes;
    const std::uint64_t dataBytes = std::uint64_t(frames) * 2 * 3;
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == dataBytes + 68) return path;
    // Made under a name of its own and renamed whole: another run may read it.
    const auto making = lossyMemoryFolder() / (".making-" + std::to_string(::getpid()) + "-" + path.filename().string());
    std::ofstream out(making, std::ios::binary | std::ios::trunc);
    tarvello::bench::write24BitWavHeader(out, 2, 48000, 0x3, dataBytes);
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0, 0.02);
    std::vector<char> block;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / 48000;
        for (int c = 0; c < 2; ++c) {
            double x = 0.08 * std::sin(2 * M_PI * (220 + 110 * c) * t) + 0.04 * std::sin(2 * M_PI * 3300 * t);
            if (i % 24000 < 240) x += 0.35 * std::sin(2 * M_PI * 1500 * t) * std::exp(-double(i % 24000) / 80);
            tarvello::bench::put24BitSample(out, block, x + noise(random));
        }
    }
    out.write(block.data(), std::streamsize(block.size()));
    out.close();
    std::filesystem::rename(making, path);
    return path;
}

struct Delivery {
    const char* name;
    AudioFormatOption format;
    LoudnessOption loudness;
    const char* extension;
    std::vector<std::string> peerCodec;  // empty: no peer run
};

const std::vector<Delivery>& deliveries() {
    static const std::vector<Delivery> list = {
        {"wav/-9", AudioFormatOption::wav, LoudnessOption::musicHighEnergy, "wav", {}},
        {"m4a/-9", AudioFormatOption::m4a, LoudnessOption::musicHighEnergy, "m4a", {"-c:a", "aac", "-b:a", "256k"}},
        {"mp3/-9", AudioFormatOption::mp3, LoudnessOption::musicHighEnergy, "mp3",
         {"-c:a", "libmp3lame", "-b:a", "256k", "-compression_level", "2"}},
        {"vorbis/-9", AudioFormatOption::oggVorbis, LoudnessOption::musicHighEnergy, "ogg",
         {"-c:a", "libvorbis", "-b:a", "256k"}},
        {"opus/-9", AudioFormatOption::opus, LoudnessOption::musicHighEnergy, "opus",
         {"-c:a", "libopus", "-b:a", "256k"}},
        {"m4a/-23", AudioFormatOption::m4a, LoudnessOption::euBroadcast, "m4a", {"-c:a", "aac", "-b:a", "256k"}},
    };
    return list;
}

AudioConversionPlan lossyMemoryPlan(const Delivery& d) {
    PlanInputs in;
    in.audioFormat = d.format;
    in.bitrate = defaultBitrate(d.format);
    in.loudness = makeLoudnessTarget({d.loudness, "", "", false}, false);
    return *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
}

using ChildRun = tarvello::bench::MeasuredRun;

// The line our export child logs with the level and peak its delivery states.
constexpr const char* statedMark = "stated: ";

std::string statedIn(const std::filesystem::path& log) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(statedMark, 0) == 0) return line.substr(std::strlen(statedMark));
    return "no level stated";
}

ChildRun childRun(std::vector<std::string> argv, const std::filesystem::path& log) {
    return tarvello::bench::measuredRun(std::move(argv), log.string());
}

int lossyExportAsChild(const char* source, const char* destination, const char* index) {
    tuneAllocatorForLongRuns();  // as the program does at its start
    AudioExporter::ExportParameters p;
    p.source = source;
    p.destination = destination;
    p.plan = lossyMemoryPlan(deliveries()[std::size_t(std::atoi(index))]);
    // What the delivery states, to its log: runs of one programme compare it
    // beside the files' bytes.
    p.onLoudness = [](const LoudnessOutcome& o) {
        std::fprintf(stderr, "%s%.4f LUFS, %.4f dBTP\n", statedMark, o.projectedLevel.value_or(NAN),
                     o.deliveredTruePeakDBTP.value_or(NAN));
    };
    AudioExporter::exportAudio(p);
    return 0;
}

// The WAV delivery's peak, measured once for the ratios.
double& wavPeakMiB() {
    static double peak = 0;
    return peak;
}

void BM_LossyPeakMemory(benchmark::State& state) {
    const Delivery& d = deliveries()[std::size_t(state.range(0))];
    const auto source = stereoProgramme();
    const auto folder = runFolder();
    const auto ours = folder / (std::string("ours.") + d.extension);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    for (auto _ : state) {
        std::error_code ignored;
        std::filesystem::remove(ours, ignored);
        const ChildRun our = childRun({self.string(), "--lossy-export-child", source.string(), ours.string(),
                                       std::to_string(state.range(0))},
                                      folder / "ours.log");
        if (!our.ok) {
            state.SkipWithError(("our export failed (see " + (folder / "ours.log").string() + ")").c_str());
            return;
        }
        // What two runs of one build deliver is the same file, bytes and
        // stated level: the digest's head and the level go on its line.
        const std::string bytes = sha256HexOfFile(ours).value_or("unreadable").substr(0, 16);
        const std::string stated = statedIn(folder / "ours.log");
        if (state.range(0) == 0) wavPeakMiB() = our.peakMiB;
        state.counters["ours_MiB"] = our.peakMiB;
        state.counters["ours_s"] = our.seconds;
        state.counters["ours_cpu_s"] = our.cpuSeconds;
        if (wavPeakMiB() > 0) state.counters["of_wav"] = our.peakMiB / wavPeakMiB();
        std::string peerText;
        if (!d.peerCodec.empty() && peersWanted()) {
            std::vector<std::string> args = {"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-y",
                                             "-i", source.string()};
            args.insert(args.end(), d.peerCodec.begin(), d.peerCodec.end());
            args.push_back((folder / (std::string("peer.") + d.extension)).string());
            const ChildRun peer = childRun(args, folder / "peer.log");
            if (peer.ok) {
                state.counters["ffmpeg_MiB"] = peer.peakMiB;
                state.counters["ffmpeg_cpu_s"] = peer.cpuSeconds;
                char text[160];
                std::snprintf(text, sizeof text, "; ffmpeg one plain encoding %.0f MiB, %.1f processor s",
                              peer.peakMiB, peer.cpuSeconds);
                peerText = text;
            }
        }
        std::printf("%s of %d min stereo: ours %.0f MiB (%.2f of the WAV's) in %.1f s, %.1f processor s, %s, bytes %s%s\n",
                    d.name, lossyMemoryMinutes(), our.peakMiB, wavPeakMiB() > 0 ? our.peakMiB / wavPeakMiB() : 0.0,
                    our.seconds, our.cpuSeconds, stated.c_str(), bytes.c_str(), peerText.c_str());
    }
}

BENCHMARK(BM_LossyPeakMemory)->DenseRange(0, 5)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One encoding of the programme: threads 1 is one piece; seconds 0 the
// encoder's own segments.
void encodeProgrammeOnce(bool mp3, int threads, double seconds, const std::filesystem::path& to) {
    const auto source = stereoProgramme();
    if (mp3) {
        AudioExporter::MP3WriterParameters p;
        p.source = source;
        p.url = to;
        p.bitrateKbps = 256;
        p.duration = 60.0 * lossyMemoryMinutes();
        p.encoderThreads = threads;
        p.segmentFrames = seconds > 0 ? int(seconds * 48000 / 1152) : 0;
        AudioExporter::writeMP3(p);
        return;
    }
    auto writer = MovieWriter::create(to, MovieWriter::FileType::appleM4A, {.replaceExisting = true});
    MovieWriter::SoundSettings sound;
    sound.codec = MovieWriter::SoundSettings::Codec::aac;
    sound.sampleRate = 48000;
    sound.channels = 2;
    sound.bitrate = 256000;
    sound.encoderThreads = threads;
    sound.segmentFrames = seconds > 0 ? int(seconds * 48000 / 1024) : 0;
    auto input = writer->makeSoundInput(sound);
    writer->add(input);
    writer->startWriting();
    writer->startSession(MediaTime::make(0, 1));
    SampleReader reader(source);
    while (auto chunk = reader.nextChunk())
        input->appendFrames(chunk->samples.data(), std::int64_t(chunk->samples.size() / 2));
    input->markAsFinished();
    writer->finishWriting();
}

struct SegmentsCostWay {
    const char* name;
    int threads;
    double seconds;
};
// Two threads forced: under taskset -c N the segments' own work alone,
// with no second core to share a cache or the memory with.
constexpr SegmentsCostWay segmentsCostWays[] = {
    {"one piece", 1, 0}, {"segments of 20 s", 0, 20}, {"segments now", 0, 0}, {"segments on two threads", 2, 0}};

void BM_SegmentsCost(benchmark::State& state) {
    const bool mp3 = state.range(0) == 1;
    const auto to = runFolder() / (mp3 ? "cost.mp3" : "cost.m4a");
    const SegmentsCostWay& way = segmentsCostWays[state.range(1)];
    // Each codec's one piece runs first.
    static double onePiece[2] = {0, 0};
    for (auto _ : state) {
        const auto cost = tarvello::bench::costOf([&] { encodeProgrammeOnce(mp3, way.threads, way.seconds, to); });
        if (way.threads == 1) onePiece[mp3] = cost.cpu;
        const double extra = onePiece[mp3] > 0 ? 100.0 * (cost.cpu / onePiece[mp3] - 1) : 0;
        state.counters["cpu_s"] = cost.cpu;
        state.counters["extra_cpu_pct"] = extra;
        std::printf("%s %d min, %s: %.2f s, %.2f processor s (%+.1f %% beside one piece)\n", mp3 ? "MP3" : "AAC",
                    lossyMemoryMinutes(), way.name, cost.wall, cost.cpu, extra);
    }
}

BENCHMARK(BM_SegmentsCost)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--lossy-export-child") == 0)
        return lossyExportAsChild(argv[2], argv[3], argv[4]);
    // One encoding of the programme in one way of BM_SegmentsCost, as a process
    // of its own: "aac" or "mp3", the way's index, the file to write.
    if (argc == 5 && std::strcmp(argv[1], "--segments-cost-child") == 0) {
        const int way = std::atoi(argv[3]);
        if (way < 0 || way >= int(std::size(segmentsCostWays))) return 2;
        const auto& w = segmentsCostWays[way];
        encodeProgrammeOnce(std::strcmp(argv[2], "mp3") == 0, w.threads, w.seconds, argv[4]);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(runFolder(), ignored);
    return 0;
}
