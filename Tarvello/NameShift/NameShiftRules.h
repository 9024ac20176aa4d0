#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/NameShift/NameShiftToken.h"

// How a file name is to be changed: the renaming rules with their persisted
// JSON form, and the small vocabularies around them.
namespace tarvello {

enum class NameShiftNamingMode { edit, rebuild };
enum class NameShiftReplaceOccurrence { all, first, last };
enum class NameShiftScope { outputs, outputsAndSources, existingFiles };

std::string_view rawValue(NameShiftNamingMode mode);
std::string_view rawValue(NameShiftReplaceOccurrence occurrence);
std::string_view rawValue(NameShiftScope scope);
// Exact, case-sensitive; none for any other text.
std::optional<NameShiftNamingMode> nameShiftNamingMode(std::string_view raw);
std::optional<NameShiftReplaceOccurrence> nameShiftReplaceOccurrence(std::string_view raw);
std::optional<NameShiftScope> nameShiftScope(std::string_view raw);
const std::vector<NameShiftNamingMode>& allNameShiftNamingModes();
const std::vector<NameShiftReplaceOccurrence>& allNameShiftReplaceOccurrences();
const std::vector<NameShiftScope>& allNameShiftScopes();

// What is wrong with a rebuild pattern.
struct NameShiftPatternProblem {
    enum class Case { unknown, empty, severalNumberings };
    Case kind = Case::empty;
    std::string text;  // the braced text of an unknown piece

    static NameShiftPatternProblem unknown(std::string braced) { return {Case::unknown, std::move(braced)}; }
    static NameShiftPatternProblem empty() { return {Case::empty, {}}; }
    static NameShiftPatternProblem severalNumberings() { return {Case::severalNumberings, {}}; }
    friend bool operator==(const NameShiftPatternProblem&, const NameShiftPatternProblem&) = default;
};

struct NameShiftRules {
    std::string remove;
    std::string find;
    std::string replacement;
    std::string prefix;
    std::string suffix;
    bool magicCleanup = false;
    bool correctSpelling = true;
    bool removeIgnoresCase = false;
    bool replaceIgnoresCase = false;
    NameShiftReplaceOccurrence replaceOccurrence = NameShiftReplaceOccurrence::all;
    bool bumpVersion = false;
    NameShiftNamingMode mode = NameShiftNamingMode::edit;
    std::string pattern;

    // Whether the rules cannot change any name.
    bool hasNoEffect() const;
    // The texts whose tokens count: the pattern when rebuilding, else remove,
    // find, replacement, prefix and suffix.
    std::vector<std::string> tokenTexts() const;
    // Whether a token text names a length or channels token (any case), so that
    // the file's media facts must be probed before the rules run.
    bool usesMediaFactTokens() const;
    // Whether any of them names one of the length tokens.
    bool usesLengthTokens() const;
    // Problems of the rebuild pattern; none in the edit mode.
    std::vector<NameShiftPatternProblem> patternProblems() const;

    // None when a required key is missing or a value has the wrong type.
    static std::optional<NameShiftRules> fromJSON(const nlohmann::json& json);
    nlohmann::json toJSON() const;

    // Texts compare canonically: a precomposed and a decomposed accent are equal.
    friend bool operator==(const NameShiftRules& a, const NameShiftRules& b);
};

// All thirteen keys, always.
void to_json(nlohmann::json& json, const NameShiftRules& rules);
// Throws nlohmann::json::exception (or std::invalid_argument for an unknown
// raw text) where fromJSON answers none.
void from_json(const nlohmann::json& json, NameShiftRules& rules);

}  // namespace tarvello

template <>
struct std::hash<tarvello::NameShiftRules> {
    std::size_t operator()(const tarvello::NameShiftRules& rules) const noexcept;
};
