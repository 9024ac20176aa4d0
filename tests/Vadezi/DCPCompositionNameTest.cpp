/*
 * Checks how a DCP composition name is put together from its fields and how the language and
 * territory choices are remembered. The name tests start from one fixed sample, change some of its
 * fields and compare the finished string. The choice tests write to a defaults store and read it
 * back through the choice helpers, so their steps depend on order: an expectation builds on what
 * was stored before it.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Vadezi/DCP/DCPChoices.h"
#include "Tarvello/Vadezi/DCP/DCPCompositionName.h"

namespace tarvello {
namespace {

using namespace std::chrono;

// 3 February 2026, 23:30 UTC: a local clock east of UTC would already say the 4th.
const system_clock::time_point february3 = sys_days{year{2026} / 2 / 3} + hours{23} + minutes{30};

// Leaves version, aspect, layout, resolution and content kind at their defaults, which the first
// expectation below pins as ADV-1, F, 51 and 2K. Each call returns a fresh value, so a case can
// change its own without touching the next.
DCPCompositionName summerSale() {
    DCPCompositionName name;
    name.title = "Summer Sale";
    name.audioLanguage = "DE";
    name.subtitleLanguage = "XX";
    name.territory = "DE";
    name.date = february3;
    return name;
}

TEST(DCPCompositionNameTest, NameFieldsFollowTheNamingConvention) {
    EXPECT_EQ(summerSale().string(), "Summer_Sale_ADV-1_F_DE-XX_DE_51_2K_20260203_QRK_SMPTE_OV");

    // The lambdas capture nothing, so they convert to a plain function pointer even with an auto&
    // parameter; one with a capture would not compile here.
    struct Case {
        const char* what;
        void (*change)(DCPCompositionName&);
        const char* expected;
    };
    // Versions below 1 are written as 1. Codes lose their hyphen and are upper-cased, de-ch to
    // DECH, and an empty one becomes XX. A rating gets no field of its own but hangs on the
    // territory, as in DE-12A.
    const std::vector<Case> cases{
        {"version 0", [](auto& n) { n.version = 0; }, "Summer_Sale_ADV-1_F_DE-XX_DE_51_2K_20260203_QRK_SMPTE_OV"},
        {"version -3", [](auto& n) { n.version = -3; }, "Summer_Sale_ADV-1_F_DE-XX_DE_51_2K_20260203_QRK_SMPTE_OV"},
        {"version 12", [](auto& n) { n.version = 12; }, "Summer_Sale_ADV-12_F_DE-XX_DE_51_2K_20260203_QRK_SMPTE_OV"},
        {"codes", [](auto& n) { n.audioLanguage = "de-ch"; n.subtitleLanguage = ""; n.territory = ""; },
         "Summer_Sale_ADV-1_F_DECH-XX_XX_51_2K_20260203_QRK_SMPTE_OV"},
        {"rating", [](auto& n) { n.rating = "12a"; }, "Summer_Sale_ADV-1_F_DE-XX_DE-12A_51_2K_20260203_QRK_SMPTE_OV"},
        {"scope 4K 7.1 trailer",
         [](auto& n) {
             n.aspect = DCPAspect::scope;
             n.resolution = DCPResolution::fourK;
             n.layout = VadeziLayout::sevenOne;
             n.contentKind = DCPContentKind::trailer;
         },
         "Summer_Sale_TLR-1_S_DE-XX_DE_71_4K_20260203_QRK_SMPTE_OV"},
    };
    for (const Case& c : cases) {
        DCPCompositionName name = summerSale();
        c.change(name);
        EXPECT_EQ(name.string(), c.expected) << c.what;
    }

    // The date is part of the name's identity.
    DCPCompositionName later = summerSale();
    // Two full days move the sample to 23:30 UTC on the 5th, so the calendar day differs in
    // whatever zone it is read.
    later.date += hours{48};
    EXPECT_NE(later, summerSale());
}

TEST(DCPCompositionNameTest, TitlesAreSpelledInASCIIAndCutToFit) {
    // Runs of separators shrink to one underscore and vanish at the ends, while a letter with no
    // ASCII spelling is dropped without leaving one: "A--B" gives A_B, "a東b" gives ab. A title
    // with nothing left becomes Untitled.
    const std::vector<std::pair<std::string, std::string>> titles{
        {"", "Untitled"},
        {"?!-- ..", "Untitled"},
        {"東京", "Untitled"},
        {" Grüße, aus Köln! ", "Gruesse_aus_Koeln"},
        {"Cafe\u0301 Noir", "Cafe_Noir"},
        {"Café Noir", "Cafe_Noir"},
        {"A--B", "A_B"},
        {"Ko\u0308ln", "Koeln"},  // a decomposed umlaut is spelled out too
        {"a東b", "ab"},
    };
    for (const auto& [title, expected] : titles) EXPECT_EQ(DCPCompositionName::sanitizedTitle(title), expected) << title;

    DCPCompositionName name = summerSale();
    name.title = std::string(300, 'x');
    const std::string longName = name.string();
    // Only the title gives way to the length limit. The tail checked below takes 45 characters, so
    // 206 of the 300 x's remain.
    EXPECT_EQ(longName.size(), 251u);
    EXPECT_EQ(longName.substr(longName.find("_ADV")), "_ADV-1_F_DE-XX_DE_51_2K_20260203_QRK_SMPTE_OV");

    // A cut that ends on a separator drops it.
    EXPECT_EQ(DCPCompositionName::titleField("abc def", 4), "abc");
    // Even a limit of 0 keeps one character, so the field does not end up empty.
    EXPECT_EQ(DCPCompositionName::titleField("abc", 0), "a");
    EXPECT_EQ(DCPCompositionName::codeField("de-AT", "XX"), "DEAT");
    EXPECT_EQ(DCPCompositionName::codeField("ä-ö", "XX"), "XX");

    // Parsing is case-sensitive and yields no value for an unknown spelling, so the lower-case adv
    // and 4k are refused.
    EXPECT_EQ(dcpContentKind("SHR"), DCPContentKind::short_);
    EXPECT_EQ(dcpContentKind("adv"), std::nullopt);
    EXPECT_EQ(dcpAspect("S"), DCPAspect::scope);
    EXPECT_EQ(dcpResolution("4k"), std::nullopt);
}

TEST(DCPChoicesTest, RememberedLanguageAndTerritoryFallBackInOrder) {
    auto defaults = TarvelloTestEnvironment::defaults();
    // Clears both keys first, so that values left by an earlier test cannot decide the fallbacks.
    defaults->remove(DCPPrefKey::language);
    defaults->remove(DCPPrefKey::territory);

    EXPECT_EQ(DCPLanguageChoice::stored(*defaults), "DE");
    // Written straight to the key, past the check in store(), to show that reading also rejects an
    // unlisted code.
    defaults->set(DCPPrefKey::language, std::string("XYZ"));
    EXPECT_EQ(DCPLanguageChoice::stored(*defaults), "DE");
    DCPLanguageChoice::store("FR", *defaults);
    EXPECT_EQ(DCPLanguageChoice::stored(*defaults), "FR");
    DCPLanguageChoice::store("QQ", *defaults);  // not in the list: the stored one stays
    EXPECT_EQ(defaults->string(DCPPrefKey::language), "FR");

    // A valid stored code wins, then the region passed in, then INT. The region is upper-cased, at
    // to AT, and 001 is no valid code, so it ends at INT.
    EXPECT_EQ(DCPTerritoryChoice::stored(*defaults, std::nullopt), "INT");
    EXPECT_EQ(DCPTerritoryChoice::stored(*defaults, std::string("at")), "AT");
    EXPECT_EQ(DCPTerritoryChoice::stored(*defaults, std::string("001")), "INT");
    defaults->set(DCPPrefKey::territory, std::string("ZZ"));
    EXPECT_EQ(DCPTerritoryChoice::stored(*defaults, std::string("AT")), "AT");
    DCPTerritoryChoice::store("CH", *defaults);
    EXPECT_EQ(DCPTerritoryChoice::stored(*defaults, std::string("AT")), "CH");

    // An EXPECT carries on after a failure, so this clean-up is reached even when a check above
    // fails.
    defaults->remove(DCPPrefKey::language);
    defaults->remove(DCPPrefKey::territory);
}

TEST(DCPChoicesTest, ListsHoldTheFixedLanguagesAndEveryRegionWithInternationalLast) {
    // An ASSERT, because front() on an empty list would be undefined.
    ASSERT_EQ(DCPLanguageChoice::all().size(), 14u);
    EXPECT_EQ(DCPLanguageChoice::all().front().dcpNameCode, "DE");
    EXPECT_EQ(DCPLanguageChoice::choice("DCH")->metadataLanguageTag, "de-CH");
    EXPECT_FALSE(DCPLanguageChoice::choice("de"));

    const auto& codes = DCPTerritoryChoice::validCodes();
    EXPECT_TRUE(codes.contains("DE") && codes.contains("AT") && codes.contains("INT"));
    EXPECT_FALSE(codes.contains("001"));
    EXPECT_FALSE(codes.contains("ZZ"));
    const std::vector<std::string> all = DCPTerritoryChoice::all();
    // INT is itself one of the valid codes, so the sizes match without adding one for it.
    EXPECT_EQ(all.size(), codes.size());
    EXPECT_EQ(all.back(), "INT");
    EXPECT_NE(DCPTerritoryChoice::displayName("DE"), "DE");
}

}  // namespace
}  // namespace tarvello
