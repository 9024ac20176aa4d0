/*
 * Keeps one main window's frame, minimum size, full-screen state and toolbar in step with the
 * inputs given to update(). Panel changes pass through an arbiter with desired, committed and
 * in-flight geometry: reconcilePanelGeometry() schedules, applyPanelGeometry() animates,
 * finishPanelAnimation() commits or settles. Blockers for startup, user resizing and full screen
 * hold these steps back. Events return through eventFilter(), where remembered requests tell the
 * program's own changes from the user's. Frames are computed with y growing upwards and converted
 * where they meet Qt. Detaching a window cancels pending work and raises a generation number that
 * queued callbacks compare.
 */
#include "Tarvello/App/MainWindow/WindowConfigurator.h"

#include <algorithm>
#include <cmath>

#include <QtGui/QGuiApplication>
#include <QtGui/QMoveEvent>
#include <QtGui/QResizeEvent>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QMainWindow>

#include "Platform/Log/Log.h"
#include "Tarvello/App/Geometry/AuxiliaryWindowFrame.h"
#include "Tarvello/App/Windows/AppWindowModeController.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

namespace Rules = MainWindowFrameRules;

namespace {

double primaryBottom() {
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return 0;
    const QRect geometry = primary->geometry();
    return geometry.y() + geometry.height();
}

// With a primary bottom of 1080, a window whose top is at 100 and whose height is 600 gets its
// lower edge at 1080 - 100 - 600 = 380.
ScreenRect toUp(const QRectF& down) {
    return Rules::fromTopLeftOrigin(down.x(), down.y(), down.width(), down.height(), primaryBottom());
}

QRectF toDown(const ScreenRect& up) {
    return QRectF(up.x, Rules::topLeftOriginTop(up, primaryBottom()), up.width, up.height);
}

QRectF asQRect(const ScreenRect& r) { return QRectF(r.x, r.y, r.width, r.height); }
ScreenRect asScreenRect(const QRectF& r) { return {r.x(), r.y(), r.width(), r.height()}; }

// The comparison is strict, so rectangles that share just an edge do not overlap: a strip from
// 1080 to 1110 above a display ending at 1080 gives 1080 > 1080, which is false.
bool overlaps(const ScreenRect& a, const ScreenRect& b) {
    return std::min(a.maxX(), b.maxX()) > std::max(a.minX(), b.minX()) &&
           std::min(a.maxY(), b.maxY()) > std::max(a.minY(), b.minY());
}

// Expected until the window manager has framed the window: a frame fitted
// without its title bar ends below the screen.
QMargins decorationOf(const QWidget* window) { return expectedFrameMargins(window); }

// The window as the frame driver sees it: its frame in points with y up.
class ConfiguredWindowSink : public MainWindowFrameSink {
public:
    ConfiguredWindowSink(WindowConfigurator::Coordinator& coordinator, std::function<void(const ScreenRect&, bool)> set)
        : coordinator_(&coordinator), set_(std::move(set)) {}
    // An empty rectangle stands for a coordinator that is gone or has no window.
    QRectF currentFrame() const override {
        if (!coordinator_) return {};
        const auto frame = coordinator_->currentFrame();
        return frame ? asQRect(*frame) : QRectF();
    }
    // The set_ callback captures the coordinator as a plain pointer, so it may be called only
    // while coordinator_ is still set.
    void applyFrame(const QRectF& frame, bool display) override {
        if (coordinator_) set_(asScreenRect(frame), display);
    }
    double backingScale() const override { return coordinator_ ? coordinator_->backingScale() : 1; }

private:
    QPointer<WindowConfigurator::Coordinator> coordinator_;
    std::function<void(const ScreenRect&, bool)> set_;
};

}  // namespace

// Milliseconds since the first call. The clock starts on first use, so the first request is
// stamped with about 0.
qint64 RequestedFrameEchoes::now() {
    if (!clock_.isValid()) clock_.start();
    return clock_.elapsed();
}

// An equal value is removed and added again at the back with a fresh time, which keeps the queue
// sorted by age; answers() relies on that when it drops from the front. The 257th distinct value
// pushes out the oldest.
template <typename Value>
void RequestedFrameEchoes::remember(std::deque<Request<Value>>& requests, Value value) {
    const qint64 at = now();
    std::erase_if(requests, [&](const Request<Value>& request) { return request.value == value; });
    requests.push_back({value, at});
    while (requests.size() > 256) requests.pop_front();
}

// Drops expired requests first, then searches the rest. A match stays in the queue, so a size
// reported twice within the time limit is recognised both times. A request exactly as old as the
// limit still counts.
template <typename Value>
bool RequestedFrameEchoes::answers(std::deque<Request<Value>>& requests, Value value) {
    const qint64 at = now();
    while (!requests.empty() && at - requests.front().at > answerWindowMilliseconds) requests.pop_front();
    return std::any_of(requests.begin(), requests.end(), [&](const Request<Value>& r) { return r.value == value; });
}

// Sizes and positions are kept in separate queues because Qt reports them in separate events,
// which need not arrive together.
void RequestedFrameEchoes::rememberSize(QSize size) { remember(sizes_, size); }
void RequestedFrameEchoes::rememberPosition(QPoint position) { remember(positions_, position); }
bool RequestedFrameEchoes::isAnswerToSize(QSize size) { return answers(sizes_, size); }
bool RequestedFrameEchoes::isAnswerToPosition(QPoint position) { return answers(positions_, position); }

// Used at teardown, so that a request made to one window cannot explain an event of the next.
void RequestedFrameEchoes::clear() {
    sizes_.clear();
    positions_.clear();
}

