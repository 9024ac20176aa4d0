#include <atomic>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "Tarvello/Matching/BlackLeadInDetector.h"
#include "Tarvello/Media/LocalIntelligence/ActiveRangeCoordinator.h"
#include "Tarvello/Media/LocalIntelligence/ShotChangeDetector.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace Shots = ShotChangeDetector;

// Eight generated clips of 0.8 s at 25 fps, one after the other: cuts at frames 20, 40, … 140.
void makeEightClips(const fs::path& path) {
    const std::string clip = "=s=320x180:r=25";
    ASSERT_TRUE(testing::runFFmpeg(
        {"-f", "lavfi", "-i", "testsrc" + clip + ":d=0.8", "-f", "lavfi", "-i", "testsrc2" + clip + ":d=0.8",
         "-f", "lavfi", "-i", "smptebars" + clip + ":d=0.8", "-f", "lavfi", "-i", "mandelbrot" + clip,
         "-f", "lavfi", "-i", "rgbtestsrc" + clip + ":d=0.8", "-f", "lavfi", "-i", "gradients" + clip + ":d=0.8",
         "-f", "lavfi", "-i", "color=c=navy:s=320x180:r=25:d=0.8", "-f", "lavfi", "-i", "smptehdbars" + clip + ":d=0.8",
         "-filter_complex",
         "[3]trim=duration=0.8,setpts=PTS-STARTPTS[m];[0][1][2][m][4][5][6][7]concat=n=8:v=1:a=0,format=yuv420p",
         "-c:v", "libx264", "-g", "25", path.string()}));
}

// The scene changes ffmpeg's own detector reports, in seconds.
std::vector<double> peerSceneChanges(const fs::path& path) {
    const auto run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-i", path.string(), "-vf",
                                       "scdet=threshold=10", "-f", "null", "-"});
    std::vector<double> times;
    const std::regex entry(R"(lavfi\.scd\.time: ([0-9.]+))");
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), entry), end; it != end; ++it)
        times.push_back(std::stod((*it)[1]));
    return times;
}

class ShotChanges : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new testing::TempDir;
        makeEightClips(*folder / "cuts.mp4");
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    static testing::TempDir* folder;
};

testing::TempDir* ShotChanges::folder = nullptr;

TEST_F(ShotChanges, CutsOfEightClipsMatchTheCutFramesAndTheirPeer) {
    const auto cuts = Shots::cutTimes(*folder / "cuts.mp4");
    const auto peer = peerSceneChanges(*folder / "cuts.mp4");
    ASSERT_EQ(cuts.size(), 7u) << ::testing::PrintToString(cuts);
    ASSERT_EQ(peer.size(), 7u) << ::testing::PrintToString(peer);
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const double frame = 0.8 * double(i + 1);
        EXPECT_NEAR(cuts[i], frame, 0.04 + 1e-9) << i;
        EXPECT_NEAR(cuts[i], peer[i], 0.04 + 1e-9) << i;
    }
}

TEST_F(ShotChanges, LengthWindowAndCancellationGiveNoCuts) {
    const fs::path movie = *folder / "cuts.mp4";
    std::atomic<int> loads = 0;
    std::atomic<int> scans = 0;
    auto withDuration = [&](double duration) {
        Shots::Options options;
        options.loader = [&, duration](const fs::path& url, std::stop_token stop) {
            ++loads;
            auto kontext = Shots::makeKontext(url, stop);
            if (kontext) kontext->duration = duration;
            return kontext;
        };
        options.onScanStart = [&] { ++scans; };
        return options;
    };
    EXPECT_EQ(Shots::cutTimes(movie, {}, withDuration(600)).size(), 7u);
    EXPECT_EQ(scans, 1);
    EXPECT_TRUE(Shots::cutTimes(movie, {}, withDuration(600.04)).empty());
    EXPECT_TRUE(Shots::cutTimes(movie, {}, withDuration(0)).empty());
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(loads, 3);

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(Shots::cutTimes(movie, stopped.get_token(), withDuration(5)).empty());
    EXPECT_EQ(loads, 3);
    EXPECT_TRUE(Shots::cutTimes(*folder / "missing.mp4").empty());

    // A stop while the scan runs answers at once with nothing.
    std::stop_source during;
    auto options = withDuration(5);
    options.onScanStart = [&] { during.request_stop(); };
    EXPECT_TRUE(Shots::cutTimes(movie, during.get_token(), options).empty());
}

