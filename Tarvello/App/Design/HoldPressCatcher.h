#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace tarvello {

// Times a press against the clock and reports down, progress, cancel and
// commit; the command runs only once the press has lasted the hold duration.
// One physical press is handled once, whichever road its events take.
class HoldPressCatcher {
public:
    enum class Druckquelle { maus, tastatur };

    // The 60 Hz tick while a press is held.
    class Ticker {
    public:
        virtual ~Ticker() = default;
        virtual void start(std::function<void()> tick) = 0;
        virtual void stop() = 0;
    };

    struct Environment {
        std::function<double()> uptime;                 // seconds, monotonic
        std::unique_ptr<Ticker> ticker;
        std::function<bool()> primaryButtonDown;        // mouse presses only
        std::function<bool()> pointerInside;            // mouse presses only
        // Runs the commit on a later turn of the event loop.
        std::function<void(std::function<void()>)> later;
    };

    // The system clock, a timer on the event loop and a queued commit; the
    // pointer checks are left to the control (unset checks pass).
    static Environment systemEnvironment();

    explicit HoldPressCatcher(Environment environment);
    ~HoldPressCatcher();
    HoldPressCatcher(const HoldPressCatcher&) = delete;
    HoldPressCatcher& operator=(const HoldPressCatcher&) = delete;

    bool isEnabled = true;
    double holdDuration = 0.375;
    std::function<void()> onDown;
    std::function<void(double)> onProgress;
    std::function<void()> onCancel;
    std::function<void()> onCommit;

    // Turning it off cancels a running press with notification.
    void setEnabled(bool enabled);

    void beginPress(std::optional<long> eventNumber, Druckquelle source);
    void releasePress(std::optional<long> eventNumber, bool commitAllowed);
    void cancelPress(bool notify);
    void advanceHold();

    // Key code 49 of the other platform: the space bar is the only key that holds.
    bool keyDown(bool isSpace, bool isRepeat);  // true when the key was taken
    bool keyUp(bool isSpace);
    void focusLost();

    bool isTrackingPress() const { return isTrackingPress_; }
    bool didCommitCurrentPress() const { return didCommitCurrentPress_; }
    Druckquelle druckquelle() const { return druckquelle_; }

    Environment& environment() { return environment_; }

private:
    void commitPress();

    Environment environment_;
    bool isTrackingPress_ = false;
    bool didCommitCurrentPress_ = false;
    std::optional<double> pressStartedAt_;
    std::optional<long> lastDownEventNumber_;
    std::optional<long> lastUpEventNumber_;
    Druckquelle druckquelle_ = Druckquelle::maus;
    std::shared_ptr<HoldPressCatcher*> self_;
};

}  // namespace tarvello
