/*
 * Holds the tallies and small sample steps that export stages share, and turns the tallies into
 * localized notes. Writers add to a tally block by block while a conversion runs, and the report
 * methods are called at its end; they stay silent when nothing was counted or no handler is set.
 * The clipping figures sit behind one mutex, so a report sees a count, a total and a peak that
 * belong together.
 */
#include "Tarvello/Media/Export/ExportStageTypes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "Platform/Localization/Localization.h"

namespace tarvello {

void NichtEndlichZaehler::reportNonFinite(const ExportNoteHandler& note) const {
    std::int64_t count = stand();
    if (count <= 0 || !note) return;
    note(localizedFormat("hint.job.nonFiniteSamplesReplaced", {count}));
}

// The block is scanned into locals first, so the lock is held only for three updates. A sample of
// exactly 1.0 or -1.0 is not counted, as it still fits full scale.
void KappungsZaehler::add(std::span<const float> samples) {
    std::int64_t over = 0;
    float largest = 0;
    for (float sample : samples) {
        const float magnitude = std::fabs(sample);
        if (magnitude > 1.0f) {
            ++over;
            largest = std::max(largest, magnitude);
        }
    }
    std::lock_guard lock(mutex_);
    gekappt_ += over;
    gesamt_ += std::int64_t(samples.size());
    spitze_ = std::max(spitze_, largest);
}

std::int64_t KappungsZaehler::gekappt() const {
    std::lock_guard lock(mutex_);
    return gekappt_;
}

void KappungsZaehler::reportClipped(const ExportNoteHandler& note) const { report(note, "hint.job.samplesClipped"); }

void KappungsZaehler::reportBeyondFullScale(const ExportNoteHandler& note) const {
    report(note, "hint.job.samplesBeyondFullScale");
}

void KappungsZaehler::report(const ExportNoteHandler& note, const char* key) const {
    std::int64_t over = 0, all = 0;
    float largest = 0;
    {
        // The figures are copied out and the lock released before the note is sent, so a handler
        // may call back into this object without a deadlock.
        std::lock_guard lock(mutex_);
        over = gekappt_;
        all = gesamt_;
        largest = spitze_;
    }
    if (over <= 0 || all <= 0 || !note) return;
    const auto printed = [](const char* format, double value) {
        char text[32];
        std::snprintf(text, sizeof text, format, value);
        std::string out = text;
        if (auto dot = out.find('.'); dot != std::string::npos) out.replace(dot, 1, localized("loudness.decimalSeparator"));
        return out;
    };
    // A share under a tenth of a percent keeps two figures of its own.
    const double percent = 100.0 * double(over) / double(all);
    // With 7 of 48,000 samples over, the share is about 0.0146 percent: "%.1f" would print 0.0,
    // "%.2g" prints 0.015. A largest sample of 1.5 gives +3.52 dB; the figure comes from a
    // magnitude above 1, so its logarithm is positive.
    const std::string share = printed(percent >= 0.1 ? "%.1f" : "%.2g", percent);
    const std::string peak = printed("%+.2f", 20 * std::log10(double(largest)));
    note(localizedFormat(key, {over, share, peak}));
}

std::int64_t repairInvalidSamples(std::span<float> samples) { return silenceSoundlessSamples(samples); }

// The debt may span several blocks. With 144 samples owed and blocks of 100, the first is emptied,
// 44 remain owed, and the second loses its first 44.
void LimiterLatenz::verwerfe(std::vector<float>& samples) {
    if (verbleibend <= 0 || samples.empty()) return;
    auto drop = std::min<std::int64_t>(verbleibend, static_cast<std::int64_t>(samples.size()));
    samples.erase(samples.begin(), samples.begin() + drop);
    verbleibend -= drop;
}

namespace AudioExporter {

std::optional<TruePeakLimiter> makeLimiter(const std::optional<LoudnessTarget>& target, int channels,
                                           double sampleRate, float outputTrim) {
    // Without a limiter the stage owes no latency and its tail is empty, so callers can pass the
    // result on unchecked.
    if (!target || !target->truePeakLimited) return std::nullopt;
    std::optional<TruePeakLimiter> limiter;
    limiter.emplace(sampleRate, std::max(1, channels), target->truePeakCeiling.value_or(-0.25), 1.5, 120);
    limiter->outputTrimLinear = outputTrim;
    return limiter;
}

}  // namespace AudioExporter
}  // namespace tarvello
