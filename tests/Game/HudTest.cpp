/*
 * Checks the numbers and texts the race display is built from, without drawing anything. Plain
 * functions turn seconds, speeds and window sizes into labels, opacities, angles and positions,
 * and are tested at their limits and with non-finite input. Status texts and the lap panel are
 * derived from a simulation whose fields the tests set directly. Tests that depend on wording use
 * a fixture that fixes the language first, and compare with the localisation table instead of
 * literal sentences where they can.
 */
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "Game/SimulationFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Game/VortaneHud.h"

namespace tarvello::testing {
namespace {

using namespace VortaneHud;

// The language is set before the test body runs, so texts loaded inside it do not depend on the
// machine's settings.
struct VortaneHudEnglishTest : ::testing::Test {
    void SetUp() override { setLanguageOverride("en"); }
};

TEST(VortaneHudTest, LapTimesRoundToMillisecondsAndNeverWrapIntoHours) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Rounding to whole milliseconds has to come before the split into minutes and seconds:
    // 59.9996 becomes 60000 ms and so 1:00.000, where a later rounding would show 0:60.000.
    // Minutes simply go on past 59. Negative, non-finite and unrepresentably large times share one
    // dashed placeholder.
    for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
             {83.4567, "1:23.457"}, {0, "0:00.000"}, {59.9996, "1:00.000"}, {3599.9994, "59:59.999"},
             {3600, "60:00.000"}, {0.0005, "0:00.001"}, {-0.001, "\u2014:\u2014.---"}, {nan, "\u2014:\u2014.---"},
             {inf, "\u2014:\u2014.---"}, {1e300, "\u2014:\u2014.---"}})
        EXPECT_EQ(formatLapTime(seconds), text) << seconds;
}

TEST(VortaneHudTest, SpeedUnitFollowsTheMeasurementSystem) {
    // The first value converts metres per second to the shown unit. The last three are the dial's
    // full scale, its tick step and its major tick step.
    EXPECT_EQ(VortaneSpeedUnit::forImperial(true), (VortaneSpeedUnit{2.23694, "mph", 240, 20, 40}));
    EXPECT_EQ(VortaneSpeedUnit::forImperial(false), (VortaneSpeedUnit{3.6, "km/h", 360, 20, 60}));
}

TEST(VortaneHudTest, WordMarkAndControlsHintFade) {
    EXPECT_DOUBLE_EQ(titleWordMarkOpacity(2), 1);
    EXPECT_DOUBLE_EQ(titleWordMarkOpacity(2.5), 0.5);
    // A straight fade from 1 at 2 s to 0 at 3 s would leave 0.0005 here; such a remainder must
    // become exactly 0.
    EXPECT_EQ(titleWordMarkOpacity(2.9995), 0);
    EXPECT_DOUBLE_EQ(titleWordMarkSize(400), 52);
    EXPECT_DOUBLE_EQ(titleWordMarkSize(1000), 88);
    // 63 is 0.105 of 600. The same share of 400 and 1000 would be 42 and 105, which the limits 52
    // and 88 replace.
    EXPECT_DOUBLE_EQ(titleWordMarkSize(600), 63);
    EXPECT_DOUBLE_EQ(controlsHintOpacity(5.9), 1);
    // Halfway through a fade from 6.0 to 7.2 s.
    EXPECT_NEAR(controlsHintOpacity(6.6), 0.5, 1e-12);
    EXPECT_EQ(controlsHintOpacity(7.2), 0);
}

