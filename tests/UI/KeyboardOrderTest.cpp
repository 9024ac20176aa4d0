// Every window of the program can be walked with Tab in the order its layout
// reads, top to bottom and left to right; the walk reaches every control that
// takes the keyboard, and a screen reader names every stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/Inserts/AudioEffectsRowsCard.h"
#include "Tarvello/App/Menus/ApplicationMenus.h"
#include "Tarvello/App/Player/PostInsertsPlayerController.h"
#include "Tarvello/App/Player/PostInsertsPlayerWindow.h"
#include "Tarvello/App/MainView/MainContentSize.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Inserts/AudioUnitScan.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "UI/FocusChain.h"
#include "UI/JobListFixture.h"
#include "UI/UiFixture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

QWidget* shownSceneWindow(const QString& scene) {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && windowMatchesSceneID(window, scene)) return window;
    return nullptr;
}

struct KeyboardOrderRun {
    KeyboardOrderRun() {
        setLanguageOverride("en");
        defaults->set(ApplicationMenus::postInsertPlayerEnabledKey, true);
        defaults->set(AudioUnitScan::appleOnlyKey, false);
    }
    ~KeyboardOrderRun() {
        defaults->remove(ApplicationMenus::postInsertPlayerEnabledKey);
        defaults->remove(AudioUnitScan::appleOnlyKey);
        defaults->remove(InsertsStore::advancedKey);
        setLanguageOverride("");
    }
    // The scene's window, opened as the menus open it, and its faults.
    std::vector<testing::FocusStop> expectWalkable(const QString& scene,
                                                   const std::function<bool(QWidget*)>& ready = {}) {
        SCOPED_TRACE(scene.toStdString());
        app.scenes().openWindow(scene);
        QPointer<QWidget> window;
        if (!testing::spinUntil([&] { return (window = shownSceneWindow(scene)) != nullptr; }, 10s)) {
            ADD_FAILURE() << "the window did not show";
            return {};
        }
        EXPECT_TRUE(testing::becomesActive(window));
        if (ready) { EXPECT_TRUE(testing::spinUntil([&] { return ready(window); }, 30s)); }
        // Walked once the layout has come to rest: a loaded machine slides the panels in for longer.
        std::vector<QRect> lastPlaces;
        auto steadySince = std::chrono::steady_clock::now();
        EXPECT_TRUE(testing::spinUntil([&] {
            std::vector<QRect> places;
            for (QWidget* widget : window->findChildren<QWidget*>())
                if (widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus))
                    places.push_back(QRect(widget->mapTo(window.data(), QPoint(0, 0)), widget->size()));
            if (places != lastPlaces) {
                lastPlaces = std::move(places);
                steadySince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - steadySince >= 300ms;
        }, 30s)) << "the layout did not come to rest";
        const auto stops = testing::walkTabOrder(window);
        std::string walked;
        for (const auto& stop : stops) walked += "\n  " + stop.describe();
        EXPECT_FALSE(stops.empty());
        EXPECT_EQ(testing::tabOrderFaults(stops), std::vector<std::string>{}) << walked;
        EXPECT_EQ(testing::unreachedByTab(window, stops), std::vector<std::string>{}) << walked;
        return stops;
    }
    // The application object before the program's.
    bool applicationMade = (testing::uiApplication(), true);
    std::shared_ptr<Defaults> defaults = TarvelloTestEnvironment::defaults();
    TarvelloApp app{StateOperations::standard()};
};

// The top bar stands first: Tab begins at its buttons and its search.
void expectTheTopBarFirst(const std::vector<testing::FocusStop>& stops) {
    std::vector<std::string> firstTwo;
    for (std::size_t i = 0; i < std::min<std::size_t>(2, stops.size()); ++i)
        firstTwo.push_back(stops[i].widget ? stops[i].widget->objectName().toStdString() : std::string());
    EXPECT_EQ(firstTwo, (std::vector<std::string>{"inspector.toggle", "app.tarvello.toolbar.search.compact"}));
}

// A short picture and its mix, dropped on the main window.
bool dropAPictureAndItsMix(KeyboardOrderRun& run, const testing::TempDir& dir) {
    testing::FixtureRecipe recipe = testing::pictureRecipe("mpeg4");
    recipe.videoFrames = 10;
    testing::makeMediaFixture(dir / "Spot.mov", recipe);
    testing::writeSineWav(dir / "Spot mix.wav", 48000, 2, 48000, -20, 440);
    run.app.appState().handleDroppedURLs({dir / "Spot.mov", dir / "Spot mix.wav"});
    return testing::spinUntil([&] { return run.app.appState().audioFiles().size() == 1; }, 30s);
}

