#include <algorithm>
#include <memory>

#include <unicode/regex.h>

#include "Platform/Text/GraphemeClusters.h"
#include "Tarvello/Foundation/Output/OutputFileName.h"
#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftSpelling.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace tarvello {
namespace {

using Adjustment = NameShiftResult::Adjustment;

// The token lists of one application, each entry once, in order of first appearance.
struct RuleTokenLists {
    std::vector<NameShiftToken> missing;
    std::vector<std::string> unknown;

    std::string expand(std::string_view text, const NameShiftContext& context) {
        NameShiftEngine::Expansion expansion = NameShiftEngine::expandTokens(text, context);
        for (NameShiftToken token : expansion.missing)
            if (std::find(missing.begin(), missing.end(), token) == missing.end()) missing.push_back(token);
        for (auto& word : expansion.unknown)
            if (std::find(unknown.begin(), unknown.end(), word) == unknown.end()) unknown.push_back(std::move(word));
        return std::move(expansion.text);
    }
};

bool isCleanUpSeparator(const std::string& character) { return character == "-" || character == "_" || character == " "; }

// The version pattern, compiled once; ICU's matchers are made per use from it.
const icu::RegexPattern* versionPattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError error;
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(R"((?<![\p{L}\p{N}])([vV])(\d{1,6})(?![\p{L}\p{N}]|\.\d))"), 0, error, status));
        if (U_FAILURE(status)) compiled.reset();
        return compiled;
    }();
    return pattern.get();
}

std::string utf8Of(const icu::UnicodeString& text) {
    std::string out;
    return text.toUTF8String(out);
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const Adjustment& adjustment) {
    static const char* const names[] = {"prefixAlreadyPresent", "suffixAlreadyPresent", "otherDateAtStart",
                                        "emptyKeptOriginal",    "unsafeCharactersReplaced", "shortened",
                                        "noVersionFound",       "severalVersions",      "missingKeptOriginal"};
    stream << names[static_cast<int>(adjustment.kind)];
    if (!adjustment.text.empty()) stream << "(" << adjustment.text << ")";
    return stream;
}

namespace NameShiftEngine {

std::string cleanUp(std::string_view text) {
    std::string emptied(text);
    for (const char* pair : {"()", "[]", "( )", "[ ]"}) emptied = NameShiftText::replacingAll(emptied, pair, "", false);

    std::string out;
    std::string pending;  // a run of separators, never mixing "-" with "_" or " "
    auto flush = [&] {
        if (pending.empty()) return;
        out += pending.front() == '-' ? "-" : pending.find('_') != std::string::npos ? "_" : " ";
        pending.clear();
    };
    for (const std::string& character : NameShiftText::characters(emptied)) {
        if (character == "-") {
            if (!pending.empty() && pending.front() != '-') flush();
            pending += '-';
        } else if (character == "_" || character == " ") {
            if (!pending.empty() && pending.front() == '-') flush();
            pending += character;
        } else {
            flush();
            out += character;
        }
    }
    flush();

    std::vector<std::string> characters = NameShiftText::characters(out);
    std::size_t first = 0;
    while (first < characters.size()) {
        const std::string& c = characters[first];
        if (c == "_" || c == " ") {
            ++first;
        } else if (c == "-") {
            // "-3dB" keeps its sign.
            if (first + 1 < characters.size() && NameShiftText::isNumberCharacter(characters[first + 1])) break;
            ++first;
        } else {
            break;
        }
    }
    std::size_t last = characters.size();
    while (last > first && (isCleanUpSeparator(characters[last - 1]) || characters[last - 1] == ".")) --last;
    std::string cleaned;
    for (std::size_t i = first; i < last; ++i) cleaned += characters[i];
    return cleaned;
}

BumpedVersion bumpVersion(std::string_view text) {
    const icu::RegexPattern* pattern = versionPattern();
    if (!pattern) return {std::nullopt, Adjustment::Case::noVersionFound};
    const icu::UnicodeString unicodeText =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(unicodeText, status));
    if (U_FAILURE(status) || !matcher) return {std::nullopt, Adjustment::Case::noVersionFound};
    int matches = 0;
    std::int32_t start = 0, end = 0;
    icu::UnicodeString letter, digits;
    while (matcher->find(status) && U_SUCCESS(status)) {
        if (++matches > 1) break;
        start = matcher->start(status);
        end = matcher->end(status);
        letter = matcher->group(1, status);
        digits = matcher->group(2, status);
    }
    if (matches == 0) return {std::nullopt, Adjustment::Case::noVersionFound};
    const std::string number = utf8Of(digits);
    const bool readable = !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (matches > 1 || !readable) return {std::nullopt, Adjustment::Case::severalVersions};
    const std::string bumped = NameShiftNumbering{std::stoll(number) + 1, static_cast<int>(number.size())}.value(0);
    icu::UnicodeString result(unicodeText, 0, start);
    result += letter;
    result += icu::UnicodeString::fromUTF8(bumped);
    result += icu::UnicodeString(unicodeText, end);
    return {utf8Of(result), std::nullopt};
}

