#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Tarvello/Matching/BlackLeadInDetector.h"
#include "Tarvello/Media/MediaIO.h"
#include "support/Await.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace BD = BlackLeadInDetector;
using namespace std::chrono_literals;
using testing::runFFmpeg;

struct Raster {
    int width;
    int height;
};

// Test pictures whose first `head` and last `tail` frames are black, one per
// pair of ends, all from one run of ffmpeg: the picture is drawn once and split.
std::vector<std::filesystem::path> blackEdgedMovies(const testing::TempDir& dir, Raster raster,
                                                    const std::string& rate, int content,
                                                    const std::vector<std::pair<int, int>>& ends) {
    int longest = 0;
    for (const auto& [head, tail] : ends) longest = std::max(longest, head + content + tail);
    std::string graph = "testsrc2=s=" + std::to_string(raster.width) + "x" + std::to_string(raster.height) +
                        ":r=" + rate + ",trim=end_frame=" + std::to_string(longest) + ",split=" +
                        std::to_string(ends.size());
    for (std::size_t i = 0; i < ends.size(); ++i) graph += "[s" + std::to_string(i) + "]";
    std::vector<std::string> arguments;
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const auto [head, tail] = ends[i];
        const int total = head + content + tail;
        // Video black set by a table lookup: a third of the cost of painting a box at full HD.
        graph += ";[s" + std::to_string(i) + "]trim=end_frame=" + std::to_string(total) +
                 ",format=yuv420p,lutyuv=y=16:u=128:v=128:enable='lt(n," + std::to_string(head) + ")+gte(n," +
                 std::to_string(total - tail) + ")'[m" + std::to_string(i) + "]";
        paths.push_back(dir / ("edges-" + std::to_string(raster.width) + "-" + std::to_string(head) + "-" +
                               std::to_string(tail) + ".mp4"));
        // A key frame every second, as delivered movies have: a read near the end
        // starts there instead of decoding the whole movie again.
        arguments.insert(arguments.end(), {"-map", "[m" + std::to_string(i) + "]", "-c:v", "libx264", "-preset",
                                           "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", paths.back().string()});
    }
    arguments.insert(arguments.begin(), {"-filter_complex", graph});
    EXPECT_TRUE(runFFmpeg(arguments));
    return paths;
}

std::filesystem::path blackEdgedMovie(const testing::TempDir& dir, Raster raster, const std::string& rate, int head,
                                      int content, int tail) {
    return blackEdgedMovies(dir, raster, rate, content, {{head, tail}}).front();
}

struct BlackRun {
    double start = 0;
    double end = 0;
};

// What ffmpeg's blackdetect filter reports over the given input options.
std::vector<BlackRun> blackdetect(const std::vector<std::string>& inputOptions, const std::filesystem::path& movie) {
    std::vector<std::string> argv{testing::ffmpegTool().string(), "-hide_banner", "-nostdin"};
    argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
    for (const char* arg : {"-i", movie.c_str(), "-vf", "blackdetect=d=0:pix_th=0.06", "-f", "null", "-"})
        argv.emplace_back(arg);
    auto run = testing::runTool(argv);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<BlackRun> runs;
    const std::string start = "black_start:", end = " black_end:";
    for (auto at = run.output.find(start); at != std::string::npos; at = run.output.find(start, at + 1)) {
        const auto endAt = run.output.find(end, at);
        if (endAt == std::string::npos) break;
        runs.push_back(
            {std::stod(run.output.substr(at + start.size())), std::stod(run.output.substr(endAt + end.size()))});
    }
    return runs;
}

double rateOf(const std::string& rate) {
    auto slash = rate.find('/');
    return slash == std::string::npos ? std::stod(rate)
                                      : std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
}

struct Format {
    Raster raster;
    std::string rate;
};

class BlackEdges : public ::testing::TestWithParam<Format> {};

