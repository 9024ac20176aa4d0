#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Tarvello/DudarEzedu/DudarEzeduStemKind.h"

namespace tarvello {

enum class DudarEzeduMusicalRole { lead, harmonicAccompaniment, lowEndFoundation, rhythmFoundation, residualMix, fullAccompaniment };

std::string_view dudarEzeduRoleName(DudarEzeduMusicalRole role);

// How the program shows and ranks one stem kind.
struct DudarEzeduStemDescriptor {
    DudarEzeduStemKind kind;
    DudarEzeduMusicalRole role = DudarEzeduMusicalRole::residualMix;
    std::string localizationKey;
    std::int64_t displayRank = 900;
    bool eligibleAsMainTrack = false;

    friend bool operator==(const DudarEzeduStemDescriptor&, const DudarEzeduStemDescriptor&) = default;

    // The built-in descriptor, or the fallback for a kind the program does not know.
    static DudarEzeduStemDescriptor descriptor(const DudarEzeduStemKind& kind);
    // True when `a` is listed before `b`: by rank, then by raw value.
    static bool displayOrder(const DudarEzeduStemKind& a, const DudarEzeduStemKind& b);
};

// The kind's display name; a kind without a text of its own shows as "other".
std::string localizedName(const DudarEzeduStemKind& kind);

}  // namespace tarvello