TEST(VortaneHudTest, IntegerReadoutsRoundHalfAwayAndRefuseWhatDoesNotFit) {
    EXPECT_EQ(roundedReadout(2.5), 3);
    EXPECT_EQ(roundedReadout(-2.5), -3);
    EXPECT_EQ(roundedReadout(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(roundedReadout(std::numeric_limits<double>::infinity()), std::nullopt);
    // Larger than a signed 64-bit integer can hold (about 9.22e18), so converting it would be
    // undefined; the result is empty instead.
    EXPECT_EQ(roundedReadout(1e19), std::nullopt);
}

TEST_F(VortaneHudEnglishTest, StatusTextsFollowTheGameState) {
    const auto texts = VortaneHudTexts::load();
    const auto unit = VortaneSpeedUnit::forImperial(false);
    // This one simulation is changed step by step down to the end of the test, so later checks
    // rely on fields set earlier and the blocks cannot be reordered freely.
    auto sim = makeSimulation(builtInTrack());
    sim.energy = 72.5;
    // The charge is a fraction shown as a percentage: 0.505 is 50.5 and rounds up to 51.
    sim.boostCharge = 0.505;
    auto s = statusTexts(sim, std::nullopt, false, unit, texts);
    EXPECT_EQ(s.energy, formatLocalized(localized("vortane.energy"), {std::int64_t{73}}));
    EXPECT_EQ(s.boost, formatLocalized(localized("vortane.boost"), {std::int64_t{51}}));
    EXPECT_EQ(s.flightMode, "") << "cruise off and not drifting";
    EXPECT_FALSE(s.cruiseTarget);
    EXPECT_FALSE(s.endBanner);
    EXPECT_FALSE(s.demoBanner);

    // Non-finite readouts show dashes in the integer's place.
    sim.energy = std::numeric_limits<double>::quiet_NaN();
    sim.boostCharge = std::numeric_limits<double>::infinity();
    s = statusTexts(sim, 40.0, true, unit, texts);
    EXPECT_NE(s.energy.find("--"), std::string::npos) << s.energy;
    EXPECT_NE(s.boost.find("--"), std::string::npos) << s.boost;
    EXPECT_EQ(s.flightMode, localized("vortane.flight.cruise"));
    ASSERT_TRUE(s.cruiseTarget);
    // The cruise target is passed in metres per second: 40 * 3.6 = 144.
    EXPECT_NE(s.cruiseTarget->find("144 km/h"), std::string::npos) << *s.cruiseTarget;
    EXPECT_TRUE(s.demoBanner);
    sim.drifting = true;
    EXPECT_EQ(statusTexts(sim, 40.0, false, unit, texts).flightMode, localized("vortane.flight.drift")) << "drift wins";

    // Objective: drones, then the reactor rounded up and never below 0, then the exit.
    ASSERT_GT(sim.aliveEnemyCount(), 0);
    EXPECT_EQ(statusTexts(sim, {}, false, unit, texts).objective, localizedFormat("vortane.drones", {sim.aliveEnemyCount()}));
    // With no health left the drones stop counting as alive, which moves the objective on to the
    // reactor.
    for (auto& e : sim.enemies) e.health = 0;
    sim.reactorHealth = 3.2;
    EXPECT_EQ(statusTexts(sim, {}, false, unit, texts).objective, localizedFormat("vortane.reactor", {std::int64_t{4}}));
    sim.reactorHealth = -2;
    EXPECT_EQ(statusTexts(sim, {}, false, unit, texts).objective, localizedFormat("vortane.reactor", {std::int64_t{0}}));
    sim.reactorDestroyed = true;
    EXPECT_EQ(statusTexts(sim, {}, false, unit, texts).objective, localized("vortane.exit"));

    // Countdown below 9.5, rolling start otherwise.
    sim.raceStarted = false;
    // The limit itself is excluded: 9.49 still shows the countdown, while 9.5 shows the distance
    // to the start line.
    sim.countdownSeconds = 9.49;
    EXPECT_EQ(*statusTexts(sim, {}, false, unit, texts).countdown, texts.format("vortane.hud.countdown", {9.49}));
    sim.countdownSeconds = 9.5;
    sim.distanceToStartLine = 42;
    EXPECT_EQ(*statusTexts(sim, {}, false, unit, texts).countdown, texts.format("vortane.hud.rolling", {42.0}));
    sim.raceStarted = true;
    EXPECT_FALSE(statusTexts(sim, {}, false, unit, texts).countdown);

    // End banner: complete wins over destroyed.
    sim.gameOver = true;
    EXPECT_EQ(*statusTexts(sim, {}, false, unit, texts).endBanner, localized("vortane.destroyed"));
    sim.escaped = true;
    EXPECT_EQ(*statusTexts(sim, {}, false, unit, texts).endBanner, localized("vortane.complete"));
    sim.gameOver = false;
    EXPECT_EQ(*statusTexts(sim, {}, false, unit, texts).endBanner, localized("vortane.complete"));
    // Escaping also overrides the exit objective, although the reactor is still marked as
    // destroyed.
    EXPECT_EQ(statusTexts(sim, {}, false, unit, texts).objective, localized("vortane.complete"));
}

TEST(VortaneHudTest, SpeedDialScaleAndTicks) {
    const double deg = std::numbers::pi / 180;
    EXPECT_NEAR(dialAngle(0, 360), 225 * deg, 1e-12);
    // The needle sweeps 270 degrees clockwise from 225 to -45, so half of full scale is 225 - 135
    // = 90, straight up.
    EXPECT_NEAR(dialAngle(180, 360), 90 * deg, 1e-12);
    EXPECT_NEAR(dialAngle(1000, 360), -45 * deg, 1e-12) << "pinned at the lower right";
    // Not a number rests at the zero mark, so the needle has a valid angle whatever the speed is.
    EXPECT_NEAR(dialAngle(std::numeric_limits<double>::quiet_NaN(), 360), 225 * deg, 1e-12);
    const auto ticks = dialTicks(VortaneSpeedUnit::forImperial(false));
    // Steps of 20 from 0 to 360 with both ends included: 18 + 1.
    ASSERT_EQ(ticks.size(), 19u);
    std::vector<double> majors;
    for (const auto& t : ticks)
        if (t.major) majors.push_back(t.value);
    EXPECT_EQ(majors, (std::vector<double>{0, 60, 120, 180, 240, 300, 360}));
    EXPECT_EQ(dialTicks(VortaneSpeedUnit::forImperial(true)).size(), 13u);
    // A step of 0 would never advance towards full scale.
    EXPECT_TRUE(dialTicks({3.6, "km/h", 360, 0, 60}).empty()) << "no tick step, no ticks";
    EXPECT_EQ(dialArcValues(0, 10, 360).size(), 7u) << "at least six segments";
    const auto full = dialArcValues(0, 360, 360);
    // 54 segments over 270 degrees make 5 degrees each. The short arc above covers only 7.5
    // degrees and would get two at that size, hence the minimum of six.
    EXPECT_EQ(full.size(), 55u);
    EXPECT_DOUBLE_EQ(full.back(), 360);
}

TEST(VortaneHudTest, MiniMapSideAndNearestRing) {
    EXPECT_DOUBLE_EQ(miniMapSide(600), 120);
    EXPECT_DOUBLE_EQ(miniMapSide(1200), 190);
    // 0.18 of 900. The same share of 600 is 108 and of 1200 is 216, which the limits 120 and 190
    // replace.
    EXPECT_DOUBLE_EQ(miniMapSide(900), 162);
    std::vector<VortaneRouteRing> rings(5);
    for (std::size_t i = 0; i < rings.size(); ++i) rings[i].center = {10.0 * static_cast<double>(i), 0, 0};
    rings[4].center = rings[3].center;
    // Rings 3 and 4 both sit at x = 30, 1 away from the point; a later ring must be strictly
    // nearer to win.
    EXPECT_EQ(nearestRingIndex(rings, {31, 0, 0}), 3) << "the first of equals";
    EXPECT_EQ(nearestRingIndex(rings, {-5, 0, 0}), 0);
    // Without rings there is no valid index, so callers have to check for -1 before using the
    // result.
    EXPECT_EQ(nearestRingIndex({}, {0, 0, 0}), -1);
}

TEST(VortaneHudTest, LapPanelTakesTheBetterBestLapAndShowsSectorChips) {
    auto sim = makeSimulation(builtInTrack());
    sim.bestRaceTime = 60.9;
    // The smaller of the simulation's own best and the one passed in wins, and either may be
    // absent.
    EXPECT_EQ(*VortaneLapPanelData::from(sim, 61.2).bestLap, 60.9);
    EXPECT_EQ(*VortaneLapPanelData::from(sim, 59.0).bestLap, 59.0);
    sim.bestRaceTime.reset();
    EXPECT_EQ(*VortaneLapPanelData::from(sim, 61.2).bestLap, 61.2);
    EXPECT_FALSE(VortaneLapPanelData::from(sim, std::nullopt).bestLap);
    // Boundaries lie between sectors, so three of them would make four sectors.
    EXPECT_EQ(VortaneLapPanelData::from(sim, {}).sectorCount,
              static_cast<std::int64_t>(sim.trackSnapshot->sectorBoundaryRings.size()) + 1);

    VortaneLapPanelData data;
    data.sectorCount = 4;
    // Three of four sectors are driven and only two have a best time, so each kind of chip
    // appears: a difference, a bare time, and a sector still to come.
    data.sectorTimes = {12.5, 13.0, 9.25};
    data.bestLapSectorTimes = {12.5, 12.75};
    const auto chips = sectorChips(data);
    ASSERT_EQ(chips.size(), 4u);
    using Tone = SectorChip::Tone;
    EXPECT_EQ(chips[0].label, "+0.00");
    EXPECT_EQ(chips[0].tone, Tone::gain) << "as fast as the best is a gain";
    // 13.0 - 12.75 = 0.25 slower than the best lap's sector.
    EXPECT_EQ(chips[1].label, "+0.25");
    EXPECT_EQ(chips[1].tone, Tone::loss);
    // There is no best time to compare with, so the time itself is shown with one decimal. 9.25 is
    // an exact tie in binary and goes to the even digit, 9.2.
    EXPECT_EQ(chips[2].label, "9.2");
    EXPECT_EQ(chips[2].tone, Tone::time);
    EXPECT_EQ(chips[3].label, "S4");
    EXPECT_EQ(chips[3].tone, Tone::pending);
    data.sectorCount = 1;
    data.sectorTimes.clear();
    EXPECT_EQ(sectorChips(data).size(), 1u) << "a track without boundaries has one chip";
}

TEST(VortaneHudTest, LapPanelLinesAndChipsBelowTheMap) {
    VortaneLapPanelData data;
    // 120 is the map's side and 300 the height from which the panel's lines are stacked: the time
    // line follows 12 below it.
    auto layout = lapPanelLayout(data, 120, 300);
    EXPECT_EQ(layout.timeY, 312);
    EXPECT_EQ(layout.chipY, 312 + 16) << "before the start: the no-lap line";
    EXPECT_FALSE(layout.recordY);
    EXPECT_EQ(layout.chipWidth, 125) << "one chip as wide as the map plus 5";
    EXPECT_EQ(layout.chipX(0, 700), 696);
    data.raceStarted = true;
    data.bestLap = 60.9;
    data.sectorCount = 4;
    layout = lapPanelLayout(data, 120, 300);
    EXPECT_EQ(*layout.recordY, 312 + 21);
    // The record line takes a row of its own and pushes the chips 14 further down than the line
    // itself.
    EXPECT_EQ(layout.chipY, 312 + 21 + 14);
    EXPECT_EQ(layout.chipPitch, 32);
    // Three pitches of 32 from the first chip, which starts 4 to the left of the given x.
    EXPECT_EQ(layout.chipX(3, 700), 696 + 96);
}

TEST_F(VortaneHudEnglishTest, HelpContentAndItsPlainText) {
    const auto sections = makeHelpSections();
    ASSERT_EQ(sections.size(), 6u);
    std::vector<std::size_t> rows;
    for (const auto& s : sections) rows.push_back(s.rows.size());
    EXPECT_EQ(rows, (std::vector<std::size_t>{7, 3, 2, 2, 2, 4}));
    EXPECT_EQ(sections[0].title, localized("vortane.help.section.flight"));
    EXPECT_EQ(sections[0].rows[3].keys, (std::vector<std::string>{"\u2191", "\u2193"}));
    EXPECT_EQ(sections[0].rows[6].keys, (std::vector<std::string>{localized("vortane.help.key.mouse")}));
    EXPECT_TRUE(sections[3].rows[0].symbol);
    EXPECT_FALSE(sections[5].rows[3].symbol);
    EXPECT_EQ(sections[5].rows[3].keys, (std::vector<std::string>{"esc"}));
    // A key without a table entry comes back as the key itself, so a text beginning with
    // "vortane." would reveal a missing translation.
    for (const auto& s : sections)
        for (const auto& r : s.rows) EXPECT_EQ(r.text.rfind("vortane.", 0), std::string::npos) << "every text is in the table";

    const std::string plain = helpAccessibilityText();
    const std::string firstLine = plain.substr(0, plain.find('\n'));
    // rfind with position 0 tests only for a prefix. Keys are joined with " / ", a dash leads to
    // the row's text, and a full stop separates the rows.
    EXPECT_EQ(firstLine.rfind(helpSections()[0].title + ": W / S \u2013 " + helpSections()[0].rows[0].text + ". A / D", 0), 0u)
        << firstLine;
    // Each of the six sections ends its line, and the paused text follows as the seventh without a
    // line break.
    EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 6);
    EXPECT_TRUE(plain.ends_with("\n" + helpPausedText()));
}

TEST(VortaneHudTest, EveryTextHasEnglishAndGerman) {
    for (const auto language : {"en", "de"}) {
        // The language is passed explicitly, so both tables are checked whatever override is
        // active.
        for (const char* key : {"vortane.controls", "vortane.mouse", "vortane.flight.keys", "vortane.flight.reverse",
                                "vortane.complete", "vortane.destroyed", "vortane.drones", "vortane.reactor",
                                "vortane.exit", "vortane.restart", "vortane.help.title", "vortane.help.paused",
                                "vortane.energy", "vortane.hud.lap", "vortane.hud.record", "vortane.demo.banner"})
            EXPECT_NE(localized(key, language), key) << language << " " << key;
    }
}

}  // namespace
}  // namespace tarvello::testing
