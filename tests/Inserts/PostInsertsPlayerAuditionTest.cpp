#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "Inserts/InsertsHostFixtures.h"
#include "Platform/Audio/NullAudioOutput.h"
#include "Tarvello/Inserts/InsertComparisonProducer.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/PostInsertsPlayerAudition.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Inserts/PostInsertsSpectrumCapture.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "support/MediaFixtures.h"
#include "support/PrivatePulseServer.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

double auditionTone(std::int64_t i, double level) {
    return level * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000);
}

class PostInsertsPlayerAuditionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir;
        writeTone("tone.wav", 0.1);
        writeTone("loud.wav", 1.41);  // +3 dBFS: float files may go over full scale
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static void writeTone(const std::string& name, double level) {
        InsertsOutputFile file(*dir_ / name, 48000, 1);
        std::vector<float> samples(96000);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(auditionTone(std::int64_t(i), level));
        file.write(samples);
        file.finish();
    }
    static PostInsertsPlayerAuditionInput input(const std::string& name = "tone.wav") {
        PostInsertsPlayerAuditionInput in;
        in.mainURL = *dir_ / name;
        in.duration = 2.0;
        in.sampleRate = 48000;
        in.channels = 1;
        return in;
    }
    static InsertsConfig gainChain() {
        return testing::chainOf({testing::pluginSlot(std::string(testing::fixtureURI) + "gain", "Gain")});
    }
    // Steps the device until the clock has played `frames`, each step only once the audible ring holds it.
    static void play(NullAudioOutput& device, PostInsertsPlayerAudition& audition, std::int64_t frames) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const auto until = audition.clock()->cursor.load() + frames;
        while (audition.clock()->cursor.load() < until && std::chrono::steady_clock::now() < deadline) {
            const auto cursor = audition.clock()->cursor.load();
            bool ready = true;
            for (int slot = 0; slot < 3; ++slot)
                if (const auto* producerBuffer = audition.output()->slotBuffer(slot))
                    ready = ready && producerBuffer->holdsFrames(cursor, 256);
            if (!ready) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            device.step();
        }
        ASSERT_GE(audition.clock()->cursor.load(), until) << "the chains did not keep up";
    }
    testing::PluginHostEnvironment environment_;
    static testing::TempDir* dir_;
};
testing::TempDir* PostInsertsPlayerAuditionTest::dir_ = nullptr;

TEST(PostInsertsPlayerAuditionPacing, ClockFiguresFollowTheDeviceBuffer) {
    for (auto [buffer, ready, lead] : std::vector<std::tuple<int, int, int>>{
             {256, 512, 1024}, {1024, 1024, 2048}, {3839, 3839, 7678}, {3840, 3840, 7680}, {7680, 7680, 7680}})
        EXPECT_EQ(PostInsertsPlayerAudition::pacingFor(buffer), (std::pair<int, int>{ready, lead})) << buffer;
}

TEST_F(PostInsertsPlayerAuditionTest, UnusableSourceOrDeviceIsRefusedBeforeAnythingRenders) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto three = input();
    three.channels = 3;
    EXPECT_THROW(PostInsertsPlayerAudition::make(three, {}, device, {}), AudioExportError);
    device->changeConfiguration({1, 7681, 48000, "big"});
    EXPECT_THROW(PostInsertsPlayerAudition::make(input(), {}, device, {}), InsertsHostError);
    EXPECT_EQ(device->callbacks(), 0u);
}

TEST_F(PostInsertsPlayerAuditionTest, SwitchingChainsIsSampleAlignedAndADeviceChangeAsksForARebuild) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, {});
    audition->adoptIdentity("A");
    audition->installChain(1, gainChain(), "B");
    device->setCapturing(true);
    audition->start();
    play(*device, *audition, 4096);
    audition->request("B");
    play(*device, *audition, 4096);
    audition->request("A");
    play(*device, *audition, 4096);
    const auto capture = device->takeCapture();
    ASSERT_EQ(capture.size(), 3 * 4096u);
    EXPECT_EQ(audition->output()->dropouts.load(), 0u);
    EXPECT_EQ(audition->output()->audible.load(), 0);
    // Every frame is the source frame at a gain between B's 0.5 and A's 1: a
    // gap or a doubled block would put frames out of step with the source.
    for (std::size_t i = 0; i < capture.size(); ++i) {
        const double source = auditionTone(std::int64_t(i), 0.1);
        if (std::abs(source) < 0.01) continue;
        const double gain = capture[i] / source;
        ASSERT_GE(gain, 0.5 - 1e-4) << i;
        ASSERT_LE(gain, 1.0 + 1e-4) << i;
    }
    EXPECT_NEAR(capture[6000] / auditionTone(6000, 0.1), 0.5, 1e-4);  // B alone
    EXPECT_NEAR(capture[10000] / auditionTone(10000, 0.1), 1.0, 1e-4);

    std::atomic<int> told{0};
    audition->setOnDeviceChange([&] { ++told; });
    device->changeConfiguration(device->facts());  // nothing changed
    EXPECT_FALSE(audition->needsRebuild());
    auto facts = device->facts();
    facts.deviceIndex = 9;
    device->changeConfiguration(facts);
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(audition->needsRebuild());
    EXPECT_THROW(audition->start(), InsertsHostError);
    audition->shutdown();
    audition->shutdown();
}