WindowConfigurator::Coordinator::Coordinator(Environment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      frameDriver_(std::make_unique<MainRunLoopWindowFrameAnimationDriver>(environment_.uptime)) {
    // Set before a window can be adopted, so the toolbar's questions about geometry are answered
    // from the start.
    toolbarController_.setGeometryActivity(this);
    // The end of a drag is inferred from silence: a user resize restarts this timer, and its
    // timeout means that no further one came within the interval.
    liveResizeQuiet_.setSingleShot(true);
    liveResizeQuiet_.setInterval(environment_.liveResizeQuietMilliseconds);
    connect(&liveResizeQuiet_, &QTimer::timeout, this, [this] { windowDidEndLiveResize(); });
    oversizeRecheck_.setSingleShot(true);
    // recheckOversize() restarts the timer up to 39 times while the frame is held, so one series
    // lasts 40 x 250 ms, or about 10 seconds.
    oversizeRecheck_.setInterval(250);
    connect(&oversizeRecheck_, &QTimer::timeout, this, [this] { recheckOversize(); });
    fullScreenTimeout_.setSingleShot(true);
    fullScreenTimeout_.setInterval(environment_.fullScreenTimeoutMilliseconds);
    // Ends a transition whose closing resize did not arrive. The window's real state picks the
    // outcome: still windowed after an attempt to enter is handled like an exit, and still full
    // screen after an attempt to leave is a failed exit.
    connect(&fullScreenTimeout_, &QTimer::timeout, this, [this] {
        if (!fullScreenTransitionEntering_ || !window_) return;
        const bool entering = *fullScreenTransitionEntering_;
        fullScreenTransitionEntering_.reset();
        const bool nowFullScreen = window_->isFullScreen();
        if (entering) {
            if (nowFullScreen) {
                windowDidEnterFullScreen();
            } else {
                windowDidExitFullScreen();  // the attempt to enter failed
            }
        } else if (!nowFullScreen) {
            windowDidExitFullScreen();
        } else {
            windowDidFailToExitFullScreen();
        }
    });
}

// The animation is interrupted while its transaction still exists, and tearDown() then clears the
// rest. The toolbar loses its geometry pointer last, so detach() can still ask through it.
WindowConfigurator::Coordinator::~Coordinator() {
    interruptPanelAnimation(PanelAnimationInterruption::detachment);
    tearDown();
    toolbarController_.setGeometryActivity(nullptr);
}

// An injected store wins over the shared one. Callers must test for null: saveBaseFrame() then
// writes nothing and restoreBaseFrame() returns an empty result.
std::shared_ptr<Defaults> WindowConfigurator::Coordinator::defaults() const {
    if (environment_.defaults) return environment_.defaults;
    // Without a settings store the window still works; it just remembers nothing.
    try {
        return TarvelloTestEnvironment::defaults();
    } catch (const std::exception& error) {
        Logger("app").error(std::string("Fensterrahmen nicht speicherbar: ") + error.what());
        return nullptr;
    }
}

// MARK: window read-outs

std::optional<ScreenRect> WindowConfigurator::Coordinator::currentFrame() const {
    if (!window_) return std::nullopt;
    // The frame is counted with its decoration. setFrame() is the counterpart and takes the
    // decoration off again for Qt.
    return toUp(windowFrame(window_));
}

// Built anew on each call, so a changed screen setup is seen without a cache to clear. Both
// rectangles are flipped, so they compare directly with window frames.
std::vector<DisplayArea> WindowConfigurator::Coordinator::displays() const {
    std::vector<DisplayArea> result;
    for (QScreen* screen : QGuiApplication::screens())
        result.push_back({toUp(QRectF(screen->geometry())), toUp(QRectF(screen->availableGeometry()))});
    return result;
}

// The part of the frame that is not content. With margins of 30 at the top and 1 on the other
// sides, and content starting at y 50, the height is 30 + 1 + 50 = 81 and the width 2.
ScreenSize WindowConfigurator::Coordinator::chrome() const {
    if (!window_) return {};
    const QMargins decoration = decorationOf(window_);
    double width = std::max(0, decoration.left() + decoration.right());
    double height = std::max(0, decoration.top() + decoration.bottom());
    if (QWidget* content = window_->centralWidget()) {
        // A layout with pending changes would still report the content's old position, so it is
        // brought up to date before y and x are read.
        if (QLayout* layout = window_->layout()) layout->activate();
        // What sits above the content (menu bar, toolbar) is chrome too.
        height += std::max(0, content->y());
        width += std::max(0, content->x());
    }
    return {width, height};
}

double WindowConfigurator::Coordinator::backingScale() const {
    const double scale = window_ ? window_->devicePixelRatioF() : 1;
    // Falls back to 1 for a ratio that is not finite and positive, so rounding and pixel
    // comparisons get a usable scale.
    return std::isfinite(scale) && scale > 0 ? scale : 1;
}

// Uses the screen the window is on, not the primary one. Empty without a window or screen;
// targetFrame() then skips its clamp.
std::optional<ScreenRect> WindowConfigurator::Coordinator::screenVisibleFrame() const {
    if (!window_ || !window_->screen()) return std::nullopt;
    return toUp(QRectF(window_->screen()->availableGeometry()));
}

// Qt's minimum covers the client area alone. Adding the decoration makes it comparable with
// wantedMinimumFrameSize().
ScreenSize WindowConfigurator::Coordinator::minimumFrameSize() const {
    if (!window_) return {};
    const QMargins decoration = decorationOf(window_);
    return {static_cast<double>(window_->minimumWidth() + decoration.left() + decoration.right()),
            static_cast<double>(window_->minimumHeight() + decoration.top() + decoration.bottom())};
}

ScreenRect WindowConfigurator::Coordinator::pixelRoundedFrame(const ScreenRect& frame) const {
    return Rules::pixelRounded(frame, backingScale());
}

// Either source is enough. While full screen is being left, Qt already reports a windowed state
// but the flag stays set until windowDidExitFullScreen(), so frame changes remain held back in
// between.
bool WindowConfigurator::Coordinator::isInFullScreen() const {
    return isNativeFullScreen_ || (window_ && window_->isFullScreen());
}

bool WindowConfigurator::Coordinator::isStartupBarrierActive() const {
    return geometryArbiter_.blockers.contains(Blocker::startup);
}

bool WindowConfigurator::Coordinator::isUserLiveResizeActive() const {
    return geometryArbiter_.blockers.contains(Blocker::userLiveResize);
}

// Qt's setGeometry() takes the client area, so the decoration comes off: a 1000 x 700 frame with a
// title bar of 30 and no borders asks for a client of 1000 x 670, placed 30 below the frame's top.
void WindowConfigurator::Coordinator::setFrame(const ScreenRect& frame, bool display) {
    if (!window_) return;
    const QRectF down = toDown(frame);
    const QMargins decoration = decorationOf(window_);
    const QRect client(static_cast<int>(std::lround(down.x())) + decoration.left(),
                       static_cast<int>(std::lround(down.y())) + decoration.top(),
                       static_cast<int>(std::lround(down.width())) - decoration.left() - decoration.right(),
                       static_cast<int>(std::lround(down.height())) - decoration.top() - decoration.bottom());
    // Qt holds the client between its minimum and maximum. Remembering the size after the same
    // limits lets the resize event be recognised as the program's own.
    const QSize bounded = client.size().expandedTo(window_->minimumSize()).boundedTo(window_->maximumSize());
    requestedFrames_.rememberSize(bounded);
    // A move is reported at the client's or the frame's corner, depending on the platform.
    requestedFrames_.rememberPosition(client.topLeft());
    requestedFrames_.rememberPosition(client.topLeft() - QPoint(decoration.left(), decoration.top()));
    // The requests have to be remembered by now, because Qt can deliver the move and resize events
    // from within this call.
    window_->setGeometry(client);
    if (display) window_->update();
}

// MARK: inputs and adoption

void WindowConfigurator::Coordinator::update(const WindowConfigurator& inputs) {
    // The copy is kept because later events have to work without new inputs.
    // windowDidExitFullScreen() passes inputs_ itself, so this can be a self-assignment, after
    // which inputs still reads correctly.
    inputs_ = inputs;
    baseMinContentSize_ = {inputs.baseMinContentSize.width(), inputs.baseMinContentSize.height()};
    targetPanelGeometry_ = inputs.panelGeometry;
    toolbarMainWorkspaceWidth_ = inputs.toolbarMainWorkspaceWidth;
    reduceMotion_ = inputs.reduceMotion;
    // The first update that finds the window windowed again takes the panels over. The flag is
    // cleared beforehand, so this happens once per exit.
    if (window_ && awaitingFreshWindowedWorkspaceAfterFullScreenExit_ && !window_->isFullScreen()) {
        awaitingFreshWindowedWorkspaceAfterFullScreenExit_ = false;
        adoptWindowedWorkspaceAfterFullScreenExit();
    }
    reconcilePanelGeometry();
    syncToolbar();
}

// Null and the window already held are ignored, so repeated calls change nothing. Another window
// is detached first, which resets the panel and timer state before the new one is set up.
void WindowConfigurator::Coordinator::adoptWindow(QMainWindow* window) {
    if (!window || window == window_) return;
    detachFromWindow();
    window_ = window;
    // Queued callbacks carry this number. Once a window has been detached or replaced, theirs no
    // longer matches and they return without acting.
    const std::uint64_t generation = ++adoptionGeneration_;
    panelTransitionReportScheduler_.schedule([this] { deliverPanelTransitionState(); });
    geometryArbiter_.desired = targetPanelGeometry_;
    // Holds back panel changes until the stored frame has been restored. finishStartupBarrier()
    // lifts it, or windowWillStartLiveResize() if the user resizes first.
    geometryArbiter_.blockers.insert(Blocker::startup);

    QPointer<Coordinator> weakSelf(this);
    toolbarController_.installToolbar(window, toolbarMainWorkspaceWidth_);
    syncToolbar();

    isNativeFullScreen_ = window->isFullScreen();
    // A window adopted in full screen cannot take its panel frame yet. The mark makes a later
    // reconciliation run even if the desired and committed panels agree by then.
    if (isNativeFullScreen_) panelFrameReconciliationIsPending_ = true;
    QPointer<QMainWindow> guardedWindow(window);
    // Queued so that the host's callback does not run in the middle of adoption. The state is read
    // on delivery, when it may have changed.
    QMetaObject::invokeMethod(
        this,
        [weakSelf, generation, guardedWindow] {
            if (!weakSelf || weakSelf->adoptionGeneration_ != generation || weakSelf->window_ != guardedWindow ||
                !guardedWindow)
                return;
            if (weakSelf->inputs_.onNativeFullScreenChange)
                weakSelf->inputs_.onNativeFullScreenChange(weakSelf->isNativeFullScreen_ ||
                                                           guardedWindow->isFullScreen());
        },
        Qt::QueuedConnection);
    minimumPanelGeometry_ = {};

    window->installEventFilter(this);
    // Expose events go to the native window and not to the widget, so it is watched too if it
    // already exists. eventFilter() uses its events just to notice a new decoration.
    if (QWindow* native = window->windowHandle()) native->installEventFilter(this);
    // Runs a handler on a later turn of the event loop, since these handlers can move the window
    // and should not do so from inside a screen or application signal.
    const auto queued = [this, generation, guardedWindow](void (Coordinator::*handler)()) {
        QPointer<Coordinator> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, generation, guardedWindow, handler] {
                if (!self || self->adoptionGeneration_ != generation || !guardedWindow ||
                    self->window_ != guardedWindow)
                    return;
                (self.data()->*handler)();
            },
            Qt::QueuedConnection);
    };
    const auto screensChanged = [queued] { queued(&Coordinator::screenConfigurationDidChange); };
    observers_.push_back(connect(qApp, &QGuiApplication::screenAdded, this, screensChanged));
    observers_.push_back(connect(qApp, &QGuiApplication::screenRemoved, this, screensChanged));
    for (QScreen* screen : QGuiApplication::screens()) {
        observers_.push_back(connect(screen, &QScreen::availableGeometryChanged, this, screensChanged));
        observers_.push_back(connect(screen, &QScreen::geometryChanged, this, screensChanged));
    }
    observers_.push_back(
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [queued](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) queued(&Coordinator::applicationDidBecomeActive);
        }));
    // Comes last because the pass needs the window, the startup blocker and the event filter in
    // place.
    startupCommitScheduler_.schedule([this] { runStartupPass(); });
}

void WindowConfigurator::Coordinator::detachFromWindow() {
    // The connections are tested as well as the window, so a call that finds no window still
    // disconnects what is left.
    if (!window_ && observers_.empty()) return;
    // Turns the queued callbacks of this window into no-ops. The schedulers below are cancelled
    // one by one because their work does not compare the number.
    ++adoptionGeneration_;
    awaitingFreshWindowedWorkspaceAfterFullScreenExit_ = false;
    geometryCommitScheduler_.cancel();
    startupCommitScheduler_.cancel();
    panelTransitionReportScheduler_.cancel();
    screenCapacityReportScheduler_.cancel();
    lastAvailableContentSize_.reset();
    // The generation has already moved on, so the completion of a running animation just ends its
    // mutation token and returns without settling; tearDown() then clears the transaction.
    interruptPanelAnimation(PanelAnimationInterruption::detachment);
    tearDown();
}

