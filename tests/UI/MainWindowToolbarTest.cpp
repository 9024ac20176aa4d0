#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtGui/QKeyEvent>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QToolBar>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/MainWindow/MainWindowHost.h"
#include "Tarvello/App/MainWindow/MainWindowToolbarController.h"
#include "Tarvello/App/State/AppState.h"
#include "UI/MainWindowFixture.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::spinUntil;

void runToolbarPasses(int milliseconds = 40) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// The window's movement as a case scripts it, in place of a configurator.
struct ScriptedGeometry : MainWindowGeometryActivity {
    bool transition = false;
    bool liveResize = false;
    bool isWindowGeometryTransitionActive() const override { return transition; }
    bool isUserLiveResizeActive() const override { return liveResize; }
};

// A plain window 1000 points wide (frame included) with a toolbar controller.
class ToolbarProbe : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        controller_->setGeometryActivity(&geometry_);
        window_ = std::make_unique<QMainWindow>();
        window_->setCentralWidget(new QWidget);
        window_->show();
        ASSERT_TRUE(spinUntil([&] { return window_->isVisible(); }, 5s));
        const int decoration = window_->frameGeometry().width() - window_->width();
        window_->resize(1000 - decoration, 700);
        ASSERT_TRUE(spinUntil([&] { return window_->frameGeometry().width() == 1000; }, 5s));
    }
    void TearDown() override {
        controller_.reset();
        window_.reset();
        testing::flushDeletes();
    }
    double reserve() { return controller_->trailingReserve()->reserveWidth(); }

    ScriptedGeometry geometry_;
    std::unique_ptr<QMainWindow> window_;
    std::unique_ptr<MainWindowToolbarController> controller_ = std::make_unique<MainWindowToolbarController>();
};

TEST_F(ToolbarProbe, TheReserveCoversTheWindowBeyondTheWorkspace) {
    controller_->installToolbar(window_.get(), 824);
    ASSERT_TRUE(spinUntil([&] { return !controller_->pendingReserveCommitIntent(); }, 5s));
    EXPECT_EQ(reserve(), 176);
    EXPECT_EQ(controller_->toolbar()->objectName(), QStringLiteral("app.tarvello.main-window-toolbar"));
    EXPECT_TRUE(controller_->trailingReserve()->testAttribute(Qt::WA_TransparentForMouseEvents));

    // A workspace wider than the window leaves no reserve.
    controller_->applyMainWorkspaceWidth(2000);
    ASSERT_TRUE(spinUntil([&] { return !controller_->pendingReserveCommitIntent(); }, 5s));
    EXPECT_EQ(reserve(), 0);

    // On the pixel grid of a ratio-2 screen.
    controller_->applyMainWorkspaceWidth(824.3);
    EXPECT_EQ(controller_->stableWorkspaceWidth(), 824.5);
    EXPECT_EQ(controller_->windowedReserveWidth(1000), 175.5);
    EXPECT_EQ(controller_->windowedReserveWidth(-5), 0);
    EXPECT_EQ(controller_->windowedReserveWidth(std::numeric_limits<double>::infinity()), 0);
}

TEST_F(ToolbarProbe, ReserveRequestsCoalesceAndWaitForTransitions) {
    controller_->installToolbar(window_.get(), 824);
    controller_->requestWindowedReserveCommit(true);
    controller_->requestWindowedReserveCommit(false);
    ASSERT_TRUE(controller_->pendingReserveCommitIntent());
    const auto* windowed = std::get_if<MainWindowToolbarController::Windowed>(&*controller_->pendingReserveCommitIntent());
    ASSERT_NE(windowed, nullptr);
    EXPECT_TRUE(windowed->force);
    ASSERT_TRUE(spinUntil([&] { return !controller_->pendingReserveCommitIntent(); }, 5s));

    // While the window's geometry moves, a full-screen width waits for the next run.
    geometry_.transition = true;
    controller_->setFullScreenReserveIntent(301, true);
    runToolbarPasses();
    ASSERT_TRUE(controller_->pendingReserveCommitIntent());
    EXPECT_TRUE(std::holds_alternative<MainWindowToolbarController::FullScreen>(*controller_->pendingReserveCommitIntent()));
    EXPECT_EQ(reserve(), 176);
    geometry_.transition = false;
    controller_->runReserveCommit();
    EXPECT_EQ(reserve(), 301);

    // The coordinated frame is where the reserve ends with an animated window.
    const auto coordinated = controller_->coordinatedReserveFrame(1301);
    ASSERT_TRUE(coordinated);
    EXPECT_EQ(coordinated->targetFrame.width(), 1301 - 824);
    EXPECT_FALSE(controller_->coordinatedReserveFrame(824 + 301));  // already there
}

