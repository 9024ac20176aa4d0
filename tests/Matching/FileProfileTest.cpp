/*
 * Checks how a file name, helped in places by its folder and length, is read into a FileProfile:
 * tokens with their places, length, version, language, date, aspect, role and leftover numbers.
 * Most tests list names in a table, profile each one and compare the fields, with an empty
 * optional where a name must yield nothing. Places are counted in visible characters of the file
 * name, not in bytes. Dates are also compared with a separate calendar rule over whole ranges of
 * numbers, and hostile names check that places stay within the name.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Platform/Text/GraphemeClusters.h"
#include "Matching/MatchingFixtures.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;

// The upper bound is exclusive: in Brand_Spot the word brand is r(0, 5), and the separator at 5
// belongs to no token.
MatchRange r(std::int64_t lower, std::int64_t upper) { return {lower, upper}; }

using testing::profileOf;

MatchDate day(int y, unsigned m, unsigned d) { return testing::calendarDay(y, m, d); }

TEST(FileProfileTest, BrandSpotWithEveryAttribute) {
    const FileProfile p = profileOf("/x/Brand_Spot_30s_v2b_DE_20240315.wav");
    // Tokens part where letters meet digits as well as at separators, so 30s gives 30 and s, and
    // v2b gives v, 2 and b. Attributes are put together again from neighbouring tokens, which is
    // why the length spans 11 to 14 and the version 15 to 18.
    const std::vector<E::RangedToken> tokens = {{"brand", r(0, 5)}, {"spot", r(6, 10)},  {"30", r(11, 13)},
                                                {"s", r(13, 14)},    {"v", r(15, 16)},     {"2", r(16, 17)},
                                                {"b", r(17, 18)},    {"de", r(19, 21)},    {"20240315", r(22, 30)}};
    EXPECT_EQ(p.rangedTokens, tokens);
    EXPECT_EQ(p.spotLength, "30s");
    EXPECT_EQ(p.spotLengthRange, r(11, 14));
    EXPECT_EQ(p.version, "v2b");
    EXPECT_EQ(p.versionRange, r(15, 18));
    EXPECT_EQ(p.versionIdentity, (VersionIdentity{2, "b", std::nullopt}));
    EXPECT_EQ(p.language, "de");
    EXPECT_EQ(p.languageRange, r(19, 21));
    EXPECT_EQ(p.productionDate, day(2024, 3, 15));
    EXPECT_EQ(p.productionDateRange, r(22, 30));
    // Words that an attribute has used are gone from here; what remains names the work itself.
    EXPECT_EQ(p.coreTokens, (std::set<std::string>{"brand", "spot"}));
    EXPECT_EQ(p.coreTokenRanges.at("spot"), std::vector<MatchRange>{r(6, 10)});
    using Joins = std::map<std::string, std::vector<std::pair<MatchRange, MatchRange>>>;
    // Two neighbouring core words are also kept joined, with both source ranges, so a hit on
    // brandspot can be traced back to its two places in the name.
    EXPECT_EQ(p.adjacentJoinSpans, (Joins{{"brandspot", {{r(0, 5), r(6, 10)}}}}));
    EXPECT_EQ(p.role, AudioRole::bareTitle);  // an audio file without mix words in a neutral folder
    // The ranges come out by kind, version before length, and not by place in the name; a caller
    // that needs them from left to right must sort them.
    EXPECT_EQ(E::attributeRanges(p), (std::vector<MatchRange>{r(15, 18), r(11, 14), r(19, 21), r(22, 30)}));
}

TEST(FileProfileTest, TrailerWithMinutesFinalVersionAndAspectTag) {
    const FileProfile p = profileOf("/x/Trailer 1min30s Final 3 ENG 16x9.mov");
    // 1min30s adds up to 90 seconds and is stored in the one form 90s, while the range still
    // covers the text as written, 8 to 15. ENG becomes en in the same way.
    EXPECT_EQ(p.spotLength, "90s");
    EXPECT_EQ(p.spotLengthRange, r(8, 15));
    EXPECT_EQ(p.version, "final3");
    EXPECT_EQ(p.versionRange, r(16, 23));
    EXPECT_EQ(p.versionIdentity, (VersionIdentity{3, std::nullopt, std::nullopt}));
    EXPECT_EQ(p.language, "en");
    EXPECT_EQ(p.languageRange, r(24, 27));
    EXPECT_EQ(p.nameAspect, AspectClass::landscape);
    EXPECT_EQ(p.nameAspectTag, "16x9");
    EXPECT_EQ(p.aspectTagRange, r(28, 32));
    EXPECT_EQ(p.coreTokens, std::set<std::string>{"trailer"});
    // A film file without mix words is neutral, where the audio file above was a bare title.
    EXPECT_EQ(p.role, AudioRole::neutral);
}

// The languages, picture sizes, frame rates and revisions a name writes, as
// one canonical value however it writes them; numerals and signs of other
// scripts are words of the name.
TEST(FileProfileTest, LanguagesFormatsAndRevisionsAsNamesWriteThem) {
    struct Case {
        const char* name;
        std::optional<std::string> language;
        std::set<std::string> sizes, rates;
        std::optional<std::string> version;
        std::set<std::string> coreTokens;
    };
    // Of two languages the last counts, so DE_FR gives fr, and Pt directly before a digit is a
    // word, not Portuguese. 2398 and 23.98p both become 23.976, the rate they shorten. 1080p25
    // gives the size 1080p but no frame rate, 50i keeps its i, and 16x9 is an aspect and therefore
    // no picture size. Numbers such as the 01 of Reel01 are not core words.
    const std::vector<Case> cases = {
        {"Reel01_pt-BR.wav", "pt-br", {}, {}, std::nullopt, {"reel"}},
        {"Reel01_PT_BR.wav", "pt-br", {}, {}, std::nullopt, {"reel"}},
        {"Reel01_ptBR.wav", "pt-br", {}, {}, std::nullopt, {"reel"}},
        {"Reel01_es-419.wav", "es-419", {}, {}, std::nullopt, {"reel"}},
        {"Reel01_pt-PT.wav", "pt-pt", {}, {}, std::nullopt, {"reel"}},
        {"Spot_English.wav", "en", {}, {}, std::nullopt, {"spot"}},
        {"Spot_Deutsch.wav", "de", {}, {}, std::nullopt, {"spot"}},
        {"Spot_DE_FR.wav", "fr", {}, {}, std::nullopt, {"spot"}},
        {"Film_Pt2.wav", std::nullopt, {}, {}, std::nullopt, {"film", "pt"}},
        {"Promo_UHD_2398.mov", std::nullopt, {"uhd"}, {"23.976"}, std::nullopt, {"promo"}},
        {"Promo_4K_23.98p.mov", std::nullopt, {"4k"}, {"23.976"}, std::nullopt, {"promo"}},
        {"Promo_1080p25.mov", std::nullopt, {"1080p"}, {}, std::nullopt, {"promo"}},
        {"Promo_1920x1080_25fps.mov", std::nullopt, {"1920x1080"}, {"25"}, std::nullopt, {"promo"}},
        {"Promo_50i.mov", std::nullopt, {}, {"50i"}, std::nullopt, {"promo"}},
        {"Promo 29.97 fps.mov", std::nullopt, {}, {"29.97"}, std::nullopt, {"promo"}},
        {"Spot_16x9.mov", std::nullopt, {}, {}, std::nullopt, {"spot"}},
        {"Spot_mix REV B.wav", std::nullopt, {}, {}, "revb", {"spot"}},
        {"Scene_\u4E03.wav", std::nullopt, {}, {}, std::nullopt, {"scene", "\u4E03"}},
        {"Spot_\U0001F439.wav", std::nullopt, {}, {}, std::nullopt, {"spot", "\U0001F439"}},
    };
    for (const Case& c : cases) {
        const FileProfile p = profileOf(std::string("/x/") + c.name);
        EXPECT_EQ(p.language, c.language) << c.name;
        EXPECT_EQ(p.pictureSizes, c.sizes) << c.name;
        EXPECT_EQ(p.frameRates, c.rates) << c.name;
        EXPECT_EQ(p.version, c.version) << c.name;
        EXPECT_EQ(p.coreTokens, c.coreTokens) << c.name;
    }
    // A revision with a letter alone gets the number 0 and the letter as suffix, which is what
    // puts reva before revb.
    EXPECT_EQ(VersionIdentity::parse("revb"), (VersionIdentity{0, "b", std::nullopt}));
    EXPECT_LT(VersionIdentity::parse("reva"), VersionIdentity::parse("revb"));
    // A code without a region agrees with any region of its language that is tried here; two
    // different regions are two languages.
    EXPECT_FALSE(FileProfile::otherLanguages("pt", "pt-br"));
    EXPECT_TRUE(FileProfile::otherLanguages("pt-pt", "pt-br"));
    EXPECT_TRUE(FileProfile::otherLanguages("en", "pt-br"));
}

// Smaller rules of the token pass, one name each.
TEST(FileProfileTest, TokenPassRules) {
    struct Case {
        const char* name;
        std::optional<std::string> version, spotLength, language;
        // Checked only where a case sets it. Empty here means not looked at, unlike the other
        // optionals, where empty means that the name must yield nothing.
        std::optional<MatchRange> spotLengthRange;
        std::set<std::string> coreTokens;
    };
    // v30s is taken whole as a version, which leaves no length. In rev3-s the 3 serves twice, for
    // the version and for the length 3s at 10 to 13. 2 min becomes 120s, but min without a number
    // before it stays a core word. A version word without a number of its own gives no version,
    // and neither does the word Version followed by 2.
    const std::vector<Case> cases = {
        {"Teaser_v30s.wav", "v30s", std::nullopt, std::nullopt, std::nullopt, {"teaser"}},
        {"Teaser_rev3-s.wav", "rev3", "3s", std::nullopt, r(10, 13), {"teaser"}},
        {"Spot 2 min.wav", std::nullopt, "120s", std::nullopt, r(5, 10), {"spot"}},
        {"min_Spot.wav", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"min", "spot"}},
        {"DE_EN.wav", std::nullopt, std::nullopt, "en", std::nullopt, {}},
        {"Spot_GER.wav", std::nullopt, std::nullopt, "de", std::nullopt, {"spot"}},
        {"Rev2x3.mov", "rev2", std::nullopt, std::nullopt, std::nullopt, {}},
        {"full_mix.wav", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
        {"rev_final_version.mov", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"rev"}},
        {"Spot_v02_4K_HD.mov", "v02", std::nullopt, std::nullopt, std::nullopt, {"spot"}},
        {"Spot_Version_2.mov", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"spot"}},
        // Minutes beyond 64 bits name no length and stop nothing.
        {"Spot_99999999999999999999min.wav", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"min", "spot"}},
        {"Spot_153722867280912931min.wav", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"spot"}},
        {"Spot_99999999999999999999s_DE.wav", std::nullopt, std::nullopt, "de", std::nullopt, {"spot"}},
    };
    // The two long minute counts fail at different steps. 99999999999999999999 does not fit into
    // 64 bits at all, and min is left as a word. 153722867280912931 fits, but times 60 it is
    // 9223372036854775860, just over the largest signed value 9223372036854775807, so the product
    // needs a check of its own.
    for (const Case& c : cases) {
        const FileProfile p = profileOf(std::string("/x/") + c.name);
        EXPECT_EQ(p.version, c.version) << c.name;
        EXPECT_EQ(p.spotLength, c.spotLength) << c.name;
        EXPECT_EQ(p.language, c.language) << c.name;
        if (c.spotLengthRange) {
            EXPECT_EQ(p.spotLengthRange, c.spotLengthRange) << c.name;
        }
        EXPECT_EQ(p.coreTokens, c.coreTokens) << c.name;
    }
    // The range points at the EN that counted, not at the DE before it.
    EXPECT_EQ(profileOf("/x/DE_EN.wav").languageRange, r(3, 5));
    // Role ranges may overlap: mix alone covers 5 to 8, and full_mix as a whole covers 0 to 8.
    EXPECT_EQ(profileOf("/x/full_mix.wav").roleTokenRanges, (std::vector<MatchRange>{r(5, 8), r(0, 8)}));
    const FileProfile stage = profileOf("/x/Spot_OFFLINE_online.mov");
    // Of two stages the one later in the name counts, yet both words leave the core tokens.
    EXPECT_EQ(stage.pictureStage, PictureFinishStage::online);
    EXPECT_EQ(stage.pictureStageRange, r(13, 19));
    EXPECT_EQ(stage.coreTokens, std::set<std::string>{"spot"});
}

TEST(FileProfileTest, AspectTagsAndEffectiveAspect) {
    // 1920x1080 is passed over in favour of the 16x9 behind it. 4x3 gives no tag in a name,
    // although aspectClass on its own reads it as landscape further down.
    const std::vector<std::pair<const char*, std::optional<AspectClass>>> tags = {
        {"Spot_1920x1080_16x9.mov", AspectClass::landscape}, {"Spot_9x16.mov", AspectClass::portrait},
        {"Spot_4x5.mov", AspectClass::portrait},             {"Spot_1x1.mov", AspectClass::square},
        {"Spot_21x9.mov", AspectClass::landscape},           {"Spot_4x3.mov", std::nullopt},
        {"Spot_16_x_9.mov", std::nullopt},  // the parts must touch
    };
    for (const auto& [name, aspect] : tags) EXPECT_EQ(profileOf(std::string("/x/") + name).nameAspect, aspect) << name;
    EXPECT_EQ(profileOf("/x/Spot_1920x1080_16x9.mov").aspectTagRange, r(15, 19));

    FileProfile tagged = profileOf("/x/Spot_16x9.mov");
    MatchItem item{tagged.item.url};
    EXPECT_EQ(FileProfile::effectiveAspect(item, tagged), AspectClass::landscape);
    // A measured size outweighs the tag in the name: 1080 by 1920 is portrait despite 16x9. 1000
    // by 1010 differs by one percent and counts as square. Once the width is 0 the tag counts
    // again.
    item.pixelWidth = 1080;
    item.pixelHeight = 1920;
    EXPECT_EQ(FileProfile::effectiveAspect(item, tagged), AspectClass::portrait);
    item.pixelWidth = 1000;
    item.pixelHeight = 1010;
    EXPECT_EQ(FileProfile::effectiveAspect(item, tagged), AspectClass::square);
    item.pixelWidth = 0;  // not measured
    EXPECT_EQ(FileProfile::effectiveAspect(item, tagged), AspectClass::landscape);
    EXPECT_EQ(FileProfile::effectiveAspect(item, profileOf("/x/Spot.mov")), std::nullopt);
    EXPECT_EQ(aspectClass("4x3"), AspectClass::landscape);
    // Empty parts are skipped, so x16x9x reads as 16x9, while 16x has only one number and gives
    // nothing.
    EXPECT_EQ(aspectClass("x16x9x"), AspectClass::landscape);
    EXPECT_EQ(aspectClass("16x"), std::nullopt);
    EXPECT_EQ(aspectClass("axb"), std::nullopt);
}

TEST(FileProfileTest, DatesInNames) {
    // Six digits are year, month, day within 2000 to 2099: 010224 is 24 February 2001, and 311299
    // fails because its day would be 99. Of two dates the first counts, and digits that touch
    // letters before them are no date. Dots put the day first, while dashes leave 01-03-2024 open.
    // A time is added to the day in seconds: 10:05:43 is 36000 + 300 + 43 = 36343. An impossible
    // time such as T250000 discards the date as well.
    const std::vector<std::pair<const char*, std::optional<MatchDate>>> cases = {
        {"Mix_240229.wav", day(2024, 2, 29)},
        {"Mix_230229.wav", std::nullopt},
        {"Mix_20241301.wav", std::nullopt},
        {"ABC20240101.wav", std::nullopt},
        {"Clip_1234567.wav", std::nullopt},
        {"Clip_1234567_20240102.wav", day(2024, 1, 2)},
        {"Cut_240101_240202.wav", day(2024, 1, 1)},
        {"Take_010224.wav", day(2001, 2, 24)},
        {"Take_311299.wav", std::nullopt},
        {"Mix_19990101.wav", day(1999, 1, 1)},
        {"Mix_000101.wav", day(2000, 1, 1)},
        {"Mix_991231.wav", day(2099, 12, 31)},
        {"Mix_240229_x.20240101", day(2024, 2, 29)},  // the extension is never searched
        {"Mix_240229\u0301.wav", std::nullopt},        // a mark on the last digit: not a whole character
        {"Mix_\xFF" "240229\xFE.wav", day(2024, 2, 29)},   // invalid bytes read as U+FFFD
        {"___.wav", std::nullopt},
        {"News_2024-03-01.wav", day(2024, 3, 1)},
        {"News_2024_03_01.wav", day(2024, 3, 1)},
        {"News 2024.03.01.wav", day(2024, 3, 1)},
        {"News 01.03.2024.wav", day(2024, 3, 1)},
        {"News_2024-03_01.wav", std::nullopt},    // two separators of one date are alike
        {"News_2023-02-29.wav", std::nullopt},
        {"News_12024-03-01.wav", std::nullopt},
        {"News_2024-03-012.wav", std::nullopt},
        {"News_01-03-2024.wav", std::nullopt},    // day or month first: not to be told
        {"News_31-12-2024.wav", day(2024, 12, 31)},  // only the day can be 31
        {"News_12-31-2024.wav", day(2024, 12, 31)},
        {"News 12.31.2024.wav", day(2024, 12, 31)},
        {"News_31_12_2024_10.05.43.wav", day(2024, 12, 31) + std::chrono::seconds(36343)},
        {"News_13-13-2024.wav", std::nullopt},
        {"Cut_2024-03-01_20240505.wav", day(2024, 3, 1)},
        // A time of day after the date makes it an instant.
        {"Live_20261231T100543_mix.wav", day(2026, 12, 31) + std::chrono::seconds(36343)},
        {"Live_20261231t1005_mix.wav", day(2026, 12, 31) + std::chrono::seconds(36300)},
        {"Live_2026-12-31T10-05-43Z_mix.wav", day(2026, 12, 31) + std::chrono::seconds(36343)},
        {"Live_2026-12-31T10:05:43.wav", day(2026, 12, 31) + std::chrono::seconds(36343)},
        {"Live 2026-12-31 10.05.43 mix.wav", day(2026, 12, 31) + std::chrono::seconds(36343)},
        {"Live_20261231T250000_mix.wav", std::nullopt},       // no such time
        {"Live_2026-12-31T10-05.43_mix.wav", std::nullopt},   // two separators of one time are alike
        {"Gala_2026-12-24_01_05_03_00_mix.wav", day(2026, 12, 24)},  // a timecode after the day is none
        {"Live_20261231Take_mix.wav", std::nullopt},
    };
    for (const auto& [name, date] : cases) {
        // Reads the bare file name without its neighbours, so a date that could be read two ways
        // stays open here; settleDateOrders, tested below, is what brings in the other names.
        const auto found = FileProfile::productionDateToken(name);
        EXPECT_EQ(found ? std::optional(found->first) : std::nullopt, date) << name;
    }
    EXPECT_EQ(FileProfile::productionDateToken("Clip_1234567_20240102.wav")->second, r(13, 21));
    // Café_ counts five characters although é takes more than one byte, so the date starts at 5.
    EXPECT_EQ(FileProfile::productionDateToken("Café_240229.wav")->second, r(5, 11));
    EXPECT_EQ(FileProfile::productionDateToken("Café_01.03.2024_x.wav")->second, r(5, 15));
}

// A date with the year last whose day and month could stand either way round
// is read as the run's other names tell: by a name of the same parting that
// reads one way only, else by the days the run writes beyond doubt.
TEST(FileProfileTest, DatesWithTheYearLastAreReadAsTheRunWritesThem) {
    struct Case {
        const char* what;
        std::vector<const char*> names;  // the first is the one asked about
        std::optional<MatchDate> read;
    };
    // 03-01-2026 may be 3 January or 1 March. Beside 15-01-2026, where 15 can only be a day, it is
    // 3 January; beside 01-15-2026 it is 1 March. Dots mean day first when alone, yet a dotted
    // name with the month first turns them. Names that show both orders cancel out, and a name
    // parted by underscores says nothing about one parted by dashes.
    const std::vector<Case> cases = {
        {"alone, with dashes", {"News_03-01-2026.mov"}, std::nullopt},
        {"alone, with dots", {"News_03.01.2026.mov"}, day(2026, 1, 3)},
        {"beside a day first", {"News_03-01-2026.mov", "News_15-01-2026.mov"}, day(2026, 1, 3)},
        {"beside a month first", {"News_03-01-2026.mov", "News_01-15-2026.mov"}, day(2026, 3, 1)},
        {"beside a month first with dots", {"News_03.01.2026.mov", "News_01.15.2026.mov"}, day(2026, 3, 1)},
        {"beside both", {"News_03-01-2026.mov", "News_15-01-2026.mov", "News_01-15-2026.mov"}, std::nullopt},
        {"beside a month first of another parting", {"News_03-01-2026.mov", "News_01_15_2026.mov"}, std::nullopt},
        {"beside the day written year first", {"News_03-01-2026.mov", "News_2026-01-03.wav"}, day(2026, 1, 3)},
        {"beside the other day written year first", {"News_03-01-2026.mov", "News_2026-03-01.wav"}, day(2026, 3, 1)},
        {"beside both days written year first",
         {"News_03-01-2026.mov", "News_2026-03-01.wav", "News_2026-01-03.wav"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FileProfile> profiles;
        for (const char* name : c.names) profiles.push_back(profileOf(std::string("/n/") + name));
        // Pointers are taken in a second loop, once the vector has stopped growing; taken earlier,
        // a reallocation would leave them dangling. settleDateOrders changes the profiles through
        // them.
        std::vector<FileProfile*> run;
        for (FileProfile& profile : profiles) run.push_back(&profile);
        E::settleDateOrders(run);
        EXPECT_EQ(profiles.front().productionDate, c.read);
        // A date read makes its numbers the date's: they number nothing else.
        EXPECT_EQ(profiles.front().numberRuns.empty(), c.read.has_value());
    }
}

// Python's datetime.date: years 1 to 9999 of the proleptic Gregorian calendar.
bool pythonAccepts(int y, int m, int d) {
    // Index 0 is a filler, so months 1 to 12 index the table directly. The range check has to come
    // before the lookup, or a month such as 99 would read past the end.
    static constexpr int days[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    // By this rule 2000 and 2024 are leap years, 1900 and 2100 are not.
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    return d <= days[m] + (m == 2 && leap ? 1 : 0);
}

TEST(FileProfileTest, EverySixDigitStringIsADateExactlyWhenTheCalendarHasIt) {
    // Six digits and a closing zero byte, so that the buffer can also be streamed as text into a
    // failure message.
    char digits[7] = {};
    for (int n = 0; n < 1'000'000; ++n) {
        // Writes n from its last digit back, with leading zeros: 101 becomes 000101, which is 1
        // January 2000.
        for (int i = 5, rest = n; i >= 0; --i, rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
        const int y = 2000 + n / 10000, m = n / 100 % 100, d = n % 100;
        const auto date = FileProfile::dateFromDigits(std::string_view(digits, 6));
        // ASSERT ends the test at the first mismatch; EXPECT could print up to a million of them.
        ASSERT_EQ(date.has_value(), pythonAccepts(y, m, d)) << digits;
        // The date's value is compared only for the first day of a month; the other strings are
        // checked for whether a date exists.
        if (date && d == 1) {
            ASSERT_EQ(*date, day(y, static_cast<unsigned>(m), 1)) << digits;
        }
    }
}

// Runs on 2 to 8 threads. hardware_concurrency() may return 0, so the lower bound is needed to
// have any workers at all.
TEST(FileProfileTest, EveryEightDigitStringOfYearsOneThousandToNineThousandNineHundredNinetyNine) {
    // 90 million strings, split over a few threads.
    const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    // One slot per thread, created before the first thread starts. Each thread writes only to its
    // own string, so no lock is needed.
    std::vector<std::string> mismatches(workers);
    for (unsigned w = 0; w < workers; ++w) {
        // w is captured by value because the loop changes it while threads run. mismatches is
        // captured by reference, which holds because all threads are joined before it is read or
        // destroyed.
        threads.emplace_back([w, workers, &mismatches] {
            char digits[9] = {};
            // Each thread steps through the years by the number of workers, starting at 1000 + w:
            // with 8 threads the first takes 1000, 1008, 1016 and so on. Together they cover each
            // year up to 9999 once.
            for (int y = 1000 + static_cast<int>(w); y <= 9999; y += static_cast<int>(workers)) {
                for (int i = 3, rest = y; i >= 0; --i, rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
                // Counts through all four-digit endings, not just real days, so that refusals are
                // tested as well.
                for (int md = 0; md < 10000; ++md) {
                    const int m = md / 100, d = md % 100;
                    digits[4] = static_cast<char>('0' + m / 10);
                    digits[5] = static_cast<char>('0' + m % 10);
                    digits[6] = static_cast<char>('0' + d / 10);
                    digits[7] = static_cast<char>('0' + d % 10);
                    // A thread stops at its first mismatch and only records it; the assertions run
                    // later on the test's own thread.
                    if (FileProfile::dateFromDigits(std::string_view(digits, 8)).has_value() != pythonAccepts(y, m, d)) {
                        mismatches[w] = digits;
                        return;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& mismatch : mismatches) EXPECT_EQ(mismatch, "");
    EXPECT_EQ(FileProfile::dateFromDigits("15821010"), day(1582, 10, 10));  // no switch of calendars
    // Year 0 and a string of seven digits are refused. So are full-width digits, since this reader
    // takes ASCII only.
    EXPECT_EQ(FileProfile::dateFromDigits("00000101"), std::nullopt);
    EXPECT_EQ(FileProfile::dateFromDigits("2024011"), std::nullopt);
    EXPECT_EQ(FileProfile::dateFromDigits("２０２４０１０１"), std::nullopt);
}

TEST(FileProfileTest, SmallReaders) {
    EXPECT_EQ(FileProfile::spotLengthSeconds("30s"), 30.0);
    // Only whole digits followed by s are read; a unit or a number alone, a fraction and a number
    // too large for the reader give nothing.
    for (const char* none : {"s", "30", "min", "3.5s", "", "99999999999999999999s"})
        EXPECT_EQ(FileProfile::spotLengthSeconds(none), std::nullopt) << none;
    EXPECT_EQ(VersionIdentity::parse("final"), std::nullopt);
    EXPECT_EQ(VersionIdentity::parse("vb"), std::nullopt);
    EXPECT_EQ(VersionIdentity::parse(""), std::nullopt);
    // The letters on both sides of the hyphen join to ab. Case, leading zeros and the word before
    // the number do not count, so V2, rev2 and FINAL2 are one version.
    EXPECT_EQ(VersionIdentity::parse("rev7a-b"), (VersionIdentity{7, "ab", std::nullopt}));
    EXPECT_EQ(VersionIdentity::parse("V02"), (VersionIdentity{2, std::nullopt, std::nullopt}));
    EXPECT_EQ(VersionIdentity::parse("V2"), VersionIdentity::parse("rev2"));
    EXPECT_EQ(VersionIdentity::parse("FINAL2"), VersionIdentity::parse("rev2"));
    EXPECT_EQ(VersionIdentity::parse("v99999999999999999999"), std::nullopt);
    // The key is the lower-case tokens parted by \x1F, then \x1E and the folder, so the name sorts
    // before the folder. The literal is split after \x1F because a hex escape takes in every hex
    // digit that follows, and the a is one.
    EXPECT_EQ(FileProfile::nameSortKey("/Sound/Mix_A.wav"), "mix\x1F" "a\x1E/sound");
    EXPECT_TRUE(FileProfile::isAudioFile(MatchItem{"/x/Mix.WAV"}));
    EXPECT_FALSE(FileProfile::isAudioFile(MatchItem{"/x/Mix.mov"}));
    // A name that is only .wav has no extension, since a leading dot belongs to the stem, as in
    // std::filesystem.
    EXPECT_FALSE(FileProfile::isAudioFile(MatchItem{"/x/.wav"}));
}

TEST(FileProfileTest, NameWithoutTokens) {
    MatchItem item;
    item.url = "/Projekt/Web/___.wav";
    const FileProfile p(item);
    EXPECT_TRUE(p.rangedTokens.empty());
    EXPECT_TRUE(p.coreTokens.empty());
    EXPECT_FALSE(p.productionDate);
    EXPECT_FALSE(p.version);
    // With no tokens in the name, the role has the folders alone to go by, passed from the root
    // down and without the file name.
    EXPECT_EQ(p.role, AudioRoleCatalog::role({}, {"/", "Projekt", "Web"}));
    EXPECT_EQ(p.medium, TargetMedium::web);  // from the folder
}

TEST(FileProfileTest, InstancePairsAndMotifSignature) {
    using Pairs = std::vector<E::InstancePair>;
    // A pair is a word and the number behind it, without leading zeros: 02 becomes 2.
    EXPECT_EQ(E::instancePairs(profileOf("/x/Kampagne_02.wav")), (Pairs{{"kampagne", "2"}}));
    // A number that only repeats the running time is no instance. 30.2 s is near enough to 30 for
    // that, 29.4 s is not.
    EXPECT_EQ(E::instancePairs(profileOf("/x/Kampagne_30.wav", 30.2)), Pairs{});
    EXPECT_EQ(E::instancePairs(profileOf("/x/Kampagne_30.wav", 29.4)), (Pairs{{"kampagne", "30"}}));
    // Five digits are too long for an instance; the same name turns up among the number runs
    // below.
    EXPECT_EQ(E::instancePairs(profileOf("/x/Kampagne_12345.wav")), Pairs{});
    EXPECT_EQ(E::instancePairs(profileOf("/x/Spot_v3.wav")), Pairs{});
    EXPECT_EQ(E::instancePairs(profileOf("/x/Kampagne_20s_Spot_20.wav")), Pairs{});  // the spot length's number
    // Ep is reduced to the short form e. Folge in the signature below gives the same e, so
    // episodes written in either word can be compared.
    EXPECT_EQ(E::instancePairs(profileOf("/x/Brand_Ep_3_Sommer.wav")), (Pairs{{"e", "3"}}));
    // A word that is no core word counts only before a short number and neutral words.
    EXPECT_EQ(E::instancePairs(profileOf("/x/Brand_V_3_Mix.wav")), Pairs{});
    EXPECT_EQ(E::instancePairs(profileOf("/x/Brand_A_3_Sommer.wav")), Pairs{});
    EXPECT_EQ(E::instancePairs(profileOf("/x/Brand_A_3_Mix.wav")), (Pairs{{"a", "3"}}));
    EXPECT_EQ(E::instancePairs(profileOf("/x/Brand_A_1000_Mix.wav")), Pairs{});

    // Folge_2 enters twice, as the pair e#2 and as the plain word. Musik says only what kind of
    // sound it is and drops out, and a name made up of such words has an empty signature.
    EXPECT_EQ(FileProfile::motifSignature(profileOf("/x/Sommer_Folge_2_Musik_Solo.wav")),
              (std::set<std::string>{"e#2", "folge", "solo", "sommer"}));
    EXPECT_TRUE(FileProfile::motifSignature(profileOf("/x/Dialog_Musik.wav")).empty());
}

// The runs of numbers that tell names apart where nothing else does: a
// timecode however it is written, and a long number; never a date, a
// version, a spot length, a layout or a number a word already counts.
TEST(FileProfileTest, RunsOfNumbersThatNoWordCounts) {
    using Runs = std::vector<std::string>;
    const std::vector<std::pair<const char*, Runs>> cases = {
        {"/x/Gala_01_03_21_00_mix.wav", {"01032100"}},
        {"/x/Gala_2026-12-24_01_03_21_00_mix.wav", {"01032100"}},
        {"/x/Gala_TC01032100_pic.mov", {"01032100"}},
        {"/x/Gala 01.03.21.00 pic.mov", {"01032100"}},
        {"/x/Kampagne_12345.wav", {"12345"}},
        {"/x/NEWS_2024_03_01_MIX.wav", {}},
        {"/x/Spot_v1.2_MIX.wav", {}},
        {"/x/Brand Spot 1 30s mix.wav", {}},
        {"/x/Kestrel_Sc003_MIX_5.1.wav", {}},
        {"/x/Osprey_Sc03_mix.wav", {}},
        {"/x/FILM_17M02_mix.wav", {}},
        {"/x/Spot_1920x1080_ProRes422HQ_25p.mov", {}},
        {"/x/Spot_24bit_48k.wav", {}},
        {"/x/Heron_Sc01_24bit_48k_MIX.wav", {}},
        {"/x/Heron_Sc01_1920x1080_25p_PIC.mov", {}},
        {"/x/Gala_TC01_03_21_00_pic.mov", {"032100"}},
    };
    for (const auto& [name, runs] : cases) EXPECT_EQ(profileOf(name, 30.0).numberRuns, runs) << name;
}

TEST(FileProfileTest, NumericIdentifiers) {
    // Five to nine digits make an identifier unless they form a date: 1234 is too short and
    // 1234567890 too long. 240229 is a date, but 230229 is not, since 2023 had no 29 February, and
    // so it counts as an identifier; 20241301, with a month 13, does too.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"Shot_12345.mov", true},  {"Mix_240229.mov", false},   {"Mix_230229.mov", true},
        {"Job_1234567.mov", true}, {"A_123456789.mov", true},   {"Spot_1234.mov", false},
        {"A_1234567890.mov", false}, {"Mix_20240101.mov", false}, {"Mix_20241301.mov", true},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(E::hasNumericIdentifier(profileOf(std::string("/x/") + name)), expected) << name;
}

// Positions count user-perceived characters, whatever the bytes.
TEST(FileProfileTest, CharactersNotBytes) {
    // An e with a combining accent and the single é each show as one character, so spot sits at 5
    // to 9 in both spellings although their byte counts differ.
    const FileProfile decomposed = profileOf("/x/Cafe\u0301_Spot.wav");
    const FileProfile composed = profileOf("/x/Caf\u00E9_Spot.wav");
    EXPECT_EQ(decomposed.coreTokenRanges.at("spot"), std::vector<MatchRange>{r(5, 9)});
    EXPECT_EQ(composed.coreTokenRanges.at("spot"), std::vector<MatchRange>{r(5, 9)});
    // The family is three emoji held together by joiners and counts as one character, and so does
    // the flag made of two code points. That puts Spot at 2 to 6, the flag at 7 and v2 at 9 to 11.
    const FileProfile emoji = profileOf("/x/\U0001F468\u200D\U0001F469\u200D\U0001F467_Spot_\U0001F1E9\U0001F1EA_v2.mov");
    EXPECT_EQ(emoji.coreTokenRanges.at("spot"), std::vector<MatchRange>{r(2, 6)});
    EXPECT_EQ(emoji.versionRange, r(9, 11));
    // Digits of other scripts are numbers of their value: thirty seconds.
    const FileProfile arabic = profileOf("/x/Spot\u0663\u0660s.wav");
    EXPECT_EQ(arabic.rangedTokens.size(), 3u);
    EXPECT_EQ(arabic.spotLength, "30s");
    // Marks that show nothing (direction marks, a soft hyphen) part no token
    // and stay out of its text; the ranges still count them as characters.
    const FileProfile marked = profileOf("/x/\u200FHeist\u200E_Sce\u00ADne_1C\u200F-1_pic.mov");
    EXPECT_EQ(E::tokens(marked.item.url.filename().native()),
              (std::vector<std::string>{"heist", "scene", "1", "c", "1", "pic"}));
    // The direction mark is character 0, so Heist starts at 1 and not at 0.
    EXPECT_EQ(marked.rangedTokens.front().range, r(1, 6));
    // The twin name is the same with and without the marks, and for pic and mix alike, so a mix
    // and its picture come out equal.
    EXPECT_EQ(marked.twinName, profileOf("/x/Heist_Scene_1C-1_mix.wav").twinName);
}

// No time is measured; a step whose cost grew with the square of the length would show up as a
// very slow test.
TEST(FileProfileTest, HostileNamesStayLinearAndInRange) {
    std::vector<std::string> names;
    std::string words;
    for (int i = 0; i < 2500; ++i) words += "Ab1_";
    names.push_back(words + ".wav");  // 10,000 characters, 5,000 tokens
    // Ten thousand digits before an s look like a spot length but fit no integer type, so reading
    // them must give up without an error.
    std::string digits(10000, '7');
    names.push_back(digits + "s.wav");
    std::string marks = "a";
    // All accents belong to the one letter a: a single visible character of 10,001 bytes, where
    // places by character and by byte lie far apart.
    for (int i = 0; i < 5000; ++i) marks += "\u0301";
    names.push_back("Spot_" + marks + "_2.mov");
    std::string emoji;
    for (int i = 0; i < 2000; ++i) emoji += "\U0001F468\u200D\U0001F469\u200D\U0001F467_";
    names.push_back(emoji + "v3.mov");
    // Broken UTF-8, with lone continuation bytes and a sequence cut short, around a Spot and a v2
    // that can still be read.
    names.push_back("\xC3\x28\xA0\xA1_Spot_\xE2\x82_v2.wav");
    names.push_back("....");
    names.push_back(".wav");
    names.push_back("");
    for (const std::string& name : names) {
        const FileProfile p = profileOf("/x/" + name, 30);
        // Counted on the raw name, apart from the profile, so a range that slipped into bytes
        // would exceed it for the names with accents and emoji.
        const auto length = static_cast<std::int64_t>(unicode::graphemeClusters(name).count());
        for (const auto& token : p.rangedTokens) {
            EXPECT_GE(token.range.lowerBound, 0);
            EXPECT_LE(token.range.upperBound, length);
            // The strict comparison also rules out empty tokens.
            EXPECT_LT(token.range.lowerBound, token.range.upperBound);
        }
        for (const MatchRange& range : E::attributeRanges(p)) EXPECT_LE(range.upperBound, length);
        (void)E::instancePairs(p);
        (void)FileProfile::motifSignature(p);
        (void)E::hasNumericIdentifier(p);
    }
    // These indexes rest on the order of the calls above: 4 is the name with broken bytes, 3 the
    // one with emoji. New names belong at the end.
    EXPECT_EQ(profileOf("/x/" + names[4]).version, "v2");
    EXPECT_EQ(profileOf("/x/" + names[3]).version, "v3");
}

TEST(FileProfileTest, Records) {
    // Numbers that stand for no class, here 0 and 4, give an empty result instead of an enum value
    // without a name.
    EXPECT_EQ(E::durationClass(0), std::nullopt);
    EXPECT_EQ(E::durationClass(2), E::DurationClass::withinTolerance);
    EXPECT_EQ(E::durationClass(4), std::nullopt);
    // The order of the enumerators carries meaning: a better class compares greater, so a new one
    // must be put in at its rank.
    EXPECT_LT(E::DurationClass::unknown, E::DurationClass::withinTolerance);
    EXPECT_LT(E::DurationClass::withinTolerance, E::DurationClass::exact);
    EXPECT_LT(E::VersionRelation::differs, E::VersionRelation::same);
}

}  // namespace
}  // namespace tarvello
