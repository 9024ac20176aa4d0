#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvello {

enum class DudarEzeduMode { vocalsAndInstrumental, multiStem };

std::string_view dudarEzeduModeName(DudarEzeduMode mode);
std::optional<DudarEzeduMode> dudarEzeduModeNamed(std::string_view name);

enum class DudarEzeduPhase { acquiring, preflight, preparing, separating, refining, restoring, finalizing };

std::string_view dudarEzeduPhaseName(DudarEzeduPhase phase);

// The bar of one separation: it never moves back, and a late report of an
// earlier phase does not move the phase back.
struct DudarEzeduProgress {
    DudarEzeduPhase phase = DudarEzeduPhase::acquiring;
    double fraction = 0;
    double acquisitionShare = 0;

    void advance(DudarEzeduPhase to, double phaseFraction);

    friend bool operator==(const DudarEzeduProgress&, const DudarEzeduProgress&) = default;
};

// The state a separation tile shows; the payload fields belong to their case.
struct DudarEzeduJobState {
    enum class Case { queued, running, cancelling, finished, failed, cancelled };
    Case state = Case::queued;
    DudarEzeduProgress progress;  // running
    double lastFraction = 0;      // cancelling
    std::string message;          // failed

    friend bool operator==(const DudarEzeduJobState& a, const DudarEzeduJobState& b) {
        if (a.state != b.state) return false;
        switch (a.state) {
        case Case::running: return a.progress == b.progress;
        case Case::cancelling: return a.lastFraction == b.lastFraction;
        case Case::failed: return a.message == b.message;
        default: return true;
        }
    }
};

}  // namespace tarvello
