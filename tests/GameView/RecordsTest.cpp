/*
 * Checks which lap times, sector times and ghost laps are kept for a track layout, how values
 * under legacy keys move to the new ones, and what unusable stored values read as. The tests set
 * eligibility, the demo flag and the lap serial by hand and call the core directly, so no lap has
 * to be flown. Best times go through the key-value store in LayoutRecords. Ghosts go through files
 * handled on a shared queue, so a test drains that queue before it relies on a load or save.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "GameView/GameCoreFixture.h"
#include "Platform/Localization/Localization.h"
#include "GameView/RecordsFixture.h"

namespace tarvello::testing {
namespace {

TEST(VortaneRecords, ABestLapIsStoredOnlyWhenEligibleFasterAndPositive) {
    GameCoreRig rig;
    LayoutRecords records;
    VortaneGameCore& core = *rig.core;
    core.simulation.lastLapWasRecordEligible = true;
    // Seeds 80 as the time that the cases below have to beat.
    core.recordBestLap(80);
    EXPECT_EQ(core.storedBestLap(), 80);
    struct Case {
        double lap;
        bool eligible;
        bool demo;
        double stored;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cases share one stored record, so the one that succeeds comes last: after 79.5 is
    // stored, a later case would be measured against 79.5 and not 80. Both 70s are faster than 80
    // and are held back by one flag each, first eligibility, then the demo.
    for (const Case c : {Case{81, true, false, 80}, Case{80, true, false, 80}, Case{0, true, false, 80},
                         Case{-3, true, false, 80}, Case{nan, true, false, 80}, Case{70, false, false, 80},
                         Case{70, true, true, 80}, Case{79.5, true, false, 79.5}}) {
        core.simulation.lastLapWasRecordEligible = c.eligible;
        core.demoActive = c.demo;
        core.recordBestLap(c.lap);
        EXPECT_EQ(core.storedBestLap(), c.stored) << c.lap << " eligible " << c.eligible << " demo " << c.demo;
    }
    // An equal time does not rewrite: the stored integer stays an integer.
    records.store->set(records.bestLap(), std::int64_t{60});
    // Both flags are set again so that the equal time is the one thing left that can stop the
    // write.
    core.demoActive = false;
    core.simulation.lastLapWasRecordEligible = true;
    core.recordBestLap(60);
    // Comparing values could not reveal a rewrite, because 60 equals 60.0; the kind of the stored
    // object can.
    EXPECT_TRUE(records.store->storedObject(records.bestLap())->is<std::int64_t>());
}

TEST(VortaneRecords, LegacyValuesMoveOnceAndWrongKindsStayPut) {
    GameCoreRig rig;
    LayoutRecords records;
    // A const core is enough here: the move from the legacy key is a side effect of reading and
    // changes the store, not the core.
    const VortaneGameCore& core = *rig.core;
    const std::string layout = records.layout;

    records.store->set(records.legacyBestLap(), std::int64_t{77});
    // This read does the move. Afterwards the legacy key is gone and the integer 77 reads as a
    // double under the new key.
    EXPECT_EQ(core.storedBestLap(), 77);
    EXPECT_FALSE(records.store->storedObject(records.legacyBestLap()));
    EXPECT_EQ(records.store->doubleValue(records.bestLap()), 77);
    // Once the new key exists, a legacy value is ignored and left alone.
    records.store->set(records.legacyBestLap(), 12.0);
    // 12 would beat 77, so getting 77 back shows that the new key wins by existing, not by holding
    // the better time.
    EXPECT_EQ(core.storedBestLap(), 77);
    EXPECT_TRUE(records.store->storedObject(records.legacyBestLap()));

    // One string among the numbers rules out the whole list: nothing is returned, the legacy key
    // stays and no new key is made.
    records.store->set(records.legacySectors(), DefaultsArray{20.5, "x", 30.0});
    EXPECT_FALSE(VortaneGameCore::storedBestSectors(layout));
    EXPECT_TRUE(records.store->storedObject(records.legacySectors()));
    EXPECT_FALSE(records.store->storedObject(records.sectors()));
    // An integer among doubles is accepted, so 25 comes back as 25.0 and the list moves as a
    // whole.
    records.store->set(records.legacySectors(), DefaultsArray{20.5, std::int64_t{25}, 30.0});
    EXPECT_EQ(VortaneGameCore::storedBestSectors(layout), (std::vector<double>{20.5, 25, 30}));
    EXPECT_FALSE(records.store->storedObject(records.legacySectors()));
    records.store->set(records.legacySectors(), DefaultsArray{1.0, 1.0, 1.0});
    EXPECT_EQ(VortaneGameCore::storedBestSectors(layout), (std::vector<double>{20.5, 25, 30}));

    // The new key has to be absent for the legacy one to be looked at. "YES" is a string and not a
    // bool, so it reads as false and is not moved.
    records.store->remove("VortanePerfLogTest");
    records.store->set("FlightPerfLogTest", "YES");
    EXPECT_FALSE(VortaneGameCore::migratedBool("VortanePerfLogTest", "FlightPerfLogTest"));
    EXPECT_TRUE(records.store->storedObject("FlightPerfLogTest"));
    records.store->set("FlightPerfLogTest", true);
    EXPECT_TRUE(VortaneGameCore::migratedBool("VortanePerfLogTest", "FlightPerfLogTest"));
    EXPECT_FALSE(records.store->storedObject("FlightPerfLogTest"));
    // The new key already holds true, so the legacy false has no effect.
    records.store->set("FlightPerfLogTest", false);
    EXPECT_TRUE(VortaneGameCore::migratedBool("VortanePerfLogTest", "FlightPerfLogTest"));
    records.store->remove("VortanePerfLogTest");
    records.store->remove("FlightPerfLogTest");
}

TEST(VortaneRecords, HostileStoredValuesReadAsNoRecord) {
    GameCoreRig rig;
    LayoutRecords records;
    VortaneGameCore& core = *rig.core;
    const double inf = std::numeric_limits<double>::infinity();
    // Each value is tried both as a lap and as a sector list. Digits in a string are not parsed,
    // true does not count as 1, and a number inside an array or dictionary is not dug out.
    for (const DefaultsValue& value :
         {DefaultsValue("75"), DefaultsValue(DefaultsArray{"75"}), DefaultsValue(-4.0), DefaultsValue(inf),
          DefaultsValue(-inf), DefaultsValue(std::numeric_limits<double>::quiet_NaN()), DefaultsValue(true),
          DefaultsValue(DefaultsDictionary{{"lap", 75.0}})}) {
        records.store->set(records.bestLap(), value);
        EXPECT_FALSE(core.storedBestLap()) << encodeDefaultsValue(value);
        records.store->set(records.sectors(), value);
        EXPECT_FALSE(VortaneGameCore::storedBestSectors(records.layout)) << encodeDefaultsValue(value);
        // A real lap replaces what is no record.
        core.simulation.lastLapWasRecordEligible = true;
        // The next round overwrites this 90 with its own bad value first, so the rounds do not
        // lean on each other.
        core.recordBestLap(90);
        EXPECT_EQ(core.storedBestLap(), 90) << encodeDefaultsValue(value);
    }
    records.store->set(records.sectors(), DefaultsArray{"a", "b"});
    EXPECT_FALSE(VortaneGameCore::storedBestSectors(records.layout));
    // One infinite entry spoils the list, although 1.0 alone would be a usable time.
    records.store->set(records.sectors(), DefaultsArray{1.0, inf});
    EXPECT_FALSE(VortaneGameCore::storedBestSectors(records.layout));
    // The coach then takes the lap as its reference.
    core.simulation.lastLapWasRecordEligible = true;
    // The times count from the start of the lap: closing at 10 and then at 21 gives sectors of 10
    // and 21 - 10 = 11. The true in the second call ends the lap, after which the sectors are
    // stored.
    core.closeCoachSector(false, 10);
    core.closeCoachSector(true, 21);
    EXPECT_EQ(core.coachingText, localized("vortane.coach.reference"));
    EXPECT_EQ(VortaneGameCore::storedBestSectors(records.layout), (std::vector<double>{10, 11}));
}

TEST(VortaneRecords, LayoutsKeepTheirOwnRecords) {
    GameCoreRig rig;
    LayoutRecords builtIn;
    LayoutRecords other("RECORDS_TEST_LOOP");
    VortaneGameCore& core = *rig.core;
    core.simulation.lastLapWasRecordEligible = true;
    core.recordBestLap(64);
    std::vector<VortaneRouteNode> nodes = VortaneTrack::builtInNodes();
    // The same nodes go in under another name, so the layout name alone separates the records. The
    // running core follows the installed track without being told.
    ASSERT_TRUE(VortaneTrack::install(nodes, other.layout, 12, false));
    EXPECT_FALSE(core.storedBestLap());
    core.recordBestLap(99);
    // 99 is slower than the built-in layout's 64 and is still stored, as it competes only within
    // its own layout.
    EXPECT_EQ(core.storedBestLap(), 99);
    ASSERT_TRUE(VortaneTrack::install(nodes, builtIn.layout, 12, true));
    EXPECT_EQ(core.storedBestLap(), 64);
}

TEST(VortaneRecords, TheGhostIsLoadedKeptWhenFasterAndSaved) {
    GameCoreRig rig;
    LayoutRecords records;
    VortaneGameCore& core = *rig.core;
    const auto directory = VortaneGhostLap::directory();
    ASSERT_TRUE(directory);
    ASSERT_TRUE(VortaneGhostLap::save(ghostOf(70), directory));

    // The first frame asks for the stored ghost; it arrives on a later frame.
    core.updateGhostLap();
    // The layout is noted when the load is requested, so a matching name does not mean that a
    // ghost is present yet.
    EXPECT_EQ(core.ghostLoadedLayout, records.layout);
    EXPECT_FALSE(core.ghostLap);
    drainGhostQueue();
    core.updateGhostLap();
    ASSERT_TRUE(core.ghostLap);
    EXPECT_EQ(core.ghostLap->lapTime, 70);

    // Plays the end of a lap: a new lap with a raised serial, one update, then a drain so that a
    // save has reached the file. The result is read from disk and dereferenced unchecked, which
    // relies on the ghost of 70 saved above.
    const auto finish = [&](const VortaneGhostLap& lap) {
        core.simulation.lastCompletedLap = lap;
        ++core.simulation.completedLapSerial;
        core.updateGhostLap();
        drainGhostQueue();
        return VortaneGhostLap::load(records.layout, directory)->lapTime;
    };
    // Slower, equal, from another layout, then flown in the demo: four laps that must leave the 70
    // in place. The last two would win on time alone.
    EXPECT_EQ(finish(ghostOf(72)), 70);
    EXPECT_EQ(core.ghostLap->lapTime, 70);
    EXPECT_EQ(finish(ghostOf(70)), 70);
    EXPECT_EQ(finish(ghostOf(60, "SOMEWHERE_ELSE")), 70);
    core.demoActive = true;
    EXPECT_EQ(finish(ghostOf(50)), 70);
    core.demoActive = false;
    EXPECT_EQ(finish(ghostOf(65)), 65);
    EXPECT_EQ(core.ghostLap->lapTime, 65);
    // Seen serials are not counted twice.
    core.simulation.lastCompletedLap = ghostOf(40);
    core.updateGhostLap();
    EXPECT_EQ(core.ghostLap->lapTime, 65);

    // A load that ends after a faster lap was flown is not installed; one for an old layout is dropped.
    core.installLoadedGhost(ghostOf(66), records.layout);
    EXPECT_EQ(core.ghostLap->lapTime, 65);
    // 10 would be the fastest by far, so the layout name is what turns it away.
    core.installLoadedGhost(ghostOf(10), "OLD_LAYOUT");
    EXPECT_EQ(core.ghostLap->lapTime, 65);
    core.installLoadedGhost(ghostOf(64), records.layout);
    EXPECT_EQ(core.ghostLap->lapTime, 64);
}

TEST(VortaneRecords, AGhostLoadThatEndsAfterTheGameIsGoneIsDropped) {
    LayoutRecords records;
    ASSERT_TRUE(VortaneGhostLap::save(ghostOf(70), VortaneGhostLap::directory()));
    {
        GameCoreRig rig;
        // Holds the queue so the load ends after the core is gone.
        auto release = std::make_shared<std::promise<void>>();
        // The queued task keeps its own copy of the shared future and waits at most 20 seconds, so
        // the queue cannot stay blocked for good.
        auto gate = release->get_future().share();
        VortaneGhostQueue::shared().async([gate] { gate.wait_for(std::chrono::seconds(20)); });
        rig.core->updateGhostLap();
        // The order matters: the load is queued behind the gate, the core goes, and only then does
        // the gate open.
        rig.core.reset();
        release->set_value();
    }
    // Runs the load to its end with no core left to receive it. There is no value to compare;
    // getting through without a crash is the result.
    drainGhostQueue();
}

}  // namespace
}  // namespace tarvello::testing
