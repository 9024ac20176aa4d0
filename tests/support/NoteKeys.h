#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Localization/Localization.h"

namespace tarvello::testing {

// The text of a format as a pattern: its literal text exactly, each
// placeholder any run of characters.
inline std::string notePattern(std::string_view format) {
    std::string pattern;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            pattern += '%';
            ++i;
            continue;
        }
        if (c == '%') {
            std::size_t j = i + 1;
            while (j < format.size() && (std::isdigit(static_cast<unsigned char>(format[j])) ||
                                         std::strchr("$.-+ #l", format[j])))
                ++j;
            if (j < format.size() && std::strchr("@sdiufgxX", format[j])) {
                pattern += "([\\s\\S]*?)";
                i = j;
                continue;
            }
        }
        if (std::strchr("\\^$.|?*+()[]{}", c)) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// Whether `text` is the text of `key` (or of its ".one" form) with whatever
// arguments: the key's whole text must match, so two keys whose texts begin
// alike are told apart.
inline bool isTextOf(const std::string& text, std::string_view key) {
    for (const std::string& name : {std::string(key), std::string(key) + ".one"}) {
        const std::string format = localized(name);
        if (format == name) continue;  // no table has it
        if (std::regex_match(text, std::regex(notePattern(format)))) return true;
    }
    return false;
}

// How many of `notes` are the text of `key`.
inline long notesOf(const std::vector<std::string>& notes, std::string_view key) {
    return std::count_if(notes.begin(), notes.end(), [&](const std::string& n) { return isTextOf(n, key); });
}

}  // namespace tarvello::testing