std::optional<std::string> leadingDate(std::string_view text) {
    const std::vector<std::string> characters = NameShiftText::characters(text);
    std::size_t digits = 0;
    while (digits < characters.size() && characters[digits].size() == 1 && characters[digits][0] >= '0' &&
           characters[digits][0] <= '9')
        ++digits;
    if ((digits != 6 && digits != 8) || digits == characters.size()) return std::nullopt;
    const std::string& next = characters[digits];
    if (next != "_" && next != "-" && next != "." && next != " ") return std::nullopt;
    return std::string(text.substr(0, digits));
}

std::string shorten(std::string_view text, std::size_t limit) {
    const std::size_t budget = limit > 3 ? limit - 3 : 0;
    std::string out;
    for (const std::string& character : NameShiftText::characters(text)) {
        if (out.size() + character.size() > budget) break;
        out += character;
    }
    return out + "\u2026";
}

std::size_t nameByteLimit(std::size_t givenNameBytes, std::size_t extensionBytes) {
    const std::size_t roomBeside = extensionBytes < 207 ? 239 - extensionBytes : 32;
    const std::size_t limit = std::max(givenNameBytes, std::max<std::size_t>(roomBeside, 32));
    // Name, dot and extension must still make a file name of at most 255 bytes.
    const std::size_t fileSystemRoom = extensionBytes == 0 ? 255 : extensionBytes < 251 ? 254 - extensionBytes : 3;
    return std::min(limit, fileSystemRoom);
}

}  // namespace NameShiftEngine

