// The AAF timeline model beside peer tools on the same files: decoding and
// validating a 50,000-event timeline against `python3 -m json.tool` reading
// (and re-writing) it, and the media version of a 1 GB 24-bit WAV (whole-file
// and audio-payload digests in one pass) against `sha256sum` of the file.
// Files are made in a temporary folder before any timing and removed at the
// end; both sides read them from the page cache.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

constexpr int kEvents = 50'000;
// At 6 bytes a frame this is 166,666,667 frames. It is even, so the data chunk needs no padding
// byte.
constexpr std::int64_t kWavPayloadBytes = 1'000'000'002;  // 24-bit stereo, whole frames

// 50,000 events on 48 tracks over 40 sources, a quarter with fades and clip
// gain automation, a tenth in stereo groups: the mix of a large film reel.
AAFTimeline largeTimeline() {
    AAFTimeline timeline;
    timeline.sourceAAF = "/projects/Reel 4 final.aaf";
    timeline.clock = {AAFRational(24000, 1001), AAFTimecodeRate::fps23976(),
                      AAFTimecodeAddress(0, 59, 58, 0, AAFTimecodeRate::fps23976())};
    timeline.compositionName = "Reel 4";
    for (int i = 0; i < 40; ++i) {
        AAFSourceEssence essence;
        essence.id = "source-" + std::to_string(i);
        essence.sampleRate = AAFRational(48000);
        essence.channelCount = 2;
        essence.bitDepth = 24;
        essence.fileURL = "/media/Reel 4/source " + std::to_string(i) + ".wav";
        essence.metadata = AAFSourceMetadata{"12", std::to_string(i), "A001", {}, "recorder", "2024-05-01"};
        timeline.essences.push_back(essence);
    }
    for (int i = 0; i < 48; ++i) {
        AAFTrackState track;
        track.id = "track-" + std::to_string(i);
        track.index = i;
        track.name = "Track " + std::to_string(i);
        track.fixedPan = 0.5;
        timeline.tracks.push_back(track);
    }
    // The seed is fixed and each statement below draws at most once, so the statement order
    // decides which event gets which numbers.
    std::mt19937 random(7);
    for (int i = 0; i < kEvents; ++i) {
        AAFClipEvent event;
        event.id = "event-" + std::to_string(i);
        event.trackID = "track-" + std::to_string(i % 48);
        event.essenceID = "source-" + std::to_string(i % 40);
        event.clipName = "Clip " + std::to_string(i);
        // One frame lasts 1001/24000 s. Event i starts in frame i, up to 999/24000 s late, so
        // starts rise strictly until the pairs are aligned below.
        event.timelineStart = AAFRational(std::int64_t(i) * 1001 + std::int64_t(random() % 1000), 24000);
        // Between 1 and 200 whole frames. Events of one track start about 48 frames apart, so the
        // longer ones overlap their successors.
        event.duration = AAFRational(1001 * std::int64_t(1 + random() % 200), 24000);
        event.sourceStartSample = random() % 10'000'000;
        event.sourceChannel = i % 2;
        event.fixedClipGain = 0.5 + (random() % 100) / 100.0;
        // Every fourth event, 12,500 in all, gets a fade-in and a gain envelope that dips from 1
        // to 0.5 and returns.
        if (i % 4 == 0) {
            event.fadeIn = AAFFade{AAFFade::Direction::fadeIn, AAFRational(1, 10), AAFAutomationInterpolation::linear(), {}, {}};
            event.clipGainAutomation = AAFAutomationEnvelope{
                AAFAutomationInterpolation::linear(), {{AAFRational(0), 1}, {AAFRational(1, 2), 0.5}, {AAFRational(1), 1}}};
        }
        timeline.events.push_back(event);
    }
    // Pairs each twentieth event with the one after it, giving 2,500 groups. The second takes the
    // first's track, start and duration, so event 21 moves from track-21 to track-20. This needs
    // both events in place, hence a separate pass. The bound keeps the second member inside the
    // list.
    for (int i = 0; i + 1 < kEvents; i += 20) {
        for (int member = 0; member < 2; ++member) {
            auto& event = timeline.events[i + member];
            event.trackID = timeline.events[i].trackID;
            event.timelineStart = timeline.events[i].timelineStart;
            event.duration = timeline.events[i].duration;
            event.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"group-" + std::to_string(i), member, 2};
        }
    }
    return timeline;
}

