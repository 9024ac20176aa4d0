#pragma once

namespace tarvello {

// Content likelihoods of the on-device audio semantics, for a whole programme
// or one moment of it, each nominally between 0 and 1.
struct VadeziSemanticEvidence {
    double speech = 0;
    double singing = 0;
    double music = 0;
    double effects = 0;
    double ambience = 0;
    double percussion = 0;
    friend bool operator==(const VadeziSemanticEvidence&, const VadeziSemanticEvidence&) = default;

    // Every score clamped into 0 … 1; a score that is not a number becomes 0.
    static VadeziSemanticEvidence clamped(double speech, double singing, double music, double effects,
                                          double ambience, double percussion);
    static double clampScore(double value) { return !(value >= 0) ? 0.0 : (value > 1 ? 1.0 : value); }
};

}  // namespace tarvello
