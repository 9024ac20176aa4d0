/*
 * Drives the application state and the main window's message boxes together. A test raises a
 * question on the state, waits for its box, presses a button and checks what the state and the
 * callbacks received. Two kinds of question occur, relinking missing media and exporting anyway,
 * and both are shown one at a time while further ones wait. A box does not appear within the call
 * that asks for it, so the tests let events run through waitForBox or spinUntil before they touch
 * one. The folder panel and the new import sit behind replaceable functions, and the last test
 * uses the real panel.
 */
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "AAFExport/PreparedProjectFixture.h"
#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/State/AppState.h"
#include "UI/MainViewAlertsFixture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each call makes a new id, so two requests for the same project remain distinct; dismissals go by
// this id.
AAFRelinkAnfrage relinkRequest(const char* project, std::vector<std::string> missing = {"a.wav"}) {
    return {QUuid::createUuid(), fs::path("/projects") / project, std::move(missing)};
}

class AAFAlertsTest : public testing::MainViewAlertsFixture {
protected:
    // Stands in for the folder panel: the test answers it later.
    void holdFolderPanel() {
        state->relinkSeams.chooseFolder = [this](const QString& prompt, const QString& message,
                                                 AppState::RelinkSeams::FolderChosen done) {
            // One entry per opened panel, so the length of the list shows whether a second panel
            // was asked for.
            panelPrompts.emplace_back(prompt, message);
            // Keeping the callback instead of calling it leaves the panel open, as far as the
            // state can tell, until the test answers.
            pendingPanel = std::move(done);
        };
    }

    std::vector<std::pair<QString, QString>> panelPrompts;
    // Empty as long as no panel has been asked for, which is what the waits below test.
    AppState::RelinkSeams::FolderChosen pendingPanel;
};

TEST_F(AAFAlertsTest, RelinkMessageListsFiveNamesAndCountsTheRest) {
    const std::vector<std::string> five{"1.wav", "2.wav", "3.wav", "4.wav", "5.wav"};
    std::vector<std::string> six = five;
    six.push_back("6.wav");
    std::vector<std::string> eight = six;
    eight.insert(eight.end(), {"7.wav", "8.wav"});
    const std::string firstFive = "1.wav\n2.wav\n3.wav\n4.wav\n5.wav";
    // The edges of the list: nothing, one name, exactly five without an extra line, then six and
    // eight names, where the last line counts 1 and 3 more.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, ""},
        {{"only.wav"}, "only.wav"},
        {five, firstFive},
        {six, firstFive + "\n" + localizedFormat("aaf.relink.moreFiles", {std::int64_t(1)})},
        {eight, firstFive + "\n" + localizedFormat("aaf.relink.moreFiles", {std::int64_t(3)})},
    };
    for (const auto& [names, expected] : cases) EXPECT_EQ(MainViewAlerts::relinkFileList(names), expected);
    // The expected texts above come from the same lookup as the actual ones, so a translation that
    // lost its number would go unnoticed there; this line catches it.
    EXPECT_NE(localizedFormat("aaf.relink.moreFiles", {std::int64_t(1)}).find('1'), std::string::npos);

    EXPECT_EQ(MainViewAlerts::relinkMessage(std::nullopt), "");
    const std::string message = MainViewAlerts::relinkMessage(relinkRequest("Reel 1.aaf", six));
    EXPECT_NE(message.find("Reel 1.aaf"), std::string::npos);
    EXPECT_NE(message.find(firstFive), std::string::npos);
    EXPECT_EQ(message.find("/projects"), std::string::npos) << "only the project's file name is shown";
}