// Owns the folder: the constructor writes both inputs in full and the destructor deletes them.
struct Files {
    fs::path folder, timeline, wav;
    Files() {
        folder = fs::temp_directory_path() / ("tarvello-bench-aaf-timeline-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        timeline = folder / "reel.json";
        // The temporary stream closes at the end of this statement, so the JSON is complete on
        // disk before anything reads it.
        std::ofstream(timeline) << encodeAAFTimeline(largeTimeline()).dump();
        wav = folder / "long.wav";
        std::ofstream out(wav, std::ios::binary);
        auto le = [&out](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        out.write("RIFF", 4);
        // The RIFF size counts the WAVE tag, the 24-byte format chunk, the data header and the
        // payload: 1,000,000,038, which still fits 32 bits.
        le(static_cast<std::uint32_t>(4 + 24 + 8 + kWavPayloadBytes), 4);
        out.write("WAVEfmt ", 8);
        // The comma operator runs these left to right, which keeps the header fields in order:
        // chunk size, PCM tag, channels, rate, byte rate, frame size, bits.
        le(16, 4), le(1, 2), le(2, 2), le(48000, 4), le(48000 * 6, 4), le(6, 2), le(24, 2);
        out.write("data", 4);
        le(static_cast<std::uint32_t>(kWavPayloadBytes), 4);
        // One random block of 1 MiB is repeated, which avoids generating a gigabyte of noise.
        std::vector<char> block(1 << 20);
        std::mt19937_64 random(11);
        for (auto& c : block) c = static_cast<char>(random());
        // The block goes out whole 953 times, then the last write is cut to 707,074 bytes. After
        // it the counter drops below zero and the loop ends.
        for (std::int64_t left = kWavPayloadBytes; left > 0; left -= static_cast<std::int64_t>(block.size()))
            out.write(block.data(), std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
    }
    ~Files() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Files& files() {
    // Lives until normal exit, so the files outlast all benchmarks and are deleted after main
    // returns.
    static Files f;
    return f;
}

void decodeOnce() {
    // Reading the file is part of the measured work, as it is for python, which gets just the
    // path.
    const auto text = readFile(files().timeline, 1u << 30);
    const AAFTimeline timeline = decodeAAFTimeline(nlohmann::json::parse(*text));
    // Using the result keeps the compiler from dropping the decode as unused work.
    benchmark::DoNotOptimize(timeline.events.size());
}

void pythonOnce() {
    // Each call starts a new interpreter, so its start-up time counts too. A failed run aborts,
    // because its short time would pass for a fast one.
    if (!tarvello::bench::runProgram({"/usr/bin/python3", "-m", "json.tool", files().timeline.string()},
                                     {"", "/dev/null", ""}))
        std::abort();
}

// One digest is enough to keep the result in use; the whole capture has run by then.
void captureOnce() { benchmark::DoNotOptimize(AAFMediaVersion::capture(files().wav).audioSHA256); }

void sha256sumOnce() {
    if (!tarvello::bench::runProgram({"/usr/bin/sha256sum", files().wav.string()}, {"", "/dev/null", ""})) std::abort();
}

void BM_OurTimelineDecode(benchmark::State& state) {
    for (auto _ : state) decodeOnce();
    // Counts bytes of JSON text, so both timeline benchmarks report throughput over the same
    // input. The size is looked up after the loop, off the clock.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(files().timeline)));
}
void BM_PythonJsonTool(benchmark::State& state) {
    for (auto _ : state) pythonOnce();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(files().timeline)));
}
void BM_InTurnTimeline(benchmark::State& state) {
    // Takes the same two functions as the separate benchmarks, so both ways of comparing measure
    // identical work.
    tarvello::bench::compareInterleaved(state, "50,000-event timeline, python3 -m json.tool", decodeOnce, pythonOnce,
                                        tarvello::bench::roundsOr(5));
}
void BM_OurMediaVersion(benchmark::State& state) {
    for (auto _ : state) captureOnce();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(files().wav)));
}
void BM_Sha256sum(benchmark::State& state) {
    for (auto _ : state) sha256sumOnce();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(files().wav)));
}
void BM_InTurnMediaVersion(benchmark::State& state) {
    tarvello::bench::compareInterleaved(state, "media version of a 1 GB WAV, sha256sum", captureOnce, sha256sumOnce,
                                        tarvello::bench::roundsOr(3));
}

// These counts appear in the run names that main passes to printRatio, so 5 here and iterations:5
// there must change together.
BENCHMARK(BM_OurTimelineDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PythonJsonTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InTurnTimeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OurMediaVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InTurnMediaVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    files();  // made before any timing
    // Read once, so that both sides find the files in the page cache.
    sha256sumOnce();
    pythonOnce();
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Names must match the registered runs exactly, with the iteration count and the real_time
    // suffix.
    reporter.printRatio("BM_PythonJsonTool/iterations:5/real_time", "BM_OurTimelineDecode/iterations:5/real_time",
                        "50,000-event timeline decoded and validated, python3 -m json.tool");
    reporter.printRatio("BM_Sha256sum/iterations:3/real_time", "BM_OurMediaVersion/iterations:3/real_time",
                        "media version of a 1 GB WAV (two digests), sha256sum");
    tarvello::bench::printComparisons();
    benchmark::Shutdown();
    return 0;
}
