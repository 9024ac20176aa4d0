#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Platform/Files/FileURL.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Matching/DeduzEzuruNameText.h"

namespace tarvello {

namespace NameText = DeduzEzuruEngine::NameText;
using DeduzEzuruEngine::RangedToken;

namespace {

bool isAudioPath(const MatchURL& url) {
    return FileProfile::audioFileExtensions().contains(DeduzEzuruEngine::lowercasedPathExtension(url.filename().native()));
}

using Set = std::set<std::string>;

// The characters of a file name and how many of them lie before the extension.
struct NameCharacters {
    unicode::GraphemeClusters clusters;
    std::size_t analysed = 0;

    explicit NameCharacters(std::string_view name) : clusters(unicode::graphemeClusters(name)) {
        const std::string_view stem = DeduzEzuruEngine::withoutPathExtension(name);
        if (stem.size() == name.size()) {
            analysed = clusters.count();
            return;
        }
        const std::size_t extension = NameText::characterCount(name.substr(stem.size() + 1));
        analysed = clusters.count() > extension + 1 ? clusters.count() - extension - 1 : 0;
    }
};

bool isSeparator(std::u32string_view character) {
    return std::all_of(character.begin(), character.end(), [](char32_t c) {
        return DeduzEzuruEngine::tokenSeparators.find(c) != std::u32string_view::npos;
    });
}

// Names are compared in one normal form: a name written decomposed (as some
// file systems store it) reads as the same words as the composed one.
// Format characters (direction marks and the like) show nothing and are left out.
// Digits of any script's decimal system alone (not 七, Ⅻ or ½, which are
// numerals but no digits).
bool decimalDigits(std::string_view text) {
    const std::string ascii = NameText::asciiDigits(text);
    return !ascii.empty() && std::all_of(ascii.begin(), ascii.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// Full-width forms of ASCII ("Ｆ", "３") read as what they show.
std::string narrowed(std::string_view characters) {
    std::u32string scalars = unicode::scalars(characters);
    for (char32_t& c : scalars)
        if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;
    return unicode::utf8(scalars);
}

std::string composedLowercase(std::string_view characters) {
    return isASCII(characters) ? unicode::lowercased(characters)
                 : unicode::composed(unicode::lowercased(narrowed(NameText::withoutFormatCharacters(characters))));
}

// A colon or semicolon between two numbers parts the fields of a timecode
// (drop-frame writes its frames after a semicolon).
bool timecodeMark(const NameCharacters& name, std::size_t i) {
    const std::u32string_view character = name.clusters.character(i);
    return character.size() == 1 && (character[0] == U':' || character[0] == U';') && i > 0 && i + 1 < name.analysed &&
           NameText::isNumericCharacter(name.clusters.character(i - 1)) &&
           NameText::isNumericCharacter(name.clusters.character(i + 1));
}

std::vector<RangedToken> tokenize(const NameCharacters& name) {
    std::vector<RangedToken> out;
    const auto emit = [&](std::size_t from, std::size_t to) {
        out.push_back({composedLowercase(name.clusters.utf8Characters(from, to)),
                       {static_cast<std::int64_t>(from), static_cast<std::int64_t>(to)}});
    };
    // Whether a token runs, and whether its last character is a digit.
    bool inToken = false, previousNumeric = false;
    // A token ends after its last character that shows.
    std::size_t start = 0, end = 0;
    for (std::size_t i = 0; i < name.analysed; ++i) {
        const std::u32string_view character = name.clusters.character(i);
        // An invisible mark neither parts a token nor starts one.
        if (NameText::isFormatCharacter(character)) continue;
        if (isSeparator(character) || timecodeMark(name, i)) {
            if (inToken) emit(start, end);
            inToken = false;
            continue;
        }
        const bool numeric = NameText::isNumericCharacter(character);
        if (!inToken) {
            start = i;
        } else if (previousNumeric != numeric) {
            emit(start, end);
            start = i;
        }
        inToken = true;
        previousNumeric = numeric;
        end = i + 1;
    }
    if (inToken) emit(start, end);
    return out;
}

// The date expression is made once; each search takes a matcher of its own.
// Group 1: a compact date (YYYYMMDD, YYMMDD). Groups 2 to 5: year first with
// one separator twice (2024-03-01, 2024_03_01, 2024.03.01). Groups 6 to 9: the
// year last with one separator twice (01.03.2024, 01-03-2024), whose day and
// month may stand either way round. A time of day may follow, which makes the
// date one instant: after a T as ISO 8601 writes it, basic or with one
// separator (T100543, T10-05-43, T10:05:43; groups 10 to 13), or apart after
// one space or underscore with one separator twice (_10.05.43; groups 14 to
// 17) when no further number follows, which would make it a timecode.
const icu::RegexPattern* datePattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> made(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8("(?<![0-9A-Za-z])(?:([0-9]{8}|[0-9]{6})|([0-9]{4})([-_.])([0-9]{2})\\3([0-9]{2})"
                                         "|([0-9]{2})([-_.])([0-9]{2})\\7([0-9]{4}))"
                                         "(?:[Tt]([0-9]{2})(?<isoSeparator>[-.:]?)([0-9]{2})(?:\\k<isoSeparator>([0-9]{2}))?(?![-.:]?[0-9])[Zz]?"
                                         "|[_ ]([0-9]{2})(?<apart>[-.:_])([0-9]{2})\\k<apart>([0-9]{2})(?![-_.:;]?[0-9]))?"
                                         "(?![0-9A-Za-z])"),
            0, status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return pattern.get();
}

// The seconds since midnight of a time of day; none for a time the day has not.
std::optional<std::int64_t> secondsOfDay(std::string_view hours, std::string_view minutes, std::string_view seconds) {
    const auto number = [](std::string_view digits) {
        int value = 0;
        for (const char c : digits) value = value * 10 + (c - '0');
        return value;
    };
    const int h = number(hours), m = number(minutes), s = seconds.empty() ? 0 : number(seconds);
    if (h > 23 || m > 59 || s > 59) return std::nullopt;
    return std::int64_t{h} * 3600 + m * 60 + s;
}

struct NameDate {
    // None where the day and the month could stand either way round: the
    // run's other names tell (`settleDateOrders`).
    std::optional<MatchDate> date;
    MatchRange range;
    bool instant = false;  // the name writes the time of day as well
    std::optional<FileProfile::YearLastDate> yearLast;
};

// The first valid date in a name, with the time that follows it; one whose
// day and month could stand either way round only where no other follows.
std::optional<NameDate> firstNameDate(std::string_view fileName) {
    const icu::RegexPattern* pattern = datePattern();
    if (!pattern) return std::nullopt;
    const auto clusters = unicode::graphemeClusters(DeduzEzuruEngine::withoutPathExtension(fileName));
    // The expression counts UTF-16 units; a match counts only where both of its
    // ends fall between characters. Digits of every script are read as the
    // ASCII digits of their value, as the name's other numbers are.
    icu::UnicodeString text;
    std::vector<std::int64_t> characterAt{0};
    for (std::size_t c = 0; c < clusters.count(); ++c) {
        for (char32_t scalar : clusters.character(c)) {
            if (NameText::isFormatScalar(scalar)) continue;  // shows nothing, parts nothing
            if (const auto digit = NameText::digitValue(scalar)) scalar = static_cast<char32_t>(U'0' + *digit);
            text.append(static_cast<UChar32>(scalar));
            characterAt.push_back(-1);
            if (scalar > 0xFFFF) characterAt.push_back(-1);
        }
        characterAt.back() = static_cast<std::int64_t>(c + 1);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return std::nullopt;
    const auto group = [&](std::int32_t index) {
        std::string digits;
        if (matcher->start(index, status) < 0) return digits;
        text.tempSubStringBetween(matcher->start(index, status), matcher->end(index, status)).toUTF8String(digits);
        return digits;
    };
    std::optional<NameDate> undecided;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int32_t start = matcher->start(status);
        const std::int32_t end = matcher->end(status);
        if (U_FAILURE(status)) return std::nullopt;
        std::optional<std::int64_t> time;
        bool timeWritten = false;
        for (const std::int32_t hours : {10, 14}) {
            if (matcher->start(hours, status) < 0) continue;
            timeWritten = true;
            time = secondsOfDay(group(hours), group(hours + 2), group(hours + 3));
        }
        const std::int64_t from = characterAt[static_cast<std::size_t>(start)];
        const std::int64_t to = characterAt[static_cast<std::size_t>(end)];
        if (U_FAILURE(status) || from < 0 || to < 0 || (timeWritten && !time)) continue;
        const auto at = [&](const std::optional<MatchDate>& day) -> std::optional<MatchDate> {
            if (!day) return std::nullopt;
            return *day + std::chrono::seconds(time.value_or(0));
        };
        NameDate found{std::nullopt, MatchRange{from, to}, timeWritten, std::nullopt};
        // A written-out date is read as its digits in the compact order.
        if (matcher->start(1, status) >= 0) {
            found.date = at(FileProfile::dateFromDigits(group(1)));
        } else if (matcher->start(2, status) >= 0) {
            found.date = at(FileProfile::dateFromDigits(group(2) + group(4) + group(5)));
        } else {
            FileProfile::YearLastDate& both = found.yearLast.emplace();
            both.dayFirst = at(FileProfile::dateFromDigits(group(9) + group(8) + group(6)));
            both.monthFirst = at(FileProfile::dateFromDigits(group(9) + group(6) + group(8)));
            both.parting = static_cast<char32_t>(group(7).front());
            // One way round only, or both the same day: the name tells. With
            // dots the day comes first, as where dots part dates it does.
            if (!both.dayFirst || !both.monthFirst || *both.dayFirst == *both.monthFirst || both.parting == U'.')
                found.date = both.dayFirst ? both.dayFirst : both.monthFirst;
            else if (!undecided)
                undecided = found;
            if (!found.date) continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        if (found.date) return found;
    }
    return undecided;
}

std::string decimalText(std::int64_t value) { return std::to_string(value); }

MatchRange span(const std::vector<RangedToken>& tokens, std::size_t from, std::size_t to) {
    return {tokens[from].range.lowerBound, tokens[to].range.upperBound};
}

// What the token pass needs of each token, worked out once.
struct TokenFacts {
    std::size_t characters = 0;
    bool numeric = false;
    bool letters = false;
    std::optional<std::int64_t> integer;
};

std::vector<TokenFacts> factsOf(const std::vector<RangedToken>& tokens) {
    std::vector<TokenFacts> facts;
    facts.reserve(tokens.size());
    for (const RangedToken& t : tokens)
        facts.push_back({NameText::characterCount(t.token), NameText::allNumeric(t.token),
                         NameText::allLetters(t.token), NameText::parseInteger(t.token)});
    return facts;
}

// A token only of x letters, or of numbers joined by x: a size, never a word.
bool isDimensionMark(const std::string& token) {
    if (token.find('x') == std::string::npos) return false;
    std::size_t from = 0;
    while (from <= token.size()) {
        const std::size_t x = std::min(token.find('x', from), token.size());
        const std::string_view piece = std::string_view(token).substr(from, x - from);
        if (!piece.empty() && !NameText::allNumeric(piece)) return false;
        from = x + 1;
    }
    return true;
}

std::vector<std::string> folderComponents(const MatchURL& url) {
    std::vector<std::string> out;
    for (const auto& part : url.parent_path()) out.push_back(part.string());
    return out;
}

std::vector<std::string> textsOf(const std::vector<RangedToken>& tokens) {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const RangedToken& t : tokens) out.push_back(t.token);
    return out;
}

bool checkedSeconds(std::int64_t minutes, std::optional<std::int64_t> seconds, std::int64_t& total) {
    if (__builtin_mul_overflow(minutes, std::int64_t{60}, &total)) return false;
    return !seconds || !__builtin_add_overflow(total, *seconds, &total);
}

// A picture size or a frame rate that a name writes from token `i` on, and
// the last token it takes.
struct NameFormat {
    bool size = false;  // else a frame rate
    std::string canonical;
    std::size_t last = 0;
};

bool touches(const std::vector<RangedToken>& t, std::size_t i) {
    return i + 1 < t.size() && t[i + 1].range.lowerBound == t[i].range.upperBound;
}

// 23.976 frames a second as names write them: 2398 or 23976 run together,
// 23.98 or 23.976 with their point; the others likewise.
const std::map<std::string, std::string>& frameRateDigits() {
    static const std::map<std::string, std::string> rates{
        {"2398", "23.976"}, {"2397", "23.976"}, {"23976", "23.976"}, {"2997", "29.97"},  {"29970", "29.97"},
        {"5994", "59.94"},  {"59940", "59.94"}, {"4795", "47.952"},  {"11988", "119.88"}};
    return rates;
}
const std::map<std::string, std::string>& frameRateDecimals() {
    static const std::map<std::string, std::string> rates{{"23.976", "23.976"}, {"23.98", "23.976"}, {"29.97", "29.97"},
                                                          {"59.94", "59.94"},   {"47.95", "47.952"}, {"47.952", "47.952"},
                                                          {"119.88", "119.88"}, {"24.00", "24"},     {"25.00", "25"}};
    return rates;
}
const Set& wholeFrameRates() {
    static const Set rates{"24", "25", "30", "48", "50", "60", "100", "120"};
    return rates;
}
// Picture heights written with their scan, 1080p, 2160p.
const Set& scannedHeights() {
    static const Set heights{"480", "576", "720", "1080", "1440", "2160", "4320"};
    return heights;
}

std::optional<NameFormat> formatAt(const std::vector<RangedToken>& t, const std::vector<TokenFacts>& facts,
                                   const std::u32string& partingBefore, std::size_t i) {
    if (!facts[i].numeric) return std::nullopt;
    const std::string digits = NameText::asciiDigits(t[i].token);
    const auto letterAfter = [&](std::size_t k) { return touches(t, k) ? t[k + 1].token : std::string(); };
    // A rate with its point ("29.97"), then perhaps its scan ("29.97p").
    if (i + 1 < t.size() && facts[i + 1].numeric && partingBefore[i + 1] == U'.')
        if (const auto rate = frameRateDecimals().find(digits + "." + NameText::asciiDigits(t[i + 1].token));
            rate != frameRateDecimals().end()) {
            const std::string scan = letterAfter(i + 1);
            const bool written = scan == "p" || scan == "i" || (i + 2 < t.size() && t[i + 2].token == "fps");
            return NameFormat{false, rate->second, i + 1 + (written ? 1 : 0)};
        }
    // Run together, a rate is written apart: on a word (S2398, Sc5994) it numbers a scene.
    const bool onAWord = i > 0 && touches(t, i - 1) && !facts[i - 1].numeric;
    if (const auto rate = frameRateDigits().find(digits); rate != frameRateDigits().end() && !onAWord)
        return NameFormat{false, rate->second, i};
    const std::string after = letterAfter(i);
    if (scannedHeights().contains(digits) && (after == "p" || after == "i")) return NameFormat{true, digits + after, i + 1};
    if (wholeFrameRates().contains(digits)) {
        if (after == "p" || after == "fps") return NameFormat{false, digits, i + 1};
        if (after == "i") return NameFormat{false, digits + "i", i + 1};
        if (i + 1 < t.size() && t[i + 1].token == "fps") return NameFormat{false, digits, i + 1};
    }
    if (after == "k" && (digits == "2" || digits == "4" || digits == "5" || digits == "6" || digits == "8" || digits == "12"))
        return NameFormat{true, digits + "k", i + 1};
    // A raster, 1920x1080, never an aspect tag's small numbers.
    if (after == "x" && touches(t, i + 1) && i + 2 < t.size() && facts[i + 2].numeric) {
        const auto width = NameText::parseInteger(t[i].token), height = NameText::parseInteger(t[i + 2].token);
        if (width && height && *width >= 100 && *height >= 100)
            return NameFormat{true, digits + "x" + NameText::asciiDigits(t[i + 2].token), i + 2};
    }
    return std::nullopt;
}

bool withinAny(const std::vector<MatchRange>& ranges, const MatchRange& range) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const MatchRange& r) {
        return range.lowerBound >= r.lowerBound && range.upperBound <= r.upperBound;
    });
}

// The letter written onto the number at `i` that names its part ("10A"), or
// nothing: a letter that a number follows joins two numbers ("3M07",
// "S01E03"), and a length's, a size's or a scan's letter names no part.
std::string partLetterAfter(const std::vector<RangedToken>& t, std::size_t i) {
    static const Set notParts{"s", "p", "i", "k", "x", "h", "m", "v", "r", "d", "f", "t"};
    if (!touches(t, i)) return {};
    const std::string& letter = t[i + 1].token;
    if (NameText::characterCount(letter) != 1 || !NameText::allLetters(letter) || notParts.contains(letter) ||
        (touches(t, i + 1) && i + 2 < t.size() && NameText::allNumeric(t[i + 2].token)))
        return {};
    return letter;
}

// The words that number a part.
bool isPartWord(const std::string& word) { return DeduzEzuruEngine::countedWord(word) == "part"; }

// Channel layouts written as one number ("51", "714").
const Set& channelLayoutNumbers() {
    static const Set numbers{"51", "71", "512", "514", "712", "714", "916"};
    return numbers;
}

bool isSingleDigit(const RangedToken& token) { return token.token.size() == 1 && token.token[0] >= '0' && token.token[0] <= '9'; }

// The number at `i` opens a written channel layout: digits joined by one
// separator ("5.1", "7.1.4", "2.0") or a channel count ("6ch").
bool writtenChannelLayout(const std::vector<RangedToken>& t, std::size_t i) {
    if (i + 1 >= t.size() || !isSingleDigit(t[i])) return false;
    const RangedToken& next = t[i + 1];
    if (next.token == "ch" && next.range.lowerBound == t[i].range.upperBound) return true;
    return isSingleDigit(next) && next.range.lowerBound == t[i].range.upperBound + 1;
}

// An "s" written against the number after it opens that number ("S001", a
// scene), whatever stands before it: "E01_S001" is no one-second spot.
bool gluedToNumber(const std::vector<RangedToken>& t, const std::vector<TokenFacts>& facts, std::size_t i) {
    return i + 1 < t.size() && facts[i + 1].numeric && t[i + 1].range.lowerBound == t[i].range.upperBound;
}

// Letters glued to a number that name a format, not a count ("mp4", "ac3").
const Set& formatPrefixes() {
    static const Set words{"mp", "m", "ac", "dd", "aac"};
    return words;
}

// One or two letters written against the number after them: a scene, an
// episode, a reel ("S001", "E01", "EP3"), unless they mark a version, a size
// or a format.
// An R numbers a reel ("R3"), except in the loudness norm R128.
bool reelMark(const RangedToken& word, const RangedToken& number) { return word.token == "r" && number.token != "128"; }

bool numberedPrefix(const RangedToken& word, const RangedToken& number) {
    return word.range.upperBound == number.range.lowerBound && NameText::allLetters(word.token) &&
           NameText::characterCount(word.token) <= 2 &&
           (!FileProfile::technicalMarkers().contains(word.token) || reelMark(word, number)) &&
           !formatPrefixes().contains(word.token) &&
           (!FileProfile::languageTokens().contains(word.token) || isPartWord(word.token)) &&
           !FileProfile::resolutionTokens().contains(word.token);
}

// Letters written between two numbers ("3M07": reel 3, cue 7): they count the
// number after them, and the number before them counts the reel. A format
// ("mp4") never has a number written in front of it.
bool betweenNumbers(const std::vector<RangedToken>& t, std::size_t letters) {
    if (letters == 0 || letters + 1 >= t.size()) return false;
    const RangedToken &before = t[letters - 1], &word = t[letters], &after = t[letters + 1];
    return before.range.upperBound == word.range.lowerBound && word.range.upperBound == after.range.lowerBound &&
           NameText::allNumeric(before.token) && NameText::allNumeric(after.token) && NameText::allLetters(word.token) &&
           NameText::characterCount(word.token) <= 2 && !FileProfile::technicalMarkers().contains(word.token);
}

// The word under which the number before such letters is counted; no token
// holds an underscore, so it meets no word of a name.
std::string leadingCountWord(const std::string& letters) { return letters + "_lead"; }

// Words that name what kind of file it is, not which one: a picture, audio.
const Set& fileKindWords() {
    static const Set words{"pic", "pict", "picture", "pix", "bild", "video", "vid", "movie", "audio"};
    return words;
}

// A word that says what a file is rather than which it is: a role of the
// audio (mix, M&E, dialogue …), a word for a picture, a channel format.
bool isRoleWord(const std::string& token) {
    const std::string normal = DeduzEzuruEngine::normalizedToken(token);
    return !normal.empty() && (FileProfile::roleKeywords().contains(normal) || fileKindWords().contains(normal) ||
                               FileProfile::channelFormatWords().contains(normal));
}

// The name's words and numbers as written, role words, channel layouts and
// format characters left out; the words between two numbers are one, however
// the name parts them ("Glacier.Ep01" and "GlacierEp01" both give GlacierEp, 01).
// Beside it what parts those words and numbers, and the name without its
// version as well.
struct BareNames {
    std::string twin;
    std::u32string partings;
    std::string versionless;
};

// Words that mark a version rather than name a file.
const Set& versionWords() {
    static const Set words{"v", "rev", "final", "finale", "version", "ver"};
    return words;
}

// Whether tokens i and i + 1 write one role word apart ("full mix", "M&E").
// A token of no letter or number (an emoji, a symbol) is no half of one: the
// emoji of Spot_🐃_mix names the item.
bool rolePairAt(const std::vector<RangedToken>& t, std::size_t i) {
    return i + 1 < t.size() && !DeduzEzuruEngine::normalizedToken(t[i].token).empty() &&
           !DeduzEzuruEngine::normalizedToken(t[i + 1].token).empty() &&
           FileProfile::roleKeywords().contains(DeduzEzuruEngine::normalizedToken(t[i].token + t[i + 1].token));
}

// The tokens that are role words, pairs of them ("full mix") or channel layouts.
std::vector<bool> roleWordTokens(const std::vector<RangedToken>& t) {
    const std::size_t n = t.size();
    std::vector<bool> dropped(n, false);
    for (std::size_t i = 0; i < n; ++i) dropped[i] = isRoleWord(t[i].token);
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (rolePairAt(t, i)) dropped[i] = dropped[i + 1] = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (writtenChannelLayout(t, i)) dropped[i] = dropped[i + 1] = true;
        // "Mix 51": the mix's channels.
        if (i > 0 && dropped[i - 1] && channelLayoutNumbers().contains(NameText::asciiDigits(t[i].token))) dropped[i] = true;
    }
    return dropped;
}