TEST_F(PostInsertsPlayerAuditionTest, SeekAndPendingStateKeepTheChainsInStep) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, {});
    audition->adoptIdentity("A", 3);
    audition->installChain(1, gainChain(), "B");
    audition->applyParameterRevisions({{"A", 3}, {"B", 7}});
    EXPECT_TRUE(audition->isHealthy("B"));
    EXPECT_FALSE(audition->isHealthy("C"));
    audition->start();
    play(*device, *audition, 2048);

    // While B's plug-ins are being changed, asking for B keeps A audible.
    audition->setStatePending(true, "B");
    audition->request("B");
    play(*device, *audition, 1024);
    EXPECT_EQ(audition->output()->audible.load(), 0);
    EXPECT_EQ(audition->output()->firstTransitionFrame.load(), -1);

    // A seek rebuilds clock, output and producers and plays on from there,
    // with the chain asked for selected at once.
    audition->seek(1.0);
    EXPECT_TRUE(audition->isPlaying());
    EXPECT_EQ(audition->clock()->origin, 48000);
    device->setCapturing(true);
    play(*device, *audition, 1024);
    audition->setStatePending(false, "B");
    play(*device, *audition, 2048);
    EXPECT_EQ(audition->output()->audible.load(), 1);
    const auto capture = device->takeCapture();
    ASSERT_EQ(capture.size(), 3072u);
    for (std::size_t i : {100u, 3000u})
        EXPECT_NEAR(capture[i] / auditionTone(48000 + std::int64_t(i), 0.1), 0.5, 1e-4) << i;
    EXPECT_EQ(audition->output()->dropouts.load(), 0u);
}

TEST_F(PostInsertsPlayerAuditionTest, LimiterKeepsThePlayedTruePeakUnderTheCeiling) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    PostInsertsPlayerAudition::Options options;
    options.ceilingDBTP = -1.0;
    auto audition = PostInsertsPlayerAudition::make(input("loud.wav"), testing::chainOf({}), device, options);
    const auto& spectrum = audition->spectrumCapture();
    ASSERT_TRUE(spectrum);
    spectrum->accepting = true;
    device->setCapturing(true);
    audition->start();
    play(*device, *audition, 48000);
    const auto capture = device->takeCapture();
    // The spectrum's ring holds what the device was handed, with the time it is heard.
    const auto published = spectrum->published.load();
    ASSERT_EQ(published, std::int64_t(capture.size()));
    std::vector<float> heard(1024);
    const auto window = spectrum->read(published, 1024, heard.data(), 1024);
    ASSERT_TRUE(window && window->presentationTime);
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), capture.end() - 1024));
    InsertsOutputFile file(*dir_ / "limited.wav", 48000, 1);
    file.write(capture);
    file.finish();
    const auto loudness = testing::ffmpegLoudness(*dir_ / "limited.wav");
    ASSERT_TRUE(loudness);
    EXPECT_LE(loudness->truePeakDBTP, -1.0 + 0.05);
    EXPECT_GT(loudness->truePeakDBTP, -3.0);
    EXPECT_GT(audition->metering()->takeSnapshot().peakAll, 0.5f);
}

class PostInsertsPlayerAuditionOnPulse : public PostInsertsPlayerAuditionTest {
protected:
    void SetUp() override {
        if (!testing::PrivatePulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
        server_ = std::make_unique<testing::PrivatePulseServer>();
        ASSERT_TRUE(server_->running());
    }
    std::shared_ptr<AudioOutput> pulse() const {
        PulseAudioOutputOptions options;
        options.format = {48000, 2, 256};  // the mono source on both sides of the sink
        options.server = server_->server();
        return makePulseAudioOutput(options);
    }
    // Plays the input through `chain` to the sink and returns the recorded peak in dBFS.
    double recordedPeak(const InsertsConfig& chain) {
        auto output = pulse();
        auto audition = PostInsertsPlayerAudition::make(input(), chain, output, {});
        testing::PrivatePulseServer::Recording recording(*server_, "tarvello_a", server_->folder() / "capture.raw");
        std::this_thread::sleep_for(100ms);
        audition->start();
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (audition->clock()->cursor.load() < 48000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        audition->shutdown();
        const auto samples = recording.finish();
        float peak = 0;
        for (float s : samples) peak = std::max(peak, std::abs(s));
        return 20 * std::log10(peak);
    }
    std::unique_ptr<testing::PrivatePulseServer> server_;
};

TEST_F(PostInsertsPlayerAuditionOnPulse, ToneReachesTheSinkThroughAnEmptyChainAndThroughTheGainChain) {
    EXPECT_NEAR(recordedPeak(testing::chainOf({})), -20.0, 0.005);
    EXPECT_NEAR(recordedPeak(gainChain()), -20.0 + 20 * std::log10(0.5), 0.005);
}

TEST_F(PostInsertsPlayerAuditionOnPulse, ANewDefaultSinkAsksForARebuild) {
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), pulse(), {});
    std::promise<void> changed;
    std::atomic<bool> once{false};
    audition->setOnDeviceChange([&] {
        if (!once.exchange(true)) changed.set_value();
    });
    audition->start();
    ASSERT_TRUE(server_->pactl({"load-module", "module-null-sink", "sink_name=tarvello_b", "format=float32le",
                                "rate=48000", "channels=2"}));
    ASSERT_TRUE(server_->pactl({"set-default-sink", "tarvello_b"}));
    ASSERT_EQ(changed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(audition->needsRebuild());
    audition->shutdown();
}

}  // namespace
}  // namespace tarvello
