#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "ImportProjects.h"
#include "support/MediaFixtures.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/AAF/Import/AAFImportEngine.h"
#include "Tarvello/AAF/Worker/AAFWorkerClient.h"
#include "support/AAFPeers.h"
#include "support/AAFSamples.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// Projects that other editing applications wrote, imported as a user drops them.
class AAFSampleImport : public ::testing::Test {
protected:
    void SetUp() override {
        // The leak check at exit starts a process of its own, which the sandbox refuses.
        environment_.set("ASAN_OPTIONS", "detect_leaks=0");
        samples_ = testing::aafSamplesFolder();
        if (!samples_) GTEST_SKIP() << "the AAF files of other applications (shared/aaf-samples) are not beside the checkout";
    }
    void TearDown() override {
        if (!work_.empty()) AAFImportEngine::removeWorkDirectory(work_);
    }

    fs::path sample(const std::string& name) const { return *samples_ / "aaf" / name; }

    AAFImportResult import(const fs::path& project, const std::optional<fs::path>& media = {}) {
        work_ = AAFImportEngine::makeWorkDirectory();
        try {
            return AAFImportEngine::run(project, work_, media, {}, {},
                                        {.runtime = nullptr, .defaults = {}, .preparedProjectRoot = dir_ / "Prepared"});
        } catch (const AAFWorkerClientError& error) {
            ADD_FAILURE() << error.detailText();
            throw;
        } catch (const AAFImportError& error) {
            ADD_FAILURE() << error.diagnosticDescription();
            throw;
        }
    }

    testing::ScopedEnvironment environment_;
    testing::TempDir dir_;
    std::optional<fs::path> samples_;
    fs::path work_;
};

// Left channel of a stereo file.
std::vector<float> leftChannel(const fs::path& file) {
    const auto frames = testing::readAllSamples(file);
    std::vector<float> left(frames.size() / 2);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = frames[2 * i];
    return left;
}

// The first frame at or after `from` that is not silent.
std::int64_t firstSound(const std::vector<float>& samples, std::int64_t from) {
    for (auto i = static_cast<std::size_t>(std::max<std::int64_t>(from, 0)); i < samples.size(); ++i)
        if (std::fabs(samples[i]) > 1e-6f) return static_cast<std::int64_t>(i);
    return -1;
}

std::vector<fs::path> stemFiles(const AAFImportResult& result) {
    std::vector<fs::path> stems;
    for (const auto& [role, file] : result.stems) stems.push_back(file);
    return stems;
}

// External media named by a path of another system are found in "res" one
// folder up; the clip plays its second of the recording one second after the
// hour, where the project placed it.
TEST_F(AAFSampleImport, ExternalMediaInResBesideTheProjectsFolder) {
    const AAFImportResult result = import(sample("PT_WAV_External.aaf"));
    ASSERT_FALSE(result.stems.empty());
    EXPECT_NE(std::find(result.diagnostics.notes.begin(), result.diagnostics.notes.end(), "external media resolved: 1"),
              result.diagnostics.notes.end());
    EXPECT_EQ(result.diagnostics.renderTargetSampleRate, 44100);
    EXPECT_EQ(result.diagnostics.bounceStart, "01:00:00:00");
    EXPECT_LT(testing::nullResidual(result.fullMixURL, stemFiles(result)), 1e-5);
    const auto mix = leftChannel(result.fullMixURL);
    const std::int64_t onset = firstSound(mix, 0);
    EXPECT_GE(onset, 44100);
    EXPECT_LE(onset, 44102);
    ASSERT_GE(mix.size(), 88200u);
    float peak = 0;
    for (std::size_t i = 44100 + 2000; i < 88200 - 2000; ++i) peak = std::max(peak, std::fabs(mix[i]));
    // The recording is a tone at −18 dBFS, laid in the middle.
    EXPECT_GT(20 * std::log10(peak), -25.0);
    EXPECT_LT(20 * std::log10(peak), -17.0);
}

// Files pyaaf2 (shared/peers) writes into `folder`: which composition a
// file holds, a master clip exported without one. False without pyaaf2.
bool writeCompositionFixtures(const fs::path& folder) {
    const auto pyaaf2 = testing::pyaaf2Source();
    if (!pyaaf2) return false;
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const auto made = testing::runTool({"/usr/bin/python3",
                                        (fs::path(root ? root : ".") / "tests/AAFTool/composition_fixtures.py").string(),
                                        pyaaf2->string(), folder.string()});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return made.exitCode == 0;
}

