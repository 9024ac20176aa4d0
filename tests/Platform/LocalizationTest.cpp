/*
 * Checks the lookup and formatting of localized texts, then the shipped string tables themselves.
 * The first tests use fixture keys and a few real ones, some under a language override that
 * outlasts the call, so a test that sets it ends by setting English. The later tests read the JSON
 * files under strings/en and strings/de directly: one collects keys with a SAX handler and
 * compares the two languages, the other cuts the German texts into words to find familiar address.
 * Both gather findings in lists, so that one run can report many.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Errors/LocalizedError.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/AsciiCase.h"

namespace tarvello {
namespace {

// Every top-level key of one string table file, in file order, duplicates
// included (a JSON parser would keep only the last), and whether its value is a string.
struct TableKeys : nlohmann::json_sax<nlohmann::json> {
    // The flag starts as false and turns true only when a string follows the key.
    std::vector<std::pair<std::string, bool>> keys;
    std::string error;
    // 0 outside the root, 1 directly inside it, more in nested objects and arrays.
    int depth = 0;

    // Containers call this before they raise the depth, so they count as a value of the key that
    // holds them. For {"a":"x","b":{"c":"y"}} the result is a with true and b with false: c and
    // its text come at depth 2 and are ignored. The check for empty keys covers a root that is an
    // array, whose values have no key.
    void value(bool isString) {
        if (depth == 1 && !keys.empty() && !keys.back().second) keys.back().second = isString;
    }
    bool null() override { return value(false), true; }
    bool boolean(bool) override { return value(false), true; }
    bool number_integer(number_integer_t) override { return value(false), true; }
    bool number_unsigned(number_unsigned_t) override { return value(false), true; }
    bool number_float(number_float_t, const string_t&) override { return value(false), true; }
    bool string(string_t&) override { return value(true), true; }
    bool binary(binary_t&) override { return value(false), true; }
    bool start_object(std::size_t) override { return value(false), ++depth, true; }
    bool key(string_t& key) override {
        if (depth == 1) keys.emplace_back(key, false);
        return true;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return value(false), ++depth, true; }
    bool end_array() override { return --depth, true; }
    // Returning false ends the parse and makes sax_parse return false; the text is kept for the
    // failure message.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }
};

// The placeholders of a text, sorted.
std::multiset<std::string> placeholders(const std::string& text) {
    // Matches an optional position, flags with width and precision, a length and the conversion,
    // as in "%2$@", "%.1f" or "%lld".
    static const std::regex placeholder(R"(%(\d+\$)?[-+ #0-9.]*(hh|h|ll|l|q|z|j|t)?[@sdiuxXfFgGeE])");
    // A multiset, so that a placeholder used twice in one text must also occur twice in the other.
    std::multiset<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

// Keys of the test fixtures, which exist in English only on purpose.
bool isFixture(const std::string& key) { return key.rfind("test.only.", 0) == 0; }

}  // namespace

TEST(Localization, FormatsInOnePass) {
    struct Case {
        const char* format;
        std::vector<FormatArgument> args;
        const char* expected;
    };
    // Numbered placeholders pick their argument by position, a missing argument leaves nothing
    // behind, and a lone percent sign stays. -23.04 with one decimal rounds to -23.0, with a point
    // even beside German words.
    const Case cases[] = {
        {"%@ und %@", {std::string("a"), std::string("b")}, "a und b"},
        {"%2$@ vor %1$@", {std::string("a"), std::string("b")}, "b vor a"},
        {"%ld Dateien", {std::int64_t{12}}, "12 Dateien"},
        {"%lld", {std::int64_t{-5}}, "-5"},
        {"%.1f dB", {-23.04}, "-23.0 dB"},
        {"100%%", {}, "100%"},
        {"%@", {std::string("%@ %ld")}, "%@ %ld"},  // an argument is never expanded again
        {"fehlt: %@", {}, "fehlt: "},
        {"%", {}, "%"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLocalized(c.format, c.args), c.expected) << c.format;
}

TEST(Localization, LooksUpTablesAndFallsBack) {
    // Without the tables each lookup would end at its last resort, the key itself, and the checks
    // below would fail for a misleading reason.
    ASSERT_TRUE(Bundle::resource("strings/en"));
    EXPECT_EQ(localized("test.only.greeting", "en"), "Hello");
    EXPECT_EQ(localized("test.only.greeting", "de"), "Hallo");
    // The order is the asked language, then English, then the key.
    EXPECT_EQ(localized("test.only.englishOnly", "de"), "English only");
    EXPECT_EQ(localized("no.such.key", "de"), "no.such.key");
    // A path that climbs out of the resource folder gives nothing.
    EXPECT_FALSE(Bundle::resource("../CMakeLists.txt"));
}

TEST(Localization, ErrorsCarryKeyAndText) {
    setLanguageOverride("de");
    LocalizedError e("test.only.count", {std::int64_t{3}});
    EXPECT_EQ(e.localizationKey(), "test.only.count");
    EXPECT_EQ(e.localizedDescription(), "3 Dateien");
    setLanguageOverride("en");
    // The same error object now reads in English: it keeps key and arguments, and makes its text
    // on request, in the language set at that moment.
    EXPECT_EQ(e.localizedDescription(), "3 files");
}

// A text with a count takes its language's plural form ("<key>.one" for one,
// the key itself for every other count); the count is the first integer argument.
TEST(Localization, CountsTakeTheirLanguagesPluralForm) {
    struct Case {
        const char* language;
        const char* key;
        std::vector<FormatArgument> arguments;
        const char* expected;
    };
    // 0 and 21 take the plural too, as only a count of exactly 1 selects the ".one" text. In the
    // black lead-in case a string comes first, and the count is the integer after it.
    const Case cases[] = {
        {"en", "test.only.count", {std::int64_t{1}}, "1 file"},
        {"en", "test.only.count", {std::int64_t{0}}, "0 files"},
        {"en", "test.only.count", {std::int64_t{2}}, "2 files"},
        {"de", "test.only.count", {std::int64_t{1}}, "1 Datei"},
        {"de", "test.only.count", {std::int64_t{21}}, "21 Dateien"},
        {"en", "recovery.alert.message", {std::int64_t{1}},
         "1 job was left unfinished when Tarvello last ended. Put it back into the queue?"},
        {"de", "recovery.alert.message", {std::int64_t{3}},
         "Als Tarvello zuletzt endete, blieben 3 Aufträge unfertig. Wieder in die Warteschlange stellen?"},
        {"en", "warning.blackLeadIn.message", {std::string("Reel 1"), std::int64_t{1}, std::string("0.04")},
         "“Reel 1” starts with 1 black frame (0.04 s). Check that the picture starts where the sound does."},
        {"en", "miniQuickDrop.processingCount", {std::int64_t{1}, std::int64_t{3}}, "Processing 1 of 3"},
    };
    for (const auto& c : cases) {
        setLanguageOverride(c.language);
        EXPECT_EQ(localizedFormat(c.key, c.arguments), c.expected) << c.language << " " << c.key;
    }
    setLanguageOverride("de");
    // An error chooses the plural form as localizedFormat does.
    EXPECT_EQ(LocalizedError("test.only.count", {std::int64_t{1}}).localizedDescription(), "1 Datei");
    setLanguageOverride("en");
}

}  // namespace tarvello

namespace tarvello {

// The tables of a language are merged from all its files: a key defined twice
// would make its text depend on the order in which files are read.
TEST(Localization, EveryKeyIsDefinedOncePerLanguageAndInBothLanguages) {
    const auto root = Bundle::resource("strings");
    ASSERT_TRUE(root);
    std::map<std::string, std::set<std::string>> keysOf;
    for (const std::string language : {"en", "de"}) {
        // Key to the files that define it. A key written twice in one file lists that file twice,
        // so its size is 2 as well.
        std::map<std::string, std::vector<std::string>> definedIn;
        for (const auto& entry : std::filesystem::directory_iterator(*root / language)) {
            if (entry.path().extension() != ".json") continue;
            const std::string file = entry.path().filename().string();
            std::ifstream in(entry.path());
            TableKeys table;
            EXPECT_TRUE(nlohmann::json::sax_parse(in, &table)) << language << "/" << file << ": " << table.error;
            for (const auto& [key, isString] : table.keys) {
                definedIn[key].push_back(file);
                EXPECT_TRUE(isString) << language << "/" << file << ": " << key << " is no text";
            }
        }
        for (const auto& [key, files] : definedIn) {
            std::string where;
            for (const auto& file : files) where += " " + file;
            EXPECT_EQ(files.size(), 1u) << language << ": " << key << " defined in" << where;
            // Leaving fixtures out here also exempts them from the plural check further down,
            // which walks the same sets.
            if (!isFixture(key)) keysOf[language].insert(key);
        }
    }
    std::vector<std::string> englishOnly, germanOnly;
    // set_difference needs both ranges sorted, which std::set guarantees; it yields the keys of
    // the first that the second lacks.
    std::set_difference(keysOf["en"].begin(), keysOf["en"].end(), keysOf["de"].begin(), keysOf["de"].end(),
                        std::back_inserter(englishOnly));
    std::set_difference(keysOf["de"].begin(), keysOf["de"].end(), keysOf["en"].begin(), keysOf["en"].end(),
                        std::back_inserter(germanOnly));
    // A plural form stands beside its key and takes the same arguments.
    for (const std::string language : {"en", "de"}) {
        for (const auto& key : keysOf[language]) {
            if (!key.ends_with(".one")) continue;
            // Cuts the four characters of ".one": "recovery.alert.message.one" gives
            // "recovery.alert.message".
            const std::string base = key.substr(0, key.size() - 4);
            // Checked in this direction only: a key without a ".one" form is accepted.
            EXPECT_TRUE(keysOf[language].contains(base)) << language << ": " << key << " without " << base;
            // The order within the texts does not matter, but the spelling does: "%@" and "%1$@"
            // count as different. A singular text must therefore keep the placeholder for its
            // count and not spell out the 1.
            EXPECT_EQ(placeholders(localized(key, language)), placeholders(localized(base, language)))
                << language << ": " << key;
        }
    }
    EXPECT_EQ(englishOnly, std::vector<std::string>{}) << "English keys without a German text";
    EXPECT_EQ(germanOnly, std::vector<std::string>{}) << "German keys without an English text";
}

// The German texts speak to the user as "Sie", never as "du": no pronoun or
// verb of the familiar form, and no familiar imperative at the start of a
// sentence or after "und" or "oder".
TEST(Localization, GermanTextsAddressTheUserAsSie) {
    const auto root = Bundle::resource("strings");
    ASSERT_TRUE(root);
    // These count wherever they stand in a text, the imperatives below only where a sentence or
    // clause begins. Both lists must stay in lower case, since words are folded before the lookup.
    static const std::set<std::string> familiarWords{"du",    "dich",  "dir",  "dein",   "deine", "deinen", "deinem",
                                                     "deiner", "deines", "kannst", "musst", "willst", "bist"};
    static const std::set<std::string> familiarImperatives{
        "wähle",   "öffne",  "lege",   "ziehe", "klicke",  "drücke",    "gib",     "starte", "schließe",
        "versuche", "halte", "nimm",   "lass",  "füge",    "entferne",  "speichere", "setze", "stelle",
        "brich",   "erlaube", "ändere", "wechsle", "suche", "fliege",   "schlage", "benenne", "kopiere"};
    // Words in lower case (umlauts and ß are letters, "Ä" folds to "ä"), each
    // with whether it may be an imperative: at the start of a sentence, or
    // written small after "und" or "oder" (where a capital word is a noun).
    const auto words = [](const std::string& text) {
        std::vector<std::pair<std::string, bool>> found;
        std::string word;
        // starts: the next word may be an imperative. joined: the word before was "und" or "oder".
        // capital: the current word began with a capital, noted before folding loses it.
        bool starts = true, joined = false, capital = false;
        // Runs one step past the end with a space in place of a character, so that a word at the
        // very end is also recorded.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
            if (std::isalpha(c)) {
                if (word.empty()) capital = std::isupper(c);
                word += ascii::lower(static_cast<char>(c));
                continue;
            }
            // In UTF-8 the lead byte C3 covers U+00C0 to U+00FF, which holds the umlauts and ß. A
            // second byte from 80 to 9E is a capital, and its small letter lies 0x20 higher: Ä is
            // C3 84 and becomes C3 A4. ß is C3 9F, just above that range, and stays as it is.
            if (c == 0xC3 && i + 1 < text.size()) {
                const unsigned char next = static_cast<unsigned char>(text[++i]);
                if (word.empty()) capital = next >= 0x80 && next <= 0x9E;
                word += static_cast<char>(c);
                word += static_cast<char>(next >= 0x80 && next <= 0x9E ? next + 0x20 : next);
                continue;
            }
            if (!word.empty()) {
                // Must come before the flags change, as they still describe what preceded this
                // word. "Speichern und suche" gives speichern true, und false, suche true; in
                // "Speichern und Suche" the last is false, being a noun.
                found.emplace_back(word, starts && !(joined && capital));
                joined = word == "und" || word == "oder";
                // After an ordinary word the next one is no candidate; after "und" or "oder" it
                // is.
                starts = joined;
                word.clear();
            }
            // Clearing joined lets a capital word count again, as in "oder: Wähle". White space
            // changes nothing, while other characters such as a comma or a digit end the chance of
            // an imperative.
            if (c == '.' || c == '!' || c == '?' || c == ':' || c == '\n') starts = true, joined = false;
            else if (!std::isspace(c)) starts = false;
        }
        return found;
    };
    std::vector<std::string> familiar;
    for (const auto& entry : std::filesystem::directory_iterator(*root / "de")) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        const auto table = nlohmann::json::parse(in);
        for (const auto& [key, value] : table.items()) {
            // The key test above already reports values that are not strings.
            if (!value.is_string()) continue;
            const std::string text = value.get<std::string>();
            for (const auto& [word, sentenceStart] : words(text))
                if (familiarWords.contains(word) || (sentenceStart && familiarImperatives.contains(word))) {
                    familiar.push_back(key + ": " + text);
                    // One entry per text is enough, however many of its words match.
                    break;
                }
        }
    }
    EXPECT_EQ(familiar, std::vector<std::string>{});
}

}  // namespace tarvello
