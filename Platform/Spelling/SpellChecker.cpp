#include "Platform/Spelling/SpellChecker.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <hunspell.hxx>
#include <unicode/unistr.h>

namespace tarvello {
namespace {

// Dictionaries in another encoding than UTF-8 get their words converted both ways.
bool isUTF8Encoding(const std::string& encoding) {
    std::string lower;
    for (char c : encoding)
        if (c != '-' && c != '_') lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return lower.empty() || lower == "utf8";
}

std::string convertedText(std::string_view text, const char* fromCodepage, const char* toCodepage) {
    const icu::UnicodeString unicodeText(text.data(), static_cast<std::int32_t>(text.size()), fromCodepage);
    std::string out;
    if (toCodepage == nullptr) return unicodeText.toUTF8String(out);
    const std::int32_t needed = unicodeText.extract(0, unicodeText.length(), nullptr, 0, toCodepage);
    out.resize(static_cast<std::size_t>(needed));
    unicodeText.extract(0, unicodeText.length(), out.data(), needed, toCodepage);
    return out;
}

// "de_DE.UTF-8@euro" gives "de_DE"; none for "C", "POSIX" and empty texts.
std::optional<std::string> languageOfLocale(std::string_view locale) {
    const std::size_t end = locale.find_first_of(".@");
    std::string language(locale.substr(0, end));
    if (language.empty() || language == "C" || language == "POSIX") return std::nullopt;
    return language;
}

}  // namespace

struct SpellChecker::Dictionary {
    std::unique_ptr<Hunspell> hunspell;
    std::string encoding;  // empty for UTF-8

    std::string toDictionary(std::string_view word) const {
        return encoding.empty() ? std::string(word) : convertedText(word, "UTF-8", encoding.c_str());
    }
    std::string fromDictionary(const std::string& word) const {
        return encoding.empty() ? word : convertedText(word, encoding.c_str(), nullptr);
    }
};

SpellChecker::SpellChecker(std::filesystem::path dictionaryFolder) : folder_(std::move(dictionaryFolder)) {}
SpellChecker::~SpellChecker() = default;

SpellChecker& SpellChecker::shared() {
    static SpellChecker checker;
    return checker;
}

const std::vector<std::string>& SpellChecker::availableLanguages() const {
    std::call_once(listed_, [this] {
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(folder_, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            const auto& path = it->path();
            if (path.extension() != ".dic") continue;
            auto affix = path;
            affix.replace_extension(".aff");
            if (std::filesystem::is_regular_file(path, error) && std::filesystem::is_regular_file(affix, error))
                languages_.push_back(path.stem().string());
        }
        std::sort(languages_.begin(), languages_.end());
    });
    return languages_;
}

std::optional<std::string> SpellChecker::currentLanguage() const {
    const auto& languages = availableLanguages();
    if (languages.empty()) return std::nullopt;
    if (std::find(languages.begin(), languages.end(), "en_US") != languages.end()) return std::string("en_US");
    return languages.front();
}

SpellChecker::Dictionary* SpellChecker::dictionary(const std::string& language) {
    if (auto found = dictionaries_.find(language); found != dictionaries_.end()) return found->second.get();
    const auto& languages = availableLanguages();
    std::unique_ptr<Dictionary> loaded;
    if (std::find(languages.begin(), languages.end(), language) != languages.end()) {
        const std::string affix = (folder_ / (language + ".aff")).string();
        const std::string words = (folder_ / (language + ".dic")).string();
        loaded = std::make_unique<Dictionary>();
        loaded->hunspell = std::make_unique<Hunspell>(affix.c_str(), words.c_str());
        const std::string encoding = loaded->hunspell->get_dict_encoding();
        if (!isUTF8Encoding(encoding)) loaded->encoding = encoding;
    }
    // A language without a dictionary is remembered as such too.
    return dictionaries_.emplace(language, std::move(loaded)).first->second.get();
}

bool SpellChecker::isMisspelled(std::string_view word, const std::string& language) {
    if (word.empty()) return false;
    std::lock_guard guard(lock_);
    Dictionary* found = dictionary(language);
    if (!found) return false;
    return !found->hunspell->spell(found->toDictionary(word));
}

std::optional<std::string> SpellChecker::correction(std::string_view word, const std::string& language) {
    if (word.empty()) return std::nullopt;
    std::lock_guard guard(lock_);
    Dictionary* found = dictionary(language);
    if (!found) return std::nullopt;
    const std::vector<std::string> suggestions = found->hunspell->suggest(found->toDictionary(word));
    if (suggestions.empty()) return std::nullopt;
    return found->fromDictionary(suggestions.front());
}

std::vector<std::string> SpellChecker::userPreferredLanguages() {
    std::vector<std::string> languages;
    auto add = [&](std::string_view locale) {
        if (auto language = languageOfLocale(locale);
            language && std::find(languages.begin(), languages.end(), *language) == languages.end())
            languages.push_back(*language);
    };
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            add(value);
            break;
        }
    }
    return languages;
}

}  // namespace tarvello