TEST(KeyboardOrder, TheMainWindowEmptyAndWithAPictureAndItsMix) {
    KeyboardOrderRun run;
    expectTheTopBarFirst(run.expectWalkable(SceneID::main));
    testing::TempDir dir;
    ASSERT_TRUE(dropAPictureAndItsMix(run, dir));
    expectTheTopBarFirst(run.expectWalkable(SceneID::main));
}

// The job list, drawn below the workspace, reads last: its Export and Clear,
// drawn in the finished jobs' heading, then its rows; so it stays when files
// are dropped after jobs are listed.
TEST(KeyboardOrder, TheMainWindowWithJobsListedBeforeAndAfterADrop) {
    KeyboardOrderRun run;
    run.app.appState().showJobOverview.set(true);
    run.app.appState().jobManager().setJobs({testing::JobListFixture::done("Finished spot", 1),
                                             testing::JobListFixture::job("Failed spot", JobState::failed("full"), 2)});
    const auto expectTheListLast = [&] {
        const auto stops = run.expectWalkable(SceneID::main, [](QWidget* window) {
            auto* clear = window->findChild<QWidget*>("jobList.clear");
            return clear && clear->isVisible();
        });
        ASSERT_FALSE(stops.empty());
        EXPECT_EQ(stops.front().widget ? stops.front().widget->objectName().toStdString() : "", "inspector.toggle");
        std::vector<std::string> lastThree;
        for (std::size_t i = stops.size() < 3 ? 0 : stops.size() - 3; i < stops.size(); ++i)
            lastThree.push_back(stops[i].widget ? stops[i].widget->objectName().toStdString() : std::string());
        EXPECT_EQ(lastThree, (std::vector<std::string>{"jobList.export", "jobList.clear", "completedTasksResponder"}));
    };
    expectTheListLast();
    testing::TempDir dir;
    ASSERT_TRUE(dropAPictureAndItsMix(run, dir));
    expectTheListLast();
}

// The Inspector, drawn at the window's right beside the workspace, reads
// after the workspace and before the job list drawn below it; closed, behind
// the workspace, it takes no stop.
TEST(KeyboardOrder, TheInspectorReadsWhereItIsDrawn) {
    KeyboardOrderRun run;
    AppState& state = run.app.appState();
    state.showJobOverview.set(true);
    state.jobManager().setJobs({testing::JobListFixture::done("Finished spot", 1)});
    // Two pictures and their mixes, so that the Inspector shows what was matched.
    testing::TempDir dir;
    std::vector<std::filesystem::path> dropped;
    for (const auto& [name, seconds] : {std::pair{"Short", 1}, std::pair{"Long", 3}}) {
        testing::FixtureRecipe recipe = testing::pictureRecipe("mpeg4");
        recipe.videoFrames = 25 * seconds;
        testing::makeMediaFixture(dir / (std::string(name) + ".mov"), recipe);
        testing::writeSineWav(dir / (std::string(name) + " mix.wav"), 48000, 2, 48000 * seconds, -20, 440);
        dropped.insert(dropped.end(), {dir / (std::string(name) + ".mov"), dir / (std::string(name) + " mix.wav")});
    }
    state.handleDroppedURLs(dropped);
    ASSERT_TRUE(testing::spinUntil([&] {
        return state.deduzEzuruResult() && state.hasDeduzEzuruContent() && !state.isDeduzEzuruWorking();
    }, 60s));
    for (const bool shown : {false, true, false}) {
        SCOPED_TRACE(shown ? "shown" : "closed");
        state.setInspectorShownByUser(shown);
        const auto stops = run.expectWalkable(SceneID::main, [&](QWidget* window) {
            // The window grows by the panel as the window manager lets it; this platform does not.
            auto* inspector = window->findChild<QWidget*>("inspectorPanel");
            auto* workspace = window->findChild<QWidget*>("workspaceColumn");
            if (shown && inspector && workspace && inspector->geometry().left() < workspace->geometry().right())
                window->resize(window->width() + int(MainContentSize::inspectorWidth), window->height());
            auto* clear = window->findChild<QWidget*>("jobList.clear");
            return clear && clear->isVisible() && (!shown || inspector->geometry().left() > workspace->geometry().right());
        });
        std::string walked;
        std::vector<std::string> names;
        for (const auto& stop : stops) {
            walked += "\n  " + stop.describe();
            QWidget* inspector = stop.widget ? stop.widget->window()->findChild<QWidget*>("inspectorPanel") : nullptr;
            names.push_back(inspector && inspector->isAncestorOf(stop.widget) ? "inspector"
                            : stop.widget ? stop.widget->objectName().toStdString() : std::string());
        }
        const auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
        const auto reset = at("actionBar.reset"), list = at("jobList.export");
        ASSERT_LT(reset, list) << walked;
        const auto inspectorStops = std::count(names.begin(), names.end(), "inspector");
        if (!shown) {
            EXPECT_EQ(inspectorStops, 0) << walked;
            continue;
        }
        // "Clear open items" and the "Assignments" disclosure at least.
        EXPECT_GE(inspectorStops, 2) << walked;
        EXPECT_EQ(list - reset - 1, inspectorStops) << walked;
        EXPECT_TRUE(std::all_of(names.begin() + reset + 1, names.begin() + list,
                                [](const std::string& name) { return name == "inspector"; }))
            << walked;
    }
}

