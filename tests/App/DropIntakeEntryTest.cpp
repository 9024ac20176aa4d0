#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QFileSystemModel>
#include <QtWidgets/QListView>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "MediaRowsTestSupport.h"
#include "Tarvello/App/Intake/AddFilesPanel.h"
#include "Tarvello/App/Intake/FileDropTarget.h"
#include "Tarvello/App/Windows/WindowSurroundings.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::makeState;
using testing::spinUntil;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

bool intakeLoaded(const AppState& state) {
    const auto& files = state.audioFiles();
    return std::none_of(files.begin(), files.end(), [](const MediaFile& f) { return f.isLoading; });
}

// The one task a drop started, if any.
TaskHandlePtr onlyTask(const AppState& state) {
    return state.sessionTasks().size() == 1 ? state.sessionTasks().begin()->second : nullptr;
}

// Sound files beside and inside a nested folder, with names that need escaping.
class DropIntakeEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::qtTestApplication();
        for (const auto& file : {loose[0], loose[1], inner[0], inner[1]}) {
            fs::create_directories(file.parent_path());
            testing::writeSineWav(file, 48000, 1, 4800, -20.0, 440.0);
        }
        testing::writeText(folder / "notes.txt", "not media");
        testing::writeText(folder / "deeper" / ".hidden.wav", "hidden");
    }
    testing::TempDir dir;
    const fs::path folder = dir / "Reel #2 100%";
    const Paths loose{dir / "Mix Ü 1.wav", dir / "Stem #3 50%.wav"};
    const Paths inner{folder / "Über take.wav", folder / "deeper" / "room tone #1.wav"};
};

TEST_F(DropIntakeEntryTest, DroppedFilesAndFoldersListExactlyTheirMediaFiles) {
    const Paths dropped{loose[0], folder, loose[1]};
    QList<QUrl> urls;
    for (const auto& path : dropped) urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
    auto fromQt = std::make_unique<QMimeData>();
    fromQt->setUrls(urls);
    std::string text = "# a foreign list\r\nhttp://example.com/elsewhere.wav\r\n";
    for (const auto& url : urls) text += url.toEncoded().toStdString() + "\r\n";
    auto foreign = std::make_unique<QMimeData>();
    foreign->setData("text/uri-list", QByteArray::fromStdString(text));

    // Delivery of the drop events themselves is covered where the target is tested.
    for (const QMimeData* data : {fromQt.get(), foreign.get()}) {
        auto state = makeState();
        state->handleDroppedURLs(FileDropTarget::droppedLocalFiles(*data));
        ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty() && !state->audioFiles().empty() && intakeLoaded(*state); },
                              60s));
        // Loose files first and last, the folder's files in between, in the walk's order.
        Paths expected{loose[0]};
        for (const auto& file : DroppedMedia::enumerateDroppedFolder(folder)) expected.push_back(file);
        expected.push_back(loose[1]);
        EXPECT_EQ(std::set<fs::path>(expected.begin() + 1, expected.end() - 1),
                  std::set<fs::path>(inner.begin(), inner.end()));
        EXPECT_EQ(testing::listedURLs(state->audioFiles()), expected);
        for (const auto& file : state->audioFiles()) {
            ASSERT_TRUE(file.audio) << file.url();
            EXPECT_EQ(file.audio->channels, 1);
        }
        EXPECT_FALSE(state->errorMessage());
    }
}

TEST_F(DropIntakeEntryTest, SmallDropsOfPlainFilesAreClassifiedAtOnce) {
    Paths files;
    for (int i = 0; i < 13; ++i) {
        files.push_back(dir / ("take " + std::to_string(i) + ".wav"));
        testing::writeSineWav(files.back(), 48000, 1, 480, -20, 1000);
    }
    auto state = makeState();
    state->handleDroppedURLs(Paths(files.begin(), files.begin() + 12));
    EXPECT_EQ(state->audioFiles().size(), 12u);

    auto later = makeState();
    later->handleDroppedURLs(files);
    EXPECT_TRUE(later->audioFiles().empty());
    const auto task = onlyTask(*later);
    ASSERT_TRUE(task);
    ASSERT_TRUE(spinUntil([&] { return task->isFinished(); }, 30s));
    EXPECT_EQ(testing::listedURLs(later->audioFiles()), files);

    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty() && later->sessionTasks().empty(); }, 60s));
}

