#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

// How extracted or saved audio is processed; jobs record it.
enum class ExtractAudioVariant {
    untouched,
    formatOnly,
    loudnessOnly,
    formatAndLoudness,
    insertsOnly,
    insertsAndFormat,
    insertsAndLoudness,
    insertsFormatAndLoudness,
    toAudioList,
};

// The menu action families whose titles the variants complete.
enum class ContextAudioExportFamily { extract, save, extractAndSave, stackSum, extractAndStackSum };

std::string_view rawValue(ExtractAudioVariant variant);
// Exactly the nine raw values, case-sensitive.
std::optional<ExtractAudioVariant> extractAudioVariantFromRawValue(std::string_view raw);
std::span<const ExtractAudioVariant> allExtractAudioVariants();

bool convertsFormat(ExtractAudioVariant variant);
bool normalisesLoudness(ExtractAudioVariant variant);
bool runsInserts(ExtractAudioVariant variant);

std::string_view baseTitleKey(ContextAudioExportFamily family);
// The string-table key of a menu title.
std::string actionTitle(ExtractAudioVariant variant, bool plural, ContextAudioExportFamily family);
// What a menu offers, always starting with `untouched`.
std::vector<ExtractAudioVariant> offeredVariants(bool formatSelected, bool loudnessSelected, bool insertsActive);

// A JSON string of the raw value; anything else fails with PlanDecodingError.
void to_json(nlohmann::json& json, ExtractAudioVariant variant);
void from_json(const nlohmann::json& json, ExtractAudioVariant& variant);

}  // namespace tarvello
