#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello::unicode {

// The user-perceived characters (extended grapheme clusters) of a text.
// Character i is the scalars [starts[i], starts[i + 1]); `starts` ends with
// the scalar count, so an empty text has one entry.
struct GraphemeClusters {
    std::u32string scalars;
    std::vector<std::size_t> starts;

    std::size_t count() const { return starts.empty() ? 0 : starts.size() - 1; }
    std::u32string_view character(std::size_t i) const;
    std::string utf8Character(std::size_t i) const;
    // The characters [from, to) as UTF-8.
    std::string utf8Characters(std::size_t from, std::size_t to) const;
};

// The characters of UTF-8 text; bytes that are not UTF-8 read as U+FFFD.
// Without ICU's break rules every scalar is a character. Any thread.
GraphemeClusters graphemeClusters(std::string_view utf8);

// The same characters, each as UTF-8.
std::vector<std::string> graphemes(std::string_view utf8);

}  // namespace tarvello::unicode
