#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include <set>

#include <QtCore/QThreadPool>
#include <QtGui/QImage>

#include "App/AppStateTestFixture.h"
#include "ImportProjects.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/Foundation/Hygiene/AAFImportEngineSweep.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "support/ChildProcesses.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchMount.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProjectTrack;

fs::path workRoot() { return TarvelloAuditIsolation::temporaryDirectory() / std::string(AAFImportEngine::rootFolderName); }

// Folders that were there before the test began: the root is shared with the
// other test processes of the run, and a record-less folder is never swept.
std::set<fs::path>& foldersBefore() {
    static std::set<fs::path> folders;
    return folders;
}

std::set<fs::path> workFolders() {
    std::set<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator it(workRoot(), error), end; !error && it != end; it.increment(error))
        folders.insert(it->path());
    return folders;
}

// No work folder of this test is left.
bool workRootEmpty() {
    for (const fs::path& folder : workFolders())
        if (!foldersBefore().contains(folder)) return false;
    return true;
}

// What a left work folder holds, for the failure message.
std::string leftovers() {
    std::string text;
    for (const fs::path& folder : workFolders()) {
        if (foldersBefore().contains(folder)) continue;
        text += "\n" + folder.filename().string() + ":";
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            text += " " + fs::relative(it->path(), folder, error).string();
    }
    return text;
}

class AAFImportState : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.set("ASAN_OPTIONS", "detect_leaks=0");
        // A temporary folder of this test's own: the other test processes of the
        // run import into the shared one at the same time.
        environment_.set("TMPDIR", tmp_.path().string());
        foldersBefore() = workFolders();
        ASSERT_TRUE(material_->ok());
        state = testing::makeState();
        QObject::connect(state.get(), &AppState::propertyChanged, state.get(), [this](const QString& name) {
            if (name != QStringLiteral("aafVorbereitungen")) return;
            for (const auto& row : state->aafVorbereitungen())
                if (phases.empty() || phases.back() != row.phase) phases.push_back(row.phase);
        });
    }
    void TearDown() override {
        state->resetAAFImports();
        EXPECT_TRUE(testing::spinUntil(workRootEmpty, 60s)) << "a work folder was left:" << leftovers();
        state.reset();
    }
    bool importEnded() { return state->aafVorbereitungen().empty(); }
    // Imports a project whose dialogue lies on a volume that is gone, until it
    // asks for the folder; the folder panel answers `answer` from then on.
    void importWithTheLineGone(const fs::path& project, std::optional<fs::path>& answer) {
        testing::writeAAFProject(project, *material_,
                                 {{"Music", "music"}, {"Dialog", "speech", true, "file:///Volumes/Gone/Line.wav"}});
        state->relinkSeams.chooseFolder = [&answer](const QString&, const QString&,
                                                    AppState::RelinkSeams::FolderChosen done) { done(answer); };
        state->startAAFImport(project, std::nullopt);
        ASSERT_TRUE(testing::spinUntil([&] { return state->aafRelinkAnfrage().has_value(); }, 120s));
    }

    const testing::ImportMaterial* material_ = &testing::sharedImportMaterial();
    testing::TempDir tmp_;
    testing::ScopedEnvironment environment_;
    testing::TempDir dir_;
    std::unique_ptr<AppState> state;
    std::vector<AAFImportPhase> phases;
};

