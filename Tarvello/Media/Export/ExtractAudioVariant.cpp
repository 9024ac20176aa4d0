/*
 * Describes the ways of processing extracted audio through one constant table, from which the raw
 * names, the processing flags, the title suffixes and the list of variants are all read. The table
 * is indexed by enumerator value in one direction and searched by raw name in the other. Menu code
 * gets its choices from offeredVariants() and their string-table keys from actionTitle(), while
 * the JSON functions store a variant under its raw name. Renaming a raw name therefore makes JSON
 * written with the old one unreadable.
 */
#include "Tarvello/Media/Export/ExtractAudioVariant.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "Tarvello/Media/Export/PlanDecodingError.h"

namespace tarvello {
namespace {

using X = ExtractAudioVariant;

// The three flags say which steps a variant runs; `titleSuffix` is appended to a family's base
// key. An empty suffix leaves the base title as it is.
struct VariantRow {
    X variant;
    std::string_view raw;
    bool format;
    bool loudness;
    bool inserts;
    std::string_view titleSuffix;
};

// Rows must stand in the order of the enumerators, because rowOf() uses the enumerator's value as
// the index; two swapped rows would silently exchange names and flags. A new enumerator needs a
// row here and a larger size, both here and in allExtractAudioVariants(), or the lookup runs past
// the end.
constexpr std::array<VariantRow, 9> rows{{
    {X::untouched, "untouched", false, false, false, ""},
    {X::formatOnly, "formatOnly", true, false, false, ".format"},
    {X::loudnessOnly, "loudnessOnly", false, true, false, ".loudness"},
    {X::formatAndLoudness, "formatAndLoudness", true, true, false, ".formatLoudness"},
    {X::insertsOnly, "insertsOnly", false, false, true, ".inserts"},
    {X::insertsAndFormat, "insertsAndFormat", true, false, true, ".insertsFormat"},
    {X::insertsAndLoudness, "insertsAndLoudness", false, true, true, ".insertsLoudness"},
    {X::insertsFormatAndLoudness, "insertsFormatAndLoudness", true, true, true, ".insertsFormatLoudness"},
    {X::toAudioList, "toAudioList", false, false, false, ""},
}};

const VariantRow& rowOf(X variant) { return rows[static_cast<std::size_t>(variant)]; }

}  // namespace

std::string_view rawValue(ExtractAudioVariant variant) { return rowOf(variant).raw; }

std::optional<ExtractAudioVariant> extractAudioVariantFromRawValue(std::string_view raw) {
    for (const auto& row : rows) {
        if (row.raw == raw) return row.variant;
    }
    return std::nullopt;
}

std::span<const ExtractAudioVariant> allExtractAudioVariants() {
    // Built once on first use and kept for the program's lifetime, so the returned span stays
    // valid.
    static const std::array<X, 9> all = [] {
        std::array<X, 9> cases{};
        for (std::size_t i = 0; i < rows.size(); ++i) cases[i] = rows[i].variant;
        return cases;
    }();
    return all;
}

bool convertsFormat(ExtractAudioVariant variant) { return rowOf(variant).format; }
bool normalisesLoudness(ExtractAudioVariant variant) { return rowOf(variant).loudness; }
bool runsInserts(ExtractAudioVariant variant) { return rowOf(variant).inserts; }

std::string_view baseTitleKey(ContextAudioExportFamily family) {
    switch (family) {
        case ContextAudioExportFamily::extract: return "action.extractAudio";
        case ContextAudioExportFamily::save: return "action.saveAudio";
        case ContextAudioExportFamily::extractAndSave: return "action.extractAndSaveAudio";
        case ContextAudioExportFamily::stackSum: return "action.saveStackSum";
        case ContextAudioExportFamily::extractAndStackSum: return "action.extractAndSaveStackSum";
    }
    // Reached only by a value outside the enumerators, which gets the plain extract title.
    return "action.extractAudio";
}

// The key is built as base, suffix, then plural: formatAndLoudness for several items in the save
// family gives "action.saveAudio.formatLoudness.plural". `toAudioList` has a title of its own only
// in the extract family; in the others it shares the base title with `untouched`.
std::string actionTitle(ExtractAudioVariant variant, bool plural, ContextAudioExportFamily family) {
    std::string key(baseTitleKey(family));
    if (variant == X::toAudioList) {
        if (family == ContextAudioExportFamily::extract) key += ".toAudioList";
    } else {
        key += rowOf(variant).titleSuffix;
    }
    if (plural) key += ".plural";
    return key;
}

// Once a format or a loudness target is selected, the variants with inserts include it, and
// `insertsOnly` is offered only when neither is. Format and inserts without loudness give
// untouched, formatOnly and insertsAndFormat. `toAudioList` is not among the results, so a menu
// that wants it has to add it.
std::vector<ExtractAudioVariant> offeredVariants(bool formatSelected, bool loudnessSelected, bool insertsActive) {
    std::vector<X> offered{X::untouched};
    if (formatSelected) {
        offered.push_back(X::formatOnly);
        if (loudnessSelected) {
            offered.push_back(X::formatAndLoudness);
            if (insertsActive) offered.push_back(X::insertsFormatAndLoudness);
        } else if (insertsActive) {
            offered.push_back(X::insertsAndFormat);
        }
    } else if (loudnessSelected) {
        offered.push_back(X::loudnessOnly);
        if (insertsActive) offered.push_back(X::insertsAndLoudness);
    } else if (insertsActive) {
        offered.push_back(X::insertsOnly);
    }
    return offered;
}

void to_json(nlohmann::json& json, ExtractAudioVariant variant) { json = std::string(rawValue(variant)); }

void from_json(const nlohmann::json& json, ExtractAudioVariant& variant) {
    if (!json.is_string()) {
        throw PlanDecodingError(PlanDecodingError::Kind::typeMismatch, "",
                                std::string("Expected to decode a String but found ") + json.type_name() + ".");
    }
    auto text = json.get<std::string>();
    auto parsed = extractAudioVariantFromRawValue(text);
    if (!parsed) {
        throw PlanDecodingError(PlanDecodingError::Kind::dataCorrupted, "",
                                "Cannot initialize ExtractAudioVariant from invalid String value " + text);
    }
    // Assigned only after both checks have passed, so a failed decode leaves the caller's value
    // unchanged.
    variant = *parsed;
}

}  // namespace tarvello