// The composition read names the project in the notice; the other top-level
// one counts as lost content (the notice then says so) and is named in the report lines.
TEST_F(AAFSampleImport, TheCompositionNotReadReachesTheImportsNotice) {
    if (!writeCompositionFixtures(dir_.path())) GTEST_SKIP() << "pyaaf2 (shared/peers) is not beside the samples";
    const AAFImportResult result = import(dir_ / "choice.aaf");
    ASSERT_FALSE(result.stems.empty());
    EXPECT_EQ(result.diagnostics.compositionName, "Final cut");
    EXPECT_EQ(result.diagnostics.timecodeStart, "01:00:00:00");
    EXPECT_EQ(result.diagnostics.contentLossCount, 1);
    ASSERT_EQ(result.diagnostics.contentLossDescriptions.size(), 1u);
    EXPECT_NE(result.diagnostics.contentLossDescriptions[0].find("not \"Offline cut\""), std::string::npos)
        << result.diagnostics.contentLossDescriptions[0];

    AAFImportEngine::removeWorkDirectory(work_);

    // A master clip exported on its own imports, at its tape's timecode.
    const AAFImportResult clip = import(dir_ / "master-only.aaf");
    ASSERT_FALSE(clip.stems.empty());
    EXPECT_EQ(clip.diagnostics.compositionName, "Take 3");
    EXPECT_EQ(clip.diagnostics.timecodeStart, "10:00:02:00");
    EXPECT_EQ(clip.diagnostics.eventCount, 1);
    EXPECT_EQ(clip.diagnostics.contentLossCount, 0);
}

// A picture editor's project names its media as MXF files on a drive of
// another system; the user points at the folder that holds them.
TEST_F(AAFSampleImport, MXFMediaInTheChosenFolder) {
    testing::TempDir media;
    ASSERT_EQ(testing::runTool({"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=1000:duration=20:sample_rate=48000", "-c:a", "pcm_s16le", "-f",
                                "mxf_opatom", (media / "1000hz-18dA01.65A91FCEF2B6A.mxf").string()},
                               std::chrono::seconds(60))
                  .exitCode,
              0);
    const AAFImportResult result = import(sample("MC_TC_25.aaf"), media.path());
    ASSERT_FALSE(result.stems.empty());
    EXPECT_NE(std::find(result.diagnostics.notes.begin(), result.diagnostics.notes.end(), "external media resolved: 1"),
              result.diagnostics.notes.end());
    const auto mix = leftChannel(result.fullMixURL);
    EXPECT_GE(firstSound(mix, 0), 0) << "the clip is silent";
}

// Four clips of one recording, the last one placed off the frame grid: each
// starts on its own sample of the render.
TEST_F(AAFSampleImport, MonoClipsStartOnTheirSamples) {
    const AAFImportResult result = import(sample("DR_Mono_Clip_Positioning.aaf"));
    ASSERT_FALSE(result.stems.empty());
    EXPECT_EQ(result.diagnostics.eventCount, 4);
    EXPECT_EQ(result.diagnostics.bounceStart, "01:00:00:00");
    const auto mix = leftChannel(result.fullMixURL);
    for (const std::int64_t start : {std::int64_t(0), std::int64_t(183750), std::int64_t(396900), std::int64_t(605751)}) {
        SCOPED_TRACE(start);
        const std::int64_t onset = firstSound(mix, start - 200);
        EXPECT_GE(onset, start);
        EXPECT_LE(onset, start + 2);
    }
    EXPECT_LT(testing::nullResidual(result.fullMixURL, stemFiles(result)), 1e-5);
}

