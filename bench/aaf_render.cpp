// The AAF stem render beside sox on the same material: a 30-minute project of
// 500 clips on 8 tracks over 10 sources, rendered to a full mix and one stem
// through the safety limiter, against `sox -m` mixing the 8 tracks after each
// track's clips were placed and gained into one file of its own (outside the
// clock). Files live in a temporary folder and are removed at the end.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "Tarvello/AAF/Render/AAFStemRenderer.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

constexpr int kRate = 48000;
constexpr int kSources = 10;
constexpr int kSourceSeconds = 60;
constexpr int kClips = 500;
constexpr int kTracks = 8;
constexpr int kClipSeconds = 8;
constexpr int kProgramSeconds = 1800;

// Shifting out the lowest byte first makes the header independent of the host's byte order: 48000
// in four bytes becomes 80 BB 00 00.
void putLE(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A mono WAV of 16-bit integers or 32-bit floats.
void writeBenchWav(const fs::path& path, const std::vector<float>& samples, bool asFloat) {
    std::ofstream out(path, std::ios::binary);
    // The size field has 32 bits. The largest file here, a track of 86,400,000 floats, needs
    // 345,600,000 bytes and fits.
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * (asFloat ? 4 : 2));
    out.write("RIFF", 4);
    putLE(out, 36 + bytes, 4);
    out.write("WAVEfmt ", 8);
    putLE(out, 16, 4);
    // Format tag 3 means IEEE float and 1 means integer PCM. The byte rate, frame size and bit
    // depth below must agree with it.
    putLE(out, asFloat ? 3 : 1, 2);
    putLE(out, 1, 2);
    putLE(out, kRate, 4);
    putLE(out, kRate * (asFloat ? 4 : 2), 4);
    putLE(out, asFloat ? 4 : 2, 2);
    putLE(out, asFloat ? 32 : 16, 2);
    out.write("data", 4);
    putLE(out, bytes, 4);
    if (asFloat) {
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    } else {
        std::vector<std::int16_t> ints(samples.size());
        // Samples must lie within -1 to 1 to fit 16 bits. The noise used here reaches about 0.2,
        // or 6,553.
        for (std::size_t i = 0; i < samples.size(); ++i) ints[i] = static_cast<std::int16_t>(std::lround(samples[i] * 32767));
        out.write(reinterpret_cast<const char*>(ints.data()), static_cast<std::streamsize>(ints.size() * 2));
    }
}

// What both sides of the comparison read: the plan drives our renderer, while trackFiles holds the
// same clips already placed and gained, one file per track, for sox.
struct BenchProject {
    fs::path folder;
    AAFPreparedRenderPlan plan;
    std::vector<fs::path> trackFiles;
};