// Reached from detachFromWindow() and from the destructor, so it has to work without a window. The
// inputs and targetPanelGeometry_ are kept, and the next adoption starts from them.
void WindowConfigurator::Coordinator::tearDown() {
    toolbarController_.detach();
    panelTransitionReportScheduler_.cancel();
    panelTransitionWasReported_ = false;
    panelIntentSinceLastReport_ = false;
    lastRequestedPanelGeometry_.reset();
    for (auto& observer : observers_) disconnect(observer);
    observers_.clear();
    if (window_) window_->removeEventFilter(this);
    stopWatchingDecoration(window_, this);
    liveResizeQuiet_.stop();
    oversizeRecheck_.stop();
    oversizeRechecks_ = 0;
    fullScreenTimeout_.stop();
    fullScreenTransitionEntering_.reset();
    requestedFrames_.clear();
    geometryArbiter_.desired = {};
    geometryArbiter_.committed = {};
    geometryArbiter_.inFlight.reset();
    geometryArbiter_.blockers.clear();
    programmaticFrameMutations_.clear();
    activePanelFrameMutationToken_.reset();
    pendingPanelAnimationInterruption_.reset();
    panelFrameReconciliationIsPending_ = false;
    minimumPanelGeometry_ = {};
    baseFrameSize_.reset();
    baseTopLeft_.reset();
    immediateFrameMutationIsActive_ = false;
    maintenanceIsPending_ = false;
    isNativeFullScreen_ = false;
    startupBarrierPass_ = 0;
    // Cleared at the end, because removing the event filter and stopWatchingDecoration() above
    // still need the window.
    window_ = nullptr;
}

// MARK: events

bool WindowConfigurator::Coordinator::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    // The type first: a window being torn down still sends events of others.
    if (type != QEvent::Resize && type != QEvent::Move && type != QEvent::WindowStateChange &&
        type != QEvent::ScreenChangeInternal && type != QEvent::Show && type != QEvent::WinIdChange &&
        type != QEvent::Expose)
        return false;
    // Comes before the test of the watched object, because a new decoration can show up in events
    // of the native window.
    if (mayRevealNewDecoration(window_, this, watched, event)) noticeDecoration(false);
    if (watched != window_) return false;
    if (type == QEvent::Move || type == QEvent::Resize) noticeDecoration(type == QEvent::Resize);
    switch (type) {
        case QEvent::Resize:
            handleResizeEvent(static_cast<QResizeEvent*>(event)->size());
            break;
        case QEvent::Move: {
            // Only the echo of a position the program set is its own; the
            // window manager's placement counts as the user's.
            const QPoint position = static_cast<QMoveEvent*>(event)->pos();
            // A move made by the program arrives either inside the call that causes it, while a
            // mutation is active, or later, as the echo of a remembered position.
            const bool programmatic =
                programmaticFrameMutations_.isActive() || requestedFrames_.isAnswerToPosition(position);
            // During startup the program's own moves go on too, because windowDidMove() then
            // schedules another startup pass.
            if (programmatic && !isStartupBarrierActive()) break;
            QPointer<Coordinator> self(this);
            const std::uint64_t generation = adoptionGeneration_;
            QPointer<QMainWindow> window(window_);
            // Queued so that the frame is read after the move event has been handled, and dropped
            // if the window has been replaced by then.
            QMetaObject::invokeMethod(
                this,
                [self, generation, window] {
                    if (self && window && self->adoptionGeneration_ == generation && self->window_ == window)
                        self->windowDidMove();
                },
                Qt::QueuedConnection);
            windowDidUpdate();
            break;
        }
        case QEvent::WindowStateChange:
            handleFullScreenStateChange();
            break;
        case QEvent::ScreenChangeInternal:
            screenConfigurationDidChange();
            break;
        default:
            break;
    }
    // False on this path as on the earlier ones, so the events still reach the window.
    return false;
}

void WindowConfigurator::Coordinator::noticeDecoration(bool resized) {
    const QMargins decoration = decorationOf(window_);
    // A size larger than the screen that arrives outside the program's own
    // frame changes (a late answer of the window manager to an older
    // request, sized with a frame not yet known) is fitted too.
    const bool foreignOversize = resized && !programmaticFrameMutations_.isActive() &&
                                 !immediateFrameMutationIsActive_ && !geometryArbiter_.inFlight &&
                                 !isUserLiveResizeActive() && windowExceedsScreen();
    const bool decorationChanged = decoration != knownDecoration_;
    // The stored frame was applied before the decoration was known. Its correction is queued ahead
    // of the fit below, so the fit works on the corrected frame.
    if (decorationChanged && !decoration.isNull() && unframedRestore_)
        QMetaObject::invokeMethod(this, &Coordinator::applyRestoredFrameToDecoration, Qt::QueuedConnection);
    if (decorationChanged || decorationFitPending_ || foreignOversize) {
        knownDecoration_ = decoration;
        // Cleared before the fit is queued; fitDecoratedFrame() sets it again if the frame change
        // is refused.
        decorationFitPending_ = false;
        // A decoration that has disappeared leaves the frame no larger, so it needs a fit only
        // when the window exceeds the screen anyway.
        if (!decoration.isNull() || foreignOversize)
            QMetaObject::invokeMethod(this, &Coordinator::fitDecoratedFrame, Qt::QueuedConnection);
    }
    // A fit refused meanwhile is tried again even when no further move or resize comes.
    if ((resized || decorationChanged) && !oversizeRecheck_.isActive() && windowExceedsScreen()) {
        // A new series counts from 0. A timer already running is left alone, so a stream of
        // resizes cannot keep pushing the recheck back.
        oversizeRechecks_ = 0;
        oversizeRecheck_.start();
    }
}

bool WindowConfigurator::Coordinator::resizeIsProgrammatic(QSize size) {
    // During an immediate change any size counts as the program's, because limits can deliver
    // another size than the one asked for.
    if (immediateFrameMutationIsActive_) return true;
    // Any other size is the user's (or the window manager's, which then wins
    // just as the user would).
    return requestedFrames_.isAnswerToSize(size);
}

// Sorts a resize into the end of a full-screen transition, the program's own change or the user's.
// The user's first one starts a live resize, since no separate event announces it here.
void WindowConfigurator::Coordinator::handleResizeEvent(QSize size) {
    if (fullScreenTransitionEntering_ && window_) {
        const bool entering = *fullScreenTransitionEntering_;
        // The transition is over at the first resize that finds the window in the state it was
        // heading for. If none comes, fullScreenTimeout_ decides.
        if (entering == window_->isFullScreen()) {
            fullScreenTransitionEntering_.reset();
            fullScreenTimeout_.stop();
            if (entering) {
                windowDidEnterFullScreen();
            } else {
                windowDidExitFullScreen();
            }
            return;
        }
    }
    const bool programmatic = resizeIsProgrammatic(size);
    if (!programmatic && !isUserLiveResizeActive() && !isInFullScreen() &&
        !geometryArbiter_.blockers.contains(Blocker::fullScreenTransition))
        windowWillStartLiveResize();
    // Tested again because windowWillStartLiveResize() may just have set the blocker. Later user
    // resizes come straight here and prolong the wait.
    if (!programmatic && isUserLiveResizeActive()) liveResizeQuiet_.start();
    if (programmatic) {
        // An echo can arrive after the call that caused it has ended its own mutation. The token
        // marks this handler as the program's, or windowDidResize() could take the size for a base
        // chosen by the user.
        const auto token = programmaticFrameMutations_.begin();
        windowDidResize();
        programmaticFrameMutations_.end(token);
    } else {
        windowDidResize();
    }
}

// A state change that leaves full screen alone, such as minimising, ends at the first comparison,
// and a repeated one in the same direction at the second. A reversal passes both: with entering
// marked and the window windowed again, the marker flips and the exit begins.
void WindowConfigurator::Coordinator::handleFullScreenStateChange() {
    if (!window_) return;
    const bool wantsFullScreen = window_->isFullScreen();
    if (wantsFullScreen == isNativeFullScreen_ && !fullScreenTransitionEntering_) return;
    if (fullScreenTransitionEntering_ && *fullScreenTransitionEntering_ == wantsFullScreen) return;
    fullScreenTransitionEntering_ = wantsFullScreen;
    if (wantsFullScreen) {
        windowWillEnterFullScreen();
    } else {
        windowWillExitFullScreen();
    }
    // Starting a running timer restarts it, so a reversed transition gets the full waiting time.
    fullScreenTimeout_.start();
}

// MARK: panel reports and toolbar

void WindowConfigurator::Coordinator::schedulePanelReport() {
    panelIntentSinceLastReport_ = false;
    panelTransitionReportScheduler_.schedule([this] { deliverPanelTransitionState(); });
}

void WindowConfigurator::Coordinator::deliverPanelTransitionState() {
    // The flag is read on delivery and not when the report is scheduled, so a transition that
    // ended in between is reported as ended.
    if (inputs_.onPanelTransitionChange) inputs_.onPanelTransitionChange(panelTransitionWasReported_);
}

void WindowConfigurator::Coordinator::reportPanelTransitionEnd() {
    if (panelTransitionWasReported_) {
        panelTransitionWasReported_ = false;
        // Here the host last heard of a transition under way, so it is told that it is over. The
        // other branch answers a request that needed no transition, so the host does not wait for
        // a report that would not come.
        schedulePanelReport();
    } else if (panelIntentSinceLastReport_) {
        schedulePanelReport();
    }
}