TEST_F(AAFImportState, ADroppedProjectBecomesItsStemsStackedUnderTheMusic) {
    const fs::path project = dir_ / "Reel 7.aaf";
    testing::writeAAFProject(project, *material_, {{"Music", "music"}, {"SFX", "effects"}, {"Dialog", "speech"}});
    state->startAAFImport(project, std::nullopt);
    state->startAAFImport(project, std::nullopt);  // the same file again: still one row
    ASSERT_EQ(state->aafVorbereitungen().size(), 1u);
    EXPECT_EQ(state->aafVorbereitungen().front().basisname, "Reel 7");
    ASSERT_TRUE(testing::spinUntil([&] { return importEnded(); }, 180s));
    EXPECT_FALSE(state->errorMessage()) << state->errorMessage()->toStdString();
    EXPECT_TRUE(std::find(phases.begin(), phases.end(), AAFImportPhase::rendering) != phases.end());
    EXPECT_EQ(phases.back(), AAFImportPhase::verifying);

    ASSERT_EQ(state->audioFiles().size(), 1u);
    const fs::path main = state->audioFiles().front().url();
    EXPECT_EQ(main.filename().string(), "Reel 7 \u2014 Music.wav");
    const auto stack = state->stackSum().stacks.find(main);
    ASSERT_NE(stack, state->stackSum().stacks.end());
    std::vector<std::string> additional;
    for (const auto& track : stack->second) additional.push_back(track.filename().string());
    EXPECT_EQ(additional, (std::vector<std::string>{"Reel 7 \u2014 Sound.wav", "Reel 7 \u2014 Voice.wav"}));
    EXPECT_EQ(state->preparedAAFProjects().size(), 3u);
    EXPECT_EQ(state->preparedAAFProjects().at(main).role, "music");
    ASSERT_TRUE(state->notice());
    EXPECT_NE(state->notice()->toStdString().find("Reel"), std::string::npos);
    // ffprobe sees one sound stream in each stem.
    for (const fs::path& stem : {main, stack->second[0], stack->second[1]})
        EXPECT_EQ(testing::streamField(testing::probeMedia(stem), "audio", 0, "codec_type"), "audio") << stem;
    EXPECT_TRUE(workRootEmpty());
}

TEST_F(AAFImportState, CancellingARowOrResettingLeavesNoFolderAndNoAlert) {
    const fs::path a = dir_ / "A.aaf";
    const fs::path b = dir_ / "B.omf";
    testing::writeAAFProject(a, *material_, {{"Music", "music"}});
    testing::writeOMFProject(b, *material_, {{"Music", "music"}});
    state->startAAFImport(a, std::nullopt);
    state->startAAFImport(b, std::nullopt);
    ASSERT_EQ(state->aafVorbereitungen().size(), 2u);
    state->cancelAAFImport(state->aafVorbereitungen().front().id);
    ASSERT_EQ(state->aafVorbereitungen().size(), 1u);
    EXPECT_EQ(state->aafVorbereitungen().front().quelle, b);
    state->resetWorkspace();
    EXPECT_TRUE(state->aafVorbereitungen().empty());
    EXPECT_TRUE(state->aafWorkDirectories.empty());
    ASSERT_TRUE(testing::spinUntil(workRootEmpty, 60s)) << leftovers();
    testing::spinUntil([] { return false; }, 300ms);  // a late ending would show here
    EXPECT_FALSE(state->errorMessage());
    EXPECT_TRUE(state->audioFiles().empty());
}

TEST_F(AAFImportState, MissingMediaAskForAFolderThatImportsTheProject) {
    testing::TempDir elsewhere;
    fs::copy_file(material_->path("speech"), elsewhere / "Line.wav");
    const fs::path project = dir_ / "Reel.aaf";
    std::optional<fs::path> answer;
    importWithTheLineGone(project, answer);
    if (HasFatalFailure()) return;
    EXPECT_EQ(state->aafRelinkAnfrage()->fehlendeDateien, std::vector<std::string>{"Line.wav"});
    EXPECT_FALSE(state->errorMessage());
    EXPECT_TRUE(importEnded());

    // Cancelling the panel ends the request and starts nothing.
    state->chooseRelinkFolder();
    EXPECT_FALSE(state->aafRelinkAnfrage());
    EXPECT_TRUE(importEnded());

    state->startAAFImport(project, std::nullopt);
    ASSERT_TRUE(testing::spinUntil([&] { return state->aafRelinkAnfrage().has_value(); }, 120s));
    answer = elsewhere.path();
    state->chooseRelinkFolder();
    ASSERT_EQ(state->aafVorbereitungen().size(), 1u);
    ASSERT_TRUE(testing::spinUntil([&] { return importEnded(); }, 180s));
    EXPECT_FALSE(state->errorMessage());
    ASSERT_EQ(state->audioFiles().size(), 1u);
    EXPECT_EQ(state->stackSum().stacks.at(state->audioFiles().front().url()).size(), 1u);
}

