#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QtCore/QElapsedTimer>
#include <QtCore/QMargins>
#include <QtCore/QMetaObject>
#include <QtCore/QPoint>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSize>
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/Geometry/WindowGeometryTransaction.h"
#include "Tarvello/App/MainWindow/MainWindowFrameRules.h"
#include "Tarvello/App/MainWindow/MainWindowToolbarController.h"

#include <QtWidgets/QMainWindow>

namespace tarvello {

// The sizes and positions the program asked the window system for lately. The
// window manager answers each request late and in order, so a window that has
// moved on may for a moment be put back to an older requested frame; such an
// answer is the program's own change, never the user's. A user who drags the
// window onto a frame the program asked for moments ago goes unnoticed for
// that one step.
class RequestedFrameEchoes {
public:
    static constexpr qint64 answerWindowMilliseconds = 2000;

    void rememberSize(QSize size);
    void rememberPosition(QPoint position);
    bool isAnswerToSize(QSize size);
    bool isAnswerToPosition(QPoint position);
    void clear();

private:
    template <typename Value>
    struct Request {
        Value value;
        qint64 at;
    };
    qint64 now();
    template <typename Value>
    void remember(std::deque<Request<Value>>& requests, Value value);
    template <typename Value>
    bool answers(std::deque<Request<Value>>& requests, Value value);

    QElapsedTimer clock_;
    std::deque<Request<QSize>> sizes_;
    std::deque<Request<QPoint>> positions_;
};

// What the configurator takes from outside; empty members take the real thing.
struct WindowConfiguratorEnvironment {
    std::shared_ptr<Defaults> defaults;              // the application's store when empty
    std::function<double()> uptime;                  // the animation's clock
    std::function<void(QWidget*)> presentWhenReady;  // the mode controller's step when empty
    int liveResizeQuietMilliseconds = 200;
    int fullScreenTimeoutMilliseconds = 1000;
};

// What the main window's content hands its window: the minimum size, the open
// panels, the toolbar's state and the callbacks that report back.
struct WindowConfigurator {
    QSizeF baseMinContentSize;
    WindowPanelGeometry panelGeometry;
    double toolbarMainWorkspaceWidth = 824;
    bool reduceMotion = false;
    std::function<void(bool)> onPanelTransitionChange;
    std::function<void(bool)> onNativeFullScreenChange;
    bool shouldShowJobOverviewToolbarButton = false;
    bool isJobOverviewVisible = false;
    bool isInspectorVisible = false;
    QString searchText;
    std::function<void()> onToggleJobOverview;
    std::function<void()> onToggleInspector;
    std::function<void(const QString&)> onSearchTextChange;
    std::function<void(QSizeF)> onAvailableContentSizeChange;

    class Coordinator;
};

// Adopts the main window and from then on owns its toolbar, its panel
// geometry (the window grows from its fixed top-left corner with the open
// panels), its base frame under "window.baseFrame", its size limits and its
// full-screen tracking. Rectangles are in points with y growing upward.
class WindowConfigurator::Coordinator : public QObject, public MainWindowGeometryActivity {
public:
    enum class PanelAnimationInterruption { retarget, userLiveResize, systemOwnershipTransfer, detachment };
    using Blocker = WindowPanelGeometryArbiter::Blocker;

    using Environment = WindowConfiguratorEnvironment;

    explicit Coordinator(Environment environment = {}, QObject* parent = nullptr);
    ~Coordinator() override;

    // The representable's steps: inputs copied, the window adopted, the
    // panels reconciled.
    void update(const WindowConfigurator& inputs);
    void adoptWindow(QMainWindow* window);
    void detachFromWindow();