BareNames bareNames(const std::vector<RangedToken>& t, const std::vector<TokenFacts>& facts,
                    const unicode::GraphemeClusters& clusters, const std::optional<MatchRange>& versionRange) {
    const std::size_t n = t.size();
    const std::vector<bool> dropped = roleWordTokens(t);
    const auto characters = [&](std::int64_t from, std::int64_t to) {
        return NameText::withoutFormatCharacters(
            clusters.utf8Characters(static_cast<std::size_t>(from), static_cast<std::size_t>(to)));
    };
    BareNames out;
    const auto append = [](std::string& name, bool& afterNumber, const std::string& written, bool numeric) {
        if (!name.empty() && (numeric || afterNumber)) name += '\x1F';
        name += written;
        afterNumber = numeric;
    };
    bool afterNumber = false, versionlessAfterNumber = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (dropped[i]) continue;
        std::string written = characters(t[i].range.lowerBound, t[i].range.upperBound);
        written = facts[i].numeric ? NameText::asciiDigits(written) : unicode::composed(written);
        if (i > 0 && !dropped[i - 1] && !out.twin.empty()) {
            out.partings += unicode::scalars(characters(t[i - 1].range.upperBound, t[i].range.lowerBound));
            out.partings += U'\x1F';
        }
        append(out.twin, afterNumber, written, facts[i].numeric);
        const bool ofVersion = (versionRange && t[i].range.lowerBound >= versionRange->lowerBound &&
                                t[i].range.upperBound <= versionRange->upperBound) ||
                               versionWords().contains(t[i].token);
        if (!ofVersion) append(out.versionless, versionlessAfterNumber, written, facts[i].numeric);
    }
    out.versionless = unicode::lowercased(out.versionless);
    return out;
}

