/*
 * Maps the raw text of a stem kind to its musical role, display rank, main track eligibility and
 * localization key. One table holds the built-in kinds; descriptor searches it, and both
 * displayOrder and localizedName go through descriptor. Kinds outside the table are accepted too
 * and keep fallback values.
 */
#include "Tarvello/DudarEzedu/DudarEzeduStemDescriptor.h"

#include <array>

#include "Platform/Localization/Localization.h"

namespace tarvello {

std::string_view dudarEzeduRoleName(DudarEzeduMusicalRole role) {
    switch (role) {
    case DudarEzeduMusicalRole::lead: return "lead";
    case DudarEzeduMusicalRole::harmonicAccompaniment: return "harmonicAccompaniment";
    case DudarEzeduMusicalRole::lowEndFoundation: return "lowEndFoundation";
    case DudarEzeduMusicalRole::rhythmFoundation: return "rhythmFoundation";
    case DudarEzeduMusicalRole::residualMix: return "residualMix";
    case DudarEzeduMusicalRole::fullAccompaniment: return "fullAccompaniment";
    }
    return "residualMix";
}

namespace {

struct BuiltInStem {
    std::string_view kind;
    DudarEzeduMusicalRole role;
    std::int64_t rank;
    bool eligible;
};

using R = DudarEzeduMusicalRole;
// The position of a row does not affect sorting, only its rank does. The size is part of the type,
// so a new row needs a larger count; a count beyond the rows would add an entry with an empty kind
// and rank 0.
constexpr std::array<BuiltInStem, 19> builtInStems{{
    {"instrumental", R::fullAccompaniment, 0, true},
    {"guitar", R::harmonicAccompaniment, 10, true},
    {"acousticGuitar", R::harmonicAccompaniment, 11, true},
    {"electricGuitar", R::harmonicAccompaniment, 12, true},
    {"piano", R::harmonicAccompaniment, 13, true},
    {"keys", R::harmonicAccompaniment, 14, true},
    {"synth", R::harmonicAccompaniment, 15, true},
    {"strings", R::harmonicAccompaniment, 16, true},
    {"winds", R::harmonicAccompaniment, 17, true},
    {"bass", R::lowEndFoundation, 30, true},
    {"drums", R::rhythmFoundation, 40, true},
    {"kick", R::rhythmFoundation, 41, false},
    {"snare", R::rhythmFoundation, 42, false},
    {"cymbals", R::rhythmFoundation, 43, false},
    {"percussion", R::rhythmFoundation, 44, false},
    {"vocals", R::lead, 50, true},
    {"leadVocals", R::lead, 51, true},
    {"backingVocals", R::lead, 52, false},
    {"other", R::residualMix, 90, true},
}};

}  // namespace

DudarEzeduStemDescriptor DudarEzeduStemDescriptor::descriptor(const DudarEzeduStemKind& kind) {
    // Starts from the values for an unknown kind, which a table match then overwrites. Rank 900
    // lists unknown kinds after "other" at 90.
    DudarEzeduStemDescriptor d{kind, R::residualMix, "dudarEzedu.stem." + kind.rawValue, 900, false};
    for (const auto& stem : builtInStems)
        if (stem.kind == kind.rawValue) {
            d.role = stem.role;
            d.displayRank = stem.rank;
            d.eligibleAsMainTrack = stem.eligible;
        }
    return d;
}

bool DudarEzeduStemDescriptor::displayOrder(const DudarEzeduStemKind& a, const DudarEzeduStemKind& b) {
    const auto ra = descriptor(a).displayRank, rb = descriptor(b).displayRank;
    // Unknown kinds all share rank 900, so the raw text decides between them: "bells" comes before
    // "harp". Different kinds therefore never tie, and the sorted order does not depend on the
    // input order.
    if (ra != rb) return ra < rb;
    return a.rawValue < b.rawValue;
}

std::string localizedName(const DudarEzeduStemKind& kind) {
    const std::string key = DudarEzeduStemDescriptor::descriptor(kind).localizationKey;
    const std::string text = localized(key);
    // A text equal to its key, or made only of whitespace, counts as no translation.
    if (text != key && text.find_first_not_of(" \t\r\n\v\f") != std::string::npos) return text;
    return localized("dudarEzedu.stem.other");
}

}  // namespace tarvello
