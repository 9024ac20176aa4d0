/*
 * Checks cut times and black lead-ins and lead-outs on movies that ffmpeg generates from known
 * clip lengths, so the expected times follow from arithmetic. The ShotChanges tests share one
 * movie of eight clips, made once for the suite. The PictureAnalysisTimes tests build one short
 * movie, vary its time stamps or surround it with sound, and expect the results to stay the same
 * or to move by exactly that time. The ShotCutPicking tests need no movie: they feed hand-made
 * differences and pixels straight to the detector's functions.
 */
#include <atomic>
#include <regex>

#include <gtest/gtest.h>

#include "Tarvello/Matching/BlackLeadInDetector.h"
#include "Tarvello/Media/LocalIntelligence/ShotChangeDetector.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace Shots = ShotChangeDetector;

// Eight generated clips of 0.8 s at 25 fps, one after the other: cuts at frames 20, 40, … 140.
// Every source is free of random seeds, so each run cuts the same movie.
void makeEightClips(const fs::path& path) {
    // Completes a bare source name, as in testsrc=s=320x180:r=25:d=0.8. The color source already
    // has its first option after the equals sign and is therefore written out. The mandelbrot
    // source gets no duration here and would run on without end, so the filter graph trims it to
    // 0.8 s and restarts its time stamps before joining.
    const std::string clip = "=s=320x180:r=25";
    ASSERT_TRUE(testing::runFFmpeg(
        {"-f", "lavfi", "-i", "testsrc" + clip + ":d=0.8", "-f", "lavfi", "-i", "testsrc2" + clip + ":d=0.8",
         "-f", "lavfi", "-i", "smptebars" + clip + ":d=0.8", "-f", "lavfi", "-i", "mandelbrot" + clip,
         "-f", "lavfi", "-i", "rgbtestsrc" + clip + ":d=0.8", "-f", "lavfi", "-i", "yuvtestsrc" + clip + ":d=0.8",
         "-f", "lavfi", "-i", "color=c=navy:s=320x180:r=25:d=0.8", "-f", "lavfi", "-i", "smptehdbars" + clip + ":d=0.8",
         "-filter_complex",
         "[3]trim=duration=0.8,setpts=PTS-STARTPTS[m];[0][1][2][m][4][5][6][7]concat=n=8:v=1:a=0,format=yuv420p",
         "-c:v", "libx264", "-g", "25", path.string()}));
}

// The scene changes ffmpeg's own detector reports, in seconds.
std::vector<double> peerSceneChanges(const fs::path& path) {
    // The detector's findings are read from ffmpeg's log, so the output of the run has to include
    // what the tool writes there; the null muxer leaves no file behind.
    const auto run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-i", path.string(), "-vf",
                                       "scdet=threshold=10", "-f", "null", "-"});
    std::vector<double> times;
    const std::regex entry(R"(lavfi\.scd\.time: ([0-9.]+))");
    // The matches point into run.output, which must stay alive and unchanged during the loop.
    // Group 1 holds the seconds alone.
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), entry), end; it != end; ++it)
        times.push_back(std::stod((*it)[1]));
    return times;
}

// The movie is encoded once and read by each test, so a test must not change or remove it. The
// folder is a static pointer because it has to exist before the first test object and outlast the
// last.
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
    // Eight clips meet at seven joins. Both sizes are asserted first because the loop indexes the
    // two lists together.
    ASSERT_EQ(cuts.size(), 7u) << ::testing::PrintToString(cuts);
    ASSERT_EQ(peer.size(), 7u) << ::testing::PrintToString(peer);
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        // Despite its name this is a time in seconds: for i = 0 it is 0.8 s, which is frame 20 at
        // 25 fps. The tolerance of 0.04 s is one frame, with 1e-9 added for rounding.
        const double frame = 0.8 * double(i + 1);
        EXPECT_NEAR(cuts[i], frame, 0.04 + 1e-9) << i;
        EXPECT_NEAR(cuts[i], peer[i], 0.04 + 1e-9) << i;
    }
}

TEST_F(ShotChanges, LengthWindowAndCancellationGiveNoCuts) {
    const fs::path movie = *folder / "cuts.mp4";
    std::atomic<int> loads = 0;
    std::atomic<int> scans = 0;
    // Loads the real movie but overwrites its duration, so the length limits are tried without a
    // ten-minute file. The duration is captured by value because the loader runs after this call
    // has returned; the counters are captured by reference and outlive the options.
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
    // The upper limit includes 600 s, while one frame more is refused, as is a length of zero. The
    // scan count stays at 1, so the length is checked after loading and before scanning.
    EXPECT_TRUE(Shots::cutTimes(movie, {}, withDuration(600.04)).empty());
    EXPECT_TRUE(Shots::cutTimes(movie, {}, withDuration(0)).empty());
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(loads, 3);

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(Shots::cutTimes(movie, stopped.get_token(), withDuration(5)).empty());
    // Still three loads: a token that is already stopped ends the call before the loader is asked.
    EXPECT_EQ(loads, 3);
    EXPECT_TRUE(Shots::cutTimes(*folder / "missing.mp4").empty());

    // A stop while the scan runs answers at once with nothing.
    std::stop_source during;
    auto options = withDuration(5);
    // Replaces the counting callback, so the stop arrives after loading, at the moment the scan
    // begins.
    options.onScanStart = [&] { during.request_stop(); };
    EXPECT_TRUE(Shots::cutTimes(movie, during.get_token(), options).empty());
}