// Words that name how a file is coded, not which file it is: bit depths,
// sample rates, loudness norms, codecs and their profiles.
const Set& formatWords() {
    static const Set words{"bit",   "bits",  "khz",   "hz",    "lufs",  "lkfs", "dbfs", "dbtp", "prores", "hq",
                           "xq",    "dnxhd", "dnxhr", "hqx",   "avc",   "hevc", "xdcam", "mxf", "pcm",    "lpcm",
                           "bwf",   "ebu",   "atsc",  "fps",   "sdr",   "hdr",  "dci"};
    return words;
}

bool isDecimalNumber(const RangedToken& token) { return NameText::allNumeric(token.token) && decimalDigits(token.token); }

// The tokens that name a format: its words, and the numbers written onto
// them ("24bit", "48k", "ProRes422HQ", "H264", "-23LUFS").
std::vector<char> formatTokens(const std::vector<RangedToken>& t) {
    static const Set codecs{"264", "265", "262"};
    static const Set sampleRates{"44", "48", "88", "96", "176", "192"};
    static const Set codecProfiles{"422", "444", "4444"};
    const std::size_t n = t.size();
    std::vector<char> format(n, 0);
    for (std::size_t i = 0; i < n; ++i) format[i] = formatWords().contains(t[i].token) ? 1 : 0;
    const auto touchingBefore = [&](std::size_t i) { return i > 0 && t[i - 1].range.upperBound == t[i].range.lowerBound; };
    for (std::size_t i = 0; i < n; ++i) {
        if (!isDecimalNumber(t[i])) continue;
        const std::string digits = NameText::asciiDigits(t[i].token);
        if (touchingBefore(i) && (t[i - 1].token == "h" || t[i - 1].token == "x") && codecs.contains(digits))
            format[i - 1] = format[i] = 1;
        if (touches(t, i) && t[i + 1].token == "k" && sampleRates.contains(digits)) format[i] = format[i + 1] = 1;
    }
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < n; ++i) {
            if (format[i] || !isDecimalNumber(t[i])) continue;
            const bool beside = (i > 0 && format[i - 1]) || (i + 1 < n && format[i + 1]);
            if ((touchingBefore(i) && format[i - 1]) || (touches(t, i) && format[i + 1]) ||
                (beside && codecProfiles.contains(NameText::asciiDigits(t[i].token))))
                format[i] = 1;
        }
    return format;
}