// A 5.1 clip laid over six mono tracks of one six-channel recording folds to
// stereo: L and R direct, C in the middle, the surrounds 3 dB down on their
// side, the LFE left out. Each channel of the stand-in recording is a tone of
// its own, so the mix tells where each one went.
TEST_F(AAFSampleImport, AFiveOneClipFoldsDownToStereo) {
    const std::vector<double> tones = {300, 500, 700, 110, 1100, 1300};  // L R C LFE Ls Rs
    testing::TempDir media;
    testing::writeTones(media / "5.1-SMPTE-channel-identif.wav", 44100, 311952, tones, 0.1);
    const AAFImportResult result = import(sample("DR_Multichannel_5.1_single_source.aaf"), media.path());
    EXPECT_NE(std::find_if(result.diagnostics.notes.begin(), result.diagnostics.notes.end(),
                           [](const std::string& note) { return note.starts_with("multichannel 5.1 downmix applied to 1 clip(s)"); }),
              result.diagnostics.notes.end());
    // One clip is one stem, whole: its channels are never parted between stems.
    ASSERT_EQ(result.stems.size(), 1u) << "the 5.1 clip was split between stems";
    const auto frames = testing::readAllSamples(result.fullMixURL);
    EXPECT_EQ(testing::readAllSamples(result.stems.front().second), frames);
    const auto left = testing::stereoChannel(frames, 0), right = testing::stereoChannel(frames, 1);
    const std::int64_t onset = firstSound(left, 0);
    ASSERT_GE(onset, 0);
    ASSERT_GE(static_cast<std::int64_t>(left.size()), onset + 3 * 44100);
    const std::int64_t from = onset + 44100, count = 44100;
    auto level = [&](const std::vector<float>& side, std::size_t channel) {
        return testing::toneAmplitude(side, from, count, tones[channel], 44100) / 0.1;
    };
    const double centre = level(left, 2);
    EXPECT_NEAR(level(left, 0), 1.0, 0.02);
    EXPECT_NEAR(level(right, 1), 1.0, 0.02);
    EXPECT_NEAR(level(left, 4), 0.7071, 0.02);
    EXPECT_NEAR(level(right, 5), 0.7071, 0.02);
    EXPECT_NEAR(level(right, 2), centre, 0.01) << "the centre sits in the middle";
    EXPECT_GT(centre, 0.5);
    for (const std::size_t wrongSide : {std::size_t(1), std::size_t(5)}) EXPECT_LT(level(left, wrongSide), 0.01);
    for (const std::size_t wrongSide : {std::size_t(0), std::size_t(4)}) EXPECT_LT(level(right, wrongSide), 0.01);
    EXPECT_LT(level(left, 3), 0.01) << "the LFE is left out";
    EXPECT_LT(level(right, 3), 0.01) << "the LFE is left out";
}

// The 5.1 project exported by our writer and imported again: each channel of
// the recording goes out as a mono source of its own and comes back to the
// same place in the same stems.
TEST_F(AAFSampleImport, AFiveOneProjectExportsAndImportsAgainAsTheSameStems) {
    testing::TempDir media;
    testing::writeTones(media / "5.1-SMPTE-channel-identif.wav", 44100, 311952, {300, 500, 700, 110, 1100, 1300}, 0.1);
    const AAFImportResult first = import(sample("DR_Multichannel_5.1_single_source.aaf"), media.path());
    std::vector<std::vector<float>> before;
    for (const auto& [role, stem] : first.stems) before.push_back(testing::readAllSamples(stem));
    AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
    const fs::path delivered = dir_ / "Delivery" / "Five One - AAF.aaf";
    testing::exportImportedProject(first, dir_ / "Prepared", delivered);
    if (HasFailure()) return;
    testing::expectSameStems(import(delivered), first, before);
}

// A stereo clip over two mono recordings plays the left one on the left and
// the right one on the right, as the project authored them.
TEST_F(AAFSampleImport, AStereoClipOfTwoMonoSourcesKeepsItsSides) {
    testing::TempDir media;
    testing::writeTones(media / "PT_MultichammsyJFRRzgmmQRBB.wav", 44100, 88200, {500}, 0.1);
    testing::writeTones(media / "PT_MultichapyccMFRRgvmmQRBB.wav", 44100, 88200, {700}, 0.1);
    const AAFImportResult result = import(sample("PT_Multichannel_stereo_multi_source.aaf"), media.path());
    EXPECT_EQ(result.diagnostics.stereoPairCount, 1);
    EXPECT_EQ(result.diagnostics.stereoHardPannedCount, 1);
    const auto frames = testing::readAllSamples(result.fullMixURL);
    const auto left = testing::stereoChannel(frames, 0), right = testing::stereoChannel(frames, 1);
    const std::int64_t onset = firstSound(left, 0);
    ASSERT_GE(onset, 0);
    ASSERT_GE(static_cast<std::int64_t>(left.size()), onset + 30000);
    const std::int64_t from = onset + 4410, count = 22050;
    EXPECT_NEAR(testing::toneAmplitude(left, from, count, 500, 44100) / 0.1, 1.0, 0.02);
    EXPECT_NEAR(testing::toneAmplitude(right, from, count, 700, 44100) / 0.1, 1.0, 0.02);
    EXPECT_LT(testing::toneAmplitude(left, from, count, 700, 44100) / 0.1, 0.01);
    EXPECT_LT(testing::toneAmplitude(right, from, count, 500, 44100) / 0.1, 0.01);

    // Delivered through our writer and imported again, the pair keeps its sides.
    std::vector<std::vector<float>> before;
    for (const auto& [role, stem] : result.stems) before.push_back(testing::readAllSamples(stem));
    AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
    const fs::path delivered = dir_ / "Delivery" / "Stereo - AAF.aaf";
    testing::exportImportedProject(result, dir_ / "Prepared", delivered);
    if (HasFailure()) return;
    testing::expectSameStems(import(delivered), result, before);
}