// Heads read as blackdetect reads the window and the frame after it; tails as
// it reads the last two seconds.
TEST_P(BlackEdges, CountsAgreeWithBlackdetect) {
    const Format format = GetParam();
    const double rate = rateOf(format.rate);
    testing::TempDir dir;
    const std::vector<std::pair<int, int>> ends = {{0, 3}, {2, 0}, {3, 7}, {7, 2}, {75, 3}};
    const auto movies = blackEdgedMovies(dir, format.raster, format.rate, 60, ends);
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const auto [head, tail] = ends[i];
        SCOPED_TRACE("head " + std::to_string(head) + ", tail " + std::to_string(tail));
        const auto& movie = movies[i];

        const auto headRuns = blackdetect({"-t", std::to_string(2.0 + 1.0 / rate)}, movie);
        int peerHead = 0;
        if (!headRuns.empty() && headRuns.front().start == 0) peerHead = int(std::lround(headRuns.front().end * rate));
        const auto tailRuns = blackdetect({"-sseof", "-2"}, movie);
        int peerTail = 0;
        // Only a run that lasts to the last frame is a black tail.
        if (!tailRuns.empty() && tailRuns.back().end > 2.0 - 1.5 / rate)
            peerTail = int(std::lround((2.0 - tailRuns.back().start) * rate));

        const int windowFrames = int(std::ceil(2.0 * rate - 1e-6));
        EXPECT_EQ(peerHead, std::min(head, windowFrames));
        EXPECT_EQ(peerTail, tail);

        const auto [ourHead, ourTail] = BD::detectLeadInAndOut(movie, 2.0);
        ASSERT_TRUE(ourHead && ourTail);
        EXPECT_EQ(ourHead->blackFrames, peerHead);
        EXPECT_EQ(ourHead->saettigt, head > windowFrames);
        EXPECT_NEAR(ourHead->frameRate, rate, 1e-3);
        EXPECT_EQ(ourTail->blackFrames, peerTail);
        EXPECT_FALSE(ourTail->saettigt);

        EXPECT_EQ(BD::detectLeadIn(movie, 2.0), ourHead);
        EXPECT_EQ(BD::detectLeadOut(movie, 2.0), ourTail);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, BlackEdges,
                         // Full HD and small rasters alternate, so that the costly cases spread over the
                         // suite's test entries.
                         ::testing::Values(Format{{1920, 1080}, "25"}, Format{{640, 360}, "25"},
                                           Format{{1920, 1080}, "30000/1001"}, Format{{640, 360}, "30000/1001"},
                                           Format{{1920, 1080}, "24000/1001"}, Format{{640, 360}, "24000/1001"}),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             std::string rate = info.param.rate;
                             std::replace(rate.begin(), rate.end(), '/', '_');
                             return std::to_string(info.param.raster.width) + "x" +
                                    std::to_string(info.param.raster.height) + "_" + rate;
                         });

// A run of 25 fps frames as the detection reports it, its length read from their times.
void expectRun(const BD::Result& result, int frames, bool saturated, double seconds) {
    EXPECT_EQ(result.blackFrames, frames);
    EXPECT_EQ(result.frameRate, 25);
    EXPECT_EQ(result.saettigt, saturated);
    EXPECT_NEAR(result.seconds, seconds, 1e-6);
}

TEST(BlackLeadInDetector, FullWindowsAtBothEndsAreSaturated) {
    testing::TempDir dir;
    const auto movie = blackEdgedMovie(dir, {640, 360}, "25", 75, 25, 75);
    const auto [head, tail] = BD::detectLeadInAndOut(movie, 2.0);
    ASSERT_TRUE(head && tail);
    expectRun(*head, 50, true, 2.0);
    expectRun(*tail, 50, true, 2.0);
    // The lead-in trim counts the frame beyond the window: 2.04 s.
    EXPECT_NEAR((head->blackFrames + (head->saettigt ? 1 : 0)) / head->frameRate, 2.04, 1e-9);
    const auto runs = blackdetect({"-t", "2.04"}, movie);
    ASSERT_FALSE(runs.empty());
    EXPECT_NEAR(runs.front().end * 25, 50, 1e-6);
    const auto tailRuns = blackdetect({"-sseof", "-2"}, movie);
    ASSERT_FALSE(tailRuns.empty());
    EXPECT_NEAR((2.0 - tailRuns.back().start) * 25, 50, 1e-6);

    const auto range = BD::computeActiveRange(movie, 2.0);
    ASSERT_TRUE(range);
    EXPECT_NEAR(range->leadInSeconds, 2.0, 1e-9);
    EXPECT_NEAR(range->leadOutSeconds, 2.0, 1e-9);
}

