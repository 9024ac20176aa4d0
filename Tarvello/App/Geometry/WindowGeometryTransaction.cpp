#include "Tarvello/App/Geometry/WindowGeometryTransaction.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

namespace tarvello {

namespace {

double usableScale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1; }

double interpolate(double start, double target, double eased, double scale) {
    return roundToPixel(start + eased * (target - start), scale);
}

QRectF interpolateFrame(const QRectF& start, const QRectF& target, double eased, double scale, double minimumSide) {
    return {interpolate(start.x(), target.x(), eased, scale), interpolate(start.y(), target.y(), eased, scale),
            std::max(minimumSide, interpolate(start.width(), target.width(), eased, scale)),
            std::max(minimumSide, interpolate(start.height(), target.height(), eased, scale))};
}

}  // namespace

bool framesMatchWithinPixel(const QRectF& a, const QRectF& b, double scale) {
    const double tolerance = std::isfinite(scale) && scale > 0 ? 1.0 / std::max(scale, 1.0) : 1.0;
    return std::abs(a.x() - b.x()) <= tolerance && std::abs(a.y() - b.y()) <= tolerance &&
           std::abs(a.width() - b.width()) <= tolerance && std::abs(a.height() - b.height()) <= tolerance;
}

double roundToPixel(double value, double scale) {
    if (!std::isfinite(value)) return 0;
    const double s = usableScale(scale);
    const double rounded = std::round(value * s) / s;
    return std::isfinite(rounded) ? rounded : 0;
}

double easeInOutProgress(double x) {
    x = std::clamp(std::isfinite(x) ? x : 0.0, 0.0, 1.0);
    if (x == 0 || x == 1) return x;
    const auto curveX = [](double u) {
        return 3 * u * (1 - u) * (1 - u) * 0.42 + 3 * u * u * (1 - u) * 0.58 + u * u * u;
    };
    const auto curveY = [](double u) { return 3 * u * u * (1 - u) + u * u * u; };
    const auto slopeX = [](double u) {
        return 3 * 0.42 * (1 - u) * (1 - u) + 6 * (0.58 - 0.42) * u * (1 - u) + 3 * (1 - 0.58) * u * u;
    };
    double u = x;
    bool bisect = false;
    for (int step = 0; step < 8; ++step) {
        const double error = curveX(u) - x;
        if (std::abs(error) < 0.000001) return curveY(u);
        const double slope = slopeX(u);
        if (std::abs(slope) < 0.000001) {
            bisect = true;
            break;
        }
        u -= error / slope;
        if (u < 0 || u > 1) {
            bisect = true;
            break;
        }
    }
    if (!bisect) return curveY(u);
    double lower = 0;
    double upper = 1;
    double middle = 0.5;
    for (int step = 0; step < 16; ++step) {
        middle = (lower + upper) / 2;
        if (curveX(middle) < x) {
            lower = middle;
        } else {
            upper = middle;
        }
    }
    return curveY(middle);
}

// MARK: commit scheduler

MainRunLoopCommitScheduler::MainRunLoopCommitScheduler(Activity activity)
    : activity_(activity), self_(std::make_shared<MainRunLoopCommitScheduler*>(this)) {}

MainRunLoopCommitScheduler::~MainRunLoopCommitScheduler() {
    *self_ = nullptr;
    removeObserver();
}

void MainRunLoopCommitScheduler::schedule(std::function<void()> action) {
    pendingAction_ = std::move(action);
    if (observer_) return;
    auto* application = QCoreApplication::instance();
    auto* dispatcher = application ? QAbstractEventDispatcher::instance(application->thread()) : nullptr;
    if (!dispatcher) return;
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<MainRunLoopCommitScheduler*> weak = self_;
    // Fires once: the signal hands over to a queued call, which checks the
    // generation so that a cancel in between wins.
    auto fired = std::make_shared<bool>(false);
    auto onActivity = [weak, generation, fired] {
        if (*fired) return;
        *fired = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, generation] {
                if (auto self = weak.lock(); self && *self) (*self)->fire(generation);
            },
            Qt::QueuedConnection);
    };
    observer_ = activity_ == Activity::beforeWaiting
                    ? QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, application, onActivity)
                    : QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, application, onActivity);
    dispatcher->wakeUp();
}

