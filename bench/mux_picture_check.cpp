// What the check that a movie's pictures show costs on the road that copies
// them, beside ffmpeg's stream copy of the same: a ten-minute H.264 master
// with one key picture and a two-hour one with a key picture every second
// (both 320 x 180 at 25 fps) and a two-second 1080p JPEG 2000 one (a slow
// intra codec), each laid with a 30-second 24-bit mix into a
// QuickTime movie (the picture copied, its head and tail checked before the
// work), and publication's check of the movie written. The check decodes a
// bounded part of each end, so every master costs about what its copy does.
// Prints the time ratios after the runs; run it beside a build of the
// previous version for the figure before.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tarvello/Jobs/OutputDelivery/OutputTailReads.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

fs::path benchFolder() { return bench::keptFolder("tarvello-bench-picture-check"); }

fs::path made(const char* name, const std::vector<std::string>& arguments) {
    return bench::madeByFFmpeg(benchFolder(), name, arguments);
}

const fs::path& oneKeyMaster() {
    static const fs::path path = made("one-key-10min.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=600", "-c:v",
                                                            "libx264", "-preset", "ultrafast", "-x264-params",
                                                            "keyint=infinite:scenecut=0", "-pix_fmt", "yuv420p"});
    return path;
}

const fs::path& twoHourMaster() {
    static const fs::path path = made("ordinary-2h.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=7200", "-c:v",
                                                          "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
                                                          "yuv420p"});
    return path;
}

// A slow intra codec: every picture costs a tenth of a second or more to decode.
const fs::path& intraMaster() {
    static const fs::path path = made("jpeg2000-1080p-2s.mov", {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=2", "-c:v",
                                                                "jpeg2000", "-pix_fmt", "yuv422p10le"});
    return path;
}

const fs::path& mix() {
    static const fs::path path = made("mix-30s.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=30",
                                                      "-ac", "2", "-c:a", "pcm_s24le"});
    return path;
}

AudioConversionPlan pcm24() {
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::pcm();
    plan.pcmBitDepth = 24;
    return plan;
}

fs::path outputFor(const fs::path& master, const char* who) {
    return benchFolder() / (master.stem().string() + "-" + who + ".mov");
}

void copyRoad(benchmark::State& state, const fs::path& (*master)()) {
    const fs::path output = outputFor(master(), "ours");
    mix();
    for (auto _ : state) PassthroughMuxer::mux(master(), mix(), output, pcm24(), std::nullopt, std::nullopt, 0, {}, {});
}

void publicationCheck(benchmark::State& state, const fs::path& (*master)()) {
    const fs::path output = outputFor(master(), "ours");
    if (!fs::exists(output)) PassthroughMuxer::mux(master(), mix(), output, pcm24(), std::nullopt, std::nullopt, 0, {}, {});
    for (auto _ : state)
        if (!OutputTransaction::picturesDecode(output)) state.SkipWithError("pictures refused");
}

void peerCopy(benchmark::State& state, const fs::path& (*master)()) {
    const fs::path output = outputFor(master(), "peer");
    mix();
    for (auto _ : state)
        if (!bench::runFFmpegQuietly(benchFolder(), {"-i", master().string(), "-i", mix().string(), "-map", "0:v", "-map",
                                                     "1:a", "-c:v", "copy", "-c:a", "pcm_s24le", output.string()}))
            state.SkipWithError("ffmpeg failed");
}

BENCHMARK_CAPTURE(copyRoad, oneKey, oneKeyMaster)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(peerCopy, oneKey, oneKeyMaster)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(publicationCheck, oneKey, oneKeyMaster)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(copyRoad, intra, intraMaster)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(peerCopy, intra, intraMaster)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(publicationCheck, intra, intraMaster)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(copyRoad, twoHours, twoHourMaster)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(peerCopy, twoHours, twoHourMaster)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(publicationCheck, twoHours, twoHourMaster)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("peerCopy/oneKey/iterations:3/real_time", "copyRoad/oneKey/iterations:3/real_time",
                        "ten minutes of one key picture, copied with a 30-second mix");
    reporter.printRatio("peerCopy/intra/iterations:3/real_time", "copyRoad/intra/iterations:3/real_time",
                        "two seconds of 1080p JPEG 2000, copied with a 30-second mix");
    reporter.printRatio("peerCopy/twoHours/iterations:3/real_time", "copyRoad/twoHours/iterations:3/real_time",
                        "two hours of a key picture a second, copied with a 30-second mix");
    benchmark::Shutdown();
}
