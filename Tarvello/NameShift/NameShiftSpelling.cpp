/*
 * Corrects misspelled words in a name and leaves its separators as they are. correct() cuts the
 * name into words, and correctWord() puts each through cheap tests before it asks proposal(),
 * which answers from the cache or calls the lookup. For the shared instance that lookup is
 * systemLookup(), which asks the spell checker in the configured languages. The cache and the
 * lookup counter are guarded by lock_, so proposal() must be called with it held.
 */
#include "Tarvello/NameShift/NameShiftSpelling.h"

#include <algorithm>

#include "Platform/Spelling/SpellChecker.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace tarvello {
namespace {

// A character may hold several scalars; the first decides whether it is white space. words() and
// correct() must split by the same test, or protected words would no longer match.
bool isSpellingSeparator(const std::string& character) {
    static const std::set<std::string> marks = {"_", "-", "(", ")", ".", "[", "]"};
    if (marks.count(character)) return true;
    const std::u32string scalars = unicode::scalars(character);
    return !scalars.empty() && unicode::isWhiteSpace(scalars.front());
}

// True for no characters at all; correctWord() then relies on isNearMiss() to turn down an empty
// proposal by its length.
bool allLetters(const std::vector<std::string>& characters) {
    return std::all_of(characters.begin(), characters.end(),
                       [](const std::string& c) { return NameShiftText::isLetterCharacter(c); });
}

std::string lowerComposed(std::string_view text) { return unicode::lowercased(unicode::composed(text)); }

// The first character in upper case, the rest as it is.
std::string capitalizedWord(const std::vector<std::string>& characters) {
    if (characters.empty()) return {};
    std::string out = unicode::uppercased(characters.front());
    for (std::size_t i = 1; i < characters.size(); ++i) out += characters[i];
    return out;
}

std::string underscored(std::string_view code) {
    std::string out(code);
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

}  // namespace

NameShiftSpelling::NameShiftSpelling(Lookup lookup) : lookup_(std::move(lookup)) {}

NameShiftSpelling& NameShiftSpelling::shared() {
    static NameShiftSpelling spelling(&NameShiftSpelling::systemLookup);
    return spelling;
}

const std::set<std::string>& NameShiftSpelling::keptWords() {
    static const std::set<std::string> kept = {
        "lufs", "dbtp", "dbfs", "truepeak", "flac", "alac",     "aiff",      "opus",     "vorbis",  "prores", "dnxhd",
        "dnxhr", "hevc", "mpeg", "smpte",    "rf64", "wave",     "tarvello",  "fabfilter", "valhalla", "izotope"};
    return kept;
}

std::vector<std::string> NameShiftSpelling::words(std::string_view text) {
    std::vector<std::string> found;
    std::string word;
    for (const std::string& character : NameShiftText::characters(text)) {
        if (isSpellingSeparator(character)) {
            if (!word.empty()) found.push_back(std::move(word));
            word.clear();
        } else {
            word += character;
        }
    }
    if (!word.empty()) found.push_back(std::move(word));
    return found;
}

std::string NameShiftSpelling::correct(std::string_view name, const std::vector<std::string>& protectedTexts) {
    // Kept in the form correctWord() looks up, composed and then lower case, so that a different
    // case or accent composition does not expose a protected word.
    std::set<std::string> protectedWords;
    for (const auto& text : protectedTexts)
        for (const auto& word : words(text)) protectedWords.insert(lowerComposed(word));
    std::string out;
    std::string word;
    for (const std::string& character : NameShiftText::characters(name)) {
        if (!isSpellingSeparator(character)) {
            word += character;
            continue;
        }
        if (!word.empty()) out += correctWord(word, protectedWords);
        word.clear();
        out += character;
    }
    if (!word.empty()) out += correctWord(word, protectedWords);
    return out;
}

// Returns the word as it came unless every test passes. The lookup sees only the lower-case form,
// and the case pattern is put back at the end: if "recieve" yields "receive", then "RECIEVE"
// becomes "RECEIVE" and "Recieve" becomes "Receive".
std::string NameShiftSpelling::correctWord(const std::string& word, const std::set<std::string>& protectedWords) {
    // The cheap tests first: no lock, no checker.
    const std::string composedWord = unicode::composed(word);
    const std::vector<std::string> characters = NameShiftText::characters(composedWord);
    // The length counts characters, not bytes. A single digit, as in "take12", keeps the whole
    // word as it is.
    if (characters.size() < 5 || !allLetters(characters)) return word;
    const std::string lower = unicode::lowercased(composedWord);
    if (protectedWords.count(lower) || keptWords().count(lower)) return word;
    const std::string upper = unicode::uppercased(composedWord);
    const std::string capitalized = capitalizedWord(NameShiftText::characters(lower));
    const bool isUpper = NameShiftText::canonicallyEqual(composedWord, upper);
    const bool isCapitalized = NameShiftText::canonicallyEqual(composedWord, capitalized);
    // Mixed case such as "MixDown" has no pattern that could be put back on a correction.
    if (!isUpper && !isCapitalized && !NameShiftText::canonicallyEqual(composedWord, lower)) return word;

    std::string accepted;
    {
        // Held for the whole decision, so the checker is never entered twice at once.
        std::lock_guard guard(lock_);
        const std::string candidate = proposal(lower);
        // A candidate equal to the word means there was no usable answer. The last test asks about
        // the candidate itself and turns it down if it would be changed again; it comes last
        // because it can cost a second lookup.
        if (candidate == lower || !allLetters(NameShiftText::characters(candidate)) || !isNearMiss(lower, candidate) ||
            proposal(candidate) != candidate)
            return word;
        accepted = candidate;
    }
    if (isUpper) return unicode::uppercased(accepted);
    if (isCapitalized) return capitalizedWord(NameShiftText::characters(accepted));
    return accepted;
}

// The reference points into the cache. Entries are not erased, and unordered_map keeps references
// valid as it grows, so a second call does not spoil the first answer.
const std::string& NameShiftSpelling::proposal(const std::string& word) {
    if (auto found = proposals_.find(word); found != proposals_.end()) return found->second;
    ++lookups_;
    std::optional<std::string> answer = lookup_ ? lookup_(word) : std::nullopt;
    // A word without an answer maps to itself, so it is never asked again.
    return proposals_.emplace(word, answer ? lowerComposed(*answer) : word).first->second;
}

std::size_t NameShiftSpelling::lookupCount() const {
    std::lock_guard guard(lock_);
    return lookups_;
}

// Expects both texts in the same case and composition. Swap: "recieve" and "receive" differ at 3
// and 4 with the letters crossed. Doubling: "comming" and "coming" first differ at 3, the rest
// matches one place on, and the extra "m" equals its neighbour. "studo" and "studio" fail, as the
// extra "i" has no twin beside it.
bool NameShiftSpelling::isNearMiss(std::string_view a, std::string_view b) {
    if (a == b) return false;
    const std::vector<std::string> x = NameShiftText::characters(a);
    const std::vector<std::string> y = NameShiftText::characters(b);
    if (x.size() == y.size()) {
        std::vector<std::size_t> differing;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i] != y[i]) differing.push_back(i);
        if (differing.size() != 2 || differing[1] != differing[0] + 1) return false;
        const std::size_t i = differing[0];
        return x[i] == y[i + 1] && x[i + 1] == y[i];
    }
    const auto& shorter = x.size() < y.size() ? x : y;
    const auto& longer = x.size() < y.size() ? y : x;
    if (longer.size() - shorter.size() != 1) return false;
    // If this runs to the end of the shorter word, the extra character is the last one of the
    // longer word.
    std::size_t i = 0;
    while (i < shorter.size() && shorter[i] == longer[i]) ++i;
    for (std::size_t j = i; j < shorter.size(); ++j)
        if (shorter[j] != longer[j + 1]) return false;
    // The extra character doubles a neighbour.
    return (i > 0 && longer[i] == longer[i - 1]) || (i + 1 < longer.size() && longer[i] == longer[i + 1]);
}