TEST_F(AAFAlertsTest, ExportAnywayQuestionsAreAskedOneAfterAnotherEachAnsweredOnce) {
    std::vector<std::pair<int, bool>> answers;
    // Each answer is stored with the number of its question, so order, pairing and a second call
    // would all show.
    state->askAAFExportTrotzdem("Trailer A", [&](bool proceed) { answers.emplace_back(1, proceed); });
    state->askAAFExportTrotzdem("Trailer B", [&](bool proceed) { answers.emplace_back(2, proceed); });

    QMessageBox* box = waitForBox(MainViewAlerts::Kind::exportAnyway);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), text("aaf.export.categoryFade.title"));
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("Trailer A")));
    ASSERT_NE(button(box, "aaf.export.categoryFade.proceed"), nullptr);
    EXPECT_EQ(box->defaultButton(), button(box, "aaf.export.categoryFade.proceed"));
    EXPECT_TRUE(answers.empty()) << "the second question waits";
    button(box, "aaf.export.categoryFade.proceed")->click();

    // The first box may be gone by now, so its pointer is only compared and no longer
    // dereferenced. The text is checked too, to be sure the new box belongs to the second
    // question.
    ASSERT_TRUE(testing::spinUntil([&] {
        return alerts->shownBox() && alerts->shownBox() != box &&
               alerts->shownBox()->informativeText().contains(QStringLiteral("Trailer B"));
    }, 5s));
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{1, true}}));
    box = alerts->shownBox();
    button(box, "action.cancel")->click();
    // Waits for both sides: the state holds no question and the window shows no box.
    EXPECT_TRUE(testing::spinUntil([&] { return !state->aafExportTrotzdemAnfrage() && !alerts->shownBox(); }, 5s));
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{1, true}, {2, false}}));
}

// The whole road with the real job manager and tools: each project whose plan
// has a category change inside a fade is asked about once, in the main window's
// box; yes exports it with the clip undivided, no skips it without an alert, and
// a second export's question waits for the first.
TEST_F(AAFAlertsTest, ACategoryChangeInAFadeAsksOnceAndYesExportsUndividedNoSkips) {
    testing::ScopedEnvironment environment;
    // The tools that the export starts inherit this, so in sanitizer builds a leak report cannot
    // make them fail. The scoped object confines the change to this test.
    environment.set("ASAN_OPTIONS", "detect_leaks=0");
    testing::TempDir dir;
    const auto& store = *state->jobManager().aafProjectStore();
    std::map<fs::path, AAFPreparedStemBinding> bindings;
    std::vector<MediaFile> listed;
    std::map<std::string, fs::path> stem;
    int seed = 0;
    for (const std::string name : {"Reel Kept", "Reel Skipped", "Reel Later"}) {
        // Every project gets a different seed, and the stem bound to it below is the key by which
        // the export finds the project.
        const auto project = testing::makePreparedProject(store, dir.path() / "import", name, ++seed, true);
        stem[name] = dir.path() / (name + ".wav");
        bindings[stem[name]] = {project, "music"};
        listed.push_back(testing::audioMedia(stem[name]));
    }
    state->audioFiles.set(listed);
    state->preparedAAFProjects.set(bindings);
    const fs::path out = dir.path() / "Delivery";
    fs::create_directories(out);
    // Answers the question for the output folder at once, so no dialog opens during the export.
    state->chooseAAFExportFolder = [out]() -> QCoro::Task<std::optional<TemporaryOutputFolder>> {
        co_return TemporaryOutputFolder{out, false};
    };

    state->startAAFExport({stem["Reel Kept"], stem["Reel Skipped"]});
    // Also ends on an error message, so a failed export is reported by the next line right away
    // instead of running out the 60 s.
    ASSERT_TRUE(testing::spinUntil([&] { return state->aafExportTrotzdemAnfrage() || state->errorMessage(); }, 60s));
    ASSERT_FALSE(state->errorMessage()) << state->errorMessage()->toStdString();
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::exportAnyway);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("Reel Kept")));
    // Started while the first export is still held at its question, so this one has to join the
    // queue without replacing the box on screen.
    state->startAAFExport({stem["Reel Later"]});
    ASSERT_TRUE(testing::spinUntil([&] { return state->wartendeAAFExportTrotzdemAnfragen.size() == 1; }, 60s));
    EXPECT_EQ(state->wartendeAAFExportTrotzdemAnfragen.front().projektname, "Reel Later");
    EXPECT_EQ(alerts->shownBox(), box) << "the second question waits for the first";
    button(box, "aaf.export.categoryFade.proceed")->click();

    // Answered in the order they were asked: the waiting one, then the first export's next project.
    for (const char* name : {"Reel Later", "Reel Skipped"}) {
        SCOPED_TRACE(name);
        // The name in the text tells the boxes apart; without it, the loop could press cancel on
        // the box of the previous round.
        ASSERT_TRUE(testing::spinUntil([&] {
            return alerts->shownBox() && alerts->shownBox()->isVisible() &&
                   alerts->shownBox()->informativeText().contains(QString::fromUtf8(name));
        }, 60s));
        button(alerts->shownBox(), "action.cancel")->click();
    }

    JobManager& jobs = state->jobManager();
    // The size is tested before front() is called, and the && keeps that order. A finished job
    // alone is not enough, since the session's tasks must also have ended before the folder and
    // the error message are examined.
    ASSERT_TRUE(testing::spinUntil([&] {
        return !state->aafExportTrotzdemAnfrage() && state->sessionTasks().empty() && jobs.jobs().size() == 1 &&
               jobs.jobs().front()->state().isTerminal();
    }, 120s));
    const JobPtr job = jobs.jobs().front();
    EXPECT_EQ(job->displayName(), "Reel Kept - AAF.aaf");
    EXPECT_EQ(job->state(), JobState::done()) << job->state().reason;
    ASSERT_TRUE(job->aafExport());
    // The default of −1 separates a report without this key from one that counted no undivided
    // clip.
    EXPECT_EQ(job->aafExport()->encoded().at("report").value("categoryFadeUnsplitClips", -1), 1);
    // A set, because a directory is listed in no fixed order. Only the .aaf files are collected,
    // so the two skipped projects must have left none.
    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().extension() == ".aaf") written.insert(entry.path().filename().string());
    EXPECT_EQ(written, std::set<std::string>{"Reel Kept - AAF.aaf"});
    EXPECT_FALSE(state->errorMessage()) << "a skipped project is no failure";
    EXPECT_FALSE(alerts->shownBox());
}

