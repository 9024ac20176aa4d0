/*
 * Checks how a loudness setting becomes an export target, in three tables. The first two feed
 * LoudnessChoice values to makeLoudnessTarget, one for the built-in standards and one for typed
 * custom entries, which hasInvalidCustomLoudness must judge too. The last feeds typed text
 * straight to parseLoudnessValue.
 */
#include <gtest/gtest.h>

#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"

namespace tarvello {
namespace {

using LO = LoudnessOption;
using M = LoudnessTarget::Mode;

TEST(LoudnessTargetFromSettings, EveryStandardWithAndWithoutHotLevels) {
    // One standard's expected target. Only the level and the token have a hot variant; mode,
    // ceiling and both flags must stay the same either way.
    struct Row {
        LO option;
        M mode;
        double level, hotLevel;
        std::optional<double> ceiling;
        bool samplePeak, limited;
        const char *token, *hotToken;
    };
    // The unit in the token goes with the option, not the mode: euBroadcast and atscBroadcast both
    // measure integratedLUFS, yet one reads -23LUFS and the other -24LKFS. Where both levels are
    // equal, as for web, asking for hot changes nothing. An empty ceiling means the target has
    // none.
    const std::vector<Row> rows = {
        {LO::musicHighEnergy, M::integratedLUFS, -9, -9, -0.25, false, true, "-9LUFS", "-9LUFS"},
        {LO::euBroadcast, M::integratedLUFS, -23, -22.6, -1, false, false, "-23LUFS", "-22.6LUFS"},
        {LO::internationalExchange, M::integratedLUFS, -24, -22.5, {}, false, false, "-24LKFS", "-22.5LKFS"},
        {LO::atscBroadcast, M::integratedLUFS, -24, -22.5, -2, false, false, "-24LKFS", "-22.5LKFS"},
        {LO::usBroadcast, M::integratedLUFS, -24, -22.5, -6, false, false, "-24LKFS", "-22.5LKFS"},
        {LO::euCTV, M::integratedLUFS, -23, -22.3, -6, false, false, "-23LUFS", "-22.3LUFS"},
        {LO::japanBroadcast, M::integratedLUFS, -24, -23.2, -1, false, false, "-24LKFS", "-23.2LKFS"},
        {LO::australiaBroadcast, M::integratedLUFS, -24, -23.2, -2, false, false, "-24LKFS", "-23.2LKFS"},
        {LO::chinaBroadcast, M::integratedLUFS, -24, -22.5, -2, false, false, "-24LKFS", "-22.5LKFS"},
        {LO::aes77Interstitial, M::integratedLUFS, -18, -17.9, -1, false, false, "-18LUFS", "-17.9LUFS"},
        {LO::web, M::integratedLUFS, -16, -16, -1, false, false, "-16LUFS", "-16LUFS"},
        {LO::social, M::integratedLUFS, -14, -14, -1, false, false, "-14LUFS", "-14LUFS"},
        {LO::spotifyAds, M::integratedLUFS, -16, -14.8, -2, false, false, "-16LUFS", "-14.8LUFS"},
        {LO::amazonAds, M::rmsDBFS, -14, -14, -0.2, true, false, "-14RMS", "-14RMS"},
        {LO::podcast, M::integratedLUFS, -16, -15.2, -1, false, false, "-16LKFS", "-15.2LKFS"},
    };
    for (const auto& row : rows) {
        for (bool hot : {false, true}) {
            // The entries cannot be parsed and the RMS flag is set, so a standard that looked at
            // either would lose its target or its mode.
            auto target = makeLoudnessTarget({row.option, "junk", "junk", true}, hot);
            LoudnessTarget expected{row.mode,      hot ? row.hotLevel : row.level, row.ceiling, row.samplePeak,
                                    row.limited, hot ? row.hotToken : row.token};
            EXPECT_EQ(target, expected) << rawValue(row.option) << " hot " << hot;
        }
    }
    // Off gives no target even though both entries here would be valid for a custom choice.
    for (bool hot : {false, true}) EXPECT_FALSE(makeLoudnessTarget({LO::off, "-16", "-1", false}, hot));
}

TEST(LoudnessTargetFromSettings, CustomEntries) {
    struct Case {
        std::string level, ceiling;
        bool rms;
        std::optional<LoudnessTarget> expected;
        bool invalid;
    };
    // A blank ceiling, white space included, means no ceiling, while one that is filled in but
    // unreadable or above 0 rejects the whole choice. The level has no such default: left empty,
    // it is invalid. The RMS flag switches both the mode and the sample-peak flag.
    const std::vector<Case> cases = {
        {"-16", "-1", false, LoudnessTarget{M::integratedLUFS, -16, -1.0, false, false, "-16LUFS"}, false},
        {"-16.5", "", false, LoudnessTarget{M::integratedLUFS, -16.5, std::nullopt, false, false, "-16.5LUFS"}, false},
        {"-16.5", " \n", true, LoudnessTarget{M::rmsDBFS, -16.5, std::nullopt, true, false, "-16.5RMS"}, false},
        {"\u00A0-16.5", "\u00A0", false, LoudnessTarget{M::integratedLUFS, -16.5, std::nullopt, false, false, "-16.5LUFS"}, false},
        {"-16", "-0.5", true, LoudnessTarget{M::rmsDBFS, -16, -0.5, true, false, "-16RMS"}, false},
        {"-23", "peak", false, std::nullopt, true},
        {"", "-1", false, std::nullopt, true},
        {"-71", "-1", false, std::nullopt, true},
        {"-16", "0.5", false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        LoudnessChoice choice{LO::custom, c.level, c.ceiling, c.rms};
        // Hot is asked for, yet -16 must stay -16: a custom level is taken as typed.
        EXPECT_EQ(makeLoudnessTarget(choice, true), c.expected) << c.level << " / " << c.ceiling;
        EXPECT_EQ(hasInvalidCustomLoudness(choice), c.invalid) << c.level << " / " << c.ceiling;
        // Only the custom option looks at the entries.
        choice.loudness = LO::web;
        EXPECT_FALSE(hasInvalidCustomLoudness(choice));
    }
}

TEST(LoudnessTargetFromSettings, ParsesTypedValues) {
    // Typographic dashes count as a minus and a comma as the decimal point. One unit may follow in
    // either case, but a line break before it fails, though the same break at either end is
    // trimmed. A sign must touch its digits.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"\u221223", -23},    {"-23 LUFS", -23},  {"-23lufs", -23},   {"-23,0", -23},     {"  -23\n", -23},
        {"\u201323", -23},    {"\u201223", -23},  {"-1 dBTP", -1},    {"-1dB", -1},       {"-14 dBFS", -14},
        {"-24 LKFS", -24},    {"0", 0},           {"-70", -70},       {"+0", 0},          {"-.5", -0.5},
        {"-23 LUFS dB", {}},  {"1e3", {}},        {"+-3", {}},        {"", {}},           {"LUFS", {}},
        {"0.5", {}},          {"-70.1", {}},      {"-", {}},          {"-2-3", {}},       {"nan", {}},
        {"-1.2.3", {}},       {"- 23", {}},       {"-23\nLUFS", {}},  {"١٢", {}},
        // Any Unicode white space counts: no-break, narrow, em and ideographic spaces.
        {"-23\u00A0LUFS", -23}, {"\u202F\u221223 LUFS\u3000", -23}, {"\u2003-1\u2009dBTP", -1},
        {"-23\u2028", -23},     {"\u0085-23", -23},   {"-23\u2028LUFS", {}}, {"-2\u00A03", {}},
    };
    // Both bounds are inclusive: -70 and 0 parse, while -70.1 and 0.5 give no value instead of
    // being clamped.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseLoudnessValue(text, -70, 0), expected) << text;
}

}  // namespace
}  // namespace tarvello