bool isNumberUnit(const std::string& unit) {
    return !unit.empty() && std::all_of(unit.begin(), unit.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number by its value, digits of any script as ASCII ones.
std::string numberUnit(std::string_view token) {
    std::string digits = NameText::asciiDigits(token);
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// The identity form of token `i`: a number by its value; a word folded, and
// a word that numbers what follows it under its counted spelling ("Reel01"
// and "R1", "GlacierEp01" and "Glacier.Ep01").
std::string identityText(const std::vector<RangedToken>& t, const unicode::GraphemeClusters& clusters, std::size_t i) {
    if (isDecimalNumber(t[i])) return numberUnit(t[i].token);
    const std::string folded = unicode::compatibilityFolded(NameText::withoutFormatCharacters(t[i].token));
    const bool numberAfter = i + 1 < t.size() && isDecimalNumber(t[i + 1]) &&
                             t[i + 1].range.lowerBound - t[i].range.upperBound <= 1;
    if (!numberAfter) return folded;
    if (const std::string& counted = DeduzEzuruEngine::countedWord(folded); counted != folded) return counted;
    if (!touches(t, i)) return folded;
    // The last word of a name written in capitals within ("GlacierEp").
    const std::u32string written = unicode::scalars(
        clusters.utf8Characters(static_cast<std::size_t>(t[i].range.lowerBound), static_cast<std::size_t>(t[i].range.upperBound)));
    const auto lower = [](char32_t c) { return unicode::simpleLowercase(c); };
    for (std::size_t p = written.size(); p-- > 1;) {
        if (lower(written[p]) == written[p] || lower(written[p - 1]) != written[p - 1] || !unicode::isLetter(written[p - 1]))
            continue;
        const std::string tail = unicode::lowercased(unicode::utf8(written.substr(p)));
        const std::string& counted = DeduzEzuruEngine::countedWord(tail);
        return counted != tail ? unicode::compatibilityFolded(unicode::utf8(written.substr(0, p))) + counted : folded;
    }
    return folded;
}

// The identity forms of the words and numbers of a file's nearest folders.
std::set<std::string> folderUnitsOf(const MatchURL& url) {
    std::vector<std::string> parts;
    for (const auto& part : url.parent_path()) parts.push_back(part.native());
    std::set<std::string> units;
    const std::size_t from = parts.size() > 3 ? parts.size() - 3 : 0;
    for (std::size_t k = from; k < parts.size(); ++k) {
        // A folder has no extension: its whole name is read as a file's name before one.
        const std::vector<RangedToken> t = DeduzEzuruEngine::rangedTokens(parts[k] + ".folder");
        const unicode::GraphemeClusters clusters = unicode::graphemeClusters(parts[k]);
        for (std::size_t i = 0; i < t.size(); ++i) units.insert(identityText(t, clusters, i));
    }
    return units;
}

// Codes of languages that are words of names as well ("a spa", "Dan", the
// French "fin" of an ending): languages only where the run writes languages.
const std::map<std::string, std::string>& possibleLanguageCodes() {
    static const std::map<std::string, std::string> codes{{"spa", "es"}, {"dan", "da"}, {"fin", "fi"}, {"chi", "zh"}};
    return codes;
}

const Set& roleKeywordsWithoutExclusivity() {
    static const Set words = [] {
        Set all = FileProfile::roleKeywords();
        for (const std::string& word : AudioRoleCatalog::onlyTerms()) all.erase(word);
        return all;
    }();
    return words;
}

}  // namespace

// ---- Records

std::optional<AspectClass> aspectClass(std::string_view tag) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (from <= tag.size()) {
        const std::size_t x = std::min(tag.find('x', from), tag.size());
        if (x > from) pieces.push_back(tag.substr(from, x - from));
        from = x + 1;
    }
    if (pieces.size() != 2) return std::nullopt;
    const auto width = NameText::parseInteger(pieces[0]);
    const auto height = NameText::parseInteger(pieces[1]);
    if (!width || !height) return std::nullopt;
    if (*width > *height) return AspectClass::landscape;
    return *width == *height ? AspectClass::square : AspectClass::portrait;
}

std::optional<VersionIdentity> VersionIdentity::parse(const std::optional<std::string>& version) {
    if (!version || version->empty()) return std::nullopt;
    const auto clusters = unicode::graphemeClusters(unicode::lowercased(*version));
    std::size_t i = 0;
    while (i < clusters.count() && !NameText::isNumericCharacter(clusters.character(i))) ++i;
    // A revision by its letter alone ("reva" of REV A) is revision 0 of that letter.
    if (i == clusters.count()) {
        const std::string text = unicode::lowercased(*version);
        if (text.size() == 4 && text.starts_with("rev") && text[3] >= 'a' && text[3] <= 'z')
            return VersionIdentity{0, text.substr(3), std::nullopt};
        return std::nullopt;
    }
    const std::size_t runStart = i;
    while (i < clusters.count() && NameText::isNumericCharacter(clusters.character(i))) ++i;
    const auto number = NameText::parseInteger(clusters.utf8Characters(runStart, i));
    if (!number) return std::nullopt;
    // A point and a number after it: the minor version of a dotted one.
    std::optional<std::int64_t> minor;
    if (i + 1 < clusters.count() && clusters.utf8Character(i) == "." && NameText::isNumericCharacter(clusters.character(i + 1))) {
        const std::size_t minorStart = ++i;
        while (i < clusters.count() && NameText::isNumericCharacter(clusters.character(i))) ++i;
        if (const auto value = NameText::parseInteger(NameText::asciiDigits(clusters.utf8Characters(minorStart, i))); value && *value != 0)
            minor = value;
    }
    std::string suffix;
    for (; i < clusters.count(); ++i)
        if (NameText::isLetterCharacter(clusters.character(i))) suffix += clusters.utf8Character(i);
    return VersionIdentity{*number, suffix.empty() ? std::nullopt : std::optional(suffix), minor};
}

// ---- Word lists

const std::map<std::string, std::string>& FileProfile::languageTokens() {
    // The codes and names deliveries write languages by, in English, in the
    // language itself and in German. Codes that are also words of names or
    // marks of deliveries (no, el, he, hi, ro, lt, th, tr, uk, id, vi; spa,
    // dan, fin for final, rum, ron, chi) are left out.
    static const std::map<std::string, std::string> tokens = [] {
        const std::vector<std::pair<const char*, std::vector<const char*>>> languages = {
            {"en", {"en", "eng", "english", "englisch", "anglais", "ingles", "inglés"}},
            {"de", {"de", "deu", "ger", "german", "deutsch", "allemand", "aleman", "alemán", "tedesco"}},
            {"fr", {"fr", "fra", "fre", "french", "francais", "français", "franzoesisch", "französisch", "frances", "francés"}},
            {"es", {"es", "esp", "spanish", "espanol", "español", "castellano", "spanisch", "espagnol"}},
            {"it", {"it", "ita", "italian", "italiano", "italienisch", "italien"}},
            {"pt", {"pt", "por", "portuguese", "portugues", "português", "portugiesisch"}},
            {"nl", {"nl", "nld", "dut", "dutch", "nederlands", "niederlaendisch", "niederländisch"}},
            {"pl", {"pl", "pol", "polish", "polski", "polnisch"}},
            {"ru", {"ru", "rus", "russian", "russisch", "русский"}},
            {"ja", {"ja", "jpn", "jp", "japanese", "japanisch", "日本語"}},
            {"zh", {"zh", "zho", "chinese", "chinesisch", "mandarin", "cantonese", "中文"}},
            {"ko", {"ko", "kor", "korean", "koreanisch", "한국어"}},
            {"sv", {"sv", "swe", "swedish", "svenska", "schwedisch"}},
            {"da", {"da", "danish", "dansk", "daenisch", "dänisch"}},
            {"nb", {"nor", "nob", "norwegian", "norsk", "norwegisch"}},
            {"fi", {"fi", "finnish", "suomi", "finnisch"}},
            {"tr", {"tur", "turkish", "turkce", "türkçe", "tuerkisch", "türkisch"}},
            {"ar", {"ara", "arabic", "arabisch"}},
            {"cs", {"cs", "ces", "cze", "czech", "cesky", "tschechisch"}},
            {"hu", {"hu", "hun", "hungarian", "magyar", "ungarisch"}},
            {"el", {"ell", "gre", "greek", "griechisch"}},
            {"he", {"heb", "hebrew", "hebraeisch", "hebräisch"}},
            {"ro", {"romanian", "rumaenisch", "rumänisch"}},
            {"hi", {"hin", "hindi"}},
            {"th", {"tha", "thai"}},
            {"uk", {"ukr", "ukrainian", "ukrainisch"}},
        };
        std::map<std::string, std::string> out;
        for (const auto& [code, words] : languages)
            for (const char* word : words) out.emplace(word, code);
        // A language and its region written as one word.
        for (const auto& [word, code] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"ptbr", "pt-br"}, {"ptpt", "pt-pt"}, {"enus", "en-us"}, {"engb", "en-gb"}, {"enuk", "en-gb"},
                 {"esmx", "es-419"}, {"eslatam", "es-419"}, {"latam", "es-419"}, {"frca", "fr-ca"}, {"zhcn", "zh-cn"},
                 {"zhtw", "zh-tw"}, {"zhhk", "zh-hk"}})
            out.emplace(word, code);
        return out;
    }();
    return tokens;
}

namespace {

// Regions that follow a language's code ("pt-BR", "es-419", "zh-Hans"), and
// what they stand for.
const std::map<std::string, std::string>& languageRegions() {
    static const std::map<std::string, std::string> regions{
        {"br", "br"}, {"pt", "pt"}, {"us", "us"}, {"gb", "gb"}, {"uk", "gb"},   {"au", "au"},   {"ca", "ca"},
        {"mx", "419"}, {"419", "419"}, {"la", "419"}, {"lat", "419"}, {"latam", "419"}, {"es", "es"}, {"fr", "fr"},
        {"de", "de"},  {"at", "at"}, {"ch", "ch"}, {"be", "be"},   {"cn", "cn"},   {"tw", "tw"},   {"hk", "hk"},
        {"sg", "sg"},  {"kr", "kr"}, {"jp", "jp"}, {"in", "in"},   {"hans", "hans"}, {"hant", "hant"}};
    return regions;
}

}  // namespace

std::optional<std::pair<std::string, std::size_t>> FileProfile::languageAt(const std::vector<RangedToken>& t,
                                                                            std::size_t i) {
    if (i >= t.size()) return std::nullopt;
    const auto found = languageTokens().find(t[i].token);
    if (found == languageTokens().end()) return std::nullopt;
    // "Pt2", "Teil" aside: a code written onto a number numbers a part.
    if (i + 1 < t.size() && t[i + 1].range.lowerBound == t[i].range.upperBound && NameText::allNumeric(t[i + 1].token))
        return std::nullopt;
    std::string code = found->second;
    std::size_t last = i;
    // A region after a two-letter code, parted by one character at the most.
    if (code.size() == 2 && NameText::characterCount(t[i].token) == 2 && i + 1 < t.size() &&
        t[i + 1].range.lowerBound - t[i].range.upperBound <= 1) {
        const std::string region = NameText::asciiDigits(t[i + 1].token);
        // A region that is a language's code too follows only its own
        // language (pt-PT, es-ES): "DE_FR" names two languages.
        const bool anotherLanguage = languageTokens().contains(region) && region != t[i].token;
        if (const auto known = languageRegions().find(region); known != languageRegions().end() && !anotherLanguage) {
            code += "-" + known->second;
            last = i + 1;
        }
    }
    return std::pair{std::move(code), last};
}

bool FileProfile::otherLanguages(std::string_view a, std::string_view b) {
    const auto split = [](std::string_view code) {
        const std::size_t dash = code.find('-');
        return std::pair{code.substr(0, dash), dash == std::string_view::npos ? std::string_view{} : code.substr(dash + 1)};
    };
    const auto [language, region] = split(a);
    const auto [otherLanguage, otherRegion] = split(b);
    return language != otherLanguage || (!region.empty() && !otherRegion.empty() && region != otherRegion);
}

const Set& FileProfile::resolutionTokens() {
    static const Set words{"uhd", "hd", "fhd", "sd", "4k", "8k", "2k"};
    return words;
}

