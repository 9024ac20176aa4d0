// The output folder taken away while jobs write into it: removed, or its
// volume made read-only. Every job names the folder and the cause, and the one
// cause brings one alert, however quickly the user dismisses it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include <QCoro/QCoroTask>
#include <QtCore/QTimer>

#include "AudioSubmissionTestSupport.h"
#include "WorkspaceCycleFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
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
    void runIntoFolderTakenAway(const fs::path& folder, const std::function<void()>& takeAway,
                                AudioFormatOption format = AudioFormatOption::wav, std::int64_t frames = 480000) {
        settings->setAudioFormat(format);
        settings->setBitDepth(BitDepthOption::b24);
        settings->setLoudness(LoudnessOption::euBroadcast);
        const std::string suite = "de.morvane.Tarvello.tests.outputFolderFailure." + makeUUIDString();
        OutputLocationStore store(Defaults::suite(suite), std::make_shared<NoOutputFolderPanel>(),
                                  FolderAccess{[](const fs::path&) { return true; }, [](const fs::path&) {}});
        store.setCustomFolder(folder);
        state->useOutputLocationStore(store);
        listAudio({audio("Spot A.wav", 2, frames), audio("Spot B.wav", 2, frames), audio("Spot C.wav", 2, frames)});
        // An alert comes up where none stood; the user closes each at once.
        QObject::connect(state.get(), &AppState::propertyChanged, state.get(), [this](const QString& name) {
            if (name != QLatin1String("errorMessage")) return;
            const bool up = state->errorMessage().has_value();
            if (up && !showing) ++alerts;
            if (up) alertTexts.push_back(state->errorMessage()->toStdString());
            if (up && !showing && dismissAtOnce) QTimer::singleShot(0, state.get(), [this] { state->dismissErrorAlert(); });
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
    bool dismissAtOnce = true;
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

// A folder moved away while the jobs write into it is told as gone, and their
// hidden part files go with the jobs, from where the folder now is (an MP3 is
// encoded straight into its part file there).
TEST_F(OutputFolderFailure, AFolderMovedAwayKeepsNoPartFiles) {
    setLanguageOverride("en");
    const fs::path folder = dir / "Deliveries";
    const fs::path moved = dir / "Moved";
    fs::create_directories(folder);
    runIntoFolderTakenAway(folder, [&] {
        // Once the first part file is being written.
        spinUntil([&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec))
                if (entry.path().filename().string().find(".tarvello-part-") != std::string::npos) return true;
            return false;
        }, 60s);
        fs::rename(folder, moved);
    }, AudioFormatOption::mp3, 48000 * 120);
    EXPECT_EQ(reasons, std::vector<std::string>(3, localizedFormat("error.outputFolderGone", {folder.string()})));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(moved)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "nothing of the failed jobs stays in the moved folder";
    setLanguageOverride("");
}

// A file put where the folder was is told as such, not as a folder moved away.
TEST_F(OutputFolderFailure, AFileInTheFoldersPlaceIsToldAsSuch) {
    setLanguageOverride("en");
    const fs::path folder = dir / "Deliveries";
    fs::create_directories(folder);
    runIntoFolderTakenAway(folder, [&] {
        fs::remove_all(folder);
        std::ofstream(folder) << "not a folder";
    });
    const std::string replaced = localizedFormat("error.outputFolderReplaced", {folder.string()});
    EXPECT_EQ(reasons, std::vector<std::string>(3, replaced));
    EXPECT_EQ(alerts, 1) << ::testing::PrintToString(alertTexts);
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

// Jobs stopped by a full volume each name their own output on it; the one
// alert, left up, tells the volume once and then the jobs, and no working file stays.
TEST_F(OutputFolderFailure, AFullVolumeIsToldOnceWithTheJobsItStopped) {
    auto volume = testing::ScratchMount::make(dir / "volume", "8m");
    if (!volume) GTEST_SKIP() << "this process may not mount";
    setLanguageOverride("en");
    dismissAtOnce = false;
    runIntoFolderTakenAway(volume->path(), [&] { ASSERT_TRUE(volume->fill()); });
    const std::string root = volume->path().string();
    ASSERT_EQ(reasons.size(), 3u);
    EXPECT_EQ(std::set<std::string>(reasons.begin(), reasons.end()).size(), 3u) << "each job names its own output";
    for (const auto& reason : reasons) {
        EXPECT_NE(reason.find("“" + root + "”"), std::string::npos) << reason;
        EXPECT_EQ(reason.find(OutputTransaction::partMarker), std::string::npos) << reason;
    }
    EXPECT_EQ(alerts, 1) << ::testing::PrintToString(alertTexts);
    ASSERT_FALSE(alertTexts.empty());
    const QStringList lines = QString::fromStdString(alertTexts.back()).split('\n');
    ASSERT_EQ(lines.size(), 2) << alertTexts.back();
    EXPECT_EQ(lines[0].toStdString(), localizedFormat("error.volumeFull.jobs", {root}));
    const std::string jobs = lines[1].toStdString();
    for (const char* name : {"Spot A.wav", "Spot B.wav", "Spot C.wav"})
        EXPECT_NE(jobs.find(localizedFormat("job.failed.jobName", {name})), std::string::npos) << jobs;
    EXPECT_EQ(jobs.rfind(localizedFormat("job.failed.jobs", {""}), 0), 0u) << jobs;
    for (const auto& entry : fs::directory_iterator(volume->path()))
        EXPECT_EQ(entry.path().filename().string().find(OutputTransaction::partMarker), std::string::npos)
            << entry.path() << " stayed";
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

// Jobs stopped by one cause while its alert is up are listed under the cause,
// told once; a job stopped by another cause keeps its own line.
TEST_F(OutputFolderFailure, TheAlertTellsEachCauseOnceWithTheJobsItStopped) {
    setLanguageOverride("en");
    const auto failed = [](const std::string& name, const std::string& reason) {
        return testing::jobOf(std::nullopt, std::nullopt, JobState::failed(reason),
                              [&](JobSpec& spec) { spec.displayName = name; });
    };
    const JobPtr stillWaiting = testing::jobOf(std::nullopt, std::nullopt, JobState::waiting());
    state->jobManager().setJobs({stillWaiting});
    const std::string readOnly = localizedFormat("error.outputFolderReadOnly", {(dir / "out").string()});
    std::vector<std::string> quoted;
    for (int i = 1; i <= 7; ++i) {
        const std::string name = "Spot " + std::to_string(i) + ".wav";
        state->handleJobFinished(failed(name, readOnly));
        quoted.push_back(localizedFormat("job.failed.jobName", {name}));
    }
    state->handleJobFinished(failed("Other.wav", "The disk is full."));
    ASSERT_TRUE(state->errorMessage());
    const QStringList lines = state->errorMessage()->split('\n');
    const std::string listed = quoted[0] + ", " + quoted[1] + ", " + quoted[2] + ", " + quoted[3] + ", " + quoted[4] +
                               " " + localizedFormat("alert.list.more", {std::int64_t(2)});
    EXPECT_EQ(lines, (QStringList{QString::fromStdString(readOnly),
                                  QString::fromStdString(localizedFormat("job.failed.jobs", {listed})),
                                  QString::fromStdString(localizedFormat("job.failed.message", {"Other.wav", "The disk is full."}))}));
    EXPECT_EQ(state->errorMessage()->count(QString::fromStdString(readOnly)), 1);
    state->dismissErrorAlert();
    // One job alone reads as it did: its name and its cause on one line.
    state->handleJobFinished(failed("Last.wav", localized("error.operationFailed")));
    ASSERT_TRUE(state->errorMessage());
    EXPECT_EQ(state->errorMessage()->toStdString(),
              localizedFormat("job.failed.message", {"Last.wav", localized("error.operationFailed")}));
    state->dismissErrorAlert();
    stillWaiting->setState(JobState::cancelled());
    state->handleJobFinished(stillWaiting);
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