// A consumer editor's project pans a mono track a quarter to the left and lays
// a stereo clip beside it: the mono tone sits at its pan (equal power), the
// stereo clip's channels stay on their sides.
TEST_F(AAFSampleImport, TrackPanAndAStereoClipOfAConsumerEditor) {
    testing::TempDir media;
    testing::writeTones(media / "stereo-identif.wav", 22050, 3 * 22050, {300, 500}, 0.1);
    const AAFImportResult result = import(sample("PR_Audio_Pan-noBTM.aaf"), media.path());
    const auto frames = testing::readAllSamples(result.fullMixURL);
    const auto left = testing::stereoChannel(frames, 0), right = testing::stereoChannel(frames, 1);
    const std::int64_t onset = firstSound(left, 0);
    ASSERT_GE(onset, 0);
    const int rate = result.diagnostics.renderTargetSampleRate;
    const std::int64_t from = onset + rate / 4, count = rate / 2;
    ASSERT_GE(static_cast<std::int64_t>(left.size()), from + count);
    const double toneLeft = testing::toneAmplitude(left, from, count, 1000, rate);
    const double toneRight = testing::toneAmplitude(right, from, count, 1000, rate);
    ASSERT_GT(toneLeft, 0.01);
    EXPECT_NEAR(toneRight / toneLeft, std::tan(M_PI / 8), 0.01) << "pan 0.25 at equal power";
    EXPECT_NEAR(testing::toneAmplitude(left, from, count, 300, rate) / 0.1, 1.0, 0.02);
    EXPECT_NEAR(testing::toneAmplitude(right, from, count, 500, rate) / 0.1, 1.0, 0.02);
    EXPECT_LT(testing::toneAmplitude(left, from, count, 500, rate) / 0.1, 0.01);
    EXPECT_LT(testing::toneAmplitude(right, from, count, 300, rate) / 0.1, 0.01);
}

// What the reader reports a project holds that the timeline cannot carry, and
// that would change the sound, ends the import naming each construct: nothing
// the reader reports is rendered as if it were not there.
TEST_F(AAFSampleImport, ConstructsThatChangeTheSoundEndTheImportByName) {
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(*samples_ / "aaf")) {
        if (entry.path().extension() != ".aaf") continue;
        const fs::path read = AAFImportEngine::makeWorkDirectory();
        const AAFTimeline timeline = AAFWorkerClient::forProject(entry.path()).run(entry.path(), read, std::nullopt, {});
        AAFImportEngine::removeWorkDirectory(read);
        std::vector<std::string> changing;
        for (const auto& feature : timeline.unsupportedFeatures)
            if (feature.severity == AAFUnsupportedFeature::Severity::renderAffecting) changing.push_back(feature.description);
        if (changing.empty()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++checked;
        work_ = AAFImportEngine::makeWorkDirectory();
        try {
            AAFImportEngine::run(entry.path(), work_, std::nullopt, {}, {},
                                 {.runtime = nullptr, .defaults = {}, .preparedProjectRoot = dir_ / "Prepared"});
            ADD_FAILURE() << "the import rendered what it cannot reproduce";
        } catch (const AAFImportError& error) {
            EXPECT_EQ(error.failureCase(), AAFImportError::Case::unsupportedOperations);
            EXPECT_EQ(error.texts(), changing);
        }
        AAFImportEngine::removeWorkDirectory(std::exchange(work_, {}));
    }
    if (checked == 0) GTEST_SKIP() << "no sample holds a construct the reader cannot carry";
}

}  // namespace
}  // namespace tarvello