const Set& FileProfile::aspectTags() {
    static const Set tags{"16x9", "9x16", "1x1", "4x5", "21x9"};
    return tags;
}

const Set& FileProfile::stopWords() {
    static const Set words{
        "clean",   "master", "mastered", "final",  "finale", "mix",     "fullmix", "audio",   "video",  "export",
        "render",  "output", "out",      "picturelock", "lock", "ref",  "stem",    "stems",   "instrumental",
        "novocals", "vocal", "vocals",   "vo",     "voice",  "me",      "full",    "offline", "online", "proxy",
        "prores",  "h264",   "h265",     "hevc",   "mp4",    "mov",     "wav",     "aiff",    "aif",    "caf",
        "aac",     "m4a",    "mp3",      "blurred", "copy",  "kopie",   "neu",     "new",     "alt",    "old",
        "stereo",  "mono",   "short",    "long",   "cut",    "edit",    "version", "ver",     "fassung", "grading",
        "graded",  "grade",  "color",    "colour", "vfx",    "web",     "yt",      "youtube", "social", "format",
        "formate", "stern",
        // Role words of the program's other language, and the words that name a picture.
        "mischung", "tonmischung", "endmischung", "pic", "pict", "picture", "pix", "bild"};
    return words;
}

const Set& FileProfile::technicalMarkers() {
    static const Set words{"v", "rev", "final", "ver", "version", "x", "min", "r", "h", "ch", "p", "k", "fps"};
    return words;
}

const Set& FileProfile::channelFormatWords() {
    static const Set words{"st",   "stereo", "mono",  "lr",       "lt",     "rt",    "ltrt", "lo",   "ro",
                           "loro", "lcr",    "lcrs",  "surround", "surr",   "sur",   "quad", "dmx",  "downmix",
                           "atmos", "binaural", "ch", "mch",      "multichannel"};
    return words;
}

const Set& FileProfile::roleKeywords() {
    static const Set words = [] {
        namespace C = AudioRoleCatalog;
        Set all;
        for (const Set* list : {&C::dialogueTerms(), &C::musicTerms(), &C::effectsTerms(), &C::ambienceTerms(),
                                &C::voiceOverTerms(), &C::soundLogoTerms(), &C::musicAndEffectsTerms(),
                                &C::elementTerms(), &C::fullMixTerms(), &C::webMixTerms(), &C::broadcastMixTerms(),
                                &C::musicOnlyTerms(), &C::onlyTerms()})
            all.insert(list->begin(), list->end());
        return all;
    }();
    return words;
}

const Set& FileProfile::audioFileExtensions() {
    static const Set extensions{"wav", "aiff", "aif", "m4a", "aac", "mp3", "caf", "flac", "ogg", "oga", "opus"};
    return extensions;
}

// ---- Profile

FileProfile::FileProfile(const MatchItem& analysed) : item(analysed) { analyse(); }

void FileProfile::analyse() {
    const std::string name = item.url.filename().native();
    const NameCharacters characters(name);
    rangedTokens = tokenize(characters);
    const std::vector<RangedToken>& t = rangedTokens;
    const std::size_t n = t.size();
    const std::vector<TokenFacts> facts = factsOf(t);
    partingBefore.assign(n, U'\0');
    for (std::size_t i = 1; i < n; ++i)
        if (t[i].range.lowerBound == t[i - 1].range.upperBound + 1)
            if (const auto parting = characters.clusters.character(static_cast<std::size_t>(t[i - 1].range.upperBound));
                parting.size() == 1)
                partingBefore[i] = parting.front();

    std::vector<bool> skipped(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (skipped[i]) continue;
        const std::string& token = t[i].token;
        if (token == "min" && i > 0 && facts[i - 1].integer) {
            const bool withSeconds = i + 2 < n && t[i + 2].token == "s" && facts[i + 1].integer;
            std::int64_t seconds = 0;
            // A minute count beyond 64 bits names no length.
            if (checkedSeconds(*facts[i - 1].integer, withSeconds ? facts[i + 1].integer : std::nullopt, seconds)) {
                spotLength = decimalText(seconds) + "s";
                spotLengthRange = span(t, i - 1, withSeconds ? i + 2 : i);
            }
        } else if (token == "s" && i > 0 && facts[i - 1].integer && !gluedToNumber(t, facts, i)) {
            if (i > 2 && t[i - 2].token == "min") continue;  // read with the minutes
            spotLength = decimalText(*facts[i - 1].integer) + "s";
            spotLengthRange = span(t, i - 1, i);
        } else if (const auto spoken = languageAt(t, i)) {
            language = spoken->first;
            languageRange = span(t, i, spoken->second);
            for (std::size_t k = i + 1; k <= spoken->second; ++k) skipped[k] = true;
        } else if (resolutionTokens().contains(token)) {
            pictureSizes.insert(token);
            formatRanges.push_back(t[i].range);
        } else if (token == "rev" && i + 1 < n && facts[i + 1].characters == 1 && facts[i + 1].letters &&
                   !touches(t, i + 1)) {
            // A revision by its letter alone: REV A, Rev_B.
            version = token + t[i + 1].token;
            versionRange = span(t, i, i + 1);
            skipped[i + 1] = true;
        } else if ((token == "v" || token == "rev") && i + 1 < n && facts[i + 1].integer) {
            std::string mark = token + t[i + 1].token;
            std::size_t end = i + 1;
            if (const auto suffix = versionSuffix(t, i + 1)) {
                mark += *suffix;
                end = i + 2;
                skipped[i + 2] = true;  // an attached "s" is no seconds
            } else if (i + 2 < n && partingBefore[i + 2] == U'.' && facts[i + 2].integer && facts[i + 2].characters <= 2 &&
                       !(i + 3 < n && partingBefore[i + 3] == U'.' && facts[i + 3].numeric)) {
                // v1.1: its minor version, which tells it from v1.0.
                mark += "." + t[i + 2].token;
                end = i + 2;
                skipped[i + 2] = true;
            }
            version = std::move(mark);
            versionRange = span(t, i, end);
        } else if (token == "final" && i + 1 < n && facts[i + 1].integer) {
            version = token + t[i + 1].token;
            versionRange = span(t, i, i + 1);
        } else if (const auto format = versionRange && versionRange->upperBound >= t[i].range.upperBound
                                           ? std::nullopt
                                           : formatAt(t, facts, partingBefore, i)) {
            (format->size ? pictureSizes : frameRates).insert(format->canonical);
            formatRanges.push_back(span(t, i, format->last));
            for (std::size_t k = i + 1; k <= format->last; ++k) skipped[k] = true;
        } else if ((facts[i].numeric && decimalDigits(token)) || isDimensionMark(token)) {
        } else if (!stopWords().contains(token) && (facts[i].characters > 1 || !isASCII(token))) {
            // A sign of another script, an emoji or a symbol is a word of its
            // own, and so is a numeral that is no decimal number (七, Ⅻ, ½).
            coreTokens.insert(token);
            coreTokenRanges[token].push_back(t[i].range);
            // A code that is a word too is a language only where the run says so.
            if (const auto code = possibleLanguageCodes().find(token);
                code != possibleLanguageCodes().end() && i > 0 && !touches(t, i) &&
                t[i - 1].range.upperBound != t[i].range.lowerBound)
                possibleLanguage = std::pair{code->second, i};
        }
    }

    productionDate.reset();
    productionDateRange.reset();
    productionInstant = false;
    yearLastDate.reset();
    if (const auto date = firstNameDate(name)) {
        if (date->yearLast) {
            yearLastDate = date->yearLast;
            yearLastDate->range = date->range;
            yearLastDate->instant = date->instant;
        }
        if (date->date) {
            productionDate = date->date;
            productionDateRange = date->range;
            productionInstant = date->instant;
        }
    }

    const auto firstNamed = [&](std::string_view word) {
        return std::find_if(t.begin(), t.end(), [&](const RangedToken& r) { return r.token == word; });
    };
    for (const auto& [stage, word] : {std::pair{PictureFinishStage::online, "online"},
                                     std::pair{PictureFinishStage::offline, "offline"}}) {
        if (const auto at = firstNamed(word); at != t.end()) {
            pictureStage = stage;
            pictureStageRange = at->range;
            break;
        }
    }

    for (std::size_t i = 0; n >= 3 && !nameAspect && i + 2 < n; ++i) {
        if (t[i + 1].token != "x" || t[i].range.upperBound != t[i + 1].range.lowerBound ||
            t[i + 1].range.upperBound != t[i + 2].range.lowerBound || !facts[i].numeric || !facts[i + 2].numeric)
            continue;
        // Written in any script's digits, the tag is the one of their values.
        const std::string tag = NameText::asciiDigits(t[i].token) + "x" + NameText::asciiDigits(t[i + 2].token);
        const auto shape = aspectClass(tag);
        if (!aspectTags().contains(tag) || !shape) continue;
        nameAspect = shape;
        nameAspectTag = tag;
        aspectTagRange = span(t, i, i + 2);
    }

    const Set& roles = roleKeywords();
    for (const RangedToken& token : t)
        if (roles.contains(DeduzEzuruEngine::normalizedToken(token.token))) roleTokenRanges.push_back(token.range);
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (rolePairAt(t, i)) roleTokenRanges.push_back(span(t, i, i + 1));

    const std::vector<std::string> texts = textsOf(t);
    const std::vector<std::string> folder = folderComponents(item.url);
    if (isAudioPath(item.url)) role = AudioRoleCatalog::role(texts, folder);
    medium = AudioRoleCatalog::medium(texts);
    if (medium == TargetMedium::unknown) medium = AudioRoleCatalog::medium(folder);

    versionIdentity = VersionIdentity::parse(version);

    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (facts[i].characters > 1 && facts[i + 1].characters > 1 && facts[i].letters && facts[i + 1].letters)
            adjacentJoinSpans[t[i].token + t[i + 1].token].push_back({t[i].range, t[i + 1].range});
    }
    BareNames bare = bareNames(t, facts, characters.clusters, versionRange);
    twinName = std::move(bare.twin);
    twinPartings = std::move(bare.partings);
    versionlessName = std::move(bare.versionless);
    if (twinName.empty())
        twinName = unicode::composed(NameText::withoutFormatCharacters(DeduzEzuruEngine::withoutPathExtension(name)));
    foldedTwinName = unicode::lowercased(twinName);

    const std::vector<bool> roleTokens = roleWordTokens(t);
    const std::vector<char> formats = formatTokens(t);
    identityTexts.clear();
    roleOrFormat.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        identityTexts.push_back(identityText(t, characters.clusters, i));
        roleOrFormat[i] = roleTokens[i] || formats[i] || stopWords().contains(t[i].token) ? 1 : 0;
    }
    // A channel layout after the numbers of a mix's name ("Sc001_51").
    if (isAudioPath(item.url)) {
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < n; ++i)
            if (!roleOrFormat[i]) kept.push_back(i);
        if (kept.size() >= 2 && isDecimalNumber(t[kept.back()]) && isDecimalNumber(t[kept[kept.size() - 2]]) &&
            channelLayoutNumbers().contains(NameText::asciiDigits(t[kept.back()].token)))
            roleOrFormat[kept.back()] = 1;
    }
    folderUnits = folderUnitsOf(item.url);
    readNumbers();
}

