// DNx conversion beside the ffmpeg command line doing the same work: a
// one-minute 1080p25 ProRes movie with PCM sound to DNxHD 36 in MXF, and a
// one-minute DNxHD MXF with PCM sound to ProRes 422 (sound copied). Prints the
// time ratios after the runs.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Tarvello/Media/Video/VideoConverter.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

// Sources and outputs of all benches here share this one folder, so each file name must be used
// for one kind of content only.
fs::path benchFolder() { return bench::keptFolder("tarvello-bench-dnx"); }

bool ffmpeg(std::vector<std::string> arguments) { return bench::runFFmpegQuietly(benchFolder(), std::move(arguments)); }

fs::path made(const char* name, const std::vector<std::string>& arguments) {
    return bench::madeByFFmpeg(benchFolder(), name, arguments);
}

// The static runs ffmpeg at most once per program run, on the first call; later calls just return
// the path. The benches therefore call it before their timed loops. At 25 frames per second the
// minute holds 1500 frames.
const fs::path& proResSource() {
    static const fs::path path = made(
        "prores-1080p25-pcm-60s.mov",
        {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=60", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt",
         "yuv422p10le", "-c:a", "pcm_s24le", "-ac", "2", "-timecode", "10:00:00:00"});
    return path;
}

// A raster DNxHD 36 does not take: the conversion chooses DNxHR LB.
const fs::path& proResSource720() {
    // Apart from the raster and the missing timecode, the arguments match those of the 1080p
    // source.
    static const fs::path path = made(
        "prores-720p25-pcm-60s.mov",
        {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=60", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt",
         "yuv422p10le", "-c:a", "pcm_s24le", "-ac", "2"});
    return path;
}

// Input for the way back to ProRes. ffmpeg's dnxhd encoder picks its profile from raster, rate,
// bit rate and pixel format, so 1920x1080, 25, 36M and yuv422p belong together; changing one alone
// can make the encoder refuse.
const fs::path& dnxSource() {
    static const fs::path path = made(
        "dnxhd-1080p25-pcm-60s.mxf",
        {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=60", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "dnxhd", "-b:v", "36M", "-pix_fmt", "yuv422p",
         "-c:a", "pcm_s24le", "-ac", "2", "-f", "mxf"});
    return path;
}

// Only the codec is set; everything else in the plan keeps its default. Takes no arguments so that
// it can be passed straight to compareInterleaved.
void oursToDNxMXF() {
    VideoConversionPlan plan;
    plan.codec = VideoConversionPlan::Codec::dnxhdMXF;
    VideoConverter::convert(proResSource(), benchFolder() / "ours.mxf", plan, {});
}

// The peer of oursToDNxMXF: same source, bit rate and container, with 8-bit 4:2:2 picture and
// 24-bit PCM spelled out, since ffmpeg would otherwise choose its own defaults. It writes to its
// own file, so neither side overwrites the other's output.
void ffmpegToDNxMXF() {
    ffmpeg({"-i", proResSource().string(), "-c:v", "dnxhd", "-b:v", "36M", "-pix_fmt", "yuv422p", "-c:a", "pcm_s24le",
            "-f", "mxf", (benchFolder() / "peer.mxf").string()});
}

// The same pairs in turn, repeated.
void BM_InTurnProResToDNxMXF(benchmark::State& state) {
    proResSource();  // made before the clock
    bench::compareInterleaved(state, "1080p25 ProRes with PCM to DNxHD 36 MXF, ffmpeg", oursToDNxMXF, ffmpegToDNxMXF,
                              bench::roundsOr(3));
}

void BM_InTurnProResToDNxHRMXF(benchmark::State& state) {
    // Fetched before the comparison so that making the movie is not timed. The reference is to a
    // static, so both lambdas can capture it by reference.
    const auto& source = proResSource720();
    bench::compareInterleaved(
        state, "720p25 ProRes with PCM to DNxHR LB MXF, ffmpeg",
        [&] {
            VideoConversionPlan plan;
            // The plan names the same codec as for 1080p; the smaller raster alone leads to DNxHR.
            plan.codec = VideoConversionPlan::Codec::dnxhdMXF;
            VideoConverter::convert(source, benchFolder() / "ours-hr.mxf", plan, {});
        },
        [&] {
            // ffmpeg has to be told the profile by name: dnxhr_lb takes the place of the 36M bit
            // rate used for 1080p.
            ffmpeg({"-i", source.string(), "-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p", "-c:a",
                    "pcm_s24le", "-f", "mxf", (benchFolder() / "peer-hr.mxf").string()});
        },
        bench::roundsOr(3));
}