// refreshPanelButtons() takes no arguments, so the visibility fields must be written before it
// runs. Many paths call this method, and it passes on the stored inputs even when nothing changed.
void WindowConfigurator::Coordinator::syncToolbar() {
    auto& toolbar = toolbarController_;
    toolbar.onToggleJobs = inputs_.onToggleJobOverview;
    toolbar.onToggleInspector = inputs_.onToggleInspector;
    toolbar.onSearchTextChange = inputs_.onSearchTextChange;
    toolbar.shouldShowJobs = inputs_.shouldShowJobOverviewToolbarButton;
    toolbar.jobsAreVisible = inputs_.isJobOverviewVisible;
    toolbar.inspectorIsVisible = inputs_.isInspectorVisible;
    toolbar.setJobsButtonShown(toolbar.shouldShowJobs);
    toolbar.refreshPanelButtons();
    toolbar.applySearchText(inputs_.searchText);
    toolbar.applyMainWorkspaceWidth(toolbarMainWorkspaceWidth_);
    toolbar.scheduleSearchPresentationCommit();
}

// MARK: panel geometry

std::optional<ScreenRect> WindowConfigurator::Coordinator::targetFrame(const WindowPanelGeometry& g) const {
    // Empty until a base frame has been captured or restored. The target is built from that
    // panel-free base and not from the current frame, so opening and closing panels repeatedly
    // does not add up rounding or clamping errors.
    if (!window_ || !baseFrameSize_ || !baseTopLeft_) return std::nullopt;
    ScreenRect frame = Rules::panelFrame(baseTopLeft_->first, baseTopLeft_->second, *baseFrameSize_,
                                         baseMinContentSize_, g, chrome());
    if (const auto visible = screenVisibleFrame()) frame = Rules::clampFrameToVisibleFrame(frame, *visible);
    return frame;
}

// The entry point for panel changes, called again whenever a blocker is lifted or a transaction
// ends. It decides whether to wait, retarget, report the end or schedule a commit.
void WindowConfigurator::Coordinator::reconcilePanelGeometry() {
    if (!window_) return;
    // Notes a new wish once per changed geometry. reportPanelTransitionEnd() uses the flag to
    // answer the host even if nothing had to move.
    if (!lastRequestedPanelGeometry_ || *lastRequestedPanelGeometry_ != targetPanelGeometry_) {
        lastRequestedPanelGeometry_ = targetPanelGeometry_;
        if (!isInFullScreen()) panelIntentSinceLastReport_ = true;
    }
    geometryArbiter_.desired = targetPanelGeometry_;
    // The desired geometry is stored before this return, so finishStartupBarrier() picks it up
    // when it reconciles.
    if (isStartupBarrierActive()) return;
    // In full screen the panels do not change the frame, so no commit is scheduled and just the
    // toolbar's reserve follows the trailing panel.
    if (isInFullScreen()) {
        geometryCommitScheduler_.cancel();
        if (geometryArbiter_.blockers.contains(Blocker::fullScreenTransition)) return;
        toolbarController_.setFullScreenReserveIntent(targetPanelGeometry_.trailingWidth, false);
        return;
    }
    if (geometryArbiter_.inFlight) {
        // An animation already heading for the wanted panels runs on.
        if (geometryArbiter_.inFlight->to == geometryArbiter_.desired) return;
        geometryCommitScheduler_.cancel();
        // Interrupting for a retarget leads through settleInterruptedTransaction() back into this
        // method, now with nothing in flight, and the new commit is scheduled there.
        interruptPanelAnimation(PanelAnimationInterruption::retarget);
        return;
    }
    if (geometryArbiter_.desired == geometryArbiter_.committed && !panelFrameReconciliationIsPending_) {
        // A commit that is still scheduled finds the same equality in applyPanelGeometry() and
        // reports the end itself.
        if (geometryCommitScheduler_.isPending()) return;
        reportPanelTransitionEnd();
        syncToolbar();
        return;
    }
    // Scheduled so that changes made close together can end in one transition. Full screen is
    // tested again because it may have begun before the commit runs.
    geometryCommitScheduler_.schedule([this] {
        if (!isInFullScreen()) applyPanelGeometry();
    });
}

void WindowConfigurator::Coordinator::applyPanelGeometry() {
    if (!window_ || isInFullScreen() || geometryArbiter_.inFlight) return;
    // The wish can return to the committed panels while the commit waits, as when a panel is
    // opened and closed again at once.
    if (geometryArbiter_.desired == geometryArbiter_.committed && !panelFrameReconciliationIsPending_) {
        if (!geometryCommitScheduler_.isPending()) {
            reportPanelTransitionEnd();
            syncToolbar();
        }
        return;
    }
    const auto unrounded = targetFrame(geometryArbiter_.desired);
    // An implausible target is dropped before a transaction begins. The desired and committed
    // panels still differ, so a later reconciliation tries again.
    if (!unrounded || !Rules::isPlausibleWindowFrame(*unrounded, displays())) return;
    const ScreenRect target = pixelRoundedFrame(*unrounded);
    const auto transaction = geometryArbiter_.beginTransaction(panelFrameReconciliationIsPending_);
    if (!transaction) return;
    // Cleared only after a transaction has begun, so a refusal above leaves the reconciliation
    // due.
    panelFrameReconciliationIsPending_ = false;
    // During the animation the minimum follows the smaller value in both fields. Opening a
    // trailing panel from 0 to 280 counts 0 for now; counting 280 would make Qt widen the window
    // ahead of the animation.
    minimumPanelGeometry_ = Rules::fieldwiseMinimum(transaction->from, transaction->to);
    if (!panelTransitionWasReported_) {
        panelTransitionWasReported_ = true;
        schedulePanelReport();
    }
    updateMinimumSize();
    // Asked for before the animation starts, so the reserve can move in step with the window's
    // width.
    auto reserve = toolbarController_.coordinatedReserveFrame(target.width);
    const auto current = currentFrame();
    const bool alreadyThere = current && Rules::framesMatchWithinPixel(*current, target, backingScale());
    // Nothing is animated when motion is reduced, or when the window stands at its target and the
    // reserve has nothing to do. A reserve change alone still gets the full duration.
    const double duration = reduceMotion_ || (alreadyThere && !reserve) ? 0 : Rules::panelAnimationDuration;
    // Held until finishPanelAnimation(), so the resizes in between are not taken for the user's.
    const auto token = programmaticFrameMutations_.begin();
    activePanelFrameMutationToken_ = token;
    pendingPanelAnimationInterruption_.reset();
    const std::uint64_t generation = adoptionGeneration_;
    std::vector<MainWindowCoordinatedFrameSinkTransition> coordinated;
    if (reserve) coordinated.push_back(*reserve);
    auto sink = std::make_shared<ConfiguredWindowSink>(
        *this, [this](const ScreenRect& frame, bool display) { setFrame(frame, display); });
    QPointer<Coordinator> weakSelf(this);
    const auto inFlight = *transaction;
    frameDriver_->animateTransition(sink, asQRect(target), std::move(coordinated), duration,
                                    [weakSelf, inFlight, target, token, generation](MainWindowFrameTransitionResult r) {
                                        if (weakSelf)
                                            weakSelf->finishPanelAnimation(inFlight, target, token, generation, r);
                                    });
}

void WindowConfigurator::Coordinator::finishPanelAnimation(const WindowPanelGeometryArbiter::Transaction& transaction,
                                                           const ScreenRect& target,
                                                           MainWindowProgrammaticFrameMutationRegistry::Token token,
                                                           std::uint64_t generation,
                                                           MainWindowFrameTransitionResult result) {
    // Ended ahead of the early returns. A token left open would make later resizes by the user
    // count as the program's.
    programmaticFrameMutations_.end(token);
    if (activePanelFrameMutationToken_ == token) activePanelFrameMutationToken_.reset();
    const auto reason = pendingPanelAnimationInterruption_;
    pendingPanelAnimationInterruption_.reset();
    // Stops a completion that belongs to a replaced window or to an older transaction.
    if (!window_ || adoptionGeneration_ != generation || !geometryArbiter_.inFlight ||
        geometryArbiter_.inFlight->id != transaction.id)
        return;
    if (result == MainWindowFrameTransitionResult::stopped) {
        // The abort comes first, because settling may reconcile and must find nothing in flight.
        // Without a recorded reason the stop counts as a retarget, which tries again.
        geometryArbiter_.abortTransaction();
        settleInterruptedTransaction(reason.value_or(PanelAnimationInterruption::retarget));
        return;
    }
    toolbarController_.requestCoordinatedReserveCommit(target.width, false);
    commitPanelTransaction(transaction, target);
}

void WindowConfigurator::Coordinator::commitPanelTransaction(
    const WindowPanelGeometryArbiter::Transaction& transaction, const ScreenRect& target) {
    if (isInFullScreen() || geometryArbiter_.blockers.contains(Blocker::fullScreenTransition) || !window_ ||
        !geometryArbiter_.inFlight || geometryArbiter_.inFlight->id != transaction.id)
        return;
    // The driver's success says nothing about where the window ended up. The real frame is
    // compared, since the window manager or a size limit may have changed it.
    const auto current = currentFrame();
    if (!current || !Rules::framesMatchWithinPixel(*current, target, backingScale())) {
        rebaseClampedFrame(transaction, target);
        return;
    }
    // The reached panels now count towards the minimum, where the animation had used the smaller
    // of both geometries.
    minimumPanelGeometry_ = transaction.to;
    updateMinimumSize();
    // The transaction is still in flight, so growth is skipped and an immediate repair would be
    // refused and marked as pending. completeInFlight() makes up what was marked.
    performMaintenance();
    syncToolbar();
    if (geometryArbiter_.inFlight && geometryArbiter_.inFlight->id == transaction.id) completeInFlight();
}