// A project named in bytes that are not UTF-8, in a folder named so, whose
// dialogue is then found in a chosen folder named so: it imports with no
// alert, its stems named after the project's own bytes.
TEST_F(AAFImportState, AProjectAndARelinkFolderNamedInBytesThatAreNotUTF8Import) {
    const fs::path media = dir_ / "Media\xfe", project = dir_ / "take\xc3(" / "Proj\xff.aaf";
    fs::create_directories(media);
    fs::create_directories(project.parent_path());
    fs::copy_file(material_->path("speech"), media / "Line.wav");
    testing::writeAAFProject(project, *material_,
                             {{"Music", "music"}, {"Dialog", "speech", true, "file:///Volumes/Gone/Line.wav"}});
    state->relinkSeams.chooseFolder = [&media](const QString&, const QString&, AppState::RelinkSeams::FolderChosen done) {
        done(media);
    };
    state->startAAFImport(project, std::nullopt);
    ASSERT_TRUE(testing::spinUntil([&] { return state->aafRelinkAnfrage() || state->errorMessage(); }, 120s));
    ASSERT_FALSE(state->errorMessage()) << state->errorMessage()->toStdString();
    state->chooseRelinkFolder();
    ASSERT_TRUE(testing::spinUntil([&] { return importEnded(); }, 180s));
    EXPECT_FALSE(state->aafRelinkAnfrage());
    EXPECT_FALSE(state->errorMessage()) << state->errorMessage()->toStdString();
    ASSERT_EQ(state->audioFiles().size(), 1u);
    const fs::path main = state->audioFiles().front().url();
    EXPECT_EQ(main.filename().string(), "Proj\xff \u2014 Music.wav");
    EXPECT_EQ(state->stackSum().stacks.at(main).size(), 1u);
}

// A chosen folder that holds the named file in a form the project cannot use
// brings the request back saying what was found and why it does not serve; a
// folder with the file at another rate, otherwise right, imports the project.
TEST_F(AAFImportState, ARelinkFolderSaysWhatItFoundAndUsesAFileAtAnotherRate) {
    testing::TempDir stereo, mono;
    testing::writeResampled(material_->path("speech"), stereo / "Line.wav", 48000, 2);
    testing::writeResampled(material_->path("speech"), mono / "Line.wav", 48000, 1);
    if (HasFatalFailure()) return;
    const fs::path project = dir_ / "Reel.aaf";
    std::optional<fs::path> answer;
    importWithTheLineGone(project, answer);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(state->aafRelinkAnfrage()->ungenutzteFunde.empty()) << "nothing was found yet";
    const QUuid first = state->aafRelinkAnfrage()->id;

    answer = stereo.path();
    state->chooseRelinkFolder();
    ASSERT_TRUE(testing::spinUntil([&] { return state->aafRelinkAnfrage() && state->aafRelinkAnfrage()->id != first; }, 180s));
    const AAFRelinkAnfrage again = *state->aafRelinkAnfrage();
    EXPECT_EQ(again.fehlendeDateien, std::vector<std::string>{"Line.wav"});
    ASSERT_EQ(again.ungenutzteFunde.size(), 1u);
    const AAFUnusedMedium& found = again.ungenutzteFunde.front();
    EXPECT_EQ(found.file, stereo / "Line.wav");
    EXPECT_EQ(found.reason, AAFUnusedMedium::Reason::channelCount);
    EXPECT_EQ(found.sampleRate, 48000);
    EXPECT_EQ(found.channels, 2);
    EXPECT_EQ(found.declaredChannels, 1);
    const std::string message = MainViewAlerts::relinkMessage(again);
    const std::string line = localizedFormat(
        "aaf.relink.found", {std::string("Line.wav"), stereo.path().filename().string(), std::int64_t(48000),
                             localizedFormat("aaf.relink.channels", {std::int64_t(2)}), 9.0,
                             localizedFormat("aaf.relink.reason.channelCount", {std::int64_t(1)})});
    EXPECT_NE(message.find(localized("aaf.relink.foundHeading") + "\n" + line), std::string::npos) << message;
    EXPECT_NE(line.find("48000 Hz"), std::string::npos) << line;

    answer = mono.path();
    state->chooseRelinkFolder();
    ASSERT_TRUE(testing::spinUntil([&] { return importEnded(); }, 180s));
    EXPECT_FALSE(state->aafRelinkAnfrage());
    EXPECT_FALSE(state->errorMessage());
    ASSERT_EQ(state->audioFiles().size(), 1u);
    EXPECT_EQ(state->stackSum().stacks.at(state->audioFiles().front().url()).size(), 1u);
}

