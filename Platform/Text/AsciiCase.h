#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// Case of keys, extensions, identifiers and tokens: A-Z and a-z alone, the
// same under every locale. <cctype>'s tolower/toupper follow LC_CTYPE, which
// the windows set from the environment: under Turkish "I" stays "I" and such
// keys stop matching. Names a user writes are folded by unicode::lowercased
// or unicode::caseFoldedDecomposed (root locale) instead.
namespace tarvello::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

inline std::string uppercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upper(c);
    return out;
}

constexpr bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace tarvello::ascii
