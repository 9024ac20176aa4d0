/*
 * Follows an AAF export from the files chosen in the workspace to the jobs it queues. A choice of
 * files resolves to projects, to a need to import again, or to neither, and the menus and
 * startAAFExport are checked against those same answers. The first two tests work on bare paths
 * and references and read their results at once; the later two write real projects and wait on the
 * event loop for jobs or the folder panel. Origins registered with ProjektHerkunft lie outside the
 * state a test makes, so the tests that register one forget it before they end.
 */
#include <gtest/gtest.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMenu>

#include "AAFExport/PreparedProjectFixture.h"
#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AudioContextMenu.h"
#include "Tarvello/App/MainView/DeduzEzuruAssignedAudioRow.h"
#include "Tarvello/App/MainView/StackTrackMenu.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Lookup = AppState::AAFExportProjectLookup::Case;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;

// Made of strings alone, with no project written for it, which is enough for the lookup and the
// menus. Two calls with one id differ in nothing but the digest, so passing another digest gives
// two stems that disagree about the same project.
AAFPreparedProjectReference reference(const std::string& id, const std::string& digest = "d") {
    AAFPreparedProjectReference r;
    r.id = id;
    r.directory = "/store/" + id;
    r.manifestSHA256 = digest;
    r.displayName = id;
    return r;
}

TEST(AAFExportStart, TheLookupFindsEachProjectOnceOrSaysWhyNot) {
    auto state = makeState();
    const auto one = reference("ONE");
    const auto two = reference("TWO");
    // This file has a known origin but gets no binding below, which sets it apart from plain.wav,
    // which has neither.
    ProjektHerkunft::registrieren("/w/lost.wav", "/projects/Reel.aaf");
    state->preparedAAFProjects.set({{"/w/a.wav", {one, "music"}},
                                    {"/w/b.wav", {one, "voice"}},
                                    {"/w/c.wav", {two, "music"}},
                                    {"/w/changed.wav", {reference("ONE", "other digest"), "sounds"}}});
    struct Case {
        std::vector<fs::path> urls;
        Lookup kind;
        std::vector<std::string> ids;
    };
    // Projects come in the order in which the files first name them: c, a, b gives TWO, then ONE,
    // and b adds nothing because a has already brought ONE in. A single plain file, before or
    // after a stem, makes the whole choice notProjectStems. A lost file, or one whose digest
    // differs, makes it needsReimport even beside a good stem.
    const Case cases[] = {
        {{}, Lookup::notProjectStems, {}},
        {{"/w/a.wav", "/w/b.wav"}, Lookup::projects, {"ONE"}},
        {{"/w/c.wav", "/w/a.wav", "/w/b.wav"}, Lookup::projects, {"TWO", "ONE"}},
        {{"/w/plain.wav", "/w/a.wav"}, Lookup::notProjectStems, {}},
        {{"/w/a.wav", "/w/plain.wav"}, Lookup::notProjectStems, {}},
        {{"/w/a.wav", "/w/lost.wav"}, Lookup::needsReimport, {}},
        {{"/w/a.wav", "/w/changed.wav"}, Lookup::needsReimport, {}},
    };
    for (const auto& c : cases) {
        const auto lookup = state->aafExportProject(c.urls);
        EXPECT_EQ(lookup.kind, c.kind) << c.urls.size();
        std::vector<std::string> ids;
        for (const auto& project : lookup.projects) ids.push_back(project.id);
        EXPECT_EQ(ids, c.ids);
    }

    // The audio menu offers the export, enabled, for project stems only.
    const auto aafEntry = [&](std::vector<fs::path> urls) -> std::optional<bool> {
        // Tells three cases apart: nullopt where the menu has no such entry, otherwise whether the
        // entry is enabled. The row is made from the first file, so the list must not be empty;
        // the full choice goes in through the context.
        const auto context = makeAudioMenuContext(*state, urls, {});
        const auto row = mediaFile(urls.front(), std::nullopt, false, MediaKind::audio);
        for (const auto& item : audioMenuItems(audioMenuFacts(*state, context, row, std::nullopt), availableAudioMenuOperations()))
            if (item.titleKey == "aaf.export.action") return item.enabled;
        return std::nullopt;
    };
    EXPECT_EQ(aafEntry({"/w/a.wav", "/w/c.wav"}), std::optional<bool>(true));
    EXPECT_EQ(aafEntry({"/w/lost.wav"}), std::optional<bool>(true));  // answered by the reimport alert
    EXPECT_EQ(aafEntry({"/w/plain.wav"}), std::nullopt);
    EXPECT_EQ(aafEntry({"/w/a.wav", "/w/plain.wav"}), std::nullopt);
    ProjektHerkunft::forget("/w/lost.wav");

    // A lost project is said once, in the error alert; nothing is asked.
    bool asked = false;
    // Takes the place of the folder choice and records that it was called. The checks follow the
    // start directly, with no event loop run between them, so the refusal has to come before
    // startAAFExport returns.
    state->chooseAAFExportFolder = [&]() -> QCoro::Task<std::optional<TemporaryOutputFolder>> {
        asked = true;
        co_return std::nullopt;
    };
    state->startAAFExport({"/w/a.wav", "/w/changed.wav"});
    EXPECT_EQ(state->errorMessage(), QString::fromStdString(localized("aaf.export.error.reimport")));
    EXPECT_FALSE(asked);
}

