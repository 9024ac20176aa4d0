// Suggestions drawn from the names at hand, and the marks of what the rules
// took away and put in.
#include <gtest/gtest.h>

#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftSuggestion.h"

namespace tarvello {
namespace {

using K = NameShiftSuggestion::Kind;

// The results stand for what the rules made of each name, one for one. The filler "Clean" keeps
// the cleanup suggestion out of cases that are about shared beginnings and endings.
std::optional<NameShiftSuggestion> suggested(const std::vector<std::string>& names,
                                             std::vector<std::string> results = {}, NameShiftRules rules = {}) {
    // Results that cleanup leaves alone, unless a case gives its own.
    if (results.empty()) results.assign(names.size(), "Clean");
    return NameShiftEngine::suggestion(names, results, rules);
}

TEST(NameShiftSuggestion, CommonBeginningsAndEndings) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::optional<NameShiftSuggestion> expected;
    };
    // A shared run is cut back to a separator: the client names share "ClientX_Spot", which gives
    // "ClientX_", and "Alpha_final" and "Beta_final" share "a_final", which gives "_final". The
    // count includes repeated names, hence 3, but at least two different names are needed. A
    // beginning may have 32 characters with its separator; at 33 it is passed over and the ending
    // is tried.
    const Case cases[] = {
        {"shared client", {"ClientX_Spot1_v1", "ClientX_Spot2_v1", "ClientX_Spot1_v1"},
         NameShiftSuggestion{K::removeCommonPrefix("ClientX_"), 3}},
        {"run ends in a space", {"Spot A-final", "Spot B-final"}, NameShiftSuggestion{K::removeCommonPrefix("Spot "), 2}},
        {"shared ending", {"Alpha_final", "Beta_final"}, NameShiftSuggestion{K::removeCommonEnding("_final"), 2}},
        {"ending with a digit", {"Alpha_mix_v2", "Beta_mix_v2"}, std::nullopt},
        {"one name", {"Same_x", "Same_x"}, std::nullopt},
        {"single file", {"Alone_x"}, std::nullopt},
        {"separator only first", {"_abc", "_abd"}, std::nullopt},
        {"occurs twice", {"ab_ab_1", "ab_2"}, std::nullopt},
        {"prefix of 33 characters, ending tried next",
         {std::string(32, 'p') + "_one_final", std::string(32, 'p') + "_two_final"},
         NameShiftSuggestion{K::removeCommonEnding("_final"), 2}},
        {"prefix of 32 characters", {std::string(31, 'p') + "_one", std::string(31, 'p') + "_two"},
         NameShiftSuggestion{K::removeCommonPrefix(std::string(31, 'p') + "_"), 2}},
        {"candidate as long as a name", {"Take_", "Take_1"}, std::nullopt},
        {"one-letter ending", {"A_x", "B_x"}, std::nullopt},
        {"accented words", {"Caf\u00e9_Noël", "Th\u00e9_Noël"}, NameShiftSuggestion{K::removeCommonEnding("_Noël"), 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(suggested(c.names), c.expected) << c.what;
}

TEST(NameShiftSuggestion, RulesSteerTheSuggestion) {
    NameShiftRules ignoringCase;
    ignoringCase.removeIgnoresCase = true;
    // Matched with case, "Take_" occurs once in the first name and may be offered. Ignoring case,
    // "TAKE_" is a second occurrence, and a candidate that occurs twice in a name is dropped.
    EXPECT_EQ(suggested({"Take_1_take_", "Take_2"}), (NameShiftSuggestion{K::removeCommonPrefix("Take_"), 2}));
    EXPECT_EQ(suggested({"Take_1_TAKE_", "Take_2"}, {}, ignoringCase), std::nullopt);

    // With a text to remove already set, no shared part is offered, although both names begin with
    // "ClientX_". Only cleanup remains, and only if some result needs it.
    NameShiftRules removing;
    removing.remove = "x";
    EXPECT_EQ(suggested({"ClientX_a", "ClientX_b"}, {"A__b", "C"}, removing),
              (NameShiftSuggestion{K::enableCleanup(), 1}));
    EXPECT_EQ(suggested({"ClientX_a", "ClientX_b"}, {"a", "b"}, removing), std::nullopt);

    // "A__b" and "d " would change under cleanup and "C" would not, so the count is 2.
    EXPECT_EQ(suggested({"A", "B", "C"}, {"A__b", "C", "d "}), (NameShiftSuggestion{K::enableCleanup(), 2}));
    NameShiftRules cleaning;
    cleaning.magicCleanup = true;
    EXPECT_EQ(suggested({"A", "B", "C"}, {"A__b", "C", "d "}, cleaning), std::nullopt);
}

TEST(NameShiftHighlight, WordLevelMarks) {
    using R = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        const char* before;
        const char* after;
        R removed, changed;
    };
    // Ranges are half open and count characters as a reader sees them: the e with its combining
    // accent is one, so "_2" after the accented "Cafe_Mix" begins at 8. Whole tokens are marked,
    // so v3 against v4 gives 5 to 7 and not the digit alone.
    const Case cases[] = {
        {"Spot_v3", "Spot_v3", {}, {}},
        {"Spot_v3", "Spot_v4", {{5, 7}}, {{5, 7}}},
        {"A B", "A_B", {{1, 2}}, {{1, 2}}},
        {"", "Spot", {}, {{0, 4}}},
        {"Mix_final", "Mix", {{3, 9}}, {}},
        {"Mix", "240311_Mix_v2", {}, {{0, 7}, {10, 13}}},
        {"Cafe\u0301_Mix", "Cafe\u0301_Mix_2", {}, {{8, 10}}},
        {"Cafe\u0301 (1)", "The\u0301 (1)", {{0, 4}}, {{0, 3}}},
    };
    for (const auto& c : cases) {
        const auto ranges = NameShiftEngine::changedRanges(c.before, c.after);
        EXPECT_EQ(ranges.removed, c.removed) << c.before << " -> " << c.after;
        EXPECT_EQ(ranges.changed, c.changed) << c.before << " -> " << c.after;
    }
    // Spaces, brackets and underscores each stand alone, while letters and the digits next to them
    // stay together, as in "v03".
    EXPECT_EQ(NameShiftEngine::highlightTokens("A (1)"), (std::vector<std::string>{"A", " ", "(", "1", ")"}));
    EXPECT_EQ(NameShiftEngine::highlightTokens("Spot_v03"), (std::vector<std::string>{"Spot", "_", "v03"}));
}

}  // namespace
}  // namespace tarvello
