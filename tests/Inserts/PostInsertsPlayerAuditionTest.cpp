/*
 * Plays a generated tone through the audition player and checks the samples that come out, frame
 * by frame. A null device is stepped by hand, so the test decides when each block is taken, while
 * the chains are rendered ahead into one buffer per slot. The clock holds an origin in the source
 * and a cursor of frames played since then, and the output mixes whichever slot is audible.
 * Identities such as "A" and "B" name chains, and a changed chain may live in a second slot until
 * the old one is retired. The last tests repeat the basics on a real PulseAudio server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <numbers>
#include <thread>

#include "Inserts/InsertsHostFixtures.h"
#include "Platform/Audio/NullAudioOutput.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Inserts/InsertComparisonProducer.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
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

// The tone is 1 kHz at 48000 frames a second, so one period is 48 frames. Because a value depends
// on the frame number alone, a test can work out what any captured frame should hold.
double auditionTone(std::int64_t i, double level) {
    return level * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000);
}

class PostInsertsPlayerAuditionTest : public ::testing::Test {
protected:
    // The tone files are written once and shared by the tests of this suite, which only read them.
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
        // 96000 frames at 48000 a second make two seconds, the duration that the input description
        // below states.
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
        return testing::chainOf({testing::pluginSlot(testing::fixturePluginURI("gain"), "Gain")});
    }
    // Steps the device until the clock has played `frames`, each step only once the audible ring holds it.
    static void play(NullAudioOutput& device, PostInsertsPlayerAudition& audition, std::int64_t frames) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The cursor moves in whole device blocks, so a count that is not a multiple of 256 is
        // overshot: 48000 frames take 188 steps, or 48128 frames.
        const auto until = audition.clock()->cursor.load() + frames;
        while (audition.clock()->cursor.load() < until && std::chrono::steady_clock::now() < deadline) {
            const auto cursor = audition.clock()->cursor.load();
            bool ready = true;
            // Every occupied slot has to be ready, not just the audible one, since a requested
            // switch may need another slot in the very next block. The output is fetched anew in
            // each round and empty slots are passed over.
            for (int slot = 0; slot < 3; ++slot)
                if (const auto* producerBuffer = audition.output()->slotBuffer(slot))
                    ready = ready && producerBuffer->holdsFrames(cursor, 256);
            if (!ready) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // The device has no timing of its own here. Stepping it before the rings are filled
            // would count dropouts that say nothing about the player.
            device.step();
        }
        // This assertion leaves only this helper, so the code after a call to it still runs, such
        // as the joining of a thread.
        ASSERT_GE(audition.clock()->cursor.load(), until) << "the chains did not keep up";
    }
    // A member of the fixture and not of the suite, so it is set up again for each test, before
    // the test body.
    testing::PluginHostEnvironment environment_;
    static testing::TempDir* dir_;
};
testing::TempDir* PostInsertsPlayerAuditionTest::dir_ = nullptr;

TEST(PostInsertsPlayerAuditionPacing, ClockFiguresFollowTheDeviceBuffer) {
    // The rows fit one rule: ready is the buffer but at least 512, and lead is twice that but at
    // most 7680. A buffer of 256 gives 512 and 1024, 3839 gives 3839 and 7678, and 7680 already
    // meets the cap.
    for (auto [buffer, ready, lead] : std::vector<std::tuple<int, int, int>>{
             {256, 512, 1024}, {1024, 1024, 2048}, {3839, 3839, 7678}, {3840, 3840, 7680}, {7680, 7680, 7680}})
        EXPECT_EQ(PostInsertsPlayerAudition::pacingFor(buffer), (std::pair<int, int>{ready, lead})) << buffer;
}

TEST_F(PostInsertsPlayerAuditionTest, UnusableSourceOrDeviceIsRefusedBeforeAnythingRenders) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto three = input();
    three.channels = 3;
    EXPECT_THROW(PostInsertsPlayerAudition::make(three, {}, device, {}), AudioExportError);
    // 7681 is one frame above the largest buffer in the pacing table.
    device->changeConfiguration({1, 7681, 48000, "big"});
    EXPECT_THROW(PostInsertsPlayerAudition::make(input(), {}, device, {}), InsertsHostError);
    // The device has not been asked for a single block, so both refusals came before playback was
    // set up.
    EXPECT_EQ(device->callbacks(), 0u);
}

TEST_F(PostInsertsPlayerAuditionTest, SwitchingChainsIsSampleAlignedAndADeviceChangeAsksForARebuild) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, {});
    audition->adoptIdentity("A");
    // B is installed while A is audible, and goes into a slot of its own. It can then be switched
    // to without loading anything.
    audition->installChain(gainChain(), "B");
    device->setCapturing(true);
    audition->start();
    play(*device, *audition, 4096);
    audition->request("B");
    play(*device, *audition, 4096);
    audition->request("A");
    play(*device, *audition, 4096);
    const auto capture = device->takeCapture();
    // Three plays of 4096 frames: A up to frame 4095, B requested from 4096 on, and A again from
    // 8192 on.
    ASSERT_EQ(capture.size(), 3 * 4096u);
    EXPECT_EQ(audition->output()->dropouts.load(), 0u);
    EXPECT_EQ(audition->output()->audible.load(), 0);
    // Every frame is the source frame at a gain between B's 0.5 and A's 1: a
    // gap or a doubled block would put frames out of step with the source.
    for (std::size_t i = 0; i < capture.size(); ++i) {
        const double source = auditionTone(std::int64_t(i), 0.1);
        // Near the zero crossings the quotient says little about the gain, so those frames are
        // left out.
        if (std::abs(source) < 0.01) continue;
        const double gain = capture[i] / source;
        // During a crossfade the gain may lie anywhere between the two chains, so only the limits
        // are tested here.
        ASSERT_GE(gain, 0.5 - 1e-4) << i;
        ASSERT_LE(gain, 1.0 + 1e-4) << i;
    }
    // Frame 6000 comes 1904 frames after the request for B, and frame 10000 comes 1808 after the
    // return to A. Both lie well past the crossfade.
    EXPECT_NEAR(capture[6000] / auditionTone(6000, 0.1), 0.5, 1e-4);  // B alone
    EXPECT_NEAR(capture[10000] / auditionTone(10000, 0.1), 1.0, 1e-4);

    std::atomic<int> told{0};
    audition->setOnDeviceChange([&] { ++told; });
    // Reporting the same facts again is not a change, so neither the handler nor the rebuild flag
    // may react.
    device->changeConfiguration(device->facts());  // nothing changed
    EXPECT_FALSE(audition->needsRebuild());
    auto facts = device->facts();
    facts.deviceIndex = 9;
    device->changeConfiguration(facts);
    // Read straight after the change without waiting, so the handler has already run when the
    // device call returns.
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(audition->needsRebuild());
    EXPECT_THROW(audition->start(), AudioExportError);
    // A second shutdown has to be harmless.
    audition->shutdown();
    audition->shutdown();
}

TEST_F(PostInsertsPlayerAuditionTest, SeekIsClampedIntoTheSourceOrTheLoopAndLoopPassesAreCounted) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    PostInsertsPlayerAudition::Options options;
    options.startTime = 0.1;
    options.loop = PostInsertsPlayerLoopRegion{0.5, 1.0};
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, options);
    // Loop times are turned into frames without regard to the source: 10 to 12 seconds gives
    // 480000 to 576000, although the file ends at 96000.
    EXPECT_EQ(PostInsertsPlayerAudition::loopFrames({0.5, 1.0}, 48000), (InsertSourceRange{24000, 48000}));
    EXPECT_EQ(PostInsertsPlayerAudition::loopFrames({10, 12}, 48000), (InsertSourceRange{480000, 576000}));
    // Before the loop's start the position is not moved and no pass counts.
    EXPECT_DOUBLE_EQ(audition->positionAndDuration().first, 0.1);
    EXPECT_EQ(audition->completedLoopPasses(), 0);
    // A seek before the loop lands on its start. One past the end is first brought back to the
    // end, frame 48000, which wraps to the start as one completed pass. That is why 1.5 and 1.0
    // give the same result: the loop's end does not belong to it.
    for (auto [to, expected, passes] : std::vector<std::tuple<double, double, int>>{
             {0.1, 0.5, 0}, {0.75, 0.75, 0}, {1.5, 0.5, 1}, {1.0, 0.5, 1}}) {
        audition->seek(to);
        EXPECT_DOUBLE_EQ(audition->positionAndDuration().first, expected) << to;
        EXPECT_EQ(audition->completedLoopPasses(), passes) << to;
    }
    audition->seek(0.5);
    // The cursor counts from the origin, which the seek put at frame 24000. 60000 played frames
    // are two loops of 24000 plus 12000, so the position is frame 36000, or 0.75 seconds, after
    // two passes.
    audition->clock()->cursor = 60000;
    EXPECT_DOUBLE_EQ(audition->positionAndDuration().first, 0.75);
    EXPECT_EQ(audition->completedLoopPasses(), 2);

    audition->setLoop(std::nullopt);
    for (auto [to, expected] : std::vector<std::pair<double, double>>{{-3, 0}, {1.25, 1.25}, {100, 2.0}}) {
        audition->seek(to);
        EXPECT_DOUBLE_EQ(audition->positionAndDuration().first, expected) << to;
        EXPECT_EQ(audition->completedLoopPasses(), 0);
    }
    // Values that are not finite are ignored, not clamped: minus infinity does not go to 0, and
    // the position stays at the 2.0 of the last seek.
    audition->seek(std::nan(""));
    audition->seek(-std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(audition->positionAndDuration().first, 2.0);
    EXPECT_DOUBLE_EQ(audition->playableDuration(), 2.0);
    EXPECT_FALSE(audition->isPlaying());
    // Stopping is final. A later start throws, and a later seek leaves the position where it was.
    audition->stop();
    EXPECT_THROW(audition->start(), AudioExportError);
    audition->seek(0.5);
    EXPECT_DOUBLE_EQ(audition->positionAndDuration().first, 2.0);
}

TEST_F(PostInsertsPlayerAuditionTest, PlaybackEndsByItselfAndASeekFromTheEndResumes) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, {});
    // 0.01 seconds, or 480 frames, are left, so the end falls inside the second block of 256.
    audition->seek(1.99);
    audition->start();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (audition->isPlaying() && std::chrono::steady_clock::now() < deadline) {
        device->step();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(audition->isPlaying());
    // Reaching the end stops the clock but does not withdraw the wish to play. That wish is what
    // lets the seek below resume without another start.
    EXPECT_TRUE(audition->wantsPlayback());
    EXPECT_DOUBLE_EQ(audition->positionAndDuration().first, 2.0);

    // Nothing is left before the end: the first callback stops the clock again, silently.
    device->setCapturing(true);
    audition->start();
    EXPECT_TRUE(audition->isPlaying());
    device->step();
    EXPECT_FALSE(audition->isPlaying());
    for (const float sample : device->takeCapture()) ASSERT_EQ(sample, 0.0f);

    audition->seek(0.5);
    EXPECT_TRUE(audition->isPlaying());
    // This seek returns with its rebuild finished, unlike the repositioning calls tested further
    // down.
    EXPECT_FALSE(audition->isReplacing());
    play(*device, *audition, 512);
    EXPECT_NEAR(audition->positionAndDuration().first, 0.5 + 512.0 / 48000, 1e-9);
    // A pause does withdraw the wish, so the next seek moves the position and stays silent.
    audition->pause();
    EXPECT_FALSE(audition->wantsPlayback());
    audition->seek(1.0);
    EXPECT_FALSE(audition->isPlaying());
}

TEST_F(PostInsertsPlayerAuditionTest, StartFromPauseBeginsOnTheRequestedChainWithoutACrossfade) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, {});
    audition->adoptIdentity("A");
    // Both chains are empty, so the gains set below are the only difference between them, and the
    // captured level tells which one is playing.
    audition->installChain(testing::chainOf({}), "B");
    audition->applyGains({{"A", 1.0f}, {"B", 0.5f}});
    audition->start();
    play(*device, *audition, 1024);
    audition->pause();
    audition->request("B");
    device->setCapturing(true);
    audition->start();
    play(*device, *audition, 256);
    const auto capture = device->takeCapture();
    ASSERT_EQ(capture.size(), 256u);
    EXPECT_EQ(audition->output()->audible.load(), 1);
    // Playback goes on at source frame 1024, where the pause left it. The first sample is already
    // at 0.5, which a fade from A would not allow.
    for (std::size_t i = 0; i < capture.size(); ++i)
        ASSERT_NEAR(capture[i], 0.5 * auditionTone(std::int64_t(1024 + i), 0.1), 1e-5) << i;
}

TEST_F(PostInsertsPlayerAuditionTest, SlotsAreTakenRetiredAndReusedAndBindingsFollowTheLatestSlots) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, {});
    audition->adoptIdentity("A");
    const auto b = gainChain();
    EXPECT_EQ(audition->installChain(b, "B"), 1);
    // Only the state differs: the running slot is kept.
    auto restated = b;
    restated.slots[0].stateData = std::vector<std::uint8_t>{1, 2, 3};
    EXPECT_EQ(audition->installChain(restated, "B"), 1);
    const auto editedA = gainChain();
    // Slot 0 still plays the first version of A, so the new version takes the last free slot.
    EXPECT_EQ(audition->installChain(editedA, "A"), 2);
    EXPECT_EQ(audition->occupiedSlots(), (std::vector<int>{0, 1, 2}));
    const auto live = audition->liveBindings();
    // Slot 0 has an empty chain and is superseded, which leaves the unit of B in slot 1 and that
    // of the new A in slot 2, in this order.
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].slotID, b.slots[0].id);
    EXPECT_EQ(live[1].slotID, editedA.slots[0].id);
    // An identity that is not installed is passed over without an error.
    ASSERT_EQ(audition->liveBindings({"A", "C"}).size(), 1u);
    EXPECT_EQ(audition->liveBindings({"A"})[0].name, "Gain");
    // What is audible and what is latest differ at this point: A is still heard from slot 0, which
    // has no units.
    EXPECT_TRUE(audition->audibleBindings().empty());
    EXPECT_EQ(audition->audibleIdentity(), "A");

    // Paused, the requested slot is taken at once and the superseded one retired.
    audition->request("A");
    audition->retireSuperseded({"A", "B"});
    EXPECT_EQ(audition->output()->audible.load(), 2);
    EXPECT_EQ(audition->occupiedSlots(), (std::vector<int>{1, 2}));
    EXPECT_EQ(audition->audibleBindings().size(), 1u);
    // Slot 0 has just been freed by the retirement and is the first to be used again.
    EXPECT_EQ(audition->installChain(testing::chainOf({}), "B"), 0);
    // All three taken: the superseded B in slot 1 makes room for the next edit of A.
    EXPECT_EQ(audition->installChain(testing::chainOf({}), "A"), 1);
    EXPECT_EQ(audition->occupiedSlots(), (std::vector<int>{0, 1, 2}));
    audition->request("A");
    // A now names slot 1, its newest version. The older one in slot 2 is no longer what a request
    // leads to.
    EXPECT_EQ(audition->output()->requested.load(), 1);
    // A request for an unknown identity falls back to the audible slot, so no switch is left
    // waiting.
    audition->request("nobody");
    EXPECT_EQ(audition->output()->requested.load(), audition->output()->audible.load());
    audition->retireSlot(2);
    // Retiring a slot that is already empty changes nothing.
    audition->retireSlot(2);
    EXPECT_EQ(audition->occupiedSlots(), (std::vector<int>{0, 1}));

    // A gain that is not a number becomes 1, and a negative one becomes 0. A is in slot 1 and B in
    // slot 0 by now.
    audition->applyGains({{"A", std::nanf("")}, {"B", -0.2f}});
    EXPECT_EQ(audition->output()->slotBuffer(1)->gain.load(), 1.0f);
    EXPECT_EQ(audition->output()->slotBuffer(0)->gain.load(), 0.0f);
    // Gains above 1, infinity included, are held at 1, so these gains can lower a chain but not
    // raise it.
    for (auto [given, stored] : std::vector<std::pair<float, float>>{
             {1.5f, 1.0f}, {std::numeric_limits<float>::infinity(), 1.0f}, {0.5f, 0.5f}, {1.0f, 1.0f}}) {
        audition->applyGains({{"B", given}});
        EXPECT_EQ(audition->output()->slotBuffer(0)->gain.load(), stored) << given;
        EXPECT_EQ(audition->output()->slotBuffer(1)->gain.load(), 1.0f);
    }

    EXPECT_TRUE(audition->isReady("A"));
    audition->setStatePending(true, "A");
    EXPECT_FALSE(audition->isReady("A"));
    audition->setStatePending(false, "A");
    audition->applyParameterRevisions({{"A", 4}});
    // The producer may catch up with revision 4 at any moment, so either answer is allowed. What
    // must not happen is a chain called ready while the first block in its buffer is of an older
    // generation.
    EXPECT_FALSE(audition->isReady("A") && audition->output()->slotBuffer(1)->generations[0].load() < 4);
    EXPECT_FALSE(audition->isReady("nobody"));
    EXPECT_FALSE(audition->producerFailure());
}

TEST_F(PostInsertsPlayerAuditionTest, AUnitReportingANewLatencyMarksTheTimingWhichIsThenReadAgain) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    // A delay of 480 frames is 0.01 seconds at 48000.
    const auto delayed = testing::chainOf(
        {testing::pluginSlot(std::string(testing::fixtureURI) + "latency", "Delay", {{"delay", 480.0}})});
    auto audition = PostInsertsPlayerAudition::make(input(), delayed, device, {});
    audition->adoptIdentity("A");
    audition->start();
    play(*device, *audition, 2048);
    EXPECT_FALSE(audition->timingDirty()->value.load());
    EXPECT_NEAR(audition->latencySeconds(), 0.01, 1e-9);
    // The unit changes its latency as an open editor would make it.
    auto* helper = audition->liveBindings().at(0).unit->helper;
    {
        // The producer renders through the same helper, so the port is changed while this turn is
        // held, and block mode is ended first if it is on. The inner scope gives the turn back
        // before playback continues, which would otherwise wait for it.
        const auto turn = helper->turn();
        if (helper->inBlocks()) helper->endBlocks();
        helper->call({{"op", "setPort"}, {"index", 0}, {"symbol", "delay"}, {"value", 960.0}}, 5s);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The new latency becomes known through the blocks rendered after the change, so playback has
    // to go on until the flag is set.
    while (!audition->timingDirty()->value.load() && std::chrono::steady_clock::now() < deadline) {
        play(*device, *audition, 256);
    }
    ASSERT_TRUE(audition->timingDirty()->value.load());
    // Without force the timing is read because the flag is set. Reading clears the flag and gives
    // 960 frames, or 0.02 seconds.
    audition->refreshTiming(false);
    EXPECT_FALSE(audition->timingDirty()->value.load());
    EXPECT_NEAR(audition->latencySeconds(), 0.02, 1e-9);
}

TEST_F(PostInsertsPlayerAuditionTest, SlotZeroPlaysTheUnitsOfLiveBindingsWithoutLoadingThemAgain) {
    auto firstDevice = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto first = PostInsertsPlayerAudition::make(input(), gainChain(), firstDevice, {});
    const auto bindings = first->liveBindings();
    ASSERT_EQ(bindings.size(), 1u);
    PostInsertsPlayerAudition::Options options;
    options.bindings = bindings;
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    // The chain given is not loaded: slot 0 plays the bound gain unit.
    auto second = PostInsertsPlayerAudition::make(input(), gainChain(), device, options);
    ASSERT_EQ(second->liveBindings().size(), 1u);
    // The same helper pointer means the same loaded unit, not a second copy of the plug-in.
    EXPECT_EQ(second->liveBindings()[0].unit->helper, bindings[0].unit->helper);
    EXPECT_EQ(second->liveBindings()[0].slotID, bindings[0].slotID);
    first.reset();  // the old audition goes; its units play on in the new one
    device->setCapturing(true);
    second->start();
    play(*device, *second, 4096);
    float peak = 0;
    for (float sample : device->takeCapture()) peak = std::max(peak, std::abs(sample));
    // The tone's 0.1 at half gain gives 0.05. A lost unit would leave 0.1.
    EXPECT_NEAR(peak, 0.05f, 1e-4f);
    auto stereo = input();
    stereo.channels = 2;
    // These units were set up for one channel, so they cannot be taken over by a player with two.
    options.bindings = second->liveBindings();
    EXPECT_THROW(PostInsertsPlayerAudition::make(stereo, {}, std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 2, 256}),
                                                 options),
                 InsertsHostError);
}

TEST_F(PostInsertsPlayerAuditionTest, AChainThatFailsWhileBufferingLeavesTheSlotsAsTheyWere) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, {});
    audition->adoptIdentity("A");
    const auto broken =
        testing::chainOf({testing::pluginSlot(std::string(testing::fixtureURI) + "nan", "Broken")});
    try {
        audition->installChain(broken, "B");
        // Reached only if no exception came; the failure is then recorded here and the handler
        // below is skipped.
        FAIL() << "a chain putting out NaN was installed";
    } catch (const InsertsHostError& error) {
        // The producer's own account, not the generic one.
        EXPECT_NE(std::string(error.what()).find("invalid signal at Fixture NaN"), std::string::npos) << error.what();
    }
    // The slot prepared for B has been given back and A is untouched.
    EXPECT_EQ(audition->occupiedSlots(), (std::vector<int>{0}));
    EXPECT_EQ(audition->output()->slotBuffer(1), nullptr);
    EXPECT_FALSE(audition->isHealthy("B"));
    // After a stop an install counts as cancelled, which callers can tell apart from a chain that
    // failed.
    audition->stop();
    EXPECT_THROW(audition->installChain(gainChain(), "B"), CancellationError);
}

TEST_F(PostInsertsPlayerAuditionTest, TimingIsReadAgainOnlyWhenForcedOrReportedAndMovesTheEnd) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, {});
    audition->adoptIdentity("A");
    audition->installChain(gainChain(), "B");
    const auto end = audition->clock()->endFrame.load();
    EXPECT_EQ(end, 96000);
    // A wrong end frame serves as a marker: it stays as long as the timing is not read, and a
    // reading puts 96000 back.
    audition->clock()->endFrame = 1;
    audition->refreshTiming(false);
    EXPECT_EQ(audition->clock()->endFrame.load(), 1);
    audition->timingDirty()->value = true;
    audition->refreshTiming(false);
    EXPECT_FALSE(audition->timingDirty()->value.load());
    EXPECT_EQ(audition->clock()->endFrame.load(), end);
    // The chain in slot 1 keeps rendering through its helper while its timing is read.
    audition->start();
    std::atomic<bool> done{false};
    // Timing is read over and over while the producer renders through the same helper. Two uses
    // that got in each other's way would show up as a stalled play, a wrong end or a producer
    // failure.
    std::thread reader([&] {
        while (!done.load()) audition->refreshTiming(true);
    });
    play(*device, *audition, 4096);
    // The reader has to see the flag before it can be joined.
    done = true;
    reader.join();
    EXPECT_EQ(audition->clock()->endFrame.load(), end);
    EXPECT_FALSE(audition->producerFailure());
    audition->pause();
    audition->stop();
    // Once stopped, even a forced refresh leaves the marker alone.
    audition->clock()->endFrame = 1;
    audition->refreshTiming(true);
    EXPECT_EQ(audition->clock()->endFrame.load(), 1);
}

TEST_F(PostInsertsPlayerAuditionTest, ANewInputPlaysFromItsStartAndStaleChainsAreRenderedAgain) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    PostInsertsPlayerAudition::Options options;
    options.loop = PostInsertsPlayerLoopRegion{0.5, 1.0};
    options.startTime = 0.75;
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, options);
    audition->adoptIdentity("A", 2);
    auto other = input();
    other.sampleRate = 44100;
    // Rate and channel count are fixed for the life of a player. A refused input leaves the
    // position at 0.75, as checked below.
    EXPECT_THROW(audition->replaceInput(other), AudioExportError);
    other = input();
    other.channels = 2;
    EXPECT_THROW(audition->replaceInput(other), AudioExportError);
    EXPECT_DOUBLE_EQ(audition->positionAndDuration().first, 0.75);

    const auto serial = audition->preparationSerial();
    audition->start();
    audition->replaceInput(input("loud.wav"), true);
    // The serial goes up when new audio is prepared, and the loop and the old position go with the
    // old input.
    EXPECT_GT(audition->preparationSerial(), serial);
    EXPECT_FALSE(audition->loop());
    EXPECT_FALSE(audition->isPlaying());
    EXPECT_DOUBLE_EQ(audition->positionAndDuration().first, 0.0);
    device->setCapturing(true);
    audition->start();
    play(*device, *audition, 512);
    const auto capture = device->takeCapture();
    ASSERT_EQ(capture.size(), 512u);
    // Samples up to 1.41 arrive unclipped, since no ceiling is set here. Because they follow the
    // tone from frame 0, none of the old input's buffered audio is left.
    for (std::size_t i = 0; i < capture.size(); ++i)
        ASSERT_NEAR(capture[i], auditionTone(std::int64_t(i), 1.41), 1e-4) << i;
    audition->pause();

    // A new revision makes the buffered audio stale; re-priming renders it
    // again, but never while a state change is pending.
    audition->applyParameterRevisions({{"A", 3}});
    EXPECT_FALSE(audition->isReady("A"));
    audition->setStatePending(true, "A");
    // The buffer's address shows whether the slot was rendered again: it stays the same while the
    // state is pending and changes afterwards.
    const auto* pending = audition->output()->slotBuffer(0);
    audition->reprimeStaleProducers();
    EXPECT_EQ(audition->output()->slotBuffer(0), pending);
    audition->setStatePending(false, "A");
    audition->reprimeStaleProducers();
    EXPECT_NE(audition->output()->slotBuffer(0), pending);
    EXPECT_TRUE(audition->isReady("A"));
    // The new buffer asks for generation 3, so blocks rendered for revision 2 no longer count.
    EXPECT_EQ(audition->output()->slotBuffer(0)->requiredGeneration.load(), 3u);
    audition->stop();
    EXPECT_THROW(audition->reprimeStaleProducers(), CancellationError);
    EXPECT_THROW(audition->replaceInput(input()), AudioExportError);
}

TEST_F(PostInsertsPlayerAuditionTest, SeekAndPendingStateKeepTheChainsInStep) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, {});
    audition->adoptIdentity("A", 3);
    audition->installChain(gainChain(), "B");
    audition->applyParameterRevisions({{"A", 3}, {"B", 7}});
    // Health says that the chain is installed and its producer has not failed. An identity without
    // a slot is not healthy.
    EXPECT_TRUE(audition->isHealthy("B"));
    EXPECT_FALSE(audition->isHealthy("C"));
    audition->start();
    play(*device, *audition, 2048);

    // While B's plug-ins are being changed, asking for B keeps A audible.
    audition->setStatePending(true, "B");
    audition->request("B");
    play(*device, *audition, 1024);
    EXPECT_EQ(audition->output()->audible.load(), 0);
    // The value -1 means that no crossfade has begun: the request is held back while B's state is
    // pending.
    EXPECT_EQ(audition->output()->firstTransitionFrame.load(), -1);

    // A seek rebuilds clock, output and producers and plays on from there,
    // with the chain asked for selected at once.
    audition->seek(1.0);
    EXPECT_TRUE(audition->isPlaying());
    EXPECT_EQ(audition->clock()->origin, 48000);
    device->setCapturing(true);
    // The state is still pending during these 1024 frames, yet frame 100 below is already at B's
    // gain. The block on switching applies to a change during playback, not to the choice made by
    // a seek.
    play(*device, *audition, 1024);
    audition->setStatePending(false, "B");
    play(*device, *audition, 2048);
    EXPECT_EQ(audition->output()->audible.load(), 1);
    const auto capture = device->takeCapture();
    // 1024 frames before the pending state is lifted and 2048 after it. The tone is compared from
    // frame 48000 on, the target of the seek.
    ASSERT_EQ(capture.size(), 3072u);
    for (std::size_t i : {100u, 3000u})
        EXPECT_NEAR(capture[i] / auditionTone(48000 + std::int64_t(i), 0.1), 0.5, 1e-4) << i;
    EXPECT_EQ(audition->output()->dropouts.load(), 0u);
}

TEST_F(PostInsertsPlayerAuditionTest, AQuickSecondSeekSupersedesTheFirstRebuildAndPlaybackResumesOnce) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto audition = PostInsertsPlayerAudition::make(input(), gainChain(), device, {});
    audition->adoptIdentity("A");
    audition->start();
    play(*device, *audition, 1024);
    const auto serial = audition->preparationSerial();
    // Each returns at once; the second rebuild supersedes the first.
    audition->reposition(24000);
    audition->reposition(48000);
    // The serial counts both requests at once, even though only the second will be carried
    // through.
    EXPECT_EQ(audition->preparationSerial(), serial + 2);
    EXPECT_TRUE(audition->isReplacing());
    // Between the request and the finished rebuild nothing plays and no chain is ready, but the
    // wish to play is kept so that playback can resume.
    EXPECT_FALSE(audition->isPlaying());
    EXPECT_FALSE(audition->isReady("A"));
    EXPECT_TRUE(audition->wantsPlayback());
    // It was playing: the rebuild that stands resumes playback by itself.
    audition->waitUntilRebuilt();
    EXPECT_FALSE(audition->isReplacing());
    EXPECT_TRUE(audition->isPlaying());
    // The origin is the second target. The first, 24000, must not win by finishing late.
    EXPECT_EQ(audition->clock()->origin, 48000);
    EXPECT_EQ(audition->occupiedSlots(), (std::vector<int>{0}));
    device->setCapturing(true);
    play(*device, *audition, 1024);
    const auto capture = device->takeCapture();
    ASSERT_EQ(capture.size(), 1024u);
    EXPECT_NEAR(capture[500] / auditionTone(48000 + 500, 0.1), 0.5, 1e-4);
    // A stop while a rebuild runs ends it; the shutdown waits for it and nothing plays on.
    audition->reposition(9600);
    audition->shutdown();
    EXPECT_TRUE(audition->isStopped());
    EXPECT_FALSE(audition->isPlaying());
    // Waiting for a rebuild that was ended by the shutdown reports a cancellation and does not
    // hang.
    EXPECT_THROW(audition->waitUntilRebuilt(), CancellationError);
}

TEST_F(PostInsertsPlayerAuditionTest, OnlyARevisionStoredDuringThePreparationMakesAnInstallStale) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), device, {});
    audition->adoptIdentity("A");
    // The caller's own revision, none stored for the chain: installed.
    EXPECT_EQ(audition->installChain(gainChain(), "B", 5), 1);
    // No stored revision competes with the 5 handed in, so the chain is ready at once.
    EXPECT_TRUE(audition->isReady("B"));
    // Revisions stored while the next version is prepared: it is stale.
    std::atomic<bool> done{false};
    std::thread editor([&] {
        // The revisions start far above 5 and rise every millisecond, so at least one arrives
        // while the chain is being prepared.
        for (std::uint64_t revision = 100; !done.load(); ++revision) {
            audition->applyParameterRevisions({{"B", revision}});
            std::this_thread::sleep_for(1ms);
        }
    });
    // Two units in place of one make it another chain, so it has to be prepared. A change of state
    // alone would keep the running slot.
    auto edited = testing::chainOf({testing::pluginSlot(std::string(testing::fixtureURI) + "gain", "Gain"),
                                    testing::pluginSlot(std::string(testing::fixtureURI) + "gain", "Gain")});
    EXPECT_THROW(audition->installChain(edited, "B", 5), CancellationError);
    // The expectation above does not leave the test when it fails, so the thread is ended and
    // joined either way.
    done = true;
    editor.join();
    // The abandoned version leaves no slot behind, and the earlier B stays in slot 1.
    EXPECT_EQ(audition->occupiedSlots(), (std::vector<int>{0, 1}));
}

TEST_F(PostInsertsPlayerAuditionTest, LimiterKeepsThePlayedTruePeakUnderTheCeiling) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 1, 256});
    PostInsertsPlayerAudition::Options options;
    // The tone peaks at 1.41, about +3 dBFS, so the limiter has to take off some 4 dB.
    options.ceilingDBTP = -1.0;
    auto audition = PostInsertsPlayerAudition::make(input("loud.wav"), testing::chainOf({}), device, options);
    const auto& spectrum = audition->spectrumCapture();
    ASSERT_TRUE(spectrum);
    // The capture ignores audio until this is set, so it has to come before the start for the
    // counts to match.
    spectrum->accepting = true;
    device->setCapturing(true);
    audition->start();
    play(*device, *audition, 48000);
    const auto capture = device->takeCapture();
    // The spectrum's ring holds what the device was handed, with the time it is heard.
    const auto published = spectrum->published.load();
    ASSERT_EQ(published, std::int64_t(capture.size()));
    std::vector<float> heard(1024);
    // Reads the 1024 frames that end at the published position. They must be the last 1024 the
    // device received, so the spectrum shows the limited signal and not the source.
    const auto window = spectrum->read(published, 1024, heard.data(), 1024);
    ASSERT_TRUE(window && window->presentationTime);
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), capture.end() - 1024));
    // The true peak lies between samples, so the capture goes into a file and is measured by
    // ffmpeg instead of taking the largest sample.
    InsertsOutputFile file(*dir_ / "limited.wav", 48000, 1);
    file.write(capture);
    file.finish();
    const auto loudness = testing::ffmpegLoudness(*dir_ / "limited.wav");
    ASSERT_TRUE(loudness);
    EXPECT_LE(loudness->truePeakDBTP, -1.0 + 0.05);
    // A lower limit as well, since silence or far too much limiting would pass the ceiling test.
    EXPECT_GT(loudness->truePeakDBTP, -3.0);
    EXPECT_GT(audition->metering()->takeSnapshot().peakAll, 0.5f);
}

class PostInsertsPlayerAuditionOnPulse : public PostInsertsPlayerAuditionTest {
protected:
    // Skipping in the setup keeps the test body from running, so the bodies can rely on a running
    // server.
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
        // The recording starts before the player, and the short wait gives the recorder time to
        // connect, so that the beginning of the tone is not missed.
        testing::PrivatePulseServer::Recording recording(*server_, "tarvello_a", server_->folder() / "capture.raw");
        std::this_thread::sleep_for(100ms);
        audition->start();
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        // The sound server sets the pace here, so the loop only watches the clock until one second
        // has been played.
        while (audition->clock()->cursor.load() < 48000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        // The player is shut down before the recording ends.
        audition->shutdown();
        const auto samples = recording.finish();
        float peak = 0;
        for (float s : samples) peak = std::max(peak, std::abs(s));
        return 20 * std::log10(peak);
    }
    std::unique_ptr<testing::PrivatePulseServer> server_;
};

TEST_F(PostInsertsPlayerAuditionOnPulse, ToneReachesTheSinkThroughAnEmptyChainAndThroughTheGainChain) {
    // The tone's 0.1 is -20 dBFS. Half gain makes it 0.05, about -26.02 dBFS.
    EXPECT_NEAR(recordedPeak(testing::chainOf({})), -20.0, 0.005);
    EXPECT_NEAR(recordedPeak(gainChain()), -20.0 + 20 * std::log10(0.5), 0.005);
}

TEST_F(PostInsertsPlayerAuditionOnPulse, ANewDefaultSinkAsksForARebuild) {
    auto audition = PostInsertsPlayerAudition::make(input(), testing::chainOf({}), pulse(), {});
    std::promise<void> changed;
    // A promise can be fulfilled only once and throws on a second try, and the handler may be
    // called again for later changes.
    std::atomic<bool> once{false};
    audition->setOnDeviceChange([&] {
        if (!once.exchange(true)) changed.set_value();
    });
    audition->start();
    // Loading the second sink merely makes it available. The player is meant to react when it
    // becomes the default.
    ASSERT_TRUE(server_->pactl({"load-module", "module-null-sink", "sink_name=tarvello_b", "format=float32le",
                                "rate=48000", "channels=2"}));
    ASSERT_TRUE(server_->pactl({"set-default-sink", "tarvello_b"}));
    // The news comes from the server at a time of its own, so the test waits for it, for ten
    // seconds at most.
    ASSERT_EQ(changed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(audition->needsRebuild());
    audition->shutdown();
}

}  // namespace
}  // namespace tarvello