// The additional-track and assigned-audio menus offer the export enabled, for
// stems (and files of a project to import again) only, and choosing it starts it.
TEST(AAFExportStart, RowMenusOfStemsOfferTheExportAndStartIt) {
    auto state = makeState();
    state->preparedAAFProjects.set({{"/w/a.wav", {reference("ONE"), "music"}}});
    ProjektHerkunft::registrieren("/w/lost.wav", "/projects/Reel.aaf");
    // The main file has neither a binding nor an origin, so what the menu offers here depends on
    // the stacked track alone.
    const auto stackEntry = [&](const fs::path& track) -> std::optional<bool> {
        for (const auto& item : StackTrackMenu::items(*state, {"/w/main.wav", track}))
            if (item.titleKey == "aaf.export.action") return item.enabled;
        return std::nullopt;
    };
    EXPECT_EQ(stackEntry("/w/a.wav"), std::optional<bool>(true));
    EXPECT_EQ(stackEntry("/w/lost.wav"), std::optional<bool>(true));
    EXPECT_EQ(stackEntry("/w/plain.wav"), std::nullopt);

    DeduzEzuruAssignedAudioRow row(*state, nullptr);
    // Looks for the title key kept in the action's data and not for its text, so the search holds
    // in any language. Null means the menu does not offer the export.
    const auto exportAction = [](QMenu& menu) -> QAction* {
        for (QAction* action : menu.actions())
            if (action->data().toString() == "aaf.export.action") return action;
        return nullptr;
    };
    // One row widget serves all the files: setRow has to come first, as the menu is made for the
    // file the row then holds. The caller owns the menu, and its actions go with it.
    const auto assignedMenu = [&](const fs::path& url) {
        row.setRow({url, false, std::nullopt, std::nullopt});
        return std::unique_ptr<QMenu>(row.makeContextMenu());
    };
    for (const char* url : {"/w/a.wav", "/w/lost.wav"}) {
        auto menu = assignedMenu(url);
        ASSERT_TRUE(exportAction(*menu)) << url;
        EXPECT_TRUE(exportAction(*menu)->isEnabled()) << url;
    }
    // The temporary menu lives until the end of the full expression, so the action is still there
    // when it is tested.
    EXPECT_FALSE(exportAction(*assignedMenu("/w/plain.wav")));

    // Chosen on a file whose project is lost, each menu reaches the export, which says why it cannot.
    auto changed = assignedMenu("/w/lost.wav");
    ASSERT_TRUE(exportAction(*changed));
    exportAction(*changed)->trigger();
    EXPECT_EQ(state->errorMessage(), QString::fromStdString(localized("aaf.export.error.reimport")));
    // Without this, the alert left by the first menu would satisfy the check of the second even if
    // its action did nothing.
    state->errorMessage.set(std::nullopt);
    QMenu stackMenu;
    StackTrackMenu::build(stackMenu, *state, {"/w/main.wav", "/w/lost.wav"});
    ASSERT_TRUE(exportAction(stackMenu));
    exportAction(stackMenu)->trigger();
    EXPECT_EQ(state->errorMessage(), QString::fromStdString(localized("aaf.export.error.reimport")));
    ProjektHerkunft::forget("/w/lost.wav");
}

