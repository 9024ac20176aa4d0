// The two primary windows on a real event loop: persistence of the mode, the
// switch between the windows, and the rule that a new primary window stays
// hidden until its content is ready.
#include <gtest/gtest.h>

#include <QtCore/QUuid>
#include <QtGui/QAction>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Windows/AppWindowModeController.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// The random UUID in the name gives each call a suite of its own, so a mode written by one test is
// not read back by another.
std::shared_ptr<Defaults> freshSuite() {
    const std::string name = TarvelloTestEnvironment::testSuiteName() + ".modes." + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    return Defaults::suite(name);
}

// Counts the windows each scene made.
struct Harness {
    // Members are initialised in declaration order, so defaults has to stand before modes, and
    // modes before scenes, which is built from it.
    explicit Harness(std::shared_ptr<Defaults> defaults = freshSuite())
        : defaults(defaults), modes(defaults), scenes(modes) {
        testing::uiApplication();
        for (const QString& id : {SceneID::main, SceneID::miniQuickDrop}) {
            // The factory captures this, so the harness must stay where it was built. Counting
            // each call lets a test tell a window that was made again from one that stayed open.
            scenes.addScene(id, [this, id] {
                ++made[id];
                auto* window = new PrimaryWindow;
                window->resize(400, 300);
                return window;
            });
        }
        scenes.addScene(SceneID::insert, [] { return new QWidget; });
    }
    // The body runs before the members are destroyed, so windows waiting for deletion go while
    // modes and scenes still exist.
    ~Harness() { testing::flushDeletes(); }
    // The returned action captures this and must not be called once the harness is gone.
    AppWindowModeController::WindowAction open() {
        return [this](const QString& id) { scenes.openWindow(id); };
    }
    AppWindowModeController::WindowAction dismiss() {
        return [this](const QString& id) { scenes.dismissWindow(id); };
    }
    // Looks the window up again on each round, because a switch may create or replace it while
    // events run. Full opacity is required besides visibility, so a window that is shown but still
    // transparent does not count.
    bool shows(const QString& id) {
        return testing::spinUntil([&] {
            QWidget* window = scenes.window(id);
            return window && window->isVisible() && window->windowOpacity() == 1.0;
        }, 5s);
    }

    std::shared_ptr<Defaults> defaults;
    AppWindowModeController modes;
    WindowScenes scenes;
    std::map<QString, int> made;
};

TEST(WindowModes, StoredModeIsReadOnceAndWrittenOnlyOnChange) {
    testing::uiApplication();
    struct Case {
        std::optional<std::string> stored;
        PrimaryWindowMode mode;
    };
    // The stored text must match exactly: "MiniQuickDrop" with a capital M and the empty string
    // both fall back to main, just as a missing value does.
    for (const auto& c : std::vector<Case>{{std::nullopt, PrimaryWindowMode::main},
                                           {"main", PrimaryWindowMode::main},
                                           {"MiniQuickDrop", PrimaryWindowMode::main},
                                           {"", PrimaryWindowMode::main},
                                           {"miniQuickDrop", PrimaryWindowMode::miniQuickDrop}}) {
        auto defaults = freshSuite();
        // Without a stored value the key stays absent, which is a different case from the empty
        // string.
        if (c.stored) defaults->set(AppWindowModeController::modeKey, *c.stored);
        EXPECT_EQ(AppWindowModeController(defaults).preferredMode(), c.mode) << c.stored.value_or("(none)");
    }

    auto defaults = freshSuite();
    AppWindowModeController modes(defaults);
    int changes = 0;
    QObject::connect(&modes, &AppWindowModeController::preferredModeChanged, [&] { ++changes; });
    // Main is already the preferred mode in an empty suite, so persisting it counts as no change:
    // the key stays absent and no signal is sent.
    modes.persistMode(PrimaryWindowMode::main, nullptr);
    EXPECT_FALSE(defaults->storedObject(AppWindowModeController::modeKey));
    EXPECT_EQ(changes, 0);
    modes.persistMode(PrimaryWindowMode::miniQuickDrop, nullptr);
    EXPECT_EQ(defaults->string(AppWindowModeController::modeKey), "miniQuickDrop");
    EXPECT_EQ(changes, 1);
}

