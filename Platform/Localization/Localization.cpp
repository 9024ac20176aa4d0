/*
 * Looks up user-visible texts by key and fills their printf-style placeholders. The table for a
 * language is read from its JSON files on first use and then kept; a lookup falls from the asked
 * language to English and then to the key itself. One mutex guards the tables and the language
 * override. localizedFormat joins the parts: it picks a plural key, finds the text and hands it to
 * formatLocalized, which formats placeholders one at a time through printfOne.
 */
#include "Platform/Localization/Localization.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/PlainNumbers.h"

namespace tarvello {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

struct State {
    std::mutex mutex;
    std::map<std::string, Table> tables;
    std::optional<std::string> languageOverride;
};

State& state() {
    static State s;
    return s;
}

// The first variable that is set and not empty decides, even when it names neither language:
// "de_AT.UTF-8" gives "de", while LANGUAGE="fr:de" gives "en" and LANG is not looked at.
std::string languageFromEnvironment() {
    for (const char* name : {"TARVELLO_LANGUAGE", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            std::string_view s(v);
            return s.substr(0, 2) == "de" ? "de" : "en";
        }
    }
    return "en";
}

// Every JSON file in Resources/strings/<language>/ adds its keys. Files are read
// in name order, and a key defines one text only: a second definition is
// reported and ignored, so no text depends on the order of the folder.
Table loadTable(const std::string& language) {
    Table table;
    auto dir = Bundle::resource("strings/" + language);
    if (!dir) return table;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::map<std::string, std::string, std::less<>> origin;
    for (const auto& file : files) {
        std::ifstream in(file);
        try {
            // The whole file is parsed before its first key is added, so a syntax error leaves
            // none of its texts in the table.
            auto json = nlohmann::json::parse(in);
            for (auto it = json.begin(); it != json.end(); ++it) {
                if (!it.value().is_string()) continue;
                auto [first, added] = origin.emplace(it.key(), file.filename().string());
                if (!added) {
                    Logger("app").error("Stringtabelle " + language + ": Schlüssel " + it.key() + " doppelt in " +
                                        first->second + " und " + file.filename().string());
                    continue;
                }
                table[it.key()] = it.value().get<std::string>();
            }
        } catch (const std::exception&) {
            Logger("app").error("Stringtabelle unlesbar: " + file.filename().string());
        }
    }
    return table;
}

// The lock is held while loading, so a language is read once and other threads wait; loadTable
// must not look up texts itself, as the mutex is not recursive. The reference stays valid without
// the lock because map nodes do not move and stored tables are neither changed nor removed.
const Table& tableFor(const std::string& language) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.tables.find(language);
    if (it == s.tables.end()) it = s.tables.emplace(language, loadTable(language)).first;
    return it->second;
}

// The argument's type need not match the conversion: numbers convert to each other, and text under
// a numeric conversion counts as 0. Results built in buf end at 511 characters; text for %@ or %s
// is returned whole, without width or precision.
std::string printfOne(const std::string& spec, const FormatArgument& arg) {
    char conv = spec.back();
    // Strip length modifiers; the value's own type decides the C call.
    std::string base;
    for (char c : spec) {
        if (c != 'l' && c != 'h' && c != 'q' && c != 'z' && c != 'j' && c != 't') base += c;
    }
    // Drops the conversion letter so that a fitting one can be added: "%5ld" is "%5d" by now,
    // becomes "%5" here and "%5lld" below.
    base.pop_back();
    char buf[512];
    auto asInt = [&]() -> long long {
        if (auto p = std::get_if<std::int64_t>(&arg)) return *p;
        if (auto d = std::get_if<double>(&arg)) return static_cast<long long>(*d);
        return 0;
    };
    auto asDouble = [&]() -> double {
        if (auto d = std::get_if<double>(&arg)) return *d;
        if (auto p = std::get_if<std::int64_t>(&arg)) return static_cast<double>(*p);
        return 0;
    };
    switch (conv) {
    case '@':
    case 's':
        if (auto s = std::get_if<std::string>(&arg)) return *s;
        if (auto p = std::get_if<std::int64_t>(&arg)) return std::to_string(*p);
        plainSnprintf(buf, sizeof buf, "%g", asDouble());
        return buf;
    case 'd':
    case 'i':
        plainSnprintf(buf, sizeof buf, (base + "lld").c_str(), asInt());
        return buf;
    case 'u':
        plainSnprintf(buf, sizeof buf, (base + "llu").c_str(), static_cast<unsigned long long>(asInt()));
        return buf;
    case 'x':
    case 'X':
        plainSnprintf(buf, sizeof buf, (base + "ll" + conv).c_str(), static_cast<unsigned long long>(asInt()));
        return buf;
    default:
        plainSnprintf(buf, sizeof buf, (base + conv).c_str(), asDouble());
        return buf;
    }
}

}  // namespace