namespace {

NameShiftResult finishName(NameShiftResult result, std::string_view given, const NameShiftContext& context) {
    if (NameShiftText::canonicallyEqual(result.name, given)) return result;
    const std::string unfinished = result.name;
    std::string name = OutputPlanner::sanitizedFileName(result.name);
    if (name != result.name) result.adjustments.push_back(Adjustment::of(Adjustment::Case::unsafeCharactersReplaced));
    if (name.empty()) {
        result.name = std::string(given);
        result.adjustments.push_back(Adjustment::of(Adjustment::Case::emptyKeptOriginal));
        result.addedPrefix.clear();
        result.addedSuffix.clear();
        return result;
    }
    const std::size_t limit = NameShiftEngine::nameByteLimit(given.size(), context.fileExtension.size());
    if (name.size() > limit) {
        name = NameShiftEngine::shorten(name, limit);
        result.adjustments.push_back(Adjustment::of(Adjustment::Case::shortened));
    }
    if (NameShiftText::canonicallyEqual(result.addedPrefix, unfinished)) result.addedPrefix = name;
    result.name = std::move(name);
    return result;
}

NameShiftResult rebuiltName(const NameShiftRules& rules, std::string_view given, const NameShiftContext& context) {
    NameShiftResult result;
    const std::string pattern = NameShiftText::trimmingSpacesAndTabs(rules.pattern);
    if (pattern.empty()) {
        result.name = std::string(given);
        return result;
    }
    RuleTokenLists lists;
    result.name = lists.expand(pattern, context);
    result.missingTokens = std::move(lists.missing);
    result.unknownTokens = std::move(lists.unknown);
    if (!result.missingTokens.empty()) {
        result.name = std::string(given);
        result.adjustments.push_back(Adjustment::of(Adjustment::Case::missingKeptOriginal));
        return result;
    }
    return finishName(std::move(result), given, context);
}

NameShiftResult editedName(const NameShiftRules& rules, std::string_view given, const NameShiftContext& context,
                           NameShiftSpelling& spelling) {
    NameShiftResult result;
    RuleTokenLists lists;
    std::string working(given);

    if (const std::string removed = lists.expand(rules.remove, context); !removed.empty())
        working = NameShiftText::replacingAll(working, removed, "", rules.removeIgnoresCase);

    std::string replacement;
    if (const std::string found = lists.expand(rules.find, context); !found.empty()) {
        replacement = lists.expand(rules.replacement, context);
        switch (rules.replaceOccurrence) {
        case NameShiftReplaceOccurrence::all:
            working = NameShiftText::replacingAll(working, found, replacement, rules.replaceIgnoresCase);
            break;
        case NameShiftReplaceOccurrence::first:
            working = NameShiftText::replacingFirst(working, found, replacement, rules.replaceIgnoresCase);
            break;
        case NameShiftReplaceOccurrence::last:
            working = NameShiftText::replacingLast(working, found, replacement, rules.replaceIgnoresCase);
            break;
        }
    }

    if (rules.bumpVersion) {
        const NameShiftEngine::BumpedVersion bumped = NameShiftEngine::bumpVersion(working);
        if (bumped.name) working = *bumped.name;
        else result.adjustments.push_back(Adjustment::of(*bumped.note));
    }

    const std::string expandedPrefix = lists.expand(rules.prefix, context);
    const std::string expandedSuffix = lists.expand(rules.suffix, context);
    std::string prefix = expandedPrefix;
    std::string suffix = expandedSuffix;
    if (!prefix.empty() && NameShiftText::hasPrefix(working, prefix)) {
        result.adjustments.push_back(Adjustment::prefixAlreadyPresent(prefix));
        prefix.clear();
    }
    if (!prefix.empty() && NameShiftText::contains(rules.prefix, "{date}", true))
        if (auto other = NameShiftEngine::leadingDate(working)) result.adjustments.push_back(Adjustment::otherDateAtStart(*other));
    if (!suffix.empty() && NameShiftText::hasSuffix(working, suffix)) {
        result.adjustments.push_back(Adjustment::suffixAlreadyPresent(suffix));
        suffix.clear();
    }
    working = prefix + working + suffix;

    if (rules.magicCleanup) {
        working = NameShiftEngine::cleanUp(working);
        if (rules.correctSpelling) working = spelling.correct(working, {replacement, expandedPrefix, expandedSuffix});
    }

    result.name = std::move(working);
    result.missingTokens = std::move(lists.missing);
    result.unknownTokens = std::move(lists.unknown);
    result.addedPrefix = std::move(prefix);
    result.addedSuffix = std::move(suffix);
    return finishName(std::move(result), given, context);
}

}  // namespace

NameShiftResult NameShiftEngine::applyRules(const NameShiftRules& rules, std::string_view name,
                                            const NameShiftContext& context, NameShiftSpelling& spelling) {
    if (rules.mode == NameShiftNamingMode::rebuild) return rebuiltName(rules, name, context);
    return editedName(rules, name, context, spelling);
}

}  // namespace tarvello
