/*
 * Runs audio submissions through to written files and probes the results with real media. Each
 * test lists and reserves its sources, submits them, waits until the jobs exist and have ended and
 * the start reservations are gone, and then compares the output with its source. One test converts
 * files without a picture; the other lays a sound into a reference picture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "AudioSubmissionTestSupport.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SubmissionFixture;

// A missing duration comes back as an empty string, on which std::stod would throw; it is turned
// into -1, a length no real stream has.
double streamSeconds(const fs::path& file, const std::string& kind) {
    const auto probe = testing::probeMedia(file);
    const std::string duration = testing::streamField(probe, kind, 0, "duration");
    return duration.empty() ? -1 : std::stod(duration);
}

using AudioSubmissionEndToEnd = SubmissionFixture;

TEST_F(AudioSubmissionEndToEnd, FilesWithoutPictureAreConvertedBesideTheirSourcesInThePlannedFormat) {
    settings->setAudioFormat(AudioFormatOption::flac);
    const fs::path wav = audio("tone.wav");
    const fs::path mp3 = audio("speech.mp3");
    // Six channels, so that the fold to stereo has something to do; the expected count of 2 would
    // prove nothing about it with a stereo source.
    const fs::path surround = audio("surround.flac", 6);
    const std::vector<fs::path> urls{wav, mp3, surround};
    listAudio(urls);
    reserve(urls);
    const auto plan = settings->makeAudioConversionPlan();
    ASSERT_TRUE(plan);

    state->startAudioSubmissionWithoutReference(urls, *plan, std::nullopt);
    // The job count is part of the condition because jobs are added only after the call has
    // returned; with none there yet, a check for ended jobs alone could pass too early.
    ASSERT_TRUE(testing::spinUntil(
        [&] { return state->jobManager().jobs().size() == 3 && jobsEnded() && state->startreservierungen().empty(); },
        120s));
    for (const JobPtr& job : state->jobManager().jobs())
        EXPECT_EQ(job->state().kind, JobState::Case::done) << job->displayName() << ": " << job->state().reason;
    EXPECT_EQ(state->processedAudioURLs(), AppState::PathSet(urls.begin(), urls.end()));

    const auto written = outputs({wav, mp3, surround});
    ASSERT_EQ(written.size(), 3u);
    // The export folds sources of more than two channels to stereo.
    struct Expected {
        fs::path source;
        int channels;
    };
    for (const Expected& e : {Expected{wav, 2}, Expected{mp3, 2}, Expected{surround, 2}}) {
        // Outputs are matched by the start of their name, since the export may add to the source's
        // stem. This works because no source stem here begins with another.
        const auto found = std::find_if(written.begin(), written.end(), [&](const fs::path& out) {
            return out.stem().string().starts_with(e.source.stem().string());
        });
        ASSERT_NE(found, written.end()) << e.source;
        EXPECT_EQ(found->extension(), ".flac");
        const auto probe = testing::probeMedia(*found);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), "flac") << *found;
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), std::to_string(e.channels)) << *found;
        EXPECT_NEAR(streamSeconds(*found, "audio"), streamSeconds(e.source, "audio"), 0.03) << *found;
    }
}

TEST_F(AudioSubmissionEndToEnd, SoundLaidIntoTheReferencePictureKeepsEveryPicturePacket) {
    testing::FixtureRecipe pictureRecipe = testing::pictureRecipe("mpeg4");
    pictureRecipe.videoFrames = 25;
    const fs::path picture = make("picture.mov", pictureRecipe);
    const fs::path wav = audio("mix.wav", 2, 48000);
    setReference(picture);
    listAudio({wav});
    reserve({wav});

    state->submitAudioJobs({wav}, {}, {});
    ASSERT_TRUE(testing::spinUntil(
        [&] { return state->jobManager().jobs().size() == 1 && jobsEnded() && state->startreservierungen().empty(); },
        120s));
    const JobPtr job = state->jobManager().jobs().front();
    ASSERT_EQ(job->state().kind, JobState::Case::done) << job->state().reason;
    EXPECT_EQ(state->processedAudioURLs(), AppState::PathSet{wav});

    const auto written = outputs({picture, wav});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written.front().extension(), ".mov");
    // Equal packet bytes show that the picture was copied and not encoded again; a new encoding
    // could look the same and still fail here.
    EXPECT_EQ(testing::picturePacketBytes(written.front()), testing::picturePacketBytes(picture));
    EXPECT_NEAR(streamSeconds(written.front(), "audio"), 1.0, 0.05);
}

}  // namespace
}  // namespace tarvello