void WindowConfigurator::Coordinator::completeInFlight() {
    // Has to come first, because runPendingMaintenance() does nothing while a transaction is in
    // flight.
    geometryArbiter_.completeTransaction();
    runPendingMaintenance();
    if (geometryArbiter_.desired == geometryArbiter_.committed && !panelFrameReconciliationIsPending_) {
        if (!geometryArbiter_.inFlight && !geometryCommitScheduler_.isPending()) {
            reportPanelTransitionEnd();
            syncToolbar();
        }
    } else {
        // A new wish or a reconciliation that became due during the transaction starts the cycle
        // again.
        reconcilePanelGeometry();
    }
}

void WindowConfigurator::Coordinator::rebaseClampedFrame(const WindowPanelGeometryArbiter::Transaction& transaction,
                                                         const ScreenRect& target) {
    // Accepts the frame the window really got instead of insisting on the target. If 1180 was
    // requested but 1100 came out with a trailing panel of 280, the base width becomes 1100 - 280
    // = 820, and later transitions start from there.
    if (!geometryArbiter_.inFlight || geometryArbiter_.inFlight->id != transaction.id) return;
    minimumPanelGeometry_ = transaction.to;
    updateMinimumSize();
    const auto current = currentFrame();
    if (!current) return;
    const ScreenRect realized = pixelRoundedFrame(*current);
    const std::string detail = "id=" + std::to_string(transaction.id) + " requested=" + AuxiliaryWindowPlacement::savedFrameString(asQRect(target)) +
                               " realized=" + AuxiliaryWindowPlacement::savedFrameString(asQRect(realized));
    std::string message = panelFrameFaultFormat;
    // The format must contain %s: without it find() returns npos and replace() throws.
    message.replace(message.find("%s"), 2, detail);
    Logger("app").fault(message);
    setBaseFrame(realized, transaction.to);
    saveBaseFrame();
    syncToolbar();
    if (geometryArbiter_.inFlight && geometryArbiter_.inFlight->id == transaction.id) completeInFlight();
}

// Returns true if the driver had an animation to stop, whose completion then does the settling.
// Otherwise leftovers of a transaction are settled here, with the same reason.
bool WindowConfigurator::Coordinator::interruptPanelAnimation(PanelAnimationInterruption reason) {
    // Stored before the driver is interrupted, because finishPanelAnimation() reads it from there.
    pendingPanelAnimationInterruption_ = reason;
    if (frameDriver_->interrupt()) return true;
    pendingPanelAnimationInterruption_.reset();
    if (activePanelFrameMutationToken_) {
        programmaticFrameMutations_.end(*activePanelFrameMutationToken_);
        activePanelFrameMutationToken_.reset();
    }
    if (geometryArbiter_.inFlight) {
        geometryArbiter_.abortTransaction();
        settleInterruptedTransaction(reason);
    }
    return false;
}

void WindowConfigurator::Coordinator::settleInterruptedTransaction(PanelAnimationInterruption reason) {
    // The aborted target no longer counts, so the minimum goes back to the panels last committed.
    minimumPanelGeometry_ = geometryArbiter_.committed;
    switch (reason) {
        case PanelAnimationInterruption::retarget:
            // The window has stopped between two frames. Without this mark, a wish that equals the
            // committed panels would count as done and leave it there.
            panelFrameReconciliationIsPending_ = true;
            if (!panelTransitionWasReported_) {
                panelTransitionWasReported_ = true;
                schedulePanelReport();
            }
            reconcilePanelGeometry();
            // Returns before the report below, because for the host the transition goes on.
            return;
        // The size the user drags to becomes the new base, so there is no old frame to go back to.
        case PanelAnimationInterruption::userLiveResize:
            break;
        case PanelAnimationInterruption::systemOwnershipTransfer:
            // The frame still owed is caught up once the window has left full screen.
            panelFrameReconciliationIsPending_ = true;
            break;
        case PanelAnimationInterruption::detachment:
            panelFrameReconciliationIsPending_ = false;
            break;
    }
    if (panelTransitionWasReported_) {
        panelTransitionWasReported_ = false;
        schedulePanelReport();
    }
}

// Takes the panels off the frame: 1180 x 800 with a trailing panel of 280 and a bottom panel of
// 200 gives a base of 900 x 600. Both sides stay at 1 or more. With y growing upwards, maxY is the
// top edge, which stays put when panels open.
void WindowConfigurator::Coordinator::setBaseFrame(const ScreenRect& frame, const WindowPanelGeometry& panels) {
    baseFrameSize_ = ScreenSize{std::max(1.0, frame.width - panels.trailingWidth),
                                std::max(1.0, frame.height - panels.bottomHeight)};
    baseTopLeft_ = std::make_pair(frame.minX(), frame.maxY());
}

// The geometry passed in must describe the panels the current frame contains; otherwise panel
// space ends up in the base or is missing from it.
void WindowConfigurator::Coordinator::captureBaseFrame(const WindowPanelGeometry& g, bool save) {
    if (isInFullScreen() || !window_) return;
    const auto frame = currentFrame();
    if (!frame) return;
    setBaseFrame(*frame, g);
    if (save) saveBaseFrame();
}

// Leaves the base size alone. Deriving it again after a move could shrink it if the frame was
// clamped to the screen with its panels open.
void WindowConfigurator::Coordinator::captureBaseTopLeft(bool save) {
    if (isInFullScreen() || !window_) return;
    const auto frame = currentFrame();
    if (!frame) return;
    baseTopLeft_ = std::make_pair(frame->minX(), frame->maxY());
    if (save) saveBaseFrame();
}

// MARK: user resizing and moving

void WindowConfigurator::Coordinator::windowWillStartLiveResize() {
    if (geometryArbiter_.blockers.contains(Blocker::fullScreenTransition) || isInFullScreen()) return;
    // Set before the steps below, so a frame change they might lead to is refused by
    // applyImmediateFrame() and put off.
    geometryArbiter_.blockers.insert(Blocker::userLiveResize);
    geometryCommitScheduler_.cancel();
    startupCommitScheduler_.cancel();
    toolbarController_.cancelReserveCommit();
    toolbarController_.cancelSearchPresentationAndFocusWork();
    interruptPanelAnimation(PanelAnimationInterruption::userLiveResize);
    // Cancelled a second time in case the interruption has scheduled a commit again.
    geometryCommitScheduler_.cancel();
    // A resize by the user ends startup at once, so the stored frame is not forced on them. The
    // window has to be presented here, because finishStartupBarrier() does nothing once the
    // blocker is gone.
    if (isStartupBarrierActive()) {
        startupCommitScheduler_.cancel();
        geometryArbiter_.blockers.erase(Blocker::startup);
        presentWindow();
    }
}

void WindowConfigurator::Coordinator::windowDidResize() {
    windowDidUpdate();
    if (programmaticFrameMutations_.isActive() || isInFullScreen()) return;
    // Updates the base in memory during the drag. Writing it to the settings waits for
    // windowDidEndLiveResize().
    if (isUserLiveResizeActive() && !geometryArbiter_.inFlight) captureBaseFrame(geometryArbiter_.desired, false);
}

void WindowConfigurator::Coordinator::windowDidEndLiveResize() {
    if (programmaticFrameMutations_.isActive() || !isUserLiveResizeActive()) return;
    // Full screen began during the drag. The frame now belongs to the screen and must not become
    // the base, so just the blocker goes and the toolbar is told.
    if (isInFullScreen()) {
        geometryArbiter_.blockers.erase(Blocker::userLiveResize);
        toolbarController_.liveResizeDidEnd();
        updateMinimumSize();
        return;
    }
    // The base is captured before the blocker is lifted, since the reconciliation below builds its
    // target from it.
    captureBaseFrame(geometryArbiter_.desired, true);
    geometryArbiter_.blockers.erase(Blocker::userLiveResize);
    toolbarController_.liveResizeDidEnd();
    performMaintenance();
    runPendingMaintenance();
    reconcilePanelGeometry();
}

void WindowConfigurator::Coordinator::windowDidMove() {
    if (isInFullScreen()) return;
    if (!isStartupBarrierActive()) {
        // In a panel transition or a drag the corner may belong to an intermediate frame, so it is
        // captured just from a settled window.
        if (!isPanelGeometryUnsettled() && !isUserLiveResizeActive()) captureBaseTopLeft(true);
        return;
    }
    // A move during startup suggests that the window has been placed anew, so the stored frame is
    // checked again.
    startupCommitScheduler_.schedule([this] { runStartupPass(); });
}

// MARK: startup barrier