void FileProfile::readNumbers() {
    const std::vector<RangedToken>& t = rangedTokens;
    const std::size_t n = t.size();
    const std::vector<TokenFacts> facts = factsOf(t);
    numberedInstances.reset();
    lengthLikeInstances.clear();
    numberedInstances = DeduzEzuruEngine::readInstancePairs(*this, &lengthLikeInstances);
    numberRuns = DeduzEzuruEngine::countedNumberRuns(*this);
    identityMarks.clear();
    const std::vector<DeduzEzuruEngine::NumberRun> runs = DeduzEzuruEngine::numberRuns(*this);
    const auto inAttribute = [&](std::size_t i) {
        for (const auto* range : {&versionRange, &spotLengthRange, &productionDateRange, &aspectTagRange, &languageRange})
            if (*range && t[i].range.lowerBound >= (*range)->lowerBound && t[i].range.upperBound <= (*range)->upperBound)
                return true;
        return withinAny(formatRanges, t[i].range);
    };
    for (std::size_t i = 0, run = 0; i < n; ++i) {
        while (run < runs.size() && runs[run].end <= i) ++run;
        if (run < runs.size() && runs[run].first == i) {
            if (!runs[run].attribute) identityMarks.push_back(runs[run].digits);
            continue;
        }
        if (run < runs.size() && runs[run].first < i) continue;  // inside a run
        if (facts[i].characters == 1 && facts[i].letters && !inAttribute(i)) identityMarks.push_back(t[i].token);
    }
    readIdentity();
}

void FileProfile::readIdentity() {
    const std::vector<RangedToken>& t = rangedTokens;
    const std::size_t n = std::min({t.size(), identityTexts.size(), roleOrFormat.size()});
    std::vector<char> masked(n, 0);
    const auto mask = [&](const std::optional<MatchRange>& range) {
        if (!range) return;
        for (std::size_t i = 0; i < n; ++i)
            if (t[i].range.lowerBound >= range->lowerBound && t[i].range.upperBound <= range->upperBound) masked[i] = 1;
    };
    for (const auto* range : {&versionRange, &spotLengthRange, &languageRange, &productionDateRange, &aspectTagRange,
                              &pictureStageRange})
        mask(*range);
    if (yearLastDate) mask(yearLastDate->range);
    for (const MatchRange& range : formatRanges) mask(range);
    // A rate the run reads as a number is one.
    for (std::size_t i = 0; i < n; ++i)
        if (masked[i] && isDecimalNumber(t[i]) && frameRates.contains("#" + NameText::asciiDigits(t[i].token))) masked[i] = 0;
    if (runLanguageToken && *runLanguageToken < n) masked[*runLanguageToken] = 1;
    // The end of a range is the range's, whose start names the part.
    for (const DeduzEzuruEngine::NumberRun& run : DeduzEzuruEngine::numberRuns(*this))
        if (run.rangeEnd)
            for (std::size_t i = run.first; i < run.end && i < n; ++i) masked[i] = 1;
    identityUnits.clear();
    identityRuns.clear();
    bool afterWord = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (roleOrFormat[i] || masked[i] || identityTexts[i].empty()) continue;
        const bool word = !isDecimalNumber(t[i]);
        identityUnits.push_back(identityTexts[i]);
        // Joined, the words are read as written: "Otter.Ep01" and "otterep01" alike.
        const std::string written =
            word ? unicode::compatibilityFolded(NameText::withoutFormatCharacters(t[i].token)) : identityTexts[i];
        if (word && afterWord) identityRuns.back() += written;
        else identityRuns.push_back(written);
        afterWord = word;
    }
    // The key joins the words as they count ("R1" and "Reel01" alike).
    identityKey.clear();
    afterWord = false;
    for (std::size_t u = 0; u < identityUnits.size(); ++u) {
        const bool word = !isNumberUnit(identityUnits[u]);
        if (!identityKey.empty() && !(word && afterWord)) identityKey += '\x1F';
        identityKey += identityUnits[u];
        afterWord = word;
    }
}

void FileProfile::readPossibleLanguage() {
    if (!possibleLanguage || runLanguageToken || possibleLanguage->second >= rangedTokens.size()) return;
    const std::size_t i = possibleLanguage->second;
    const RangedToken& token = rangedTokens[i];
    // A language the name writes after it stays its language: the last one wins.
    if (!languageRange || languageRange->upperBound <= token.range.lowerBound) {
        language = possibleLanguage->first;
        languageRange = token.range;
    }
    runLanguageToken = i;
    if (const auto ranges = coreTokenRanges.find(token.token); ranges != coreTokenRanges.end()) {
        std::erase(ranges->second, token.range);
        if (ranges->second.empty()) {
            coreTokenRanges.erase(ranges);
            coreTokens.erase(token.token);
        }
    }
    readNumbers();
}

std::optional<std::pair<MatchDate, MatchRange>> FileProfile::productionDateToken(std::string_view fileName) {
    const auto date = firstNameDate(fileName);
    if (!date || !date->date) return std::nullopt;
    return std::pair{*date->date, date->range};
}

void FileProfile::readDateAs(const MatchDate& date) {
    if (!yearLastDate) return;
    productionDate = date;
    productionDateRange = yearLastDate->range;
    productionInstant = yearLastDate->instant;
    readNumbers();
}

std::optional<MatchDate> FileProfile::dateFromDigits(std::string_view digits) {
    if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
    // A range test per byte: names are scanned for dates at every run of digits,
    // and a search of the digit set per byte cost more than the date itself.
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    const auto number = [&](std::size_t from, std::size_t count) {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (digits[i] - '0');
        return value;
    };
    const bool eight = digits.size() == 8;
    const int year = eight ? number(0, 4) : 2000 + number(0, 2);
    const int month = number(eight ? 4 : 2, 2);
    const int day = number(eight ? 6 : 4, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days(date));
}

std::optional<std::string> FileProfile::versionSuffix(const std::vector<RangedToken>& tokens, std::size_t index) {
    if (index + 1 >= tokens.size()) return std::nullopt;
    const RangedToken& next = tokens[index + 1];
    const auto clusters = unicode::graphemeClusters(next.token);
    if (clusters.count() != 1 || !NameText::isLetterCharacter(clusters.character(0)) ||
        next.range.lowerBound != tokens[index].range.upperBound)
        return std::nullopt;
    if (next.token != "x") return next.token;
    // v2x3: the x joins a size, it is no suffix.
    const bool attachedDimension = index + 2 < tokens.size() && NameText::allNumeric(tokens[index + 2].token) &&
                                   tokens[index + 2].range.lowerBound == next.range.upperBound;
    return attachedDimension ? std::nullopt : std::optional<std::string>("x");
}

std::optional<AspectClass> FileProfile::effectiveAspect(const MatchItem& item, const FileProfile& profile) {
    if (item.pixelWidth && item.pixelHeight && *item.pixelWidth >= 1 && *item.pixelHeight >= 1) {
        const double ratio = static_cast<double>(*item.pixelWidth) / static_cast<double>(*item.pixelHeight);
        if (ratio > 1.02) return AspectClass::landscape;
        return ratio < 0.98 ? AspectClass::portrait : AspectClass::square;
    }
    return profile.nameAspect;
}

std::optional<double> FileProfile::spotLengthSeconds(std::string_view spotLength) {
    if (spotLength.size() < 2 || spotLength.back() != 's') return std::nullopt;
    const auto seconds = NameText::parseInteger(spotLength.substr(0, spotLength.size() - 1));
    return seconds ? std::optional(static_cast<double>(*seconds)) : std::nullopt;
}

std::string FileProfile::nameSortKey(const MatchURL& url) {
    std::string key;
    for (const std::string& token : DeduzEzuruEngine::tokens(url.filename().native())) {
        if (!key.empty()) key += '\x1F';
        key += token;
    }
    return key + '\x1E' + unicode::lowercased(url.parent_path().native());
}

bool FileProfile::isAudioFile(const MatchItem& item) { return isAudioPath(item.url); }

