/*
 * Checks the road from a source file to audio ready to play. A lane reads blocks through an
 * InsertSourceReader, converts the rate and runs them through the plug-in chain, whose latency it
 * reports; an InsertAlignedRenderer takes that latency out again, and an InsertComparisonProducer
 * fills the ring that the output plays. A lane keeps its own position, so successive `render`
 * calls go on where the last one ended until `reset`. The sources are ramps, tones, clicks and
 * constants written to files, from which the expected frame or level follows. Tests that need
 * plug-ins share the fixture class InsertLaneWithPlugins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "Inserts/InsertsHostFixtures.h"
#include "Platform/Audio/NullAudioOutput.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Inserts/InsertAlignment.h"
#include "Tarvello/Inserts/InsertComparisonProducer.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// A float WAV whose frame i holds `sample(i)` on every channel.
template <class Sample>
std::filesystem::path laneTestWav(const std::filesystem::path& path, double rate, int channels, std::int64_t frames,
                                  Sample sample) {
    InsertsOutputFile file(path, rate, channels);
    std::vector<float> samples;
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) samples.push_back(sample(i));
    file.write(samples);
    // The file has to be finished before its path is handed out, since callers open it for reading
    // at once.
    file.finish();
    return path;
}

// Starts at 1/65536 and not at 0, so frame 0 differs from silence. At the lengths used here each
// frame has a value of its own that a float holds exactly, which is why tests can compare with
// equality: frame 99 gives 100/65536.
float laneRamp(std::int64_t i) { return float(i + 1) / 65536.0f; }

TEST(InsertAlignment, SplitLatencyAndTheFractionalKernel) {
    EXPECT_EQ(splitLatency(100.0), (std::pair<std::int64_t, double>{100, 0.0}));
    // A remainder of 1e-10 counts as zero, so rounding noise in a latency does not call for a
    // fractional shift.
    EXPECT_EQ(splitLatency(100.0000000001).second, 0.0);
    EXPECT_EQ(splitLatency(100.5).first, 100);
    EXPECT_DOUBLE_EQ(splitLatency(100.5).second, 0.5);

    // The kernel advances a slow sine by its fraction.
    const InsertFractionalKernel kernel(0.25);
    double sum = 0;
    for (float tap : kernel.coefficients) sum += tap;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    InsertAlignmentBuffer buffer(1);
    std::vector<float> block(512);
    const auto sine = [](double t) { return std::sin(2 * std::numbers::pi * t / 64.0); };
    // The two blocks are stamped 5 and 6. `read` returns the lowest stamp among the blocks it
    // touched, so a result counts as no newer than its oldest part.
    for (int b = 0; b < 2; ++b) {
        for (int i = 0; i < 512; ++i) block[std::size_t(i)] = float(sine(b * 512 + i));
        buffer.append({block.data()}, 512, b * 512, std::uint64_t(b + 5));
    }
    std::vector<float> out(100);
    const auto lowest = buffer.read({out.data()}, 200, 100, &kernel);
    for (int j = 0; j < 100; ++j) ASSERT_NEAR(out[std::size_t(j)], sine(200 + j + 0.25), 1e-4) << j;
    EXPECT_EQ(lowest, 5u);
    // The kernel reaches 63 frames back and 64 ahead. For frames 400 to 499 that is 337 to 563,
    // which spans both blocks, so the older stamp is returned.
    EXPECT_EQ(buffer.read({out.data()}, 400, 100, &kernel), 5u);  // 436..563 reach the second block
    EXPECT_EQ(buffer.read({out.data()}, 600, 100, nullptr), 6u);
    EXPECT_EQ(out[0], float(sine(600)));
    // The first frame alone already needs 960 + 64 = 1024, one past the last frame held.
    EXPECT_THROW(buffer.read({out.data()}, 960, 100, &kernel), AudioExportError);  // needs frames past 1024
    EXPECT_THROW(buffer.append({block.data()}, 512, 0, 1), AudioExportError);    // not at the end
}

TEST(InsertSourceReader, SilenceOutsideTheFileAndLoopEdgeFades) {
    testing::TempDir dir;
    InsertSourceReader reader(laneTestWav(dir / "ramp.wav", 48000, 1, 3000, laneRamp));
    std::vector<std::vector<float>> out(1, std::vector<float>(2000));
    reader.read(out, -10, 20, std::nullopt);
    EXPECT_EQ(out[0][9], 0.0f);
    EXPECT_EQ(out[0][10], laneRamp(0));
    reader.read(out, 2990, 20, std::nullopt);
    EXPECT_EQ(out[0][9], laneRamp(2999));
    EXPECT_EQ(out[0][10], 0.0f);

    struct Case {
        InsertSourceRange loop;
        std::int64_t edge;
    };
    // The edge fade takes 240 frames, or a quarter of the loop if that is less: 1000 / 4 = 250
    // leaves 240, and 400 / 4 gives 100. Without a fade, the jump from the loop's end back to its
    // start could click.
    for (const auto& c : {Case{{1000, 2000}, 240}, Case{{1000, 1400}, 100}}) {
        const auto length = c.loop.upper - c.loop.lower;
        // Two passes are read, so that the second shows the wrap and the same fade. For the longer
        // loop that is 2000 frames, exactly what `out` can take.
        reader.read(out, c.loop.lower, 2 * length, c.loop);
        EXPECT_EQ(out[0][0], 0.0f);
        EXPECT_LT(out[0][std::size_t(c.edge - 2)], laneRamp(c.loop.lower + c.edge - 2));
        EXPECT_EQ(out[0][std::size_t(c.edge)], laneRamp(c.loop.lower + c.edge));
        EXPECT_EQ(out[0][std::size_t(length - 1)], 0.0f);
        EXPECT_EQ(out[0][std::size_t(length + c.edge)], laneRamp(c.loop.lower + c.edge));  // wrapped
    }
    EXPECT_TRUE(InsertRenderPort::reachesLoopEnd(1900, 100, InsertSourceRange{1000, 2000}));
    EXPECT_FALSE(InsertRenderPort::reachesLoopEnd(1900, 99, InsertSourceRange{1000, 2000}));
    // 3000 is the end of the second pass, 1000 + 2 * 1000, so the test for the loop's end has to
    // count passes.
    EXPECT_TRUE(InsertRenderPort::reachesLoopEnd(2900, 100, InsertSourceRange{1000, 2000}));
}

TEST(InsertRenderLane, PassThroughAndRateConversion) {
    testing::TempDir dir;
    const auto ramp = laneTestWav(dir / "ramp.wav", 48000, 2, 4000, laneRamp);
    InsertSourceReader reader(ramp);
    // With no slots and equal rates the lane passes the source through. A rate conversion alone,
    // further down, already counts as processing.
    auto lane = makeInsertRenderLane({}, 2, 48000, 48000, nullptr, nullptr);
    EXPECT_FALSE(lane->processes());
    EXPECT_EQ(lane->reportedLatency.load(), 0.0);
    lane->parameterGeneration = 7;
    const auto& out = lane->render(&reader, nullptr, 512, 100, std::nullopt);
    EXPECT_EQ(out[0][0], laneRamp(100));
    EXPECT_EQ(out[1][511], laneRamp(611));
    EXPECT_EQ(lane->renderedParameterGeneration, 7u);

    // 44.1 kHz played at 48 kHz: a tone keeps its level.
    const auto tone = laneTestWav(dir / "tone.wav", 44100, 1, 44100, [](std::int64_t i) {
        return 0.5f * float(std::sin(2 * std::numbers::pi * 1000 * double(i) / 44100));
    });
    InsertSourceReader toneReader(tone);
    auto converting = makeInsertRenderLane({}, 1, 44100, 48000, nullptr, nullptr);
    EXPECT_TRUE(converting->processes());
    float peak = 0;
    for (int b = 0; b < 40; ++b) {
        const auto& block = converting->render(&toneReader, nullptr, 512, 0, std::nullopt);
        // The first 4 blocks are left out, so that the converter's run-in does not enter the peak.
        if (b >= 4)
            for (int i = 0; i < 512; ++i) peak = std::max(peak, std::abs(block[0][std::size_t(i)]));
    }
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

// Rate conversion must not shift the source against the timeline: a click
// at 0.1 s of a 44.1 kHz file lands at 0.1 s of the 48 kHz render.
TEST(InsertRenderLane, RateConversionKeepsTheSourceOnTheTimeline) {
    testing::TempDir dir;
    for (auto [from, to] : std::vector<std::pair<double, double>>{{44100, 48000}, {48000, 44100}, {96000, 48000}}) {
        // The same instant in both rates: frame 4410 at 44100 has to come out as frame 4800 at
        // 48000, exactly. A delay added by the conversion would show as a shifted peak.
        const auto click = std::int64_t(from / 10);
        const auto file = laneTestWav(dir / "click.wav", from, 1, std::int64_t(from / 2),
                                      [click](std::int64_t i) { return i == click ? 1.0f : 0.0f; });
        InsertSourceReader reader(file);
        auto lane = makeInsertRenderLane({}, 1, from, to, nullptr, nullptr);
        std::vector<float> out;
        while (out.size() < std::size_t(to / 5)) {
            const auto& block = lane->render(&reader, nullptr, 512, 0, std::nullopt);
            out.insert(out.end(), block[0].begin(), block[0].end());
        }
        const auto peak = std::max_element(out.begin(), out.end(), [](float x, float y) { return std::abs(x) < std::abs(y); });
        EXPECT_EQ(peak - out.begin(), std::int64_t(to / 10)) << from << " -> " << to;
    }
}

// A source sample that is no number or infinite is heard as silence, as every
// road reads it; a read that fails keeps the lane failing until it is reset.
TEST(InsertRenderLane, ReadFailureIsStickyAndNonFiniteSourceIsSilence) {
    testing::TempDir dir;
    const auto broken = laneTestWav(dir / "nan.wav", 48000, 1, 2000, [](std::int64_t i) {
        return i == 700 ? std::nanf("") : i == 900 ? -std::numeric_limits<float>::infinity() : 0.1f;
    });
    InsertSourceReader reader(broken);
    auto lane = makeInsertRenderLane({}, 1, 48000, 48000, nullptr, nullptr);
    std::vector<float> heard;
    for (int b = 0; b < 3; ++b) {
        const auto& block = lane->render(&reader, nullptr, 512, 0, std::nullopt);
        heard.insert(heard.end(), block[0].begin(), block[0].begin() + 512);
    }
    for (std::size_t i = 0; i < 1536; ++i) ASSERT_EQ(heard[i], i == 700 || i == 900 ? 0.0f : 0.1f) << i;

    // Cut short under the open reader, the file ends before its stated length.
    const auto cut = laneTestWav(dir / "cut.wav", 48000, 1, 400000, [](std::int64_t) { return 0.1f; });
    // The reader is opened before the cut, which then leaves 1000 samples of four bytes. Some
    // blocks may still come through from frames already read, so the loop goes on until a render
    // throws.
    InsertSourceReader shortened(cut);
    std::filesystem::resize_file(cut, 44 + 4 * 1000);
    auto failing = makeInsertRenderLane({}, 1, 48000, 48000, nullptr, nullptr);
    bool failed = false;
    for (int b = 0; b < 400000 / 512 && !failed; ++b) {
        try {
            failing->render(&shortened, nullptr, 512, 0, std::nullopt);
        } catch (const std::exception&) {
            failed = true;
        }
    }
    ASSERT_TRUE(failed) << "a read past the cut failed";
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_ANY_THROW(failing->render(&shortened, nullptr, 512, 0, std::nullopt)) << "the failure stays";
    // Clears the failure and the position, so the next 512 frames come from the start of the file,
    // within the 1000 that are left.
    failing->reset();
    EXPECT_NO_THROW(failing->render(&shortened, nullptr, 512, 0, std::nullopt));
}

// The members outlive the lanes and producers of a test, since the locals of a test body are
// destroyed before its fixture. The plug-in environment is the first member and so goes last,
// after the files.
class InsertLaneWithPlugins : public ::testing::Test {
protected:
    testing::PluginHostEnvironment environment_;
    testing::TempDir dir_;
};

TEST_F(InsertLaneWithPlugins, LatencyIsReportedAlignedAwayAndTheExtraSourceIsHeldBack) {
    const auto ramp = laneTestWav(dir_ / "ramp.wav", 48000, 1, 8000, laneRamp);
    const auto extra = laneTestWav(dir_ / "extra.wav", 48000, 1, 8000, [](std::int64_t) { return 1.0f; });
    auto lane = makeInsertRenderLane(
        {testing::pluginSlot(std::string(testing::fixtureURI) + "latency", "Delay", {{"delay", 100.0}})}, 1, 48000,
        48000, nullptr, nullptr);
    EXPECT_NEAR(lane->reportedLatency.load(), 100.0, 1e-9);
    EXPECT_EQ(lane->port().vendorDelay.load(), 100);

    {
        InsertSourceReader main(ramp), second(extra);
        const auto& out = lane->render(&main, &second, 512, 0, std::nullopt);
        EXPECT_EQ(out[0][99], 0.0f);             // neither the delayed main nor the held-back extra yet
        // The plug-in delays the main source by 100 frames, and the lane delays the extra source
        // by the same amount. Added without that, the extra would sound 100 frames early.
        EXPECT_EQ(out[0][100], laneRamp(0) + 1.0f);  // both meet
    }

    lane->reset();
    PostInsertsPlayerAuditionInput input;
    input.mainURL = ramp;
    InsertComparisonClock::Settings settings;
    settings.origin = 1000;
    settings.endFrame = settings.sourceFrames = 8000;
    InsertComparisonClock clock(settings);
    InsertAlignedRenderer renderer(*lane, input, clock);
    // The lane starts at source frame 0 and runs through the 1000 frames before the clock's origin
    // as history, so the chain is already filled when the first wanted frame comes.
    EXPECT_EQ(renderer.origin(), 0);
    EXPECT_EQ(renderer.history(), 1000);
    std::vector<float> out(256);
    renderer.render({out.data()}, 0, 256, {});
    for (int j = 0; j < 256; ++j) ASSERT_EQ(out[std::size_t(j)], laneRamp(1000 + j)) << j;
    // 1000 frames of history, 256 wanted and 100 of latency make 1356, which whole blocks of 512
    // round up to 1536.
    EXPECT_EQ(renderer.rendered(), 1536);
}

TEST_F(InsertLaneWithPlugins, ProducerFillsAheadOfAPausedClockAndTheOutputPlaysTheChain) {
    const auto tone = laneTestWav(dir_ / "tone.wav", 48000, 1, 48000, [](std::int64_t i) {
        return 0.1f * float(std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000));
    });
    auto meter = std::make_shared<PostInsertsPlayerMetering>();
    auto lane = makeInsertRenderLane({testing::pluginSlot(std::string(testing::fixtureURI) + "gain", "Gain")}, 1, 48000,
                                     48000, nullptr, meter);
    auto bypass = makeInsertRenderLane({}, 1, 48000, 48000, nullptr, nullptr);
    InsertComparisonClock::Settings settings;
    settings.endFrame = settings.sourceFrames = 48000;
    settings.lead = 2048;
    auto clock = std::make_shared<InsertComparisonClock>(settings);
    PostInsertsPlayerAuditionInput input;
    input.mainURL = tone;
    InsertComparisonProducer producer(lane, bypass, clock, input, {});
    producer.start();
    const auto& buffer = producer.buffer();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (buffer->end.load() < 2048 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Gives a producer that ignored the lead time to run past 2048, which the exact comparison
    // would then show.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(buffer->end.load(), 2048);  // as far as the lead, then it waits
    // The message after `<<` is evaluated only when the assertion fails, so the error is not
    // dereferenced while there is none.
    ASSERT_FALSE(producer.error()) << *producer.error();

    InsertComparisonOutput output(clock, 0);
    output.install(buffer, 0);
    NullAudioOutput device({48000, 1, 256});
    device.setCapturing(true);
    device.start([&](std::uint32_t n, std::span<float* const> channels) { return output.render(n, channels); });
    clock->playing = true;
    producer.wake();
    const auto playDeadline = std::chrono::steady_clock::now() + 30s;
    while (clock->cursor.load() < 24000 && std::chrono::steady_clock::now() < playDeadline) {
        // The device is stepped by hand, and only when its next 256 frames are there. A slow
        // machine then makes the test longer but causes no dropout.
        if (!buffer->holdsFrames(clock->cursor.load(), 256)) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        device.step();
    }
    EXPECT_EQ(output.dropouts.load(), 0u);
    ASSERT_GE(clock->cursor.load(), 24000);
    const auto capture = device.takeCapture();
    float peak = 0;
    for (float s : capture) peak = std::max(peak, std::abs(s));
    // The tone's peak of 0.1 is -20 dB and the gain takes 6.02 dB off, so about -26.02 is
    // expected.
    EXPECT_NEAR(20 * std::log10(peak), -20.0 + 20 * std::log10(0.5), 0.01);  // the fixture gain's default, 0.5
    producer.stop();
    producer.stop();
    EXPECT_TRUE(buffer->cancelled);
}

// A chain prepared while another plays begins near the cursor, two seconds
// of warm-up before it, and its ring holds there what a producer that
// rendered everything from the loop's (or the source's) start holds: the
// same source instants through a rate conversion, the chain's delay line
// filled, its latency aligned away; past loop passes and after a seek far
// into the source alike. It reads only its warm-up, and claims no frame of
// the ring before the first it wrote.
TEST_F(InsertLaneWithPlugins, AChainPreparedNearTheCursorHoldsWhatOneRenderedFromTheStartHolds) {
    struct Case {
        double rate;
        std::optional<InsertSourceRange> loop;
        std::int64_t origin, cursor;
    };
    // In the loop cases 60000 + 400000 = 460000 lies 412000 past the loop's start; four passes of
    // 96000 leave 28000, so the cursor stands at frame 76000. The other cases stand at 320000 in a
    // source of 384000. Both kinds run with and without a rate conversion.
    for (const auto& c : std::vector<Case>{{48000, InsertSourceRange{48000, 144000}, 60000, 400000},
                                           {44100, InsertSourceRange{48000, 144000}, 60000, 400000},
                                           {48000, std::nullopt, 300000, 20000},
                                           {44100, std::nullopt, 300000, 20000}}) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, origin " << c.origin << ", cursor " << c.cursor);
        const auto tone = laneTestWav(dir_ / "tone.wav", c.rate, 1, std::int64_t(c.rate * 8), [&](std::int64_t i) {
            return 0.1f * float(std::sin(2 * std::numbers::pi * 1000 * double(i) / c.rate));
        });
        PostInsertsPlayerAuditionInput input;
        input.mainURL = tone;
        InsertComparisonClock::Settings settings;
        settings.origin = c.origin;
        settings.loop = c.loop;
        settings.endFrame = settings.sourceFrames = 8 * 48000;
        settings.lead = 2048;
        auto clock = std::make_shared<InsertComparisonClock>(settings);
        clock->cursor = c.cursor;
        // Each producer gets lanes of its own, since a lane keeps a position and a delay line.
        // Clock and input are shared, so both aim at the same frames.
        const auto producerFor = [&] {
            auto lane = makeInsertRenderLane(
                {testing::pluginSlot(std::string(testing::fixtureURI) + "latency", "Delay", {{"delay", 100.0}})}, 1,
                c.rate, 48000, nullptr, nullptr);
            auto bypass = makeInsertRenderLane({}, 1, c.rate, 48000, nullptr, nullptr);
            return std::make_unique<InsertComparisonProducer>(lane, bypass, clock, input,
                                                              std::vector<AudioEffectSlotConfig>{});
        };
        auto whole = producerFor();
        auto near = producerFor();
        constexpr std::int64_t warmUp = 96000;
        near->startNearCursor(warmUp);
        whole->start();
        near->start();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (const auto* producer : {whole.get(), near.get()})
            while (!producer->buffer()->holdsFrames(c.cursor, 2048) && !producer->buffer()->failed.load() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(2ms);
        ASSERT_FALSE(whole->error()) << *whole->error();
        ASSERT_FALSE(near->error()) << *near->error();
        ASSERT_TRUE(whole->buffer()->holdsFrames(c.cursor, 2048));
        ASSERT_TRUE(near->buffer()->holdsFrames(c.cursor, 2048));

        float largest = 0;
        for (std::int64_t f = c.cursor; f < c.cursor + 2048; ++f) {
            const auto k = std::size_t(f % insertRingFrames);
            largest = std::max({largest, std::abs(whole->buffer()->wet[k] - near->buffer()->wet[k]),
                                std::abs(whole->buffer()->dry[k] - near->buffer()->dry[k])});
            // One period is 48 frames, so samples 12 apart are a quarter period apart and cannot
            // both be near zero. This rules out two rings that agree because both are silent.
            ASSERT_GT(std::abs(whole->buffer()->wet[k]) + std::abs(whole->buffer()->wet[(k + 12) % insertRingFrames]),
                      0.01f)
                << "the tone at " << f;
        }
        // A start between two source frames would put the tone out by up to
        // half a frame: 0.007 at 1 kHz.
        EXPECT_LT(largest, 1e-5f);
        const auto begin = near->buffer()->begin.load();
        EXPECT_GT(begin, 0);
        EXPECT_LE(begin, c.cursor);
        EXPECT_FALSE(near->buffer()->holdsFrames(begin - 1, 1));
        // The position counts source frames: at most 104192 at 48000 and 95726 at 44100, where
        // rendering from the start takes at least 400000 and 367500 in the loop cases.
        EXPECT_LE(near->lane()->port().mainPosition, std::int64_t((warmUp + 8192) * c.rate / 48000));
        EXPECT_GE(whole->lane()->port().mainPosition, std::int64_t(c.cursor * c.rate / 48000));
        // Both have to be done with the file before the next case writes `tone.wav` anew.
        whole->stop();
        near->stop();
    }
}

TEST_F(InsertLaneWithPlugins, ALatencyReportReachesItsWatchersAndIsReadWithoutAReset) {
    const auto ramp = laneTestWav(dir_ / "ramp.wav", 48000, 1, 48000, laneRamp);
    InsertSourceReader reader(ramp);
    auto lane = makeInsertRenderLane(
        {testing::pluginSlot(std::string(testing::fixtureURI) + "latency", "Delay", {{"delay", 100.0}})}, 1, 48000,
        48000, nullptr, nullptr);
    std::atomic<int> reports{0};
    auto watch = lane->observeLatency(0, [&] { ++reports; });
    lane->render(&reader, nullptr, 512, 0, std::nullopt);
    EXPECT_EQ(reports.load(), 0);
    // The change is reported once rendering goes on, and a single time although two blocks are
    // rendered after it.
    lane->control({{"op", "setPort"}, {"index", 0}, {"symbol", "delay"}, {"value", 300.0}});
    lane->render(&reader, nullptr, 512, 0, std::nullopt);
    lane->render(&reader, nullptr, 512, 0, std::nullopt);
    EXPECT_EQ(reports.load(), 1);
    // Reported, not yet read: the lane keeps its figure until asked.
    EXPECT_NEAR(lane->reportedLatency.load(), 100.0, 1e-9);
    // Reading the new figure is a step of its own, so the caller picks the moment at which the
    // lane's delay goes from 100 to 300.
    lane->refreshTiming();
    EXPECT_NEAR(lane->reportedLatency.load(), 300.0, 1e-9);
    EXPECT_EQ(lane->port().vendorDelay.load(), 300);
    // Reading did not reset the unit: its delay line still holds the ramp.
    const auto& out = lane->render(&reader, nullptr, 512, 0, std::nullopt);
    // A unit that had been reset would begin with silence for the length of its delay, so a first
    // sample other than zero shows that its state was kept.
    EXPECT_NE(out[0][0], 0.0f);
    // Letting go of the handle ends the watch, so the change to 400 is not counted.
    watch.reset();
    lane->control({{"op", "setPort"}, {"index", 0}, {"symbol", "delay"}, {"value", 400.0}});
    lane->render(&reader, nullptr, 512, 0, std::nullopt);
    EXPECT_EQ(reports.load(), 1);
}

TEST_F(InsertLaneWithPlugins, ALaneOverLiveBindingsSharesTheirHelperAndLoadsNothing) {
    const auto ramp = laneTestWav(dir_ / "ramp.wav", 48000, 1, 48000, laneRamp);
    auto first = makeInsertRenderLane({testing::pluginSlot(std::string(testing::fixtureURI) + "gain", "Gain")}, 1,
                                      48000, 48000, nullptr, nullptr);
    ASSERT_EQ(first->bindings.size(), 1u);
    // The second lane takes over the first one's bindings, so both send their blocks to one helper
    // process or object, and it has to keep them apart.
    auto second = makeInsertRenderLaneOver(first->bindings, 1, 48000, 48000, nullptr, nullptr);
    ASSERT_EQ(second->bindings.size(), 1u);
    EXPECT_EQ(second->bindings[0].unit->helper, first->bindings[0].unit->helper);
    EXPECT_EQ(second->bindings[0].slotID, first->bindings[0].slotID);
    // Both lanes render through the one helper in turn, each from its own position.
    InsertSourceReader a(ramp), b(ramp);
    std::thread other([&] {
        for (int i = 0; i < 40; ++i) first->render(&a, nullptr, 512, 0, std::nullopt);
    });
    for (int i = 0; i < 40; ++i) {
        const auto& out = second->render(&b, nullptr, 512, 0, std::nullopt);
        // The default gain of 0.5 is applied to this lane's own frame 512 * i + 7. A block mixed
        // up between the lanes would give another value of the ramp.
        ASSERT_FLOAT_EQ(out[0][7], 0.5f * laneRamp(512 * i + 7)) << i;
    }
    other.join();
    // Refused are a binding without a unit and the same binding twice. Below, the channel count
    // and the source rate have to match those the units were made with.
    for (const auto& bad : {std::vector<AudioUnitLiveRenderBinding>{{"x", {}, nullptr, "None"}},
                            std::vector<AudioUnitLiveRenderBinding>{first->bindings[0], first->bindings[0]}})
        EXPECT_THROW(makeInsertRenderLaneOver(bad, 1, 48000, 48000, nullptr, nullptr), InsertsHostError);
    EXPECT_THROW(makeInsertRenderLaneOver(first->bindings, 2, 48000, 48000, nullptr, nullptr), InsertsHostError);
    EXPECT_THROW(makeInsertRenderLaneOver(first->bindings, 1, 44100, 48000, nullptr, nullptr), InsertsHostError);
}

TEST_F(InsertLaneWithPlugins, NonFiniteChainOutputFailsTheProducer) {
    const auto tone = laneTestWav(dir_ / "tone.wav", 48000, 1, 48000, [](std::int64_t) { return 0.1f; });
    auto lane = makeInsertRenderLane({testing::pluginSlot(std::string(testing::fixtureURI) + "nan", "Broken")}, 1,
                                     48000, 48000, nullptr, nullptr);
    auto bypass = makeInsertRenderLane({}, 1, 48000, 48000, nullptr, nullptr);
    InsertComparisonClock::Settings settings;
    settings.endFrame = settings.sourceFrames = 48000;
    auto clock = std::make_shared<InsertComparisonClock>(settings);
    PostInsertsPlayerAuditionInput input;
    input.mainURL = tone;
    InsertComparisonProducer producer(lane, bypass, clock, input, {});
    producer.start();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!producer.buffer()->failed.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // The ring must not offer a sample that is no number, so the producer fails as a whole: the
    // flag tells readers of the ring, the error tells the owner, and `holdsFrames` refuses even
    // frame 0.
    EXPECT_TRUE(producer.buffer()->failed);
    EXPECT_TRUE(producer.error());
    EXPECT_FALSE(producer.buffer()->holdsFrames(0, 1));
}

}  // namespace
}  // namespace tarvello
