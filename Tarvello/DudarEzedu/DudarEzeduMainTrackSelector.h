#pragma once

#include <optional>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduScores.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemDescriptor.h"

namespace tarvello::DudarEzeduMainTrackSelector {

struct Entry {
    DudarEzeduStemKind kind;
    DudarEzeduPresenceScore presence;
    bool carriesHarmonicAccompaniment = false;
};

// The stem that heads the stack: the harmonic accompaniment before a residual
// mix that carries it, then bass, drums and lead, else the strongest present one.
std::optional<DudarEzeduStemKind> select(const std::vector<Entry>& entries);
// The entries, in order, whose kind has the role and may head a stack.
std::vector<Entry> eligible(const std::vector<Entry>& entries, DudarEzeduMusicalRole role);
// The ranking score: level, occupancy and both activities; confidence stays out.
double score(const DudarEzeduPresenceScore& presence);

}  // namespace tarvello::DudarEzeduMainTrackSelector
