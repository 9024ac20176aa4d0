// Small files that expand to much when read, written by another AAF library
// (pyaaf2, beside the checkout): each answers as the model says or is
// refused with its reason, never held for minutes or answered past what the
// program reads.
#include <gtest/gtest.h>

#include <cmath>

#include "PyAAF2Fixtures.h"

namespace tarvello {
namespace {

class AAFExpansion : public testing::PyAAF2Fixtures {
protected:
    static void SetUpTestSuite() { writeWith("tests/AAFTool/expansion_fixtures.py"); }

    // Why the read of `name` was refused; empty when it was not.
    static std::string refusal(const std::string& name) {
        try {
            read(name);
        } catch (const AAFReadError& error) {
            return error.what();
        }
        return {};
    }
};

// The fixture's level curve: `points` points from 1/2 up to 1 and down again, straight
// between them or in power (the line of the squares).
double zigzag(double x, int points, bool power) {
    const double at = x * (points - 1);
    const int i = std::min(static_cast<int>(at), points - 2);
    auto level = [](int k) { return k % 2 ? 1.0 : 0.5; };
    const double t = at - i, from = level(i), to = level(i + 1);
    return power ? std::sqrt(to * to * t + from * from * (1 - t)) : from + (to - from) * t;
}

// A clip under 5 gains of 4 points and under 4 of 100, through nested
// compositions or stacked on the clip, and under 3 power curves of 100: their
// product, followed at no more points than one curve may hold and within what is
// heard, and as closely as the notice says.
TEST_F(AAFExpansion, LevelCurvesMultiplyThroughEveryLevelAsOneCurve) {
    const struct {
        const char* file;
        int levels, points;
        bool power;
    } cases[] = {{"gains-nested-5x4.aaf", 5, 4, false},
                 {"gains-nested-4x100.aaf", 4, 100, false},
                 {"gains-stacked-4x100.aaf", 4, 100, false},
                 {"gains-stacked-3x100-power.aaf", 3, 100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const AAFTimeline t = read(c.file).timeline;
        ASSERT_EQ(t.events.size(), 1u);
        ASSERT_TRUE(t.events[0].clipGainAutomation);
        const auto& curve = *t.events[0].clipGainAutomation;
        EXPECT_LE(curve.points.size(), AAFCompositionReader::controlPointLimit);
        double stray = 0;
        for (int i = 0; i <= 40000; ++i) {
            const double x = i / 40000.0;
            stray = std::max(stray, std::abs(curve.value(x) - std::pow(zigzag(x, c.points, c.power), c.levels)));
        }
        EXPECT_LT(stray, 1e-4);
        for (const auto& feature : t.unsupportedFeatures) {
            EXPECT_EQ(feature.severity, AAFUnsupportedFeature::Severity::informational) << feature.description;
            // The stray a product's notice states is the one its lines have.
            const auto within = feature.description.find(", within ");
            if (feature.id != "curve-product" || within == std::string::npos) continue;
            const double stated = std::stod(feature.description.substr(within + 9));
            EXPECT_GE(stated, stray * 0.9) << feature.description;
            EXPECT_LE(stated, stray * 2) << feature.description;
        }
    }
}

// 500 clips, each over the 500 one-frame clips of a nested composition of a long
// name: 250,000 parts, fewer than the clips an answer may count, but more bytes
// than the program reads. Refused before they are made, saying why.
TEST_F(AAFExpansion, PartsThatWouldNotFitTheAnswerAreRefusedBeforeTheyAreMade) {
    const std::string why = refusal("parts-500x500.aaf");
    EXPECT_NE(why.find("the composition's timeline would take more than 256 MB to answer, the most the program reads: it "
                       "plays at least 250000 clips"),
              std::string::npos)
        << why;
}

// 25 clips of a nest under level lines of 400 points, under a line of the nest
// around them, played 640 times: refused before they are made, naming the points
// to reduce; played twice, read, each part carrying at least the points counted.
TEST_F(AAFExpansion, LevelLinesPlayedPastWhatAnAnswerCarriesAreRefusedBeforeTheyAreMade) {
    const std::string why = refusal("lines-640.aaf");
    for (const char* said : {"the composition's timeline would take more than 256 MB to answer, the most the program reads: "
                             "it plays at least 16000 clips, which carry at least 6368000 points of level lines",
                             "fewer points on the level lines, or fewer clips under them, make it smaller"})
        EXPECT_NE(why.find(said), std::string::npos) << why;
    const AAFTimeline t = read("lines-2.aaf").timeline;
    ASSERT_EQ(t.events.size(), 50u);
    for (const auto& event : t.events) {
        ASSERT_TRUE(event.clipGainAutomation);
        EXPECT_GE(event.clipGainAutomation->points.size(), 398u);
    }
}

// Lines the count once left out: pan lines of 400 points over 25 clips of a nest, and
// level lines of 800 points whose first halves a nest around them plays, 640 times:
// refused before they are made, naming the points; twice, read, each event carrying
// at least the points that were counted for it.
TEST_F(AAFExpansion, PanLinesAndLinesPlayedInPartCountTowardsWhatAnAnswerCarries) {
    const struct {
        const char* file;
        const char* counted;
        bool pan;
        std::size_t each;
    } cases[] = {{"pan-lines", "which carry at least 6368000 points of level lines", true, 398},
                 {"part-lines", "which carry at least 6384000 points of level lines", false, 399}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string why = refusal(c.file + std::string("-640.aaf"));
        for (const char* said : {"the composition's timeline would take more than 256 MB to answer, the most the program reads: "
                                 "it plays at least 16000 clips",
                                 c.counted})
            EXPECT_NE(why.find(said), std::string::npos) << why;
        const AAFTimeline t = read(c.file + std::string("-2.aaf")).timeline;
        ASSERT_EQ(t.events.size(), 50u);
        for (const auto& event : t.events) {
            const auto& line = c.pan ? event.clipPanAutomation : event.clipGainAutomation;
            ASSERT_TRUE(line);
            EXPECT_GE(line->points.size(), c.each);
        }
    }
}

// Lines the count once left out, each played many times: a level line of 2,000 points over a
// clip of a nest of two clips, which plays over both; and lines of 1,000 points over each of
// those clips under a line of 1,001 over the nest, whose times fall between theirs, so that
// each clip carries the times of both. Refused before they are made, naming the points; played
// twice, read, each event carrying at least its share of the points counted for a play.
TEST_F(AAFExpansion, LinesOverNestsAndLinesThatMultiplyCountTowardsWhatAnAnswerCarries) {
    const struct {
        const char* file;
        int plays;
        std::uint64_t counted;
    } cases[] = {{"nest-lines", 4000, 7992000}, {"multiplied-lines", 1800, 5389200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string why = refusal(c.file + ("-" + std::to_string(c.plays)) + ".aaf");
        for (const std::string& said : {"the composition's timeline would take more than 256 MB to answer, the most the program "
                                       "reads: it plays at least " + std::to_string(2 * c.plays) + " clips",
                                       "which carry at least " + std::to_string(c.counted) + " points of level lines"})
            EXPECT_NE(why.find(said), std::string::npos) << why;
        const AAFTimeline t = read(c.file + std::string("-2.aaf")).timeline;
        ASSERT_EQ(t.events.size(), 4u);
        for (const auto& event : t.events) {
            ASSERT_TRUE(event.clipGainAutomation);
            EXPECT_GE(event.clipGainAutomation->points.size() - 2, c.counted / c.plays / 2);
        }
    }
}

// A line of 10,000 points that holds one level where a nest plays it, under a varying line of
// three over the nest, gives way to that line in the product: 1,000 clips of it are read,
// each carrying three points, not refused for the held line's points.
TEST_F(AAFExpansion, ALineHeldAtOneLevelWhereItPlaysCountsNoneOfItsPoints) {
    const AAFTimeline t = read("held-lines-1000.aaf").timeline;
    ASSERT_EQ(t.events.size(), 1000u);
    for (const auto& event : t.events) {
        ASSERT_TRUE(event.clipGainAutomation);
        ASSERT_EQ(event.clipGainAutomation->points.size(), 3u);
    }
}

// A nested scope's slot of one-frame clips played through references to it,
// one a frame (600 of 600 clips) or one every 30 (100 of 3,000): each reference
// plays the clips it covers, and no more is read or counted than they.
TEST_F(AAFExpansion, ScopeReferencesToOneLongSlotPlayTheClipsTheyCover) {
    for (const auto& [file, clips] : {std::pair{"scope-600x600.aaf", 600}, {"scope-3000x100.aaf", 3000}}) {
        SCOPED_TRACE(file);
        const AAFTimeline t = read(file).timeline;
        ASSERT_EQ(t.events.size(), static_cast<std::size_t>(clips));
        for (int i = 0; i < clips; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(t.events[i].timelineStart, AAFRational(i, 25));
            EXPECT_EQ(t.events[i].duration, AAFRational(1, 25));
            EXPECT_EQ(t.events[i].sourceStartSample, i * 1920);
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_EQ(notices(t), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tarvello