void WindowConfigurator::Coordinator::runStartupPass() {
    // Normally runs twice: the first pass restores the frame, the second corrects what has changed
    // since then and lifts the barrier. Passes scheduled by a move count towards the same two.
    if (!isStartupBarrierActive() || !window_) return;
    restoreStartupFrame();
    performMaintenance();
    if (startupBarrierPass_ > 0) {
        finishStartupBarrier(true);
        return;
    }
    startupBarrierPass_ = 1;
    // Tested again because restoring the frame can cause a resize that counts as the user's and
    // lifts the barrier.
    if (isStartupBarrierActive()) startupCommitScheduler_.schedule([this] { runStartupPass(); });
}

void WindowConfigurator::Coordinator::restoreStartupFrame() {
    if (isInFullScreen() || !window_) return;
    const auto frame = currentFrame();
    if (!frame) return;
    // The committed panels and not the desired ones: the startup frame is set first, and
    // finishStartupBarrier() then opens the wanted panels through an ordinary transition.
    const WindowPanelGeometry c = geometryArbiter_.committed;
    const auto stored = restoreBaseFrame();
    std::optional<ScreenRect> fallback = screenVisibleFrame();
    if (!fallback)
        if (QScreen* primary = QGuiApplication::primaryScreen()) fallback = toUp(QRectF(primary->availableGeometry()));
    if (!stored) {
        // The window's own first frame still has to fit the screen: on a small
        // or highly scaled screen the default size is taller than it.
        ScreenRect fitted = *frame;
        if (const auto visible = Rules::bestVisibleFrame(fitted, displays(), fallback))
            fitted = Rules::clampFrameToVisibleFrame(fitted, *visible);
        setBaseFrame(fitted, c);
        if (!(fitted == *frame)) applyImmediateFrame(fitted, true);
        return;
    }
    // In the stored value y is the top edge and not the lower one, because saveBaseFrame() writes
    // baseTopLeft_ there. It must not be used as a frame without this conversion.
    ScreenRect rect = Rules::panelFrame(stored->x, stored->y, {stored->width, stored->height}, baseMinContentSize_,
                                        c, chrome());
    if (const auto visible = Rules::bestVisibleFrame(rect, displays(), fallback))
        rect = Rules::clampFrameToVisibleFrame(rect, *visible);
    setBaseFrame(rect, c);
    // On X11 the frame is not known before the window manager frames the window.
    unframedRestore_.reset();
    if (decorationOf(window_).isNull()) unframedRestore_ = rect;
    // Clamping or a larger minimum may have changed the base. It is written back if a value
    // differs by more than half a point, so rounding alone does not touch the settings.
    const auto differs = [](double a, double b) { return std::abs(a - b) > 0.5; };
    if (differs(baseFrameSize_->width, stored->width) || differs(baseFrameSize_->height, stored->height) ||
        differs(baseTopLeft_->first, stored->x) || differs(baseTopLeft_->second, stored->y))
        saveBaseFrame();
    if (!(rect == *frame)) applyImmediateFrame(rect, true);
}

bool WindowConfigurator::Coordinator::windowExceedsScreen() const {
    const auto frame = currentFrame();
    const auto visible = screenVisibleFrame();
    // Half a point is allowed for rounding: on a visible height of 1050 a frame of 1050.4 still
    // fits and one of 1051 does not.
    return frame && visible && (frame->height > visible->height + 0.5 || frame->width > visible->width + 0.5);
}

void WindowConfigurator::Coordinator::recheckOversize() {
    if (!window_ || isInFullScreen() || !windowExceedsScreen()) {
        oversizeRechecks_ = 0;
        return;
    }
    // While another change owns the frame a fit would be refused, so the timer tries again later.
    const bool held = programmaticFrameMutations_.isActive() || immediateFrameMutationIsActive_ ||
                      geometryArbiter_.inFlight || isUserLiveResizeActive();
    if (held) {
        // Bounded: a frame change that never settles must not keep a timer running for good.
        if (++oversizeRechecks_ < 40) oversizeRecheck_.start();
        return;
    }
    oversizeRechecks_ = 0;
    fitDecoratedFrame();
}

// The stored frame went to the client while the decoration was unknown: the
// window manager framed the client where it stood, so the frame came out
// larger by its decoration and its corner up and left of the stored one by
// the title bar and the border. It gets the stored frame back, corner and size.
void WindowConfigurator::Coordinator::applyRestoredFrameToDecoration() {
    const auto restored = unframedRestore_;
    // Cleared whatever comes next, so the stored frame is put back at most once.
    unframedRestore_.reset();
    if (!restored || !window_ || isInFullScreen() || isUserLiveResizeActive()) return;
    const auto frame = currentFrame();
    if (!frame || Rules::framesMatchWithinPixel(*frame, *restored, backingScale())) return;
    if (!applyImmediateFrame(*restored, true)) return;
    // The shifted frame may have been taken for the user's meanwhile.
    if (!isPanelGeometryUnsettled()) {
        setBaseFrame(*restored, geometryArbiter_.committed);
        saveBaseFrame();
    }
}

// On X11 the window manager frames a window after it is shown: a frame that
// fitted without the title bar may now reach below the screen.
void WindowConfigurator::Coordinator::fitDecoratedFrame() {
    if (isInFullScreen() || !window_ || isUserLiveResizeActive()) return;
    const auto frame = currentFrame();
    if (!frame) return;
    const auto visible = Rules::bestVisibleFrame(*frame, displays(), screenVisibleFrame());
    if (!visible) return;
    const ScreenRect fitted = Rules::clampFrameToVisibleFrame(*frame, *visible);
    // An unchanged result means that the frame fits, and nothing is touched, which also ends the
    // chain of events a new frame would cause.
    if (fitted == *frame) return;
    // A minimum counted without the decoration (the screen's whole height, say)
    // would hold the client at a size whose frame cannot fit.
    updateMinimumSize();
    if (!applyImmediateFrame(fitted, true)) {
        // Busy with another frame change: the next move or resize tries again.
        decorationFitPending_ = true;
        return;
    }
    // Captured without saving, so the stored base keeps its size for a screen on which it fits.
    if (!isPanelGeometryUnsettled()) captureBaseFrame(geometryArbiter_.committed, false);
}

// The blocker goes before the reconciliation, which would return early with it in place. The
// window is presented last, once its frame is restored and the panel change has been scheduled.
void WindowConfigurator::Coordinator::finishStartupBarrier(bool reconcile) {
    if (!isStartupBarrierActive() || !window_) return;
    startupCommitScheduler_.cancel();
    geometryArbiter_.blockers.erase(Blocker::startup);
    if (reconcile) {
        runPendingMaintenance();
        reconcilePanelGeometry();
    }
    presentWindow();
}

// Both callers lift the startup blocker first, so this is reached once per adoption. An injected
// presentWhenReady takes the place of the shared mode controller.
void WindowConfigurator::Coordinator::presentWindow() {
    if (!window_) return;
    if (environment_.presentWhenReady) {
        environment_.presentWhenReady(window_);
        return;
    }
    AppWindowModeController::shared().insertPresentationReady(window_);
    AppWindowModeController::shared().presentIfReady(window_, PrimaryWindowMode::main);
}

void WindowConfigurator::Coordinator::saveBaseFrame() {
    if (!baseFrameSize_ || !baseTopLeft_) return;
    const double width = baseFrameSize_->width;
    const double height = baseFrameSize_->height;
    // setBaseFrame() raises a vanished side to 1, so a side of 1 marks a base not worth storing.
    // The negated comparison also rejects NaN.
    if (!(width > 1) || !(height > 1)) return;
    // The size is tested at 0, 0, so the base's corner has no say in whether it is stored.
    if (!Rules::isPlausibleWindowFrame({0, 0, width, height}, displays())) return;
    const auto store = defaults();
    if (!store) return;
    // A drag moves the window in many small steps; most of them change nothing stored.
    const std::string text = Rules::formatBaseFrame(baseTopLeft_->first, baseTopLeft_->second, width, height);
    if (store->string(Rules::baseFrameKey) != text) store->set(Rules::baseFrameKey, text);
}

// Empty if there is no store, no entry or an entry the parser refuses for the present displays. At
// startup the window's own first frame is then fitted instead.
std::optional<ScreenRect> WindowConfigurator::Coordinator::restoreBaseFrame() const {
    const auto store = defaults();
    const auto stored = store ? store->string(Rules::baseFrameKey) : std::nullopt;
    if (!stored) return std::nullopt;
    return Rules::parseBaseFrame(*stored, displays());
}

// The second half of leaving full screen. The fullScreenTransition blocker stays set until here,
// so the frame is not changed before the host's windowed inputs have arrived.
void WindowConfigurator::Coordinator::adoptWindowedWorkspaceAfterFullScreenExit() {
    if (window_ && !window_->isFullScreen()) {
        geometryCommitScheduler_.cancel();
        geometryArbiter_.blockers.erase(Blocker::fullScreenTransition);
        geometryArbiter_.blockers.erase(Blocker::nativeFullScreen);
        geometryArbiter_.desired = targetPanelGeometry_;
        // A window that started in full screen skipped restoreStartupFrame() and has no base yet.
        // The stored one is used, or else the current frame less the target panels.
        if (!baseFrameSize_ || !baseTopLeft_) {
            if (const auto stored = restoreBaseFrame()) {
                baseFrameSize_ = ScreenSize{stored->width, stored->height};
                baseTopLeft_ = std::make_pair(stored->x, stored->y);
            } else {
                captureBaseFrame(targetPanelGeometry_, false);
            }
        }
        const auto& desired = geometryArbiter_.desired;
        const auto& committed = geometryArbiter_.committed;
        // As in applyPanelGeometry(), the smaller values count until the panels have been
        // committed.
        minimumPanelGeometry_ = Rules::fieldwiseMinimum(desired, committed);
        updateMinimumSize();
        if (desired != committed || panelFrameReconciliationIsPending_) {
            if (!panelTransitionWasReported_) {
                panelTransitionWasReported_ = true;
                schedulePanelReport();
            }
            reconcilePanelGeometry();
        } else {
            minimumPanelGeometry_ = committed;
            if (!geometryArbiter_.inFlight && !geometryCommitScheduler_.isPending()) {
                reportPanelTransitionEnd();
                syncToolbar();
            }
        }
        return;
    }
    // The window is full screen again or gone, so the transition announced on the exit is taken
    // back.
    if (panelTransitionWasReported_) {
        panelTransitionWasReported_ = false;
        schedulePanelReport();
    }
}

