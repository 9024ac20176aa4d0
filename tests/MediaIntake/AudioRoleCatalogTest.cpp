/*
 * Pins down how name and folder words are turned into an audio role and a target medium, and the
 * text folding beneath that. The tables hold expected results for whole inputs, so a change to a
 * word list or to the order of the rules shows up as a failing row. The last case checks the
 * separate filter that strips text down to letters, marks and numbers.
 */
#include <gtest/gtest.h>

#include "Platform/Text/AlphanumericScalars.h"
#include "Tarvello/Media/Export/AudioRoleCatalog.h"

namespace tarvello {
namespace {

using Tokens = std::vector<std::string>;

TEST(AudioRoleCatalog, RolesOfNamesAndFolders) {
    struct RoleCase {
        Tokens name;
        Tokens folder;
        AudioRole expected;
    };
    // The name is asked first and the folder only when the name gives no role: "Mix" in "Stems" is
    // a full mix, "30s" in "Stems" a stem. A negation works on what follows it, so "no Music Mix"
    // is a full mix while "Dialogue ohne" remains a stem. "Geräusche" gives no role but
    // "Geraeusche" does, as folding turns ä into a, not ae.
    const std::vector<RoleCase> cases = {
        {{"Spot", "30s", "Mix"}, {}, AudioRole::fullMix},
        {{"Spot", "Web", "Mix"}, {}, AudioRole::webMix},
        {{"Spot", "TV", "Mix"}, {}, AudioRole::broadcastMix},
        {{"Spot", "Sendemix"}, {}, AudioRole::broadcastMix},
        {{"Spot", "Online-Mix"}, {}, AudioRole::webMix},
        {{"Spot", "Dialogue"}, {}, AudioRole::stem},
        {{"Spot", "ME"}, {}, AudioRole::stem},
        {{"Spot", "Music", "Only"}, {}, AudioRole::fullMix},
        {{"Spot", "no", "Music", "Mix"}, {}, AudioRole::fullMix},
        {{"Spot", "no", "Mix"}, {}, AudioRole::fullMix},
        {{"Spot", "Dialogue", "ohne"}, {}, AudioRole::stem},
        {{"Spot", "ohne"}, {}, AudioRole::bareTitle},
        {{"Spot", "Atmos", "Printmaster"}, {}, AudioRole::fullMix},
        {{"Spot", "Atmos"}, {}, AudioRole::stem},
        {{"Spot", "Atmos", "Mix", "Dialogue"}, {}, AudioRole::stem},
        {{"Spot", "Atmosphäre"}, {}, AudioRole::bareTitle},
        {{"Spot", "Geräusche"}, {}, AudioRole::bareTitle},
        {{"Spot", "Geraeusche"}, {}, AudioRole::stem},
        {{"Spot", "音楽"}, {}, AudioRole::stem},
        {{"Spot", "30s"}, {"Projects", "Spot", "Stems"}, AudioRole::stem},
        {{"Spot", "30s"}, {"Mix", "Stems"}, AudioRole::fullMix},
        {{"Spot", "30s"}, {"Audio"}, AudioRole::bareTitle},
        {{"Spot", "Mix"}, {"Stems"}, AudioRole::fullMix},
        {{}, {}, AudioRole::bareTitle},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioRoleCatalog::role(c.name, c.folder), c.expected)
            << ::testing::PrintToString(c.name) << " in " << ::testing::PrintToString(c.folder);
}

TEST(AudioRoleCatalog, MediaWordsRawValuesAndNormalisation) {
    EXPECT_EQ(AudioRoleCatalog::medium({"Spot", "Social"}), TargetMedium::web);
    EXPECT_EQ(AudioRoleCatalog::medium({"Spot", "R128"}), TargetMedium::broadcast);
    EXPECT_EQ(AudioRoleCatalog::medium({"Spot"}), TargetMedium::unknown);
    // With words for both media present, web wins.
    EXPECT_EQ(AudioRoleCatalog::medium({"Web", "TV"}), TargetMedium::web);

    EXPECT_EQ(audioRoleFromRawValue(0), std::nullopt);
    EXPECT_EQ(audioRoleFromRawValue(7), std::nullopt);
    EXPECT_EQ(audioRoleFromRawValue(4), AudioRole::fullMix);
    // The order of the enumerators carries meaning, so reordering them or changing their raw
    // values breaks these checks.
    EXPECT_LT(AudioRole::stem, AudioRole::webMix);
    EXPECT_LT(AudioRole::bareTitle, AudioRole::fullMix);

    EXPECT_TRUE(AudioRoleCatalog::bigrams({"Mix"}).empty());
    // Neighbouring words are joined after folding, which gives one pair fewer than there are
    // words: three make two, a single one makes none.
    EXPECT_EQ(AudioRoleCatalog::bigrams({"Web", "Mix", "Final"}), (AudioRoleCatalog::Terms{"webmix", "mixfinal"}));
    EXPECT_EQ(AudioRoleCatalog::normalize("Web-Mix"), "webmix");
    EXPECT_EQ(AudioRoleCatalog::normalize("web mix"), "webmix");
    EXPECT_EQ(AudioRoleCatalog::normalize("Atmosphäre"), "atmosphare");
    EXPECT_EQ(AudioRoleCatalog::normalize("MEZCLA FINAL"), "mezclafinal");
    // The exact sizes catch a term that is added, lost or entered twice in the set; change them
    // together with the lists.
    EXPECT_EQ(AudioRoleCatalog::fullMixTerms().size(), 35u);
    EXPECT_TRUE(AudioRoleCatalog::fullMixTerms().count("mischung"));
    EXPECT_EQ(AudioRoleCatalog::negationTerms().size(), 11u);
    EXPECT_TRUE(AudioRoleCatalog::stemTerms().count("foley"));
    EXPECT_TRUE(AudioRoleCatalog::stemTerms().count("packshot"));
}

TEST(AlphanumericScalars, KeepsLettersMarksAndNumbersOfEveryScript) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dialog_01 (2).wav", "dialog012wav"},
        {"", ""},
        {"-_. ()", ""},
        {"最終 ミックス!", "最終ミックス"},
        {"e\u0301te\u0301", "e\u0301te\u0301"},  // combining marks stay
        {"\u0663\u00B2\u2167", "\u0663\u00B2\u2167"},  // digits, other and letter numbers
        {"a\u00A0b\u2014c", "abc"},
    };
    // The text is filtered without being composed: an e with a separate accent stays two scalars,
    // while the no-break space and the dash vanish.
    for (const auto& [in, out] : cases) EXPECT_EQ(alphanumericScalars(in), out) << in;
}

}  // namespace
}  // namespace tarvello