std::set<std::string> FileProfile::motifSignature(const FileProfile& profile) {
    std::set<std::string> signature;
    // A channel format is no motif: the stereo and the 5.1 mix of a spot share its picture.
    for (const std::string& word : profile.coreTokens) {
        const std::string normal = DeduzEzuruEngine::normalizedToken(word);
        if (!roleKeywordsWithoutExclusivity().contains(normal) && !channelFormatWords().contains(normal))
            signature.insert(word);
    }
    for (const auto& [word, number] : DeduzEzuruEngine::instancePairs(profile)) signature.insert(word + "#" + number);
    // The aspects of one spot are cut apart: the 9x16 mix is no second mix of
    // the 16x9; so are its sizes and its frame rates.
    if (profile.nameAspectTag) signature.insert(DeduzEzuruEngine::aspectInstance + "#" + *profile.nameAspectTag);
    for (const std::string& size : profile.pictureSizes) signature.insert(DeduzEzuruEngine::sizeInstance + "#" + size);
    for (const std::string& rate : profile.frameRates) signature.insert(DeduzEzuruEngine::rateInstance + "#" + rate);
    // So are two episodes' scenes of one name, by their folders.
    for (const std::string& folder : profile.folderInstances) signature.insert(DeduzEzuruEngine::folderInstance + "#" + folder);
    return signature;
}

namespace DeduzEzuruEngine {

const std::string& countedWord(const std::string& word) {
    static const std::map<std::string, std::string> words{
        {"reel", "r"},    {"rl", "r"},       {"episode", "e"}, {"episodes", "e"}, {"ep", "e"},    {"epi", "e"},
        {"folge", "e"},   {"part", "part"}, {"pt", "part"},   {"teil", "part"},  {"scene", "sc"}, {"szene", "sc"}};
    const auto found = words.find(word);
    return found == words.end() ? word : found->second;
}

std::vector<RangedToken> rangedTokens(std::string_view fileName) { return tokenize(NameCharacters(fileName)); }

std::vector<std::string> tokens(std::string_view fileName) { return textsOf(rangedTokens(fileName)); }

std::string_view withoutPathExtension(std::string_view fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == fileName.size()) return fileName;
    return fileName.substr(0, dot);
}

std::string lowercasedPathExtension(std::string_view fileName) {
    const std::string_view stem = withoutPathExtension(fileName);
    if (stem.size() == fileName.size()) return {};
    return unicode::lowercased(fileName.substr(stem.size() + 1));
}

std::string normalizedToken(std::string_view text) { return AudioRoleCatalog::normalize(text); }

std::vector<InstancePair> instancePairs(const FileProfile& profile) {
    return profile.numberedInstances ? *profile.numberedInstances : readInstancePairs(profile);
}

std::vector<InstancePair> readInstancePairs(const FileProfile& profile, std::vector<InstancePair>* lengthLike) {
    const std::vector<RangedToken>& t = profile.rangedTokens;
    std::set<std::int64_t> excluded;
    if (const auto& duration = profile.item.duration; duration && std::isfinite(*duration) && std::fabs(*duration) < 0x1p62)
        excluded.insert(static_cast<std::int64_t>(std::round(*duration)));
    if (profile.spotLength && profile.spotLength->size() > 1 && profile.spotLength->back() == 's')
        if (const auto seconds = NameText::parseInteger(std::string_view(*profile.spotLength).substr(
                0, profile.spotLength->size() - 1)))
            excluded.insert(*seconds);

    // Whether every token from index i on is a stop word, a language or a role word.
    std::vector<bool> neutralFrom(t.size() + 1, true);
    for (std::size_t i = t.size(); i-- > 0;) {
        const std::string& word = t[i].token;
        neutralFrom[i] = neutralFrom[i + 1] &&
                         (FileProfile::stopWords().contains(word) || FileProfile::languageTokens().contains(word) ||
                          FileProfile::roleKeywords().contains(normalizedToken(word)));
    }

    const auto within = [&](const std::optional<MatchRange>& range, std::size_t i) {
        return range && t[i].range.lowerBound >= range->lowerBound && t[i].range.upperBound <= range->upperBound;
    };
    std::vector<InstancePair> pairs;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::string& number = t[i].token;
        const std::size_t length = NameText::characterCount(number);
        // A date's numbers are its day, told apart by the date itself in
        // whichever order it is written; a size's or a rate's are the
        // format's, a region's the language's.
        if (length > 4 || !NameText::allNumeric(number) || writtenChannelLayout(t, i) ||
            within(profile.spotLengthRange, i) || within(profile.productionDateRange, i) || within(profile.versionRange, i) ||
            within(profile.languageRange, i) || withinAny(profile.formatRanges, t[i].range))
            continue;
        const auto value = NameText::parseInteger(number);
        if (!value) continue;
        if (i + 2 < t.size() && betweenNumbers(t, i + 1)) {
            pairs.emplace_back(leadingCountWord(t[i + 1].token), decimalText(*value));
            continue;
        }
        // A letter written onto the number names its part: reel 10A is not reel 10B, nor reel 10.
        const std::string counted = decimalText(*value) + partLetterAfter(t, i);
        if (i == 0) continue;
        const std::string& word = t[i - 1].token;
        if (word.empty() || !NameText::anyNonNumeric(word)) continue;
        // A number glued to a short prefix ("S001", "E01", "EP3", the cue of
        // "3M07") or written with leading zeros counts things (scenes,
        // episodes); it is never a length.
        const bool prefixed = numberedPrefix(t[i - 1], t[i]) || betweenNumbers(t, i - 1);
        const bool counter = prefixed || (length > 1 && number.front() == '0');
        if (!counter && excluded.contains(*value)) {
            if (lengthLike && (profile.coreTokens.contains(word) || NameText::allLetters(word)))
                lengthLike->emplace_back(countedWord(word), counted);
            continue;
        }
        if (prefixed) {
            pairs.emplace_back(countedWord(word), counted);
            continue;
        }
        const bool loose = length <= 3 && !FileProfile::technicalMarkers().contains(word) && neutralFrom[i + 1];
        // "Mix 51" names the mix's channels, not its 51st instance.
        if (loose && !profile.coreTokens.contains(word) && channelLayoutNumbers().contains(number)) continue;
        if (profile.coreTokens.contains(word) || loose) pairs.emplace_back(countedWord(word), counted);
    }
    return pairs;
}

std::vector<std::string> countedNumberRuns(const FileProfile& profile) {
    std::vector<std::string> counted;
    for (NumberRun& run : numberRuns(profile))
        // A lone short number is the word's before it, when anything's.
        if (!run.attribute && !run.rangeEnd && (run.end - run.first >= 2 || NameText::characterCount(run.digits) >= 5))
            counted.push_back(std::move(run.digits));
    return counted;
}

InstanceRelation numberRunRelation(const FileProfile& a, const FileProfile& b) {
    // A profile filled in by hand has its runs read here.
    const auto runsOf = [](const FileProfile& profile, std::optional<std::vector<std::string>>& read) -> const auto& {
        return profile.numberedInstances ? profile.numberRuns : read.emplace(countedNumberRuns(profile));
    };
    std::optional<std::vector<std::string>> readA, readB;
    const std::vector<std::string>& x = runsOf(a, readA);
    const std::vector<std::string>& y = runsOf(b, readB);
    if (x.empty() || y.empty()) return InstanceRelation::neutral;
    const bool shared = std::any_of(x.begin(), x.end(), [&](const std::string& run) {
        return std::find(y.begin(), y.end(), run) != y.end();
    });
    return shared ? InstanceRelation::anchor : InstanceRelation::conflict;
}

std::vector<NumberRun> numberRuns(const FileProfile& profile) {
    const std::vector<RangedToken>& t = profile.rangedTokens;
    const auto within = [&](const std::optional<MatchRange>& range, std::size_t i) {
        return range && t[i].range.lowerBound >= range->lowerBound && t[i].range.upperBound <= range->upperBound;
    };
    const auto attribute = [&](std::size_t i) {
        return within(profile.productionDateRange, i) || within(profile.versionRange, i) ||
               within(profile.spotLengthRange, i) || within(profile.languageRange, i) ||
               withinAny(profile.formatRanges, t[i].range) || writtenChannelLayout(t, i) ||
               (i > 0 && writtenChannelLayout(t, i - 1));
    };
    // Two numbers never touch: a token that touches one is a word.
    const auto standsAlone = [&](std::size_t i) {
        return (i == 0 || t[i - 1].range.upperBound != t[i].range.lowerBound) &&
               (i + 1 == t.size() || t[i + 1].range.lowerBound != t[i].range.upperBound);
    };
    const auto partedBy = [&](std::size_t i) { return i < profile.partingBefore.size() ? profile.partingBefore[i] : U'\0'; };
    const auto dashBefore = [&](std::size_t i) { return partedBy(i) == U'-'; };
    // As many numbers as the run holds follow, parted as its own are.
    const auto sameFieldsFollow = [&](std::size_t from, std::size_t count, char32_t parting) {
        if (parting == U'\0' || from + count > t.size()) return false;
        for (std::size_t k = from; k < from + count; ++k)
            if (!NameText::allNumeric(t[k].token) || (k > from && partedBy(k) != parting)) return false;
        return true;
    };
    bool rangeFollows = false;
    std::vector<NumberRun> runs;
    for (std::size_t i = 0; i < t.size();) {
        if (!NameText::allNumeric(t[i].token)) {
            rangeFollows = false;
            ++i;
            continue;
        }
        // A date or a layout ends a run: the timecode after a date is a run of
        // its own. So does a number written onto a word ("Sc01_24bit"): it is
        // that word's.
        NumberRun run{i, i + 1, NameText::asciiDigits(t[i].token), attribute(i)};
        run.rangeEnd = rangeFollows;
        rangeFollows = false;
        while (run.end < t.size() && NameText::allNumeric(t[run.end].token) &&
               t[run.end].range.lowerBound == t[run.end - 1].range.upperBound + 1 && attribute(run.end) == run.attribute &&
               standsAlone(run.end - 1) && standsAlone(run.end)) {
            // A dash after fields parted otherwise opens the end of a range
            // ("10_00_03_00-10_00_03_20"), and so does any other parting
            // before as many fields parted as the run's own are
            // ("10-03-00-00_10-03-30-00"): the run is its start.
            const std::size_t fields = run.end - run.first;
            const char32_t ownParting = partedBy(run.first + 1);
            if (fields >= 2 && ((dashBefore(run.end) && !dashBefore(run.first + 1)) ||
                                (partedBy(run.end) != ownParting && sameFieldsFollow(run.end, fields, ownParting)))) {
                rangeFollows = true;
                break;
            }
            run.digits += NameText::asciiDigits(t[run.end].token);
            ++run.end;
        }
        i = run.end;
        runs.push_back(std::move(run));
    }
    return runs;
}