// A commit that is merely scheduled counts as unsettled, because capturing the base before it runs
// could mix old and new panels. In full screen the answer is false, since no panel transition runs
// there.
bool WindowConfigurator::Coordinator::isPanelGeometryUnsettled() const {
    if (isInFullScreen()) return false;
    if (geometryCommitScheduler_.isPending()) return true;
    if (geometryArbiter_.inFlight || immediateFrameMutationIsActive_ ||
        geometryArbiter_.desired != geometryArbiter_.committed)
        return true;
    return panelFrameReconciliationIsPending_;
}

// The answer the toolbar gets through its geometry activity. The blockers are added because the
// frame can change during these phases even when the panels are settled.
bool WindowConfigurator::Coordinator::isWindowGeometryTransitionActive() const {
    const auto& blockers = geometryArbiter_.blockers;
    return isPanelGeometryUnsettled() || blockers.contains(Blocker::startup) ||
           blockers.contains(Blocker::userLiveResize) || blockers.contains(Blocker::fullScreenTransition);
}

// MARK: size limits and upkeep

ScreenSize WindowConfigurator::Coordinator::wantedMinimumFrameSize() const {
    // A full-screen window does not grow for its panels, so they do not count there.
    const WindowPanelGeometry panels = isInFullScreen() ? WindowPanelGeometry{} : minimumPanelGeometry_;
    const ScreenSize chromeSize = chrome();
    const ScreenSize content = Rules::screenCappedMinimumContentSize(
        baseMinContentSize_, {panels.trailingWidth, panels.bottomHeight}, screenVisibleFrame(), chromeSize);
    // The limit applies to the content, so the chrome is added afterwards: content of 1080 x 500
    // with chrome of 2 x 80 needs a frame of 1082 x 580.
    return {content.width + chromeSize.width, content.height + chromeSize.height};
}

void WindowConfigurator::Coordinator::updateMinimumSize() {
    const auto& blockers = geometryArbiter_.blockers;
    // The minimum stays as it is during a drag or a full-screen transition. The handlers that end
    // these phases call this method again.
    if (isInFullScreen() || blockers.contains(Blocker::userLiveResize) ||
        blockers.contains(Blocker::fullScreenTransition) || !window_ || !(baseMinContentSize_.width > 0))
        return;
    windowDidUpdate();
    const ScreenSize wanted = wantedMinimumFrameSize();
    const ScreenSize current = minimumFrameSize();
    // A difference of up to half a point is rounding and does not justify another
    // setMinimumSize(), which can trigger layout and resize events.
    if (std::abs(wanted.width - current.width) <= 0.5 && std::abs(wanted.height - current.height) <= 0.5) return;
    const QMargins decoration = decorationOf(window_);
    // Rounded up so that the result does not fall below the wanted size: 580.2 becomes 581, and a
    // decoration of 30 + 1 leaves a client minimum of 550.
    const QSize minimum(std::max(0, static_cast<int>(std::ceil(wanted.width)) - decoration.left() - decoration.right()),
                        std::max(0, static_cast<int>(std::ceil(wanted.height)) - decoration.top() - decoration.bottom()));
    // Qt grows a smaller window at once; that growth is the program's own.
    const QSize grown = window_->size().expandedTo(minimum);
    const auto token = programmaticFrameMutations_.begin();
    // Remembered beforehand because the resize can arrive inside setMinimumSize() or after the
    // token has ended.
    if (grown != window_->size()) requestedFrames_.rememberSize(grown);
    window_->setMinimumSize(minimum);
    programmaticFrameMutations_.end(token);
}

void WindowConfigurator::Coordinator::growToMinimumSize() {
    if (isInFullScreen() || !window_ || !(baseMinContentSize_.width > 0)) return;
    const ScreenSize minimum = wantedMinimumFrameSize();
    const auto frame = currentFrame();
    if (!frame) return;
    ScreenRect grown = *frame;
    bool changed = false;
    if (grown.width < minimum.width) {
        grown.width = minimum.width;
        changed = true;
    }
    if (grown.height < minimum.height) {
        // The window grows downwards, so its top edge is kept and y is lowered: with the top at
        // 900, growing from 400 to 500 moves y from 500 to 400.
        const double top = grown.maxY();
        grown.height = minimum.height;
        grown.y = top - minimum.height;
        changed = true;
    }
    if (!changed) return;
    // The clamp is applied after growing, since the larger frame may reach past the screen's edge.
    if (const auto visible = screenVisibleFrame()) grown = Rules::clampFrameToVisibleFrame(grown, *visible);
    applyImmediateFrame(grown, true);
}

// Raises width and height separately: 1000 x 700 against a minimum of 1082 x 580 becomes 1082 x
// 700. In full screen, or without a window, the proposal is returned unchanged.
QSizeF WindowConfigurator::Coordinator::constrainedResizeSize(QSizeF proposed) const {
    if (!window_ || isInFullScreen()) return proposed;
    const ScreenSize minimum = wantedMinimumFrameSize();
    return QSizeF(std::max(proposed.width(), minimum.width), std::max(proposed.height(), minimum.height));
}

bool WindowConfigurator::Coordinator::applyImmediateFrame(const ScreenRect& frame, bool display) {
    if (isInFullScreen()) return false;
    const auto& arbiter = geometryArbiter_;
    // Just one frame change may own the window at a time. Startup is exempt from the panel
    // comparison, because the desired panels wait behind the barrier while the stored frame is
    // set.
    const bool allowed = window_ && !arbiter.inFlight && !geometryCommitScheduler_.isPending() &&
                         (arbiter.desired == arbiter.committed || arbiter.blockers.contains(Blocker::startup)) &&
                         !panelFrameReconciliationIsPending_ && !immediateFrameMutationIsActive_ &&
                         !arbiter.blockers.contains(Blocker::userLiveResize) &&
                         !arbiter.blockers.contains(Blocker::fullScreenTransition) &&
                         !arbiter.blockers.contains(Blocker::nativeFullScreen);
    if (!allowed) {
        // A refusal is not lost: runPendingMaintenance() checks the frame again once the window
        // has settled. A call in full screen returns earlier and leaves no such mark.
        maintenanceIsPending_ = true;
        return false;
    }
    const ScreenRect target = pixelRoundedFrame(frame);
    const double scale = backingScale();
    if (const auto current = currentFrame(); current && Rules::framesMatchWithinPixel(*current, target, scale))
        return true;
    // Makes resizeIsProgrammatic() accept whatever size comes back, and refuses a nested call made
    // from an event during the change.
    immediateFrameMutationIsActive_ = true;
    const auto token = programmaticFrameMutations_.begin();
    ConfiguredWindowSink sink(*this, [this](const ScreenRect& r, bool d) { setFrame(r, d); });
    frameDriver_->setFrameImmediately(sink, display, asQRect(target));
    programmaticFrameMutations_.end(token);
    // Read back because the window may not have accepted the request. The result says whether the
    // target was met to within a pixel.
    const auto now = currentFrame();
    const bool reached = now && Rules::framesMatchWithinPixel(*now, target, scale);
    immediateFrameMutationIsActive_ = false;
    return reached;
}

void WindowConfigurator::Coordinator::performMaintenance() {
    // A misplaced frame is repaired first, then the limits are set and the window is grown to
    // them, so growth starts from a plausible frame.
    repairImplausibleFrame();
    updateMinimumSize();
    if (!geometryArbiter_.inFlight && !immediateFrameMutationIsActive_ && !isInFullScreen()) growToMinimumSize();
}

void WindowConfigurator::Coordinator::runPendingMaintenance() {
    const auto& arbiter = geometryArbiter_;
    // These conditions correspond to those under which applyImmediateFrame() refuses. Running
    // earlier would just mark the work as pending again.
    if (!maintenanceIsPending_ || arbiter.inFlight || geometryCommitScheduler_.isPending() ||
        arbiter.desired != arbiter.committed || panelFrameReconciliationIsPending_ || immediateFrameMutationIsActive_ ||
        isInFullScreen() || arbiter.blockers.contains(Blocker::userLiveResize) ||
        arbiter.blockers.contains(Blocker::fullScreenTransition))
        return;
    // Cleared before the steps below, so a refusal in one of them sets it again.
    maintenanceIsPending_ = false;
    repairImplausibleFrame();
    updateMinimumSize();
    growToMinimumSize();
    keepTitlebarOnScreen();
}

void WindowConfigurator::Coordinator::repairImplausibleFrame() {
    if (isInFullScreen() || !window_) return;
    const auto frame = currentFrame();
    if (!frame || Rules::isPlausibleWindowFrame(*frame, displays())) return;
    // The replacement comes from the base and the committed panels, not from the implausible frame
    // itself. Without a base nothing is changed.
    if (const auto target = targetFrame(geometryArbiter_.committed)) applyImmediateFrame(*target, true);
}

