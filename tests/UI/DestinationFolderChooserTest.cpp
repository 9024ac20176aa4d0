/*
 * Has a job manager ask for access to a folder on a read-only volume, then checks what the dialog
 * offers and what the app state reports afterwards. The test body is blocked in prepare() while
 * the dialog is open, so a DialogAnswer made beforehand finds it from a timer and plays the user.
 * Each fixture test gets its own mount, defaults suite and AppState. The last test needs no mount
 * and checks that the whole application has a chooser in place.
 */
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Dialogs/DestinationFolderChooser.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/DestinationFolderAccess.h"
#include "UiFixture.h"
#include "support/ScratchMount.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers the folder dialog as soon as it is on screen, once.
struct DialogAnswer {
    std::function<void(QFileDialog&)> answer;
    QTimer poll;
    // Goes up once per dialog answered. Polling ends with the first, so 1 means a dialog came up
    // and 0 that none was seen.
    int shown = 0;
    explicit DialogAnswer(std::function<void(QFileDialog&)> reply) : answer(std::move(reply)) {
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [this] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QFileDialog*>(window);
                if (!dialog || !dialog->isVisible()) continue;
                ++shown;
                // Stopped before the reply runs: if the reply turns the event loop, a further tick
                // would otherwise answer the same dialog a second time.
                poll.stop();
                answer(*dialog);
                return;
            }
        });
        poll.start();
    }
};

class DestinationFolderChooserTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        mount = testing::ScratchMount::make(dir / "Delivery");
        // After a skip TearDown still runs with state null. Resetting a null pointer does nothing,
        // and defaults is set by its member initializer, so both are fine there.
        if (!mount || !mount->remountReadOnly()) GTEST_SKIP() << "no read-only volume can be mounted here";
        state = std::make_unique<AppState>();
        state->jobManager().setFolderBookmarkDefaults(defaults);
        DestinationFolderChooser::install(*state);
    }
    // The state goes first, then the deletions it left queued, and the defaults suite last, since
    // the job manager was given it.
    void TearDown() override {
        state.reset();
        testing::flushDeletes();
        Defaults::removeSuite(defaults->suiteName());
        setLanguageOverride("");
    }
    // Waits up to 30 seconds for the manager's answer. A DialogAnswer has to exist before this
    // call, as nothing after it runs until the dialog is closed.
    bool prepare() {
        return testing::await(state->jobManager().prepareFolderAccess(mount->path(), {}), 30s);
    }
    std::string refusal() const {
        return localizedFormat("error.writeProtected.refused", {mount->path().string()});
    }

    // Members are destroyed in reverse order, so the volume mounted inside dir goes before dir
    // does.
    testing::TempDir dir;
    std::unique_ptr<testing::ScratchMount> mount;
    // The random part of the name keeps runs side by side from reading each other's bookmarks.
    std::shared_ptr<Defaults> defaults = Defaults::suite("test.folderChooser." + makeUUIDString());
    std::unique_ptr<AppState> state;
};

TEST_F(DestinationFolderChooserTest, AReadOnlyDestinationBringsTheDialogAndACancelIsShown) {
    DialogAnswer cancel([&](QFileDialog& dialog) {
        EXPECT_TRUE(dialog.isModal());
        EXPECT_EQ(fs::path(dialog.directory().absolutePath().toStdString()), mount->path());
        EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
        EXPECT_TRUE(dialog.testOption(QFileDialog::ReadOnly)) << "no new folder";
        EXPECT_EQ(dialog.labelText(QFileDialog::Accept).toStdString(), localized("action.chooseFolder"));
        if (auto* message = dialog.findChild<QLabel*>(QStringLiteral("destinationFolderChooser.message"))) {
            EXPECT_EQ(message->text().toStdString(), localized("error.writeProtected.message"));
        }
        dialog.reject();
    });
    EXPECT_FALSE(prepare());
    EXPECT_EQ(cancel.shown, 1);
    ASSERT_TRUE(state->errorMessage().has_value());
    EXPECT_EQ(state->errorMessage()->toStdString(), refusal());
    EXPECT_EQ(state->errorTitle().value_or(QString()).toStdString(), localized("error.writeProtected.title"));
    // A cancel must leave no bookmark behind, or a later request could find access that was never
    // granted.
    EXPECT_FALSE(defaults->dictionary(DestinationFolderAccess::bookmarksKey));
}

// A folder that does not hold the destination is not taken: the dialog stays
// and says where the output folder is changed.
TEST_F(DestinationFolderChooserTest, AFolderBesideTheDestinationIsNotTakenAndTheDialogSaysWhereToChangeIt) {
    fs::create_directories(dir / "Elsewhere");
    DialogAnswer choose([&](QFileDialog& dialog) {
        dialog.setDirectory(QString::fromStdString((dir / "Elsewhere").string()));
        // QFileDialog makes accept() protected while QDialog has it public. The call is virtual,
        // so the file dialog's own handling of the choice still runs.
        static_cast<QDialog&>(dialog).accept();
        EXPECT_TRUE(dialog.isVisible()) << "the dialog stays";
        auto* message = dialog.findChild<QLabel*>(QStringLiteral("destinationFolderChooser.message"));
        ASSERT_TRUE(message);
        const std::string why =
            localizedFormat("error.writeProtected.otherFolder", {(dir / "Elsewhere").string(), mount->path().string()});
        EXPECT_EQ(message->text().toStdString(), why);
        // Said over the dialog too, where it cannot be missed.
        auto* refusal = dialog.findChild<QMessageBox*>(QStringLiteral("destinationFolderChooser.refusal"));
        ASSERT_TRUE(refusal);
        EXPECT_TRUE(refusal->isVisible());
        EXPECT_EQ(refusal->text().toStdString(), why);
        EXPECT_EQ(refusal->windowTitle().toStdString(), localized("error.writeProtected.otherFolder.title"));
        // Both windows have to close before prepare() can end: first the message over the dialog,
        // then the dialog itself by a cancel.
        refusal->accept();
        dialog.reject();
    });
    EXPECT_FALSE(prepare());
    EXPECT_EQ(choose.shown, 1);
    ASSERT_TRUE(state->errorMessage().has_value());
    EXPECT_EQ(state->errorMessage()->toStdString(), refusal());
}

TEST(DestinationFolderChooserInApp, TheApplicationGivesItsJobManagerTheDialog) {
    testing::uiApplication();
    auto app = std::make_unique<TarvelloApp>();
    EXPECT_TRUE(app->appState().jobManager().folderChooser);
    app.reset();
    testing::flushDeletes();
}

}  // namespace
}  // namespace tarvello
