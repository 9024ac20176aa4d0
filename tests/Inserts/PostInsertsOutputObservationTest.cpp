/*
 * Runs blocks of audio through an observer unit and checks what reaches the host's buffers, the
 * meters and the spectrum capture. A fake upstream writes a constant level, so audio that was
 * passed on can be told apart from audio that was metered. The observation object is shared
 * between unit and test: the test sets its transport flag and latency, and the unit consults it
 * while rendering. The capture exists from the first request on, and later latency changes are
 * handed to it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Tarvello/Inserts/PostInsertsOutputObservation.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Inserts/PostInsertsSpectrumCapture.h"

namespace tarvello {
namespace {

// Upstream that writes `level` into every buffer and flags the block as `silent` says.
struct ObservedSource {
    float level = 0.25f;
    bool silent = false;
    int pulls = 0;
    // The returned function holds a pointer to this object, so the source has to outlive the unit
    // that pulls from it. It writes the level even when the block is flagged silent, which lets a
    // test see whether the flag or the samples were used.
    PostInsertsOutputObserverUnit::Pull pull() {
        return [this](std::uint32_t frames, std::span<float* const> buffers, bool& isSilent) {
            ++pulls;
            for (auto* buffer : buffers)
                for (std::uint32_t i = 0; i < frames; ++i) buffer[i] = level;
            isSilent = silent;
            return 0;
        };
    }
};

TEST(PostInsertsOutputObserverUnit, PassesTheBlockOnUntouchedAndMetersItOnlyWhileTheTransportRuns) {
    auto metering = std::make_shared<PostInsertsPlayerMetering>();
    auto observation = std::make_shared<PostInsertsOutputObservation>(metering, 2, 48000);
    ObservedSource source;
    PostInsertsOutputObserverUnit unit(observation, source.pull());
    std::vector<float> left(256), right(256);
    std::vector<float*> buffers{left.data(), right.data()};
    // The capture is requested before the first block, as nothing could be published to it
    // otherwise.
    auto capture = observation->spectrumCapture();
    ASSERT_TRUE(capture);
    capture->accepting = true;

    // With the transport stopped the samples still arrive, but neither the meter nor the capture
    // takes notice of them.
    observation->transportActive = false;
    EXPECT_EQ(unit.render(256, buffers, 1.0), 0);
    EXPECT_EQ(left[255], 0.25f);
    EXPECT_FALSE(metering->takeSnapshot().hasFrames);
    EXPECT_EQ(capture->published.load(), 0);

    observation->transportActive = true;
    EXPECT_EQ(unit.render(256, buffers, 1.0), 0);
    EXPECT_EQ(right[0], 0.25f);
    const auto heard = metering->takeSnapshot();
    EXPECT_FLOAT_EQ(heard.peakL, 0.25f);
    EXPECT_FLOAT_EQ(heard.peakR, 0.25f);
    EXPECT_EQ(capture->published.load(), 256);

    // Flagged silent: metered as zeros whatever the buffers hold, the audio still passes.
    source.silent = true;
    EXPECT_EQ(unit.render(256, buffers, 1.0), 0);
    EXPECT_EQ(left[0], 0.25f);
    // The block before peaked at 0.25, and this snapshot reads 0, so the earlier peak does not
    // carry over.
    const auto quiet = metering->takeSnapshot();
    EXPECT_TRUE(quiet.hasFrames);
    EXPECT_EQ(quiet.peakL, 0.0f);
    EXPECT_EQ(quiet.rmsR, 0.0f);
    EXPECT_EQ(quiet.channels, 2);
}

TEST(PostInsertsOutputObserverUnit, AMonoSilentBlockIsOneZeroChannel) {
    auto metering = std::make_shared<PostInsertsPlayerMetering>();
    auto observation = std::make_shared<PostInsertsOutputObservation>(metering, 1, 48000);
    // Level 0.5 together with the silent flag: the meter must report 0 while the buffer still
    // receives 0.5.
    ObservedSource source{0.5f, true};
    PostInsertsOutputObserverUnit unit(observation, source.pull());
    std::vector<float> mono(128);
    std::vector<float*> buffers{mono.data()};
    EXPECT_EQ(unit.render(128, buffers, 0), 0);
    const auto snapshot = metering->takeSnapshot();
    EXPECT_EQ(snapshot.channels, 1);
    EXPECT_EQ(snapshot.peakL, 0.0f);
    EXPECT_EQ(mono[0], 0.5f);
}

TEST(PostInsertsOutputObserverUnit, RefusesWhatItCannotRenderBeforePullingAndFillsNullBuffers) {
    auto observation = std::make_shared<PostInsertsOutputObservation>(std::make_shared<PostInsertsPlayerMetering>(), 2,
                                                                      48000);
    ObservedSource source;
    PostInsertsOutputObserverUnit unit(observation, source.pull());
    // 8193 is one frame more than the unit takes in a block; the 8192 further down is accepted.
    // The vectors really have that size, so the pointers would be valid for the refused block as
    // well.
    std::vector<float> left(8193), right(8193);
    std::vector<float*> buffers{left.data(), right.data()};
    EXPECT_EQ(unit.render(8193, buffers, 0), PostInsertsOutputObserverUnit::tooManyFramesStatus);
    // One buffer against an observation made for two channels.
    std::vector<float*> one{left.data()};
    EXPECT_EQ(unit.render(64, one, 0), PostInsertsOutputObserverUnit::formatNotSupportedStatus);
    // Both refusals came before the pull. A pull for a refused block would have moved the upstream
    // on without its audio being heard.
    EXPECT_EQ(source.pulls, 0);
    // A host without memory for its buffers: the pull lands in the unit's own.
    std::vector<float*> none{nullptr, nullptr};
    EXPECT_EQ(unit.render(8192, none, 0), 0);
    EXPECT_EQ(source.pulls, 1);
    // A unit can be built without an upstream; it reports this when it is asked to render.
    PostInsertsOutputObserverUnit unplugged(observation, nullptr);
    EXPECT_EQ(unplugged.render(64, buffers, 0), PostInsertsOutputObserverUnit::uninitializedStatus);
    EXPECT_THROW(PostInsertsOutputObserverUnit(
                     std::make_shared<PostInsertsOutputObservation>(nullptr, 257, 48000), source.pull()),
                 std::invalid_argument);
}

TEST(PostInsertsOutputObservation, TheCaptureIsMadeOnFirstUseAndFollowsTheLatency) {
    auto observation = std::make_shared<PostInsertsOutputObservation>(std::make_shared<PostInsertsPlayerMetering>(), 2,
                                                                      48000);
    // Asking for the attached capture does not create one, in contrast to the call below.
    EXPECT_EQ(observation->attachedCapture(), nullptr);
    const auto capture = observation->spectrumCapture();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->latency(), 0.0);
    EXPECT_EQ(observation->spectrumCapture(), capture);
    EXPECT_EQ(observation->attachedCapture(), capture.get());
    // The capture already exists here, so the new latency has to be passed on to it and not merely
    // kept for later.
    observation->setPresentationLatency(0.04);
    EXPECT_EQ(observation->presentationLatency(), 0.04);
    EXPECT_EQ(capture->latency(), 0.04);
    // A negative latency counts as none.
    observation->setPresentationLatency(-1);
    EXPECT_EQ(capture->latency(), 0.0);
    // No spectrum for an output it cannot follow; a later call may try again.
    auto odd = std::make_shared<PostInsertsOutputObservation>(std::make_shared<PostInsertsPlayerMetering>(), 2, 1000);
    EXPECT_FALSE(odd->spectrumCapture());
    // The failed attempt leaves nothing attached.
    EXPECT_EQ(odd->attachedCapture(), nullptr);
}

}  // namespace
}  // namespace tarvello
