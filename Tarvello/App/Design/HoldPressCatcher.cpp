/*
 * Runs a small state machine for one press at a time, started by mouse or space bar. beginPress
 * notes the start time and starts the ticker, advanceHold turns elapsed time into progress, and
 * the press ends in either commitPress or cancelPress, both of which stop the ticker. Callbacks
 * handed to the ticker or the event loop hold a weak reference to self_, so one that arrives after
 * destruction does nothing.
 */
#include "Tarvello/App/Design/HoldPressCatcher.h"

#include <algorithm>
#include <chrono>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

namespace tarvello {

namespace {

class EventLoopTicker : public HoldPressCatcher::Ticker {
public:
    EventLoopTicker() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(16);
    }
    void start(std::function<void()> tick) override {
        timer_.stop();
        // Drops the previous tick first; connections add up, and an old one would make every
        // timeout run both.
        QObject::disconnect(&timer_, nullptr, nullptr, nullptr);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(tick));
        timer_.start();
    }
    void stop() override { timer_.stop(); }

private:
    QTimer timer_;
};

}  // namespace

HoldPressCatcher::Environment HoldPressCatcher::systemEnvironment() {
    Environment environment;
    environment.uptime = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    environment.ticker = std::make_unique<EventLoopTicker>();
    environment.later = [](std::function<void()> step) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(step), Qt::QueuedConnection);
    };
    return environment;
}

HoldPressCatcher::HoldPressCatcher(Environment environment)
    : environment_(std::move(environment)), self_(std::make_shared<HoldPressCatcher*>(this)) {}

HoldPressCatcher::~HoldPressCatcher() {
    *self_ = nullptr;
    if (environment_.ticker) environment_.ticker->stop();
}

void HoldPressCatcher::setEnabled(bool enabled) {
    isEnabled = enabled;
    if (!enabled) cancelPress(true);
}

void HoldPressCatcher::beginPress(std::optional<long> eventNumber, Druckquelle source) {
    // The number is stored before the enabled check, so a press refused while disabled stays
    // refused if the same event arrives again. Key presses carry no number and skip this step.
    if (eventNumber) {
        if (eventNumber == lastDownEventNumber_) return;
        lastDownEventNumber_ = eventNumber;
    }
    if (!isEnabled || isTrackingPress_) return;
    druckquelle_ = source;
    isTrackingPress_ = true;
    didCommitCurrentPress_ = false;
    pressStartedAt_ = environment_.uptime();
    if (onDown) onDown();
    if (onProgress) onProgress(0);
    std::weak_ptr<HoldPressCatcher*> weak = self_;
    if (environment_.ticker) environment_.ticker->start([weak] {
            if (auto self = weak.lock(); self && *self) (*self)->advanceHold();
        });
}

void HoldPressCatcher::advanceHold() {
    if (!isTrackingPress_ || !isEnabled) {
        cancelPress(true);
        return;
    }
    // Key presses skip these checks, since the pointer may rest anywhere while the space bar is
    // held.
    if (druckquelle_ == Druckquelle::maus) {
        const bool down = !environment_.primaryButtonDown || environment_.primaryButtonDown();
        const bool inside = !environment_.pointerInside || environment_.pointerInside();
        if (!down || !inside) {
            cancelPress(true);
            return;
        }
    }
    if (!pressStartedAt_) return;
    // The lower bound of 0.001 avoids dividing by zero for a zero hold duration. With 0.375 s, a
    // tick at 0.15 s reports 0.4.
    const double fraction =
        std::clamp((environment_.uptime() - *pressStartedAt_) / std::max(holdDuration, 0.001), 0.0, 1.0);
    if (onProgress) onProgress(fraction);
    if (fraction >= 1) commitPress();
}

void HoldPressCatcher::releasePress(std::optional<long> eventNumber, bool commitAllowed) {
    if (eventNumber) {
        if (eventNumber == lastUpEventNumber_) return;
        lastUpEventNumber_ = eventNumber;
    }
    if (!isTrackingPress_) return;
    const double elapsed = pressStartedAt_ ? environment_.uptime() - *pressStartedAt_ : 0;
    // The clock decides here too, because a release can come between ticks: at 0.380 s the hold is
    // complete although the 16 ms tick near 0.384 s has not run.
    if (commitAllowed && elapsed >= holdDuration) {
        if (onProgress) onProgress(1);
        commitPress();
    } else {
        cancelPress(true);
    }
}

void HoldPressCatcher::cancelPress(bool notify) {
    // Read before the state is cleared, so cancelling an idle catcher notifies nobody, while
    // onCancel already finds the press ended.
    const bool wasTracking = isTrackingPress_;
    isTrackingPress_ = false;
    didCommitCurrentPress_ = false;
    pressStartedAt_.reset();
    if (environment_.ticker) environment_.ticker->stop();
    if (notify && wasTracking && onCancel) onCancel();
}

void HoldPressCatcher::commitPress() {
    if (!isTrackingPress_ || didCommitCurrentPress_) return;
    // Stays true until the next press or cancel, which lets the release that follows tell a
    // completed hold from a short click.
    didCommitCurrentPress_ = true;
    isTrackingPress_ = false;
    pressStartedAt_.reset();
    if (environment_.ticker) environment_.ticker->stop();
    if (onProgress) onProgress(1);
    // The command runs on a later turn, never inside the event or the tick.
    std::weak_ptr<HoldPressCatcher*> weak = self_;
    auto run = [weak] {
        if (auto self = weak.lock(); self && *self && (*self)->onCommit) (*self)->onCommit();
    };
    if (environment_.later) {
        environment_.later(run);
    } else {
        run();
    }
}

bool HoldPressCatcher::keyDown(bool isSpace, bool isRepeat) {
    if (!isSpace) return false;
    if (!isRepeat) beginPress(std::nullopt, Druckquelle::tastatur);
    return true;
}

bool HoldPressCatcher::keyUp(bool isSpace) {
    if (!isSpace) return false;
    if (druckquelle_ == Druckquelle::tastatur) releasePress(std::nullopt, true);
    return true;
}

void HoldPressCatcher::focusLost() {
    if (druckquelle_ == Druckquelle::tastatur) cancelPress(true);
}

}  // namespace tarvello