// Each step goes over the full list before the next begins, so a base entry wins over a variant
// listed earlier: "de-AT" picks "de" from "de_CH", "de", and "de_CH" only when "de" is absent. The
// answer is spelled as in the list, not as in `code`.
std::optional<std::string> NameShiftSpelling::matchLanguage(std::string_view code, const std::vector<std::string>& list) {
    const std::string normalized = underscored(code);
    std::string base;
    for (std::size_t start = 0; start <= normalized.size();) {
        const std::size_t end = std::min(normalized.find('_', start), normalized.size());
        if (end > start) {
            base = normalized.substr(start, end - start);
            break;
        }
        start = end + 1;
    }
    if (base.empty()) base = normalized;
    for (const auto& entry : list)
        if (underscored(entry) == normalized) return entry;
    for (const auto& entry : list)
        if (entry == base) return entry;
    // The separator test keeps "de" from matching a longer code that merely starts with it, such
    // as "den".
    for (const auto& entry : list)
        if (entry.size() > base.size() && entry.compare(0, base.size(), base) == 0 &&
            (entry[base.size()] == '_' || entry[base.size()] == '-'))
            return entry;
    return std::nullopt;
}

std::vector<std::string> NameShiftSpelling::languagesFor(const std::vector<std::string>& preferred, SpellChecker& checker) {
    // The checker identifies languages by itself; its own preferred languages are those it has.
    std::vector<std::string> languages;
    // Keeps the order of the preferences and drops repeats: "en-GB" and "en-US" give a single "en"
    // when the checker has no variants.
    for (const auto& code : preferred)
        if (auto match = matchLanguage(code, checker.availableLanguages());
            match && std::find(languages.begin(), languages.end(), *match) == languages.end())
            languages.push_back(*match);
    if (languages.empty())
        if (auto current = checker.currentLanguage()) languages.push_back(*current);
    return languages;
}

const std::vector<std::string>& NameShiftSpelling::configuredLanguages() {
    static const std::vector<std::string> languages =
        languagesFor(SpellChecker::userPreferredLanguages(), SpellChecker::shared());
    return languages;
}

std::optional<std::string> NameShiftSpelling::lookupInLanguages(const std::string& word,
                                                                const std::vector<std::string>& languages,
                                                                SpellChecker& checker) {
    // Matched here as well, since a caller may pass codes that the checker spells differently or
    // does not have.
    std::vector<std::string> candidates;
    for (const auto& language : languages)
        if (auto match = matchLanguage(language, checker.availableLanguages());
            match && std::find(candidates.begin(), candidates.end(), *match) == candidates.end())
            candidates.push_back(*match);
    if (candidates.empty()) return std::nullopt;
    const std::string capitalized = capitalizedWord(NameShiftText::characters(word));
    // Known in one language, or known there only capitalized (a name): left alone.
    for (const auto& language : candidates)
        if (!checker.isMisspelled(word, language) || !checker.isMisspelled(capitalized, language)) return std::nullopt;
    std::set<std::string> corrections;
    for (const auto& language : candidates)
        if (auto correction = checker.correction(word, language)) corrections.insert(lowerComposed(*correction));
    // A language without a suggestion has no vote; two that suggest different words give no
    // answer.
    if (corrections.size() != 1) return std::nullopt;
    return *corrections.begin();
}

std::optional<std::string> NameShiftSpelling::systemLookup(const std::string& word) {
    return lookupInLanguages(word, configuredLanguages(), SpellChecker::shared());
}

}  // namespace tarvello
