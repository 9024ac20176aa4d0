#pragma once

#include <optional>

namespace tarvello {

// Remembers what assistive technology was last told, so that only a new run state or a
// fall into a lower energy quarter is announced.
struct VortaneAccessibilityStateTracker {
    enum class GameState { active, paused, destroyed, complete };
    enum class Change { nothing, state, lowerBand };

    std::optional<GameState> state;
    std::optional<int> energyBand;

    // 4 from 75, 3 from 50, 2 from 25, else 1 (not a number counts as full).
    static int band(double energy) {
        if (!(energy == energy)) return 4;
        if (energy >= 75) return 4;
        if (energy >= 50) return 3;
        if (energy >= 25) return 2;
        return 1;
    }

    Change update(GameState s, double energy) {
        const int b = band(energy);
        Change change = Change::nothing;
        if (state) {
            if (s != *state) change = Change::state;
            else if (energyBand && b < *energyBand) change = Change::lowerBand;
        }
        state = s;
        energyBand = b;
        return change;
    }
};

}  // namespace tarvello
