#include "Tarvello/Media/Export/ExportStageTypes.h"

#include <algorithm>
#include <bit>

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
    note(localizedFormat("hint.job.nonFiniteSamplesReplaced", {count}));
}

std::int64_t repairNonFinite(std::span<float> samples) {
    constexpr std::uint32_t exponentMask = 0x7F800000u;
    std::int64_t replaced = 0;
    for (float& sample : samples) {
        auto bits = std::bit_cast<std::uint32_t>(sample);
        if ((bits & exponentMask) != exponentMask) continue;
        sample = 0.0f;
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

namespace AudioExporter {

std::optional<TruePeakLimiter> makeLimiter(const std::optional<LoudnessTarget>& target, int channels,
                                           double sampleRate, float outputTrim) {
    if (!target || !target->truePeakLimited) return std::nullopt;
    std::optional<TruePeakLimiter> limiter;
    limiter.emplace(sampleRate, std::max(1, channels), target->truePeakCeiling.value_or(-0.25), 1.5, 120);
    limiter->outputTrimLinear = outputTrim;
    return limiter;
}

}  // namespace AudioExporter
}  // namespace tarvello
