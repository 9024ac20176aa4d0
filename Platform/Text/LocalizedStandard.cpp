/*
 * Compares, searches and sorts text by the rules of ICU's default locale, ignoring case and
 * accents. Comparison and search each use a collator kept per thread, while sorting opens one for
 * the call and compares precomputed keys. When ICU gives no collator, comparison and sorting fall
 * back to byte order and search to folded text.
 */
#include "Platform/Text/LocalizedStandard.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/usearch.h>
#include <unicode/ustring.h>

#include "Platform/Text/UnicodeScalars.h"

namespace tarvello::unicode {
namespace {

// Lets unique_ptr release the collator through ICU's own close function.
struct CollatorClose {
    void operator()(UCollator* collator) const { ucol_close(collator); }
};
using Collator = std::unique_ptr<UCollator, CollatorClose>;

// The POSIX locale's tailoring orders by code point with case as a primary
// difference; a "C" environment gets the root order instead.
const char* collationLocale() {
    const char* locale = uloc_getDefault();
    // The empty name stands for ICU's root locale.
    if (!locale || std::strncmp(locale, "en_US_POSIX", 11) == 0 || std::strcmp(locale, "c") == 0) return "";
    return locale;
}

// Falls back to the root locale, and returns null only when that cannot be opened either.
Collator openCollator(bool numeric) {
    UErrorCode status = U_ZERO_ERROR;
    Collator collator(ucol_open(collationLocale(), &status));
    if (U_FAILURE(status) || !collator) {
        // ICU calls do nothing when handed a failed status, so it is reset before the next try.
        status = U_ZERO_ERROR;
        collator.reset(ucol_open("", &status));
    }
    if (!collator) return collator;
    status = U_ZERO_ERROR;
    // Primary strength looks at base letters only: "a" and "Á" compare equal.
    ucol_setStrength(collator.get(), UCOL_PRIMARY);
    // With numeric collation digits compare as numbers, so "file2" comes before "file10".
    ucol_setAttribute(collator.get(), UCOL_NUMERIC_COLLATION, numeric ? UCOL_ON : UCOL_OFF, &status);
    return collator;
}

// ICU collators are not to be shared between threads.
UCollator* threadCollator() {
    thread_local Collator collator = openCollator(true);
    return collator.get();
}

// String search refuses numeric collation; digits match digit by digit there.
UCollator* threadSearchCollator() {
    thread_local Collator collator = openCollator(false);
    return collator.get();
}

std::u16string utf16(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // This first call only measures. It reports a buffer overflow by design, hence the reset of
    // the status before the real conversion. Bytes that are not UTF-8 become U+FFFD.
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), int32_t(text.size()), 0xFFFD, nullptr, &status);
    std::u16string result(std::size_t(std::max(length, 0)), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(result.data()), int32_t(result.size()), &length, text.data(),
                         int32_t(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    return result;
}

std::string sortKey(UCollator* collator, std::string_view text) {
    const std::u16string units = utf16(text);
    const auto* source = reinterpret_cast<const UChar*>(units.data());
    std::string key(64, '\0');
    int32_t needed = ucol_getSortKey(collator, source, int32_t(units.size()),
                                     reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    // ICU returns the full length even when the buffer is too short, so one retry at that size is
    // enough.
    if (needed > int32_t(key.size())) {
        key.resize(std::size_t(needed));
        needed = ucol_getSortKey(collator, source, int32_t(units.size()), reinterpret_cast<uint8_t*>(key.data()),
                                 int32_t(key.size()));
    }
    // Cuts off the unused rest of the buffer, which would otherwise take part in comparisons.
    key.resize(std::size_t(std::max(needed, 0)));
    return key;
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
    UCollator* collator = threadCollator();
    if (!collator) return a.compare(b);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        ucol_strcollUTF8(collator, a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), &status);
    if (U_FAILURE(status)) return a.compare(b);
    // Only the sign has meaning; the fallbacks above may return other numbers than -1 and 1.
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

// Without a usable collator: case and accents folded by hand.
bool foldedContains(std::string_view text, std::string_view needle) {
    const auto fold = [](std::string_view value) { return lowercased(withoutDiacritics(value)); };
    return fold(text).find(fold(needle)) != std::string::npos;
}

bool localizedStandardContains(std::string_view text, std::string_view needle) {
    // An empty needle is found in every text. ICU refuses empty strings, so both sides are checked
    // before the search opens.
    if (needle.empty()) return true;
    UCollator* collator = threadSearchCollator();
    if (!collator) return foldedContains(text, needle);
    const std::u16string pattern = utf16(needle);
    const std::u16string haystack = utf16(text);
    if (pattern.empty()) return true;
    if (haystack.empty()) return false;
    UErrorCode status = U_ZERO_ERROR;
    // The search keeps pointers to both strings, which must live until it is closed.
    UStringSearch* search = usearch_openFromCollator(reinterpret_cast<const UChar*>(pattern.data()),
                                                     int32_t(pattern.size()),
                                                     reinterpret_cast<const UChar*>(haystack.data()),
                                                     int32_t(haystack.size()), collator, nullptr, &status);
    if (U_FAILURE(status) || !search) {
        if (search) usearch_close(search);
        return foldedContains(text, needle);
    }
    const int32_t found = usearch_first(search, &status);
    // Closed before the status is checked, so the failure path releases it too.
    usearch_close(search);
    if (U_FAILURE(status)) return foldedContains(text, needle);
    return found != USEARCH_DONE;
}

std::vector<std::size_t> localizedStandardOrder(const std::vector<std::string>& texts) {
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    Collator collator = openCollator(true);
    if (!collator) {
        // A stable sort keeps texts that compare equal in their input order.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
        return order;
    }
    std::vector<std::string> keys;
    keys.reserve(texts.size());
    // Each key is built once, and the sort then needs only byte comparisons, which give the
    // collator's order. For "b10", "B2", "b2" the result is 1, 2, 0: the last two have equal keys
    // and keep their order.
    for (const std::string& text : texts) keys.push_back(sortKey(collator.get(), text));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

}  // namespace tarvello::unicode
