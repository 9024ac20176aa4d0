/*
 * Measures a whole interleaved programme in one call, giving tests a second opinion on loudness
 * and true peak.
 */
#pragma once

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <vector>

namespace tarvello::testing {

// Integrated loudness (LUFS) and true peak (dBTP) of an interleaved programme,
// measured by the independent libebur128. `weights` marks 0 as unused and
// 1.41 as a surround channel.
struct ReferenceLoudness {
    double integratedLUFS;
    double truePeakDBTP;
};

// Channels past the end of `weights` count as 1.0, so an empty list treats them all as front
// channels.
inline ReferenceLoudness referenceLoudness(std::span<const float> interleaved, int channels, double rate,
                                           const std::vector<double>& weights = {}) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (!st) throw std::runtime_error("ebur128_init failed");
    for (int c = 0; c < channels; ++c) {
        const double w = c < static_cast<int>(weights.size()) ? weights[c] : 1.0;
        // The number only selects a role, and the library applies its own gain. Roles must be set
        // before frames are added, since they enter the block energies computed then.
        ebur128_set_channel(st, static_cast<unsigned>(c),
                            w <= 0 ? EBUR128_UNUSED : (w > 1.0 ? EBUR128_LEFT_SURROUND : EBUR128_LEFT));
    }
    ebur128_add_frames_float(st, interleaved.data(), interleaved.size() / channels);
    double integrated = 0, peak = 0;
    ebur128_loudness_global(st, &integrated);
    for (int c = 0; c < channels; ++c) {
        double p = 0;
        ebur128_true_peak(st, static_cast<unsigned>(c), &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);
    // Silence has no finite level in dB, so fixed floors stand in. A peak of 0.5 gives about
    // -6.02.
    return {std::isfinite(integrated) ? integrated : -70.0, peak > 0 ? 20 * std::log10(peak) : -120.0};
}

}  // namespace tarvello::testing
