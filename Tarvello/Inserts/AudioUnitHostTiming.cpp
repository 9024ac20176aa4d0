/*
 * Holds a host's tempo, time signature and sample position in a timing record and answers
 * questions about beats and transport from it. The free functions work on the record and tolerate
 * a null pointer. A timeline owns one record, fills it from settings through apply() and, when it
 * follows the defaults, rereads them on each notification. musicalContext() and transportState()
 * work out their answers from the record on each call.
 */
#include "Tarvello/Inserts/AudioUnitHostTiming.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/PlainNumbers.h"

namespace tarvello {
namespace {

const Logger& timingLog() {
    static const Logger logger("app");
    return logger;
}

// Accepts a comma as the decimal sign, so "128,5" gives 128.5. The whole text must be a number:
// "128 bpm" and empty text give 120.
double parseTempoText(std::string text) {
    std::replace(text.begin(), text.end(), ',', '.');
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 120;
    return value;
}

std::string formatFixed(double value) {
    char text[64];
    plainSnprintf(text, sizeof text, "%f", value);
    return text;
}

}  // namespace

// Null when memory runs out, which the timeline's constructor turns into an exception. The caller
// owns the record until hostTimingDestroy().
HostTimingRecord* hostTimingCreate(double sampleRate) {
    auto* record = new (std::nothrow) HostTimingRecord;
    if (record) record->sampleRate = sampleRate > 0 ? sampleRate : 48000;
    return record;
}

void hostTimingDestroy(HostTimingRecord* record) { delete record; }

void hostTimingSetTempo(HostTimingRecord* record, double tempo) {
    if (!record) return;
    if (std::isfinite(tempo) && tempo > 0) record->tempo = tempo;
    record->flags.fetch_or(2);
}

void hostTimingSetTimeSignature(HostTimingRecord* record, std::uint32_t numerator, std::uint32_t denominator) {
    if (!record) return;
    // The pair changes together or not at all; a zero denominator would otherwise reach the
    // division in musicalContext().
    if (numerator != 0 && denominator != 0) {
        record->numerator = numerator;
        record->denominator = denominator;
    }
    record->flags.fetch_or(2);
}

// Replaces all flags, unlike the setters above, so a changed bit raised earlier survives only if
// flags or markChanged carries it: flags 1 with markChanged stores 3. A position of -512 is kept
// with allowNonPositive and becomes 0 without it.
HostTimingRecord* hostTimingSetTransport(HostTimingRecord* record, std::uint32_t flags, bool markChanged,
                                         bool allowNonPositive, double samplePosition) {
    if (!record) return record;
    record->samplePosition = std::isfinite(samplePosition) && (samplePosition > 0 || allowNonPositive) ? samplePosition : 0;
    record->flags.store(flags | (markChanged ? 2u : 0u));
    return record;
}

void hostTimingClearChanged(HostTimingRecord* record) {
    if (record) record->flags.fetch_and(~2u);
}

double hostTimingSampleRate(const HostTimingRecord* r) { return r ? r->sampleRate : 48000; }
double hostTimingTempo(const HostTimingRecord* r) { return r ? r->tempo : 120; }
std::uint32_t hostTimingNumerator(const HostTimingRecord* r) { return r ? r->numerator : 4; }
std::uint32_t hostTimingDenominator(const HostTimingRecord* r) { return r ? r->denominator : 4; }
double hostTimingSamplePosition(const HostTimingRecord* r) { return r ? r->samplePosition : 0; }
bool hostTimingIsPlaying(const HostTimingRecord* r) { return r && (r->flags.load() & 1u); }
bool hostTimingIsChanged(const HostTimingRecord* r) { return r && (r->flags.load() & 2u); }

AudioUnitHostTimingSettings AudioUnitHostTimingSettings::current() { return read(*Defaults::standard()); }

AudioUnitHostTimingSettings AudioUnitHostTimingSettings::read(const Defaults& defaults) {
    AudioUnitHostTimingSettings settings;
    double tempo = 120;
    if (const auto stored = defaults.object(tempoKey)) {
        if (const auto* i = stored->get<std::int64_t>()) tempo = double(*i);
        else if (const auto* d = stored->get<double>()) tempo = *d;
        else if (const auto* text = stored->get<std::string>()) tempo = parseTempoText(*text);
    }
    // Comes before the clamp, which would let NaN through. A stored 500 then becomes 400.
    if (!std::isfinite(tempo)) tempo = 120;
    settings.tempo = std::clamp(tempo, 20.0, 400.0);

    // Only these texts reach the split below, so stoll() finds digits on both sides of the slash
    // and the denominator is not zero. "12/8" is cut at index 2 into 12 and 8.
    static constexpr std::array<const char*, 8> accepted = {"2/4", "3/4", "4/4", "5/4", "6/8", "7/8", "9/8", "12/8"};
    std::string signature = defaults.string(timeSignatureKey).value_or("4/4");
    if (std::find(accepted.begin(), accepted.end(), signature) == accepted.end()) signature = "4/4";
    const auto slash = signature.find('/');
    settings.numerator = std::stoll(signature.substr(0, slash));
    settings.denominator = std::stoll(signature.substr(slash + 1));
    return settings;
}

AudioUnitHostTimeline::AudioUnitHostTimeline(const AudioUnitHostTimingSettings& settings, bool followDefaults,
                                             double sampleRate, std::shared_ptr<Defaults> defaults)
    : timing_(hostTimingCreate(std::max(sampleRate, 1.0))),
      // Only a following timeline needs the store (a plug-in helper may have none).
      defaults_(defaults || !followDefaults ? std::move(defaults) : Defaults::standard()),
      token_(std::make_shared<AudioUnitHostTimeline*>(this)) {
    if (!timing_) throw TimelineError();
    apply(settings);
    if (followDefaults) {
        // A change posted on another thread may still be applied while this
        // timeline ends: the ending waits for it, and later ones find no timeline.
        following_ = std::make_shared<Following>();
        // Set before observing, so that a notification arriving at once finds the timeline.
        following_->timeline = this;
        // Captures the shared state and not this, so a late call still has a valid mutex to lock
        // and sees the null pointer left by the destructor.
        defaultsObserver_ = defaults_->observe([following = following_](const std::string&) {
            const std::lock_guard lock(following->mutex);
            if (!following->timeline) return;
            const auto settings = AudioUnitHostTimingSettings::read(*following->timeline->defaults_);
            // The handler runs with the mutex held, and only when apply() found a difference.
            if (following->timeline->apply(settings) && following->changed) following->changed(settings);
        });
    }
}

// The record goes last, because a notification still running uses it through apply() until the
// mutex is free.
AudioUnitHostTimeline::~AudioUnitHostTimeline() {
    defaultsObserver_.reset();
    if (following_) {
        const std::lock_guard lock(following_->mutex);
        following_->timeline = nullptr;
    }
    token_.reset();
    hostTimingDestroy(timing_);
}

// Returns false when nothing differs, which spares the changed flag and the log. Tempos within
// 1e-9 count as equal, and tempo and signature are each written only if they changed.
bool AudioUnitHostTimeline::apply(const AudioUnitHostTimingSettings& settings) {
    const double oldTempo = hostTimingTempo(timing_);
    const std::int64_t oldNumerator = hostTimingNumerator(timing_), oldDenominator = hostTimingDenominator(timing_);
    const bool tempoChanged = std::abs(oldTempo - settings.tempo) > 1e-9;
    const bool signatureChanged = oldNumerator != settings.numerator || oldDenominator != settings.denominator;
    if (!tempoChanged && !signatureChanged) return false;
    if (tempoChanged) hostTimingSetTempo(timing_, settings.tempo);
    if (signatureChanged) {
        // Narrowing without the clamp would wrap 4294967300 to 4. Negative counts become 0, which
        // the setter refuses.
        const auto clampCount = [](std::int64_t v) {
            return std::uint32_t(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
        };
        hostTimingSetTimeSignature(timing_, clampCount(settings.numerator), clampCount(settings.denominator));
    }
    timingLog().notice("TARVELLO-AUTEMPO: Hostkontext uebernommen — Tempo " + formatFixed(oldTempo) + " → " +
                       formatFixed(settings.tempo) + ", Takt " + std::to_string(oldNumerator) + "/" +
                       std::to_string(oldDenominator) + " → " + std::to_string(settings.numerator) + "/" +
                       std::to_string(settings.denominator));
    return true;
}

void AudioUnitHostTimeline::onFollowedChange(std::function<void(const AudioUnitHostTimingSettings&)> handler) {
    if (!following_) return;
    const std::lock_guard lock(following_->mutex);
    following_->changed = std::move(handler);
}

// Goes through apply() alone, so the handler from onFollowedChange() is not called.
void AudioUnitHostTimeline::defaultsChanged() {
    if (defaults_) apply(AudioUnitHostTimingSettings::read(*defaults_));
}

// At 48000 Hz and 120 BPM, sample 36000 is 0.75 s and so beat 1.5. A beat lasts 24000 samples,
// which puts beat 2 another 12000 samples away.
AudioUnitMusicalContext AudioUnitHostTimeline::musicalContext() {
    contextQueries_.fetch_add(1);
    const double tempo = hostTimingTempo(timing_), rate = hostTimingSampleRate(timing_);
    const double position = hostTimingSamplePosition(timing_);
    const double numerator = hostTimingNumerator(timing_), denominator = hostTimingDenominator(timing_);
    AudioUnitMusicalContext context;
    context.tempo = tempo;
    context.numerator = numerator;
    context.denominator = std::int64_t(denominator);
    const double beat = rate > 0 ? tempo * (position / rate) / 60.0 : 0;
    context.beatPosition = beat;
    const double rounded = std::round(beat);
    // Rounding noise must not skip a beat: ceil() would take a position a hair past beat 2 up to
    // 3.
    const double nextBeat = std::abs(beat - rounded) < 1e-9 ? rounded : std::ceil(beat);
    const double samplesPerBeat = tempo > 0 ? rate * 60.0 / tempo : 0;
    context.sampleOffsetToNextBeat = std::max<std::int64_t>(std::int64_t(std::round((nextBeat - beat) * samplesPerBeat)), 0);
    // Beats are quarter notes, so 6/8 has 6 * 4 / 8 = 3 per measure, and beat 7.5 has its downbeat
    // at 3 * floor(2.5) = 6. With floor(), negative positions also get the downbeat before them:
    // in 4/4, beat -1 gives -4.
    const double beatsPerMeasure = numerator * 4.0 / denominator;
    context.measureDownbeat = beatsPerMeasure > 0 ? beatsPerMeasure * std::floor(beat / beatsPerMeasure) : 0;
    return context;
}

AudioUnitTransportState AudioUnitHostTimeline::transportState() {
    transportQueries_.fetch_add(1);
    AudioUnitTransportState state;
    // The two bits trade places: in the record 1 is playing and 2 is changed, in the state 1 is
    // changed and 2 is playing. Reading does not clear the changed bit.
    state.flags = (hostTimingIsChanged(timing_) ? 1u : 0u) | (hostTimingIsPlaying(timing_) ? 2u : 0u);
    state.samplePosition = hostTimingSamplePosition(timing_);
    return state;
}

// The verdict rests on ours and answered; both tempos serve only the log text.
bool reportTimelineSelfTest(const std::string& name, bool ours, bool answered, double delivered, double expected) {
    if (ours && answered) {
        timingLog().notice("TARVELLO-AUTEMPO '" + name + "': Selbsttest BESTANDEN — unser Block ist installiert und liefert " +
                           formatFixed(delivered) + " BPM.");
        return true;
    }
    timingLog().error("TARVELLO-AUTEMPO '" + name + "': Selbsttest FEHLGESCHLAGEN — unserBlock=" + (ours ? "1" : "0") +
                      " beantwortet=" + (answered ? "1" : "0") + " gelieferteTempo=" + formatFixed(delivered) +
                      " erwartet=" + formatFixed(expected) + ". Der Hostkontext wurde nach unserer Installation ersetzt.");
    return false;
}

}  // namespace tarvello
