#include <gtest/gtest.h>

#include <chrono>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QtCore/QTimer>

#include "AudioSubmissionTestSupport.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using PathSet = AppState::PathSet;
using Resolutions = AppState::PathMap<LengthResolution>;
using testing::spinUntil;

class PCMMovHintTest : public testing::SubmissionFixture {
protected:
    void SetUp() override {
        SubmissionFixture::SetUp();
        TarvelloTestEnvironment::defaults()->remove(AppState::pcmMovAcknowledgedKey);
    }
    void TearDown() override {
        TarvelloTestEnvironment::defaults()->remove(AppState::pcmMovAcknowledgedKey);
        SubmissionFixture::TearDown();
    }
    // A picture entry; only its name matters to the hint.
    void referenceNamed(const std::string& name) { state->referenceVideo.set(testing::mediaFile(dir / name, 25.0)); }
    void park(std::vector<fs::path> urls) {
        reserve(urls);
        state->pcmMovContext.set(PCMMovContext{std::move(urls), {}, {}});
        state->pendingPCMMovHint.set(true);
    }
    // A real picture and sound, parked behind the hint.
    fs::path parkRealFile() {
        setReference(make("picture.mp4", testing::pictureRecipe("mpeg4")));
        const fs::path wav = audio("mix.wav");
        listAudio({wav});
        park({wav});
        return wav;
    }
    bool submissionEnded() { return spinUntil([&] { return state->sessionTasks().empty(); }, 60s); }
    // Stands in for storing the standard preset: takes its time, then says it is done.
    static std::function<QCoro::Task<>()> storingAfter(std::chrono::milliseconds delay, bool& stored) {
        return [delay, &stored]() -> QCoro::Task<> {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(delay);
            co_await timer;
            stored = true;
        };
    }
};

TEST_F(PCMMovHintTest, HintIsAskedOnlyForPCMSoundInAnMPEG4PictureWhileTheFormatIsKept) {
    struct Case {
        const char* name;
        const char* picture;
        AudioFormatOption format;
        LoudnessOption loudness;
        std::vector<fs::path> urls;
        Resolutions resolutions;
        bool acknowledged;
        bool expected;
    };
    const fs::path wav = "/a.wav", second = "/b.WAV", m4a = "/c.m4a", bwf = "/d.bwf", aif = "/e.AIFF";
    const auto keep = AudioFormatOption::keepOriginal;
    const auto off = LoudnessOption::off;
    const std::vector<Case> cases = {
        {"WAV into mp4", "p.mp4", keep, off, {wav}, {}, false, true},
        {"case of the picture is ignored", "p.MP4", keep, off, {wav}, {}, false, true},
        {"m4v counts as MPEG-4", "p.m4v", keep, off, {aif}, {}, false, true},
        {"acknowledged once", "p.mp4", keep, off, {wav}, {}, true, false},
        {"QuickTime picture", "p.mov", keep, off, {wav}, {}, false, false},
        {"another format chosen", "p.mp4", AudioFormatOption::wav, off, {wav}, {}, false, false},
        {"compressed sound", "p.mp4", keep, off, {m4a}, {}, false, false},
        {"a ZizurOrer file does not count", "p.mp4", keep, off, {wav}, {{wav, LengthResolution::zizurOrer()}}, false,
         false},
        {"a second, undecided WAV does",
         "p.mp4",
         keep,
         off,
         {wav, second},
         {{wav, LengthResolution::zizurOrer()}},
         false,
         true},
        {"a fade makes PCM of anything", "p.mp4", keep, off, {m4a}, {{m4a, LengthResolution::fadeOutAudio(200)}}, false,
         true},
        {"BWF alone names but never triggers", "p.mp4", keep, off, {bwf}, {}, false, false},
        {"loudness kept as PCM", "p.mp4", keep, LoudnessOption::euBroadcast, {m4a}, {}, false, true},
    };
    for (const Case& c : cases) {
        referenceNamed(c.picture);
        settings->setAudioFormat(c.format);
        settings->setLoudness(c.loudness);
        if (c.acknowledged)
            TarvelloTestEnvironment::defaults()->set(AppState::pcmMovAcknowledgedKey, DefaultsValue(true));
        else
            TarvelloTestEnvironment::defaults()->remove(AppState::pcmMovAcknowledgedKey);
        EXPECT_EQ(state->checkPCMInMOVHint(c.urls, c.resolutions), c.expected) << c.name;
    }
    state->referenceVideo.set(std::nullopt);
    EXPECT_FALSE(state->checkPCMInMOVHint({wav}, {})) << "no picture";
}

TEST_F(PCMMovHintTest, MessageNamesEachFormatOnceInOrderElsePCM) {
    struct Case {
        std::vector<fs::path> urls;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{"/1.wav", "/2.AIF", "/3.wav", "/4.caf"}, "WAV/AIF/CAF"},
        {{"/1.m4a"}, "PCM"},
        {{"/1.bwf", "/2.aiff"}, "WAV/AIF"},
        {{}, "PCM"},
    };
    for (const Case& c : cases) {
        state->pcmMovContext.set(PCMMovContext{c.urls, {}, {}});
        EXPECT_EQ(state->pcmMovFormatsLabel(), QString::fromLatin1(c.expected));
    }
    state->pcmMovContext.set(std::nullopt);
    EXPECT_EQ(state->pcmMovFormatsLabel(), QStringLiteral("PCM"));
}

