/*
 * Gives modes and phases their text names and merges the reports of single phases into one bar
 * from 0 to 1. Two tables assign each phase a slice of the bar; advance places a report inside its
 * slice and, when acquisition has a share, squeezes the later phases into what remains.
 */
#include "Tarvello/DudarEzedu/DudarEzeduProgress.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

std::string_view dudarEzeduModeName(DudarEzeduMode mode) {
    return mode == DudarEzeduMode::multiStem ? "multiStem" : "vocalsAndInstrumental";
}

// Matches exactly, case included. Provenance records store these names, so renaming one would make
// stored records fail to decode.
std::optional<DudarEzeduMode> dudarEzeduModeNamed(std::string_view name) {
    if (name == "vocalsAndInstrumental") return DudarEzeduMode::vocalsAndInstrumental;
    if (name == "multiStem") return DudarEzeduMode::multiStem;
    return std::nullopt;
}

std::string_view dudarEzeduPhaseName(DudarEzeduPhase phase) {
    switch (phase) {
    case DudarEzeduPhase::acquiring: return "acquiring";
    case DudarEzeduPhase::preflight: return "preflight";
    case DudarEzeduPhase::preparing: return "preparing";
    case DudarEzeduPhase::separating: return "separating";
    case DudarEzeduPhase::refining: return "refining";
    case DudarEzeduPhase::restoring: return "restoring";
    case DudarEzeduPhase::finalizing: return "finalizing";
    }
    return "acquiring";
}

namespace {

// Must stay in step with phaseSpan: each start is the previous start plus its span, as in 0.10 +
// 0.62 = 0.72, and the last slice ends at 0.94 + 0.06 = 1.
double phaseStart(DudarEzeduPhase phase) {
    switch (phase) {
    case DudarEzeduPhase::acquiring:
    case DudarEzeduPhase::preflight: return 0.0;
    case DudarEzeduPhase::preparing: return 0.03;
    case DudarEzeduPhase::separating: return 0.10;
    case DudarEzeduPhase::refining: return 0.72;
    case DudarEzeduPhase::restoring: return 0.88;
    case DudarEzeduPhase::finalizing: return 0.94;
    }
    return 0.0;
}

double phaseSpan(DudarEzeduPhase phase) {
    switch (phase) {
    case DudarEzeduPhase::acquiring: return 0.0;
    case DudarEzeduPhase::preflight: return 0.03;
    case DudarEzeduPhase::preparing: return 0.07;
    case DudarEzeduPhase::separating: return 0.62;
    case DudarEzeduPhase::refining: return 0.16;
    case DudarEzeduPhase::restoring:
    case DudarEzeduPhase::finalizing: return 0.06;
    }
    return 0.0;
}

}  // namespace

void DudarEzeduProgress::advance(DudarEzeduPhase to, double x) {
    // NaN is caught first because clamp would let it through.
    x = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
    double overall = 0;
    if (to == DudarEzeduPhase::acquiring) {
        // The first acquiring report reserves half of the bar unless a share was set beforehand.
        if (acquisitionShare == 0) acquisitionShare = 0.5;
        overall = acquisitionShare > 0 ? x * acquisitionShare : 0.0;
    } else {
        // Separating at 0.5 gives 0.10 + 0.31 = 0.41; with a share of 0.5 that becomes 0.5 + 0.5 ×
        // 0.41 = 0.705.
        const double within = phaseStart(to) + x * phaseSpan(to);
        overall = acquisitionShare > 0 ? acquisitionShare + (1 - acquisitionShare) * within : within;
    }
    if (overall > fraction) {
        fraction = std::min(overall, 1.0);
        phase = to;
    } else if (!(phaseStart(phase) > phaseStart(to))) {
        // The phase may move on while the bar stands still: preflight at 1 and preparing at 0 both
        // lie at 0.03.
        phase = to;
    }
}

}  // namespace tarvello
