#include "Tarvello/NameShift/NameShiftSuggestion.h"

#include <algorithm>
#include <set>

#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftSideBySide.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace tarvello::NameShiftEngine {
namespace {

bool isSuggestionSeparator(const std::string& character) { return character == "_" || character == "-" || character == " "; }

std::vector<std::vector<std::string>> suggestionCharacters(const std::vector<std::string>& names) {
    std::vector<std::vector<std::string>> split;
    for (const auto& name : names) split.push_back(NameShiftText::characters(name));
    return split;
}

bool shorterThanEvery(std::size_t length, const std::vector<std::vector<std::string>>& names) {
    return std::all_of(names.begin(), names.end(), [&](const auto& name) { return length < name.size(); });
}

std::string joinedSuggestion(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += characters[i];
    return out;
}

bool occursOnceInEvery(const std::string& candidate, const std::vector<std::string>& names, bool ignoringCase) {
    const NameShiftText::KeyedText needle(candidate, ignoringCase);
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return NameShiftText::occurrences(NameShiftText::KeyedText(name, ignoringCase), needle).size() == 1;
    });
}

}  // namespace

std::optional<std::string> commonPrefix(const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    const auto split = suggestionCharacters(names);
    std::size_t run = split.front().size();
    for (const auto& name : split) {
        std::size_t shared = 0;
        while (shared < run && shared < name.size() && name[shared] == split.front()[shared]) ++shared;
        run = shared;
    }
    if (run == 0) return std::nullopt;
    std::optional<std::size_t> found;
    for (std::size_t i = run; i > 0 && !found; --i)
        if (isSuggestionSeparator(split.front()[i - 1])) found = i - 1;
    // No separator, or only the run's first character: nothing worth removing.
    if (!found || *found == 0) return std::nullopt;
    const std::size_t separator = *found;
    const std::size_t length = separator + 1;
    if (length > 32 || !shorterThanEvery(length, split)) return std::nullopt;
    return joinedSuggestion(split.front(), 0, length);
}

std::optional<std::string> commonEnding(const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    const auto split = suggestionCharacters(names);
    const auto& first = split.front();
    std::size_t run = first.size();
    for (const auto& name : split) {
        std::size_t shared = 0;
        while (shared < run && shared < name.size() &&
               name[name.size() - 1 - shared] == first[first.size() - 1 - shared])
            ++shared;
        run = shared;
    }
    if (run == 0) return std::nullopt;
    const std::size_t runStart = first.size() - run;
    std::optional<std::size_t> found;
    for (std::size_t i = first.size(); i > runStart && !found; --i)
        if (isSuggestionSeparator(first[i - 1])) found = i - 1;
    if (!found) return std::nullopt;
    const std::size_t separator = *found;
    const std::size_t wordLength = first.size() - separator - 1;
    if (wordLength < 2) return std::nullopt;
    for (std::size_t i = separator + 1; i < first.size(); ++i)
        if (!NameShiftText::isLetterCharacter(first[i])) return std::nullopt;
    if (!shorterThanEvery(wordLength + 1, split)) return std::nullopt;
    return joinedSuggestion(first, separator, first.size());
}

std::optional<NameShiftSuggestion> suggestion(const std::vector<std::string>& names,
                                              const std::vector<std::string>& results, const NameShiftRules& rules) {
    // Only the shared beginnings and endings need the distinct names themselves.
    if (names.empty() || std::all_of(names.begin(), names.end(), [&](const std::string& name) { return name == names.front(); }))
        return std::nullopt;
    const auto everyFile = static_cast<std::int64_t>(names.size());
    if (rules.remove.empty()) {
        const std::set<std::string> unique(names.begin(), names.end());
        const std::vector<std::string> distinct(unique.begin(), unique.end());
        if (auto prefix = commonPrefix(distinct); prefix && occursOnceInEvery(*prefix, distinct, rules.removeIgnoresCase))
            return NameShiftSuggestion{NameShiftSuggestion::Kind::removeCommonPrefix(*prefix), everyFile};
        if (auto ending = commonEnding(distinct); ending && occursOnceInEvery(*ending, distinct, rules.removeIgnoresCase))
            return NameShiftSuggestion{NameShiftSuggestion::Kind::removeCommonEnding(*ending), everyFile};
    }
    if (!rules.magicCleanup) {
        std::vector<char> untidy(results.size(), 0);
        NameShiftSideBySide::forEach(results.size(), [&](std::size_t i) { untidy[i] = cleanUp(results[i]) != results[i]; });
        const auto tidied = static_cast<std::int64_t>(std::count(untidy.begin(), untidy.end(), 1));
        if (tidied >= 1) return NameShiftSuggestion{NameShiftSuggestion::Kind::enableCleanup(), tidied};
    }
    return std::nullopt;
}

}  // namespace tarvello::NameShiftEngine
