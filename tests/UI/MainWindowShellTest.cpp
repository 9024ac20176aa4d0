#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <string>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/Geometry/WindowGeometryTransaction.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Settings/ProcessingDisclosureSection.h"
#include "Tarvello/App/Settings/SettingsPanelView.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/App/MainWindow/MainWindowHost.h"
#include "Tarvello/App/Primitives/ButtonStyles.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "UI/MainWindowFixture.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::spinUntil;

class MainWindowShell : public testing::MainWindowFixture {};

void runShellPasses(int milliseconds = 60) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

TEST_F(MainWindowShell, InspectorGrowsTheWindowFromItsTopLeftAndClosingRestoresIt) {
    open("100,900,1000,800");
    EXPECT_EQ(frame(), (ScreenRect{100, 100, 1000, 800}));
    EXPECT_EQ(window_->objectName(), QStringLiteral("main"));

    state_->showInspector.set(true);
    ASSERT_TRUE(settlePanels({301, 0}));
    EXPECT_EQ(frame(), (ScreenRect{100, 100, 1301, 800}));
    EXPECT_EQ(coordinator().minimumPanelGeometry(), (WindowPanelGeometry{301, 0}));
    EXPECT_TRUE(host().coordinator().toolbarController().inspectorButton()->isChecked());
    // The toolbar's reserve covers the part beyond the main workspace.
    ASSERT_TRUE(spinUntil([&] { return !coordinator().toolbarController().pendingReserveCommitIntent(); }, 5s));
    const double chromeWidth = coordinator().chrome().width;
    EXPECT_NEAR(coordinator().toolbarController().stableWorkspaceWidth(), 1000 - chromeWidth, 1);
    EXPECT_NEAR(coordinator().toolbarController().trailingReserve()->reserveWidth(), 301 + chromeWidth, 1);

    state_->showInspector.set(false);
    ASSERT_TRUE(settlePanels({0, 0}));
    EXPECT_EQ(frame(), (ScreenRect{100, 100, 1000, 800}));
    ASSERT_TRUE(spinUntil([&] { return !coordinator().toolbarController().pendingReserveCommitIntent(); }, 5s));
    EXPECT_NEAR(coordinator().toolbarController().trailingReserve()->reserveWidth(), chromeWidth, 1);
    // Panel changes never move the user's base frame.
    EXPECT_EQ(stored(), "100,900,1000,800");
    EXPECT_FALSE(host().isPanelTransitionActive());
}

TEST_F(MainWindowShell, TheToolbarsInspectorButtonIsTheUsersChoice) {
    open("100,900,1000,800");
    const auto generation = state_->inspectorRevealGeneration;
    QTest::mouseClick(coordinator().toolbarController().inspectorButton(), Qt::LeftButton);
    EXPECT_TRUE(state_->showInspector());
    // Remembered as chosen, and an automatic reveal still waiting is void.
    EXPECT_TRUE(state_->inspectorVisibilityChosenByUser);
    EXPECT_GT(state_->inspectorRevealGeneration, generation);
    ASSERT_TRUE(settlePanels({301, 0}));
    QTest::mouseClick(coordinator().toolbarController().inspectorButton(), Qt::LeftButton);
    EXPECT_FALSE(state_->showInspector());
    EXPECT_GT(state_->inspectorRevealGeneration, generation + 1);
    ASSERT_TRUE(settlePanels({0, 0}));
}

TEST_F(MainWindowShell, JobListIsHeldAtTheScreensBottom) {
    open("100,1100,1000,900");
    EXPECT_EQ(frame(), (ScreenRect{100, 200, 1000, 900}));
    state_->showJobOverview.set(true);
    ASSERT_TRUE(settlePanels({0, 221}));
    // 221 more would end 21 below the screen: the window ends at its bottom.
    EXPECT_EQ(frame(), (ScreenRect{100, 0, 1000, 1121}));
    EXPECT_TRUE(coordinator().toolbarController().jobsButton()->isVisibleTo(window_));
}