void MainRunLoopCommitScheduler::fire(std::uint64_t generation) {
    if (generation != generation_) return;
    auto action = std::move(pendingAction_);
    pendingAction_ = nullptr;
    removeObserver();
    if (action) action();
}

void MainRunLoopCommitScheduler::cancel() {
    pendingAction_ = nullptr;
    ++generation_;
    removeObserver();
}

void MainRunLoopCommitScheduler::removeObserver() {
    if (observer_) QObject::disconnect(observer_);
    observer_ = {};
}

// MARK: sinks

QRectF WidgetWindowFrameSink::currentFrame() const { return window_ ? QRectF(window_->geometry()) : QRectF(); }

void WidgetWindowFrameSink::applyFrame(const QRectF& frame, bool display) {
    if (!window_) return;
    window_->setGeometry(frame.toAlignedRect());
    if (display) window_->update();
}

double WidgetWindowFrameSink::backingScale() const { return window_ ? window_->devicePixelRatioF() : 1; }

WidgetViewFrameSink::WidgetViewFrameSink(QWidget* view) : view_(view) {
    if (view && view->window()) scale_ = view->window()->devicePixelRatioF();
}

QRectF WidgetViewFrameSink::currentFrame() const { return view_ ? QRectF(view_->geometry()) : QRectF(); }

void WidgetViewFrameSink::applyFrame(const QRectF& frame, bool) {
    if (view_) view_->setGeometry(frame.toAlignedRect());
}

// MARK: animation driver

MainRunLoopWindowFrameAnimationDriver::MainRunLoopWindowFrameAnimationDriver(Uptime uptime)
    : uptime_(std::move(uptime)), self_(std::make_shared<MainRunLoopWindowFrameAnimationDriver*>(this)) {}

MainRunLoopWindowFrameAnimationDriver::~MainRunLoopWindowFrameAnimationDriver() {
    *self_ = nullptr;
    if (active_ && active_->timer) {
        active_->timer->stop();
        active_->timer->deleteLater();
    }
}

