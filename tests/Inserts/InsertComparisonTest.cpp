/*
 * Checks how prepared audio gets from a ring to the device and to the meters. Rendered frames lie
 * in an InsertComparisonBuffer, an InsertComparisonClock says where playback stands, and an
 * InsertComparisonOutput reads the first at the second's cursor and writes the device's channels.
 * The clock also leads to the budget that lets a preparation render when the published chain can
 * spare the time. Many tests act as the producer by filling rings with constants and call the
 * output by hand, so expected samples can be worked out on paper. The later tests feed the
 * metering and the spectrum capture directly and read their snapshots and frames.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include "Platform/Audio/NullAudioOutput.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Inserts/InsertAudioDevice.h"
#include "Tarvello/Inserts/InsertComparison.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Inserts/PostInsertsSpectrumAnalyzer.h"
#include "Tarvello/Inserts/PostInsertsSpectrumCapture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// Writes blocks [from, to) into the ring: wet = `wet`, dry = `dry` on every
// channel, stamped with `generation`, `end` last.
void fillComparisonBlocks(InsertComparisonBuffer& buffer, std::int64_t from, std::int64_t to, float wet, float dry,
                          std::uint64_t generation = 0, float reduction = 0) {
    for (std::int64_t p = from; p < to; p += insertBlockFrames) {
        for (std::uint32_t c = 0; c < buffer.channels; ++c)
            for (std::int64_t i = 0; i < insertBlockFrames; ++i) {
                // Channels lie one after another, each a full ring long, and a frame's place is
                // its number modulo the ring: in a ring of 8192, frame 9216 goes to index 1024 and
                // replaces frame 1024.
                const auto k = std::size_t(c) * insertRingFrames + std::size_t((p + i) % insertRingFrames);
                // The first channel gets the value itself and the others its negative, so a test
                // can tell left from right in what the output plays.
                buffer.wet[k] = c == 0 ? wet : -wet;
                buffer.dry[k] = dry;
            }
        for (std::int64_t i = 0; i < insertBlockFrames; ++i)
            buffer.reduction[std::size_t((p + i) % insertRingFrames)] = reduction;
        buffer.generations[std::size_t((p / insertBlockFrames) % insertRingBlocks)] = generation;
        // Moving `end` is what offers the block to readers on other threads. Moved before the
        // samples and the stamp, it would let them read what lay there before.
        buffer.end = p + insertBlockFrames;
    }
}

// The clock comes back paused. The default length of 1048576 frames lies far beyond where the
// tests using it get to, so the end of the source does not interfere.
std::shared_ptr<InsertComparisonClock> comparisonClock(std::int64_t endFrame = 1 << 20,
                                                       std::optional<InsertSourceRange> loop = std::nullopt) {
    InsertComparisonClock::Settings settings;
    settings.endFrame = endFrame;
    settings.sourceFrames = endFrame;
    settings.loop = loop;
    return std::make_shared<InsertComparisonClock>(settings);
}

// `holdsFrames` asks only whether the frames are in the ring, `hasFrames` also whether they may be
// played as current: stamped with the required generation and with no state change pending. A
// failed buffer answers no to both.
TEST(InsertComparisonBuffer, WindowGenerationAndPendingTests) {
    InsertComparisonBuffer buffer(2);
    EXPECT_FALSE(buffer.hasFrames(0, 1));
    EXPECT_FALSE(buffer.holdsFrames(0, 1));
    fillComparisonBlocks(buffer, 0, 9216, 0.5f, 0.25f);  // end 9216: frames 1024..9215 held
    EXPECT_TRUE(buffer.holdsFrames(1024, 512));
    EXPECT_TRUE(buffer.hasFrames(1024, 8192));
    // The ring keeps the last 8192 frames: 9216 - 8192 = 1024 is the oldest, so 1023 is gone.
    EXPECT_FALSE(buffer.holdsFrames(1023, 1));
    EXPECT_FALSE(buffer.hasFrames(9000, 300));

    buffer.setRequiredGeneration(3);
    EXPECT_FALSE(buffer.hasFrames(1024, 512));  // rendered before the change
    EXPECT_TRUE(buffer.holdsFrames(1024, 512));
    buffer.restamp(3);
    EXPECT_TRUE(buffer.hasFrames(1024, 8192));
    fillComparisonBlocks(buffer, 9216, 9728, 0.5f, 0.25f, 2);  // a stale block
    EXPECT_FALSE(buffer.hasFrames(9216, 10));
    EXPECT_TRUE(buffer.holdsFrames(9216, 10));
    // These frames keep the stamp 3 given above. The stale block at 9216 moved the oldest held
    // frame from 1024 to 1536, which is still below 2000.
    EXPECT_TRUE(buffer.hasFrames(2000, 100));

    buffer.statePending = true;
    EXPECT_FALSE(buffer.hasFrames(2000, 100));
    EXPECT_TRUE(buffer.holdsFrames(2000, 100));
    buffer.statePending = false;
    buffer.failed = true;
    EXPECT_FALSE(buffer.hasFrames(2000, 100));
    EXPECT_FALSE(buffer.holdsFrames(2000, 100));
}

TEST(InsertComparisonClock, CurrentFrameWrapsIntoTheLoopAndLimitsAreKept) {
    InsertComparisonClock::Settings settings;
    settings.loop = InsertSourceRange{1000, 2000};
    settings.readyFrames = 100;
    settings.lead = 9000;
    InsertComparisonClock clock(settings);
    // The constructor corrects its settings: a ready size of 100 is raised to 512, and a lead of
    // 9000 is cut to 7680, 512 below the ring's 8192 frames. A lead longer than the ring would
    // make a producer overwrite frames not yet played.
    EXPECT_EQ(clock.readyFrames, 512);
    EXPECT_EQ(clock.lead.load(), 7680);
    // The cursor itself runs on without wrapping. The loop's upper frame is outside it, so 2000
    // maps to 1000, and 4100 is 3100 past the loop start, of which 3100 mod 1000 = 100 remains,
    // giving 1100. Below the loop's end the cursor is unchanged, even at 500.
    for (auto [cursor, frame] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {500, 500}, {1999, 1999}, {2000, 1000}, {2500, 1500}, {4100, 1100}})
    {
        clock.cursor = cursor;
        EXPECT_EQ(clock.currentFrame(), frame) << cursor;
    }
}

TEST(InsertPreparationBudget, AdmissionYieldsToAStarvingPublishedBufferAndEndsOnCancellation) {
    auto clock = comparisonClock();
    auto& budget = *clock->preparationBudget;
    auto playing = std::make_shared<InsertComparisonBuffer>(1);
    InsertComparisonBuffer preparing(1);
    budget.waitForAdmission(*clock, &preparing);  // paused: at once
    budget.publish(playing, 0);
    EXPECT_TRUE(playing->admittedForPlayback);
    clock->playing = true;
    // The playing chain must not wait for itself: its ring is empty here, and its own producer is
    // the one that has to fill it.
    budget.waitForAdmission(*clock, playing.get());  // published: never held back
    EXPECT_EQ(budget.deferrals.load(), 0u);

    auto waiting = std::async(std::launch::async, [&] { budget.waitForAdmission(*clock, &preparing); });
    ASSERT_EQ(waiting.wait_for(30ms), std::future_status::timeout);  // the playing buffer is empty
    // 2048 frames ahead of cursor 0 cover the clock's lead of 1024, so the waiting preparation is
    // let in.
    fillComparisonBlocks(*playing, 0, 2048, 0, 0);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    waiting.get();
    EXPECT_GT(budget.deferrals.load(), 0u);
    // The wait that has just ended is the one counted; the calls on the paused clock and for the
    // published buffer were no admissions.
    EXPECT_EQ(budget.admissions.load(), 1u);

    // Cancellation goes before the exemption for a published buffer, which would otherwise return
    // at once.
    clock->cancelled = true;
    EXPECT_THROW(budget.waitForAdmission(*clock, playing.get()), CancellationError);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(comparisonClock()->preparationBudget->waitForAdmission(*comparisonClock(), nullptr, stop.get_token()),
                 CancellationError);
}

// A playing clock (ready 512, lead 1024) whose one published chain holds
// `frames` from the origin.
struct PlayingChain {
    std::shared_ptr<InsertComparisonClock> clock = comparisonClock();
    std::shared_ptr<InsertComparisonBuffer> playing = std::make_shared<InsertComparisonBuffer>(1);
    InsertPreparationBudget& budget = *clock->preparationBudget;
    explicit PlayingChain(std::int64_t frames) {
        // The clock starts playing last, so a test does not find the chain running with an empty
        // ring.
        budget.publish(playing, 0);
        fillComparisonBlocks(*playing, 0, frames, 0, 0);
        clock->playing = true;
    }
};

// With a device buffer of 512 frames a playing chain is short of its lead
// after every callback until its producer's next turn: a preparation gives
// it that turn and then renders, or a busy machine would never let it in.
// A chain short of the device buffer it plays next holds the preparation
// back, until the caller's deadline.
TEST(InsertPreparationBudget, AChainShortOfItsLeadLendsOneTurnAndOneShortOfItsDeviceBufferHoldsUntilTheDeadline) {
    PlayingChain chain(1024);
    auto& clock = chain.clock;
    auto& budget = chain.budget;
    // 724 lies between the two limits: enough for the next device buffer of 512, short of the lead
    // of 1024.
    clock->cursor = 300;  // 724 frames ahead
    InsertComparisonBuffer preparing(1);
    // Declared before the guard below and so destroyed after it: the destructor of a future from
    // std::async waits for its thread, which may not end until the clock is cancelled. `preparing`
    // stands above both because those threads use it.
    std::future<void> shortOfLead, shortOfDevice;
    // A failed expectation ends the waits too.
    const std::shared_ptr<void> cancelAtEnd(nullptr, [&](void*) { clock->cancelled = true; });
    shortOfLead = std::async(std::launch::async, [&] { budget.waitForAdmission(*clock, &preparing); });
    ASSERT_EQ(shortOfLead.wait_for(10s), std::future_status::ready) << "the preparation never got in";
    shortOfLead.get();
    EXPECT_EQ(budget.admissions.load(), 1u);
    EXPECT_GE(budget.deferrals.load(), 1u);

    // 1024 - 700 = 324 frames do not cover a device buffer of 512. Nobody fills the ring, so this
    // wait has no end of its own.
    clock->cursor = 700;  // 324 frames ahead
    shortOfDevice = std::async(std::launch::async, [&] { budget.waitForAdmission(*clock, &preparing); });
    EXPECT_EQ(shortOfDevice.wait_for(50ms), std::future_status::timeout);
    const auto before = budget.admissions.load();
    // Reaching the deadline returns normally, without an exception, while the other wait goes on.
    // The unchanged count is what tells it from an admission.
    budget.waitForAdmission(*clock, nullptr, {}, std::chrono::steady_clock::now() + 20ms);
    EXPECT_EQ(budget.admissions.load(), before);  // let through by its deadline, not admitted
    clock->cancelled = true;
    ASSERT_EQ(shortOfDevice.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(shortOfDevice.get(), CancellationError);
}

// Let in while no playing chain is short, a preparation keeps its processor:
// beside a busy thread on the same processor, two hundred admissions are
// switched away from a few times at most (a yield before each handed the
// processor to the busy thread for its time slice, every block).
TEST(InsertPreparationBudget, AnAdmissionWhileNoChainIsShortKeepsTheProcessor) {
    PlayingChain chain(4096);
    auto& clock = chain.clock;
    auto& budget = chain.budget;
    InsertComparisonBuffer preparing(1);

    cpu_set_t own{}, one{};
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    // Both threads are bound to the processor this one runs on, so they compete for it and a yield
    // would really cost a time slice.
    CPU_SET(::sched_getcpu(), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) GTEST_SKIP() << "this thread cannot be bound to one processor";
    // A shared pointer made with a deleter runs it even for null, which makes these two scope
    // guards. They run in reverse order: the busy thread is stopped and joined, then the affinity
    // is restored, which would otherwise stay narrowed for later tests on this thread.
    const std::shared_ptr<void> unbind(nullptr, [&](void*) { ::sched_setaffinity(0, sizeof own, &own); });
    std::atomic<bool> spin = true, spinning = false;
    std::thread busy([&] {
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        spinning = true;
        while (spin.load(std::memory_order_relaxed)) {}
    });
    const std::shared_ptr<void> stopSpinning(nullptr, [&](void*) {
        spin = false;
        busy.join();
    });
    while (!spinning) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the busy thread holds the processor now

    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    for (int i = 0; i < 200; ++i) budget.waitForAdmission(*clock, &preparing);
    ::getrusage(RUSAGE_THREAD, &after);
    // Voluntary and forced switches are added, so one counts however the processor was lost. A
    // switch per admission would make 200; the limit of 20 leaves room for ordinary interruptions
    // by the scheduler.
    const long switches = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw);
    EXPECT_EQ(budget.admissions.load(), 200u);
    EXPECT_EQ(budget.deferrals.load(), 0u);
    EXPECT_LT(switches, 20) << "switched away " << switches << " times in 200 admissions";
}

// Takes the place of a device. Each `render` writes from the start of `left` and `right` again, so
// a test that needs several callbacks in a row copies the samples out in between. A call may ask
// for at most 4096 frames, the size of both vectors.
struct OutputRig {
    std::shared_ptr<InsertComparisonClock> clock;
    std::shared_ptr<PostInsertsPlayerMetering> metering = std::make_shared<PostInsertsPlayerMetering>();
    std::unique_ptr<InsertComparisonOutput> output;
    std::vector<float> left = std::vector<float>(4096);
    std::vector<float> right = std::vector<float>(4096);

    explicit OutputRig(std::shared_ptr<InsertComparisonClock> c = comparisonClock()) : clock(std::move(c)) {
        output = std::make_unique<InsertComparisonOutput>(clock, 0, metering);
        clock->playing = true;
    }
    int render(std::uint32_t n) {
        std::array<float*, 2> pointers{left.data(), right.data()};
        return output->render(n, pointers);
    }
};

TEST(InsertComparisonOutput, SwitchIsAStraightCrossfadeOf240FramesAcrossCallbacks) {
    OutputRig rig;
    auto a = std::make_shared<InsertComparisonBuffer>(2);
    auto b = std::make_shared<InsertComparisonBuffer>(2);
    fillComparisonBlocks(*a, 0, 4096, 1.0f, 0);
    fillComparisonBlocks(*b, 0, 4096, 0.0f, 0);
    rig.output->install(a, 0);
    rig.output->install(b, 1);
    ASSERT_EQ(rig.render(128), 0);
    EXPECT_EQ(rig.left[127], 1.0f);
    EXPECT_EQ(rig.right[127], -1.0f);
    rig.output->requested = 1;
    std::vector<float> heard;
    // The fade of 240 frames takes 100, 100 and 40 frames of these calls, so its progress has to
    // survive from one callback to the next.
    for (int call = 0; call < 3; ++call) {
        ASSERT_EQ(rig.render(100), 0);
        heard.insert(heard.end(), rig.left.begin(), rig.left.begin() + 100);
    }
    EXPECT_EQ(rig.output->firstTransitionFrame.load(), 128);
    EXPECT_EQ(rig.output->completedTransitionFrame.load(), 128 + 239);
    EXPECT_EQ(rig.output->audible.load(), 1);
    EXPECT_FALSE(rig.output->transitioning);
    // The first frame has already moved one step: 1 - 1/240 at i = 0, one half at i = 119 and zero
    // at i = 239, which is frame 128 + 239 = 367.
    for (int i = 0; i < 240; ++i) ASSERT_NEAR(heard[std::size_t(i)], 1.0f - float(i + 1) / 240, 1e-5) << i;
    for (int i = 240; i < 300; ++i) ASSERT_EQ(heard[std::size_t(i)], 0.0f);
    EXPECT_EQ(rig.clock->cursor.load(), 428);
}

TEST(InsertComparisonOutput, RequestWaitsForTheCurrentGenerationAndTheSameTargetDoesNothing) {
    OutputRig rig;
    auto a = std::make_shared<InsertComparisonBuffer>(1);
    auto b = std::make_shared<InsertComparisonBuffer>(1);
    fillComparisonBlocks(*a, 0, 4096, 1.0f, 0);
    b->setRequiredGeneration(2);
    fillComparisonBlocks(*b, 0, 4096, 0.5f, 0, 1);  // rendered before the change
    rig.output->install(a, 0);
    rig.output->install(b, 1);
    // Slot 0 is audible already, so asking for it starts nothing and the first transition frame
    // keeps its -1.
    rig.output->requested = 0;
    rig.render(64);
    EXPECT_EQ(rig.output->firstTransitionFrame.load(), -1);
    rig.output->requested = 1;
    rig.render(64);
    EXPECT_EQ(rig.output->firstTransitionFrame.load(), -1);
    EXPECT_EQ(rig.left[10], 1.0f);
    EXPECT_EQ(rig.right[10], 1.0f);  // a mono slot fills both sides
    // Current frames in the ring are enough. The request made earlier still stands, so the next
    // callback starts the switch, at 64 + 64 = 128.
    fillComparisonBlocks(*b, 0, 4096, 0.5f, 0, 2);
    rig.render(64);
    EXPECT_EQ(rig.output->firstTransitionFrame.load(), 128);
}

// An under-run is one episode however many callbacks it lasts. It counts once, doubles the lead
// once and holds the cursor, so the material goes on where it broke off; the missing frames are
// counted in full, 2 * 512 = 1024.
TEST(InsertComparisonOutput, UnderrunFadesOutHoldsTheClockRaisesTheLeadAndFadesBackIn) {
    OutputRig rig;
    auto a = std::make_shared<InsertComparisonBuffer>(2);
    fillComparisonBlocks(*a, 0, 1024, 0.5f, 0);
    rig.output->install(a, 0);
    rig.render(512);
    rig.render(512);
    EXPECT_EQ(rig.clock->cursor.load(), 1024);
    ASSERT_EQ(rig.render(512), 0);  // nothing past 1024
    EXPECT_EQ(rig.clock->cursor.load(), 1024);
    EXPECT_EQ(rig.output->dropouts.load(), 1u);
    EXPECT_EQ(rig.clock->lead.load(), 2048);
    // The sound is faded from the level last played and not cut off: 0.5 * 239/240 on the first
    // frame, zero on the 240th. The return starts at 0.5/240 in the same way.
    EXPECT_NEAR(rig.left[0], 0.5f * (1 - 1.0f / 240), 1e-6);
    EXPECT_EQ(rig.left[239], 0.0f);
    rig.render(512);
    EXPECT_EQ(rig.output->dropouts.load(), 1u);
    EXPECT_EQ(rig.output->underflows.load(), 1024u);
    EXPECT_EQ(rig.clock->lead.load(), 2048);
    fillComparisonBlocks(*a, 1024, 2048, 0.5f, 0);
    rig.render(512);
    EXPECT_EQ(rig.clock->cursor.load(), 1536);
    EXPECT_NEAR(rig.left[0], 0.5f / 240, 1e-6);
    EXPECT_NEAR(rig.left[300], 0.5f, 1e-6);
    EXPECT_EQ(rig.output->underflowRun.load(), 0u);

    a->failed = true;  // a failed slot that carries weight is an under-run every time
    rig.render(64);
    // The cursor is at 1536 and the ring holds frames up to 2048, so the flag alone makes this a
    // dropout.
    EXPECT_EQ(rig.output->dropouts.load(), 2u);
}

TEST(InsertComparisonOutput, MonitorModesBypassAndGain) {
    OutputRig rig;
    auto a = std::make_shared<InsertComparisonBuffer>(2);
    fillComparisonBlocks(*a, 0, 4096, 0.5f, 0.25f, 0, 3.0f);  // L 0.5, R -0.5, dry 0.25
    a->gain = 0.5f;
    rig.output->install(a, 0);
    rig.output->coldSelection = 0;
    struct Case {
        int mode;
        bool bypass;
        float left, right;
    };
    // The gain of 0.5 turns wet 0.5 and -0.5 into 0.25 and -0.25 in modes 0 and 3, while modes 1
    // and 2 give silence for this opposed pair. Bypass plays the dry 0.25 on both sides without
    // the gain, which would have made it 0.125.
    for (const auto& c : {Case{0, false, 0.25f, -0.25f}, Case{3, false, 0.25f, -0.25f}, Case{1, false, 0, 0},
                          Case{2, false, 0, 0}, Case{0, true, 0.25f, 0.25f}}) {
        rig.output->monitorMode = c.mode;
        rig.output->bypassed = c.bypass;
        rig.output->coldSelection = 0;  // no slew: the targets at once
        rig.render(64);
        EXPECT_NEAR(rig.left[63], c.left, 1e-6) << c.mode << c.bypass;
        EXPECT_NEAR(rig.right[63], c.right, 1e-6) << c.mode << c.bypass;
    }
    EXPECT_NEAR(rig.metering->takeSnapshot().reduction, 3.0f, 1e-6);
}

// The ring holds 1024 frames but the source ends at 600, so the stop comes from the clock and not
// from missing frames. The second callback has 600 - 512 = 88 frames left: index 87 still sounds,
// 88 is silent, and the cursor stays at 600.
TEST(InsertComparisonOutput, EndOfSourceStopsTheClockAndMissingBufferIsAnError) {
    OutputRig rig(comparisonClock(600));
    auto a = std::make_shared<InsertComparisonBuffer>(2);
    fillComparisonBlocks(*a, 0, 1024, 0.5f, 0);
    rig.output->install(a, 0);
    rig.render(512);
    rig.render(512);
    EXPECT_EQ(rig.left[87], 0.5f);
    EXPECT_EQ(rig.left[88], 0.0f);
    EXPECT_FALSE(rig.clock->playing);
    EXPECT_EQ(rig.clock->cursor.load(), 600);
    std::array<float*, 2> pointers{rig.left.data(), nullptr};
    EXPECT_EQ(rig.output->render(16, pointers), InsertComparisonOutput::missingBufferStatus);
}

TEST(InsertComparisonOutput, ReplacingASlotWhilePlayingThroughTheNullDeviceIsSafe) {
    auto clock = comparisonClock();
    InsertComparisonOutput output(clock, 0);
    NullAudioOutput device({48000, 2, 256}, NullAudioOutput::Mode::paced);
    device.start([&](std::uint32_t n, std::span<float* const> channels) { return output.render(n, channels); });
    clock->playing = true;
    for (int round = 0; round < 50; ++round) {
        // The test's own pointer ends with each round, so the output has to keep a buffer alive
        // for as long as a callback may be reading it.
        auto buffer = std::make_shared<InsertComparisonBuffer>(2);
        fillComparisonBlocks(*buffer, 0, insertRingFrames, 0.1f, 0);
        output.install(buffer, 0);
        std::this_thread::sleep_for(1ms);
    }
    device.stop();
    EXPECT_GT(device.callbacks(), 0u);
}

TEST(InsertAudioDevice, FactsWithDefaultsAndEquality) {
    NullAudioOutput output({48000, 2, 256});
    struct Case {
        std::optional<std::uint32_t> index;
        std::optional<std::int64_t> frames;
        std::uint32_t id;
        std::int64_t bufferFrames;
    };
    // The identifier is the index plus one, which leaves 0 for a device without an index. A buffer
    // size not given counts as 512, and a size of 0 becomes 1.
    for (const auto& c : {Case{std::nullopt, 256, 0, 512}, Case{0, 256, 1, 256}, Case{3, 0, 4, 1}, Case{3, 1, 4, 1},
                          Case{3, std::nullopt, 4, 512}}) {
        output.changeConfiguration({c.index, c.frames, 44100, ""});
        const auto device = InsertAudioDevice::current(output);
        EXPECT_EQ(device.id, c.id);
        EXPECT_EQ(device.bufferFrames, c.bufferFrames);
        EXPECT_EQ(device.sampleRate, 44100);
    }
    output.changeConfiguration({2, 256, 44100, ""});
    const auto first = InsertAudioDevice::current(output);
    EXPECT_EQ(first, InsertAudioDevice::current(output));
    output.changeConfiguration({2, 256, 48000, ""});
    EXPECT_NE(first, InsertAudioDevice::current(output));
}

// Taking a snapshot empties the peaks and the frame flags, so two readers of one metering would
// take values from each other. A clip stays latched until `reset`.
TEST(PostInsertsPlayerMetering, SnapshotsConsumePeaksAndKeepLatches) {
    PostInsertsPlayerMetering metering;
    std::vector<float> left{0.5f, -1.0f, 0.25f, 0.0f};
    std::vector<float> right{0.1f, 0.1f, -0.1f, 0.1f};
    // Peaks are of absolute values, so -1.0 gives 1.0 and counts as a clip. The mean square is
    // (0.25 + 1 + 0.0625 + 0) / 4 = 0.328, and its root 0.573.
    metering.publish(left.data(), right.data(), 4, 2);
    // 120 is capped at 96, and the value after it, which is no number, leaves that figure alone.
    metering.publishReduction(120.0f);
    metering.publishReduction(std::nanf(""));
    auto snapshot = metering.takeSnapshot();
    EXPECT_EQ(snapshot.peakL, 1.0f);
    EXPECT_NEAR(snapshot.peakR, 0.1f, 1e-7);
    EXPECT_EQ(snapshot.peakAll, 1.0f);
    EXPECT_NEAR(snapshot.rmsL, std::sqrt((0.25 + 1 + 0.0625) / 4), 1e-6);
    EXPECT_EQ(snapshot.reduction, 96.0f);
    EXPECT_TRUE(snapshot.clippedL);
    EXPECT_FALSE(snapshot.clippedR);
    EXPECT_EQ(snapshot.channels, 2);
    snapshot = metering.takeSnapshot();
    EXPECT_FALSE(snapshot.hasFrames);
    EXPECT_FALSE(snapshot.hasReductions);
    EXPECT_EQ(snapshot.peakL, 0.0f);
    EXPECT_TRUE(snapshot.clippedL);
    metering.reset();
    snapshot = metering.takeSnapshot();
    EXPECT_FALSE(snapshot.clippedL);
    EXPECT_EQ(snapshot.generation, 1u);
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

TEST(PostInsertsPlayerMeterBallistics, FallHoldAndGenerationFollowTheDisplayRules) {
    PostInsertsPlayerMetering metering;
    PostInsertsPlayerMeterBallistics meter;
    std::vector<float> loud(64, 0.5f);
    metering.publish(loud.data(), nullptr, 64, 1);
    meter.advance(metering.takeSnapshot(), true, 0.0);
    EXPECT_NEAR(meter.leftPeakDB, -6.0206, 1e-3);
    EXPECT_NEAR(meter.rightPeakDB, -6.0206, 1e-3);  // mono meters both sides
    EXPECT_NEAR(meter.leftHoldDB, -6.0206, 1e-3);
    EXPECT_DOUBLE_EQ(meter.leftHoldRemaining, 0.8);

    meter.advance(metering.takeSnapshot(), true, 0.5);  // no frames: the measured values stay
    EXPECT_NEAR(meter.leftPeakDB, -6.0206, 1e-3);

    // The state is set by hand so that each rate can be seen. In 0.5 s the peak falls 9 dB, from
    // -10 to -19 at 18 dB per second, short of the measured -20. The hold first uses up its
    // remaining 0.3 s, then falls for 0.2 s at 24 dB per second: -6 - 4.8 = -10.8.
    meter.leftPeakDB = -10;
    meter.measuredLeftPeakDB = -72;
    meter.leftHoldDB = -6;
    meter.leftHoldRemaining = 0.3;
    std::vector<float> quiet(64, 0.1f);  // -20 dB
    metering.publish(quiet.data(), nullptr, 64, 1);
    meter.advance(metering.takeSnapshot(), true, 0.5);
    EXPECT_NEAR(meter.leftPeakDB, -19.0, 1e-9);
    EXPECT_NEAR(meter.leftHoldDB, -10.8, 1e-9);
    EXPECT_EQ(meter.leftHoldRemaining, 0.0);

    const auto before = meter.leftPeakDB;
    meter.advance(metering.takeSnapshot(), true, -1.0);  // a bad elapsed time lets nothing fall
    EXPECT_EQ(meter.leftPeakDB, before);

    // The new generation puts the peak at the floor of -72 with no time elapsed, instead of
    // letting it fall. The reduction rises at once too, and later falls at 10 dB per second: 6 -
    // 2.5 = 3.5.
    metering.reset();
    metering.publishReduction(6.0f);
    meter.advance(metering.takeSnapshot(), true, 0.0);
    EXPECT_EQ(meter.leftPeakDB, -72.0);
    EXPECT_EQ(meter.gainReductionDB, 6.0);
    meter.advance(metering.takeSnapshot(), false, 0.25);  // stopped: falls at its rates
    EXPECT_NEAR(meter.gainReductionDB, 3.5, 1e-9);
}

}  // namespace
}  // namespace tarvello


namespace tarvello {
namespace {

TEST(PostInsertsSpectrumCapture, FormatRingWindowsAndTheClock) {
    const auto cd = PostInsertsSpectrumFormat::make(44100, 2, 0.05);
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->fftSize, 16384);
    EXPECT_EQ(cd->capacity, 65536);
    EXPECT_EQ(PostInsertsSpectrumFormat::make(8000, 1, 0)->fftSize, 2048);
    EXPECT_EQ(PostInsertsSpectrumFormat::make(192000, 1, 0)->fftSize, 65536);
    EXPECT_EQ(PostInsertsSpectrumFormat::make(8000, 1, 30)->capacity, 2048 + 8192 + 80000);  // 30 s counts as 10
    for (auto [rate, channels] : std::vector<std::pair<double, int>>{{7999, 1}, {384001, 1}, {48000, 0}, {48000, 33}})
        EXPECT_FALSE(PostInsertsSpectrumFormat::make(rate, channels, 0));

    PostInsertsSpectrumCapture capture(*PostInsertsSpectrumFormat::make(8000, 1, 0));
    const auto capacity = capture.format.capacity;
    std::vector<float> block(std::size_t(capacity) + 1, 0.25f);
    std::array<const float*, 1> one{block.data()};
    capture.write(one, 100, 5.0, false);  // closed: nothing at all
    EXPECT_EQ(capture.published.load(), 0);
    EXPECT_EQ(capture.droppedFrames.load(), 0);
    capture.accepting = true;
    // One frame more than the ring holds: the block is dropped whole and counted, and the epoch
    // moves on to mark the gap.
    capture.write(one, capacity + 1, 5.0, false);
    EXPECT_EQ(capture.droppedFrames.load(), capacity + 1);
    EXPECT_EQ(capture.epoch.load(), 1u);

    for (int i = 0; i < 100; ++i) block[std::size_t(i)] = float(i);
    capture.write(one, 100, 10.0, false);
    capture.write(one, 50, 0.0, true);  // silent: zeros, and no time known
    EXPECT_EQ(capture.published.load(), 150);
    std::vector<float> out(60);
    // The window ends before frame 120 and covers 60 to 119: the ramp up to 99 at index 39, then
    // zeros from the silent block. Its end lies in that block, which has no time, so the window
    // has none either.
    auto window = capture.read(120, 60, out.data(), 60);
    ASSERT_TRUE(window);
    EXPECT_EQ(out[0], 60.0f);
    EXPECT_EQ(out[39], 99.0f);
    EXPECT_EQ(out[40], 0.0f);
    EXPECT_FALSE(window->presentationTime);
    capture.write(one, 100, 20.0, false);
    capture.setLatency(0.5);
    window = capture.read(200, 60, out.data(), 60);
    ASSERT_TRUE(window && window->presentationTime);
    // The last block covers frames 150 to 249 and began at 20. A window ending at 200 is 50 frames
    // short of that block's end: 20 + 0.0125 - 0.00625 + 0.5 = 20.50625.
    EXPECT_NEAR(*window->presentationTime, 20.0 + 100.0 / 8000 - 50.0 / 8000 + 0.5, 1e-9);
    EXPECT_FALSE(capture.read(300, 60, out.data(), 60));  // not written yet
    EXPECT_FALSE(capture.read(50, 60, out.data(), 60));   // count above end
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

TEST(PostInsertsSpectrumTransform, FullScaleReadsZeroDecibelsAndTheBandsCoverTheRange) {
    auto transform = PostInsertsSpectrumTransform::make(4096, 48000);
    ASSERT_TRUE(transform);
    EXPECT_FALSE(PostInsertsSpectrumTransform::make(1000, 48000));
    EXPECT_FALSE(PostInsertsSpectrumTransform::make(8, 48000));
    EXPECT_NEAR(transform->enbw(), 1.5, 1e-9);

    // A full-scale sine centred on bin 100, in two channels, one of them silent.
    std::vector<float> samples(2 * 4096, 0.0f);
    // Exactly 100 periods fit the window, so the peak falls on bin 100 and not between two bins.
    // The second half of the vector stays zero as the silent channel.
    for (int j = 0; j < 4096; ++j) samples[std::size_t(j)] = float(std::sin(2 * std::numbers::pi * 100 * j / 4096));
    auto frame = transform->analyze(samples.data(), 4096, 1, true, 3, 48000, 12.5);
    ASSERT_TRUE(frame);
    EXPECT_NEAR(frame->binDB[100], 0.0, 1e-3);
    EXPECT_NEAR(frame->windowMeanSquare, 0.5, 1e-3);
    EXPECT_EQ(frame->binDB.size(), 2049u);
    EXPECT_EQ(frame->contourDB.size(), 1024u);
    EXPECT_EQ(frame->epoch, 3u);
    const auto two = transform->analyze(samples.data(), 4096, 2, true, 3, 48000, 12.5);
    EXPECT_NEAR(two->binDB[100], 10 * std::log10(0.5), 1e-3);  // averaged over both channels

    std::vector<float> constant(4096, 1.0f);
    EXPECT_NEAR(transform->analyze(constant.data(), 4096, 1, false, 0, 48000, 0)->binDB[0], 0.0, 1e-3);
    std::vector<float> silent(4096, 0.0f);
    EXPECT_FLOAT_EQ(transform->analyze(silent.data(), 4096, 1, false, 0, 48000, 0)->binDB[7], -180.0f);
    // One sample that is no number makes the whole frame be refused, since a transform would
    // spread it over the bins.
    constant[17] = std::nanf("");
    EXPECT_FALSE(transform->analyze(constant.data(), 4096, 1, false, 0, 48000, 0));

    const auto& ranges = transform->ranges();
    EXPECT_EQ(ranges[0].first, 1);  // DC never enters a band
    EXPECT_EQ(ranges[1023].last, 2048);
    for (const auto& band : ranges) ASSERT_LE(band.first, band.last);

    const auto analyzer = PostInsertsSpectrumAnalyzer::make(*PostInsertsSpectrumFormat::make(48000, 2, 0));
    ASSERT_TRUE(analyzer);
    for (int size : {16384, 8192, 4096, 2048}) EXPECT_TRUE(analyzer->transform(size)) << size;
    // The weights are 0 for bands that begin at 300 Hz or below and 1 from 1200 Hz on; the
    // transition between them is left open here.
    const auto& weights = analyzer->shortWeights();
    for (int j = 0; j < 1024; ++j) {
        const double low = PostInsertsSpectrumTransform::bandLow(j, 48000);
        if (low <= 300) {
            ASSERT_EQ(weights[std::size_t(j)], 0.0) << j;
        } else if (low >= 1200) {
            ASSERT_EQ(weights[std::size_t(j)], 1.0) << j;
        }
    }
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

TEST(PostInsertsSpectrum, TheWorkerShowsTheSpectrumOfWhatIsHeardAndDropsOldEpochs) {
    // Weight 0 gives the first contour and 1 the second. Between them the mix is made in power: 0
    // and -300 dB at one half give -3.01 dB, where averaging the decibels would give -150.
    EXPECT_EQ(PostInsertsSpectrum::blendContour(-10, -20, 0), -10.0f);
    EXPECT_EQ(PostInsertsSpectrum::blendContour(-10, -20, 1), -20.0f);
    EXPECT_NEAR(PostInsertsSpectrum::blendContour(-10, -10 + 0.0001f, 0.5), -10.0, 1e-3);
    EXPECT_NEAR(PostInsertsSpectrum::blendContour(0, -300, 0.5), 10 * std::log10(0.5), 1e-3);

    auto capture = std::make_shared<PostInsertsSpectrumCapture>(*PostInsertsSpectrumFormat::make(8000, 1, 0));
    PostInsertsSpectrum spectrum;
    // The worker opens the capture from its own thread, so the test waits for `accepting` before
    // it writes; a closed capture ignores what it is given.
    spectrum.setRunning(true, capture);
    EXPECT_TRUE(spectrum.isRunning());
    EXPECT_EQ(spectrum.historyRevision(), 1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!capture->accepting.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(capture->accepting.load());
    // 1 kHz at full scale, written as if heard now (no host time: the newest sample is heard).
    std::vector<float> block(256);
    std::int64_t written = 0;
    std::array<const float*, 1> one{block.data()};
    while (!spectrum.frame() && std::chrono::steady_clock::now() < deadline) {
        // The phase runs on from `written`, so the tone has no jump between blocks, which would
        // spread it over other bins.
        for (int i = 0; i < 256; ++i) block[std::size_t(i)] = float(std::sin(2 * std::numbers::pi * 1000 * double(written + i) / 8000));
        capture->write(one, 256, 0.0, false);
        written += 256;
        std::this_thread::sleep_for(2ms);
        spectrum.poll();
    }
    ASSERT_TRUE(spectrum.frame());
    const auto& frame = *spectrum.frame();
    EXPECT_FALSE(frame.hasPresentationTime);
    // The bin follows from the frame's own transform size: at 2048 it is 1000 * 2048 / 8000 = 256.
    const auto bin = std::size_t(std::lround(1000.0 * frame.fftSize / 8000));
    EXPECT_NEAR(frame.binDB[bin], 0.0, 0.5);
    EXPECT_GT(frame.binDB[bin], frame.binDB[bin / 3] + 40);

    spectrum.resetHistory();
    EXPECT_FALSE(spectrum.frame());
    EXPECT_EQ(spectrum.historyRevision(), 2);
    spectrum.stop(true);
    EXPECT_FALSE(spectrum.isRunning());
    EXPECT_FALSE(capture->accepting.load());
}

}  // namespace
}  // namespace tarvello