TEST_F(MainWindowShell, AFrameTheWindowRefusesBecomesTheNewBase) {
    open("100,900,1000,800");
    const int decoration = window_->frameGeometry().width() - window_->width();
    window_->setMaximumWidth(1200 - decoration);
    state_->showInspector.set(true);
    ASSERT_TRUE(settlePanels({301, 0}));
    EXPECT_EQ(frame(), (ScreenRect{100, 100, 1200, 800}));
    EXPECT_EQ(coordinator().baseFrameSize(), (ScreenSize{899, 800}));
    EXPECT_EQ(stored(), "100,900,899,800");
}

TEST_F(MainWindowShell, PanelAnimationFramesAreEasedOnThePixelGrid) {
    open("100,900,1000,800");
    state_->showInspector.set(true);
    ASSERT_TRUE(spinUntil([&] { return coordinator().frameDriver().isAnimating(); }, 5s));
    const auto generation = *coordinator().frameDriver().activeGeneration();
    for (const double progress : {0.2, 0.5, 0.8}) {
        now_ = progress * MainWindowFrameRules::panelAnimationDuration;
        coordinator().frameDriver().tick(generation);
        const double expected = 1000 + 301 * easeInOutProgress(progress);
        const ScreenRect realized = frame();
        // Whole points on the window, the top-left corner fixed.
        EXPECT_NEAR(realized.width, expected, 1) << progress;
        EXPECT_EQ(realized.width, std::round(realized.width));
        EXPECT_EQ(realized.minX(), 100);
        EXPECT_EQ(realized.maxY(), 900);
    }
    now_ = 1;
    coordinator().frameDriver().tick(generation);
    ASSERT_TRUE(settlePanels({301, 0}));
    EXPECT_EQ(frame(), (ScreenRect{100, 100, 1301, 800}));
}

TEST_F(MainWindowShell, ASecondRequestDuringTheAnimationRetargetsFromWhereTheWindowIs) {
    open("100,900,1000,800");
    state_->showInspector.set(true);
    ASSERT_TRUE(spinUntil([&] { return coordinator().frameDriver().isAnimating(); }, 5s));
    now_ = 0.11;
    coordinator().frameDriver().tick(*coordinator().frameDriver().activeGeneration());
    const double halfway = frame().width;
    EXPECT_GT(halfway, 1000);
    EXPECT_LT(halfway, 1301);
    state_->showJobOverview.set(true);
    EXPECT_EQ(coordinator().geometryArbiter().committed, (WindowPanelGeometry{}));
    ASSERT_TRUE(settlePanels({301, 221}));
    EXPECT_EQ(frame(), (ScreenRect{100, 0, 1301, 1021}));  // held at the screen's bottom
}

// A window manager's answers to the program's frame changes: each one comes
// back once, in order and late, and a late one puts the window back to that
// older frame until the next answer arrives (as on X11).
class LateFrameEchoes : public QObject {
public:
    LateFrameEchoes(QWidget* window, int intervalMilliseconds) : window_(window) {
        window->installEventFilter(this);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (echoes_.empty() || !window_) return;
            const QRect echo = echoes_.front();
            echoes_.pop_front();
            // Qt would hold a replay to the size limits of now, making a size
            // nobody asked for; the window system's answer is not held.
            const QSize limited = echo.size().expandedTo(window_->minimumSize()).boundedTo(window_->maximumSize());
            if (echo == window_->geometry() || limited != echo.size()) return;
            replaying_ = true;
            window_->setGeometry(echo);
            replaying_ = false;
        });
        timer_.start(intervalMilliseconds);
    }
    ~LateFrameEchoes() override {
        if (window_) window_->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && !replaying_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
            const QRect now = window_->geometry();
            if (echoes_.empty() || echoes_.back() != now) echoes_.push_back(now);
        }
        return false;
    }

private:
    QPointer<QWidget> window_;
    std::deque<QRect> echoes_;
    QTimer timer_;
    bool replaying_ = false;
};

