// Laying a mix into a picture without re-encoding it, beside the ffmpeg
// command line doing the same: a two-minute 1080p25 ProRes 422 movie and a
// 24-bit stereo WAV into a QuickTime movie (picture copied, sound as 24-bit
// PCM). Prints the time ratio after the runs.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Media/FloatSoundOutput.h"
#include "Platform/Media/MovieFile.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

fs::path benchFolder() { return bench::keptFolder("tarvello-bench-mux"); }

bool ffmpeg(std::vector<std::string> arguments) { return bench::runFFmpegQuietly(benchFolder(), std::move(arguments)); }

fs::path made(const char* name, const std::vector<std::string>& arguments) {
    return bench::madeByFFmpeg(benchFolder(), name, arguments);
}

const fs::path& picture() {
    static const fs::path path =
        made("prores-1080p25-120s.mov", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=120", "-c:v",
                                         "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le"});
    return path;
}

const fs::path& mix() {
    static const fs::path path = made("mix-120s.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=120",
                                                       "-ac", "2", "-c:a", "pcm_s24le"});
    return path;
}

void BM_TarvelloMux(benchmark::State& state) {
    const auto output = benchFolder() / "ours.mov";
    // The sources are made before the clock runs.
    picture();
    mix();
    for (auto _ : state) {
        fs::remove(output);
        auto pictureFile = MovieFile::open(picture());
        auto soundFile = MovieFile::open(mix());
        const MediaTrack& video = *pictureFile->tracksOf(TrackKind::video).front();
        const MediaTrack& audio = *soundFile->tracksOf(TrackKind::audio).front();
        PassthroughMuxer::RunRequest request;
        auto& setUp = request.setUp;
        setUp.pictureAsset = pictureFile.get();
        setUp.audioAsset = soundFile.get();
        setUp.videoOutputCandidates = {MovieReader::trackOutput(video.index)};
        setUp.videoFormatHint = pictureFile->format(video.index);
        setUp.audioOutput = std::make_shared<FloatSoundOutput>(audio.index);
        setUp.outputURL = output;
        setUp.audioSampleRate = audio.sampleRate;
        setUp.audioChannels = audio.channels;
        MediaIO::withSession(2, {}, [&](MediaIO::Session& session) { PassthroughMuxer::runMux(session, request); });
    }
}

void BM_FFmpegMux(benchmark::State& state) {
    const auto output = benchFolder() / "peer.mov";
    picture();
    mix();
    for (auto _ : state)
        if (!ffmpeg({"-i", picture().string(), "-i", mix().string(), "-map", "0:v", "-map", "1:a", "-c:v", "copy",
                     "-c:a", "pcm_s24le", output.string()}))
            state.SkipWithError("ffmpeg failed");
}

BENCHMARK(BM_TarvelloMux)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FFmpegMux)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_FFmpegMux/iterations:3/real_time", "BM_TarvelloMux/iterations:3/real_time",
                        "2-minute 1080p25 ProRes 422 with a 24-bit stereo WAV laid in");
    benchmark::Shutdown();
}
