#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Tarvello/Inserts/AudioUnitHostTiming.h"

namespace tarvello {

// What an idle heartbeat reported last: only a change of status is reported.
struct AudioUnitHeartbeatMeldung {
    bool ersterAusgangGemeldet = false;
    std::string gemeldeterStatus;
    friend bool operator==(const AudioUnitHeartbeatMeldung&, const AudioUnitHeartbeatMeldung&) = default;

    // The reason to report `status` now, or none.
    std::optional<std::string> next(const std::string& status);
};

// The idle renders that keep an open editor's unit running while no other
// render goes through it: it lives in the editor helper, beside the unit,
// whose event loop is its serial queue and calls `tick` every `interval`
// milliseconds. `render` renders one block of silence and gives its status
// ("ok" for a good render); `selfTest` checks the unit was told the tempo
// and logs its verdict (run once, after the first render: plug-ins are told
// with a block). Every tenth tick the settings are read anew.
class AudioUnitIdleHeartbeat {
public:
    static constexpr std::uint32_t frames = 1024;
    static constexpr unsigned intervalMilliseconds = 40;
    static constexpr int refreshTicks = 10;

    struct Hooks {
        std::function<std::string()> render;
        std::function<bool()> selfTest;
        std::function<AudioUnitHostTimingSettings()> settings = [] { return AudioUnitHostTimingSettings::current(); };
        // What the unit asked so far (its time:Position deliveries).
        std::function<std::uint64_t()> contextQueries;
        std::function<std::uint64_t()> transportQueries;
    };

    AudioUnitIdleHeartbeat(AudioUnitHostTimeline& timeline, std::string diagnosticName, Hooks hooks);

    // The graph is there: ticking starts.
    void start();
    // Pauses; the graph stays set up.
    void stop();
    // Ticks again; with `immediateTick` one tick runs at once and is reported.
    void resume(bool immediateTick);
    // The final stop: reported as ended, no tick after it.
    void shutdown();
    // One timer tick; nothing unless ticking.
    void tick();

    bool graphIsRunning() const { return graphIsRunning_; }
    bool isTicking() const { return ticking_; }
    std::uint64_t successCount() const { return successCount_; }
    std::uint64_t failureCount() const { return failureCount_; }
    const std::string& lastStatus() const { return lastStatus_; }
    // How many status lines were logged, and the reason of the last.
    std::uint64_t reports() const { return reports_; }
    const std::string& lastReason() const { return lastReason_; }
    std::optional<bool> selfTestPassed() const { return selfTestPassed_; }

private:
    void renderOnce();
    void report(const std::string& reason);

    AudioUnitHostTimeline& timeline_;
    std::string diagnosticName_;
    Hooks hooks_;
    bool ticking_ = false;
    bool graphIsRunning_ = false;
    std::uint64_t successCount_ = 0;
    std::uint64_t failureCount_ = 0;
    std::string lastStatus_;
    AudioUnitHeartbeatMeldung meldung_;
    int ticksSinceRefresh_ = 0;
    std::uint64_t reports_ = 0;
    std::string lastReason_;
    std::optional<bool> selfTestPassed_;
};

}  // namespace tarvello
