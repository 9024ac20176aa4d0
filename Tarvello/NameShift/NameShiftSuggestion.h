#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/NameShift/NameShiftRules.h"

namespace tarvello {

// One proposal for the rules, drawn from the names at hand.
struct NameShiftSuggestion {
    struct Kind {
        enum class Case { removeCommonPrefix, removeCommonEnding, enableCleanup };
        Case kind = Case::enableCleanup;
        std::string text;  // the shared beginning or ending, with its separator

        static Kind removeCommonPrefix(std::string prefix) { return {Case::removeCommonPrefix, std::move(prefix)}; }
        static Kind removeCommonEnding(std::string ending) { return {Case::removeCommonEnding, std::move(ending)}; }
        static Kind enableCleanup() { return {Case::enableCleanup, {}}; }
        friend bool operator==(const Kind&, const Kind&) = default;
    };

    Kind kind;
    std::int64_t fileCount = 0;

    friend bool operator==(const NameShiftSuggestion&, const NameShiftSuggestion&) = default;
};

namespace NameShiftEngine {

// At most one suggestion: remove the beginning or the ending all names share,
// or switch cleanup on. `names` are the base names the rules apply to (one per
// file, repeats included), `results` the previewed new names without extension.
std::optional<NameShiftSuggestion> suggestion(const std::vector<std::string>& names,
                                              const std::vector<std::string>& results, const NameShiftRules& rules);
// The shared beginning up to and with its last separator ("_", "-", " ").
std::optional<std::string> commonPrefix(const std::vector<std::string>& names);
// The separator and the last word (letters only) that all names end with.
std::optional<std::string> commonEnding(const std::vector<std::string>& names);

}  // namespace NameShiftEngine

}  // namespace tarvello