void settleDateOrders(const std::vector<FileProfile*>& profiles, const std::vector<const FileProfile*>& besides) {
    using namespace std::chrono;
    const auto twoWays = [](const FileProfile& p) {
        return p.yearLastDate && p.yearLastDate->dayFirst && p.yearLastDate->monthFirst &&
               *p.yearLastDate->dayFirst != *p.yearLastDate->monthFirst;
    };
    // The days the run's names write beyond doubt.
    std::set<sys_days> written;
    std::vector<const FileProfile*> all(profiles.begin(), profiles.end());
    all.insert(all.end(), besides.begin(), besides.end());
    for (const FileProfile* p : all)
        if (p->productionDate && !twoWays(*p)) written.insert(floor<days>(*p->productionDate));
    for (const char32_t parting : {U'-', U'_', U'.'}) {
        std::vector<FileProfile*> open;
        bool dayFirst = false, monthFirst = false;
        for (FileProfile* p : profiles)
            if (p->yearLastDate && p->yearLastDate->parting == parting && twoWays(*p)) open.push_back(p);
        for (const FileProfile* p : all) {
            if (!p->yearLastDate || p->yearLastDate->parting != parting || twoWays(*p)) continue;
            if (p->yearLastDate->dayFirst && !p->yearLastDate->monthFirst) dayFirst = true;
            else if (p->yearLastDate->monthFirst && !p->yearLastDate->dayFirst) monthFirst = true;
        }
        if (open.empty() || (dayFirst && monthFirst)) continue;
        if (!dayFirst && !monthFirst) {
            std::size_t dayHits = 0, monthHits = 0;
            for (const FileProfile* p : open) {
                dayHits += written.contains(floor<days>(*p->yearLastDate->dayFirst));
                monthHits += written.contains(floor<days>(*p->yearLastDate->monthFirst));
            }
            if (dayHits == monthHits) continue;
            dayFirst = dayHits > monthHits;
        }
        for (FileProfile* p : open) p->readDateAs(dayFirst ? *p->yearLastDate->dayFirst : *p->yearLastDate->monthFirst);
    }
}

void settleRunTogetherRates(const std::vector<FileProfile*>& profiles, const std::vector<const FileProfile*>& besides) {
    // The names alike but for their digits, each with its runs of digits;
    // the names beside the run's own count, but stay as they are.
    struct Alike {
        const FileProfile* profile;
        FileProfile* changed;
    };
    std::vector<Alike> all;
    for (FileProfile* profile : profiles) all.push_back({profile, profile});
    for (const FileProfile* profile : besides) all.push_back({profile, nullptr});
    std::map<std::string, std::vector<std::pair<Alike, std::vector<std::string>>>> alike;
    for (const Alike& entry : all) {
        const FileProfile* profile = entry.profile;
        std::string masked;
        std::vector<std::string> runs;
        for (std::size_t i = 0; i < profile->foldedTwinName.size(); ++i) {
            const char c = profile->foldedTwinName[i];
            if (c < '0' || c > '9') {
                masked += c;
                continue;
            }
            if (i == 0 || profile->foldedTwinName[i - 1] < '0' || profile->foldedTwinName[i - 1] > '9') {
                masked += '#';
                runs.emplace_back();
            }
            runs.back() += c;
        }
        alike[masked].emplace_back(entry, std::move(runs));
    }
    for (auto& [masked, names] : alike) {
        if (names.size() < 2) continue;
        std::set<FileProfile*> settled;
        for (std::size_t k = 0; k < names.front().second.size(); ++k) {
            bool rate = false, number = false;
            for (const auto& [entry, runs] : names) {
                const auto spelled = frameRateDigits().find(runs[k]);
                const bool read = spelled != frameRateDigits().end() &&
                                  (entry.profile->frameRates.contains(spelled->second) ||
                                   entry.profile->frameRates.contains("#" + runs[k]));
                (read ? rate : number) = true;
            }
            if (!rate || !number) continue;
            // Some write another number there: each number there tells its name apart.
            // A name read so before (the run settles twice) keeps its identity.
            for (auto& [entry, runs] : names) {
                if (!entry.changed) continue;
                bool changed = false;
                if (const auto spelled = frameRateDigits().find(runs[k]); spelled != frameRateDigits().end())
                    changed = entry.changed->frameRates.erase(spelled->second) > 0;
                changed = entry.changed->frameRates.insert("#" + runs[k]).second || changed;
                if (changed) settled.insert(entry.changed);
            }
        }
        for (FileProfile* profile : settled) profile->readIdentity();
    }
}

void settleRevisionMarks(const std::vector<FileProfile*>& mixes, const std::vector<const FileProfile*>& pictures) {
    // Where a picture numbers a reel, R numbers reels.
    for (const FileProfile* picture : pictures)
        for (const auto& [word, number] : instancePairs(*picture))
            if (word == "r") return;
    // The mark at the end of a mix's name without a version, its folder and
    // its identity without the mark.
    struct Mark {
        FileProfile* mix;
        std::size_t at;
    };
    std::map<std::pair<std::string, std::string>, std::vector<Mark>> marked;
    for (FileProfile* mix : mixes) {
        const std::vector<RangedToken>& t = mix->rangedTokens;
        if (mix->version || t.size() < 3 || mix->roleOrFormat.size() != t.size()) continue;
        std::size_t last = t.size();
        while (last > 0 && mix->roleOrFormat[last - 1]) --last;
        if (last < 3) continue;
        const std::size_t at = last - 2;
        if (t[at].token != "r" || !touches(t, at) || !isDecimalNumber(t[at + 1]) || !NameText::parseInteger(t[at + 1].token))
            continue;
        std::string key;
        for (std::size_t i = 0; i < at; ++i)
            if (!mix->roleOrFormat[i]) key += mix->identityTexts[i] + '\x1F';
        marked[{mix->item.url.parent_path().native(), key}].push_back({mix, at});
    }
    for (auto& [name, group] : marked) {
        std::set<std::string> numbers;
        for (const Mark& mark : group) numbers.insert(numberUnit(mark.mix->rangedTokens[mark.at + 1].token));
        if (numbers.size() < 2) continue;
        // Several revisions of one mix: r1, r2.
        for (const Mark& mark : group) {
            FileProfile& mix = *mark.mix;
            const std::vector<RangedToken>& t = mix.rangedTokens;
            mix.version = t[mark.at].token + t[mark.at + 1].token;
            mix.versionRange = span(t, mark.at, mark.at + 1);
            mix.versionIdentity = VersionIdentity::parse(mix.version);
            const NameCharacters characters(mix.item.url.filename().native());
            mix.versionlessName = bareNames(t, factsOf(t), characters.clusters, mix.versionRange).versionless;
            mix.readNumbers();
        }
    }
}

void settleLanguageCodes(const std::vector<FileProfile*>& profiles, const std::vector<const FileProfile*>& besides) {
    // A language read from a word that is nothing else, on either side.
    const auto writesLanguage = [](const FileProfile* p) { return p->language && !p->runLanguageToken; };
    if (std::none_of(profiles.begin(), profiles.end(), writesLanguage) &&
        std::none_of(besides.begin(), besides.end(), writesLanguage))
        return;
    for (FileProfile* profile : profiles) profile->readPossibleLanguage();
}

void countSeriesNumbers(const std::vector<FileProfile*>& profiles) {
    std::map<std::string, std::set<std::string>> numbered;
    for (const FileProfile* profile : profiles)
        for (const auto& [word, number] : instancePairs(*profile)) numbered[word].insert(number);
    for (FileProfile* profile : profiles) {
        if (profile->lengthLikeInstances.empty()) continue;
        std::vector<InstancePair> pairs = instancePairs(*profile);
        bool added = false;
        for (const InstancePair& candidate : profile->lengthLikeInstances) {
            const auto known = numbered.find(candidate.first);
            if (known == numbered.end() || known->second == std::set<std::string>{candidate.second}) continue;
            pairs.push_back(candidate);
            added = true;
        }
        if (!added) continue;
        profile->numberedInstances = std::move(pairs);
        profile->lengthLikeInstances.clear();
    }
}

std::vector<MatchRange> attributeRanges(const FileProfile& p) {
    std::vector<MatchRange> ranges;
    for (const auto* range : {&p.versionRange, &p.spotLengthRange, &p.languageRange, &p.pictureStageRange,
                              &p.productionDateRange, &p.aspectTagRange})
        if (*range) ranges.push_back(**range);
    ranges.insert(ranges.end(), p.roleTokenRanges.begin(), p.roleTokenRanges.end());
    return ranges;
}

bool hasNumericIdentifier(const FileProfile& profile) {
    return std::any_of(profile.rangedTokens.begin(), profile.rangedTokens.end(), [](const RangedToken& t) {
        const std::size_t length = NameText::characterCount(t.token);
        if (length < 5 || length > 9 || !NameText::allNumeric(t.token)) return false;
        return (length != 6 && length != 8) || !FileProfile::dateFromDigits(NameText::asciiDigits(t.token));
    });
}

std::string absoluteString(const MatchURL& url) { return fileURLString(url); }

}  // namespace DeduzEzuruEngine

}  // namespace tarvello
