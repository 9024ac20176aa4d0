// A whole cinema package build of a 2K spot from ProRes, in seconds per second
// of picture, against ffmpeg encoding the same frames (OpenJPEG, cinema 2K
// profile, the same 200 Mbit/s cap) into MXF. DCP_BENCH_SECONDS shortens the
// spot (60 by default).
#include <cstdlib>

#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"

namespace fs = std::filesystem;

namespace {

// atoi gives 0 for text that does not begin with a number, so "abc", "0" and "-5" all fall back to
// 60, while "15" gives a spot of 15 seconds.
int spotSeconds() {
    const char* text = std::getenv("DCP_BENCH_SECONDS");
    const int seconds = text ? std::atoi(text) : 60;
    return seconds > 0 ? seconds : 60;
}

fs::path dcpBenchFolder() { return tarvello::bench::keptFolder("tarvello-bench-dcp"); }

// Builds the plan from what the inspection finds in the movie, so the movie must exist by then.
// Throws with the inspection's message if no picture is found.
tarvello::DCPAuthoringPlan spotPlan(const fs::path& movie, const fs::path& destination) {
    using namespace tarvello;
    const auto inspection = DCPPreflight::inspectPicture(movie);
    if (!inspection.picture) throw std::runtime_error(inspection.message.value_or("no picture"));
    DCPAuthoringPlan plan;
    plan.composition.title = "Bench Spot";
    plan.composition.date = std::chrono::system_clock::now();
    plan.picture = *inspection.picture;
    plan.placement = DCPPreflight::placement(plan.picture.width, plan.picture.height);
    plan.editRate = {24, 1};
    plan.frameCount = plan.picture.frameCount;
    // 2000 samples per frame is 48,000 / 24, so it holds only for the edit rate set above. A
    // 60-second spot has 1440 frames and 2,880,000 samples.
    plan.audioSampleCount = plan.frameCount * 2000;
    plan.destination = destination;
    return plan;
}

void BM_DCPBuildFromProRes(benchmark::State& state) {
    const fs::path folder = dcpBenchFolder();
    const int seconds = spotSeconds();
    // The length is part of the file name, so a 10-second spot never stands in for a 60-second one
    // in the kept folder.
    const fs::path movie = tarvello::bench::madeByFFmpeg(
        folder, ("spot-" + std::to_string(seconds) + ".mov").c_str(),
        {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24", "-t", std::to_string(seconds), "-c:v", "prores_ks",
         "-profile:v", "3", "-pix_fmt", "yuv422p10le"});
    // The tools are looked up relative to the running binary, not the working directory: for
    // /x/build/bench/tool the folder is /x/build/libexec/tarvello.
    const auto tools = tarvello::VadeziDCPToolchain::locateIn(
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "libexec" / "tarvello", false);
    if (!tools) {
        state.SkipWithError("cinema tools not built");
        return;
    }
    const fs::path out = folder / "out";
    // Empties the folder that both sides write to. It is also handed to the comparison, so that
    // output of one build need not lie in the way of another.
    const auto clear = [&] {
        fs::remove_all(out);
        fs::create_directories(out);
    };
    // Needed before the plan is made, because this call also creates the destination folder.
    clear();
    const auto plan = spotPlan(movie, out);
    tarvello::ToolchainDCPBackend backend(*tools);
    const std::string what = "DCP build, " + std::to_string(seconds) + " s 2K ProRes";
    tarvello::bench::compareInterleaved(
        state, what, [&] { backend.run(plan, {}, {}); },
        [&] {
            // The pad brings the 1920-pixel picture to the 1998x1080 cinema frame, centred: (1998
            // - 1920) / 2 = 39 pixels on the left. The conversion to 12-bit XYZ is part of
            // ffmpeg's timed work.
            tarvello::bench::runFFmpeg(
                folder / "peer.log",
                {"-y", "-i", movie.string(), "-vf", "pad=1998:1080:39:0,format=xyz12le", "-c:v", "libopenjpeg",
                 "-profile:v", "cinema2k", "-cinema_mode", "2k_24", "-b:v", "200M", "-f", "mxf",
                 (out / "peer.mxf").string()});
        },
        tarvello::bench::roundsOr(1), clear);
    // Seconds of work per second of picture, for both sides.
    const auto& line = tarvello::bench::comparisonLines().back();
    // The label is the newest comparison line, so it can be read only after compareInterleaved has
    // finished.
    state.SetLabel(line);
    state.counters["spot_seconds"] = seconds;
}

}  // namespace

// One iteration is enough here, as repeats are governed by the rounds passed to
// compareInterleaved.
BENCHMARK(BM_DCPBuildFromProRes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Printed after all benches have run, so the comparison lines stand together below the
    // benchmark table.
    tarvello::bench::printComparisons();
    benchmark::Shutdown();
}