TEST_F(AAFAlertsTest, CancelAndLateDismissalsTouchOnlyTheRequestTheBoxShowed) {
    const AAFRelinkAnfrage a = relinkRequest("a.aaf"), b = relinkRequest("b.aaf"), c = relinkRequest("c.aaf");
    state->showAAFRelinkAnfrage(a);
    state->showAAFRelinkAnfrage(b);
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::relink);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), text("aaf.relink.title"));
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("a.aaf")));
    button(box, "action.cancel")->click();
    // Cancel removes only the request on screen, and the next one in the queue moves up.
    ASSERT_TRUE(testing::spinUntil([&] { return state->aafRelinkAnfrage() == b; }, 5s));
    box = waitForBox(MainViewAlerts::Kind::relink);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("b.aaf")));

    // A box closed without a button dismisses the request it showed: b, not the queued c.
    state->showAAFRelinkAnfrage(c);
    box->reject();
    ASSERT_TRUE(testing::spinUntil([&] { return state->aafRelinkAnfrage() == c; }, 5s));
    // A dismissal of a request that has already gone changes nothing.
    state->dismissAAFRelinkAnfrage(a.id);
    state->dismissAAFRelinkAnfrage(b.id);
    EXPECT_EQ(state->aafRelinkAnfrage(), c);
}

TEST_F(AAFAlertsTest, ChoosingAFolderReimportsThatProjectAndDismissesOnlyItsRequest) {
    holdFolderPanel();
    std::vector<std::pair<fs::path, fs::path>> reimports;
    // Records the call in place of a real import; the test can then check which project was paired
    // with which folder.
    state->relinkSeams.reimport = [&](AppState&, const fs::path& quelle, const fs::path& folder) {
        reimports.emplace_back(quelle, folder);
    };
    const AAFRelinkAnfrage a = relinkRequest("Reel 1.aaf"), b = relinkRequest("Reel 2.aaf");
    state->showAAFRelinkAnfrage(a);
    state->showAAFRelinkAnfrage(b);
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::relink);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->defaultButton(), button(box, "aaf.relink.choose"));
    button(box, "aaf.relink.choose")->click();
    // The click only leads to the panel once events have run, so the callback is waited for.
    ASSERT_TRUE(testing::spinUntil([&] { return bool(pendingPanel); }, 5s));
    EXPECT_TRUE(state->relinkDialogOffen);
    EXPECT_EQ(panelPrompts.at(0).first, text("aaf.relink.choose"));
    EXPECT_EQ(panelPrompts.at(0).second.toStdString(), localizedFormat("aaf.relink.panelMessage", {"Reel 1.aaf"}));

    // While the panel is open: the request stays, no box, and neither a second
    // panel nor a dismissal of the box's binding does anything.
    testing::spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(alerts->shownBox(), nullptr);
    EXPECT_EQ(state->aafRelinkAnfrage(), a);
    // A second request for a panel is ignored while one is open; the list of prompts stays at one
    // entry.
    state->chooseRelinkFolder();
    EXPECT_EQ(panelPrompts.size(), 1u);

    // Moved out and cleared before the call, so the wait for the second panel further down cannot
    // be satisfied by this old callback.
    auto done = std::move(pendingPanel);
    pendingPanel = nullptr;
    // Takes effect within the call: flag, next request and import are checked directly afterwards
    // without waiting.
    done(fs::path("/media/reels"));
    EXPECT_FALSE(state->relinkDialogOffen);
    EXPECT_EQ(state->aafRelinkAnfrage(), b);
    EXPECT_EQ(reimports, (std::vector<std::pair<fs::path, fs::path>>{{a.quelle, "/media/reels"}}));

    // A panel closed without a folder dismisses its request and imports nothing.
    box = waitForBox(MainViewAlerts::Kind::relink);
    ASSERT_NE(box, nullptr);
    button(box, "aaf.relink.choose")->click();
    ASSERT_TRUE(testing::spinUntil([&] { return bool(pendingPanel); }, 5s));
    // No folder means no import: the request goes away and the count of imports stays at 1.
    pendingPanel(std::nullopt);
    EXPECT_FALSE(state->aafRelinkAnfrage());
    EXPECT_EQ(reimports.size(), 1u);
}