void BM_TarvelloProResToDNxMXF(benchmark::State& state) {
    // Output path, plan and source are prepared outside the loop, which leaves only the conversion
    // in the measured time. Each iteration writes to the same path.
    const auto output = benchFolder() / "ours.mxf";
    VideoConversionPlan plan;
    plan.codec = VideoConversionPlan::Codec::dnxhdMXF;
    const auto& source = proResSource();  // made before the timing starts
    for (auto _ : state) VideoConverter::convert(source, output, plan, {});
}
// The command of ffmpegToDNxMXF again, timed on its own; here a failed run marks the benchmark as
// failed. Starting the ffmpeg process counts towards its time.
void BM_FFmpegProResToDNxMXF(benchmark::State& state) {
    const auto output = benchFolder() / "peer.mxf";
    const auto& source = proResSource();
    for (auto _ : state)
        if (!ffmpeg({"-i", source.string(), "-c:v", "dnxhd", "-b:v", "36M", "-pix_fmt", "yuv422p", "-c:a",
                     "pcm_s24le", "-f", "mxf", output.string()}))
            state.SkipWithError("ffmpeg failed");
}

void BM_TarvelloDNxMXFToProRes(benchmark::State& state) {
    const auto output = benchFolder() / "ours.mov";
    // Unlike the DNx plans, which set a codec by hand, this one is derived from a VideoOption.
    const auto plan = *VideoConversionPlan::make(VideoOption::proRes422Original);
    const auto& source = dnxSource();
    for (auto _ : state) VideoConverter::convert(source, output, plan, {});
}
// Profile 2 of prores_ks is plain ProRes 422. The sound is copied, so the time goes into decoding
// DNxHD and encoding ProRes. With no pixel format given, ffmpeg itself converts the 8-bit picture
// to one the encoder takes.
void BM_FFmpegDNxMXFToProRes(benchmark::State& state) {
    const auto output = benchFolder() / "peer.mov";
    const auto& source = dnxSource();
    for (auto _ : state)
        if (!ffmpeg({"-i", source.string(), "-c:v", "prores_ks", "-profile:v", "2", "-c:a", "copy",
                     output.string()}))
            state.SkipWithError("ffmpeg failed");
}

// The two in-turn benches run one iteration because their repeats are the rounds, three by
// default, inside compareInterleaved.
BENCHMARK(BM_InTurnProResToDNxMXF)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InTurnProResToDNxHRMXF)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// These four are timed separately, each side in a block of its own. Their iteration count and
// real-time setting are part of the names main looks up, such as
// "BM_FFmpegProResToDNxMXF/iterations:2/real_time".
BENCHMARK(BM_TarvelloProResToDNxMXF)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegProResToDNxMXF)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TarvelloDNxMXFToProRes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegDNxMXFToProRes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Results come out in two ways: this reporter gathers the separately timed runs for
    // printRatio, while the in-turn benches leave comparison lines of their own.
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registrations exactly, suffixes included; changing Iterations(2)
    // above means changing these strings as well.
    reporter.printRatio("BM_FFmpegProResToDNxMXF/iterations:2/real_time", "BM_TarvelloProResToDNxMXF/iterations:2/real_time",
                        "1080p25 ProRes with PCM to DNxHD 36 MXF");
    reporter.printRatio("BM_FFmpegDNxMXFToProRes/iterations:2/real_time", "BM_TarvelloDNxMXFToProRes/iterations:2/real_time",
                        "DNxHD MXF with PCM to ProRes 422");
    // Prints the lines of the two in-turn benches, which no printRatio call covers.
    bench::printComparisons();
    benchmark::Shutdown();
}
