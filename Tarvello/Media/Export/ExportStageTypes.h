#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Media/SoundlessSamples.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"

namespace tarvello {

// Receives one localized note at a time, in order.
using ExportNoteHandler = std::function<void(const std::string&)>;

// Input samples that hold no sound (holdsNoSound) silenced during one
// conversion. The reader and writers on media lanes add to it while the
// conversion reads it once at the end.
class NichtEndlichZaehler : public SoundlessSampleCount {
public:
    // One note "hint.job.nonFiniteSamplesReplaced" when anything was replaced.
    void reportNonFinite(const ExportNoteHandler& note) const;
};

// Samples a writer of integer samples clipped at full scale during one
// conversion: how many of all it wrote lay beyond ±1, and the largest. Written
// by the writer's lane, read once when the conversion ends.
class KappungsZaehler {
public:
    // Counts what of `samples` lies beyond full scale.
    void add(std::span<const float> samples);
    std::int64_t gekappt() const;
    // One note "hint.job.samplesClipped" (how many, their share, the largest
    // in dBFS) when any sample lay beyond full scale.
    void reportClipped(const ExportNoteHandler& note) const;
    // The same figures as "hint.job.samplesBeyondFullScale", for a lossy file:
    // it keeps such samples, and a player that decodes it to integer samples
    // clips them.
    void reportBeyondFullScale(const ExportNoteHandler& note) const;

private:
    void report(const ExportNoteHandler& note, const char* key) const;

    mutable std::mutex mutex_;
    std::int64_t gekappt_ = 0;
    std::int64_t gesamt_ = 0;
    float spitze_ = 0;
};

// Replaces every sample that holds no sound (no number, infinite, or far
// beyond full scale) by silence, on every road, so that one holds no level,
// no peak and no click: an infinity made full scale would be a click over any
// ceiling, before or after a gain, and one word of 1e30 the whole programme's
// level. Returns how many it replaced.
std::int64_t repairInvalidSamples(std::span<float> samples);

// Interleaved limiter output still to drop, so a limited stage emits exactly as
// many frames as it received.
struct LimiterLatenz {
    std::int64_t verbleibend = 0;
    void verwerfe(std::vector<float>& samples);
    friend bool operator==(const LimiterLatenz&, const LimiterLatenz&) = default;
};

// Frames still allowed to pass; none means no limit.
struct FrameGrenze {
    std::optional<std::int64_t> verbleibend;
    friend bool operator==(const FrameGrenze&, const FrameGrenze&) = default;
};

namespace AudioExporter {
// The export's true-peak limiter (1.5 ms look-ahead, 120 ms release, every
// channel detected, -0.25 dBTP without a ceiling), its output scaled by
// `outputTrim`; none when the target does not ask for one.
std::optional<TruePeakLimiter> makeLimiter(const std::optional<LoudnessTarget>& target, int channels,
                                           double sampleRate, float outputTrim);
}  // namespace AudioExporter

}  // namespace tarvello
