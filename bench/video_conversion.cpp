// Video conversion beside the ffmpeg command line doing the same work: a
// one-minute 1080p ProRes 422 movie with PCM sound to 720p H.264 and to ProRes
// 422 (sound copied), and the rewrap of a one-minute DNxHD MXF into QuickTime.
// Prints the time ratios after the runs.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Tarvello/Media/Video/MXFRewrap.h"
#include "Tarvello/Media/Video/VideoConverter.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

fs::path benchFolder() {
    auto dir = fs::temp_directory_path() / "tarvello-bench-video";
    fs::create_directories(dir);
    return dir;
}

// Runs a program with an argument vector; its output goes to a log beside the files.
bool run(const std::vector<std::string>& argv) {
    return bench::runProgram(argv, {"/dev/null", "/dev/null", (benchFolder() / "tool.log").string()});
}

bool ffmpeg(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
    return run(arguments);
}

// Made once and kept between runs of the benchmark program.
const fs::path& proResSource() {
    static const fs::path path = [] {
        auto p = benchFolder() / "prores-1080p25-pcm-60s.mov";
        if (!fs::exists(p) &&
            !ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=60", "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "prores_ks", "-profile:v", "2",
                     "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s24le", "-ac", "2", "-timecode", "10:00:00:00",
                     p.string()}))
            std::fprintf(stderr, "could not make %s\n", p.c_str());
        return p;
    }();
    return path;
}

const fs::path& dnxSource() {
    static const fs::path path = [] {
        auto p = benchFolder() / "dnxhd-1080p25-60s.mxf";
        if (!fs::exists(p) &&
            !ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=60", "-c:v", "dnxhd", "-b:v",
                     "36M", "-pix_fmt", "yuv422p", p.string()}))
            std::fprintf(stderr, "could not make %s\n", p.c_str());
        return p;
    }();
    return path;
}

void convertOurs(benchmark::State& state, VideoOption option) {
    const auto source = proResSource();
    const auto output = benchFolder() / "ours.mov";
    const auto plan = *VideoConversionPlan::make(option);
    for (auto _ : state) {
        fs::remove(output);
        VideoConverter::convert(source, output, plan, {});
    }
}

void convertPeer(benchmark::State& state, const std::vector<std::string>& video) {
    const auto source = proResSource();
    const auto output = benchFolder() / "peer.mov";
    std::vector<std::string> arguments{"-i", source.string()};
    arguments.insert(arguments.end(), video.begin(), video.end());
    arguments.insert(arguments.end(), {"-c:a", "copy", output.string()});
    for (auto _ : state)
        if (!ffmpeg(arguments)) state.SkipWithError("ffmpeg failed");
}

void BM_TarvelloH264_720p(benchmark::State& state) { convertOurs(state, VideoOption::h720); }
void BM_FFmpegH264_720p(benchmark::State& state) {
    convertPeer(state, {"-vf", "scale=1280:720", "-c:v", "libx264"});
}
void BM_TarvelloProRes422(benchmark::State& state) { convertOurs(state, VideoOption::proRes422Original); }
void BM_FFmpegProRes422(benchmark::State& state) { convertPeer(state, {"-c:v", "prores_ks", "-profile:v", "2"}); }

void BM_TarvelloRewrap(benchmark::State& state) {
    const auto source = dnxSource();
    for (auto _ : state) {
        MediaIO::Session session(MediaIO::pool(), MediaIO::pool().acquire(1), 1);
        fs::remove(rewrapDNxMXFToQuickTime(source, session));
    }
}
void BM_FFmpegRewrap(benchmark::State& state) {
    const auto source = dnxSource();
    const auto output = benchFolder() / "peer-rewrap.mov";
    for (auto _ : state)
        if (!ffmpeg({"-i", source.string(), "-map", "0:v", "-c", "copy", output.string()}))
            state.SkipWithError("ffmpeg failed");
}

BENCHMARK(BM_TarvelloH264_720p)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegH264_720p)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TarvelloProRes422)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegProRes422)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TarvelloRewrap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FFmpegRewrap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const std::string& peer, const std::string& ours, const char* what) {
        const auto p = reporter.times.find(peer);
        const auto o = reporter.times.find(ours);
        if (p != reporter.times.end() && o != reporter.times.end())
            std::printf("%s: our time / peer time = %.2f\n", what, o->second / p->second);
    };
    ratio("BM_FFmpegH264_720p/iterations:2/real_time", "BM_TarvelloH264_720p/iterations:2/real_time",
          "1080p ProRes to 720p H.264");
    ratio("BM_FFmpegProRes422/iterations:2/real_time", "BM_TarvelloProRes422/iterations:2/real_time",
          "1080p ProRes to ProRes 422");
    ratio("BM_FFmpegRewrap/iterations:3/real_time", "BM_TarvelloRewrap/iterations:3/real_time",
          "DNxHD MXF rewrap to QuickTime");
    benchmark::Shutdown();
}