const BenchProject& project() {
    // The lambda runs once, on the first call, and later calls return the same project. The first
    // call is slow, so it has to come before any timing.
    static BenchProject p = [] {
        BenchProject made;
        made.folder = fs::temp_directory_path() / ("tarvello-aaf-render-bench-" + std::to_string(::getpid()));
        fs::create_directories(made.folder);
        // A fixed seed repeats the material from run to run. Noise and clip offsets draw from this
        // one generator, so adding or reordering draws changes everything after them.
        std::mt19937 random(11);
        std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
        std::vector<std::vector<float>> sources(kSources);
        // A reference into the plan, so the essences, tracks and events added below land in the
        // plan itself.
        AAFTimeline& timeline = made.plan.timeline;
        timeline.sourceAAF = made.folder / "bench.aaf";
        timeline.clock = {AAFRational(25), AAFTimecodeRate::fps25(), AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25())};
        timeline.compositionLength = AAFRational(kProgramSeconds);
        for (int s = 0; s < kSources; ++s) {
            sources[s].resize(static_cast<std::size_t>(kRate * kSourceSeconds));
            for (float& x : sources[s]) x = noise(random);
            const fs::path file = made.folder / ("source-" + std::to_string(s) + ".wav");
            // Writing scales by 32767 and reading back divides by 32768. A sample of 0.1 is stored
            // as 3277 and becomes about 0.10001, which is why the copy in memory is converted
            // next.
            writeBenchWav(file, sources[s], false);
            // The renderer reads the 16-bit integers back; the tracks below use the same values.
            for (float& x : sources[s]) x = static_cast<float>(std::lround(x * 32767)) / 32768.0f;
            AAFSourceEssence essence;
            essence.id = "s" + std::to_string(s);
            essence.fileURL = file;
            timeline.essences.push_back(essence);
        }
        for (int t = 0; t < kTracks; ++t) {
            AAFTrackState track;
            track.id = "t" + std::to_string(t);
            track.index = t;
            timeline.tracks.push_back(track);
        }
        // A compact record of each clip, kept so that the track files can be mixed from the same
        // positions and gains as the plan's events.
        struct Placed {
            int track, source;
            std::int64_t start, sourceStart;
            double gain;
        };
        std::vector<Placed> placed;
        const std::int64_t clipFrames = std::int64_t(kRate) * kClipSeconds;
        for (int c = 0; c < kClips; ++c) {
            // Track and source cycle at different lengths, so the pairing repeats after 40 clips.
            const int track = c % kTracks;
            const int source = c % kSources;
            // The division is done in whole seconds before scaling to frames: clip 1 starts at
            // 1792 / 500 = 3 s, frame 144,000. The last starts at 1,788 s and ends at 1,796,
            // inside the program. Clips on one track are at least 28 s apart and cannot overlap;
            // across tracks up to three sound together.
            const std::int64_t start = (std::int64_t(c) * (kProgramSeconds - kClipSeconds) / kClips) * kRate;
            // The offset leaves room for a whole clip: at most 2,495,999, plus 384,000 frames,
            // ends exactly with the source's 2,880,000 samples.
            const std::int64_t sourceStart = std::int64_t(random() % (kRate * (kSourceSeconds - kClipSeconds)));
            const double gain = 0.3 + 0.1 * (c % 5);
            AAFClipEvent event;
            event.id = "e" + std::to_string(c);
            event.trackID = "t" + std::to_string(track);
            event.essenceID = "s" + std::to_string(source);
            // The timeline holds seconds as a fraction, frames over the rate, while the prepared
            // event below holds the same position in frames. The two must agree.
            event.timelineStart = AAFRational(start, kRate);
            event.duration = AAFRational(clipFrames, kRate);
            event.sourceStartSample = sourceStart;
            event.fixedClipGain = gain;
            timeline.events.push_back(event);
            AAFPreparedRenderPlan::Event prepared;
            prepared.eventID = event.id;
            prepared.role = AAFStemRole::voice;
            prepared.startFrame = start;
            prepared.frameCount = clipFrames;
            made.plan.events.push_back(prepared);
            placed.push_back({track, source, start, sourceStart, gain});
        }
        // Derived once the timeline has all its essences, tracks and events, since it takes the
        // timeline as input.
        made.plan.renderPlan = AAFRenderPlan::derive(timeline, true);
        // One track in memory at a time: each is 30 minutes of floats.
        std::vector<float> samples;
        for (int t = 0; t < kTracks; ++t) {
            // Clips are added into the buffer, so it must be back to silence before each track.
            samples.assign(static_cast<std::size_t>(kRate) * kProgramSeconds, 0.0f);
            for (const Placed& clip : placed)
                if (clip.track == t)
                    for (std::int64_t i = 0; i < clipFrames; ++i)
                        samples[static_cast<std::size_t>(clip.start + i)] +=
                            static_cast<float>(clip.gain * sources[clip.source][static_cast<std::size_t>(clip.sourceStart + i)]);
            made.trackFiles.push_back(made.folder / ("track-" + std::to_string(t) + ".wav"));
            writeBenchWav(made.trackFiles.back(), samples, true);
        }
        return made;
    }();
    return p;
}

void renderOnce() {
    const BenchProject& p = project();
    AAFStemRenderer::Output output;
    output.fullMix = p.folder / "full.wav";
    output.stems[AAFStemRole::voice] = p.folder / "voice.wav";
    const AAFStemRenderResult result = AAFStemRenderer::render(p.plan, output, nullptr, nullptr);
    // A render that dropped clips would do less work and look faster, so a wrong count ends the
    // run instead of giving a time.
    if (result.renderedEvents != kClips) std::abort();
}

void soxOnce() {
    const BenchProject& p = project();
    std::vector<std::string> argv{"/usr/bin/sox", "-m"};
    for (const auto& track : p.trackFiles) argv.push_back(track.string());
    // Placed after the inputs, these format options apply to the output file: 32-bit float, like
    // the track files.
    argv.insert(argv.end(), {"-e", "floating-point", "-b", "32", (p.folder / "sox-mix.wav").string()});
    if (!tarvello::bench::runProgram(argv, {"", "/dev/null", "/dev/null"})) std::abort();
}

void BM_OurStemRender(benchmark::State& state) {
    for (auto _ : state) renderOnce();
}
void BM_SoxMix(benchmark::State& state) {
    for (auto _ : state) soxOnce();
}
void BM_InTurnStemRender(benchmark::State& state) {
    tarvello::bench::compareInterleaved(state, "500-clip 30-minute stem render, sox -m of 8 gained tracks",
                                        renderOnce, soxOnce, tarvello::bench::roundsOr(2));
}

// The iteration count and real-time setting become part of the run's name, which main uses to look
// up results. Change them here and the strings there must follow.
BENCHMARK(BM_OurStemRender)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SoxMix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_InTurnStemRender)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    project();  // made before any timing
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The reporter has results to compare only after the benchmarks have run.
    reporter.printRatio("BM_SoxMix/iterations:1/real_time", "BM_OurStemRender/iterations:1/real_time",
                        "500-clip 30-minute project: full mix and stem, sox -m");
    tarvello::bench::printComparisons();
    std::error_code ignored;
    // BenchProject has no destructor to clean up, so the folder is removed here, after the last
    // use of its files. The error code form does not throw.
    fs::remove_all(project().folder, ignored);
    benchmark::Shutdown();
    return 0;
}