double MainRunLoopWindowFrameAnimationDriver::now() const {
    if (uptime_) return uptime_();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<std::uint64_t> MainRunLoopWindowFrameAnimationDriver::activeGeneration() const {
    if (!active_) return std::nullopt;
    return active_->generation;
}

void MainRunLoopWindowFrameAnimationDriver::animateTransition(
    std::shared_ptr<MainWindowFrameSink> window, const QRectF& target,
    std::vector<MainWindowCoordinatedFrameSinkTransition> coordinated, double duration, Completion completion) {
    const std::uint64_t command = ++latestCommand_;
    stop();
    if (latestCommand_ != command) return;
    if (duration > 0) {
        const std::uint64_t generation = ++nextGeneration_;
        ActiveTransition transition;
        transition.generation = generation;
        transition.startUptime = now();
        transition.duration = duration;
        transition.primarySink = window;
        transition.startWindowFrame = window->currentFrame();
        transition.targetWindowFrame = target;
        transition.display = true;
        transition.scale = window->backingScale();
        for (auto& item : coordinated)
            transition.coordinatedFrames.push_back({item.sink, item.sink->currentFrame(), item.targetFrame});
        transition.completion = std::move(completion);
        // The timer holds the driver weakly, so it never keeps it alive.
        auto* timer = new QTimer;
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(16);
        std::weak_ptr<MainRunLoopWindowFrameAnimationDriver*> weak = self_;
        QObject::connect(timer, &QTimer::timeout, timer, [weak, generation] {
            if (auto self = weak.lock(); self && *self) (*self)->tick(generation);
        });
        transition.timer = timer;
        active_ = std::move(transition);
        timer->start();
        return;
    }
    window->applyFrame(target, true);
    if (latestCommand_ != command) {
        if (completion) completion(MainWindowFrameTransitionResult::stopped);
        return;
    }
    for (auto& item : coordinated) {
        item.sink->applyFrame(item.targetFrame, true);
        if (latestCommand_ != command) {
            if (completion) completion(MainWindowFrameTransitionResult::stopped);
            return;
        }
    }
    if (completion) completion(MainWindowFrameTransitionResult::completed);
}

void MainRunLoopWindowFrameAnimationDriver::setFrameImmediately(MainWindowFrameSink& window, bool display,
                                                                const QRectF& frame) {
    const std::uint64_t command = ++latestCommand_;
    stop();
    if (latestCommand_ == command) window.applyFrame(frame, display);
}

void MainRunLoopWindowFrameAnimationDriver::finish(MainWindowFrameTransitionResult result) {
    ActiveTransition transition = std::move(*active_);
    active_.reset();
    ++nextGeneration_;
    if (transition.timer) {
        transition.timer->stop();
        transition.timer->deleteLater();
    }
    if (transition.completion) transition.completion(result);
}

bool MainRunLoopWindowFrameAnimationDriver::stop() {
    if (!active_) return false;
    finish(MainWindowFrameTransitionResult::stopped);
    return true;
}

bool MainRunLoopWindowFrameAnimationDriver::interrupt() {
    ++latestCommand_;
    return stop();
}

void MainRunLoopWindowFrameAnimationDriver::tick(std::uint64_t generation) {
    if (!active_ || active_->generation != generation) return;
    const double elapsed = now() - active_->startUptime;
    const double progress = active_->duration > 0 ? std::clamp(elapsed / active_->duration, 0.0, 1.0) : 1.0;
    const double eased = easeInOutProgress(progress);
    if (!applyFrames(progress >= 1, eased)) return;
    if (progress >= 1 && active_ && active_->generation == generation)
        finish(MainWindowFrameTransitionResult::completed);
}

bool MainRunLoopWindowFrameAnimationDriver::applyFrames(bool final, double eased) {
    const std::uint64_t generation = active_->generation;
    const auto stillActive = [this, generation] { return active_ && active_->generation == generation; };
    const QRectF windowFrame =
        final ? active_->targetWindowFrame
              : interpolateFrame(active_->startWindowFrame, active_->targetWindowFrame, eased, active_->scale, 1);
    // Copies: a sink may re-enter the driver and end this transition.
    const auto primary = active_->primarySink;
    const bool display = active_->display;
    const double scale = active_->scale;
    const auto coordinated = active_->coordinatedFrames;
    primary->applyFrame(windowFrame, display);
    if (!stillActive()) return false;
    for (const auto& item : coordinated) {
        const QRectF frame =
            final ? item.targetFrame : interpolateFrame(item.startFrame, item.targetFrame, eased, scale, 0);
        item.sink->applyFrame(frame, display);
        if (!stillActive()) return false;
    }
    return true;
}

// MARK: arbiter and registry

std::optional<WindowPanelGeometryArbiter::Transaction> WindowPanelGeometryArbiter::beginTransaction(bool force) {
    if (!blockers.empty() || inFlight) return std::nullopt;
    if (!force && desired == committed) return std::nullopt;
    const auto usable = [](double v) { return std::isfinite(v) && v >= 0; };
    if (!usable(desired.trailingWidth) || !usable(desired.bottomHeight)) return std::nullopt;
    inFlight = Transaction{++nextID, committed, desired};
    return inFlight;
}

void WindowPanelGeometryArbiter::completeTransaction() {
    if (inFlight) committed = inFlight->to;
    inFlight.reset();
}

void WindowPanelGeometryArbiter::abortTransaction() { inFlight.reset(); }

MainWindowProgrammaticFrameMutationRegistry::Token MainWindowProgrammaticFrameMutationRegistry::begin() {
    activeTokenIDs.insert(++nextID);
    return Token{nextID};
}

}  // namespace tarvello