TEST(WindowModes, NewPrimaryWindowStaysHiddenUntilReady) {
    Harness h;
    auto* window = new PrimaryWindow;
    window->setObjectName(SceneID::main);
    window->show();
    // The window is already showing at this point, and registering it has to hide it within the
    // call, before any event is processed.
    h.modes.registerWindow(window, PrimaryWindowMode::main);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(h.modes.mainWindow(), window);
    // The condition is never true, so this runs the event loop for the full 50 ms, long enough for
    // a wrongly queued show to surface.
    testing::spinUntil([] { return false; }, 50ms);
    EXPECT_FALSE(window->isVisible());  // registered, not ready

    // An older window of the same scene is not presented.
    PrimaryWindow older;
    // Being marked ready is not enough to be presented: the controller's main window is still the
    // one registered above.
    h.modes.insertPresentationReady(&older);
    h.modes.presentIfReady(&older, PrimaryWindowMode::main);
    EXPECT_FALSE(older.isVisible());

    h.modes.insertPresentationReady(window);
    h.modes.presentIfReady(window, PrimaryWindowMode::main);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowOpacity(), 1.0);
    delete window;
    // The controller must not keep a dangling pointer once its window has been deleted from
    // outside.
    EXPECT_EQ(h.modes.mainWindow(), nullptr);
}

