#include <gtest/gtest.h>

#include "Tarvello/App/Records/DialogRecords.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

struct Pair {
    fs::path audioURL;
    fs::path videoURL;
};

TEST(DialogRecordsTest, PackageTitles) {
    const std::pair<const char*, const char*> cases[] = {
        {"Größe Ärger", "Groesse_Aerger"},
        {"Café  -- Noir!", "Cafe_Noir"},
        {"  __Trailer v2__ ", "Trailer_v2"},
        {"ＦＵＬＬ　ｗｉｄｔｈ", "FULL_width"},
        {"片名", "Untitled"},
        {"a片b", "ab"},
        {"", "Untitled"},
        {"Reel_1.final", "Reel_1_final"},
    };
    for (const auto& [name, title] : cases) EXPECT_EQ(dcpSafeTitle(name), title) << name;
}

TEST(DialogRecordsTest, DCPItemsAreFreshAndLateResultsLandOnlyInTheirOwn) {
    using Item = DCPDialogItem;
    const Item first = Item::make("/v/Größe 2.mov", "/t/mix.wav", VadeziLayout::sevenOne,
                                  {{VadeziChannel::left, "/a/L.wav"}}, DCPCompatibility::maximumCompatibility);
    EXPECT_EQ(first.title, "Groesse_2");
    EXPECT_FALSE(first.preflight);
    EXPECT_TRUE(first.nachgereichteWarnungen.empty());
    EXPECT_FALSE(first.id.isNull());
    const Item second = Item::make("/v/Größe 2.mov", "/t/mix.wav", VadeziLayout::sevenOne, {},
                                   DCPCompatibility::maximumCompatibility);
    EXPECT_NE(first.id, second.id);

    EXPECT_TRUE(takesLateResult(first, first.id, true));
    EXPECT_FALSE(takesLateResult(second, first.id, true));
    EXPECT_FALSE(takesLateResult(first, first.id, false));
    EXPECT_FALSE(takesLateResult(std::nullopt, first.id, true));
}

TEST(DialogRecordsTest, LengthEntryTakesTheNameAndA25FpsStandIn) {
    using Entry = DeduzEzuruLengthEntry<Pair>;
    const Pair pair{"/a/mix.wav", "/v/Spot 30.mov"};
    const auto entry = Entry::make(pair, 30.5, 30.0, std::nullopt, LengthMismatchKind::longer);
    EXPECT_EQ(entry.videoName, "Spot 30.mov");
    EXPECT_EQ(entry.videoFrameRate, 25);
    EXPECT_EQ(entry.kind, LengthMismatchKind::longer);
    EXPECT_EQ(Entry::make(pair, 1, 1, 0.0, LengthMismatchKind::shorter).videoFrameRate, 25);
    EXPECT_EQ(Entry::make(pair, 1, 1, 23.976, LengthMismatchKind::shorter).videoFrameRate, 23.976);
}

TEST(DialogRecordsTest, BlackLeadWarnings) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    const auto at25 = BlackLeadWarning::make("/v/Spot.mov", 12, 25, english);
    EXPECT_EQ(at25, (BlackLeadWarning{"Spot.mov", 12, "0.48"}));
    EXPECT_EQ(BlackLeadWarning::make("/v/Spot.mov", 12, 25, german).seconds, "0,48");
    EXPECT_EQ(BlackLeadWarning::make("/v/Spot.mov", 3, 0, english).seconds, "3.00");
    // Same picture and frames, another rate: another text, another warning.
    EXPECT_NE(at25, BlackLeadWarning::make("/v/Spot.mov", 12, 24, english));
    EXPECT_NE(at25, BlackLeadWarning::make("/v/Spot.mov", 12, 25, german));

    struct Case {
        bool pending;
        std::int64_t frames, threshold;
        bool due;
    } cases[] = {
        {false, 5, 5, true}, {false, 4, 5, false}, {true, 50, 5, false},
        {false, 1, 0, true}, {false, 0, 0, false}, {false, 1, -3, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BlackLeadWarning::isDue(c.pending, c.frames, c.threshold), c.due) << c.frames << "/" << c.threshold;
}

}  // namespace
}  // namespace tarvello
