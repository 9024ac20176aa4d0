#include "Tarvello/Media/Export/ExportStageTypes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "Platform/Localization/Localization.h"

namespace tarvello {

void NichtEndlichZaehler::add(std::int64_t count) {
    std::lock_guard lock(mutex_);
    stand_ += count;
}

std::int64_t NichtEndlichZaehler::stand() const {
    std::lock_guard lock(mutex_);
    return stand_;
}

void NichtEndlichZaehler::reportNonFinite(const ExportNoteHandler& note) const {
    std::int64_t count = stand();
    if (count <= 0 || !note) return;
    note(localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::to_string(count)}));
}

std::int64_t repairNonFinite(std::span<float> samples) {
    constexpr std::uint32_t exponentMask = 0x7F800000u;
    std::int64_t replaced = 0;
    for (float& sample : samples) {
        auto bits = std::bit_cast<std::uint32_t>(sample);
        if ((bits & exponentMask) != exponentMask) continue;
        if (bits & 0x007FFFFFu) {
            sample = 0.0f;
        } else {
            sample = (bits & 0x80000000u) ? -1.0f : 1.0f;
        }
        ++replaced;
    }
    return replaced;
}

void LimiterLatenz::verwerfe(std::vector<float>& samples) {
    if (verbleibend <= 0 || samples.empty()) return;
    auto drop = std::min<std::int64_t>(verbleibend, static_cast<std::int64_t>(samples.size()));
    samples.erase(samples.begin(), samples.begin() + drop);
    verbleibend -= drop;
}

std::int64_t ExportLimiterSettings::lookAheadFrames() const {
    double frames = sampleRate * lookAheadMs / 1000.0;
    // Guards the conversion the limiter would trap on.
    if (!std::isfinite(frames) || frames < 8) return 8;
    if (frames >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return std::max<std::int64_t>(8, static_cast<std::int64_t>(frames));
}

namespace AudioExporter {

std::optional<ExportLimiterSettings> limiterSettings(const std::optional<LoudnessTarget>& target, int channels,
                                                    double sampleRate, float outputTrim) {
    if (!target || !target->truePeakLimited) return std::nullopt;
    ExportLimiterSettings settings;
    settings.sampleRate = sampleRate;
    settings.channels = std::max(1, channels);
    settings.ceilingDB = target->truePeakCeiling.value_or(-0.25);
    settings.outputTrimLinear = outputTrim;
    return settings;
}

}  // namespace AudioExporter
}  // namespace tarvello
