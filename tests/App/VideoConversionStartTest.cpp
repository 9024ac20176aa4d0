/*
 * Checks how pictures are turned into conversion jobs: the planned output name, the reservations
 * held while files are probed, and which sources end up accepted. The naming test calls the
 * planner directly, without starting a job. The others start a run, either through startVideoJobs
 * or through the convert helper, and wait for it by spinning until a result or the jobs' end
 * shows. Several change the state in the middle of a run to see that it notices.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "AudioSubmissionTestSupport.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using PathSet = AppState::PathSet;
using Codec = VideoConversionPlan::Codec;
using testing::spinUntil;

// Without a token, a technical name carries the picture's size instead, such as 1280x720.
VideoConversionPlan planOf(Codec codec, std::optional<std::string> token = std::nullopt) {
    VideoConversionPlan plan;
    plan.codec = codec;
    plan.fixedSuffixToken = std::move(token);
    return plan;
}

// The flag decides whether the token or size appears in the name; the suffix _v is there either
// way.
OutputPlanner::NameOptions technicalNames(bool technical) {
    OutputPlanner::NameOptions options;
    options.technical = technical;
    options.suffix = "_v";
    options.date = std::chrono::system_clock::now();
    return options;
}

class VideoConversionStartTest : public testing::SubmissionFixture {
protected:
    fs::path picture(const std::string& name, int rotation = 0) {
        const fs::path url = make(name, testing::pictureRecipe("mpeg4"));
        if (rotation) testing::setQuickTimeRotation(url, rotation);
        return url;
    }
    // Replaces the whole list instead of adding to it. Tests use this to take a single picture
    // away during a run by listing the others.
    void listExtra(const std::vector<fs::path>& urls) {
        std::vector<MediaFile> files;
        for (const fs::path& url : urls) files.push_back(testing::mediaFile(url, 25.0));
        state->extraVideos.set(std::move(files));
    }
    // Runs the conversion start to its end; `mayContinue` is the admission's check.
    PathSet convert(std::vector<fs::path> pending, std::function<bool()> mayContinue = [] { return true; },
                    VideoConversionPlan plan = planOf(Codec::h264)) {
        // The collector writes here through a pointer when the run ends, so this and the running
        // handle must both outlive the wait. An empty optional means the run is still going, an
        // empty set that it accepted nothing.
        std::optional<PathSet> accepted;
        auto running = testing::collect(state->startVideoConversions(std::move(mayContinue), std::move(pending),
                                                                     state->sessionID(), std::move(plan), std::nullopt,
                                                                     technicalNames(true)),
                                        &accepted);
        EXPECT_TRUE(spinUntil([&] { return accepted.has_value(); }, 60s));
        // After a timeout this gives an empty set too, but the failed expectation above has
        // already been reported.
        return accepted.value_or(PathSet{});
    }
    std::vector<std::string> outputNames() const {
        std::vector<std::string> names;
        for (const JobPtr& job : state->jobManager().jobs()) names.push_back(job->outputURL().filename().string());
        // Sorted, so that the comparison does not depend on the order of the jobs.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(VideoConversionStartTest, OutputNameCarriesTheTokenAndTheContainerOfTheCodec) {
    // Occupies the name that the second case would get, which forces the planner to add a number:
    // clip_1280x720_v 2.mov.
    std::ofstream(dir / "clip_1280x720_v.mov") << "taken";
    struct Case {
        const char* name;
        const char* source;
        VideoConversionPlan plan;
        bool technical;
        bool folder;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"fixed token whatever the size", "clip.mov", planOf(Codec::dnxhdMXF, "DNXHD-MXF"), true, false,
         "clip_DNXHD-MXF_v.mxf"},
        {"size token, name taken", "clip.mov", planOf(Codec::h264), true, false, "clip_1280x720_v 2.mov"},
        {"no technical part", "clip.mov", planOf(Codec::h264), false, false, "clip_v.mov"},
        {"H.264 keeps MP4", "clip.MP4", planOf(Codec::h264), false, false, "clip_v.mp4"},
        {"H.264 keeps m4v", "clip.m4v", planOf(Codec::h264), false, false, "clip_v.m4v"},
        {"H.264 from MXF is QuickTime", "clip.mxf", planOf(Codec::h264), false, false, "clip_v.mov"},
        {"ProRes is QuickTime", "clip.mp4", planOf(Codec::proRes422), false, false, "clip_v.mov"},
        {"Photo-JPEG into the chosen folder", "clip.mp4", planOf(Codec::jpeg), false, true, "clip_v.mov"},
    };
    const fs::path folder = dir / "Out";
    for (const Case& c : cases) {
        // The extension depends on codec and source together and comes out in lower case: clip.MP4
        // with H.264 gives clip_v.mp4, while ProRes turns clip.mp4 into clip_v.mov.
        const fs::path out = AppState::planVideoConversionOutput(dir / c.source, c.plan,
                                                                 c.folder ? std::optional(folder) : std::nullopt,
                                                                 technicalNames(c.technical), 1280, 720);
        EXPECT_EQ(out.filename().string(), c.expected) << c.name;
        EXPECT_EQ(out.parent_path(), c.folder ? folder : dir.path()) << c.name;
    }
    EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), "clip_1280x720_v.mov") << "planning creates nothing";
}

TEST_F(VideoConversionStartTest, StartConvertsEveryPendingPictureAndGivesItsReservationsBack) {
    settings->setVideo(VideoOption::p50);
    const fs::path reference = picture("reference.mov");
    const fs::path extra = picture("extra.mp4");
    setReference(reference);
    listExtra({extra});
    const auto plan = settings->makeVideoConversionPlan();
    ASSERT_TRUE(plan);

    state->startVideoJobs(*plan);
    // Read before any event is processed: both pictures must be reserved, and the check counted,
    // by the time the start call returns.
    EXPECT_EQ(state->videoStartreservierungen(), (PathSet{reference, extra}));
    EXPECT_EQ(state->checkingFilesDepth(), 1);
    ASSERT_TRUE(spinUntil(
        [&] {
            // The job count comes first, so that the wait cannot end before both jobs have been
            // made.
            return state->jobManager().jobs().size() == 2 && jobsEnded() && state->videoStartreservierungen().empty();
        },
        120s));
    EXPECT_EQ(state->checkingFilesDepth(), 0);
    EXPECT_EQ(state->processedVideoURLs(), (PathSet{reference, extra}));
    for (const JobPtr& job : state->jobManager().jobs()) {
        ASSERT_EQ(job->state().kind, JobState::Case::done) << job->state().reason;
        const auto probe = testing::probeMedia(job->outputURL());
        // The fixture's pictures are 64 by 48, so the p50 setting leaves 32 by 24.
        EXPECT_EQ(testing::streamField(probe, "video", 0, "width"), "32") << job->outputURL();
        EXPECT_EQ(testing::streamField(probe, "video", 0, "height"), "24") << job->outputURL();
    }
    // Everything is converted now: a second press finds nothing.
    state->startVideoJobs(*plan);
    EXPECT_TRUE(state->videoStartreservierungen().empty());
}

TEST_F(VideoConversionStartTest, PicturesAreMeasuredUprightAndWhatCannotBeMeasuredIsPassedOver) {
    // Stored as 64 by 48 and turned by 90 degrees, so it must be measured as 48 by 64.
    const fs::path portrait = picture("portrait.mov", 90);
    testing::FixtureRecipe soundOnly;
    const fs::path noPicture = make("sound.mov", soundOnly);
    testing::DNxMXFRecipe mxfRecipe;
    const fs::path mxf = dir / "clip.MXF";
    ASSERT_FALSE(testing::makeDNxMXF(mxf, mxfRecipe).empty());
    std::ofstream(dir / "broken.mxf") << "not a picture";
    const fs::path broken = dir / "broken.mxf";
    // Pixels of the PAL 4:3 shape: shown 78.7 wide, written 78.
    auto palRecipe = testing::pictureRecipe("mpeg4");
    palRecipe.width = 72;
    // The pixel shape widens only the picture as shown: 72 * 59 / 54 = 78.67, while the height
    // stays 48.
    palRecipe.videoFilter = "setsar=59/54";
    const fs::path pal = make("pal.mov", palRecipe);
    listExtra({portrait, noPicture, mxf, broken, pal});

    const PathSet accepted = convert({portrait, noPicture, mxf, broken, pal});
    // The file without a picture and the unreadable one are skipped without stopping those after
    // them.
    EXPECT_EQ(accepted, (PathSet{portrait, mxf, pal}));
    EXPECT_EQ(outputNames(),
              (std::vector<std::string>{"clip_256x144_v.mov", "pal_78x48_v.mov", "portrait_48x64_v.mov"}));
    EXPECT_EQ(state->processedVideoURLs(), (PathSet{portrait, mxf, pal}));
}

TEST_F(VideoConversionStartTest, ResetWhileProbingAbandonsTheRunAndRemovalDropsOnlyThatPicture) {
    const std::vector<fs::path> pictures{picture("a.mov"), picture("b.mov"), picture("c.mov")};
    listExtra(pictures);
    int checks = 0;
    EXPECT_TRUE(convert(pictures, [&] {
                    // The reset happens inside the second check, which still returns true. What
                    // ends the run is therefore the reset itself, not a refusal by the check.
                    if (++checks == 2) state->resetSessionState();
                    return true;
                }).empty());
    EXPECT_TRUE(state->jobManager().jobs().empty());
    EXPECT_TRUE(state->processedVideoURLs().empty());

    // Starts the count again, so that the second check of the new run triggers the change.
    checks = 0;
    const PathSet accepted = convert(pictures, [&] {
        // Lists a and c without b while the run is under way. Only b may be lost; the other two
        // still get their jobs.
        if (++checks == 2) listExtra({pictures[0], pictures[2]});
        return true;
    });
    EXPECT_EQ(accepted, (PathSet{pictures[0], pictures[2]}));
    EXPECT_EQ(state->jobManager().jobs().size(), 2u);

    EXPECT_TRUE(convert(pictures, [] { return false; }).empty()) << "a closed admission";
}

TEST_F(VideoConversionStartTest, SourcesTheJobManagerRefusesAreTakenBackAfterwards) {
    const std::vector<fs::path> pictures{picture("a.mov"), picture("b.mov"), picture("c.mov")};
    listExtra(pictures);
    bool thirdHandedOver = false;
    const QMetaObject::Connection watch =
        QObject::connect(state.get(), &AppState::propertyChanged, state.get(), [&](const QString& name) {
        // Waits for the moment the third picture is marked as processed, which comes before its
        // job is made. Once the mark is taken back, later signals return here.
        if (name != QLatin1String("processedVideoURLs") || !state->processedVideoURLs().contains(pictures[2])) return;
        thirdHandedOver = true;
        // Gone before its job is made: the source filter drops it.
        listExtra({pictures[0], pictures[1]});
    });
    // The third picture was marked and then refused, so it must be missing from the result and,
    // below, have lost its mark again.
    EXPECT_EQ(convert(pictures), (PathSet{pictures[0], pictures[1]}));
    EXPECT_TRUE(thirdHandedOver);
    EXPECT_EQ(state->processedVideoURLs(), (PathSet{pictures[0], pictures[1]}));
    // The jobs finish after this body; their handling must not reach the locals above.
    QObject::disconnect(watch);

    EXPECT_TRUE(convert({}).empty()) << "nothing pending";
}

}  // namespace
}  // namespace tarvello