// A phone picture whose rate changes: 0.5 s of black at 30 fps, a second of
// picture at 30, then a second of black at 15. The black at each end lasts
// as long as its frames show by their own times, not their count at the
// movie's average rate, and the active range the music bed is laid in follows.
TEST(BlackLeadInDetector, ARunLastsAsLongAsItsFramesShowWhereTheRateChanges) {
    testing::TempDir dir;
    const auto movie = testing::rateChangingBlackEdgedMovie(dir / "phone.mov");
    const auto [head, tail] = BD::detectLeadInAndOut(movie, 2.0);
    ASSERT_TRUE(head && tail);
    EXPECT_EQ(head->blackFrames, 15);
    EXPECT_NEAR(head->seconds, 0.5, 1e-3);
    EXPECT_EQ(tail->blackFrames, 15);
    EXPECT_NEAR(tail->seconds, 1.0, 1e-3);
    const auto range = BD::computeActiveRange(movie, 2.0);
    ASSERT_TRUE(range);
    EXPECT_NEAR(range->leadInSeconds, 0.5, 1e-3);
    EXPECT_NEAR(range->leadOutSeconds, 1.0, 1e-3);
}

TEST(BlackLeadInDetector, ShortAllBlackMovieAndTinyWindow) {
    testing::TempDir dir;
    // Black throughout and shorter than the window: no frame beyond it arrives.
    const auto black = blackEdgedMovie(dir, {320, 180}, "25", 20, 0, 0);
    auto head = BD::detectLeadIn(black, 2.0);
    ASSERT_TRUE(head);
    expectRun(*head, 20, false, 0.8);

    // A window of 0.1 s has no probe windows: one scan with the look-ahead frame.
    EXPECT_TRUE(BD::probeWindows(0.1).empty());
    EXPECT_EQ(BD::probeWindows(2.0), (std::vector<double>{0.12, 0.5}));
    EXPECT_EQ(BD::probeWindows(0.5), (std::vector<double>{0.12}));
    const auto edged = blackEdgedMovie(dir, {320, 180}, "25", 0, 25, 8);
    auto tail = BD::detectLeadOut(edged, 0.1);
    ASSERT_TRUE(tail);
    expectRun(*tail, 3, true, 0.12);
    // Eight black tail frames: the 0.5 s window answers.
    tail = BD::detectLeadOut(edged, 2.0);
    ASSERT_TRUE(tail);
    expectRun(*tail, 8, false, 0.32);
}

TEST(BlackLeadInDetector, BlackTestOnTheGrid) {
    // 640 x 360: a grid of 80 x 45 = 3,600 samples, 36 of them may be bright.
    const int width = 640, height = 360;
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4, 0);
    BD::BGRAPicture picture{pixels.data(), width, height, width * 4};
    auto brighten = [&](int samples, std::uint8_t level) {
        std::fill(pixels.begin(), pixels.end(), 0);
        for (int i = 0; i < samples; ++i) {
            const int x = (i % 80) * 8, y = (i / 80) * 8;
            std::uint8_t* p = pixels.data() + std::size_t(y) * width * 4 + std::size_t(x) * 4;
            p[0] = p[1] = p[2] = level;
        }
    };
    struct Case {
        int samples;
        std::uint8_t level;
        bool black;
    };
    const Case cases[] = {{0, 0, true}, {36, 255, true}, {37, 255, false}, {37, 15, true}, {37, 16, false}};
    for (const auto& c : cases) {
        brighten(c.samples, c.level);
        EXPECT_EQ(BD::isBlackFrame(picture), c.black) << c.samples << " at " << int(c.level);
    }
    // Pixels between the grid points do not count.
    std::fill(pixels.begin(), pixels.end(), 255);
    for (int y = 0; y < height; y += 8)
        for (int x = 0; x < width; x += 8) std::fill_n(pixels.data() + std::size_t(y) * width * 4 + x * 4, 4, 0);
    EXPECT_TRUE(BD::isBlackFrame(picture));
    // Small grids allow no bright sample; empty pictures are never black.
    std::vector<std::uint8_t> small(16 * 16 * 4, 0);
    small[0] = small[1] = small[2] = 200;
    EXPECT_FALSE(BD::isBlackFrame({small.data(), 16, 16, 64}));
    EXPECT_FALSE(BD::isBlackFrame({small.data(), 0, 16, 64}));
    EXPECT_FALSE(BD::isBlackFrame({small.data(), 16, 0, 64}));
    EXPECT_FALSE(BD::isBlackFrame({nullptr, 16, 16, 64}));
}