// One second of black, three shots of 0.8 s, 0.8 s of black, written by x264
// with B-frames: as ffmpeg writes it (edit list, first picture at 0), without
// an edit list (its delay puts the first picture at 0.08 s), and with a time
// offset of 1.48 s and of 10 s.
struct LateStart {
    std::string name;
    std::vector<std::string> options;
};
// The first entry must stay the unshifted one, since the tests take movies.front() as their
// reference. Each name becomes a file name, and the options go before that file's path because
// ffmpeg applies them to the output that follows.
const std::vector<LateStart> lateStarts = {{"at-0", {}},
                                           {"no-edit-list", {"-use_editlist", "0"}},
                                           {"offset-1.48", {"-output_ts_offset", "1.48"}},
                                           {"offset-10", {"-output_ts_offset", "10"}}};

std::vector<fs::path> lateStartingMovies(const fs::path& dir) {
    std::string graph;
    const char* parts[] = {"color=c=black:", "testsrc=", "smptebars=", "color=c=orange:", "color=c=black:"};
    for (int i = 0; i < 5; ++i)
        graph += std::string(parts[i]) + "s=160x90:r=25:d=" + (i == 0 ? "1" : "0.8") + "[p" + std::to_string(i) + "];";
    // The joined picture is split into one branch per entry, so the movies are encoded from the
    // same frames. Each branch [o0], [o1] and so on is mapped to exactly one output in the loop.
    graph += "[p0][p1][p2][p3][p4]concat=n=5:v=1:a=0,format=yuv420p,split=" + std::to_string(lateStarts.size());
    std::vector<std::string> outputs;
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < lateStarts.size(); ++i) {
        graph += "[o" + std::to_string(i) + "]";
        paths.push_back(dir / (lateStarts[i].name + ".mp4"));
        outputs.insert(outputs.end(), {"-map", "[o" + std::to_string(i) + "]", "-c:v", "libx264", "-preset",
                                       "veryfast", "-bf", "2", "-g", "25"});
        outputs.insert(outputs.end(), lateStarts[i].options.begin(), lateStarts[i].options.end());
        outputs.push_back(paths.back().string());
    }
    // Put in front only after the loop, because the loop is still adding branch labels to the
    // graph.
    outputs.insert(outputs.begin(), {"-filter_complex", graph});
    // An EXPECT because googletest's ASSERT macros can only be used in functions that return void.
    EXPECT_TRUE(testing::runFFmpeg(outputs));
    return paths;
}

TEST(PictureAnalysisTimes, CountFromTheMovieStartHoweverItsStreamIsTimed) {
    namespace Black = BlackLeadInDetector;
    testing::TempDir dir;
    const auto movies = lateStartingMovies(dir.path());
    const auto head = Black::detectLeadIn(movies.front(), 2.0);
    const auto tail = Black::detectLeadOut(movies.front(), 2.0);
    const auto range = Black::computeActiveRange(movies.front(), 2.0);
    const auto cuts = Shots::cutTimes(movies.front());
    ASSERT_TRUE(head && tail && range);
    // One second of black at 25 fps is 25 frames; the 0.8 s at the end are 20 frames.
    EXPECT_EQ(*head, (Black::Result{25, 25, false, 1.0}));
    EXPECT_EQ(*tail, (Black::Result{20, 25, false, 0.8}));
    EXPECT_DOUBLE_EQ(range->leadInSeconds, 1.0);
    EXPECT_DOUBLE_EQ(range->leadOutSeconds, 0.8);
    ASSERT_EQ(cuts.size(), 4u) << ::testing::PrintToString(cuts);
    // The cuts fall at 1.0, 1.8, 2.6 and 3.4 s, the changes from and to black included.
    for (std::size_t i = 0; i < cuts.size(); ++i) EXPECT_NEAR(cuts[i], 1.0 + 0.8 * double(i), 1e-6) << i;
    for (std::size_t i = 1; i < movies.size(); ++i) {
        SCOPED_TRACE(lateStarts[i].name);
        EXPECT_EQ(Black::detectLeadIn(movies[i], 2.0), head);
        EXPECT_EQ(Black::detectLeadOut(movies[i], 2.0), tail);
        const auto late = Black::computeActiveRange(movies[i], 2.0);
        ASSERT_TRUE(late);
        EXPECT_DOUBLE_EQ(late->leadInSeconds, range->leadInSeconds);
        EXPECT_DOUBLE_EQ(late->leadOutSeconds, range->leadOutSeconds);
        const auto lateCuts = Shots::cutTimes(movies[i]);
        ASSERT_EQ(lateCuts.size(), cuts.size()) << ::testing::PrintToString(lateCuts);
        for (std::size_t c = 0; c < cuts.size(); ++c) EXPECT_NEAR(lateCuts[c], cuts[c], 1e-6) << c;
    }
}