// The small drop window that stands in for the main one, as its menu command
// opens it, with a file dropped on it (empty, it holds no control).
TEST(KeyboardOrder, TheMiniDropWindow) {
    KeyboardOrderRun run;
    run.expectWalkable(SceneID::main);
    run.app.menus().action("menu.window.mode")->trigger();
    testing::TempDir dir;
    testing::writeSineWav(dir / "Spot mix.wav", 48000, 2, 48000, -20, 440);
    run.app.appState().handleDroppedURLs({dir / "Spot mix.wav"});
    ASSERT_TRUE(testing::spinUntil([&] { return run.app.appState().audioFiles().size() == 1; }, 30s));
    run.expectWalkable(SceneID::miniQuickDrop, [](QWidget* window) {
        const auto children = window->findChildren<QWidget*>();
        return std::any_of(children.begin(), children.end(), [](QWidget* child) {
            return child->isVisible() && (child->focusPolicy() & Qt::TabFocus);
        });
    });
    run.app.menus().action("menu.window.mode")->trigger();
    run.defaults->remove("Tarvello.PrimaryWindowMode");
}

TEST(KeyboardOrder, TheToolWindows) {
    KeyboardOrderRun run;
    // A chain of one unit, so that its slot and the comparison show.
    InsertsConfig chain = InsertsConfig::defaultChain();
    chain.enabled = true;
    chain.slots[0].component = AudioUnitID{fourCharCode("aufx"), fourCharCode("dely"), fourCharCode("appl")};
    chain.slots[0].name = "AUDelay";
    run.app.insertsStore().setConfig(chain);
    for (const QString& scene : {SceneID::insert, SceneID::nameShift, SceneID::settings, SceneID::about})
        run.expectWalkable(scene);
    // A slot reached by Tab does what a click does: Return on an empty one opens the picker.
    {
        QWidget* inserts = shownSceneWindow(SceneID::insert);
        ASSERT_TRUE(inserts);
        // A screen reader tells the slots apart by where they stand.
        {
            std::vector<std::pair<int, std::string>> named;
            for (auto* row : inserts->findChildren<AudioEffectSlotRow*>())
                named.emplace_back(row->y(), row->accessibleName().toStdString());
            std::sort(named.begin(), named.end());
            ASSERT_EQ(named.size(), chain.slots.size());
            for (std::size_t i = 0; i < named.size(); ++i)
                EXPECT_EQ(named[i].second,
                          localizedFormat("inserts.slot.a11y", {std::int64_t(i + 1), i == 0 ? std::string("AUDelay")
                                                                                          : localized("inserts.slot.choose")}));
        }
        QWidget* empty = nullptr;
        for (auto* row : inserts->findChildren<AudioEffectSlotRow*>())
            if (!row->slot().component) empty = row;
        ASSERT_TRUE(empty);
        ASSERT_TRUE(testing::becomesActive(inserts));
        empty->setFocus(Qt::TabFocusReason);
        QTest::keyClick(empty, Qt::Key_Return);
        QWidget* picker = nullptr;
        EXPECT_TRUE(testing::spinUntil(
            [&] { return (picker = inserts->findChild<QWidget*>("inserts.picker")) && picker->isVisible(); }, 10s));
        if (picker) picker->close();
    }
    // The player with every control it offers once an audition is ready (the
    // suite has no sound output to prepare one on).
    run.expectWalkable(SceneID::postInsertsPlayer, [](QWidget* window) {
        auto* content = window->findChild<PostInsertsPlayerContent*>();
        if (!content) return false;
        content->controller().peaks.set(std::vector<float>(100, 0.5f));
        content->controller().isReady.set(true);
        return content->transportButton()->isEnabled();
    });
    // The comparison's controls: the button that makes chain B, then the
    // switch between the chains and its menu, in both windows that hold them.
    run.app.insertsStore().setAdvancedEnabled(true);
    run.expectWalkable(SceneID::insert);
    run.app.insertsStore().createComparison();
    run.expectWalkable(SceneID::insert);
    // A moved slot keeps its row: Tab follows where it now stands.
    ASSERT_TRUE(run.app.insertsStore().moveSlot(0, 2, false));
    run.expectWalkable(SceneID::insert);
    run.expectWalkable(SceneID::postInsertsPlayer);
    run.app.insertsStore().setAdvancedEnabled(false);
    run.app.insertsStore().setConfig(InsertsConfig::defaultChain());
}

}  // namespace
}  // namespace tarvello