// Any order and pace of panel toggles, the window's echoes of its own frame
// changes arriving whenever they do: once the panels are closed again, the
// window and its stored base frame are exactly what they were. The job list
// runs into the screen's bottom here, so the window also moves.
TEST_F(MainWindowShell, RandomPanelTogglesBringTheBaseFrameAndTheWindowBackExactly) {
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        presentations_ = 0;
        open("100,900,1000,800");
        const ScreenRect initial = frame();
        std::mt19937 random(seed);
        LateFrameEchoes echoes(window_, 4 + static_cast<int>(random() % 20));
        // The animation's clock follows the loop's real time. The loop blocks
        // for its next event, woken by a short tick to move the clock on, rather
        // than spinning a core between events.
        const auto runFor = [&](int milliseconds) {
            QElapsedTimer elapsed;
            elapsed.start();
            const double start = now_;
            QEventLoop loop;
            QTimer tick;
            QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
                now_ = start + elapsed.elapsed() / 1000.0;
                if (elapsed.elapsed() >= milliseconds) loop.quit();
            });
            tick.start(2);
            loop.processEvents(QEventLoop::AllEvents);
            if (milliseconds > 0) loop.exec();
            now_ = start + elapsed.elapsed() / 1000.0;
        };
        bool inspector = false, jobs = false;
        for (int step = 0; step < 12; ++step) {
            if (random() % 2) {
                inspector = !inspector;
                state_->showInspector.set(inspector);
            } else {
                jobs = !jobs;
                state_->showJobOverview.set(jobs);
            }
            // Back to back, mid-animation, or long after it ended.
            static constexpr int pauses[] = {0, 0, 8, 40, 150};
            runFor(pauses[random() % std::size(pauses)]);
        }
        state_->showInspector.set(false);
        state_->showJobOverview.set(false);
        ASSERT_TRUE(settlePanels({0, 0}));
        runFor(300);  // every late answer delivered
        ASSERT_TRUE(settlePanels({0, 0}));
        EXPECT_EQ(frame(), initial);
        EXPECT_EQ(stored(), "100,900,1000,800");
        EXPECT_EQ(coordinator().baseFrameSize(), (ScreenSize{1000, 800}));
        delete window_.data();
    }
}

TEST_F(MainWindowShell, UserMovesAndResizesAreRememberedAndRestored) {
    open("100,900,1000,800");
    QTest::qWait(300);  // past the echo of the program's own frame changes
    window_->move(window_->pos() + QPoint(40, 20));
    ASSERT_TRUE(spinUntil([&] { return stored() == "140,880,1000,800"; }, 5s)) << stored();

    window_->resize(window_->size() + QSize(100, 50));
    ASSERT_TRUE(spinUntil([&] { return coordinator().isUserLiveResizeActive(); }, 5s));
    ASSERT_TRUE(spinUntil([&] { return !coordinator().isUserLiveResizeActive(); }, 5s));
    EXPECT_EQ(stored(), "140,880,1100,850");

    // A new window opens where this one was left.
    delete window_.data();
    presentations_ = 0;
    open(nullptr);
    EXPECT_EQ(frame(), (ScreenRect{140, 30, 1100, 850}));
}

TEST_F(MainWindowShell, HostileSavedFramesArePulledBackOntoTheScreen) {
    // Far off every screen: clamped into the visible frame and saved again.
    open("5000,5000,1000,800");
    EXPECT_EQ(frame(), (ScreenRect{920, 400, 1000, 800}));
    EXPECT_EQ(stored(), "920,1200,1000,800");
    delete window_.data();

    // Implausibly large: ignored, the window keeps its own frame.
    presentations_ = 0;
    open("100,900,90000,800");
    EXPECT_LT(frame().width, 2000);
    // Never written back as it was: a later save replaces it with the real frame.
    EXPECT_NE(MainWindowFrameRules::parseBaseFrame(stored(), coordinator().displays()).value_or(ScreenRect{}).width,
              90000);
    delete window_.data();

    // Partly off the left edge and above the top: moved fully into view.
    presentations_ = 0;
    open("-600,1500,1000,800");
    EXPECT_EQ(frame(), (ScreenRect{0, 400, 1000, 800}));
}