// The same movie with its sound starting 0.6, 1.48 or 3 s before the picture,
// or running 3 s past it: that time of no picture goes with the lead-in or
// the lead-out, and the cuts fall where the movie shows them.
TEST(PictureAnalysisTimes, SoundBeforeOrPastThePictureIsTimeWithoutContent) {
    namespace Black = BlackLeadInDetector;
    testing::TempDir dir;
    const auto picture = lateStartingMovies(dir.path()).front();
    struct Case {
        double lead, past;
    } cases[] = {{0.6, 0}, {1.48, 0}, {3, 0}, {0, 3}, {1.48, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "lead " << c.lead << ", past " << c.past);
        const auto movie = testing::withSoundAround(picture, dir / "movie.mov", c.lead, c.past);
        // Rounded, not truncated, since a product such as 1.48 * 25 may land just below 37 in
        // floating point. That lead gives 25 + 37 = 62 frames and 2.48 s.
        const int leadFrames = int(std::lround(c.lead * 25)), pastFrames = int(std::lround(c.past * 25));
        // The time without picture lasts as long as it does, to the microsecond.
        const double leadIn = std::round((1.0 + c.lead) * 1e6) / 1e6, leadOut = std::round((0.8 + c.past) * 1e6) / 1e6;
        EXPECT_EQ(Black::detectLeadIn(movie, 2.0), (Black::Result{25 + leadFrames, 25, false, leadIn}));
        EXPECT_EQ(Black::detectLeadOut(movie, 2.0), (Black::Result{20 + pastFrames, 25, false, leadOut}));
        // The combined call must agree with the two separate ones. The 2.0 given to them does not
        // cap the time without picture: a lead of 3 s still gives a lead-in of 4.0 s.
        const auto [head, tail] = Black::detectLeadInAndOut(movie, 2.0);
        EXPECT_EQ(head, (Black::Result{25 + leadFrames, 25, false, leadIn}));
        EXPECT_EQ(tail, (Black::Result{20 + pastFrames, 25, false, leadOut}));
        const auto range = Black::computeActiveRange(movie, 2.0);
        ASSERT_TRUE(range);
        EXPECT_NEAR(range->leadInSeconds, 1.0 + c.lead, 1e-9);
        EXPECT_NEAR(range->leadOutSeconds, 0.8 + c.past, 1e-9);
        const auto cuts = Shots::cutTimes(movie);
        // Still four cuts: neither the start of the picture after leading sound nor its end before
        // trailing sound counts as one. With a lead of 0.6 s the first is at 1.6 s.
        ASSERT_EQ(cuts.size(), 4u) << ::testing::PrintToString(cuts);
        for (std::size_t i = 0; i < cuts.size(); ++i) EXPECT_NEAR(cuts[i], c.lead + 1.0 + 0.8 * double(i), 1e-6) << i;
        // Each case writes to the same path, so the file is cleared before the next one.
        fs::remove(movie);
    }
}

TEST(ShotCutPicking, DifferencesThatStandOut) {
    // Gives value i the time i * step, so index 10 at the default step stands for 0.4 s.
    auto run = [](std::vector<double> values, double step = 0.04) {
        std::vector<Shots::FrameDifference> list;
        for (std::size_t i = 0; i < values.size(); ++i) list.push_back({double(i) * step, values[i]});
        return Shots::pickCuts(list);
    };
    const std::vector<double> steady(20, 0.01);
    // Changes a copy of the steady values, so peaks of one check do not reach the next.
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
    // A high value alone is not enough: in a list of two it gives no cut.
    EXPECT_TRUE(run({0.9, 0.01}).empty());
    // Ten-frame steps at 0.04 s: 0.25 s apart is allowed.
    EXPECT_EQ(run(withAt({{2, 0.5}}), 0.125).size(), 1u);
}

TEST(ShotCutPicking, LumaSamplesEverySecondPixel) {
    std::vector<std::uint8_t> bgra(160 * 90 * 4, 0);
    for (std::size_t i = 0; i < bgra.size(); i += 4) bgra[i + 1] = 100;  // green
    const auto luma = Shots::lumaFeatures({bgra.data(), 160, 90, 160 * 4});
    // Every second column and row of 160 × 90 leaves 80 × 45 = 3600 samples.
    ASSERT_EQ(luma.size(), 3600u);
    // Green weighs 0.587 in the luma, so 100 gives 58.7 on the scale of the bytes, not a fraction
    // of one.
    EXPECT_NEAR(luma[0], 58.7f, 1e-4);
    EXPECT_TRUE(Shots::lumaFeatures({}).empty());
}

}  // namespace
}  // namespace tarvello
