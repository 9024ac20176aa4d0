// Spelling correction of the words of new names, through an injected lookup
// and once through the system's Hunspell dictionaries.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "Platform/Spelling/SpellChecker.h"
#include "Tarvello/NameShift/NameShiftSpelling.h"
#include "support/NameShiftFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

TEST(NameShiftSpelling, CorrectsWordsKeepingTheirCase) {
    // Several entries are there to be refused. "mastr" lacks a letter that is no doubling,
    // "fol-low" is two characters longer than its word, and "weird" has a proposal of its own, so
    // the checker would not accept it as correct either.
    auto spelling = testing::tableSpelling({{"recieve", "receive"},
                                            {"comming", "coming"},
                                            {"tomorow", "tomorrow"},
                                            {"mastr", "master"},
                                            {"folow", "fol-low"},
                                            {"wierd", "weird"},
                                            {"weird", "wired"},
                                            {"finall", "final"},
                                            {"caffe", "café"}});
    struct Case {
        const char* name;
        std::vector<std::string> protectedTexts;
        const char* corrected;
    };
    // The correction takes on the case of the word: capitalised, all capitals or lower case. Mixed
    // forms such as "ReCieve" fit none of these and stay. Underscores, brackets, dots, hyphens,
    // spaces and tabs separate words and are kept. A protected text covers each place where it
    // occurs, so both "_Finall" stay, and an empty one among them does no harm.
    const Case cases[] = {
        {"Recieve", {}, "Receive"},
        {"RECIEVE", {}, "RECEIVE"},
        {"recieve", {}, "receive"},
        {"ReCieve", {}, "ReCieve"},
        {"Teh", {}, "Teh"},
        {"Mix2", {}, "Mix2"},
        {"comming tomorow", {}, "coming tomorrow"},
        {"mastr", {}, "mastr"},
        {"Mix_Finall_Finall", {"x", "_Finall", ""}, "Mix_Finall_Finall"},
        {"Finall", {}, "Final"},
        {"VALHALLA PRORES", {}, "VALHALLA PRORES"},
        {"folow", {}, "folow"},
        {"wierd", {}, "wierd"},
        {"Spot_(recieve) [recieve].recieve-recieve\trecieve", {},
         "Spot_(receive) [receive].receive-receive\treceive"},
        {"caffe", {}, "caffe"},
        {"", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(spelling->correct(c.name, c.protectedTexts), c.corrected) << c.name;
}

TEST(NameShiftSpelling, EveryWordIsLookedUpOnce) {
    // Atomic because the lookup may be called from the threads further down.
    std::atomic<int> calls = 0;
    NameShiftSpelling spelling([&](const std::string& word) -> std::optional<std::string> {
        ++calls;
        // The proposal comes in capitals on purpose: the result below is "receive", so the case
        // follows the word in the name and not the dictionary.
        return word == "recieve" ? std::optional<std::string>("RECEIVE") : std::nullopt;
    });
    EXPECT_EQ(spelling.correct("Nothing here", {}), "Nothing here");
    // Two words but one call: "Nothing" is looked up, the four-letter "here" is not.
    EXPECT_EQ(calls.load(), 1);
    // The cache ignores case, and it also remembers that a word had no proposal, so neither form
    // of "nothing" costs another call.
    EXPECT_EQ(spelling.correct("nothing Nothing", {}), "nothing Nothing");
    EXPECT_EQ(calls.load(), 1);
    // The proposal is asked about itself too; both answers stay cached.
    EXPECT_EQ(spelling.correct("recieve", {}), "receive");
    // One call from before, one for "recieve" and one for its proposal.
    EXPECT_EQ(calls.load(), 3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // The four threads make 200 corrections of words already known. The call count has to
            // stay at 3, which shows that the cache also serves concurrent readers.
            for (int n = 0; n < 50; ++n) EXPECT_EQ(spelling.correct("Recieve nothing", {}), "Receive nothing");
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(spelling.lookupCount(), 3u);
}

TEST(NameShiftSpelling, NearMisses) {
    // A near miss is one doubled letter more or less, or one swap of neighbours, in either
    // direction. Equal words, a replaced letter, two swaps ("abcd", "badc") and an added letter
    // that doubles nothing are not. Letters are whole characters: an accented e changing places
    // with a plain one is a single swap.
    const std::tuple<const char*, const char*, bool> pairs[] = {
        {"comming", "coming", true},   {"coming", "comming", true}, {"tomorow", "tomorrow", true},
        {"recieve", "receive", true},  {"mastr", "master", false},  {"same", "same", false},
        {"abcd", "abce", false},       {"abcd", "badc", false},     {"aab", "ab", true},
        {"abb", "ab", true},           {"abc", "ab", false},        {"ab", "ba", true},
        {"e\u0301e", "ee\u0301", true}, {"xyz", "xyzzz", false},
    };
    for (const auto& [a, b, near] : pairs) EXPECT_EQ(NameShiftSpelling::isNearMiss(a, b), near) << a << " " << b;
}

TEST(NameShiftSpelling, MatchesLanguages) {
    const std::vector<std::string> list = {"de", "de_AT", "en_US", "fr-FR"};
    // The order of preference is the same language and region, then the bare language, then the
    // first entry with another region. So "de" wins over "de_AT" here, while an exact match wins
    // below even from second place.
    EXPECT_EQ(NameShiftSpelling::matchLanguage("de-DE", list), "de");
    EXPECT_EQ(NameShiftSpelling::matchLanguage("de-DE", {"de_AT", "de-DE"}), "de-DE");
    EXPECT_EQ(NameShiftSpelling::matchLanguage("de-DE", {"de_AT", "de_CH"}), "de_AT");
    EXPECT_EQ(NameShiftSpelling::matchLanguage("en-GB", list), "en_US");
    // Hyphen and underscore are equivalent, but the result is spelled as in the list, because it
    // serves as the dictionary's name.
    EXPECT_EQ(NameShiftSpelling::matchLanguage("fr_FR", list), "fr-FR");
    EXPECT_EQ(NameShiftSpelling::matchLanguage("it", list), std::nullopt);
    // The language part is compared as a whole; a shared beginning is not enough.
    EXPECT_EQ(NameShiftSpelling::matchLanguage("dex", {"de_DE"}), std::nullopt);
}

TEST(NameShiftSpelling, UserLanguagesFromTheEnvironment) {
    testing::ScopedEnvironment environment;
    environment.set("LANGUAGE", "de_AT:en:de_AT");
    environment.set("LC_ALL", "");
    environment.set("LC_MESSAGES", "fr_FR.UTF-8@euro");
    environment.set("LANG", "it_IT.UTF-8");
    // LANGUAGE comes first and is split at its colons, with the repeated de_AT dropped. The empty
    // LC_ALL counts as unset, so LC_MESSAGES follows without its encoding and modifier. LANG is
    // not consulted once that has a value.
    EXPECT_EQ(SpellChecker::userPreferredLanguages(), (std::vector<std::string>{"de_AT", "en", "fr_FR"}));
    environment.unset("LANGUAGE");
    // The C locale names no language, yet it still takes precedence over LANG, so it_IT does not
    // appear.
    environment.set("LC_MESSAGES", "C");
    EXPECT_EQ(SpellChecker::userPreferredLanguages(), std::vector<std::string>{});

    // The user's languages that have a dictionary, else the checker's own.
    testing::TempDir folder;
    // Empty files are enough, since the list of languages goes by file names. A language needs
    // both its .aff and its .dic, which is why fr_FR below is not available.
    for (const char* language : {"de_DE", "en_US"})
        for (const char* ending : {".aff", ".dic"}) testing::writeText(folder / (std::string(language) + ending), "");
    testing::writeText(folder / "fr_FR.dic", "");
    SpellChecker checker(folder.path());
    EXPECT_EQ(checker.availableLanguages(), (std::vector<std::string>{"de_DE", "en_US"}));
    // "de-AT" and "de" both lead to de_DE, which is listed once; "fr" has no dictionary and drops
    // out without bringing in the fallback.
    EXPECT_EQ(NameShiftSpelling::languagesFor({"de-AT", "fr", "de"}, checker), std::vector<std::string>{"de_DE"});
    EXPECT_EQ(NameShiftSpelling::languagesFor({"fr"}, checker), std::vector<std::string>{"en_US"});
    // A folder that does not exist gives a checker without languages, and both calls below then
    // answer with nothing instead of failing.
    SpellChecker empty(folder / "none");
    EXPECT_EQ(NameShiftSpelling::languagesFor({"de"}, empty), std::vector<std::string>{});
    EXPECT_EQ(NameShiftSpelling::lookupInLanguages("recieve", {"de"}, empty), std::nullopt);
}

TEST(NameShiftSpelling, SystemDictionaries) {
    SpellChecker checker;
    const auto& languages = checker.availableLanguages();
    // The expectations hold only with both dictionaries present, so the test is skipped rather
    // than failed on machines without them.
    if (std::find(languages.begin(), languages.end(), "en_US") == languages.end() ||
        std::find(languages.begin(), languages.end(), "de_DE") == languages.end())
        GTEST_SKIP() << "hunspell-en-us and hunspell-de-de are not installed";
    EXPECT_TRUE(checker.isMisspelled("recieve", "en_US"));
    EXPECT_FALSE(checker.isMisspelled("receive", "en_US"));
    // The hyphenated form has to be matched to the installed en_US before anything can be looked
    // up.
    EXPECT_EQ(NameShiftSpelling::lookupInLanguages("recieve", {"en-US"}, checker), "receive");
    // A word one language knows stays, whatever the other proposes.
    EXPECT_EQ(NameShiftSpelling::lookupInLanguages("kommen", {"en_US", "de_DE"}, checker), std::nullopt);
    // Known only capitalized (a name): left alone.
    EXPECT_EQ(NameShiftSpelling::lookupInLanguages("london", {"en_US"}, checker), std::nullopt);

    // The lookup captures the checker by reference, which works because the checker is declared
    // first and so is destroyed after the spelling.
    NameShiftSpelling spelling([&](const std::string& word) {
        return NameShiftSpelling::lookupInLanguages(word, {"en_US"}, checker);
    });
    EXPECT_EQ(spelling.correct("Recieve_Mix_Comming", {}), "Receive_Mix_Coming");
}

}  // namespace
}  // namespace tarvello
