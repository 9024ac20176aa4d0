// A main mix and two stems summed and laid into a 10-minute picture by the
// media job's stem-sum road, beside ffmpeg making the same file with `amix`
// (no normalisation) and `-c:v copy`. Then a one-hour stack summed through the
// staged renderer, with the peak resident memory before and after.
// Prints the time ratio after the runs; the files are removed at the end.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/MediaJobRun.h"
#include "Tarvello/StackSum/StackSumStreamPipeline.h"

namespace {

namespace fs = std::filesystem;

fs::path benchFolder() { return tarvello::bench::keptFolder("tarvello-bench-stack-sum-delivery"); }

// A generated file, made once and kept between runs.
fs::path generated(const std::string& name, const std::vector<std::string>& arguments) {
    const fs::path path = benchFolder() / name;
    // The name alone decides: after a change to the arguments, an older file under the same name
    // would still be used until the folder is removed.
    if (fs::exists(path)) return path;
    std::vector<std::string> argv = arguments;
    argv.push_back(path.string());
    tarvello::bench::runFFmpeg(benchFolder() / "make.log", argv);
    return path;
}

fs::path tone(const std::string& name, int seconds, int hz, int channels, double volume) {
    // The volume follows as a second filter in the same chain. For main.wav this gives
    // "sine=frequency=220:sample_rate=48000:duration=600,volume=0.100000".
    const std::string source = "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000:duration=" +
                               std::to_string(seconds) + ",volume=" + std::to_string(volume);
    return generated(name, {"-f", "lavfi", "-i", source, "-ac", std::to_string(channels), "-c:a", "pcm_s16le"});
}

// The highest resident size the process has reached so far, in KiB on Linux. It never falls when
// memory is freed, and RUSAGE_SELF leaves child processes out.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void sumIntoPicture(const fs::path& movie, const std::vector<fs::path>& stack, const fs::path& output) {
    tarvello::MediaJobRun run;
    run.destination = output;
    run.workingURL = output;
    run.gate = std::make_shared<tarvello::ProgressGate>();
    run.sourceVideoURL = movie;
    // The first path is the main mix and the rest are stems, the same order in which the ffmpeg
    // command takes them as inputs 1 to 3.
    run.sourceAudioURL = stack.front();
    run.additionalTrackURLs = {stack.begin() + 1, stack.end()};
    run.isStackSum = true;
    run.stackSumRouting = tarvello::StackSumRouting{};
    run.extractVariant = tarvello::ExtractAudioVariant::formatOnly;
    tarvello::AudioConversionPlan plan;
    // 24-bit PCM in a MOV, to match the pcm_s24le that the ffmpeg side writes.
    plan.codec = tarvello::AudioConversionPlan::Codec::pcm();
    plan.pcmBitDepth = 24;
    plan.fileExtension = "mov";
    run.audioPlan = plan;
    bool failed = false;
    // The outcome comes through this callback, where a null pointer means success. The run is
    // moved into the job below, so the flag is kept outside it, and it must outlive the call since
    // it is captured by reference.
    run.end = [&failed](tarvello::MediaJobRun&, std::exception_ptr error) { failed = bool(error); };
    std::error_code ignored;
    fs::remove(output, ignored);
    tarvello::JobManager::runMediaJob(std::move(run));
    if (failed) std::fprintf(stderr, "the stem-sum job failed\n");
}

void sumWithFFmpeg(const fs::path& movie, const std::vector<fs::path>& stack, const fs::path& output) {
    std::vector<std::string> argv{"-y", "-i", movie.string()};
    for (const auto& track : stack) argv.insert(argv.end(), {"-i", track.string()});
    // Input 0 is the picture, so the sound starts at [1:a]. The labels and inputs=3 are written
    // for exactly three tracks; a longer or shorter stack needs them changed. normalize=0 adds the
    // tracks at their own level, and duration=first ends the sum with the main mix.
    argv.insert(argv.end(), {"-filter_complex", "[1:a][2:a][3:a]amix=inputs=3:duration=first:normalize=0[a]", "-map",
                             "0:v", "-map", "[a]", "-c:v", "copy", "-c:a", "pcm_s24le", output.string()});
    tarvello::bench::runFFmpeg(benchFolder() / "amix.log", argv);
}

void BM_StackSumIntoPicture_vs_FFmpegAmix(benchmark::State& state) {
    const int seconds = 600;
    const fs::path movie = generated("picture.mov", {"-f", "lavfi", "-i",
                                                     "testsrc2=size=640x360:rate=25:duration=" + std::to_string(seconds),
                                                     "-c:v", "libx264", "-preset", "veryfast", "-g", "25"});
    // The dialog is mono beside a stereo main mix and music, so the sum also has to bring
    // differing channel layouts together.
    const std::vector<fs::path> stack{tone("main.wav", seconds, 220, 2, 0.1), tone("dialog.wav", seconds, 700, 1, 0.1),
                                      tone("music.wav", seconds, 330, 2, 0.1)};
    tarvello::bench::compareInterleaved(
        state, "main + 2 stems into a 10 min picture, ffmpeg amix -c:v copy",
        [&] { sumIntoPicture(movie, stack, benchFolder() / "ours.mov"); },
        [&] { sumWithFFmpeg(movie, stack, benchFolder() / "ffmpeg.mov"); }, tarvello::bench::roundsOr(2));
}

void BM_StagedHourLongStack(benchmark::State& state) {
    // An hour at 48 kHz is 172,800,000 samples a track. Held whole as 32-bit floats, the three
    // mono tracks would take about 1,978 MiB, a measure to read the peak counters against.
    const int seconds = 3600;
    const std::vector<fs::path> stack{tone("hour-main.wav", seconds, 220, 1, 0.1),
                                      tone("hour-dialog.wav", seconds, 700, 1, 0.1),
                                      tone("hour-music.wav", seconds, 330, 1, 0.1)};
    // Read after the tones are made, so that only the render lies between the two readings. As the
    // peak covers the whole life of the process, it includes the picture benchmark when that ran
    // first. Equal counters therefore mean the render stayed under an earlier peak, not that it
    // used no memory.
    const long before = peakResidentKiB();
    for (auto _ : state) {
        tarvello::StackSumStreamRenderer::RenderRequest request;
        request.main = stack[0];
        request.additional = {stack[1], stack[2]};
        tarvello::LoudnessTarget target;
        target.lufs = -23;
        target.truePeakCeiling = -1;
        request.target = target;
        request.routing = tarvello::StackSumRouting{};
        tarvello::StackSumStreamRenderer::TempFiles files;
        tarvello::StackSumStreamRenderer::render(request, files);
        // Removed inside the loop, so the clean-up counts in the time and no iteration leaves its
        // staged files to the next.
        files.removeAll();
    }
    state.counters["peak_rss_before_MiB"] = double(before) / 1024;
    state.counters["peak_rss_after_MiB"] = double(peakResidentKiB()) / 1024;
}

BENCHMARK(BM_StackSumIntoPicture_vs_FFmpegAmix)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_StagedHourLongStack)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    tarvello::bench::printComparisons();
    // Takes the generated sources along with both outputs, so a run that gets this far leaves the
    // next one to make them all again.
    fs::remove_all(benchFolder());
    benchmark::Shutdown();
}