TEST(ShotCutPicking, DifferencesThatStandOut) {
    auto run = [](std::vector<double> values, double step = 0.04) {
        std::vector<Shots::FrameDifference> list;
        for (std::size_t i = 0; i < values.size(); ++i) list.push_back({double(i) * step, values[i]});
        return Shots::pickCuts(list);
    };
    const std::vector<double> steady(20, 0.01);
    auto withAt = [&](std::vector<std::pair<std::size_t, double>> peaks) {
        auto values = steady;
        for (const auto& [i, v] : peaks) values[i] = v;
        return values;
    };
    EXPECT_EQ(run(withAt({{10, 0.5}})), (std::vector<double>{0.4}));
    // A steady pan around 0.05 is no cut.
    EXPECT_TRUE(run(std::vector<double>{0.05, 0.052, 0.048, 0.05, 0.051, 0.049, 0.05, 0.05, 0.053, 0.05}).empty());
    // A flash: into and out of it alike.
    EXPECT_TRUE(run(withAt({{10, 0.5}, {11, 0.5}})).empty());
    // Two qualifying frames 0.2 s apart: the first only.
    EXPECT_EQ(run(withAt({{5, 0.5}, {10, 0.5}})), (std::vector<double>{0.2}));
    // The last frame may be a cut.
    EXPECT_EQ(run(withAt({{19, 0.5}})), (std::vector<double>{0.76}));
    EXPECT_TRUE(run({0.9, 0.01}).empty());
    // Ten-frame steps at 0.04 s: 0.25 s apart is allowed.
    EXPECT_EQ(run(withAt({{2, 0.5}}), 0.125).size(), 1u);
}

TEST(ShotCutPicking, LumaSamplesEverySecondPixel) {
    std::vector<std::uint8_t> bgra(160 * 90 * 4, 0);
    for (std::size_t i = 0; i < bgra.size(); i += 4) bgra[i + 1] = 100;  // green
    const auto luma = Shots::lumaFeatures({bgra.data(), 160, 90, 160 * 4});
    ASSERT_EQ(luma.size(), 3600u);
    EXPECT_NEAR(luma[0], 58.7f, 1e-4);
    EXPECT_TRUE(Shots::lumaFeatures({}).empty());
}

TEST(ActiveRangeSharing, OneDetectionForTwoCallersAndLater) {
    testing::TempDir dir;
    const fs::path movie = dir / "framed.mp4";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "color=c=black:s=160x90:r=25:d=0.4", "-f", "lavfi", "-i",
                                    "testsrc=s=160x90:r=25:d=1", "-filter_complex", "[0][1]concat=n=2:v=1:a=0,format=yuv420p",
                                    "-c:v", "libx264", "-g", "25", movie.string()}));
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> detections = 0;
    using Range = BlackLeadInDetector::ActiveRange;
    ActiveRangeCoordinator<Range> coordinator([&](const fs::path& url, double maximum) {
        ++detections;
        opened.wait();
        return BlackLeadInDetector::computeActiveRange(url, maximum);
    });
    auto first = std::async(std::launch::async, [&] { return coordinator.activeRange(movie, 2.0); });
    auto second = std::async(std::launch::async, [&] { return coordinator.activeRange(movie, 2.0); });
    // A third caller that gives up while the detection runs gets nothing at once.
    std::stop_source leave;
    auto third = std::async(std::launch::async, [&] { return coordinator.activeRange(movie, 2.0, leave.get_token()); });
    while (coordinator.detectionsStarted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    leave.request_stop();
    ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(third.get());
    gate.set_value();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto range = first.get();
    ASSERT_TRUE(range);
    EXPECT_NEAR(range->leadInSeconds, 0.4, 0.041);
    EXPECT_EQ(second.get(), range);
    EXPECT_EQ(coordinator.activeRange(movie, 2.0), range);
    EXPECT_EQ(detections, 1);

    // A file without pictures is answered absent, and that answer is kept too.
    const fs::path sound = dir / "tone.wav";
    testing::writeSineWav(sound, 48000, 1, 4800, -20, 1000);
    EXPECT_FALSE(coordinator.activeRange(sound, 2.0));
    EXPECT_FALSE(coordinator.activeRange(sound, 2.0));
    EXPECT_EQ(detections, 2);

    // A touched file is detected again; a caller that was stopped before starts nothing.
    fs::last_write_time(movie, fs::last_write_time(movie) + std::chrono::seconds(5));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(coordinator.activeRange(movie, 2.0, stopped.get_token()));
    EXPECT_EQ(detections, 2);
    EXPECT_EQ(coordinator.activeRange(movie, 2.0), range);
    EXPECT_EQ(detections, 3);
}

}  // namespace
}  // namespace tarvello
