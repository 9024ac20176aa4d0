#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tarvello/App/Preferences/PreferencesRules.h"

namespace tarvello {
namespace {

TEST(PreferencesRules, TabsInOrderWithTheirRawValuesAndHeights) {
    const char* names[] = {"general", "display", "checks", "automation", "routing", "saving", "tags", "aaf", "cinema"};
    const int heights[] = {530, 380, 440, 680, 710, 655, 450, 560, 465};
    ASSERT_EQ(PrefsTabs::all().size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        const PrefsTab tab = PrefsTabs::all()[i];
        EXPECT_EQ(PrefsTabs::rawValue(tab), names[i]);
        EXPECT_EQ(PrefsTabs::fromRawValue(names[i]), tab);
        EXPECT_EQ(PrefsTabs::defaultPaneHeight(tab), heights[i]);
    }
    EXPECT_STREQ(PrefsTabs::labelKey(PrefsTab::cinema), "prefs.tab.vadezi");
    for (const char* other : {"", "General", "vadezi", "general ", "aafs"}) EXPECT_EQ(PrefsTabs::fromRawValue(other), std::nullopt) << other;
}

TEST(PreferencesRules, FrameHeightHoldsOnlyTheScrollingPaneToTheScreen) {
    using PrefsTabs::frameHeight;
    EXPECT_EQ(frameHeight(PrefsTab::general, std::nullopt, std::nullopt), 530) << "default until measured";
    EXPECT_EQ(frameHeight(PrefsTab::general, 512, 100), 512) << "only the AAF pane is limited";
    EXPECT_EQ(frameHeight(PrefsTab::aaf, std::nullopt, std::nullopt), 560) << "full height before the window is known";
    EXPECT_EQ(frameHeight(PrefsTab::aaf, 1400, 700), 700);
    EXPECT_EQ(frameHeight(PrefsTab::aaf, 600, 700), 600);
    EXPECT_EQ(frameHeight(PrefsTab::aaf, 1400, 0), 0);

    using PrefsTabs::availablePaneHeight;
    // Window at 400 with 60 points of title and tab bars, usable area 24…1080.
    EXPECT_EQ(availablePaneHeight(400, 760, 700, 24, 1080), 1080 - 400 - 60);
    // A window reaching above the usable top counts from the usable top.
    EXPECT_EQ(availablePaneHeight(0, 760, 700, 24, 1080), 1080 - 24 - 60);
    EXPECT_EQ(availablePaneHeight(1070, 760, 700, 24, 1080), 0) << "never negative";
    EXPECT_EQ(availablePaneHeight(400, 600, 700, 24, 1080), 1080 - 400) << "no negative chrome";
}

TEST(PreferencesRules, ToleranceFieldKeepsFourNumeralsAndHoldsTheMaximum) {
    struct Case {
        const char* typed;
        const char* cleaned;
        std::optional<int> stored;
        bool tooHigh;
    };
    const Case cases[] = {
        {"12", "12", 12, false},        {"12a", "12", 12, false},      {"12345", "1234", 999, true},
        {"1000", "1000", 999, true},    {"999", "999", 999, false},    {"", "", std::nullopt, false},
        {"-5", "5", 5, false},          {"0", "0", 0, false},          {" 7 ", "7", 7, false},
        {"1.5", "15", 15, false},       {"abc", "", std::nullopt, false},
        // Numerals beyond 0 to 9 stay in the field but do not read as a number.
        {"\u0663", "\u0663", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const ToleranceInput input = lengthToleranceInput(QString::fromUtf8(c.typed));
        EXPECT_EQ(input.cleaned, QString::fromUtf8(c.cleaned)) << c.typed;
        EXPECT_EQ(input.stored, c.stored) << c.typed;
        EXPECT_EQ(input.tooHigh, c.tooHigh) << c.typed;
    }
}

TEST(PreferencesRules, TempoFieldKeepsFiveCharactersAndTakesOnlyTempiInRange) {
    struct Case {
        const char* typed;
        const char* cleaned;
        std::optional<double> tempo;
    };
    const Case cases[] = {
        {"120,5", "120,5", 120.5}, {"ab1x2", "12", std::nullopt},  {"123456", "12345", std::nullopt},
        {"400", "400", 400.0},     {"400.5", "400.5", std::nullopt}, {"20", "20", 20.0},
        {"19.99", "19.99", std::nullopt}, {"", "", std::nullopt},  {"9.8.7", "9.8.7", std::nullopt},
        {"98,5 bpm", "98,5", 98.5},
    };
    for (const auto& c : cases) {
        const TempoInput input = hostTempoInput(QString::fromUtf8(c.typed));
        EXPECT_EQ(input.cleaned, QString::fromUtf8(c.cleaned)) << c.typed;
        EXPECT_EQ(input.tempo, c.tempo) << c.typed;
    }
    EXPECT_EQ(committedHostTempo(500), 400);
    EXPECT_EQ(committedHostTempo(5), 20);
    EXPECT_EQ(committedHostTempo(std::numeric_limits<double>::infinity()), 120);
    EXPECT_EQ(committedHostTempo(120.04), 120.04);
}

TEST(PreferencesRules, TimeSignaturesPurgedNamesAndCleanupActivity) {
    EXPECT_TRUE(isSupportedTimeSignature("12/8"));
    EXPECT_TRUE(isSupportedTimeSignature("4/4"));
    EXPECT_FALSE(isSupportedTimeSignature("13/8"));
    EXPECT_FALSE(isSupportedTimeSignature("4/4 "));

    EXPECT_EQ(joinedUnitNames({"Delay", "Reverb", "Delay"}), QStringLiteral("Delay, Reverb"));
    EXPECT_EQ(joinedUnitNames({}), QString());

    EXPECT_FALSE(anyCleanupActive(std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(anyCleanupActive("off", "off", std::nullopt));
    EXPECT_TRUE(anyCleanupActive("off", "mute", "off"));
    EXPECT_TRUE(anyCleanupActive("Off", std::nullopt, std::nullopt)) << "compared exactly";
    EXPECT_EQ(defaultMixdownPatternsText(), "mix l, mix r, mix_l, mix_r, mixl, mixr, mixdown");
}

}  // namespace
}  // namespace tarvello