TEST_F(MainWindowShell, MinimumSizeFollowsThePanelsAndTheScreen) {
    open("100,900,1000,800");
    const ScreenSize chrome = coordinator().chrome();
    EXPECT_EQ(coordinator().minimumFrameSize(), (ScreenSize{824 + chrome.width, 681 + chrome.height}));
    state_->showInspector.set(true);
    ASSERT_TRUE(settlePanels({301, 0}));
    EXPECT_EQ(coordinator().minimumFrameSize(), (ScreenSize{1125 + chrome.width, 681 + chrome.height}));
    EXPECT_EQ(coordinator().constrainedResizeSize({10, 10}), QSizeF(1125 + chrome.width, 681 + chrome.height));
    ASSERT_TRUE(coordinator().availableContentSize());
    EXPECT_EQ(*coordinator().availableContentSize(), QSizeF(1920 - chrome.width, 1200 - chrome.height));
    ASSERT_TRUE(spinUntil([&] { return host().availableContentSize().has_value(); }, 5s));
}

class MainWindowSearch : public MainWindowShell {
protected:
    void openActive(QWidget* content = nullptr) {
        open("100,900,1000,800", content);
        ASSERT_TRUE(testing::becomesActive(window_));
    }
    MainWindowToolbarController& toolbar() { return coordinator().toolbarController(); }
    QLineEdit* field() { return toolbar().searchField(); }
    // The action bar at the end of `layout`, counting its starts in `started`.
    ActionBarView* addActionBar(QWidget* content, QLayout* layout, int& started) {
        ActionBarView::Operations operations;
        operations.startProcessing = [&started](AppState&) { ++started; };
        auto* bar = new ActionBarView(*state_, operations, content);
        layout->addWidget(bar);
        return bar;
    }
    // Return pressed and released as the window system delivers it to the window.
    void pressReturn(bool repeat = false) {
        QWindow* handle = window_->windowHandle();
        QTest::simulateEvent(handle, true, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeat);
        QTest::simulateEvent(handle, false, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeat);
    }
};

TEST_F(MainWindowSearch, KeysTypedAfterCtrlFLandInTheFieldInOrder) {
    openActive();
    EXPECT_FALSE(toolbar().searchIsExpanded());
    QTest::keyClick(window_, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(window_, "abc");
    ASSERT_TRUE(spinUntil([&] { return field()->text() == "abc"; }, 5s)) << field()->text().toStdString();
    EXPECT_TRUE(toolbar().searchIsExpanded());
    EXPECT_TRUE(field()->hasFocus());
    EXPECT_EQ(state_->dropZoneSearchQuery(), QStringLiteral("abc"));
    EXPECT_TRUE(toolbar().compactSearchButton()->isHidden());

    // Return keeps the text; Escape collapses and clears it.
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_TRUE(toolbar().searchIsExpanded());
    QTest::keyClick(field(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !toolbar().searchIsExpanded(); }, 5s));
    EXPECT_EQ(field()->text(), QString());
    EXPECT_EQ(state_->dropZoneSearchQuery(), QString());
    // The toolbar shows the button again on its next layout pass.
    EXPECT_TRUE(spinUntil([&] { return !toolbar().compactSearchButton()->isHidden(); }, 5s));
}

TEST_F(MainWindowSearch, EscapeWhileTheFieldOpensCollapsesIt) {
    openActive();
    QTest::keyClick(window_, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClick(window_, Qt::Key_X);
    QTest::keyClick(window_, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !toolbar().searchIsExpanded() && !toolbar().pendingSearchPresentation(); }, 5s));
    EXPECT_EQ(field()->text(), QString());
    EXPECT_EQ(toolbar().deferredKeyCount(), 0u);
}