void WindowConfigurator::Coordinator::keepTitlebarOnScreen() {
    if (isInFullScreen() || !window_) return;
    // Prefers the window's own screen, then the primary one, then the first in the list, since a
    // screen may just have been removed.
    QScreen* reference = window_->screen();
    if (!reference) reference = QGuiApplication::primaryScreen();
    if (!reference && !QGuiApplication::screens().isEmpty()) reference = QGuiApplication::screens().front();
    if (!reference) return;
    const auto frame = currentFrame();
    if (!frame) return;
    const double titlebarHeight = std::max(1.0, chrome().height);
    // The top part of the frame, as high as the chrome: a frame from y 200 to 800 with chrome of
    // 80 gives a strip from 720 to 800.
    const ScreenRect strip{frame->x, frame->maxY() - titlebarHeight, frame->width, titlebarHeight};
    bool onScreen = false;
    // Overlap with one display is enough, even a partial one, so a window may hang over an edge
    // without being pulled back.
    for (const auto& display : displays()) onScreen = onScreen || overlaps(strip, display.visibleFrame);
    if (!onScreen) {
        const ScreenRect clamped =
            Rules::clampFrameToVisibleFrame(*frame, toUp(QRectF(reference->availableGeometry())));
        if (!(clamped == *frame)) applyImmediateFrame(clamped, true);
    }
    // The settled frame is captured and saved whether or not it had to be moved.
    if (!isPanelGeometryUnsettled()) captureBaseFrame(geometryArbiter_.committed, true);
    performMaintenance();
}

void WindowConfigurator::Coordinator::screenConfigurationDidChange() { keepTitlebarOnScreen(); }

void WindowConfigurator::Coordinator::applicationDidBecomeActive() {
    repairImplausibleFrame();
    performMaintenance();
}

// What the content could take up on this screen: a visible area of 1920 x 1050 less chrome of 2 x
// 80 gives 1918 x 970. Empty in full screen, so no size is reported from there.
std::optional<QSizeF> WindowConfigurator::Coordinator::availableContentSize() const {
    if (isInFullScreen() || geometryArbiter_.blockers.contains(Blocker::fullScreenTransition) || !window_) return {};
    const auto visible = screenVisibleFrame();
    if (!visible) return std::nullopt;
    const ScreenSize chromeSize = chrome();
    return QSizeF(std::max(1.0, visible->width - chromeSize.width), std::max(1.0, visible->height - chromeSize.height));
}

bool WindowConfigurator::Coordinator::windowExceedsScreenHeight() const {
    const auto& blockers = geometryArbiter_.blockers;
    if (isInFullScreen() || blockers.contains(Blocker::startup) || blockers.contains(Blocker::userLiveResize) ||
        blockers.contains(Blocker::fullScreenTransition) || !window_ || !baseFrameSize_)
        return false;
    const auto visible = screenVisibleFrame();
    const auto frame = currentFrame();
    if (!visible || !frame) return false;
    // True if the base alone fits but the frame does not: a base height of 700 with a bottom panel
    // of 400 makes 1100 on a visible height of 1050. A base that is itself too tall gives false,
    // which avoids a reconciliation that could not cure it.
    return baseFrameSize_->height <= visible->height && frame->height > visible->height;
}

void WindowConfigurator::Coordinator::windowDidUpdate() {
    // Runs on moves and resizes, so it just compares and leaves the report to the scheduler,
    // outside the event.
    const auto available = availableContentSize();
    if ((available && (!lastAvailableContentSize_ || *available != *lastAvailableContentSize_)) ||
        windowExceedsScreenHeight())
        screenCapacityReportScheduler_.schedule([this] { reportAvailableContentSize(); });
}

void WindowConfigurator::Coordinator::reportAvailableContentSize() {
    const auto available = availableContentSize();
    if (!available) return;
    if (!lastAvailableContentSize_ || *available != *lastAvailableContentSize_) {
        // Stored before the host is called. If the host answers with an update, the same size is
        // not reported a second time.
        lastAvailableContentSize_ = available;
        if (inputs_.onAvailableContentSizeChange) inputs_.onAvailableContentSizeChange(*available);
    }
    if (windowExceedsScreenHeight()) {
        // The panels have not changed, so without this mark the reconciliation would find nothing
        // to do. Its target is clamped to the screen's height.
        panelFrameReconciliationIsPending_ = true;
        reconcilePanelGeometry();
    }
}

// MARK: full screen

void WindowConfigurator::Coordinator::setNativeFullScreen(bool fullScreen) {
    // The blocker is set before the early return, because adoptWindow() sets the flag without it.
    // The host is told just when the flag changes, so the calls at the start and end of an entry
    // give one notice.
    if (fullScreen) {
        geometryArbiter_.blockers.insert(Blocker::nativeFullScreen);
    } else {
        geometryArbiter_.blockers.erase(Blocker::nativeFullScreen);
    }
    if (isNativeFullScreen_ == fullScreen) return;
    isNativeFullScreen_ = fullScreen;
    syncToolbar();
    if (inputs_.onNativeFullScreenChange) inputs_.onNativeFullScreenChange(fullScreen);
}

void WindowConfigurator::Coordinator::windowWillEnterFullScreen() {
    geometryCommitScheduler_.cancel();
    awaitingFreshWindowedWorkspaceAfterFullScreenExit_ = false;
    // Set before the interruption, so that settling it cannot start another panel change.
    geometryArbiter_.blockers.insert(Blocker::fullScreenTransition);
    interruptPanelAnimation(PanelAnimationInterruption::systemOwnershipTransfer);
    geometryCommitScheduler_.cancel();
    // Has an effect if the interruption did not already report the end, or if a new panel wish is
    // still unanswered.
    reportPanelTransitionEnd();
    toolbarController_.titlebarTransitionWillBegin();
    // Set at the start of the transition, so isInFullScreen() holds back frame changes from here
    // on.
    setNativeFullScreen(true);
    updateMinimumSize();
}

void WindowConfigurator::Coordinator::windowDidEnterFullScreen() {
    // Lifted before the reserve is set, so the toolbar no longer sees a geometry transition from
    // this blocker.
    geometryArbiter_.blockers.erase(Blocker::fullScreenTransition);
    syncToolbar();
    setNativeFullScreen(true);
    toolbarController_.setFullScreenReserveIntent(targetPanelGeometry_.trailingWidth, true);
    toolbarController_.restoreSearchFocusAfterTitlebarTransition();
    updateMinimumSize();
}

void WindowConfigurator::Coordinator::windowWillExitFullScreen() {
    // isNativeFullScreen_ stays set here, so the window still counts as full screen until
    // windowDidExitFullScreen(), even if Qt already reports a windowed state.
    geometryArbiter_.blockers.insert(Blocker::fullScreenTransition);
    geometryCommitScheduler_.cancel();
    awaitingFreshWindowedWorkspaceAfterFullScreenExit_ = false;
    interruptPanelAnimation(PanelAnimationInterruption::systemOwnershipTransfer);
    toolbarController_.titlebarTransitionWillBegin();
}

void WindowConfigurator::Coordinator::windowDidExitFullScreen() {
    // Reports a panel transition as under way, because the panels are still to be fitted to the
    // windowed frame. adoptWindowedWorkspaceAfterFullScreenExit() or the transition it starts ends
    // it.
    if (!panelTransitionWasReported_) {
        panelTransitionWasReported_ = true;
        schedulePanelReport();
    }
    awaitingFreshWindowedWorkspaceAfterFullScreenExit_ = true;
    // The other blocker, fullScreenTransition, stays until the workspace has been adopted.
    geometryArbiter_.blockers.erase(Blocker::nativeFullScreen);
    if (isNativeFullScreen_) {
        isNativeFullScreen_ = false;
        syncToolbar();
        if (inputs_.onNativeFullScreenChange) inputs_.onNativeFullScreenChange(false);
    }
    // A commit still waiting may carry a width meant for full screen, so it is cancelled before
    // the windowed one is requested.
    toolbarController_.cancelReserveCommit();
    toolbarController_.restoreSearchFocusAfterTitlebarTransition();
    toolbarController_.requestWindowedReserveCommit(false);
    // The next view update takes the windowed workspace over; without a host
    // update pending, the stored inputs make one.
    QPointer<Coordinator> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            // The flag is tested on delivery: if the host has sent an update in between, that one
            // has done the work and this does nothing.
            if (self && self->awaitingFreshWindowedWorkspaceAfterFullScreenExit_) self->update(self->inputs_);
        },
        Qt::QueuedConnection);
}

// The window is still full screen, so the state from before the attempt is put back: the
// transition blocker goes, the full-screen blocker is confirmed and the reserve is set again with
// force.
void WindowConfigurator::Coordinator::windowDidFailToExitFullScreen() {
    awaitingFreshWindowedWorkspaceAfterFullScreenExit_ = false;
    geometryArbiter_.blockers.erase(Blocker::fullScreenTransition);
    syncToolbar();
    setNativeFullScreen(true);
    toolbarController_.titlebarTransitionDidEnd();
    toolbarController_.setFullScreenReserveIntent(targetPanelGeometry_.trailingWidth, true);
    updateMinimumSize();
}

}  // namespace tarvello