// An imported stack goes through the submission as any stack: its prepared
// stems are admitted with their project's manifest and summed into one file.
TEST_F(AAFImportState, AnImportedStackIsProcessedAsOneDelivery) {
    const std::string suite = "de.morvane.Tarvello.tests.aafimport." + makeUUIDString();
    auto settings = std::make_shared<ProcessingSettings>(Defaults::suite(suite));
    settings->setAudioFormat(AudioFormatOption::wav);
    state->settingsRef.set(settings);
    state->singleShotTimer = [](std::chrono::milliseconds, QObject*, std::function<void()>) {};
    const fs::path project = dir_ / "Reel 9.aaf";
    testing::writeAAFProject(project, *material_, {{"Music", "music"}, {"Dialog", "speech"}});
    state->startAAFImport(project, std::nullopt);
    ASSERT_TRUE(testing::spinUntil([&] { return importEnded(); }, 180s));
    ASSERT_FALSE(state->errorMessage());
    ASSERT_TRUE(testing::spinUntil([&] { return !state->audioFiles().front().isLoading; }, 60s));
    const fs::path main = state->audioFiles().front().url();
    const auto plan = settings->makeAudioConversionPlan();
    ASSERT_TRUE(plan);
    testing::TempDir out;
    state->startreservierungen.modify([&](auto& set) { set.insert(main); });
    state->startAudioSubmissionWithoutReference({main}, *plan, out.path());
    const auto ended = [&] {
        const auto& jobs = state->jobManager().jobs();
        return jobs.size() == 1 && (jobs.front()->state().kind == JobState::Case::done ||
                                    jobs.front()->state().kind == JobState::Case::failed);
    };
    ASSERT_TRUE(testing::spinUntil(ended, 180s));
    const JobPtr job = state->jobManager().jobs().front();
    EXPECT_EQ(job->state().kind, JobState::Case::done) << job->state().reason;
    std::vector<fs::path> written;
    for (const auto& entry : fs::directory_iterator(out.path())) written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u);
    const auto probe = testing::probeMedia(written.front());
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_type"), "audio");
    state->jobManager().reset();
    testing::spinUntil([&] { return state->jobManager().mediaJobThreadCount() == 0; }, 30s);
    Defaults::removeSuite(suite);
}

