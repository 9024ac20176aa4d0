#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvello {

class SpellChecker;

// Corrects plain typing errors in the words of a new file name: only words of
// five letters or more, only when the spell checker finds them misspelled in
// every language the user works in and its corrections agree, and only when
// the correction differs by a doubled letter or two swapped neighbours. The
// case pattern of a word stays. The checker's answers are cached for the life
// of the instance. Any thread.
class NameShiftSpelling {
public:
    // A word (lower case, NFC) to the checker's single agreed correction; any thread.
    using Lookup = std::function<std::optional<std::string>(const std::string& word)>;

    explicit NameShiftSpelling(Lookup lookup);
    NameShiftSpelling(const NameShiftSpelling&) = delete;
    NameShiftSpelling& operator=(const NameShiftSpelling&) = delete;

    // The process-wide instance over the system spell checker.
    static NameShiftSpelling& shared();

    // The name with its words corrected; words of the protected texts never change.
    std::string correct(std::string_view name, const std::vector<std::string>& protectedTexts);

    // The system spell checker's correction in the configured languages.
    static std::optional<std::string> systemLookup(const std::string& word);
    // The same over given checker languages and checker (empty languages: none).
    static std::optional<std::string> lookupInLanguages(const std::string& word, const std::vector<std::string>& languages,
                                                        SpellChecker& checker);
    // The user's languages that the checker has, fixed at the first call of the process.
    static const std::vector<std::string>& configuredLanguages();
    // The user's languages matched against the checker's, or the checker's current language.
    static std::vector<std::string> languagesFor(const std::vector<std::string>& preferred, SpellChecker& checker);
    // The entry of `list` that `code` names: the same code (with "-" as "_"), its
    // base language, or the first regional variant of the base.
    static std::optional<std::string> matchLanguage(std::string_view code, const std::vector<std::string>& list);

    // Open for their tests.
    static bool isNearMiss(std::string_view a, std::string_view b);
    static std::vector<std::string> words(std::string_view text);
    static const std::set<std::string>& keptWords();
    // How often the lookup was asked; the cache keeps answers and non-answers.
    std::size_t lookupCount() const;

private:
    std::string correctWord(const std::string& word, const std::set<std::string>& protectedWords);
    const std::string& proposal(const std::string& word);  // lock held

    mutable std::mutex lock_;
    std::unordered_map<std::string, std::string> proposals_;
    Lookup lookup_;
    std::size_t lookups_ = 0;
};

}  // namespace tarvello