TEST_F(PCMMovHintTest, CancelGivesTheFilesBackSoThatALaterStartCanSubmitThem) {
    const fs::path wav = parkRealFile();
    state->resolvePCMMovHint(false, false);
    EXPECT_FALSE(state->pendingPCMMovHint());
    EXPECT_FALSE(state->pcmMovContext());
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_TRUE(state->sessionTasks().empty());

    park({wav});
    state->resolvePCMMovHint(true, false);
    ASSERT_TRUE(submissionEnded());
    ASSERT_EQ(state->jobManager().jobs().size(), 1u);
    EXPECT_EQ(state->processedAudioURLs(), PathSet{wav});
    EXPECT_FALSE(TarvelloTestEnvironment::defaults()->boolean(AppState::pcmMovAcknowledgedKey));
}

TEST_F(PCMMovHintTest, ContinueAndHideStoresTheAcknowledgementAndSubmits) {
    const fs::path wav = parkRealFile();
    state->resolvePCMMovHint(true, true);
    EXPECT_TRUE(TarvelloTestEnvironment::defaults()->boolean(AppState::pcmMovAcknowledgedKey));
    ASSERT_TRUE(submissionEnded());
    EXPECT_EQ(state->jobManager().jobs().size(), 1u);
    EXPECT_FALSE(state->checkPCMInMOVHint({wav}, {}));
}

// Every road into a picture folds a multichannel mix to Lo/Ro: the start says so first.
TEST_F(PCMMovHintTest, MultichannelMixIntoThePictureIsNotedBeforeSubmission) {
    const fs::path stereo = audio("stereo.wav"), mix = audio("mix51.wav", 6);
    listAudio({stereo, mix});
    EXPECT_TRUE(state->multichannelSoundsIntoPicture({stereo, mix}).empty()) << "no picture";
    setReference(make("picture.mov", testing::pictureRecipe("mpeg4")));
    EXPECT_EQ(state->multichannelSoundsIntoPicture({stereo, mix}), std::vector<fs::path>{mix});
    EXPECT_TRUE(state->multichannelSoundsIntoPicture({stereo}).empty());

    // Stereo alone goes straight on; with the mix the start waits, and Start under it does nothing.
    reserve({stereo});
    state->proceedAfterLengthCheck({stereo}, {}, {});
    EXPECT_FALSE(state->multichannelFoldContext());
    ASSERT_TRUE(submissionEnded());
    ASSERT_TRUE(spinUntil([&] { return jobsEnded(); }, 60s));
    state->jobManager().reset();
    reserve({mix});
    state->proceedAfterLengthCheck({mix}, {}, {});
    ASSERT_TRUE(state->multichannelFoldContext());
    EXPECT_TRUE(state->sessionTasks().empty());
    state->startProcessing();
    EXPECT_TRUE(state->sessionTasks().empty());
    state->resolveMultichannelFoldNote(false);
    EXPECT_FALSE(state->multichannelFoldContext());
    EXPECT_FALSE(state->startreservierungen().contains(mix));

    // Continue delivers the movie, its sound the two-channel downmix the note named.
    const auto earlier = outputs({});
    const std::set<fs::path> before(earlier.begin(), earlier.end());
    reserve({mix});
    state->proceedAfterLengthCheck({mix}, {}, {});
    state->resolveMultichannelFoldNote(true);
    ASSERT_TRUE(submissionEnded());
    ASSERT_TRUE(spinUntil([&] { return !state->jobManager().jobs().empty() && jobsEnded(); }, 60s));
    const auto made = outputs(before);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(testing::streamField(testing::probeMedia(made.front()), "audio", 0, "channels"), "2");
}

TEST_F(PCMMovHintTest, AnswerWithoutParkedRequestDoesNothing) {
    state->pendingPCMMovHint.set(true);
    bool ran = false;
    state->resolvePCMMovHint([&ran]() -> QCoro::Task<> {
        ran = true;
        co_return;
    });
    state->resolvePCMMovHint(true, true);
    EXPECT_FALSE(state->pendingPCMMovHint());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(TarvelloTestEnvironment::defaults()->boolean(AppState::pcmMovAcknowledgedKey));
}

TEST_F(PCMMovHintTest, AACAnswerStoresFirstThenSubmitsWithTheNewFormat) {
    const fs::path wav = parkRealFile();
    bool stored = false;
    state->resolvePCMMovHintWithAACStandard(storingAfter(20ms, stored));
    EXPECT_EQ(settings->audioFormat(), AudioFormatOption::keepOriginalAACMP4);
    EXPECT_FALSE(state->pendingPCMMovHint());
    EXPECT_TRUE(state->jobManager().jobs().empty());
    ASSERT_TRUE(spinUntil([&] { return stored && state->jobManager().jobs().size() == 1; }, 60s));
    const JobPtr job = state->jobManager().jobs().front();
    ASSERT_TRUE(job->audioPlan());
    EXPECT_EQ(job->audioPlan()->codec.kind, AudioConversionPlan::Codec::Kind::aac);
    EXPECT_EQ(job->sourceAudioURL(), wav);
    EXPECT_FALSE(TarvelloTestEnvironment::defaults()->boolean(AppState::pcmMovAcknowledgedKey));
}

TEST_F(PCMMovHintTest, ResetBeforeTheSettingsAreStoredSubmitsNothingAndSparesTheNewSession) {
    const fs::path wav = parkRealFile();
    bool stored = false;
    state->resolvePCMMovHintWithAACStandard(storingAfter(50ms, stored));
    state->resetSessionState();
    EXPECT_TRUE(state->startreservierungen().empty());
    reserve({wav});  // a start of the new session
    ASSERT_TRUE(spinUntil([&] { return stored; }, 10s));
    spinUntil([] { return false; }, 100ms);
    EXPECT_TRUE(state->jobManager().jobs().empty());
    EXPECT_TRUE(state->sessionTasks().empty());
    EXPECT_EQ(state->startreservierungen(), PathSet{wav});
}

}  // namespace
}  // namespace tarvello
