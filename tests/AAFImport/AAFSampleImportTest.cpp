#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "ImportProjects.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/AAF/Import/AAFImportEngine.h"
#include "Tarvello/AAF/Worker/AAFWorkerClient.h"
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

}  // namespace
}  // namespace tarvello
