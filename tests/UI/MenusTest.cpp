// The menus' shortcuts typed into the real windows: each reaches its action,
// Ctrl+W never closes a primary window, and full screen takes its own path.
#include <gtest/gtest.h>

#include <QtGui/QAction>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMessageBox>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/About/AboutView.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/Entry/TarvelloAppDelegate.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/AppWindowModeController.h"
#include "Tarvello/App/Windows/FullScreenKeyPath.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "UI/FocusChain.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

struct MenuHarness {
    explicit MenuHarness(StateOperations operations = {}) {
        testing::uiApplication();
        app = std::make_unique<TarvelloApp>(std::move(operations));
        app->delegate().terminate = [this] { ++terminated; };
        app->openLaunchWindows();
        main = app->scenes().window(SceneID::main);
    }
    ~MenuHarness() {
        app.reset();
        testing::flushDeletes();
    }
    // Types a key into the active window, as the user would.
    void type(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers) {
        ASSERT_TRUE(testing::becomesActive(window));
        QTest::keyClick(window, key, modifiers);
        testing::flushDeletes();
    }
    QAction* action(const char* key) const { return app->menus().action(key); }

    std::unique_ptr<TarvelloApp> app;
    QWidget* main = nullptr;
    int terminated = 0;
};

TEST(Menus, PanelShortcutsReachTheState) {
    MenuHarness h;
    auto& state = h.app->appState();
    h.type(h.main, Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(state.showInspector());
    EXPECT_TRUE(state.inspectorVisibilityChosenByUser);
    h.type(h.main, Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(state.showJobOverview());
    h.type(h.main, Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(state.showJobOverview());
}

TEST(Menus, CtrlWClosesAuxiliaryWindowsButNeverAPrimaryOne) {
    MenuHarness h;
    h.type(h.main, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(h.main->isVisible());
    EXPECT_EQ(h.app->delegate().quitQuestion(), nullptr);
    EXPECT_EQ(h.terminated, 0);

    for (auto [key, id] : {std::pair{Qt::Key_I, SceneID::insert}, std::pair{Qt::Key_R, SceneID::nameShift}}) {
        h.type(h.main, key, Qt::ControlModifier | Qt::AltModifier);
        QPointer<QWidget> window = h.app->scenes().window(id);
        ASSERT_TRUE(window) << id.toStdString();
        EXPECT_TRUE(window->isVisible());
        h.type(window, Qt::Key_W, Qt::ControlModifier);
        EXPECT_TRUE(window.isNull()) << id.toStdString();
    }
    // Opened again after closing, a new window of the scene.
    h.type(h.main, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(h.app->scenes().window(SceneID::insert));
}

TEST(Menus, ModeShortcutWorksInBothPrimaryWindows) {
    MenuHarness h;
    auto& modes = h.app->windowModeController();
    QAction* toggle = h.action("menu.window.mode");
    EXPECT_EQ(toggle->text().toStdString(), localized("menu.window.toMini"));

    h.type(h.main, Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    QWidget* mini = nullptr;
    ASSERT_TRUE(testing::spinUntil([&] {
        mini = h.app->scenes().window(SceneID::miniQuickDrop);
        return mini && mini->isVisible();
    }, 5s));
    EXPECT_EQ(modes.preferredMode(), PrimaryWindowMode::miniQuickDrop);
    EXPECT_EQ(toggle->text().toStdString(), localized("menu.window.fromMini"));
    testing::flushDeletes();
    EXPECT_EQ(h.app->scenes().window(SceneID::main), nullptr);

    // The quick-drop window has no menu bar, yet the shortcuts reach their actions.
    h.type(mini, Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(h.app->appState().showInspector());
    h.type(mini, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(mini->isVisible());
    h.type(mini, Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(testing::spinUntil([&] {
        QWidget* main = h.app->scenes().window(SceneID::main);
        return main && main->isVisible();
    }, 5s));
    EXPECT_EQ(modes.preferredMode(), PrimaryWindowMode::main);
    EXPECT_EQ(toggle->text().toStdString(), localized("menu.window.toMini"));
}

TEST(Menus, AboutOpensTheAboutWindowOnce) {
    MenuHarness h;
    h.action("menu.about")->trigger();
    auto* about = qobject_cast<AboutView*>(h.app->scenes().window(SceneID::about));
    ASSERT_TRUE(about);
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->width(), 500);
    h.action("menu.about")->trigger();
    EXPECT_EQ(h.app->scenes().window(SceneID::about), about);
    about->close();
    testing::flushDeletes();
}

TEST(Menus, EntriesWithoutTheirOperationAreDisabledAndStartChecksFirst) {
    {
        MenuHarness h;
        EXPECT_FALSE(h.action("menu.addFiles")->isEnabled());
        EXPECT_FALSE(h.action("action.start")->isEnabled());
        EXPECT_TRUE(h.action("menu.about")->isEnabled());
        EXPECT_FALSE(h.action("menu.checkForUpdates")->isEnabled());
        EXPECT_TRUE(h.action("menu.undo")->isEnabled());
    }
    int added = 0, started = 0;
    bool canStart = false;
    StateOperations operations;
    operations.addFiles = [&](AppState&) { ++added; };
    operations.canStartProcessing = [&](AppState&) { return canStart; };
    operations.startProcessing = [&](AppState&) { ++started; };
    MenuHarness h(operations);
    EXPECT_FALSE(h.action("action.start")->isEnabled());
    h.type(h.main, Qt::Key_B, Qt::ControlModifier);
    EXPECT_EQ(started, 0);  // nothing to process: nothing happens, no message
    canStart = true;
    h.app->menus().refreshEnabledStates();
    EXPECT_TRUE(h.action("action.start")->isEnabled());
    h.type(h.main, Qt::Key_B, Qt::ControlModifier);
    EXPECT_EQ(started, 1);
    h.type(h.main, Qt::Key_I, Qt::ControlModifier);
    EXPECT_EQ(added, 1);
}

TEST(Menus, UndoShortcutWithEmptyHistoryDoesNothing) {
    MenuHarness h;
    auto& state = h.app->appState();
    ASSERT_FALSE(state.canUndo());
    h.type(h.main, Qt::Key_Z, Qt::ControlModifier);
    h.type(h.main, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(state.undoStack().empty());
    EXPECT_TRUE(state.redoStack().empty());
}

TEST(Menus, QuitShortcutGoesThroughTheQuestion) {
    MenuHarness h;
    h.type(h.main, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(h.terminated, 1);  // nothing running: no question
}

TEST(Menus, PlayerAsksFirstWhileSwitchedOff) {
    MenuHarness h;
    auto defaults = TarvelloTestEnvironment::defaults();
    defaults->remove(ApplicationMenus::postInsertPlayerEnabledKey);
    h.type(h.main, Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
    auto* prompt = h.main->findChild<QMessageBox*>(QStringLiteral("postInsertsPlayerPrompt"));
    ASSERT_TRUE(prompt);
    EXPECT_EQ(testing::questionFocusFaults(prompt), std::vector<std::string>{});
    for (QAbstractButton* button : prompt->buttons())
        if (prompt->buttonRole(button) == QMessageBox::RejectRole) button->click();
    testing::flushDeletes();
    EXPECT_EQ(h.app->scenes().window(SceneID::postInsertsPlayer), nullptr);
    EXPECT_FALSE(defaults->boolean(ApplicationMenus::postInsertPlayerEnabledKey));

    h.type(h.main, Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
    prompt = h.main->findChild<QMessageBox*>(QStringLiteral("postInsertsPlayerPrompt"));
    ASSERT_TRUE(prompt);
    for (QAbstractButton* button : prompt->buttons())
        if (prompt->buttonRole(button) == QMessageBox::AcceptRole) button->click();
    testing::flushDeletes();
    EXPECT_TRUE(defaults->boolean(ApplicationMenus::postInsertPlayerEnabledKey));
    QWidget* player = h.app->scenes().window(SceneID::postInsertsPlayer);
    ASSERT_TRUE(player);
    // Switched on: no prompt the next time.
    h.type(player, Qt::Key_W, Qt::ControlModifier);
    h.type(h.main, Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(h.main->findChild<QMessageBox*>(QStringLiteral("postInsertsPlayerPrompt")), nullptr);
    EXPECT_TRUE(h.app->scenes().window(SceneID::postInsertsPlayer));
    defaults->remove(ApplicationMenus::postInsertPlayerEnabledKey);
}

TEST(Menus, FullScreenKeysToggleResizableWindowsOnly) {
    MenuHarness h;
    VollbildTastenweg::install();
    VollbildTastenweg::install();
    h.type(h.main, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(h.main->isFullScreen());
    h.type(h.main, Qt::Key_F11, Qt::NoModifier);
    EXPECT_FALSE(h.main->isFullScreen());
    h.type(h.main, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    EXPECT_FALSE(h.main->isFullScreen());

    h.type(h.main, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    QWidget* inserts = h.app->scenes().window(SceneID::insert);
    ASSERT_TRUE(inserts);
    h.type(inserts, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(inserts->isFullScreen());  // fixed size: the key goes on
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

TEST(Menus, DeleteAndBackspaceBothDeleteInTheMainWindow) {
    MenuHarness h;
    int offered = 0;
    // Once the window is up, its job list has claimed the hook; this stands in for it.
    ASSERT_TRUE(testing::becomesActive(h.main));
    h.app->appState().completedTaskDeleteHandler = [&] {
        ++offered;
        return true;
    };
    h.type(h.main, Qt::Key_Delete, Qt::NoModifier);
    h.type(h.main, Qt::Key_Backspace, Qt::NoModifier);
    EXPECT_EQ(offered, 2);
    h.type(h.main, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    h.type(h.app->scenes().window(SceneID::insert), Qt::Key_Delete, Qt::NoModifier);
    EXPECT_EQ(offered, 2);  // not in other windows
}

}  // namespace
}  // namespace tarvello
