#include <gtest/gtest.h>

#include "GameView/GameCoreFixture.h"
#include "GameView/RecordsFixture.h"
#include "Platform/Localization/Localization.h"

namespace tarvello::testing {
namespace {

// Closes one lap of sectors at the given times; contacts and overspeed frames per sector.
void flyCoachLap(VortaneGameCore& core, const std::vector<double>& sectors, const std::vector<int>& contacts = {},
                 const std::vector<int>& overspeed = {}) {
    double t = 0;
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        core.coachSectorContacts = i < contacts.size() ? contacts[i] : 0;
        core.coachSectorFrames = 100;
        core.coachSectorOverspeed = i < overspeed.size() ? overspeed[i] : 0;
        t += sectors[i];
        core.closeCoachSector(i + 1 == sectors.size(), t);
    }
    core.coachSectorStart = 0;
}

std::string sectorText(std::int64_t sector, double loss, const char* cause) {
    return formatLocalized(localized("vortane.coach.sector"), {sector, loss, localized(cause)});
}

TEST(VortaneLapCoach, NamesTheSectorThatLostMostAndItsCause) {
    GameCoreRig rig;
    LayoutRecords records;
    VortaneGameCore& core = *rig.core;
    core.simulation.lastLapWasRecordEligible = true;
    flyCoachLap(core, {20, 30, 40});
    EXPECT_EQ(core.coachingText, localized("vortane.coach.reference"));
    EXPECT_DOUBLE_EQ(core.coachingExpiry, rig.clock + 5);
    EXPECT_EQ(VortaneGameCore::storedBestSectors(records.layout), (std::vector<double>{20, 30, 40}));

    struct Case {
        std::vector<double> sectors;
        std::vector<int> contacts;
        std::vector<int> overspeed;
        std::string text;
    };
    const std::vector<Case> cases{
        {{20.15, 30.1, 40}, {}, {}, localized("vortane.coach.clean")},
        {{20.5, 30.5, 40}, {}, {}, sectorText(1, 0.5, "vortane.coach.speed")},
        {{20, 30.2, 40.5}, {0, 0, 1}, {0, 0, 90}, sectorText(3, 0.5, "vortane.coach.contact")},
        {{20, 30.4, 40}, {}, {0, 26, 0}, sectorText(2, 0.4, "vortane.coach.brake")},
        {{20, 30.4, 40}, {}, {0, 25, 0}, sectorText(2, 0.4, "vortane.coach.speed")},
    };
    for (const Case& c : cases) {
        flyCoachLap(core, c.sectors, c.contacts, c.overspeed);
        EXPECT_EQ(core.coachingText, c.text);
        EXPECT_DOUBLE_EQ(core.coachingExpiry, rig.clock + 6);
        EXPECT_TRUE(core.coachTimes.empty() && core.coachContacts.empty() && core.coachOverspeedShare.empty());
    }
    // The best of every sector over all eligible laps is kept.
    EXPECT_EQ(VortaneGameCore::storedBestSectors(records.layout), (std::vector<double>{20, 30, 40}));
    flyCoachLap(core, {19, 31, 39.5});
    EXPECT_EQ(VortaneGameCore::storedBestSectors(records.layout), (std::vector<double>{19, 30, 39.5}));
    EXPECT_EQ(core.coachBest[records.layout], (std::vector<double>{19, 30, 39.5}));

    // Not eligible: compared, but nothing is stored.
    core.simulation.lastLapWasRecordEligible = false;
    flyCoachLap(core, {18, 29, 38});
    EXPECT_EQ(VortaneGameCore::storedBestSectors(records.layout), (std::vector<double>{19, 30, 39.5}));
    // Another sector count is no comparable best: the reference text, and nothing stored when not eligible.
    flyCoachLap(core, {18, 29});
    EXPECT_EQ(core.coachingText, localized("vortane.coach.reference"));
    EXPECT_EQ(VortaneGameCore::storedBestSectors(records.layout), (std::vector<double>{19, 30, 39.5}));
}

TEST(VortaneLapCoach, SectorsAreTimedFromTheSimulationAndContactsCountOnTheirLeadingEdge) {
    GameCoreRig rig;
    LayoutRecords records;
    VortaneGameCore& core = *rig.core;
    VortaneSimulation& sim = core.simulation;
    core.updateLapCoach();
    EXPECT_EQ(core.coachSectorFrames, 0);  // before the start nothing is watched
    sim.raceStarted = true;
    for (const double impact : {0.0, 0.2, 0.3, 0.0, 0.06, 0.05, 0.2})
        (sim.wallImpact = impact, core.updateLapCoach());
    EXPECT_EQ(core.coachSectorContacts, 3);
    sim.raceTime = 12;
    sim.nextRaceCheckpoint = 1;
    core.updateLapCoach();
    ASSERT_EQ(core.coachTimes, (std::vector<double>{12}));
    EXPECT_EQ(core.coachContacts, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(core.coachSectorContacts, 0);

    // A boundary before the sector's start gives 0.
    core.closeCoachSector(false, 5);
    EXPECT_EQ(core.coachTimes.back(), 0);

    // The lap ends: last sector closed with the lap time, the best lap recorded.
    sim.lastLapWasRecordEligible = true;
    sim.lapsCompleted = 1;
    sim.lastLapTime = 25;
    core.updateLapCoach();
    EXPECT_EQ(core.coachLapCount, 1);
    EXPECT_EQ(core.coachCheckpoint, 0);
    EXPECT_EQ(core.coachSectorStart, 0);
    EXPECT_EQ(core.storedBestLap(), 25);
    EXPECT_EQ(VortaneGameCore::storedBestSectors(records.layout), (std::vector<double>{12, 0, 20}));
    // A restart (fewer laps than the coach saw) starts the coach over.
    core.coachTimes = {1};
    sim.lapsCompleted = 0;
    sim.nextRaceCheckpoint = 0;
    core.updateLapCoach();
    EXPECT_EQ(core.coachLapCount, 0);
    EXPECT_TRUE(core.coachTimes.empty());
}

VortaneRacingLine straightLine(int points, double spacing = 10) {
    VortaneRacingLine line;
    for (int i = 0; i < points; ++i) {
        VortaneRacingLine::Point p;
        p.position = {0, 0, spacing * i};
        p.cornerSpeed = 20;
        line.points.push_back(p);
        line.arcLength.push_back(spacing * i);
    }
    line.length = spacing * points;
    return line;
}

TEST(VortaneLapCoach, NearestLinePointSearchesAWindowThenEverything) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    core.simulation.position = {0, 0, 50};
    core.lastNearestLineIndex = 0;
    core.updateNearestLineIndex(straightLine(8));
    EXPECT_EQ(core.lastNearestLineIndex, 0);
    const auto line = straightLine(200);
    core.updateNearestLineIndex(line);
    EXPECT_EQ(core.lastNearestLineIndex, 5);
    // Far outside the window (more than 60 away): the whole line is searched.
    core.simulation.position = {0, 0, 1500};
    core.updateNearestLineIndex(line);
    EXPECT_EQ(core.lastNearestLineIndex, 150);
}

TEST(VortaneLapCoach, ABrakeGatePassesOnlyWhenTheDistanceWrapsOverTheLineEnd) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    const auto line = straightLine(100);  // length 1000
    core.simulation.velocity = {0, 0, 10};
    EXPECT_EQ(core.advanceBrakeGate(line, 10, 0), 10);
    EXPECT_EQ(core.lastGateArcDistance, 100);
    // A new candidate does not replace the active gate.
    EXPECT_EQ(core.advanceBrakeGate(line, 40, 5), 10);
    EXPECT_EQ(core.advanceBrakeGate(line, 40, 9), 10);
    EXPECT_EQ(core.lastGateArcDistance, 10);
    EXPECT_EQ(core.advanceBrakeGate(line, 40, 10), 10);  // 0 ahead: not wrapped, not passed
    EXPECT_TRUE(rig.haptics.empty());
    // Past the gate, the forward distance wraps to nearly the whole line: passed at 10 <= 20 * 1.08.
    EXPECT_EQ(core.advanceBrakeGate(line, 40, 11), 40);
    EXPECT_EQ(rig.haptics, (std::vector<bool>{true}));
    EXPECT_EQ(core.activeBrakeGate, 40);
    // Too fast at the next gate: the generic pattern twice.
    core.advanceBrakeGate(line, std::nullopt, 39);
    core.simulation.velocity = {0, 0, 30};
    EXPECT_EQ(core.advanceBrakeGate(line, std::nullopt, 41), std::nullopt);
    EXPECT_EQ(rig.haptics, (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(core.activeBrakeGate);
    // With no candidate, a gate more than 26 ahead is dropped.
    EXPECT_EQ(core.advanceBrakeGate(line, 70, 60), 70);
    EXPECT_EQ(core.advanceBrakeGate(line, std::nullopt, 60), std::nullopt);
    EXPECT_FALSE(core.activeBrakeGate);
    EXPECT_FALSE(core.lastGateArcDistance);
}

}  // namespace
}  // namespace tarvello::testing