TEST(AAFExportStart, StemsOfTwoProjectsQueueTwoJobsInTheOrderOfTheirStems) {
    testing::ScopedEnvironment environment;
    // The address sanitizer reads its options when a process starts, so this reaches processes
    // started from here on, not the test itself. In those, leaks are not looked for and cannot
    // turn a good exit into a failure.
    environment.set("ASAN_OPTIONS", "detect_leaks=0");
    auto state = makeState();
    testing::TempDir dir;
    // The projects are written to the store of the state's own job manager, not to a separate one
    // as a test of the store alone might use.
    const auto& store = *state->jobManager().aafProjectStore();
    const auto first = testing::makePreparedProject(store, dir.path() / "import", "Reel A", 1);
    const auto second = testing::makePreparedProject(store, dir.path() / "import", "Reel B", 2);
    const fs::path a1 = dir.path() / "a1.wav", a2 = dir.path() / "a2.wav", b1 = dir.path() / "b1.wav";
    state->audioFiles.set({mediaFile(b1, std::nullopt, false, MediaKind::audio),
                           mediaFile(a1, std::nullopt, false, MediaKind::audio),
                           mediaFile(a2, std::nullopt, false, MediaKind::audio)});
    state->preparedAAFProjects.set({{a1, {first, "voice"}}, {a2, {first, "music"}}, {b1, {second, "music"}}});
    EXPECT_EQ(state->aafStemRolesInWorkspace(first), (std::set<AAFStemRole>{AAFStemRole::voice, AAFStemRole::music}));

    const fs::path out = dir.path() / "Delivery";
    fs::create_directories(out);
    // The folder is captured by value, so the function held by the state has its own copy.
    state->chooseAAFExportFolder = [out]() -> QCoro::Task<std::optional<TemporaryOutputFolder>> {
        co_return TemporaryOutputFolder{out, false};
    };
    // Reel B was made second but its stem is named first, so its job must be first. a1 and a2
    // belong to one project and share a job: three stems, two jobs.
    state->startAAFExport({b1, a1, a2});
    JobManager& jobs = state->jobManager();
    // The count is part of the condition because all_of is true for an empty list: on states
    // alone, the wait could end before a job was queued.
    ASSERT_TRUE(spinUntil(
        [&] {
            return jobs.jobs().size() == 2 &&
                   std::all_of(jobs.jobs().begin(), jobs.jobs().end(), [](const JobPtr& j) { return j->state().isTerminal(); });
        },
        std::chrono::seconds(90)));
    EXPECT_EQ(jobs.jobs()[0]->displayName(), "Reel B - AAF.aaf");
    EXPECT_EQ(jobs.jobs()[1]->displayName(), "Reel A - AAF.aaf");
    // The wait ends on any terminal state, so success is asked for separately, with the job's
    // reason as the message.
    for (const auto& job : jobs.jobs()) EXPECT_EQ(job->state(), JobState::done()) << job->state().reason;
    EXPECT_FALSE(state->errorMessage());
    // Access to the output folder may be given up later than the last job's change of state, so
    // its end is waited for and not read once.
    ASSERT_TRUE(spinUntil([&] { return jobs.temporaryOutputAccesses().empty(); }, std::chrono::seconds(10)));
}


// The export asks for its folder in a panel titled with what the folder is for,
// not with the toolkit's bare default ("Find Directory").
TEST(AAFExportStart, TheFolderPanelSaysWhatTheFolderIsFor) {
    testing::ScopedEnvironment environment;
    environment.set("ASAN_OPTIONS", "detect_leaks=0");
    auto state = makeState();
    testing::TempDir dir;
    const auto project =
        testing::makePreparedProject(*state->jobManager().aafProjectStore(), dir.path() / "import", "Reel A", 1);
    const fs::path stem = dir.path() / "a.wav";
    state->audioFiles.set({mediaFile(stem, std::nullopt, false, MediaKind::audio)});
    state->preparedAAFProjects.set({{stem, {project, "music"}}});
    // The fresh UUID keeps this run's settings apart from those of other runs; the suite is
    // removed at the end of the test.
    const std::string suite = "de.morvane.Tarvello.tests.aafexportfolder." + makeUUIDString();
    // The folder choice is not replaced in this test, so the export opens the real dialog. Only
    // the access to folders is played: one function returns true for every path, the other does
    // nothing.
    OutputLocationStore store(Defaults::suite(suite), std::make_shared<FileDialogFolderPanel>(),
                              FolderAccess{[](const fs::path&) { return true; }, [](const fs::path&) {}});
    state->useOutputLocationStore(store);

    state->startAAFExport({stem});
    QFileDialog* panel = nullptr;
    // The start returns while the dialog is still open, so the test can look for it among the
    // visible top-level windows as the event loop runs.
    ASSERT_TRUE(spinUntil(
        [&] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<QFileDialog*>(window); dialog && dialog->isVisible()) panel = dialog;
            return panel != nullptr;
        },
        std::chrono::seconds(10)))
        << "no folder panel opened";
    EXPECT_EQ(panel->windowTitle(), QString::fromStdString(localized("aaf.export.folderTitle")));
    // The German title must be neither the bare key nor the English text, so a missing translation
    // fails here whichever of the two it falls back to.
    EXPECT_NE(localized("aaf.export.folderTitle", "de"), "aaf.export.folderTitle");
    EXPECT_NE(localized("aaf.export.folderTitle", "de"), localized("aaf.export.folderTitle", "en"));
    EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
    // Closing the panel lets the waiting export go on. Its task has to leave sessionTasks before
    // the job list and the alert are read; looked at earlier, both could be empty merely because
    // the export had not got that far.
    panel->reject();
    // Cancelled: nothing queued, nothing said.
    EXPECT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(state->jobManager().jobs().empty());
    EXPECT_FALSE(state->errorMessage());
    Defaults::removeSuite(suite);
}

}  // namespace
}  // namespace tarvello
