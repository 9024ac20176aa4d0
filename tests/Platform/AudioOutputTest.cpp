/*
 * Checks the audio outputs through the callback that fills their buffers. The null output is
 * driven by hand with step() or paced by a clock, so its tests need no sound system. The
 * PulseAudio tests share a fixture that starts a private server, and they are skipped where
 * pulseaudio is not installed. A shared frame counter links the test tone to the test body: the
 * callback advances it, and the body reads it to learn how much was rendered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "Platform/Audio/NullAudioOutput.h"
#include "support/PrivatePulseServer.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// A 1 kHz sine at `level`, the same on every channel, continuing across callbacks.
AudioRenderCallback outputTestTone(float level, std::shared_ptr<std::atomic<std::uint64_t>> frames) {
    return [level, frames](std::uint32_t n, std::span<float* const> channels) {
        // fetch_add returns the count before this buffer, so with 256-frame buffers the second
        // call starts at frame 256 and the sine has no phase jump.
        const auto first = frames->fetch_add(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const double t = double(first + i) / 48000.0;
            const float v = level * float(std::sin(2 * std::numbers::pi * 1000 * t));
            for (auto* channel : channels) channel[i] = v;
        }
        return 0;
    };
}

TEST(NullAudioOutput, SteppedCaptureHoldsEveryFrameInterleavedAndFailedCallbacksAreSilent) {
    NullAudioOutput output({48000, 2, 256});
    // Stepping before start() or after stop() returns false.
    EXPECT_FALSE(output.step());
    output.setCapturing(true);
    int call = 0;
    output.start([&](std::uint32_t n, std::span<float* const> channels) {
        ++call;
        for (std::uint32_t i = 0; i < n; ++i) {
            channels[0][i] = float(i);
            channels[1][i] = -float(i);
        }
        // The second call fails after it has filled its buffers, so the silence checked below must
        // come from the output, not from the callback.
        return call == 2 ? -1 : 0;
    });
    ASSERT_TRUE(output.step(100));
    ASSERT_TRUE(output.step());
    const auto capture = output.takeCapture();
    // The 100 frames asked for plus the format's 256, at two samples a frame, make 712 samples.
    ASSERT_EQ(capture.size(), (100 + 256) * 2u);
    EXPECT_EQ(capture[2 * 99], 99.0f);
    EXPECT_EQ(capture[2 * 99 + 1], -99.0f);
    // Index 200 is the first sample of the failed second step, because the first step's 100 stereo
    // frames fill 0 to 199.
    for (std::size_t i = 200; i < capture.size(); ++i) ASSERT_EQ(capture[i], 0.0f);
    output.stop();
    EXPECT_FALSE(output.step());
}

TEST(NullAudioOutput, PacedOutputKeepsRealTimeAndStopsTheCallback) {
    NullAudioOutput output({48000, 1, 480}, NullAudioOutput::Mode::paced);
    auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto begin = std::chrono::steady_clock::now();
    output.start(outputTestTone(0.1f, frames));
    std::this_thread::sleep_for(200ms);
    output.stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const auto played = frames->load();
    // For 200 ms, or 9600 frames, this accepts 4800 to 10560. The low bound leaves room for a
    // loaded machine, the high one for two buffers rendered ahead.
    EXPECT_GE(double(played), 0.5 * seconds * 48000);
    EXPECT_LE(double(played), seconds * 48000 + 2 * 480);
    // Three buffer periods of 10 ms each, enough for a callback that still runs to move the
    // counter.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(frames->load(), played);
}

TEST(NullAudioOutput, ConfigurationChangeGivesNewFactsToTheHandler) {
    NullAudioOutput output({44100, 2, 512});
    EXPECT_EQ(output.facts().sampleRate, 44100);
    std::optional<AudioDeviceFacts> seen;
    // The handler reads facts() itself, so the new facts must be in place before it is called. The
    // check follows without a wait, so the call must also happen within changeConfiguration().
    output.setConfigurationChangeHandler([&] { seen = output.facts(); });
    output.changeConfiguration({7, 1024, 48000, "other"});
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->deviceIndex, 7u);
    EXPECT_EQ(seen->bufferFrames, 1024);
}

class PulseAudioOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::PrivatePulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
        server_ = std::make_unique<testing::PrivatePulseServer>();
        ASSERT_TRUE(server_->running()) << "the private sound server did not start";
    }
    PulseAudioOutputOptions options() const {
        PulseAudioOutputOptions options;
        options.format = {48000, 2, 256};
        options.server = server_->server();
        return options;
    }
    // Outlives the outputs and recordings, which are locals of the test bodies.
    std::unique_ptr<testing::PrivatePulseServer> server_;
};

TEST_F(PulseAudioOutputTest, ToneReachesTheSinkAtItsLevelAndTheFactsAreTheGrantedOnes) {
    auto output = makePulseAudioOutput(options());
    testing::PrivatePulseServer::Recording recording(*server_, "tarvello_a", server_->folder() / "capture.raw");
    std::this_thread::sleep_for(100ms);
    auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    output->start(outputTestTone(0.1f, frames));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (frames->load() < 48000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The counter tells what was rendered, not what was heard, so the last buffers get time to
    // reach the recording.
    std::this_thread::sleep_for(100ms);
    const auto facts = output->facts();
    const auto latency = output->presentationLatency();
    output->stop();
    const auto samples = recording.finish();
    // The wait above also ends at its deadline; this is where a stalled stream fails.
    ASSERT_GE(frames->load(), 48000u);

    ASSERT_TRUE(facts.deviceIndex);
    EXPECT_EQ(facts.sampleRate, 48000);
    ASSERT_TRUE(facts.bufferFrames);
    EXPECT_GE(*facts.bufferFrames, 1);
    EXPECT_EQ(facts.deviceName, "tarvello_a");
    ASSERT_TRUE(latency);
    EXPECT_GT(*latency, 0.0);
    EXPECT_LT(*latency, 0.5);

    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    ASSERT_GT(samples.size(), 48000u);
    // Level 0.1 is 20 * log10(0.1) = -20 dB. A 1 kHz period is 48 samples at 48000 Hz, so sample
    // 12 falls on the crest and the peak equals the level.
    EXPECT_NEAR(20 * std::log10(peak), -20.0, 0.005);
}

TEST_F(PulseAudioOutputTest, NewDefaultSinkMovesTheStreamAndTellsTheHandler) {
    auto output = makePulseAudioOutput(options());
    std::promise<void> changed;
    std::atomic<bool> told{false};
    output->setConfigurationChangeHandler([&] {
        // A second set_value() on the promise would throw, so the exchange lets just the first
        // notice of the new sink through.
        if (output->facts().deviceName == "tarvello_b" && !told.exchange(true)) changed.set_value();
    });
    output->start([](std::uint32_t, std::span<float* const>) { return 0; });
    const auto before = output->facts();
    ASSERT_EQ(before.deviceName, "tarvello_a");
    ASSERT_TRUE(server_->pactl({"load-module", "module-null-sink", "sink_name=tarvello_b", "format=float32le",
                                "rate=48000", "channels=2"}));
    ASSERT_TRUE(server_->pactl({"set-default-sink", "tarvello_b"}));
    ASSERT_EQ(changed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_NE(output->facts().deviceIndex, before.deviceIndex);
    output->stop();
}

TEST_F(PulseAudioOutputTest, UnreachableServerAndBadFormatAreErrors) {
    auto bad = options();
    bad.server = "unix:" + (server_->folder() / "nothing").string();
    bad.connectTimeout = 2s;
    EXPECT_THROW(makePulseAudioOutput(bad), AudioOutputError);
    // Starts again from the reachable server, so the zero channel count is the one thing wrong
    // here.
    auto format = options();
    format.format.channels = 0;
    EXPECT_THROW(makePulseAudioOutput(format), AudioOutputError);
}

}  // namespace
}  // namespace tarvello