TEST_F(DropIntakeEntryTest, AFolderAloneGoesToTheBackgroundWithItsAccessStartedFirst) {
    auto state = makeState();
    std::vector<fs::path> started;
    state->inputScopeAccess.start = [&](const fs::path& url) {
        started.push_back(url);
        return true;
    };
    state->handleDroppedURLs({folder});
    EXPECT_EQ(started, Paths{fs::canonical(folder)});
    EXPECT_TRUE(state->audioFiles().empty());
    const auto task = onlyTask(*state);
    ASSERT_TRUE(task);
    ASSERT_TRUE(spinUntil([&] { return task->isFinished(); }, 30s));
    EXPECT_EQ(state->audioFiles().size(), inner.size());
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }, 60s));
}

TEST_F(DropIntakeEntryTest, AResetWhileTheFolderIsListedClassifiesNothing) {
    auto state = makeState();
    state->handleDroppedURLs({folder});
    const auto task = onlyTask(*state);
    ASSERT_TRUE(task);
    state->resetSessionState();
    ASSERT_TRUE(spinUntil([&] { return task->isFinished(); }, 30s));
    QCoreApplication::processEvents();
    EXPECT_TRUE(state->audioFiles().empty());
    EXPECT_FALSE(state->errorMessage());
}

TEST_F(DropIntakeEntryTest, ProjectFilesAloneAreAProjectDrop) {
    const fs::path aaf = dir / "cut.aaf", omfi = dir / "cut.omfi";
    testing::writeText(aaf, "x");
    testing::writeText(omfi, "x");
    auto alone = makeState();
    alone->handleDroppedURLs({aaf, omfi});
    // Alone they go to the import: nothing is skipped.
    EXPECT_FALSE(alone->notice());

    auto mixed = makeState();
    mixed->handleDroppedURLs({aaf, omfi, loose[0]});
    EXPECT_TRUE(mixed->notice()) << "projects in a mixed drop are skipped with a notice";
    EXPECT_EQ(testing::listedURLs(mixed->audioFiles()), Paths{loose[0]});
    ASSERT_TRUE(spinUntil([&] { return alone->sessionTasks().empty() && mixed->sessionTasks().empty(); }, 60s));
}

// The add-files panels that exist, shown or not yet deleted.
std::vector<AddFilesPanel*> shownPanels() {
    std::vector<AddFilesPanel*> panels;
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* panel = qobject_cast<AddFilesPanel*>(widget)) panels.push_back(panel);
    return panels;
}

TEST_F(DropIntakeEntryTest, TheAddFilesPanelShowsOnceAndHandsItsRowsToTheIntake) {
    // Without any window the panel is modal for the application. (A panel modal
    // on a shown window leaves Qt a pointing device that this process's static
    // application object cannot tear down at exit, so that case is not run here.)
    {
        auto state = makeState();
        WindowSurroundings::install(*state);
        state->openAddFilesDialog();
        state->openAddFilesDialog();
        auto panels = shownPanels();
        ASSERT_EQ(panels.size(), 1u);
        EXPECT_EQ(panels[0]->parentWidget(), nullptr);
        EXPECT_EQ(panels[0]->windowModality(), Qt::ApplicationModal);
        panels[0]->reject();
        EXPECT_FALSE(state->zufuegenDialogOffen);
        // A closed panel deletes itself; outside a running event loop that waits for this.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(shownPanels().empty());

        state->openAddFilesDialog();
        panels = shownPanels();
        ASSERT_EQ(panels.size(), 1u);
        AddFilesPanel& panel = *panels[0];
        panel.setDirectory(QString::fromStdString(dir.path().string()));
        auto* model = panel.findChild<QFileSystemModel*>();
        ASSERT_TRUE(model);
        const QModelIndex root = model->index(QString::fromStdString(dir.path().string()));
        ASSERT_TRUE(spinUntil([&] { return model->rowCount(root) >= 3; }, 10s));
        auto* list = panel.findChild<QListView*>("listView");
        ASSERT_TRUE(list);
        for (const auto& path : {folder, loose[0]})
            list->selectionModel()->select(model->index(QString::fromStdString(path.string())),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        panel.accept();
        EXPECT_FALSE(state->zufuegenDialogOffen);
        ASSERT_TRUE(spinUntil([&] { return state->audioFiles().size() == 3 && state->sessionTasks().empty(); }, 60s));
        const Paths rows = testing::listedURLs(state->audioFiles());
        EXPECT_EQ(std::set<fs::path>(rows.begin(), rows.end()), (std::set<fs::path>{loose[0], inner[0], inner[1]}));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(shownPanels().empty());
    }
}

}  // namespace
}  // namespace tarvello