TEST(BlackLeadInDetector, HostileInputsGiveNothing) {
    testing::TempDir dir;
    const auto sound = dir / "tone.wav";
    testing::FixtureRecipe recipe;
    testing::makeMediaFixture(sound, recipe);
    const auto movie = blackEdgedMovie(dir, {640, 360}, "25", 3, 25, 3);
    const auto truncated = dir / "truncated.mp4";
    testing::truncateCopy(movie, truncated, std::filesystem::file_size(movie) / 2);
    const auto missing = dir / "missing.mp4";
    testing::writeText(dir / "garbage.mov", std::string(4096, 'x'));

    for (const auto& path : {sound, truncated, missing, dir / "garbage.mov", dir.path()}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(BD::makeKontext(path));
        const auto [head, tail] = BD::detectLeadInAndOut(path, 2.0);
        EXPECT_FALSE(head);
        EXPECT_FALSE(tail);
        EXPECT_FALSE(BD::computeActiveRange(path, 2.0));
    }
}

TEST(BlackLeadInDetector, StalledLoadTimesOutAndLetsGo) {
    // A read that never returns until it is stopped.
    std::promise<void> loaderEnded;
    auto ended = loaderEnded.get_future();
    auto promise = std::make_shared<std::promise<void>>(std::move(loaderEnded));
    std::atomic<int> leasesHeld{0};
    BD::Options options;
    options.loadTimeout = 100ms;
    options.loader = [promise](const std::filesystem::path&, std::stop_token stop) -> std::optional<BD::Kontext> {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        promise->set_value();
        return BD::Kontext{};
    };
    options.duplicateLease = [&leasesHeld] {
        ++leasesHeld;
        return std::shared_ptr<void>(nullptr, [&leasesHeld](void*) { --leasesHeld; });
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(BD::detectLeadIn("/nowhere.mov", 2.0, {}, options));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the stalled loader was never stopped";
    for (int i = 0; i < 1000 && leasesHeld.load() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(leasesHeld.load(), 0);
}

TEST(BlackLeadInDetector, CancellationAnswersAtOnce) {
    testing::TempDir dir;
    const auto movie = blackEdgedMovie(dir, {320, 180}, "25", 3, 10, 3);
    auto kontext = BD::makeKontext(movie);
    ASSERT_TRUE(kontext);
    EXPECT_EQ(kontext->frameRate, 25);
    ASSERT_TRUE(kontext->naturalSize);
    EXPECT_EQ(*kontext->naturalSize, (BD::Size{320, 180}));
    EXPECT_NEAR(kontext->duration, 0.64, 1e-6);

    std::stop_source already;
    already.request_stop();
    EXPECT_FALSE(BD::makeKontext(movie, already.get_token()));
    EXPECT_FALSE(BD::scan(*kontext, true, false, 2.0, already.get_token()));

    // The only lane of a private pool is busy: the scan waits, and a stop frees its caller.
    MediaIO::Pool pool(1);
    auto lanes = pool.acquire(1);
    BD::Options options;
    options.pool = &pool;
    std::stop_source stop;
    auto waiting =
        std::async(std::launch::async, [&] { return BD::scan(*kontext, true, false, 2.0, stop.get_token(), options); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    stop.request_stop();
    EXPECT_FALSE(testing::awaitOrExit(waiting, "cancelled scan"));
    pool.release(lanes);
    // The pool serves the next scan normally.
    auto outcome = BD::scan(*kontext, true, false, 2.0, {}, options);
    ASSERT_TRUE(outcome);
    expectRun(outcome->result, 3, false, 0.12);
    EXPECT_EQ(outcome->examined, 4);
}

}  // namespace
}  // namespace tarvello
