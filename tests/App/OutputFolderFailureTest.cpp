// The output folder taken away while jobs write into it: removed, or its
// volume made read-only. Every job names the folder and the cause, and the one
// cause brings one alert, however quickly the user dismisses it.
#include <gtest/gtest.h>

#include <chrono>

#include <QCoro/QCoroTask>
#include <QtCore/QTimer>

#include "AudioSubmissionTestSupport.h"
#include "WorkspaceCycleFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "support/ScratchMount.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spinUntil;

class NoOutputFolderPanel : public FolderPanel {
public:
    QCoro::Task<std::optional<fs::path>> chooseFolder(QString) override { co_return std::nullopt; }
};

class OutputFolderFailure : public testing::SubmissionFixture {
protected:
    // Three long files converted and levelled into `folder`; `takeAway` once the first job runs.
    void runIntoFolderTakenAway(const fs::path& folder, const std::function<void()>& takeAway) {
        settings->setAudioFormat(AudioFormatOption::wav);
        settings->setBitDepth(BitDepthOption::b24);
        settings->setLoudness(LoudnessOption::euBroadcast);
        const std::string suite = "de.morvane.Tarvello.tests.outputFolderFailure." + makeUUIDString();
        OutputLocationStore store(Defaults::suite(suite), std::make_shared<NoOutputFolderPanel>(),
                                  FolderAccess{[](const fs::path&) { return true; }, [](const fs::path&) {}});
        store.setCustomFolder(folder);
        state->useOutputLocationStore(store);
        listAudio({audio("Spot A.wav", 2, 480000), audio("Spot B.wav", 2, 480000), audio("Spot C.wav", 2, 480000)});
        // An alert comes up where none stood; the user closes each at once.
        QObject::connect(state.get(), &AppState::propertyChanged, state.get(), [this](const QString& name) {
            if (name != QLatin1String("errorMessage")) return;
            const bool up = state->errorMessage().has_value();
            if (up && !showing) ++alerts;
            if (up) alertTexts.push_back(state->errorMessage()->toStdString());
            if (up && !showing) QTimer::singleShot(0, state.get(), [this] { state->dismissErrorAlert(); });
            showing = up;
        });
        state->startProcessing();
        ASSERT_TRUE(spinUntil(
            [&] {
                const auto& jobs = state->jobManager().jobs();
                return std::any_of(jobs.begin(), jobs.end(),
                                   [](const JobPtr& job) { return job->state().kind == JobState::Case::running; });
            },
            120s));
        takeAway();
        ASSERT_TRUE(spinUntil([&] { return state->jobManager().jobs().size() == 3 && jobsEnded(); }, 180s));
        spinUntil([] { return false; }, 200ms);
        for (const auto& job : state->jobManager().jobs()) reasons.push_back(job->state().reason);
        state->jobManager().reset();
        Defaults::removeSuite(suite);
    }

    std::vector<std::string> reasons;
    int alerts = 0;
    bool showing = false;
    std::vector<std::string> alertTexts;
};

TEST_F(OutputFolderFailure, ARemovedFolderIsNamedByEveryJobAndAlertedOnce) {
    setLanguageOverride("en");
    const fs::path folder = dir / "Deliveries";
    fs::create_directories(folder);
    runIntoFolderTakenAway(folder, [&] { fs::remove_all(folder); });
    const std::string gone = localizedFormat("error.outputFolderGone", {folder.string()});
    EXPECT_EQ(reasons, std::vector<std::string>(3, gone));
    EXPECT_EQ(alerts, 1) << ::testing::PrintToString(alertTexts);
    ASSERT_FALSE(alertTexts.empty());
    EXPECT_NE(alertTexts.front().find(gone), std::string::npos) << alertTexts.front();
    setLanguageOverride("");
}

TEST_F(OutputFolderFailure, AFolderWhoseVolumeTurnsReadOnlyIsNamedByEveryJobAndAlertedOnce) {
    auto volume = testing::ScratchMount::make(dir / "volume", "64m");
    if (!volume) GTEST_SKIP() << "this process may not mount";
    setLanguageOverride("en");
    runIntoFolderTakenAway(volume->path(), [&] { ASSERT_TRUE(volume->remountReadOnly()); });
    const std::string readOnly = localizedFormat("error.outputFolderReadOnly", {volume->path().string()});
    EXPECT_EQ(reasons, std::vector<std::string>(3, readOnly));
    EXPECT_EQ(alerts, 1) << ::testing::PrintToString(alertTexts);
    setLanguageOverride("");
}

// Jobs of one run that fail for a cause already alerted bring no new alert,
// also once it was dismissed; another cause does, and the next run alerts the
// cause again.
TEST_F(OutputFolderFailure, OneCauseBringsOneAlertInARunOfJobs) {
    const auto failed = [](const std::string& reason) {
        return testing::jobOf(std::nullopt, std::nullopt, JobState::failed(reason));
    };
    const JobPtr stillWaiting = testing::jobOf(std::nullopt, std::nullopt, JobState::waiting());
    state->jobManager().setJobs({stillWaiting});
    state->handleJobFinished(failed("The folder is gone."));
    ASSERT_TRUE(state->errorMessage());
    state->dismissErrorAlert();
    state->handleJobFinished(failed("The folder is gone."));
    EXPECT_FALSE(state->errorMessage()) << "the same cause, dismissed once";
    state->handleJobFinished(failed(localized("error.operationFailed")));
    EXPECT_TRUE(state->errorMessage()) << "a text that names no cause is always told";
    state->dismissErrorAlert();
    state->handleJobFinished(failed("The disk is full."));
    EXPECT_TRUE(state->errorMessage()) << "another cause";
    state->dismissErrorAlert();
    // The run ends with its last job: the cause is new to the next run.
    stillWaiting->setState(JobState::cancelled());
    state->handleJobFinished(stillWaiting);
    state->jobManager().setJobs({});
    state->handleJobFinished(failed("The folder is gone."));
    EXPECT_TRUE(state->errorMessage());
    state->dismissErrorAlert();
}

}  // namespace
}  // namespace tarvello
