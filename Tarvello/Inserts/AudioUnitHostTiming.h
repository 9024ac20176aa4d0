#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvello {

class Defaults;

// Tempo, time signature and transport as hosted plug-ins see them. Written by
// a render loop once per block, read by the answers on the render thread.
struct HostTimingRecord {
    double sampleRate = 48000;
    double tempo = 120;
    std::uint32_t numerator = 4;
    std::uint32_t denominator = 4;
    double samplePosition = 0;
    std::atomic<std::uint32_t> flags{2};  // bit 0 playing, bit 1 changed
};

// Plain functions over a record; each accepts null (setters do nothing,
// getters give the defaults).
HostTimingRecord* hostTimingCreate(double sampleRate);
void hostTimingDestroy(HostTimingRecord* record);
void hostTimingSetTempo(HostTimingRecord* record, double tempo);
void hostTimingSetTimeSignature(HostTimingRecord* record, std::uint32_t numerator, std::uint32_t denominator);
HostTimingRecord* hostTimingSetTransport(HostTimingRecord* record, std::uint32_t flags, bool markChanged,
                                         bool allowNonPositive, double samplePosition);
void hostTimingClearChanged(HostTimingRecord* record);
double hostTimingSampleRate(const HostTimingRecord* record);
double hostTimingTempo(const HostTimingRecord* record);
std::uint32_t hostTimingNumerator(const HostTimingRecord* record);
std::uint32_t hostTimingDenominator(const HostTimingRecord* record);
double hostTimingSamplePosition(const HostTimingRecord* record);
bool hostTimingIsPlaying(const HostTimingRecord* record);
bool hostTimingIsChanged(const HostTimingRecord* record);

// The tempo and time signature chosen in the preferences.
struct AudioUnitHostTimingSettings {
    double tempo = 120;
    std::int64_t numerator = 4;
    std::int64_t denominator = 4;
    friend bool operator==(const AudioUnitHostTimingSettings&, const AudioUnitHostTimingSettings&) = default;

    static constexpr const char* tempoKey = "routing.audioUnitHostTempo";
    static constexpr const char* timeSignatureKey = "routing.audioUnitHostTimeSignature";

    // Both keys read anew from the standard defaults (or the given store).
    static AudioUnitHostTimingSettings current();
    static AudioUnitHostTimingSettings read(const Defaults& defaults);
};

// What a plug-in is told about the music at one moment.
struct AudioUnitMusicalContext {
    double tempo = 0;
    double numerator = 0;
    std::int64_t denominator = 0;
    double beatPosition = 0;
    std::int64_t sampleOffsetToNextBeat = 0;
    double measureDownbeat = 0;
};

struct AudioUnitTransportState {
    std::uint32_t flags = 0;  // 1 changed, 2 moving
    double samplePosition = 0;
    double cycleStart = 0;
    double cycleEnd = 0;
};

// One consumer's timing: owns a record filled from the settings, answers the
// plug-ins' musical-context and transport questions (as time:Position
// deliveries of the render helper) and counts them.
class AudioUnitHostTimeline {
public:
    struct TimelineError : std::runtime_error {
        TimelineError() : std::runtime_error("timingAllocationFailed") {}
    };

    // Throws TimelineError when the record cannot be made. With
    // `followDefaults`, later changes of the defaults (none: the standard
    // ones) are applied.
    AudioUnitHostTimeline(const AudioUnitHostTimingSettings& settings, bool followDefaults, double sampleRate,
                          std::shared_ptr<Defaults> defaults = nullptr);
    ~AudioUnitHostTimeline();
    AudioUnitHostTimeline(const AudioUnitHostTimeline&) = delete;
    AudioUnitHostTimeline& operator=(const AudioUnitHostTimeline&) = delete;

    HostTimingRecord* timing() const { return timing_; }
    // True when the record changed.
    bool apply(const AudioUnitHostTimingSettings& settings);
    void defaultsChanged();
    // Called with the new values after a change of the defaults reached a
    // following timeline (on the thread that changed them): a consumer whose
    // plug-in lives in another process passes them on.
    void onFollowedChange(std::function<void(const AudioUnitHostTimingSettings&)> handler);

    AudioUnitMusicalContext musicalContext();
    AudioUnitTransportState transportState();
    std::uint64_t contextQueries() const { return contextQueries_.load(); }
    std::uint64_t transportQueries() const { return transportQueries_.load(); }

    // The identity a unit holds of the timeline it was given; checked by runSelfTest.
    std::shared_ptr<AudioUnitHostTimeline*> token() const { return token_; }

private:
    HostTimingRecord* timing_;
    std::atomic<std::uint64_t> contextQueries_{0};
    std::atomic<std::uint64_t> transportQueries_{0};
    struct Following {
        std::mutex mutex;
        AudioUnitHostTimeline* timeline = nullptr;
        std::function<void(const AudioUnitHostTimingSettings&)> changed;
    };
    std::shared_ptr<Defaults> defaults_;
    std::shared_ptr<Following> following_;
    std::shared_ptr<void> defaultsObserver_;
    std::shared_ptr<AudioUnitHostTimeline*> token_;
};

// Logs the verdict of a timeline's self-test on the unit `name` and returns
// it: passed when the unit holds this timeline's answers (`ours`) and was
// told the expected tempo (`answered`, `delivered`).
bool reportTimelineSelfTest(const std::string& name, bool ours, bool answered, double delivered, double expected);

}  // namespace tarvello
