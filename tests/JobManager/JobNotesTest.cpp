#include <gtest/gtest.h>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Localization/Localization.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// German texts, whose decimal separator is a comma.
struct GermanTexts {
    GermanTexts() { setLanguageOverride("de"); }
    ~GermanTexts() { setLanguageOverride(""); }
};

TEST(JobNotes, LengthRemediesAndTheQuickTimeHint) {
    const auto mov = localized("hint.job.pcmMov");
    const struct {
        std::optional<LengthResolution> resolution;
        const char* picture;
        const char* output;
        Lines expected;
    } cases[] = {
        {std::nullopt, "p.mov", "o.mov", {}},
        {std::nullopt, "p.mp4", "o.mov", {mov}},
        {std::nullopt, "p.MP4", "o.MOV", {mov}},
        {std::nullopt, "p.MOV", "o.mov", {}},
        {LengthResolution::extendWithBlack(), "p.mp4", "o.mov", {localized("hint.job.black"), mov}},
        {LengthResolution::freezeLastFrame(), "p.mov", "o.mov", {localized("hint.job.freeze")}},
        {LengthResolution::fadeOutAudio(250), "p.mov", "o.mp4", {localized("hint.job.fade")}},
        {LengthResolution::retimeVideo(), "p.mov", "o.mov", {localized("status.retiming")}},
        {LengthResolution::zizurOrer(), "p.mov", "o.mov", {"Zizur Orer"}},
        {LengthResolution::adoptLengthDifferenceTolerance(3), "p.mxf", "o.mxf", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JobManager::lengthResolutionNotes(c.picture, c.output, c.resolution), c.expected)
            << c.picture << " → " << c.output;
}

TEST(JobNotes, OnlyDNxPlansMentionTheProxyProfile) {
    using Codec = VideoConversionPlan::Codec;
    EXPECT_TRUE(JobManager::dnxProxyNotes(std::nullopt).empty());
    for (const Codec codec : {Codec::h264, Codec::jpeg, Codec::proRes422, Codec::dnxhdMOV, Codec::dnxhdMXF}) {
        VideoConversionPlan plan;
        plan.codec = codec;
        const Lines expected = VideoConversionPlan::isDNx(codec) ? Lines{localized("hint.job.dnxProxyProfile")} : Lines{};
        EXPECT_EQ(JobManager::dnxProxyNotes(plan), expected) << static_cast<int>(codec);
    }
}

TEST(JobNotes, LoudnessLinesWithSignsSeparatorAndWarnings) {
    GermanTexts german;
    const std::string lufs = "\u00A0" + localized("loudness.unit.lufs");
    const std::string rms = "\u00A0" + localized("loudness.unit.rms");
    const std::string title = localized("loudness.title") + " ";
    const std::string arrow = " \u2192 ";
    auto outcome = [](double measured, double gain, double target, bool isRMS = false,
                      std::optional<double> projected = std::nullopt) {
        LoudnessOutcome made;
        made.measuredLevel = measured;
        made.appliedGainDB = gain;
        made.targetLevel = target;
        made.isRMS = isRMS;
        made.projectedLevel = projected;
        return made;
    };
    const struct {
        const char* label;
        LoudnessOutcome outcome;
        Lines expected;
    } cases[] = {
        {"unmeasurable", outcome(-70, 0, -23), {localized("hint.job.loudnessNotMeasurable")}},
        {"not finite", outcome(-INFINITY, 0, -23), {localized("hint.job.loudnessNotMeasurable")}},
        {"too short", [&] { auto o = outcome(-70, 0, -23); o.tooShortToMeasure = true; return o; }(),
         {localized("hint.job.loudnessTooShort")}},
        {"just measurable", outcome(-69.8, 0, -70), {title + "-69,8" + arrow + "-69,8" + lufs}},
        {"plain", outcome(-23.44, 7.44, -16), {title + "-23,4" + arrow + "-16,0" + lufs}},
        {"boosted and capped",
         outcome(-35, 12, -16),
         {title + "-35,0" + arrow + "-23,0" + lufs, localizedFormat("hint.job.strongBoost", {std::string("12,0")}),
          localizedFormat("hint.job.loudnessCapped", {"-23,0" + lufs})}},
        {"rms capped, no boost line",
         outcome(-35, 12, -16, true),
         {title + "-35,0" + arrow + "-23,0" + rms, localizedFormat("hint.job.loudnessCapped", {"-23,0" + rms})}},
        {"rms is never unmeasurable", outcome(-80, 0, -80, true), {title + "-80,0" + arrow + "-80,0" + rms}},
        {"exactly half a dB short", outcome(-20, 3.5, -16), {title + "-20,0" + arrow + "-16,5" + lufs}},
        {"sign follows the value", outcome(-0.04, 0, -0.04), {title + "-0,0" + arrow + "-0,0" + lufs}},
        {"negative zero has none", outcome(-0.0, 0, -0.0), {title + "0,0" + arrow + "0,0" + lufs}},
        {"projection wins", outcome(-20, 4, -16, false, -17.25), {title + "-20,0" + arrow + "-17,2" + lufs,
                                                                 localizedFormat("hint.job.loudnessCapped", {"-17,2" + lufs})}},

        {"delivered true peak to hundredths, after the level",
         [&] { auto o = outcome(-20, 11, -9, false, -9.0); o.deliveredTruePeakDBTP = -0.274; return o; }(),
         {title + "-20,0" + arrow + "-9,0" + lufs,
          localizedFormat("hint.job.deliveredTruePeak", {std::string("-0,27")}),
          localizedFormat("hint.job.strongBoost", {std::string("11,0")})}},
        {"a lossy file left short under its ceiling does not blame the ceiling",
         [&] { auto o = outcome(-30, 8, -16, false, -22.0); o.ceilingHoldsLevel = false; return o; }(),
         {title + "-30,0" + arrow + "-22,0" + lufs}},
        {"a lossy file at its ceiling says the ceiling holds it",
         [&] { auto o = outcome(-30, 8, -16, false, -22.0); o.ceilingHoldsLevel = true; return o; }(),
         {title + "-30,0" + arrow + "-22,0" + lufs, localizedFormat("hint.job.loudnessCapped", {"-22,0" + lufs})}},
        {"a peak that is not a number is not told",
         [&] { auto o = outcome(-20, 4, -16); o.deliveredTruePeakDBTP = NAN; return o; }(),
         {title + "-20,0" + arrow + "-16,0" + lufs}},
    };
    for (const auto& c : cases) EXPECT_EQ(JobManager::loudnessNotes(c.outcome), c.expected) << c.label;
}

TEST(JobCreation, AFailedMediaJobIsListedAsFailedWithItsReason) {
    testing::ManagerHarness h;
    const auto job = h.manager->makeMediaJob(h.dir / "in.wav", h.dir / "out" / "in_mp3.mp3", std::nullopt,
                                             std::make_exception_ptr(std::runtime_error("")));
    EXPECT_EQ(job->state(), JobState::failed(""));
    EXPECT_EQ(job->displayName(), "in_mp3.mp3");
    EXPECT_EQ(job->sourceAudioURL(), h.dir / "in.wav");
    EXPECT_FALSE(job->sourceVideoURL());
    EXPECT_TRUE(job->finishedAt());
    EXPECT_EQ(job->recoveryStore(), h.store);
    const auto cancelled = h.manager->makeMediaJob(h.dir / "a.wav", h.dir / "b.wav", std::nullopt,
                                                   std::make_exception_ptr(CancellationError()));
    EXPECT_EQ(cancelled->state(), JobState::failed(CancellationError().localizedDescription()));
}

TEST(JobCreation, RecoveryInputsAndSourcePathMaps) {
    JobRecoveryDescriptor media;
    media.sourceVideo = JobRecoverySource{"/m/picture.mov", std::nullopt};
    media.sourceAudio = JobRecoverySource{"/m/mix.wav", std::vector<std::uint8_t>{1, 2, 3}};
    media.additionalTracks = {JobRecoverySource{"/m/stem 1.wav", std::nullopt}, JobRecoverySource{"/m/stem 2.wav", std::nullopt}};
    const JobManager::PathSet four{"/m/picture.mov", "/m/mix.wav", "/m/stem 1.wav", "/m/stem 2.wav"};
    EXPECT_EQ(JobManager::recoveryInputURLs({media}), four);
    EXPECT_EQ(JobManager::recoveryInputURLs({media, media}), four);
    EXPECT_TRUE(JobManager::recoveryInputURLs({}).empty());

    const auto map = sourcePathMap({{"/a", "/a"}, {"/b", "/b"}, {"/a", "/a/./"}});
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("/a"), fs::path("/a"));
}

}  // namespace
}  // namespace tarvello
