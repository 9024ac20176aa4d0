/*
 * Checks which learned rule applies to an audio and picture pair, how strongly it counts, and the
 * note that goes with it. The helpers fill profiles and rules by hand, so no file name is parsed
 * and no store is involved. Both tests pass them to learnedRuleAdjustment, which settles on one
 * rule or returns no value. One test walks a table of rule lists and compares the delta, the other
 * compares the note in two languages.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Matching/DeduzEzuruLearnedRules.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;
using Rule = E::LearnedRule;

// 2026-03-01 12:00 UTC: the same calendar day in every time zone of the tests.
constexpr double learnedNoon = 794059200;

FileProfile learnedProfile(const std::string& path, std::set<std::string> tokens,
                           std::optional<std::string> version = std::nullopt) {
    FileProfile profile;
    profile.item.url = path;
    profile.coreTokens = std::move(tokens);
    profile.version = std::move(version);
    return profile;
}

// All rules built here share one id, so what tells them apart is their art, words, folder, version
// and gelerntAm.
Rule learnedRule(Rule::Art art, std::set<std::string> audio, std::set<std::string> video, std::string ordner,
                 double gelerntAm = learnedNoon) {
    Rule rule;
    rule.id = "6F1C3A52-0B7E-4D8E-9A43-2C5D1E7F9B10";
    rule.art = art;
    rule.audioKern = std::move(audio);
    rule.videoKern = std::move(video);
    rule.ordner = std::move(ordner);
    rule.gelerntAm = gelerntAm;
    return rule;
}

TEST(LearnedRuleMatching, WhichRuleAppliesAndHowMuchItCounts) {
    constexpr auto Z = Rule::Art::zuordnung;
    constexpr auto A = Rule::Art::aufhebung;
    const FileProfile audio = learnedProfile("/mix/Spot_A_B_C.wav", {"a", "b", "c"}, "v2");
    const auto picture = [](const std::string& folder) { return learnedProfile(folder + "/Spot_X.mov", {"x"}); };
    // The words a and x fit the pair, so the version alone decides: v3 against the audio's v2
    // rules this rule out, while the copy with v2 applies.
    Rule versioned = learnedRule(Z, {"a"}, {"x"}, "/pic");
    versioned.audioVersion = "v3";
    Rule sameVersion = versioned;
    sameVersion.audioVersion = "v2";

    struct Case {
        const char* what;
        std::vector<Rule> rules;
        std::string pictureFolder;
        std::optional<double> delta;
    };
    // A rule needs words, and the file must have all of them. The folder only changes the
    // strength: 0.12 at or below ordner, 0.06 elsewhere, negative for an aufhebung. "/pic/cutaway"
    // gets 0.06 because a shared start is not enough, the match must end at a path separator.
    // Specificity is compared before gelerntAm: two audio words learned at 1 beat one learned at
    // 9.
    const std::vector<Case> cases = {
        {"outside a pass", {}, "/pic", std::nullopt},
        {"subset of the audio words", {learnedRule(Z, {"a", "b"}, {"x"}, "/pic")}, "/pic", 0.12},
        {"a word the audio lacks", {learnedRule(Z, {"a", "d"}, {"x"}, "/pic")}, "/pic", std::nullopt},
        {"a word the picture lacks", {learnedRule(Z, {"a"}, {"y"}, "/pic")}, "/pic", std::nullopt},
        {"no words", {learnedRule(Z, {}, {"x"}, "/pic")}, "/pic", std::nullopt},
        {"another version", {versioned}, "/pic", std::nullopt},
        {"the same version", {sameVersion}, "/pic", 0.12},
        {"a subfolder", {learnedRule(Z, {"a"}, {"x"}, "/pic/cut")}, "/pic/cut/v2/final", 0.12},
        {"a folder ending in a slash", {learnedRule(Z, {"a"}, {"x"}, "/pic/")}, "/pic/cut", 0.12},
        {"any folder", {learnedRule(Z, {"a"}, {"x"}, "")}, "/else", 0.12},
        {"a sibling with the same start", {learnedRule(Z, {"a"}, {"x"}, "/pic/cut")}, "/pic/cutaway", 0.06},
        {"the parent folder", {learnedRule(Z, {"a"}, {"x"}, "/pic/cut")}, "/pic", 0.06},
        {"folders compare lower-cased", {learnedRule(Z, {"a"}, {"x"}, "/pic/cut")}, "/Pic/CUT", 0.12},
        {"the later of equal rules", {learnedRule(Z, {"a"}, {"x"}, "/pic", 1), learnedRule(A, {"a"}, {"x"}, "/pic", 2)},
         "/pic", -0.12},
        {"the later of equal rules, elsewhere",
         {learnedRule(Z, {"a"}, {"x"}, "/pic", 1), learnedRule(A, {"a"}, {"x"}, "/pic", 2)}, "/else", -0.06},
        {"on an equal date the first stays",
         {learnedRule(Z, {"a"}, {"x"}, "/pic", 2), learnedRule(A, {"a"}, {"x"}, "/pic", 2)}, "/pic", 0.12},
        {"the more specific, however old",
         {learnedRule(Z, {"a", "b"}, {"x"}, "/pic", 1), learnedRule(A, {"a"}, {"x"}, "/pic", 9)}, "/pic", 0.12},
    };
    for (const auto& c : cases) {
        const auto adjustment = E::learnedRuleAdjustment(audio, picture(c.pictureFolder), c.rules);
        // Stops the test if just one side has a value, so the dereferences below find both filled.
        ASSERT_EQ(adjustment.has_value(), c.delta.has_value()) << c.what;
        if (adjustment) { EXPECT_DOUBLE_EQ(adjustment->delta, *c.delta) << c.what; }
    }
    // One audio word, one picture word and the audio version make 3; the folder "/pic" adds
    // nothing.
    EXPECT_EQ(versioned.specificity(), 3);
}

TEST(LearnedRuleMatching, TheNoteNamesTheDayInTheInterfaceLanguage) {
    const FileProfile audio = learnedProfile("/mix/Spot.wav", {"spot"});
    const FileProfile video = learnedProfile("/pic/Spot.mov", {"spot"});
    const std::vector<Rule> assigned = {learnedRule(Rule::Art::zuordnung, {"spot"}, {"spot"}, "/pic")};
    const std::vector<Rule> rejected = {learnedRule(Rule::Art::aufhebung, {"spot"}, {"spot"}, "/pic")};
    // The note is returned as finished text, so the language has to be set before each call.
    setLanguageOverride("en");
    EXPECT_EQ(E::learnedRuleAdjustment(audio, video, assigned)->note, "You assigned a similar pair on Mar 1, 2026.");
    setLanguageOverride("de");
    EXPECT_EQ(E::learnedRuleAdjustment(audio, video, rejected)->note,
              "Sie haben am 01.03.2026 ein ähnliches Paar aufgehoben.");
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