    // Panel geometry and base frame.
    void reconcilePanelGeometry();
    void applyPanelGeometry();
    void runStartupPass();
    void finishStartupBarrier(bool reconcile);
    void windowWillStartLiveResize();
    void windowDidResize();
    void windowDidEndLiveResize();
    void windowDidMove();
    bool interruptPanelAnimation(PanelAnimationInterruption reason);
    void adoptWindowedWorkspaceAfterFullScreenExit();
    bool isPanelGeometryUnsettled() const;
    bool isWindowGeometryTransitionActive() const override;
    std::optional<ScreenRect> targetFrame(const WindowPanelGeometry& geometry) const;
    std::optional<ScreenRect> restoreBaseFrame() const;
    void saveBaseFrame();

    // Size limits and upkeep.
    void updateMinimumSize();
    void performMaintenance();
    void runPendingMaintenance();
    bool applyImmediateFrame(const ScreenRect& frame, bool display);
    void repairImplausibleFrame();
    void growToMinimumSize();
    void keepTitlebarOnScreen();
    QSizeF constrainedResizeSize(QSizeF proposed) const;
    void windowDidUpdate();
    void screenConfigurationDidChange();
    void applicationDidBecomeActive();
    std::optional<QSizeF> availableContentSize() const;

    // Full screen.
    void windowWillEnterFullScreen();
    void windowDidEnterFullScreen();
    void windowWillExitFullScreen();
    void windowDidExitFullScreen();
    void windowDidFailToExitFullScreen();
    bool isInFullScreen() const;

    void syncToolbar();

    // Read-outs.
    QMainWindow* window() const { return window_; }
    MainWindowToolbarController& toolbarController() { return toolbarController_; }
    MainRunLoopWindowFrameAnimationDriver& frameDriver() { return *frameDriver_; }
    const WindowPanelGeometryArbiter& geometryArbiter() const { return geometryArbiter_; }
    std::optional<ScreenSize> baseFrameSize() const { return baseFrameSize_; }
    std::optional<std::pair<double, double>> baseTopLeft() const { return baseTopLeft_; }
    WindowPanelGeometry minimumPanelGeometry() const { return minimumPanelGeometry_; }
    std::uint64_t adoptionGeneration() const { return adoptionGeneration_; }
    bool maintenanceIsPending() const { return maintenanceIsPending_; }
    bool isStartupBarrierActive() const;
    bool isUserLiveResizeActive() const override;
    // The window's frame now, in points with y up.
    std::optional<ScreenRect> currentFrame() const;
    std::vector<DisplayArea> displays() const;
    ScreenSize chrome() const;
    double backingScale() const;
    ScreenSize minimumFrameSize() const;

    static constexpr const char* panelFrameFaultFormat =
        "Panel frame remained clamped after authoritative reconcile; rebasing to AppKit's realized frame: %s";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct PendingTransaction;

    void tearDown();
    // The window has settled: the mode controller may show it.
    void presentWindow();
    void deliverPanelTransitionState();
    void reportPanelTransitionEnd();
    void schedulePanelReport();
    void setNativeFullScreen(bool fullScreen);
    void finishPanelAnimation(const WindowPanelGeometryArbiter::Transaction& transaction, const ScreenRect& target,
                              MainWindowProgrammaticFrameMutationRegistry::Token token, std::uint64_t generation,
                              MainWindowFrameTransitionResult result);
    void commitPanelTransaction(const WindowPanelGeometryArbiter::Transaction& transaction, const ScreenRect& target);
    void rebaseClampedFrame(const WindowPanelGeometryArbiter::Transaction& transaction, const ScreenRect& target);
    void completeInFlight();
    void settleInterruptedTransaction(PanelAnimationInterruption reason);
    // The base frame (size without panels, top-left corner) of a frame with these panels.
    void setBaseFrame(const ScreenRect& frame, const WindowPanelGeometry& panels);
    void captureBaseFrame(const WindowPanelGeometry& geometry, bool save);
    void captureBaseTopLeft(bool save);
    void restoreStartupFrame();
    void fitDecoratedFrame();
    void noticeDecoration(bool resized);
    bool windowExceedsScreen() const;
    void reportAvailableContentSize();
    bool windowExceedsScreenHeight() const;
    std::optional<ScreenRect> screenVisibleFrame() const;
    ScreenSize wantedMinimumFrameSize() const;
    ScreenRect pixelRoundedFrame(const ScreenRect& frame) const;
    void setFrame(const ScreenRect& frame, bool display);
    bool resizeIsProgrammatic(QSize size);
    void handleResizeEvent(QSize size);
    void handleFullScreenStateChange();
    void endFullScreenTransition(bool entering);
    std::shared_ptr<Defaults> defaults() const;

