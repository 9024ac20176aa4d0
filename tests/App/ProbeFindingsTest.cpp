#include <gtest/gtest.h>

#include "Tarvello/App/Records/ProbeFindings.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct FindingPair {
    fs::path audioURL;
    fs::path videoURL;
    friend bool operator==(const FindingPair&, const FindingPair&) = default;
};

TEST(ProbeFindingsTest, BlackRunsBecomeSeconds) {
    struct Case {
        std::optional<BlackLeadInResult> run;
        double seconds;
    } cases[] = {
        {std::nullopt, 0},         {BlackLeadInResult{0, 25, true}, 0.04},  {BlackLeadInResult{50, 25, false}, 2},
        {BlackLeadInResult{3, 0.5, false}, 3}, {BlackLeadInResult{2, 0, true}, 3},
        {BlackLeadInResult{4, std::nan(""), false}, 4},
        // Frames whose own times were read last as long as those say, whatever the rate.
        {BlackLeadInResult{15, 25.6, false, 1.0}, 1.0}, {BlackLeadInResult{15, 25, true, 0.5}, 0.54},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(blackSeconds(c.run), c.seconds);
}

TEST(ProbeFindingsTest, LeadInFindingApplication) {
    LeadInBefund found{"/v/a.mov", true, BlackLeadInResult{12, 24, false}, BlackLeadInResult{0, 24, true}, true,
                       std::nullopt, false};
    auto applied = leadInApplication(found, true, true, true);
    EXPECT_TRUE(applied.current);
    EXPECT_TRUE(applied.storesFindings);
    EXPECT_EQ(applied.trims, (EdgeTrims{0.5, 1.0 / 24}));
    EXPECT_TRUE(applied.checksBlackLead);
    EXPECT_FALSE(leadInApplication(found, true, true, false).checksBlackLead);

    // A run of 0 frames, even saturated, needs no check.
    found.head = BlackLeadInResult{0, 24, true};
    EXPECT_FALSE(leadInApplication(found, true, true, true).checksBlackLead);

    // Skipped or no longer listed: only the bookkeeping; after a reset not even that.
    applied = leadInApplication(LeadInBefund::skipped("/v/a.mov"), true, true, true);
    EXPECT_TRUE(applied.current);
    EXPECT_FALSE(applied.storesFindings);
    EXPECT_FALSE(leadInApplication(found, true, false, true).storesFindings);
    EXPECT_FALSE(leadInApplication(found, false, true, true).current);
    EXPECT_FALSE(leadInApplication(found, false, true, true).storesFindings);

    EXPECT_EQ(lowerAnalysisCount(2), 1);
    EXPECT_EQ(lowerAnalysisCount(0), 0);
}

TEST(ProbeFindingsTest, EdgeFindingApplication) {
    const EdgeBefund trimmed{"/a.wav", EdgeTrims{0.2, 0.3}};
    const EdgeBefund empty{"/a.wav", std::nullopt};
    EXPECT_EQ(edgeApplication(trimmed, true, false, true, true).storesTrims, (EdgeTrims{0.2, 0.3}));
    EXPECT_FALSE(edgeApplication(trimmed, true, false, false, false).storesTrims);
    EXPECT_TRUE(edgeApplication(empty, true, false, true, false).marksUnsuccessful);
    EXPECT_FALSE(edgeApplication(empty, true, true, true, false).marksUnsuccessful);
    EXPECT_FALSE(edgeApplication(empty, true, false, true, true).marksUnsuccessful);
    EXPECT_FALSE(edgeApplication(empty, true, false, false, false).marksUnsuccessful);
    const auto stale = edgeApplication(trimmed, false, false, true, false);
    EXPECT_FALSE(stale.current);
    EXPECT_FALSE(stale.storesTrims);
}

TEST(ProbeFindingsTest, LossesRelinkOnlyToNewPlacesAndCarryTheirBookmark) {
    const std::set<fs::path> inputs{"/m/a.mov", "/m/b.mov"};
    EXPECT_TRUE(relinksLoss({"/m/a.mov", "/n/a.mov", std::nullopt}, inputs));
    EXPECT_FALSE(relinksLoss({"/m/a.mov", "/m/b.mov", std::nullopt}, inputs));
    EXPECT_FALSE(relinksLoss({"/m/a.mov", std::nullopt, Bytes{1}}, inputs));

    std::map<fs::path, Bytes> bookmarks{{"/m/a.mov", {1}}, {"/m/b.mov", {2}}};
    moveBookmark(bookmarks, {"/m/a.mov", "/n/a.mov", std::nullopt});
    EXPECT_EQ(bookmarks, (std::map<fs::path, Bytes>{{"/n/a.mov", {1}}, {"/m/b.mov", {2}}}));
    moveBookmark(bookmarks, {"/m/b.mov", "/n/b.mov", Bytes{9}});
    EXPECT_EQ(bookmarks, (std::map<fs::path, Bytes>{{"/n/a.mov", {1}}, {"/n/b.mov", {9}}}));
}

TEST(ProbeFindingsTest, SnapshotsChooseTheirContainerAndGroupByAudio) {
    using Kind = AudioConversionPlan::Codec::Kind;
    auto plan = [](Kind kind) {
        AudioConversionPlan p;
        p.codec.kind = kind;
        return std::optional(p);
    };
    EXPECT_EQ(snapshotContainerFormat(std::nullopt), AudioFormatOption::keepOriginal);
    EXPECT_EQ(snapshotContainerFormat(plan(Kind::pcm)), AudioFormatOption::wav);
    for (Kind kind : {Kind::flac, Kind::aac, Kind::mp3, Kind::opus, Kind::g711uLaw})
        EXPECT_EQ(snapshotContainerFormat(plan(kind)), AudioFormatOption::m4a);

    using Snapshot = DeduzEzuruPairJobSnapshot<FindingPair>;
    const std::vector<Snapshot> started{
        Snapshot::make({"/a/1.wav", "/v/x.mov"}, plan(Kind::flac), std::nullopt, {"/a/fx.wav"}, false, std::nullopt),
        Snapshot::make({"/a/2.wav", "/v/x.mov"}, std::nullopt, LengthResolution::extendWithBlack(), {}, true, "v2"),
        Snapshot::make({"/a/1.wav", "/v/y.mov"}, plan(Kind::pcm), std::nullopt, {}, false, std::nullopt),
    };
    EXPECT_EQ(started[0].containerFormat, AudioFormatOption::m4a);
    const auto groups = snapshotsByAudio(started);
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups.at("/a/1.wav").size(), 2u);
    EXPECT_EQ(groups.at("/a/1.wav")[0].pair.videoURL, "/v/x.mov");
    EXPECT_EQ(groups.at("/a/1.wav")[1].pair.videoURL, "/v/y.mov");
    EXPECT_EQ(groups.at("/a/2.wav")[0].versionAutomationAudioVersion, "v2");
}

}  // namespace
}  // namespace tarvello