std::string currentLanguage() {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.languageOverride) return *s.languageOverride;
    }
    // Read once, on the first call without an override; later changes to the environment have no
    // effect.
    static const std::string fromEnvironment = languageFromEnvironment();
    return fromEnvironment;
}

void setLanguageOverride(std::string language) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // An empty language ends the switch: the callers expect "de" or "en".
    if (language.empty())
        s.languageOverride.reset();
    else
        s.languageOverride = std::move(language);
}

std::string localized(std::string_view key, std::string_view language) {
    const Table& table = tableFor(std::string(language));
    if (auto it = table.find(key); it != table.end()) return it->second;
    if (language != "en") {
        const Table& english = tableFor("en");
        if (auto it = english.find(key); it != english.end()) return it->second;
    }
    return std::string(key);
}

std::string localized(std::string_view key) { return localized(key, currentLanguage()); }

std::string formatLocalized(std::string_view format, const std::vector<FormatArgument>& arguments) {
    std::string out;
    out.reserve(format.size());
    size_t nextArgument = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        // Positional argument: %2$@
        size_t position = 0;
        // Digits are a position only before a '$'; otherwise j stays put and the loop below reads
        // them as flags and width, as in "%05d".
        size_t k = j;
        while (k < format.size() && std::isdigit(static_cast<unsigned char>(format[k]))) ++k;
        if (k < format.size() && k > j && format[k] == '$') {
            position = std::stoul(std::string(format.substr(j, k - j)));
            j = k + 1;
        }
        std::string spec = "%";
        while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos)
            spec += format[j++];
        while (j < format.size() && std::string_view("hlqzjt").find(format[j]) != std::string_view::npos)
            spec += format[j++];
        // Not a placeholder after all, so its characters go out as they stand: for "50%!" the '%'
        // is copied and the loop goes on at '!'.
        if (j >= format.size() || std::string_view("@sdiuxXfFgGeE").find(format[j]) == std::string_view::npos) {
            out += format.substr(i, j - i);
            i = j - 1;
            continue;
        }
        spec += format[j];
        // Positions count from 1 and do not move nextArgument: "%2$@ %@" prints the second
        // argument, then the first.
        size_t index = position ? position - 1 : nextArgument++;
        // A placeholder without an argument prints nothing.
        if (index < arguments.size()) out += printfOne(spec, arguments[index]);
        i = j;
    }
    return out;
}

namespace {

// A text with a count keeps its plural forms as keys of their own: "<key>.one"
// for a count of 1 (the one category of English and German besides "other",
// which is the key itself).
std::string pluralKey(std::string_view key, std::int64_t count) {
    if (count != 1) return std::string(key);
    std::string one = std::string(key) + ".one";
    // localized returns the key itself when no table has it, so an unchanged result means there is
    // no singular text.
    return localized(one) != one ? one : std::string(key);
}

}  // namespace

std::string localizedFormat(std::string_view key, const std::vector<FormatArgument>& arguments) {
    // The first integer in argument order sets the plural form, wherever it appears in the text:
    // with "a.txt" and 1 the string is passed over and 1 asks for "<key>.one". Later integers do
    // not count.
    for (const FormatArgument& argument : arguments) {
        if (const auto* count = std::get_if<std::int64_t>(&argument))
            return formatLocalized(localized(pluralKey(key, *count)), arguments);
    }
    return formatLocalized(localized(key), arguments);
}

}  // namespace tarvello