// Files no reader can make a project of: each ends in one alert, and the
// program goes on.
TEST_F(AAFImportState, HostileProjectsEndInOneAlertEach) {
    const fs::path good = dir_ / "good.aaf";
    testing::writeAAFProject(good, *material_, {{"Music", "music"}});
    std::string bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::pair<std::string, std::string>> hostile = {
        {"empty.aaf", ""},
        {"text.aaf", "not a project at all"},
        {"truncated.aaf", bytes.substr(0, bytes.size() / 3)},
        {"garbage.omf", std::string(4096, '\xff')},
        {"header only.omf", bytes.substr(0, 512)},
    };
    // And the compound files that break the container's rules, as the reader's own tests make them.
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path containers = dir_ / "containers";
    fs::create_directories(containers);
    const auto made = testing::runTool({"/usr/bin/python3",
                                        (fs::path(root ? root : ".") / "tests/AAFTool/hostile_containers.py").string(),
                                        containers.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    for (const auto& [name, contents] : hostile) testing::writeText(dir_ / name, contents);
    // Moved, not copied through memory: the largest is a sparse file of 128 MB
    // that stays sparse.
    std::vector<std::string> names;
    for (const auto& [name, contents] : hostile) names.push_back(name);
    std::vector<fs::path> containerFiles;
    for (const auto& entry : fs::directory_iterator(containers)) containerFiles.push_back(entry.path());
    for (const auto& file : containerFiles) {
        names.push_back(file.filename().string() + ".aaf");
        fs::rename(file, dir_ / names.back());
    }
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        state->errorMessage.set(std::nullopt);
        state->startAAFImport(dir_ / name, std::nullopt);
        ASSERT_TRUE(testing::spinUntil([&] { return importEnded(); }, 60s));
        ASSERT_TRUE(state->errorMessage());
        EXPECT_NE(state->errorMessage()->toStdString().find(name), std::string::npos);
        EXPECT_FALSE(state->aafRelinkAnfrage());
        EXPECT_TRUE(testing::spinUntil(workRootEmpty, 10s));
    }
}

// A project the reader refuses: the alert gives the reader's own reason, not
// only that it failed and its status.
TEST_F(AAFImportState, AReadersRefusalShowsItsReasonInTheAlert) {
    const fs::path project = dir_ / "Media only.aaf";
    testing::AAFBuilder aaf;
    aaf.addFileMob({testing::AAFBuilder::mobID(20), "Take", testing::AAFBuilder::Media::wave, 48000, 1, 24, {}, 48000, {}, {}, {}});
    aaf.write(project);
    state->startAAFImport(project, std::nullopt);
    ASSERT_TRUE(testing::spinUntil([&] { return importEnded(); }, 60s));
    ASSERT_TRUE(state->errorMessage());
    const std::string alert = state->errorMessage()->toStdString();
    EXPECT_NE(alert.find(localizedFormat("aaf.error.readerStatus", {std::int64_t(2)})), std::string::npos) << alert;
    EXPECT_NE(alert.find(localizedFormat("aaf.error.readerReason", {std::string("the file holds no composition")})),
              std::string::npos)
        << alert;
}

// The reader killed mid-import: the alert says how it ended.
TEST_F(AAFImportState, AKilledReaderEndsInAnAlertWithItsStatus) {
    const fs::path project = dir_ / "Long.aaf";
    testing::AAFBuilder aaf;
    const auto file = testing::AAFBuilder::mobID(20);
    const auto master = testing::AAFBuilder::mobID(10);
    aaf.addFileMob({file, "Long take", testing::AAFBuilder::Media::wave, 48000, 1, 24, {}, 512u << 20, {}, {}, {}});
    aaf.addMasterMob(master, "Long take", file);
    aaf.addComposition(testing::AAFBuilder::mobID(1), "Reel",
                       {{"A1", {25, 1}, testing::AAFBuilder::sequence({testing::AAFBuilder::clip(master, 25)}), 1}});
    aaf.write(project);

    std::atomic<bool> stop{false};
    std::atomic<int> killed{0};
    std::thread hunter([&] {
        while (!stop && !killed) {
            // Only this process's own reader (in its sandbox): other test processes of the run import too.
            for (const pid_t pid : testing::descendantsNamed("tarvello-aaf"))
                if (::kill(pid, SIGKILL) == 0) killed = pid;
            std::this_thread::sleep_for(1ms);
        }
    });
    state->startAAFImport(project, std::nullopt);
    const bool ended = testing::spinUntil([&] { return importEnded(); }, 120s);
    stop = true;
    hunter.join();
    ASSERT_TRUE(ended);
    ASSERT_NE(killed.load(), 0) << "the reader ended before it could be killed";
    ASSERT_TRUE(state->errorMessage());
    const std::string alert = state->errorMessage()->toStdString();
    EXPECT_NE(alert.find("Long.aaf"), std::string::npos) << alert;
    EXPECT_NE(alert.find("137"), std::string::npos) << alert;
}

// On one core Qt's own pool has one worker, and the main thread's painting
// hands it parts of every smooth scaling and waits for them: the import must
// not hold that worker. The scaling here returns while the project still
// imports, so the window paints meanwhile.
TEST_F(AAFImportState, TheMainThreadPaintsWhileAProjectImportsOnOneCore) {
    QThreadPool& qtPool = *QThreadPool::globalInstance();
    const int workers = qtPool.maxThreadCount();
    qtPool.setMaxThreadCount(1);
    struct Restore {
        QThreadPool& pool;
        int workers;
        ~Restore() { pool.setMaxThreadCount(workers); }
    } restore{qtPool, workers};

    const fs::path project = dir_ / "Reel 9.aaf";
    testing::writeAAFProject(project, *material_, {{"Music", "music"}, {"Dialog", "speech"}});
    state->startAAFImport(project, std::nullopt);
    QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::darkGray);
    const QImage shown = frame.scaled(640, 360, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_EQ(shown.size(), QSize(640, 360));
    // An import that had held the worker would have ended before the scaling came back.
    QCoreApplication::processEvents();
    EXPECT_FALSE(importEnded()) << "the painting waited until the import ended";
    ASSERT_TRUE(testing::spinUntil([&] { return importEnded(); }, 180s));
    EXPECT_FALSE(state->errorMessage()) << state->errorMessage()->toStdString();
    EXPECT_EQ(state->audioFiles().size(), 1u);
}

// The temporary folder's volume fills while the project's media are taken out
// of it, or while its stems are rendered: the alert names that volume and what
// to do, instead of a project the reader could not read.
TEST_F(AAFImportState, AFullTemporaryFolderIsNamedInTheAlert) {
    const fs::path project = dir_ / "Reel 3.aaf";
    testing::writeAAFProject(project, *material_, {{"Music", "music"}, {"SFX", "effects"}, {"Dialog", "speech"}});
    // The project holds 1.7 MB of sound; its stems take more.
    for (const char* size : {"1m", "4m"}) {
        SCOPED_TRACE(size);
        auto small = testing::ScratchMount::make(tmp_.path(), size);
        if (!small) GTEST_SKIP() << "no scratch volume can be mounted here";
        state->errorMessage.set(std::nullopt);
        state->startAAFImport(project, std::nullopt);
        ASSERT_TRUE(testing::spinUntil([&] { return importEnded(); }, 120s));
        ASSERT_TRUE(state->errorMessage());
        const std::string temporary = fs::weakly_canonical(TarvelloAuditIsolation::temporaryDirectory()).string();
        EXPECT_EQ(state->errorMessage()->toStdString(),
                  localizedFormat("aaf.error.importFailed",
                                  {std::string("Reel 3.aaf"),
                                   localizedFormat("aaf.error.temporaryVolumeFull",
                                                   {temporary, fs::canonical(tmp_.path()).string()})}));
        EXPECT_TRUE(testing::spinUntil(workRootEmpty, 10s)) << leftovers();
    }
}

}  // namespace
}  // namespace tarvello
