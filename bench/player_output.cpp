// The player's real-time costs at 256-frame device buffers. The render
// thread's time per callback: the comparison output mixing two stereo rings
// with a crossfade back and forth, beside a plain copy of the same frames
// (what a device callback costs at the least). The helper's round trips per
// second with 256-frame blocks through a render lane (swh amp, mono), beside
// the same plug-in run in this process: the lane's rate must stay far above
// the 187.5 blocks per second that real time needs. A preparation's admission
// before every block beside a busy thread on the same processor, beside one
// yield of the thread there (what every admission cost before: beside busy
// processes a yield gives the processor away for a time slice).
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <lilv/lilv.h>

#include "Tarvello/Inserts/InsertComparison.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/PostInsertsOutputObservation.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Inserts/PostInsertsSpectrumCapture.h"

namespace {

using namespace tarvello;
constexpr const char* playerAmp = "http://plugin.org.uk/swh-plugins/amp";
constexpr std::uint32_t playerFrames = 256;

std::shared_ptr<InsertComparisonBuffer> fullRing(float level) {
    auto buffer = std::make_shared<InsertComparisonBuffer>(2);
    for (std::size_t i = 0; i < buffer->wet.size(); ++i) buffer->wet[i] = buffer->dry[i] = level;
    buffer->end = insertRingFrames;
    return buffer;
}

void BM_OutputCallback(benchmark::State& state) {
    InsertComparisonClock::Settings settings;
    settings.endFrame = settings.sourceFrames = std::int64_t(1) << 40;
    auto clock = std::make_shared<InsertComparisonClock>(settings);
    InsertComparisonOutput output(clock, 0);
    output.install(fullRing(0.5f), 0);
    output.install(fullRing(0.25f), 1);
    clock->playing = true;
    std::vector<float> left(playerFrames), right(playerFrames);
    std::array<float*, 2> buffers{left.data(), right.data()};
    std::int64_t calls = 0;
    for (auto _ : state) {
        if (clock->cursor.load() + playerFrames > insertRingFrames) clock->cursor = 0;
        if (++calls % 64 == 0) output.requested = output.requested.load() == 0 ? 1 : 0;
        output.render(playerFrames, buffers);
        benchmark::DoNotOptimize(left.data());
    }
}
BENCHMARK(BM_OutputCallback)->Unit(benchmark::kMicrosecond);

// The same callback as the device pulls it: through the output observer,
// which meters every block and writes it into an attached spectrum capture.
void BM_ObservedOutputCallback(benchmark::State& state) {
    InsertComparisonClock::Settings settings;
    settings.endFrame = settings.sourceFrames = std::int64_t(1) << 40;
    auto clock = std::make_shared<InsertComparisonClock>(settings);
    auto output = std::make_shared<InsertComparisonOutput>(clock, 0);
    output->install(fullRing(0.5f), 0);
    output->install(fullRing(0.25f), 1);
    clock->playing = true;
    auto observation =
        std::make_shared<PostInsertsOutputObservation>(std::make_shared<PostInsertsPlayerMetering>(), 2, 48000);
    observation->spectrumCapture()->accepting = true;
    PostInsertsOutputObserverUnit observer(observation, [output](std::uint32_t frames, std::span<float* const> buffers,
                                                                 bool& silent) {
        silent = false;
        return output->render(frames, buffers);
    });
    std::vector<float> left(playerFrames), right(playerFrames);
    std::array<float*, 2> buffers{left.data(), right.data()};
    std::int64_t calls = 0;
    for (auto _ : state) {
        if (clock->cursor.load() + playerFrames > insertRingFrames) clock->cursor = 0;
        if (++calls % 64 == 0) output->requested = output->requested.load() == 0 ? 1 : 0;
        observer.render(playerFrames, buffers, 0);
        benchmark::DoNotOptimize(left.data());
    }
}
BENCHMARK(BM_ObservedOutputCallback)->Unit(benchmark::kMicrosecond);

void BM_PlainCopyCallback(benchmark::State& state) {
    const auto ring = fullRing(0.5f);
    std::vector<float> left(playerFrames), right(playerFrames);
    std::int64_t cursor = 0;
    for (auto _ : state) {
        if (cursor + playerFrames > insertRingFrames) cursor = 0;
        std::memcpy(left.data(), ring->wet.data() + cursor, playerFrames * sizeof(float));
        std::memcpy(right.data(), ring->wet.data() + insertRingFrames + cursor, playerFrames * sizeof(float));
        cursor += playerFrames;
        benchmark::DoNotOptimize(left.data());
    }
}
BENCHMARK(BM_PlainCopyCallback)->Unit(benchmark::kMicrosecond);

void BM_HelperRoundTrip256(benchmark::State& state) {
    InsertsRenderHelper helper(48000, 1, 512);
    instantiate(helper, identifyPlugin(helper, playerAmp), "Amp", std::chrono::seconds(30));
    helper.call({{"op", "activate"}}, std::chrono::seconds(30));
    helper.beginBlocks();
    std::fill(helper.input(0), helper.input(0) + playerFrames, 0.25f);
    for (auto _ : state)
        if (helper.renderBlock(playerFrames, nullptr, std::chrono::seconds(10)) != InsertsRenderHelper::BlockResult::done)
            state.SkipWithError("block failed");
    helper.endBlocks();
    state.counters["round_trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HelperRoundTrip256)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InProcess256(benchmark::State& state) {
    LilvWorld* world = lilv_world_new();
    lilv_world_load_all(world);
    LilvNode* uri = lilv_new_uri(world, playerAmp);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    LilvInstance* instance = lilv_plugin_instantiate(plugin, 48000, nullptr);
    float gain = 0;
    std::vector<float> in(playerFrames, 0.25f), out(playerFrames);
    lilv_instance_connect_port(instance, 0, &gain);
    lilv_instance_connect_port(instance, 1, in.data());
    lilv_instance_connect_port(instance, 2, out.data());
    lilv_instance_activate(instance);
    for (auto _ : state) {
        lilv_instance_run(instance, playerFrames);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["round_trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    lilv_node_free(uri);
    lilv_world_free(world);
}
BENCHMARK(BM_InProcess256)->Unit(benchmark::kMicrosecond);

// Runs `body` on this thread with a busy thread beside it, both on the processor this thread is on.
template <class Body>
void besideABusyThread(benchmark::State& state, Body body) {
    cpu_set_t before;
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    std::atomic<bool> done{false};
    std::thread busy([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        while (!done.load(std::memory_order_relaxed)) {
        }
    });
    body(state);
    done = true;
    busy.join();
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

void BM_AdmissionBesideABusyThread(benchmark::State& state) {
    InsertComparisonClock::Settings settings;
    settings.endFrame = settings.sourceFrames = std::int64_t(1) << 40;
    InsertComparisonClock clock(settings);
    clock.preparationBudget->publish(fullRing(0.5f), 0);  // a playing chain far ahead
    clock.playing = true;
    InsertComparisonBuffer preparing(2);
    besideABusyThread(state, [&](benchmark::State& s) {
        for (auto _ : s) clock.preparationBudget->waitForAdmission(clock, &preparing);
    });
}
BENCHMARK(BM_AdmissionBesideABusyThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_YieldBesideABusyThread(benchmark::State& state) {
    besideABusyThread(state, [](benchmark::State& s) {
        for (auto _ : s) std::this_thread::yield();
    });
}
BENCHMARK(BM_YieldBesideABusyThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_PlainCopyCallback", "BM_OutputCallback", "comparison output beside a plain copy");
    reporter.printRatio("BM_InProcess256", "BM_HelperRoundTrip256/real_time", "helper block beside in process");
    reporter.printRatio("BM_YieldBesideABusyThread/real_time", "BM_AdmissionBesideABusyThread/real_time",
                        "an admission beside a yield, each beside a busy thread");
    benchmark::Shutdown();
}
