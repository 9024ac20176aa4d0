#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QRectF>

#include "Tarvello/App/Windows/MainWindowViewport.h"

class QTimer;
class QWidget;

namespace tarvello {

// Whether two rectangles agree within one device pixel (one point when the
// scale is not usable).
bool framesMatchWithinPixel(const QRectF& a, const QRectF& b, double scale);

// round(v × s) / s, halves away from zero; s is 1 when not positive and finite;
// a value that is not finite becomes 0.
double roundToPixel(double value, double scale);

// The ease-in-out timing curve (0.42, 0, 0.58, 1) at progress x, clamped to 0…1.
double easeInOutProgress(double x);

// Coalesces requests into one call made when the main event loop passes the
// chosen point: before it sleeps, or after it wakes. A later request replaces
// the pending one.
class MainRunLoopCommitScheduler {
public:
    enum class Activity { beforeWaiting = 32, afterWaiting = 64 };

    explicit MainRunLoopCommitScheduler(Activity activity);
    ~MainRunLoopCommitScheduler();
    MainRunLoopCommitScheduler(const MainRunLoopCommitScheduler&) = delete;
    MainRunLoopCommitScheduler& operator=(const MainRunLoopCommitScheduler&) = delete;

    void schedule(std::function<void()> action);
    void cancel();
    bool isPending() const { return static_cast<bool>(observer_); }
    std::uint64_t generation() const { return generation_; }

private:
    void fire(std::uint64_t generation);
    void removeObserver();

    Activity activity_;
    QMetaObject::Connection observer_;
    std::function<void()> pendingAction_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<MainRunLoopCommitScheduler*> self_;
};

// Something whose frame can be read and set.
class MainWindowFrameSink {
public:
    virtual ~MainWindowFrameSink() = default;
    virtual QRectF currentFrame() const = 0;
    virtual void applyFrame(const QRectF& frame, bool display) = 0;
    // The device pixels per point used for rounding.
    virtual double backingScale() const { return 1; }
};

// A top-level window's geometry.
class WidgetWindowFrameSink : public MainWindowFrameSink {
public:
    explicit WidgetWindowFrameSink(QWidget* window) : window_(window) {}
    QRectF currentFrame() const override;
    void applyFrame(const QRectF& frame, bool display) override;
    double backingScale() const override;

private:
    QPointer<QWidget> window_;
};

// A child view that moves with the window; the scale is the window's when made.
class WidgetViewFrameSink : public MainWindowFrameSink {
public:
    explicit WidgetViewFrameSink(QWidget* view);
    QRectF currentFrame() const override;
    void applyFrame(const QRectF& frame, bool display) override;
    double backingScale() const override { return scale_; }

private:
    QPointer<QWidget> view_;
    double scale_ = 1;
};

struct MainWindowCoordinatedFrameSinkTransition {
    std::shared_ptr<MainWindowFrameSink> sink;
    QRectF targetFrame;
};

enum class MainWindowFrameTransitionResult { completed, stopped };

class MainWindowFrameAnimationDriving {
public:
    using Completion = std::function<void(MainWindowFrameTransitionResult)>;
    virtual ~MainWindowFrameAnimationDriving() = default;
    virtual void animateTransition(std::shared_ptr<MainWindowFrameSink> window, const QRectF& target,
                                   std::vector<MainWindowCoordinatedFrameSinkTransition> coordinated,
                                   double duration, Completion completion) = 0;
    virtual void setFrameImmediately(MainWindowFrameSink& window, bool display, const QRectF& frame) = 0;
    virtual bool stop() = 0;
    virtual bool interrupt() = 0;
};

// Moves the window (and views with it) to a target over an eased, timer-driven
// animation at 60 steps a second, each step on the device pixel grid.
class MainRunLoopWindowFrameAnimationDriver : public MainWindowFrameAnimationDriving {
public:
    using Uptime = std::function<double()>;

    // `uptime` in seconds; the system's monotonic clock when empty.
    explicit MainRunLoopWindowFrameAnimationDriver(Uptime uptime = {});
    ~MainRunLoopWindowFrameAnimationDriver() override;

    void animateTransition(std::shared_ptr<MainWindowFrameSink> window, const QRectF& target,
                           std::vector<MainWindowCoordinatedFrameSinkTransition> coordinated, double duration,
                           Completion completion) override;
    void setFrameImmediately(MainWindowFrameSink& window, bool display, const QRectF& frame) override;
    bool stop() override;
    bool interrupt() override;

    // One timer step for the transition of `generation`.
    void tick(std::uint64_t generation);

    bool isAnimating() const { return active_.has_value(); }
    std::optional<std::uint64_t> activeGeneration() const;

private:
    struct AnimatedCoordinatedFrame {
        std::shared_ptr<MainWindowFrameSink> sink;
        QRectF startFrame;
        QRectF targetFrame;
    };
    struct ActiveTransition {
        std::uint64_t generation = 0;
        QTimer* timer = nullptr;
        double startUptime = 0;
        double duration = 0;
        std::shared_ptr<MainWindowFrameSink> primarySink;
        QRectF startWindowFrame;
        QRectF targetWindowFrame;
        bool display = true;
        double scale = 1;
        std::vector<AnimatedCoordinatedFrame> coordinatedFrames;
        Completion completion;
    };

    bool applyFrames(bool final, double eased);
    // Ends the active transition and calls its completion once.
    void finish(MainWindowFrameTransitionResult result);
    double now() const;

    Uptime uptime_;
    std::uint64_t nextGeneration_ = 0;
    std::uint64_t latestCommand_ = 0;
    std::optional<ActiveTransition> active_;
    std::shared_ptr<MainRunLoopWindowFrameAnimationDriver*> self_;
};

// Decides when a requested panel geometry may move the window.
struct WindowPanelGeometryArbiter {
    struct Transaction {
        std::uint64_t id = 0;
        WindowPanelGeometry from;
        WindowPanelGeometry to;
        friend bool operator==(const Transaction&, const Transaction&) = default;
    };
    enum class Blocker { startup, userLiveResize, nativeFullScreen, fullScreenTransition };

    WindowPanelGeometry desired;
    WindowPanelGeometry committed;
    std::optional<Transaction> inFlight;
    std::set<Blocker> blockers;
    std::uint64_t nextID = 0;

    std::optional<Transaction> beginTransaction(bool force);
    void completeTransaction();
    void abortTransaction();
};

// Marks the frame changes the program makes itself, so resize handlers can
// tell them from the user's.
struct MainWindowProgrammaticFrameMutationRegistry {
    struct Token {
        std::uint64_t id = 0;
        friend bool operator==(const Token&, const Token&) = default;
    };

    std::uint64_t nextID = 0;
    std::set<std::uint64_t> activeTokenIDs;

    Token begin();
    void end(Token token) { activeTokenIDs.erase(token.id); }
    bool isActive() const { return !activeTokenIDs.empty(); }
    void clear() { activeTokenIDs.clear(); }
};

}  // namespace tarvello
