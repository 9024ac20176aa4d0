#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello {

// The system's spell checker: Hunspell with the dictionaries installed as
// "<language>.aff" and "<language>.dic" pairs ("en_US", "de_DE"). A dictionary
// is loaded on first use and kept. Words are UTF-8. Any thread; one lock keeps
// Hunspell, which is not thread-safe, to one caller at a time.
class SpellChecker {
public:
    static constexpr const char* systemDictionaryFolder = "/usr/share/hunspell";

    explicit SpellChecker(std::filesystem::path dictionaryFolder = systemDictionaryFolder);
    ~SpellChecker();
    SpellChecker(const SpellChecker&) = delete;
    SpellChecker& operator=(const SpellChecker&) = delete;

    // The process-wide checker over the system's dictionaries.
    static SpellChecker& shared();

    // The languages with a dictionary, sorted; read once.
    const std::vector<std::string>& availableLanguages() const;
    // The language used when the user names none that has a dictionary: en_US
    // when present, else the first available; none without dictionaries.
    std::optional<std::string> currentLanguage() const;

    // Whether the dictionary of `language` does not know the word. False for a
    // language without a dictionary and for the empty word.
    bool isMisspelled(std::string_view word, const std::string& language);
    // The dictionary's first suggestion for the word; none without one.
    std::optional<std::string> correction(std::string_view word, const std::string& language);

    // The user's languages, in order: the entries of $LANGUAGE, then the
    // language of LC_ALL, LC_MESSAGES or LANG (the first that is set), each
    // without codeset and modifier ("de_DE.UTF-8@euro" gives "de_DE"); "C" and
    // "POSIX" name no language. Repeats are dropped.
    static std::vector<std::string> userPreferredLanguages();

private:
    struct Dictionary;
    Dictionary* dictionary(const std::string& language);

    std::filesystem::path folder_;
    mutable std::once_flag listed_;
    mutable std::vector<std::string> languages_;
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<Dictionary>> dictionaries_;
};

}  // namespace tarvello