// Whatever holds a new primary window's readiness back, the window shows once
// the bound has passed: a start never waits on it for good.
TEST(WindowModes, APrimaryWindowNeverDeclaredReadyShowsAfterTheBound) {
    Harness h;
    auto* window = new PrimaryWindow;
    window->setObjectName(SceneID::main);
    // Taken before the window is registered, so the time measured below cannot come out shorter
    // than the controller's own wait.
    const auto registered = std::chrono::steady_clock::now();
    h.modes.registerWindow(window, PrimaryWindowMode::main);
    testing::spinUntil([] { return false; }, 100ms);
    EXPECT_FALSE(window->isVisible());
    // The extra 5 s is slack for a slow machine; the lower limit is checked separately by the
    // elapsed time below.
    EXPECT_TRUE(testing::spinUntil([&] { return window->isVisible() && window->windowOpacity() == 1.0; },
                                   AppWindowModeController::readinessBound + 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - registered, AppWindowModeController::readinessBound);
    // Running into the bound also marks the window ready, rather than just showing it.
    EXPECT_TRUE(h.modes.isPresentationReady(window));
    delete window;
}

TEST(WindowModes, WindowOfTheOtherModeIsClosedOnALaterTurn) {
    Harness h;
    // A fresh suite prefers main, so the mini window is the unwanted one. It still exists when
    // openWindow returns and is closed from the event loop; the QPointer turns null when it is
    // deleted.
    QPointer<QWidget> unwanted = h.scenes.openWindow(SceneID::miniQuickDrop);
    ASSERT_TRUE(unwanted);
    EXPECT_FALSE(unwanted->isVisible());
    EXPECT_TRUE(testing::spinUntil([&] { return unwanted.isNull(); }, 5s));
}

TEST(WindowModes, TwoSwitchesInOneTurnOpenOnlyTheMainWindow) {
    Harness h;
    h.scenes.openWindow(SceneID::main);
    ASSERT_TRUE(h.shows(SceneID::main));
    QPointer<QWidget> firstMain = h.scenes.window(SceneID::main);

    // No events run between the two calls, so the second overtakes the first before a mini window
    // is made. Each call still raises the generation, hence 2.
    h.modes.switchMode(PrimaryWindowMode::miniQuickDrop, h.open(), h.dismiss());
    h.modes.switchMode(PrimaryWindowMode::main, h.open(), h.dismiss());
    EXPECT_EQ(h.modes.transitionGeneration(), 2u);
    ASSERT_TRUE(h.shows(SceneID::main));
    // Leaves time for steps left over from the first switch to run, so a mini window opened late
    // would show up in the count.
    testing::spinUntil([] { return false; }, 100ms);
    testing::flushDeletes();
    EXPECT_EQ(h.made[SceneID::miniQuickDrop], 0);
    EXPECT_EQ(h.made[SceneID::main], 2);  // the first one closed, a new one opened
    EXPECT_TRUE(firstMain.isNull());
    EXPECT_EQ(h.defaults->string(AppWindowModeController::modeKey), "main");
}

TEST(WindowModes, SwitchClosesTheOtherWindowAndOpensTheTarget) {
    Harness h;
    h.scenes.openWindow(SceneID::main);
    ASSERT_TRUE(h.shows(SceneID::main));
    h.modes.switchMode(PrimaryWindowMode::miniQuickDrop, h.open(), h.dismiss());
    ASSERT_TRUE(h.shows(SceneID::miniQuickDrop));
    testing::flushDeletes();
    EXPECT_EQ(h.scenes.window(SceneID::main), nullptr);

    // Switching to the mode already preferred writes nothing but opens its window again.
    auto observer = h.defaults->observe([](const std::string&) { ADD_FAILURE() << "no write expected"; });
    h.modes.switchMode(PrimaryWindowMode::miniQuickDrop, h.open(), h.dismiss());
    EXPECT_TRUE(h.shows(SceneID::miniQuickDrop));
}

TEST(WindowModes, MenuItemIsFoundByItsTitle) {
    Harness h;
    QMenuBar bar;
    QMenu* other = bar.addMenu(QStringLiteral("Other"));
    QAction* unrelated = other->addAction(QStringLiteral("Unrelated"));
    QMenu* windows = bar.addMenu(QStringLiteral("Window"));
    QAction* first = windows->addAction(QString::fromStdString(localized("menu.window.toMini")));
    QAction* second = windows->addAction(QString::fromStdString(localized("menu.window.toMini")));
    // Passing the menu bar makes persistMode retitle the item as well. It finds it by its current
    // text, so of the two items with the same title only the first changes.
    h.modes.persistMode(PrimaryWindowMode::miniQuickDrop, &bar);
    EXPECT_EQ(first->text().toStdString(), localized("menu.window.fromMini"));
    EXPECT_EQ(second->text().toStdString(), localized("menu.window.toMini"));
    EXPECT_EQ(unrelated->text(), QStringLiteral("Unrelated"));
}

TEST(WindowModes, DocumentsBringBackTheVisiblePrimaryWindow) {
    Harness h;
    h.modes.persistMode(PrimaryWindowMode::miniQuickDrop, nullptr);
    h.scenes.openWindow(SceneID::miniQuickDrop);
    ASSERT_TRUE(h.shows(SceneID::miniQuickDrop));
    auto* main = new PrimaryWindow;  // a main window the desktop made anyway, hidden
    main->setObjectName(SceneID::main);
    QWidget* mini = h.scenes.window(SceneID::miniQuickDrop);
    // Called while the mini window is still visible. The window hidden on the next line comes back
    // all the same, so the check has to happen on a later turn of the event loop.
    AppWindowModeController::keepPrimaryWindowVisible();
    mini->hide();  // disappears in the same turn
    EXPECT_TRUE(testing::spinUntil([&] { return mini->isVisible(); }, 5s));
    // Two primary windows exist here, both hidden; the one of the preferred mode must be brought
    // back, not the other.
    EXPECT_FALSE(main->isVisible());
    delete main;
}

}  // namespace
}  // namespace tarvello
