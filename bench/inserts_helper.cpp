// The plug-in render helper's costs. IPC: one block through swh amp (mono) in
// the helper beside the same plug-in run in this process, at 512 and 4096
// frames; the difference is the cost of the round trip. Renders of ten
// minutes of audio, file to file through the whole offline render: swh amp
// (mono) beside the reference renderer lv2apply on the same file, and x42
// fil4 (stereo, its default settings) beside lv2bench running the same
// plug-in over as many frames in blocks of the same size, in process and
// without files (lv2apply refuses fil4, whose atom ports it cannot host).
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <lilv/lilv.h>
#include <nlohmann/json.hpp>

#include "Platform/Process/ChildProcess.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"

namespace {

using namespace tarvello;
// These strings are LV2 URIs, matched exactly. lilv, the helper lookup, lv2apply and lv2bench are
// handed the same ones, so both sides of a comparison run the same plug-in.
constexpr const char* swhAmp = "http://plugin.org.uk/swh-plugins/amp";
constexpr const char* x42Fil4 = "http://gareus.org/oss/lv2/fil4#stereo";
// The tone files, the in-process instance, the helpers and lv2bench's frame count share this rate;
// ten minutes come to 48000 * 600 = 28,800,000 frames.
constexpr int kRate = 48000;
constexpr int kMinutes = 10;

// create_directories accepts a folder that is already there, so callers need not check. Nothing
// here removes the folder, which lets a later run find the tone files again.
std::filesystem::path benchFolder() {
    auto dir = std::filesystem::temp_directory_path() / "tarvello-bench-inserts";
    std::filesystem::create_directories(dir);
    return dir;
}

// Slots and instantiate() take an AudioUnitID, not a URI, so a helper is started just to look the
// codes up and ends with this call. Callers do this before their timed loop.
AudioUnitID codesOf(const std::string& uri) {
    InsertsRenderHelper helper(kRate, 1, 64);
    return identifyPlugin(helper, uri);
}

void BM_BlockInProcess(benchmark::State& state) {
    const auto frames = std::uint32_t(state.range(0));
    LilvWorld* world = lilv_world_new();
    lilv_world_load_all(world);
    LilvNode* uri = lilv_new_uri(world, swhAmp);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    LilvInstance* instance = lilv_plugin_instantiate(plugin, kRate, nullptr);
    float gain = 6;
    std::vector<float> in(frames, 0.25f), out(frames);
    // Ports go by index: 0 is the gain, 1 the input, 2 the output. LV2 plug-ins keep the
    // addresses, not the values, so gain, in and out must stay where they are until the last run;
    // resizing a vector after this would leave a dangling port.
    lilv_instance_connect_port(instance, 0, &gain);
    lilv_instance_connect_port(instance, 1, in.data());
    lilv_instance_connect_port(instance, 2, out.data());
    lilv_instance_activate(instance);
    for (auto _ : state) {
        lilv_instance_run(instance, frames);
        benchmark::DoNotOptimize(out.data());
    }
    // Teardown runs backwards through the setup, with the world last because the node and the
    // plug-in data belong to it.
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    lilv_node_free(uri);
    lilv_world_free(world);
}
BENCHMARK(BM_BlockInProcess)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_BlockThroughHelper(benchmark::State& state) {
    const auto frames = std::uint32_t(state.range(0));
    // 4096 matches the largest frame count registered below. Instantiation, the gain of 6 (the
    // same as in process), activation and the input fill all come before the loop, so only
    // renderBlock is timed.
    InsertsRenderHelper helper(kRate, 1, 4096);
    instantiate(helper, codesOf(swhAmp), "Amp", std::chrono::seconds(30));
    helper.call({{"op", "setPort"}, {"index", 0}, {"symbol", "gain"}, {"value", 6.0}}, std::chrono::seconds(30));
    helper.call({{"op", "activate"}}, std::chrono::seconds(30));
    helper.beginBlocks();
    std::fill(helper.input(0), helper.input(0) + frames, 0.25f);
    for (auto _ : state)
        if (helper.renderBlock(frames, nullptr, std::chrono::seconds(10)) != InsertsRenderHelper::BlockResult::done)
            state.SkipWithError("block failed");
    helper.endBlocks();
}
BENCHMARK(BM_BlockThroughHelper)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

// Gives the sine file for 1 or 2 channels. The static path answers later calls in this process,
// and a file already on disk is reused by later runs. The channel count indexes paths directly, so
// 2 is the highest it can be.
const std::filesystem::path& toneFile(int channels) {
    static std::filesystem::path paths[3];
    auto& path = paths[channels];
    if (!path.empty()) return path;
    path = benchFolder() / ("tone-" + std::to_string(channels) + "ch-" + std::to_string(kMinutes) + "min.wav");
    if (std::filesystem::exists(path)) return path;
    InsertsOutputFile file(path, kRate, channels);
    std::vector<float> block(std::size_t(kRate) * std::size_t(channels));
    for (int second = 0; second < 60 * kMinutes; ++second) {
        // Samples are interleaved: with 2 channels, frame 5 of channel 1 lands at 5 * 2 + 1 = 11.
        // Time counts from the start of the file, not of the block, so the phase runs on across
        // blocks; channel 0 is at 440 Hz, channel 1 at 550 Hz.
        for (int i = 0; i < kRate; ++i)
            for (int c = 0; c < channels; ++c)
                block[std::size_t(i * channels + c)] =
                    0.2f * float(std::sin(2 * M_PI * (440.0 + 110 * c) * (double(second) + double(i) / kRate)));
        file.write(block);
    }
    file.finish();
    return path;
}

// The port values travel inside the slot's serialized state, keyed by port symbol; an empty object
// sets none of them.
void renderFile(benchmark::State& state, const std::string& uri, int channels, const nlohmann::json& ports) {
    const auto& source = toneFile(channels);
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = codesOf(uri);
    slot.name = "Unit";
    slot.stateData = serializeAudioUnitState(nlohmann::json{{"ports", ports}});
    const auto output = benchFolder() / "ours.wav";
    // Files are opened anew for each render and finish() is inside the loop, so file handling
    // counts towards the time. The request holds only pointers to both files, which must outlive
    // the render call.
    for (auto _ : state) {
        InsertsInputFile input(source);
        InsertsOutputFile out(output, kRate, channels);
        InsertsRenderRequest request;
        request.enabled = true;
        request.slots = {slot};
        request.sampleRate = kRate;
        request.channels = channels;
        request.lengthFrames = input.lengthFrames();
        request.input = &input;
        request.output = &out;
        renderFileThroughInserts(request);
        out.finish();
    }
    // Seconds of audio divided by elapsed time: one 600 s render that takes 4 s shows 150.
    state.counters["realtime_x"] =
        benchmark::Counter(60.0 * kMinutes * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ours_SwhAmpMono10min(benchmark::State& state) { renderFile(state, swhAmp, 1, {{"gain", 6.0}}); }
// Wall time is needed because CPU time spent in a child process is not charged to this one. Both
// settings also become part of the benchmark's name, which main() spells out.
BENCHMARK(BM_Ours_SwhAmpMono10min)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_Peer_LV2Apply_SwhAmpMono10min(benchmark::State& state) {
    const auto& source = toneFile(1);
    for (auto _ : state) {
        ChildProcess::Options options;
        // The source file and the gain are those of the render above; starting the process is part
        // of the measured time.
        options.arguments = {"-i", source.string(), "-o", (benchFolder() / "peer.wav").string(), "-c", "gain", "6", swhAmp};
        if (ChildProcess::launch("/usr/bin/lv2apply", options)->wait(std::chrono::minutes(30)) != ChildProcess::Exit{})
            state.SkipWithError("lv2apply failed");
    }
}
BENCHMARK(BM_Peer_LV2Apply_SwhAmpMono10min)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_Ours_Fil4Stereo10min(benchmark::State& state) { renderFile(state, x42Fil4, 2, nlohmann::json::object()); }
BENCHMARK(BM_Ours_Fil4Stereo10min)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_Peer_LV2Bench_Fil4Stereo10min(benchmark::State& state) {
    for (auto _ : state) {
        ChildProcess::Options options;
        // Widening before the multiplication keeps the frame count out of int range trouble should
        // kMinutes grow; at 48 kHz an int would overflow from 746 minutes on.
        options.arguments = {"-b", "4096", "-n", std::to_string(std::int64_t(kRate) * 60 * kMinutes), x42Fil4};
        if (ChildProcess::launch("/usr/bin/lv2bench", options)->wait(std::chrono::minutes(30)) != ChildProcess::Exit{})
            state.SkipWithError("lv2bench failed");
    }
}
BENCHMARK(BM_Peer_LV2Bench_Fil4Stereo10min)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_Peer_LV2Apply_SwhAmpMono10min/iterations:1/real_time", "BM_Ours_SwhAmpMono10min/iterations:1/real_time",
                        "swh amp, 10 min mono, beside lv2apply");
    reporter.printRatio("BM_Peer_LV2Bench_Fil4Stereo10min/iterations:1/real_time", "BM_Ours_Fil4Stereo10min/iterations:1/real_time",
                        "x42 fil4, 10 min stereo, beside lv2bench");
    // These names carry no suffix because the block benchmarks set neither iterations nor real
    // time. A pair is skipped when either half did not run, for instance under a benchmark filter.
    for (const char* frames : {"512", "4096"}) {
        const auto helper = reporter.times.find(std::string("BM_BlockThroughHelper/") + frames);
        const auto local = reporter.times.find(std::string("BM_BlockInProcess/") + frames);
        if (helper != reporter.times.end() && local != reporter.times.end())
            std::printf("IPC overhead per block at %s frames: %.1f us\n", frames, helper->second - local->second);
    }
    benchmark::Shutdown();
}
