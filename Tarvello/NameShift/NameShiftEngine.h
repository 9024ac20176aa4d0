#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Tarvello/NameShift/NameShiftContext.h"
#include "Tarvello/NameShift/NameShiftRules.h"
#include "Tarvello/NameShift/NameShiftToken.h"

namespace tarvello {

class NameShiftSpelling;

// What the rules made of one base name.
struct NameShiftResult {
    // A note on what the rules could not do or had to change.
    struct Adjustment {
        enum class Case {
            prefixAlreadyPresent,
            suffixAlreadyPresent,
            otherDateAtStart,
            emptyKeptOriginal,
            unsafeCharactersReplaced,
            shortened,
            noVersionFound,
            severalVersions,
            missingKeptOriginal,
        };
        Case kind = Case::emptyKeptOriginal;
        std::string text;  // the prefix, the suffix or the other date's digits

        static Adjustment prefixAlreadyPresent(std::string prefix) { return {Case::prefixAlreadyPresent, std::move(prefix)}; }
        static Adjustment suffixAlreadyPresent(std::string suffix) { return {Case::suffixAlreadyPresent, std::move(suffix)}; }
        static Adjustment otherDateAtStart(std::string digits) { return {Case::otherDateAtStart, std::move(digits)}; }
        static Adjustment of(Case kind) { return {kind, {}}; }
        friend bool operator==(const Adjustment&, const Adjustment&) = default;
    };

    std::string name;  // never empty
    std::vector<NameShiftToken> missingTokens;
    std::vector<std::string> unknownTokens;
    std::vector<Adjustment> adjustments;
    std::string addedPrefix;
    std::string addedSuffix;

    friend bool operator==(const NameShiftResult&, const NameShiftResult&) = default;
};

std::ostream& operator<<(std::ostream& stream, const NameShiftResult::Adjustment& adjustment);

// The renaming engine: pure, any thread. Its only shared object is the
// spelling corrector, which guards itself.
namespace NameShiftEngine {

// One piece of a pattern or rule text.
struct Piece {
    enum class Case { text, token, numbering, unknown };
    Case kind = Case::text;
    std::string text;  // literal text, or the whole braced text of an unknown piece
    NameShiftToken token = NameShiftToken::date;
    NameShiftNumbering numbering;

    static Piece literal(std::string text) { return {Case::text, std::move(text), NameShiftToken::date, {}}; }
    static Piece ofToken(NameShiftToken token) { return {Case::token, {}, token, {}}; }
    static Piece ofNumbering(NameShiftNumbering numbering) { return {Case::numbering, {}, NameShiftToken::date, numbering}; }
    static Piece unknown(std::string braced) { return {Case::unknown, std::move(braced), NameShiftToken::date, {}}; }

    // How the pattern field writes the piece back: tokens as "{word}".
    std::string patternText() const;

    friend bool operator==(const Piece& a, const Piece& b);
};

std::ostream& operator<<(std::ostream& stream, const Piece& piece);

// A text expanded in a context: missing tokens without repeats, unknown braced
// texts with repeats, in order of appearance.
struct Expansion {
    std::string text;
    std::vector<NameShiftToken> missing;
    std::vector<std::string> unknown;
    friend bool operator==(const Expansion&, const Expansion&) = default;
};

std::vector<Piece> parsePattern(std::string_view text);
Expansion expandTokens(std::string_view text, const NameShiftContext& context);

// The rules applied to a base name (no extension) in the file's context.
// Never fails: what the rules cannot do becomes an adjustment.
NameShiftResult applyRules(const NameShiftRules& rules, std::string_view name, const NameShiftContext& context,
                           NameShiftSpelling& spelling);

// Separators tidied: empty brackets gone, runs of "_", " " and "-" collapsed,
// separators trimmed from the front (a "-" before a number stays) and from the
// end (also "." there).
std::string cleanUp(std::string_view text);

// Used by applyRules; open for their tests.
struct BumpedVersion {
    std::optional<std::string> name;  // none: no bump made
    std::optional<NameShiftResult::Adjustment::Case> note;
};
BumpedVersion bumpVersion(std::string_view text);
// The 6 or 8 digits a name begins with when "_", "-", "." or " " follows them.
std::optional<std::string> leadingDate(std::string_view text);
// Cut to `limit` bytes of UTF-8 at a character boundary, with "…" appended.
std::string shorten(std::string_view text, std::size_t limit);
// The byte limit of a new base name: see applyRules.
std::size_t nameByteLimit(std::size_t givenNameBytes, std::size_t extensionBytes);

// Word-level marks between a name before and after the rules, in characters:
// the ranges of `before` that are gone and those of `after` that are new.
struct ChangedRanges {
    std::vector<std::pair<std::size_t, std::size_t>> removed;
    std::vector<std::pair<std::size_t, std::size_t>> changed;
    friend bool operator==(const ChangedRanges&, const ChangedRanges&) = default;
};
ChangedRanges changedRanges(std::string_view before, std::string_view after);
// Runs of letters and numbers, and every other character alone.
std::vector<std::string> highlightTokens(std::string_view text);

}  // namespace NameShiftEngine

}  // namespace tarvello
