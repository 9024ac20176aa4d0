/*
 * Converts between UTF-8 and scalars, classifies single scalars, and maps case or normal form of
 * whole texts through ICU. The text functions share a pattern: where plain ASCII allows a shortcut
 * they take it, otherwise they go through UTF-16 and back. Ill-formed bytes become U+FFFD on that
 * way. An ICU failure is not reported; the caller gets the original text or a simpler mapping
 * instead.
 */
#include "Platform/Text/UnicodeScalars.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarvello::unicode {

std::u32string scalars(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT moves i past what it read even when the bytes are ill-formed, setting c
        // negative, so the loop ends on any input.
        U8_NEXT(s, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string utf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) {
        std::uint8_t bytes[U8_MAX_LENGTH];
        std::int32_t n = 0;
        UBool error = false;
        // A surrogate such as U+D800 or a value above U+10FFFF has no UTF-8 form; it sets error
        // and is replaced below.
        U8_APPEND(bytes, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
        if (error) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    }
    return out;
}

bool isAlphanumeric(char32_t scalar) {
    // The mask has a single bit set, that of the scalar's general category. Marks count too, so a
    // combining accent does not split a word.
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isNumeric(char32_t scalar) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_N_MASK) != 0; }

// Unlike isWhiteSpace, this is false for a line feed.
bool isHorizontalSpace(char32_t scalar) { return u_isblank(static_cast<UChar32>(scalar)); }

// Wider than isNumeric: 一 is a letter by category, yet has a numeric type.
bool hasNumericType(char32_t scalar) {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isAlphabetic(char32_t scalar) { return u_isUAlphabetic(static_cast<UChar32>(scalar)); }

bool isWhiteSpace(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

bool isLetter(char32_t scalar) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_L_MASK) != 0; }

// Uses the one-to-one mapping: U+0130 gives a plain "i", where the full mapping in lowercased
// gives "i" and a combining dot.
char32_t simpleLowercase(char32_t scalar) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(scalar))); }

namespace {

// ASCII is its own canonical form and needs no case tables.
bool isPlainASCII(std::string_view utf8Text) {
    // Testing the top bit works whether char is signed or not. Empty text counts as ASCII.
    return std::all_of(utf8Text.begin(), utf8Text.end(), [](char c) { return (c & 0x80) == 0; });
}

// Full case mapping under the root locale.
std::string caseMapped(std::string_view utf8Text, bool upper) {
    if (isPlainASCII(utf8Text)) {
        std::string out(utf8Text);
        const char from = upper ? 'a' : 'A';
        // The offset within the alphabet is kept: "Q" is 16 past "A" and becomes "q", 16 past "a".
        for (char& c : out)
            if (c >= from && c <= from + 25) c = static_cast<char>(c - from + (upper ? 'A' : 'a'));
        return out;
    }
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8Text.data(), static_cast<std::int32_t>(utf8Text.size())));
    // A Turkish locale would pair "i" with a dotted capital; the root locale keeps the result the
    // same for every user.
    if (upper) text.toUpper(icu::Locale::getRoot());
    else text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string lowercased(std::string_view utf8Text) { return caseMapped(utf8Text, false); }

std::string uppercased(std::string_view utf8Text) { return caseMapped(utf8Text, true); }

// Works in three steps: split letters from their accents, drop the nonspacing marks, join what is
// left. A letter without a canonical decomposition, such as "ø", stays as it is, and so do spacing
// marks.
std::string withoutDiacritics(std::string_view utf8Text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(utf8Text);
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8Text.data(), static_cast<std::int32_t>(utf8Text.size())));
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_FAILURE(status)) return std::string(utf8Text);
    icu::UnicodeString kept;
    for (std::int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
        // char32At joins a surrogate pair, so the index must move by two units there and by one
        // elsewhere.
        i += U16_LENGTH(c);
    }
    // Decomposing also splits Hangul syllables into jamo, which are not marks; composing puts them
    // together again.
    icu::UnicodeString composed = nfc->normalize(kept, status);
    if (U_FAILURE(status)) return std::string(utf8Text);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

namespace {

// Takes the original bytes along with the converted text, so that a failure can hand back just
// what the caller passed in.
std::string nfdOf(const icu::UnicodeString& text, std::string_view original) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::string(original);
    const icu::UnicodeString result = nfd->normalize(text, status);
    if (U_FAILURE(status)) return std::string(original);
    std::string out;
    result.toUTF8String(out);
    return out;
}

icu::UnicodeString unicodeOf(std::string_view utf8Text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8Text.data(), static_cast<std::int32_t>(utf8Text.size())));
}

}  // namespace

std::string decomposed(std::string_view utf8Text) {
    // ASCII has no decompositions, so the round trip through UTF-16 can be skipped.
    if (isPlainASCII(utf8Text)) return std::string(utf8Text);
    return nfdOf(unicodeOf(utf8Text), utf8Text);
}

std::string composed(std::string_view utf8Text) {
    if (isPlainASCII(utf8Text)) return std::string(utf8Text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(utf8Text);
    const icu::UnicodeString result = nfc->normalize(unicodeOf(utf8Text), status);
    if (U_FAILURE(status)) return std::string(utf8Text);
    std::string out;
    result.toUTF8String(out);
    return out;
}

// ASCII gets no early return here, because its case must still be folded. Folding can lengthen the
// text: "ß" becomes "ss". When normalizing fails, the result is the unfolded input.
std::string caseFoldedDecomposed(std::string_view utf8Text) {
    icu::UnicodeString text = unicodeOf(utf8Text);
    text.foldCase(U_FOLD_CASE_DEFAULT);
    return nfdOf(text, utf8Text);
}

std::string compatibilityFolded(std::string_view utf8Text) {
    // For ASCII, NFKC_Casefold does no more than lower-case, so the cheap path gives the same key.
    // The failure paths below also fall back to lower-casing.
    if (isPlainASCII(utf8Text)) return caseMapped(utf8Text, false);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status)) return caseMapped(utf8Text, false);
    const icu::UnicodeString result = fold->normalize(unicodeOf(utf8Text), status);
    if (U_FAILURE(status)) return caseMapped(utf8Text, false);
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace tarvello::unicode
