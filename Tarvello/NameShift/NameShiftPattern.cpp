/*
 * Splits a naming pattern into literal text, tokens, numberings and unknown words, and fills those
 * pieces with values from a context. parsePattern is the shared first step: expandTokens walks its
 * pieces to build a name and gathers what was missing or unknown, while patternProblems inspects
 * the same pieces without expanding them. Positions inside the parser count the entries of a
 * character list, not bytes.
 */
#include <algorithm>

#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace tarvello {
namespace {

// Joins the characters of the half-open range from..to; equal bounds give an empty string.
std::string patternCharacters(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += characters[i];
    return out;
}

// Answers the list's size when nothing is found, which the parser uses as its "not found" mark.
std::size_t patternCharacterIndex(const std::vector<std::string>& characters, std::size_t from, std::string_view wanted) {
    for (std::size_t i = from; i < characters.size(); ++i)
        if (characters[i] == wanted) return i;
    return characters.size();
}

}  // namespace

namespace NameShiftEngine {

std::string Piece::patternText() const {
    switch (kind) {
    case Case::text:
    case Case::unknown: return text;
    // A token is written back by its raw value, so the letter case typed in the pattern is not
    // kept. Unknown pieces already hold their braces in text.
    case Case::token: return "{" + std::string(token.rawValue()) + "}";
    case Case::numbering: return numbering.patternText();
    }
    return text;
}

bool operator==(const Piece& a, const Piece& b) {
    // Only the field that belongs to the kind is compared; the others carry no meaning for that
    // piece.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case Piece::Case::text:
    case Piece::Case::unknown: return a.text == b.text;
    case Piece::Case::token: return a.token == b.token;
    case Piece::Case::numbering: return a.numbering == b.numbering;
    }
    return false;
}

std::ostream& operator<<(std::ostream& stream, const Piece& piece) {
    switch (piece.kind) {
    case Piece::Case::text: return stream << "text(" << piece.text << ")";
    case Piece::Case::unknown: return stream << "unknown(" << piece.text << ")";
    case Piece::Case::token: return stream << "token" << piece.token;
    case Piece::Case::numbering: return stream << "numbering(" << piece.numbering.start << "," << piece.numbering.width << ")";
    }
    return stream;
}

std::vector<Piece> parsePattern(std::string_view text) {
    std::vector<Piece> pieces;
    // Text without an opening brace needs no splitting: it becomes one literal piece, or no piece
    // at all when empty. A lone "}" is therefore plain text.
    if (text.find('{') == std::string_view::npos) {
        if (!text.empty()) pieces.push_back(Piece::literal(std::string(text)));
        return pieces;
    }
    const std::vector<std::string> characters = NameShiftText::characters(text);
    std::string buffer;
    auto flush = [&] {
        if (!buffer.empty()) pieces.push_back(Piece::literal(std::move(buffer)));
        // A moved-from string has an unspecified value, so it is cleared before it collects the
        // next literal.
        buffer.clear();
    };
    std::size_t at = 0;
    while (true) {
        const std::size_t open = patternCharacterIndex(characters, at, "{");
        // When no opening brace is left, close takes the same end mark, so the single test below
        // covers both a missing "{" and a missing "}". In "a{b}c" open is 1, close is 3 and the
        // word is "b"; the next round starts at 4, finds no brace and ends with the literal "c".
        const std::size_t close = open == characters.size() ? open : patternCharacterIndex(characters, open + 1, "}");
        if (close == characters.size()) {
            // An opening brace without a closing one is literal text.
            buffer += patternCharacters(characters, at, characters.size());
            flush();
            return pieces;
        }
        buffer += patternCharacters(characters, at, open);
        const std::string word = patternCharacters(characters, open + 1, close);
        // Numbering is tried first and sees the word as typed; tokens are matched in lower case,
        // so their spelling ignores case. The bare numbering token is turned away there, because a
        // numbering piece has to come from fromWord with its start and width.
        if (auto numbering = NameShiftNumbering::fromWord(word)) {
            flush();
            pieces.push_back(Piece::ofNumbering(*numbering));
        } else if (auto token = NameShiftToken::fromRawValue(unicode::lowercased(word));
                   token && *token != NameShiftToken::numbering) {
            flush();
            pieces.push_back(Piece::ofToken(*token));
        } else {
            flush();
            // The braces stay in the piece, so expansion can put the word back just as it was
            // written.
            pieces.push_back(Piece::unknown(patternCharacters(characters, open, close + 1)));
        }
        at = close + 1;
    }
}

Expansion expandTokens(std::string_view text, const NameShiftContext& context) {
    Expansion expansion;
    if (text.find('{') == std::string_view::npos) {
        expansion.text = std::string(text);
        return expansion;
    }
    // Each token is reported once, however often the pattern repeats it, in the order of first
    // appearance.
    auto addMissing = [&](NameShiftToken token) {
        if (std::find(expansion.missing.begin(), expansion.missing.end(), token) == expansion.missing.end())
            expansion.missing.push_back(token);
    };
    bool numbered = false;
    for (const Piece& piece : parsePattern(text)) {
        switch (piece.kind) {
        case Piece::Case::text: expansion.text += piece.text; break;
        case Piece::Case::token:
            // A token without a value adds nothing to the text; the caller has to look at missing
            // to learn that the name is incomplete.
            if (auto value = piece.token.value(context)) expansion.text += *value;
            else addMissing(piece.token);
            break;
        case Piece::Case::unknown:
            expansion.text += piece.text;
            expansion.unknown.push_back(piece.text);
            break;
        case Piece::Case::numbering:
            if (numbered) {
                // Only the first numbering counts; later ones stay as written.
                expansion.text += piece.numbering.patternText();
                expansion.unknown.push_back(piece.numbering.patternText());
            } else if (context.sequence) {
                expansion.text += piece.numbering.value(*context.sequence);
            } else {
                addMissing(NameShiftToken::numbering);
            }
            // Set even when the sequence was absent, so a second numbering is still treated as a
            // later one and written out rather than reported missing again.
            numbered = true;
            break;
        }
    }
    return expansion;
}

}  // namespace NameShiftEngine

std::vector<NameShiftPatternProblem> NameShiftRules::patternProblems() const {
    std::vector<NameShiftPatternProblem> problems;
    if (mode == NameShiftNamingMode::edit) return problems;
    // A blank pattern is reported alone, since there are no pieces worth examining.
    if (NameShiftText::trimmingSpacesAndTabs(pattern).empty()) return {NameShiftPatternProblem::empty()};
    const auto pieces = NameShiftEngine::parsePattern(pattern);
    const auto numberings = std::count_if(pieces.begin(), pieces.end(), [](const NameShiftEngine::Piece& piece) {
        return piece.kind == NameShiftEngine::Piece::Case::numbering;
    });
    // Reported once whether there are two numberings or five, whereas each unknown piece below
    // adds its own problem, repeats included.
    if (numberings >= 2) problems.push_back(NameShiftPatternProblem::severalNumberings());
    for (const auto& piece : pieces)
        if (piece.kind == NameShiftEngine::Piece::Case::unknown) problems.push_back(NameShiftPatternProblem::unknown(piece.text));
    return problems;
}

}  // namespace tarvello
