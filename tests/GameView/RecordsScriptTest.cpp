#include <gtest/gtest.h>

#include "Game/LapScript.h"
#include "GameView/GameCoreFixture.h"
#include "GameView/RecordsFixture.h"
#include "Platform/Localization/Localization.h"
#include "support/MediaFixtures.h"

namespace tarvello::testing {
namespace {

// A stored value as another process sees it: read with the sqlite3 tool from the store's file.
std::optional<DefaultsValue> storedInFile(const std::string& key) {
    const auto file = Defaults::storageDirectory() / (TarvelloTestEnvironment::testSuiteName() + ".sqlite");
    std::string quoted;
    for (const char c : key) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    const auto run = runTool({"/usr/bin/sqlite3", file.string(), "SELECT value FROM kv WHERE key = '" + quoted + "';"},
                             std::chrono::seconds(20));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::string text = run.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return decodeDefaultsValue(text);
}

// The frame loop's part after each step: the lap coach, then the ghost.
void flyScriptedLap(VortaneGameCore& core, const std::vector<ScriptStep>& script) {
    // The script was recorded in a clear tunnel.
    core.simulation.enemies.clear();
    core.simulation.driftBodies.clear();
    for (const auto& s : script)
        for (int f = 0; f < s.frames; ++f) {
            core.simulation.step(s.input, 1.0 / 60);
            core.updateLapCoach();
            core.updateGhostLap();
        }
}

TEST(VortaneRecordsScript, TwoScriptedLapsStoreRecordsMigrateLegacyKeysOnceAndKeepTheFastestGhost) {
    const auto script = lapScript();
    ASSERT_GT(script.size(), 100u);
    GameCoreRig rig;
    LayoutRecords records;
    VortaneGameCore& core = *rig.core;
    const auto directory = VortaneGhostLap::directory();
    const std::size_t sectorCount = core.simulation.trackSnapshot->checkpointNodeIndices.size() + 1;
    records.store->set(records.legacyBestLap(), 999.0);
    records.store->set(records.legacySectors(), DefaultsArray(sectorCount, DefaultsValue(999.0)));
    ASSERT_TRUE(VortaneGhostLap::save(ghostOf(999), directory));
    core.updateGhostLap();
    drainGhostQueue();
    core.updateGhostLap();
    ASSERT_TRUE(core.ghostLap);
    ASSERT_EQ(core.ghostLap->lapTime, 999);
    // The lap panel's first read moves the legacy best lap.
    EXPECT_EQ(core.storedBestLap(), 999);

    flyScriptedLap(core, script);
    ASSERT_EQ(core.simulation.lapsCompleted, 1);
    ASSERT_TRUE(core.simulation.lastLapWasRecordEligible);
    const double lap = core.simulation.lastLapTime;
    EXPECT_EQ(storedInFile(records.bestLap()), DefaultsValue(lap));
    EXPECT_FALSE(storedInFile(records.legacyBestLap()));
    EXPECT_FALSE(storedInFile(records.legacySectors()));
    const auto sectors = storedInFile(records.sectors());
    ASSERT_TRUE(sectors && sectors->is<DefaultsArray>());
    const auto times = VortaneGameCore::doubleArray(*sectors->get<DefaultsArray>());
    ASSERT_TRUE(times);
    EXPECT_EQ(times->size(), sectorCount);
    double sum = 0;
    for (const double t : *times) sum += t;
    EXPECT_NEAR(sum, lap, 1e-9);
    EXPECT_NE(core.coachingText, "");
    drainGhostQueue();
    const auto ghost = VortaneGhostLap::load(records.layout, directory);
    ASSERT_TRUE(ghost);
    EXPECT_EQ(ghost->lapTime, lap);
    EXPECT_EQ(*ghost, *core.ghostLap);

    // Legacy values written now are ignored: the new keys exist.
    records.store->set(records.legacyBestLap(), 1.0);
    records.store->set(records.legacySectors(), DefaultsArray(sectorCount, DefaultsValue(1.0)));
    // The second lap, on a new run that keeps the records, is as fast: nothing is rewritten.
    core.keyDown(GameCoreRig::letter(U't'));
    flyScriptedLap(core, script);
    ASSERT_EQ(core.simulation.lapsCompleted, 1);
    EXPECT_EQ(core.simulation.lastLapTime, lap);
    EXPECT_EQ(core.storedBestLap(), lap);
    EXPECT_EQ(storedInFile(records.legacyBestLap()), DefaultsValue(1.0));
    EXPECT_EQ(VortaneGameCore::storedBestSectors(records.layout), times);
    EXPECT_EQ(core.coachingText, localized("vortane.coach.clean"));
    drainGhostQueue();
    EXPECT_EQ(VortaneGhostLap::load(records.layout, directory), ghost);
}

}  // namespace
}  // namespace tarvello::testing