TEST_F(ToolbarProbe, PanelButtonsAndASecondController) {
    controller_->installToolbar(window_.get(), 824);
    int inspectorToggles = 0;
    controller_->onToggleInspector = [&] { ++inspectorToggles; };
    controller_->inspectorIsVisible = true;
    controller_->refreshPanelButtons();
    EXPECT_TRUE(controller_->inspectorButton()->isChecked());
    QTest::mouseClick(controller_->inspectorButton(), Qt::LeftButton);
    EXPECT_EQ(inspectorToggles, 1);
    // The button shows the state, not its own click.
    EXPECT_TRUE(controller_->inspectorButton()->isChecked());

    auto* container = controller_->inspectorButton()->parentWidget();
    const int width = container->width();
    controller_->setJobsButtonShown(false);
    EXPECT_TRUE(controller_->jobsButton()->isHidden());
    EXPECT_EQ(container->width(), width);

    MainWindowToolbarController second;
    second.installToolbar(window_.get(), 824);
    EXPECT_EQ(controller_->toolbar(), nullptr);
    EXPECT_EQ(MainWindowToolbarController::controllerFor(window_.get()), &second);
    EXPECT_EQ(window_->findChildren<QToolBar*>().size(), 1);
    second.detach();
    EXPECT_EQ(window_->findChildren<QToolBar*>().size(), 0);
    EXPECT_EQ(MainWindowToolbarController::controllerFor(window_.get()), nullptr);
}

TEST_F(ToolbarProbe, SearchActivationKeepsKeysAndGivesUp) {
    controller_->installToolbar(window_.get(), 824);
    ASSERT_TRUE(testing::becomesActive(window_.get()));
    ASSERT_TRUE(spinUntil([&] { return !controller_->pendingReserveCommitIntent(); }, 5s));

    // During a live resize the activation waits.
    geometry_.liveResize = true;
    controller_->activateSearch();
    runToolbarPasses();
    EXPECT_FALSE(controller_->searchIsExpanded());
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers m) { return QKeyEvent(QEvent::KeyPress, k, m); };
    auto quit = key(Qt::Key_Q, Qt::ControlModifier);
    auto paste = key(Qt::Key_V, Qt::ControlModifier);
    EXPECT_FALSE(controller_->routeSearchKey(quit));  // acts at once
    EXPECT_TRUE(controller_->routeSearchKey(paste));  // waits for the field
    EXPECT_EQ(controller_->deferredKeyCount(), 1u);
    geometry_.liveResize = false;
    controller_->liveResizeDidEnd();
    ASSERT_TRUE(spinUntil([&] { return controller_->searchField()->hasFocus(); }, 5s));
    EXPECT_EQ(controller_->deferredKeyCount(), 0u);
    EXPECT_FALSE(controller_->nativeSearchFocusCommitIsPending());

    // A field that cannot take the focus: two checks, then the kept keys are dropped.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    controller_->searchField()->clearFocus();
    QWidget other;
    other.resize(100, 100);
    other.show();
    ASSERT_TRUE(testing::becomesActive(&other));
    controller_->activateSearch();
    auto letter = key(Qt::Key_A, Qt::NoModifier);
    ASSERT_TRUE(spinUntil([&] { return controller_->nativeSearchFocusCommitIsPending(); }, 5s));
    EXPECT_TRUE(controller_->routeSearchKey(letter));
    ASSERT_TRUE(spinUntil([&] { return !controller_->nativeSearchFocusCommitIsPending(); }, 5s));
    EXPECT_TRUE(controller_->searchIsExpanded());
    EXPECT_EQ(controller_->deferredKeyCount(), 0u);
    EXPECT_FALSE(controller_->searchField()->hasFocus());
    EXPECT_FALSE(controller_->routeSearchKey(escape));  // nothing pending any more
}

// The configurator around a real main window.
class ConfiguratorProbe : public testing::MainWindowFixture {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        open("100,900,1000,800");
    }
};

TEST_F(ConfiguratorProbe, AdoptionAndReports) {
    const auto generation = coordinator().adoptionGeneration();
    coordinator().adoptWindow(window_);
    EXPECT_EQ(coordinator().adoptionGeneration(), generation);

    auto inputs = host().inputs();
    state_->showInspector.set(true);
    // The host hears of the transition while it runs, and of its end.
    ASSERT_TRUE(spinUntil([&] { return host().isPanelTransitionActive(); }, 5s));
    ASSERT_TRUE(settlePanels({301, 0}));
    ASSERT_TRUE(spinUntil([&] { return !host().isPanelTransitionActive(); }, 5s));
    EXPECT_EQ(frame(), (ScreenRect{100, 100, 1301, 800}));

    // Another window: the first is left, the counter moves on.
    QMainWindow other;
    coordinator().adoptWindow(&other);
    EXPECT_EQ(coordinator().adoptionGeneration(), generation + 2);
    EXPECT_EQ(coordinator().geometryArbiter().committed, WindowPanelGeometry{});
    EXPECT_EQ(MainWindowToolbarController::controllerFor(window_), nullptr);
    coordinator().detachFromWindow();
}

