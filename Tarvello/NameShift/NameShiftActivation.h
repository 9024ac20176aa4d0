#pragma once

#include <optional>

#include "Tarvello/NameShift/NameShiftRules.h"

// Which renaming rules apply to the outputs of new jobs, and whether their
// source files are renamed too: the one piece of renaming state read off the
// main thread. The renaming store publishes it; output naming and job creation
// copy it. Nothing until the store first publishes rules.
namespace tarvello::NameShiftActivation {

struct Snapshot {
    NameShiftRules rules;
    bool renamesSources = false;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Replaces the current snapshot (an equal one too). Any thread.
void publish(std::optional<Snapshot> snapshot);
// A copy of the current snapshot; later publications leave it alone. Any thread.
std::optional<Snapshot> current();

}  // namespace tarvello::NameShiftActivation
