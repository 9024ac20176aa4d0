#pragma once

#include <functional>

#include "Tarvello/App/QuickDrop/MiniDropPhase.h"

namespace tarvello::QuickDropLooks {

inline constexpr double cornerRadius = 24;

// The size the status line is drawn at: from `fontSize` down in quarter points
// until the text fits `usableWidth`, never below `minimumFontSize`.
// `measure` gives the text's width at a size.
double fittedFontSize(double usableWidth, double fontSize, double minimumFontSize,
                      const std::function<double(double size)>& measure);

// The glyph's breathing, 0...1 over 5.8 s; 0.5 when motion is reduced.
// `t` counts seconds since 1 January 2001.
double breathingValue(double t, bool reduceMotion);
// A breathing symbol's scale: 0.99 to 1.015.
inline double breathingScale(double breathing) { return 0.99 + 0.025 * breathing; }
// The glyph ticks only while a waiting symbol breathes.
bool glyphTicks(MiniDropPhase phase, bool reduceMotion);
// The track ring's white opacity.
double trackOpacity(MiniDropPhase phase);
// The arc's length 0...1; nothing at or below 0.001.
double arcLength(MiniDropPhase phase, double progress);

// How dark the veil over the panel is.
double veilStrength(bool increasedContrast, bool isTargeted, MiniDropPhase phase, bool dark);

// The idle shimmer at `t` (seconds since 1 January 2001): the glow's opacity and
// its drift in points.
struct Shimmer {
    double opacity;
    double dx;
    double dy;
};
Shimmer shimmerAt(double t);

}  // namespace tarvello::QuickDropLooks