TEST_F(MainWindowSearch, TextFromTheStateOpensTheFieldWithoutFocus) {
    openActive();
    state_->dropZoneSearchQuery.set(QStringLiteral("xyz"));
    ASSERT_TRUE(spinUntil([&] { return toolbar().searchIsExpanded(); }, 5s));
    EXPECT_EQ(field()->text(), QStringLiteral("xyz"));
    EXPECT_FALSE(field()->hasFocus());
    state_->dropZoneSearchQuery.set(QString());
    ASSERT_TRUE(spinUntil([&] { return !toolbar().searchIsExpanded(); }, 5s));
}

TEST_F(MainWindowSearch, LeavingTheFieldCollapsesItOnlyWhenEmpty) {
    auto* content = new QLineEdit;
    openActive(content);
    QTest::keyClick(window_, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return field()->hasFocus(); }, 5s));
    QTest::keyClicks(field(), "  ");
    content->setFocus();
    ASSERT_TRUE(spinUntil([&] { return !toolbar().searchIsExpanded(); }, 5s));

    QTest::keyClick(window_, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return field()->hasFocus(); }, 5s));
    QTest::keyClicks(field(), "q");
    content->setFocus();
    runShellPasses();
    EXPECT_TRUE(toolbar().searchIsExpanded());
    // Taking the focus selects what was there; the letter replaced it.
    EXPECT_EQ(state_->dropZoneSearchQuery(), QStringLiteral("q"));
}

