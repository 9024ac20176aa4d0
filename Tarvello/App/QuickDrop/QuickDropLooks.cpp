#include "Tarvello/App/QuickDrop/QuickDropLooks.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvello::QuickDropLooks {

double fittedFontSize(double usableWidth, double fontSize, double minimumFontSize,
                      const std::function<double(double size)>& measure) {
    double size = fontSize;
    if (minimumFontSize < fontSize) {
        while (true) {
            if (measure(size) <= usableWidth) break;
            size -= 0.25;
            if (!(size > minimumFontSize)) break;
        }
    }
    return std::max(size, minimumFontSize);
}

double breathingValue(double t, bool reduceMotion) {
    if (reduceMotion) return 0.5;
    return 0.5 + 0.5 * std::sin(t * 2 * std::numbers::pi / 5.8);
}

bool glyphTicks(MiniDropPhase phase, bool reduceMotion) { return !reduceMotion && !MiniDropRules::pollsWhile(phase); }

double trackOpacity(MiniDropPhase phase) {
    if (phase == MiniDropPhase::success) return 0.19;
    if (phase == MiniDropPhase::processing) return 0.16;
    return 0.135;
}

double arcLength(MiniDropPhase phase, double progress) {
    if (phase == MiniDropPhase::success) return 1;
    if (phase != MiniDropPhase::processing || !(progress > 0.001)) return 0;
    return std::min(progress, 1.0);
}

double veilStrength(bool increasedContrast, bool isTargeted, MiniDropPhase phase, bool dark) {
    if (increasedContrast) return 0.24;
    if (isTargeted) return 0.19;
    if (phase != MiniDropPhase::success) return dark ? 0.15 : 0.17;
    return 0.19;
}

Shimmer shimmerAt(double t) {
    const double tau = 2 * std::numbers::pi;
    const double a = std::sin(t * tau / 9);
    const double b = std::sin(t * tau / 19);
    const double c = std::cos(t * tau / 27);
    return {(a * 0.5 + 0.5) * 0.07 + 0.1, b * 9, c * 5};
}

}  // namespace tarvello::QuickDropLooks