    Environment environment_;
    // Copied inputs.
    ScreenSize baseMinContentSize_;
    WindowPanelGeometry targetPanelGeometry_;
    double toolbarMainWorkspaceWidth_ = 824;
    bool reduceMotion_ = false;
    WindowConfigurator inputs_;
    std::optional<QSizeF> lastAvailableContentSize_;
    MainRunLoopCommitScheduler screenCapacityReportScheduler_{MainRunLoopCommitScheduler::Activity::beforeWaiting};
    MainWindowToolbarController toolbarController_;
    std::unique_ptr<MainRunLoopWindowFrameAnimationDriver> frameDriver_;
    MainRunLoopCommitScheduler geometryCommitScheduler_{MainRunLoopCommitScheduler::Activity::afterWaiting};
    MainRunLoopCommitScheduler startupCommitScheduler_{MainRunLoopCommitScheduler::Activity::afterWaiting};
    MainRunLoopCommitScheduler panelTransitionReportScheduler_{MainRunLoopCommitScheduler::Activity::beforeWaiting};
    QPointer<QMainWindow> window_;
    WindowPanelGeometryArbiter geometryArbiter_;
    WindowPanelGeometry minimumPanelGeometry_;
    std::optional<ScreenSize> baseFrameSize_;
    std::optional<std::pair<double, double>> baseTopLeft_;
    std::vector<QMetaObject::Connection> observers_;
    bool immediateFrameMutationIsActive_ = false;
    MainWindowProgrammaticFrameMutationRegistry programmaticFrameMutations_;
    std::optional<MainWindowProgrammaticFrameMutationRegistry::Token> activePanelFrameMutationToken_;
    std::optional<PanelAnimationInterruption> pendingPanelAnimationInterruption_;
    bool panelFrameReconciliationIsPending_ = false;
    bool panelTransitionWasReported_ = false;
    bool panelIntentSinceLastReport_ = false;
    std::optional<WindowPanelGeometry> lastRequestedPanelGeometry_;
    bool maintenanceIsPending_ = false;
    bool isNativeFullScreen_ = false;
    std::uint64_t adoptionGeneration_ = 0;
    bool awaitingFreshWindowedWorkspaceAfterFullScreenExit_ = false;
    int startupBarrierPass_ = 0;
    // The window manager's frame as last seen; when it changes, the frame is
    // fitted into the screen again.
    QMargins knownDecoration_;
    bool decorationFitPending_ = false;
    // A stored frame restored before the window manager framed the window: it
    // was applied to the client, and is applied again as a frame once the frame is known.
    std::optional<ScreenRect> unframedRestore_;
    void applyRestoredFrameToDecoration();
    // A late answer of the window manager can leave the window larger than the
    // screen while the program's own changes or a resize spell hold the fit
    // back, and then no further event comes: look again once they have passed.
    void recheckOversize();
    QTimer oversizeRecheck_;
    int oversizeRechecks_ = 0;

    // X11 reports no live resize: a resize the program did not make starts
    // one, and a quiet spell ends it.
    QTimer liveResizeQuiet_;
    RequestedFrameEchoes requestedFrames_;
    // A full-screen request waits for the window's state to follow.
    QTimer fullScreenTimeout_;
    std::optional<bool> fullScreenTransitionEntering_;
};

}  // namespace tarvello
