#include "Tarvello/Inserts/AudioUnitIdleHeartbeat.h"

#include <cstdio>

#include "Platform/Log/Log.h"
#include "Platform/Text/PlainNumbers.h"

namespace tarvello {
namespace {

const Logger& heartbeatLog() {
    static const Logger logger("app");
    return logger;
}

}  // namespace

std::optional<std::string> AudioUnitHeartbeatMeldung::next(const std::string& status) {
    if (!ersterAusgangGemeldet) {
        ersterAusgangGemeldet = true;
        gemeldeterStatus = status;
        return std::string("erster Durchlauf");
    }
    if (status == gemeldeterStatus) return std::nullopt;
    gemeldeterStatus = status;
    return std::string(status == "ok" ? "erholt" : "Renderfehler");
}

AudioUnitIdleHeartbeat::AudioUnitIdleHeartbeat(AudioUnitHostTimeline& timeline, std::string diagnosticName, Hooks hooks)
    : timeline_(timeline), diagnosticName_(std::move(diagnosticName)), hooks_(std::move(hooks)) {}

void AudioUnitIdleHeartbeat::start() {
    if (graphIsRunning_) return;
    graphIsRunning_ = true;
    heartbeatLog().notice("TARVELLO-AUTEMPO '" + diagnosticName_ + "': Leerlauf-Takt gestartet auf eigenem Rendergraphen — " +
                          std::to_string(frames) + " Frames alle " + std::to_string(intervalMilliseconds) + " ms.");
    ticking_ = true;
}

void AudioUnitIdleHeartbeat::stop() { ticking_ = false; }

void AudioUnitIdleHeartbeat::resume(bool immediateTick) {
    if (!graphIsRunning_) return;
    ticking_ = true;
    if (!immediateTick) return;
    tick();
    report("nach Live-Render reaktiviert");
}

void AudioUnitIdleHeartbeat::shutdown() {
    ticking_ = false;
    if (!graphIsRunning_) return;
    report("beendet");
    graphIsRunning_ = false;
}

void AudioUnitIdleHeartbeat::tick() {
    if (!ticking_ || !graphIsRunning_) return;
    renderOnce();
    if (const auto reason = meldung_.next(lastStatus_)) report(*reason);
}

void AudioUnitIdleHeartbeat::renderOnce() {
    // A change made where no notification reaches (another process) still
    // arrives within ten ticks.
    if (++ticksSinceRefresh_ >= refreshTicks) {
        ticksSinceRefresh_ = 0;
        timeline_.apply(hooks_.settings());
    }
    const std::string status = hooks_.render();
    if (status == "ok") ++successCount_;
    else ++failureCount_;
    lastStatus_ = status;
    // The unit sees the changed flag during one idle render after each change.
    hostTimingClearChanged(timeline_.timing());
    if (!selfTestPassed_ && hooks_.selfTest) selfTestPassed_ = hooks_.selfTest();
}

void AudioUnitIdleHeartbeat::report(const std::string& reason) {
    ++reports_;
    lastReason_ = reason;
    char tempo[64];
    plainSnprintf(tempo, sizeof tempo, "%f", hostTimingTempo(timeline_.timing()));
    const std::uint64_t context = hooks_.contextQueries ? hooks_.contextQueries() : timeline_.contextQueries();
    const std::uint64_t transport = hooks_.transportQueries ? hooks_.transportQueries() : timeline_.transportQueries();
    heartbeatLog().notice("TARVELLO-AUTEMPO '" + diagnosticName_ + "': " + reason + " — Render OK=" +
                          std::to_string(successCount_) + " Fehler=" + std::to_string(failureCount_) +
                          " letzterStatus=" + lastStatus_ + " | Kontextabfragen=" + std::to_string(context) +
                          " Transportabfragen=" + std::to_string(transport) + " | geliefertes Tempo=" + tempo);
}

}  // namespace tarvello
