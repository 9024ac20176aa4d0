/*
 * Checks how a main track and its layers are brought to one rate and channel count, and how items
 * are run on several workers at once. Generated files of a tenth of a second go through
 * prepareDownmixStage, while decoded tracks go straight to prepareAdditionalStage and
 * conformStack. Sample counts show that resampling and widening took place, and a count of work
 * files before and after shows that they are removed. The concurrency test forces overlaps with a
 * condition variable and an atomic flag, so its result does not hang on lucky timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/StackSumConformError.h"
#include "StackSum/StackSumPeer.h"
#include "Tarvello/StackSum/StackSumLoading.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace SR = StackSumRenderer;

// Callers compare this count before and after a load, not with zero, so files already in the
// shared directory do not matter.
std::size_t downmixWorkFiles() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TarvelloTemporaryWorkspace::directory()))
        if (entry.path().filename().string().starts_with("tarvello-downmix-")) ++count;
    return count;
}

TEST(StackSumLoading, ConformsEveryLayerToTheMainTrack) {
    testing::TempDir dir;
    testing::makeToneFile(dir / "surround.wav", 48000, 6, 4800);
    testing::makeToneFile(dir / "stereo48.wav", 48000, 2, 4800);
    testing::makeToneFile(dir / "mono44.wav", 44100, 1, 4410);
    testing::makeToneFile(dir / "mono96.wav", 96000, 1, 9600);
    testing::makeToneFile(dir / "mono48.wav", 48000, 1, 4800);
    testing::makeToneFile(dir / "mono441.wav", 44100, 1, 4410);
    testing::writeSineWav(dir / "empty.wav", 48000, 2, 0, -20, 1000);
    const std::size_t workFilesBefore = downmixWorkFiles();

    // A 5.1 main track is read from a stereo work file, which is gone afterwards.
    const SR::PreparedStack surround = SR::prepareDownmixStage(dir / "surround.wav", {dir / "mono44.wav"});
    EXPECT_EQ(surround.channels, 2);
    EXPECT_EQ(surround.sampleRate, 48000);
    ASSERT_EQ(surround.tracks.size(), 2u);
    EXPECT_TRUE(surround.tracks[0].isMainTrack);
    EXPECT_EQ(surround.tracks[0].samples.size(), 2u * 4800u);
    // 4410 mono frames at 44100 Hz last 0.1 s, which is 4800 frames at 48000 Hz; widened to two
    // channels they make 9600 samples.
    EXPECT_EQ(surround.tracks[1].samples.size(), 2u * 4800u);
    EXPECT_EQ(downmixWorkFiles(), workFilesBefore);

    const SR::PreparedStack down = SR::prepareDownmixStage(dir / "mono441.wav", {dir / "mono96.wav"});
    EXPECT_EQ(down.sampleRate, 44100);
    EXPECT_EQ(down.channels, 1);
    EXPECT_EQ(down.tracks[1].samples.size(), 4410u);

    // One stereo layer is enough to widen the mono main track and the other mono layer, while the
    // rate stays that of the main track.
    const SR::PreparedStack widened =
        SR::prepareDownmixStage(dir / "mono48.wav", {dir / "mono44.wav", dir / "stereo48.wav"});
    EXPECT_EQ(widened.channels, 2);
    for (const StackTrack& track : widened.tracks) EXPECT_EQ(track.samples.size(), 2u * 4800u);

    try {
        // The 5.1 main track needs a work file here too, so the count after the throw covers
        // cleanup on the failing path.
        SR::prepareDownmixStage(dir / "surround.wav", {dir / "empty.wav"});
        ADD_FAILURE() << "an empty layer was summed";
    } catch (const StackSumConformError& e) {
        EXPECT_EQ(e.errorCase(), StackSumConformError::Case::emptyFile);
    }
    EXPECT_EQ(downmixWorkFiles(), workFilesBefore);

    const DecodedTrack bed{std::vector<float>(960, 0.25f), 48000, 2, true};
    const SR::PreparedStack alone = SR::prepareAdditionalStage(bed, {});
    ASSERT_EQ(alone.tracks.size(), 1u);
    EXPECT_EQ(alone.tracks[0].samples, bed.samples);
    EXPECT_EQ(alone.channels, 2);
    EXPECT_EQ(alone.sampleRate, 48000);

    try {
        SR::conformStack({bed, DecodedTrack{std::vector<float>(6, 0.f), 48000, 3, false}});
        ADD_FAILURE() << "three channels were conformed";
    } catch (const StackSumConformError& e) {
        // The expected error carries the refused count, so the whole error is compared and not
        // just its case.
        EXPECT_EQ(e, StackSumConformError::unsupportedChannelCount(3));
    }
}

TEST(StackSumLoading, BoundedConcurrencyAndTheFirstFailure) {
    EXPECT_EQ(SR::concurrencyLimit(6), 2u);
    EXPECT_EQ(SR::concurrencyLimit(12), 3u);
    EXPECT_EQ(SR::concurrencyLimit(20), 4u);

    // The first three items wait for each other, so all three must run at
    // once; none of the others may join them.
    std::mutex lock;
    std::condition_variable changed;
    int running = 0, most = 0;
    bool allThreeMet = true;
    std::atomic<int> started{0};
    SR::forEachConcurrently(12, 3, [&](std::size_t i) {
        std::unique_lock guard(lock);
        most = std::max(most, ++running);
        changed.notify_all();
        // Waiting releases the lock so that the other items can enter. The condition looks at
        // `most`, which never falls, and not at `running`: the third item passes at once and may
        // lower `running` before the other two wake. The time limit turns a missing overlap into a
        // failure instead of a hang.
        if (i < 3 && !changed.wait_for(guard, std::chrono::seconds(60), [&] { return most >= 3; })) allThreeMet = false;
        --running;
    });
    EXPECT_TRUE(allThreeMet);
    EXPECT_EQ(most, 3);

    // Item 0 holds its worker until item 1 (on the other worker) has thrown, so
    // neither worker may start another item.
    std::atomic<bool> throwing{false};
    EXPECT_THROW(SR::forEachConcurrently(50, 2,
                                         [&](std::size_t i) {
                                             ++started;
                                             if (i == 0) {
                                                 const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                                                 while (!throwing && std::chrono::steady_clock::now() < deadline)
                                                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                                 // The flag is set just before the throw, so item 0
                                                 // stays a little longer to let the exception leave
                                                 // item 1 and be noticed. Returning at once could
                                                 // free this worker to start item 2.
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                             }
                                             if (i == 1) {
                                                 throwing = true;
                                                 throw std::runtime_error("layer 1");
                                             }
                                         }),
                 std::runtime_error);
    EXPECT_EQ(started.load(), 2);

    const std::vector<int> numbers{1, 2, 3, 4, 5};
    // Results must stand in the order of the input, whichever worker finishes first.
    EXPECT_EQ(SR::concurrentMap(numbers, [](int n) { return n * n; }), (std::vector<int>{1, 4, 9, 16, 25}));
}

}  // namespace
}  // namespace tarvello