TEST_F(AAFAlertsTest, WithoutAReimportSeamAChosenFolderImportsTheProjectAgain) {
    holdFolderPanel();
    // The folder is asked for directly, without going through the box, so no event loop is needed
    // before the panel callback is there.
    state->showAAFRelinkAnfrage(relinkRequest("Reel 1.aaf"));
    state->chooseRelinkFolder();
    ASSERT_TRUE(bool(pendingPanel));
    pendingPanel(fs::path("/media"));
    EXPECT_FALSE(state->aafRelinkAnfrage());
    // The import is listed as soon as the folder has been chosen. It keeps the full project path,
    // while its base name loses the extension.
    ASSERT_EQ(state->aafVorbereitungen().size(), 1u);
    EXPECT_EQ(state->aafVorbereitungen().front().quelle, fs::path("/projects/Reel 1.aaf"));
    EXPECT_EQ(state->aafVorbereitungen().front().basisname, "Reel 1");
    // Drops the import just started, so it does not run on into the checks below.
    state->resetAAFImports();

    // No request on screen: nothing to choose for.
    panelPrompts.clear();
    state->chooseRelinkFolder();
    EXPECT_TRUE(panelPrompts.empty());
}

TEST_F(AAFAlertsTest, TheRealFolderPanelIsAWindowModalDialogOnTheMainWindow) {
    // A folder that really exists, since the dialog must be able to select it and canonical fails
    // on a missing path.
    testing::ShortTempFolder media("relink");
    ASSERT_FALSE(media.path.empty());
    std::vector<fs::path> folders;
    state->relinkSeams.reimport = [&](AppState&, const fs::path&, const fs::path& folder) { folders.push_back(folder); };
    state->showAAFRelinkAnfrage(relinkRequest("Reel 1.aaf"));
    // Asked for before the box shows: the panel takes the box's place.
    state->chooseRelinkFolder();
    // Found by its object name, so renaming the panel in the program breaks this lookup.
    QFileDialog* panel = window->findChild<QFileDialog*>(QStringLiteral("relinkFolderPanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), text("aaf.relink.choose"));
    EXPECT_TRUE(panel->windowTitle().contains(QStringLiteral("Reel 1.aaf")));
    EXPECT_TRUE(state->relinkDialogOffen);

    // The dialog first goes to the parent and then selects the folder in it, so the result is the
    // folder itself.
    panel->setDirectory(QString::fromStdString(media.path.parent_path().string()));
    panel->selectFile(QString::fromStdString(media.path.string()));
    // accept() is protected in QFileDialog but public in QDialog. The cast only opens the access;
    // the call is virtual and still runs the file dialog's own version.
    static_cast<QDialog*>(panel)->accept();
    EXPECT_FALSE(state->relinkDialogOffen);
    EXPECT_FALSE(state->aafRelinkAnfrage());
    ASSERT_EQ(folders.size(), 1u);
    // Both sides are resolved first, because the temporary folder may be reached through a
    // symbolic link and then differ in spelling.
    EXPECT_EQ(fs::canonical(folders[0]), fs::canonical(media.path));
}

}  // namespace
}  // namespace tarvello