TEST_F(ConfiguratorProbe, ALiveResizeStopsThePanelAnimationAndBecomesTheBase) {
    state_->showInspector.set(true);
    ASSERT_TRUE(spinUntil([&] { return coordinator().frameDriver().isAnimating(); }, 5s));
    window_->resize(window_->size() + QSize(40, 20));  // the user's hand
    ASSERT_TRUE(spinUntil([&] { return coordinator().isUserLiveResizeActive(); }, 5s));
    EXPECT_FALSE(coordinator().frameDriver().isAnimating());
    EXPECT_FALSE(coordinator().geometryArbiter().inFlight);
    EXPECT_EQ(coordinator().geometryArbiter().committed, WindowPanelGeometry{});
    const ScreenRect resized = frame();
    ASSERT_TRUE(settlePanels({301, 0}));
    // The base is the resized window minus the wanted inspector; the panel follows.
    EXPECT_EQ(stored(), MainWindowFrameRules::formatBaseFrame(resized.x, resized.maxY(), resized.width - 301, resized.height));
    // The inspector then comes on top of that base, no narrower than its minimum.
    const double chromeWidth = coordinator().chrome().width;
    EXPECT_EQ(frame(), (ScreenRect{resized.x, resized.y, std::max(resized.width, 1125 + chromeWidth), resized.height}));
}

// The live resize is the configurator's alone: one cut short by the window's
// detachment leaves nothing behind, and the toolbar of the window adopted again
// does not wait for an end that never comes.
TEST_F(ConfiguratorProbe, ALiveResizeEndsWithItsWindow) {
    window_->resize(window_->size() + QSize(40, 20));  // the user's hand
    ASSERT_TRUE(spinUntil([&] { return coordinator().isUserLiveResizeActive(); }, 5s));
    coordinator().detachFromWindow();
    EXPECT_FALSE(coordinator().isUserLiveResizeActive());
    coordinator().adoptWindow(window_);
    ASSERT_TRUE(spinUntil([&] { return !coordinator().isWindowGeometryTransitionActive(); }, 5s));
    auto& toolbar = coordinator().toolbarController();
    toolbar.cancelReserveCommit();
    toolbar.requestWindowedReserveCommit(true);
    EXPECT_TRUE(toolbar.pendingReserveCommitIntent());
}

TEST_F(ConfiguratorProbe, FrameChangesDuringAPanelAnimationWaitForItsCommit) {
    state_->showInspector.set(true);
    ASSERT_TRUE(spinUntil([&] { return coordinator().frameDriver().isAnimating(); }, 5s));
    EXPECT_FALSE(coordinator().applyImmediateFrame({0, 0, 900, 700}, true));
    EXPECT_TRUE(coordinator().maintenanceIsPending());
    ASSERT_TRUE(settlePanels({301, 0}));
    EXPECT_FALSE(coordinator().maintenanceIsPending());
    EXPECT_EQ(frame(), (ScreenRect{100, 100, 1301, 800}));
}

TEST_F(ConfiguratorProbe, FullScreenLeavesTheFrameToTheSystem) {
    window_->showFullScreen();
    ASSERT_TRUE(spinUntil([&] { return host().isFullScreen() && !coordinator().isWindowGeometryTransitionActive(); }, 5s));
    const ScreenRect full = frame();
    state_->showInspector.set(true);
    auto& toolbar = coordinator().toolbarController();
    ASSERT_TRUE(spinUntil([&] { return toolbar.trailingReserve()->reserveWidth() == 301; }, 5s));
    EXPECT_EQ(frame(), full);
    EXPECT_EQ(coordinator().constrainedResizeSize({10, 10}), QSizeF(10, 10));
    EXPECT_FALSE(coordinator().availableContentSize());

    window_->showNormal();
    ASSERT_TRUE(spinUntil([&] { return !host().isFullScreen(); }, 5s));
    ASSERT_TRUE(settlePanels({301, 0}));
    EXPECT_EQ(frame(), (ScreenRect{100, 100, 1301, 800}));
}

TEST_F(ConfiguratorProbe, ATitlebarAboveEveryScreenIsPulledBackAndSaved) {
    QTest::qWait(300);
    window_->move(window_->x(), -3000);
    ASSERT_TRUE(spinUntil([&] { return frame().minY() > 1200; }, 5s));
    coordinator().screenConfigurationDidChange();
    ASSERT_TRUE(spinUntil([&] { return frame().maxY() <= 1200; }, 5s));
    EXPECT_EQ(frame().maxY(), 1200);
    EXPECT_EQ(stored(), "100,1200,1000,800");
}

}  // namespace
}  // namespace tarvello