TEST_F(MainWindowSearch, TheClearButtonEmptiesAndCollapses) {
    openActive();
    QTest::keyClick(window_, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(window_, "ab");
    ASSERT_TRUE(spinUntil([&] { return field()->text() == "ab"; }, 5s));
    // The field's own clear button, clicked.
    QToolButton* clear = nullptr;
    for (auto* button : field()->findChildren<QToolButton*>())
        if (button->isVisible()) clear = button;
    ASSERT_NE(clear, nullptr);
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_EQ(field()->text(), QString());
    ASSERT_TRUE(spinUntil([&] { return !toolbar().searchIsExpanded(); }, 5s));
    EXPECT_EQ(state_->dropZoneSearchQuery(), QString());
}

TEST_F(MainWindowSearch, CtrlAInTheSearchFieldSelectsItsTextNotTheRows) {
    auto* content = new QWidget;
    content->setFocusPolicy(Qt::StrongFocus);
    openActive(content);
    const std::filesystem::path take = "/media/abc take.wav";
    state_->audioFiles.set({MediaFile("id-take", take, MediaKind::audio, 4.0, 4.0, std::nullopt, std::nullopt,
                                      AudioInfo{48000, 2, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, false,
                                      std::nullopt, std::nullopt, std::nullopt)});
    QTest::keyClick(window_, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(window_, "abc");
    ASSERT_TRUE(spinUntil([&] { return field()->text() == "abc" && field()->hasFocus(); }, 5s));
    field()->deselect();
    QTest::keyClick(field(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(field()->selectedText(), QStringLiteral("abc"));
    EXPECT_TRUE(state_->selectedAudioURLs().empty());

    // Outside the field the same key selects the rows the search shows.
    content->setFocus();
    QTest::keyClick(content, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(state_->selectedAudioURLs(), AppState::PathSet{take});
}

TEST_F(MainWindowSearch, ReturnPressesStartUnlessATextFieldHasTheFocus) {
    auto* content = new QWidget;
    content->setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(content);
    auto* editor = new QLineEdit(content);
    layout->addWidget(editor);
    int started = 0;
    auto* bar = addActionBar(content, layout, started);
    int editorReturns = 0;
    QObject::connect(editor, &QLineEdit::returnPressed, [&] { ++editorReturns; });
    openActive(content);
    const auto audio = [](const char* path) {
        return MediaFile(path, path, MediaKind::audio, 4.0, 4.0, std::nullopt, std::nullopt,
                         AudioInfo{48000, 2, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, false, std::nullopt,
                         std::nullopt, std::nullopt);
    };

    content->setFocus();
    QTest::keyClick(content, Qt::Key_Return);
    EXPECT_EQ(started, 0);  // nothing to start: the button is disabled
    state_->referenceVideo.set(MediaFile("v", "/media/picture.mov", MediaKind::video, 1.0, 1.0, std::nullopt,
                                         std::nullopt, std::nullopt, nullptr, false, std::nullopt, std::nullopt,
                                         std::nullopt));
    state_->audioFiles.set({audio("/media/a.wav")});
    ASSERT_TRUE(bar->startButton()->isEnabled());
    QTest::keyClick(content, Qt::Key_Return);
    EXPECT_EQ(started, 1);
    QTest::keyClick(content, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(started, 2);

    editor->setFocus();
    QTest::keyClick(editor, Qt::Key_Return);
    QTest::keyClick(editor, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(editorReturns, 2);
}

// A picture and a mix: something for Start to start.
void givePictureAndMix(AppState& state) {
    state.referenceVideo.set(MediaFile("v", "/media/picture.mov", MediaKind::video, 1.0, 1.0, std::nullopt, std::nullopt,
                                       std::nullopt, nullptr, false, std::nullopt, std::nullopt, std::nullopt));
    state.audioFiles.set({MediaFile("a", "/media/a.wav", MediaKind::audio, 4.0, 4.0, std::nullopt, std::nullopt,
                                    AudioInfo{48000, 2, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, false,
                                    std::nullopt, std::nullopt, std::nullopt)});
}

// On this desktop combo boxes, spin boxes and lists answer Return themselves:
// a Return pressed in one of them never starts a delivery.
TEST_F(MainWindowSearch, ReturnInAComboBoxASpinBoxOrAListNeverStarts) {
    auto* content = new QWidget;
    content->setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(content);
    auto* combo = new QComboBox(content);
    combo->addItems({QStringLiteral("WAV"), QStringLiteral("MP3")});
    auto* spin = new QSpinBox(content);
    auto* readOnlySpin = new QSpinBox(content);
    readOnlySpin->setReadOnly(true);
    auto* list = new QListWidget(content);
    list->addItems({QStringLiteral("one"), QStringLiteral("two")});
    for (QWidget* widget : std::initializer_list<QWidget*>{combo, spin, readOnlySpin, list}) layout->addWidget(widget);
    int started = 0;
    auto* bar = addActionBar(content, layout, started);
    openActive(content);
    givePictureAndMix(*state_);
    ASSERT_TRUE(bar->startButton()->isEnabled());
    QWindow* handle = window_->windowHandle();
    // Through the window, as the window system delivers a key.
    const auto press = [&](Qt::Key key) {
        QTest::simulateEvent(handle, true, key, Qt::NoModifier, QStringLiteral("\r"), false);
        QTest::simulateEvent(handle, false, key, Qt::NoModifier, QStringLiteral("\r"), false);
    };
    for (QWidget* widget : std::initializer_list<QWidget*>{combo, spin, readOnlySpin, list}) {
        SCOPED_TRACE(widget->metaObject()->className());
        widget->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), widget);
        press(Qt::Key_Return);
        press(Qt::Key_Enter);
        EXPECT_EQ(started, 0);
    }
    content->setFocus();
    press(Qt::Key_Return);
    EXPECT_EQ(started, 1) << "Return outside them still starts";
}

TEST_F(MainWindowSearch, AReturnMeantForAnAlertNeverStarts) {
    auto* content = new QWidget;
    content->setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(content);
    int started = 0;
    auto* bar = addActionBar(content, layout, started);
    openActive(content);
    givePictureAndMix(*state_);
    ASSERT_TRUE(bar->startButton()->isEnabled());
    content->setFocus();

    // An alert opens, but the window manager still sends the keys to the window below it.
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Alert"), QStringLiteral("Text"),
                                  QMessageBox::Ok, window_);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
    ASSERT_TRUE(alert->isVisible());
    QApplication::setActiveWindow(window_);
    ASSERT_EQ(QApplication::activeWindow(), window_);
    pressReturn();
    EXPECT_EQ(started, 0);
    alert->done(QMessageBox::Ok);
    delete alert;

    // Held down, the key that dismissed it repeats into the window, or the user
    // presses it again once the alert is gone: still nothing starts.
    ASSERT_TRUE(testing::becomesActive(window_));
    content->setFocus();
    pressReturn(true);
    pressReturn();
    EXPECT_EQ(started, 0);
    // Back in the window with a click, Return is Start's again.
    QTest::mouseClick(content, Qt::LeftButton);
    pressReturn();
    EXPECT_EQ(started, 1);
}

// The main window's lists take no focus, so a click on a row, a tile, the
// empty area around them or a job row leaves the focus where it was: the
// press itself makes Return the list's, until a press or Tab elsewhere.
TEST_F(MainWindowSearch, ReturnAfterAPressInAListNeverStarts) {
    auto* content = new QWidget;
    content->setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(content);
    auto* dropZone = new QWidget(content);
    dropZone->setObjectName(QStringLiteral("dropZone"));
    auto* zoneLayout = new QVBoxLayout(dropZone);
    auto* rows = new QListWidget(dropZone);
    rows->addItems({QStringLiteral("Mix.wav"), QStringLiteral("Stems.wav")});
    rows->setFocusPolicy(Qt::NoFocus);
    auto* tile = new QWidget(dropZone);
    tile->setMinimumSize(80, 40);
    zoneLayout->addWidget(rows);
    zoneLayout->addWidget(tile);
    auto* jobList = new QWidget(content);
    jobList->setObjectName(QStringLiteral("jobList"));
    jobList->setMinimumSize(80, 40);
    auto* other = new QLineEdit(content);
    for (QWidget* widget : std::initializer_list<QWidget*>{dropZone, jobList, other}) layout->addWidget(widget);
    int started = 0;
    auto* bar = addActionBar(content, layout, started);
    openActive(content);
    givePictureAndMix(*state_);
    ASSERT_TRUE(bar->startButton()->isEnabled());
    content->setFocus();
    struct Click {
        const char* name;
        QWidget* widget;
        QPoint at;
    };
    const Click inLists[] = {{"a row", rows->viewport(), rows->visualItemRect(rows->item(1)).center()},
                             {"the list below its rows", rows->viewport(), QPoint(5, rows->viewport()->height() - 3)},
                             {"a tile", tile, tile->rect().center()},
                             {"a job row", jobList, jobList->rect().center()}};
    for (const Click& click : inLists) {
        SCOPED_TRACE(click.name);
        QTest::mouseClick(click.widget, Qt::LeftButton, Qt::NoModifier, click.at);
        pressReturn();
        EXPECT_EQ(started, 0);
        // A click elsewhere in the window gives Return back to Start.
        QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->width() - 2, bar->height() / 2));
        pressReturn();
        EXPECT_EQ(started, 1);
        started = 0;
    }
    // The focus moved on by the keyboard does too.
    QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
    other->setFocus(Qt::TabFocusReason);
    content->setFocus(Qt::BacktabFocusReason);
    pressReturn();
    EXPECT_EQ(started, 1);
}

// Return acts on the focused control: Tab onto the processing section's header
// opens or closes the section, and a click on its header or on the background
// of its panel is no intention to start. Start keeps its key elsewhere.
TEST_F(MainWindowSearch, ReturnOnTheProcessingSectionActsThereAndNeverStarts) {
    auto settings = std::make_shared<ProcessingSettings>(defaults_, AACEncoderCapabilities::sanitizedRanges({}, {}));
    state_->settingsRef.set(settings);
    auto* content = new QWidget;
    content->setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(content);
    auto* section = new ProcessingDisclosureSection(*state_, [](const QString&) {}, content);
    section->setReduceMotion(true);
    layout->addWidget(section);
    int started = 0;
    auto* bar = addActionBar(content, layout, started);
    auto* reset = new HoldToResetButton({}, [] {}, content);
    layout->addWidget(reset);
    openActive(content);
    givePictureAndMix(*state_);
    ASSERT_TRUE(bar->startButton()->isEnabled());
    auto* header = section->findChild<InlineDisclosureButton*>();
    auto* panel = section->findChild<SettingsPanelView*>();
    ASSERT_TRUE(header && panel);
    ASSERT_TRUE(section->isExpanded());

    // The header reached with Tab, as from a row that takes no focus.
    content->setFocus();
    header->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), header);
    pressReturn();
    EXPECT_EQ(started, 0) << "Return on the header started a delivery";
    EXPECT_FALSE(section->isExpanded()) << "Return on the header did not close the section";
    pressReturn();
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(section->isExpanded());
    // A focused hold-to-reset waits for its hold: Return neither resets nor starts.
    reset->setFocus(Qt::TabFocusReason);
    pressReturn();
    EXPECT_EQ(started, 0) << "Return on the Reset button started a delivery";

    struct Click {
        const char* name;
        QWidget* widget;
        QPoint at;
    };
    const Click presses[] = {{"the panel's background", panel, QPoint(panel->width() - 4, panel->height() - 4)},
                             {"the header", header, header->rect().center()}};
    for (const Click& press : presses) {
        SCOPED_TRACE(press.name);
        content->setFocus(Qt::TabFocusReason);
        QTest::mouseClick(press.widget, Qt::LeftButton, Qt::NoModifier, press.at);
        const bool expanded = section->isExpanded();
        pressReturn();
        EXPECT_EQ(started, 0);
        EXPECT_EQ(section->isExpanded(), expanded) << "Return after the click acted on the header";
        if (!section->isExpanded()) QTest::mouseClick(header, Qt::LeftButton);
    }
    // A click on the action bar gives Return back to Start.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->width() - 2, bar->height() / 2));
    pressReturn();
    EXPECT_EQ(started, 1);
}

TEST_F(MainWindowSearch, TheKeyTable) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    auto* editor = new QLineEdit(content);
    layout->addWidget(editor);
    layout->addStretch();
    bool forwarded = false;
    QObject::connect(editor, &QLineEdit::returnPressed,
                     [&] { forwarded = MainWindowShortcuts::isForwardingReturnToTextView(); });
    openActive(content);
    int selectAll = 0;
    int deletes = 0;
    host().shortcuts().onSelectAll = [&] { ++selectAll; };
    host().shortcuts().onDelete = [&] { ++deletes; };

    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool inEditor;
        int selectAll;
        int deletes;
    };
    const Case cases[] = {
        {Qt::Key_A, Qt::ControlModifier, false, 1, 0},
        {Qt::Key_A, Qt::ControlModifier, true, 1, 0},     // consumed even while editing
        {Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, false, 0, 0},
        {Qt::Key_A, Qt::ControlModifier | Qt::KeypadModifier, false, 1, 0},
        {Qt::Key_Backspace, Qt::NoModifier, false, 0, 1},
        {Qt::Key_Backspace, Qt::NoModifier, true, 0, 0},  // the field deletes
        {Qt::Key_Delete, Qt::NoModifier, false, 0, 0},    // forward delete is not handled
        {Qt::Key_Z, Qt::NoModifier, false, 0, 0},
    };
    for (const auto& c : cases) {
        selectAll = deletes = 0;
        QWidget* target = window_;
        if (c.inEditor) {
            editor->setFocus();
            target = editor;
        } else {
            content->setFocus();
        }
        QTest::keyClick(target, c.key, c.modifiers);
        EXPECT_EQ(selectAll, c.selectAll) << c.key << " " << c.modifiers.toInt();
        EXPECT_EQ(deletes, c.deletes) << c.key << " " << c.modifiers.toInt();
    }

    editor->setFocus();
    editor->setText("hello");
    QTest::keyClick(editor, Qt::Key_Backspace);
    EXPECT_EQ(editor->text(), QStringLiteral("hell"));
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_TRUE(forwarded);
    EXPECT_FALSE(MainWindowShortcuts::isForwardingReturnToTextView());

    // Keys of any other window are left alone.
    QWidget other;
    other.setObjectName(QStringLiteral("settings"));
    other.resize(200, 200);
    other.show();
    ASSERT_TRUE(testing::becomesActive(&other));
    selectAll = 0;
    QTest::keyClick(&other, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selectAll, 0);
}

}  // namespace
}  // namespace tarvello
