/*
 * Tests the coordinator that finds the black lead-in and lead-out of a movie and shares one
 * detection among callers asking about the same file. A small generated movie is the input, and
 * the number of detections is the main measure of whether an answer was shared, kept or worked out
 * again. The middle case holds its first detection at a gate, so that callers can join, leave and
 * lend a lease while it is surely running. The last case calls finish directly to test which
 * results may enter the cache.
 */
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "Tarvello/Matching/ActiveRangeCoordinator.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Range = ActiveRangeCoordinator::Range;

// 0.4 s of black before a second of test picture.
class ActiveRanges : public ::testing::Test {
protected:
    // The movie is encoded once for the whole suite. At 25 frames a second the black part is 10
    // frames and the test picture 25.
    static void SetUpTestSuite() {
        folder = new testing::TempDir;
        ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "color=c=black:s=160x90:r=25:d=0.4", "-f", "lavfi", "-i",
                                        "testsrc=s=160x90:r=25:d=1", "-filter_complex",
                                        "[0][1]concat=n=2:v=1:a=0,format=yuv420p", "-c:v", "libx264", "-g", "25",
                                        (*folder / "framed.mp4").string()}));
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    static testing::TempDir* folder;
};

testing::TempDir* ActiveRanges::folder = nullptr;

TEST_F(ActiveRanges, TheProcessCoordinatorDetectsOnceForTwoCallers) {
    // A copy of its own: no other case has asked the shared coordinator about it.
    const fs::path movie = *folder / "shared.mp4";
    fs::copy_file(*folder / "framed.mp4", movie);
    auto& coordinator = ActiveRangeCoordinator::shared();
    // The shared coordinator counts for the whole process, so only the difference from here on
    // belongs to this case.
    const auto before = coordinator.detectionsStarted();
    auto first = std::async(std::launch::async, [&] { return coordinator.activeRange(movie, 2.0); });
    auto second = std::async(std::launch::async, [&] { return coordinator.activeRange(movie, 2.0); });
    ASSERT_EQ(first.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto range = first.get();
    ASSERT_TRUE(range);
    // One frame lasts 0.04 s, so the tolerance allows the edge to be just one frame off.
    EXPECT_NEAR(range->leadInSeconds, 0.4, 0.041);
    EXPECT_EQ(range->leadOutSeconds, 0);
    EXPECT_EQ(second.get(), range);
    EXPECT_EQ(coordinator.activeRange(movie, 2.0), range);
    // Two concurrent callers and a later one cost a single detection.
    EXPECT_EQ(coordinator.detectionsStarted() - before, 1u);
}

TEST_F(ActiveRanges, WaitersShareOneDetectionAndItsAnswerIsKept) {
    const fs::path movie = *folder / "framed.mp4";
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> detections = 0;
    std::atomic<int> leasesHeld = 0;
    std::promise<void> released;
    ActiveRangeCoordinator coordinator(
        [&](const fs::path& url, double maximum, const ActiveRangeCoordinator::LeaseDuplicator& lease) {
            // Only the first detection stops at the gate. Later ones must run through, and a
            // second set_value on the promise would throw.
            if (detections++ == 0) {
                // The scans get the detection's lease.
                EXPECT_TRUE(lease && lease());
                started.set_value();
                opened.wait();
            }
            BlackLeadInDetector::Options options;
            options.duplicateLease = lease;
            return BlackLeadInDetector::computeActiveRange(url, maximum, {}, options);
        });
    // The lease a caller lends is held until the detection has ended.
    auto lendLease = [&] {
        ++leasesHeld;
        // The deleter counts a lease down when its last owner lets go. The promise can be
        // fulfilled only once, so the count must not touch zero before the detection has ended.
        return std::shared_ptr<void>(new int(0), [&](void* held) {
            delete static_cast<int*>(held);
            if (--leasesHeld == 0) released.set_value();
        });
    };
    // The caller that starts the detection gives up while it runs: it gets nothing at once.
    std::stop_source leave;
    auto leaving = std::async(std::launch::async,
                              [&] { return coordinator.activeRange(movie, 2.0, leave.get_token(), lendLease); });
    // Waiting here makes sure that the first caller's detection is running before the others ask.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto first = std::async(std::launch::async, [&] { return coordinator.activeRange(movie, 2.0); });
    auto second = std::async(std::launch::async, [&] { return coordinator.activeRange(movie, 2.0); });
    leave.request_stop();
    ASSERT_EQ(leaving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The stopped caller returns empty-handed while the gate is still closed, so it did not wait
    // for the detection.
    EXPECT_FALSE(leaving.get());
    // The lender has left, but the running detection still holds its lease.
    EXPECT_EQ(leasesHeld, 1);
    gate.set_value();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto range = first.get();
    ASSERT_TRUE(range);
    EXPECT_NEAR(range->leadInSeconds, 0.4, 0.041);
    EXPECT_EQ(second.get(), range);
    EXPECT_EQ(coordinator.activeRange(movie, 2.0), range);
    // Four calls so far: the one that left, the two that waited and the one answered from the
    // cache.
    EXPECT_EQ(detections, 1);

    // A file without pictures is answered absent, and that answer is kept too.
    const fs::path sound = *folder / "tone.wav";
    testing::writeSineWav(sound, 48000, 1, 4800, -20, 1000);
    EXPECT_FALSE(coordinator.activeRange(sound, 2.0));
    EXPECT_FALSE(coordinator.activeRange(sound, 2.0));
    // The count rises by one for two questions, so "no range" is remembered like a real answer.
    EXPECT_EQ(detections, 2);

    // A touched file is detected again; a caller stopped before starts nothing.
    const fs::path touched = *folder / "touched.mp4";
    fs::copy_file(movie, touched);
    // The same content under another name counts as a file of its own.
    EXPECT_EQ(coordinator.activeRange(touched, 2.0), range);
    EXPECT_EQ(detections, 3);
    // Moving the modification time by 5 s makes the kept answer stale, though the content is the
    // same.
    fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(5));
    std::stop_source stopped;
    stopped.request_stop();
    // The answer is no longer cached, so this call would have to detect. Its token is stopped
    // already, and the count stays at 3 until the next caller raises it to 4.
    EXPECT_FALSE(coordinator.activeRange(touched, 2.0, stopped.get_token()));
    EXPECT_EQ(detections, 3);
    EXPECT_EQ(coordinator.activeRange(touched, 2.0), range);
    EXPECT_EQ(detections, 4);
    // The detection let go of the lease when it ended.
    EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(ActiveRangeFinish, OnlyTheDetectionInFlightFillsTheCache) {
    // A fixed answer in place of a real detection, so the path below need not exist.
    ActiveRangeCoordinator coordinator([](const fs::path&, double, const ActiveRangeCoordinator::LeaseDuplicator&) {
        return std::optional<Range>(Range{1, 2});
    });
    const auto key = ActiveRangeCoordinator::keyOf("/nowhere/movie.mov");
    // A file that is not there has no modification time, yet its key can still be used for
    // caching.
    EXPECT_FALSE(key.modified);
    // No detection with this number is running, so its result is dropped. The call below detects
    // for itself and gets 1 and 2, not 9 and 9.
    coordinator.finish(key, 7, Range{9, 9});
    EXPECT_EQ(coordinator.activeRange("/nowhere/movie.mov", 2.0), (Range{1, 2}));
    // The detection has ended by now, and a late result must not overwrite the answer already
    // kept.
    coordinator.finish(key, 1, Range{9, 9});
    EXPECT_EQ(coordinator.activeRange("/nowhere/movie.mov", 2.0), (Range{1, 2}));
}

}  // namespace
}  // namespace tarvello
