/*
 * Tests the handover of live plug-in units between auditions, exports and the stored chain. A
 * session begins with bindings from slots to running units; while it is active, renders read those
 * units instead of the store. Finishing an audition only marks its slots as pending, and retiring
 * it then writes the unit's state to the store, unless the slot has changed since. The first test
 * uses empty units and checks the bookkeeping alone; the others run a real delay through a helper
 * and use its time value to tell which state won.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

const AudioUnitID delayUnit{fourCharCode("aufx"), fourCharCode("dely"), fourCharCode("appl")};

// Feedback and mix stay fixed, so two states differ only in their time and timeOf is enough to
// tell them apart.
std::vector<std::uint8_t> delayState(float time) {
    return *serializeAudioUnitState(nlohmann::json{{"ports", {{"time", time}, {"feedback", 0.5}, {"mix", 0.5}}}});
}

// Missing or undecodable data gives NAN, which EXPECT_FLOAT_EQ matches with nothing, so a lost
// state fails a check instead of passing as some number.
float timeOf(const std::optional<std::vector<std::uint8_t>>& data) {
    if (!data) return NAN;
    const auto state = decodeAudioUnitState(*data);
    return state ? (*state)["ports"]["time"].get<float>() : NAN;
}

// A store whose chain holds the delay in its first slot, and a running
// instance of it standing for the player's audition unit.
struct AuditionFixture {
    AuditionFixture() {
        const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
        // Set before the helper and the unit are created below, so that the lookup of the delay
        // already sees the test plug-ins.
        environment.set("LV2_PATH", std::string(build ? build : ".") + "/test-lv2:/usr/lib/lv2");
        auto slots = InsertsConfig::defaultSlots();
        slots[0].component = delayUnit;
        slots[0].name = "AUDelay";
        slots[0].stateData = delayState(120);
        store.restoreWorkspace(true, slots, false);
        // Read back from the store after the restore, so bindings and checks use the id the store
        // itself holds.
        slotID = store.config().slots[0].id;
        helper = std::make_unique<InsertsRenderHelper>(48000, 2, 512);
        unit = instantiate(*helper, delayUnit, "AUDelay", insertsHelperLimits().instantiation);
        // Slot and unit both start at 120; a later difference between them comes from the test's
        // own steps.
        restoreAudioUnitState(delayState(120), unit, "AUDelay");
    }
    ~AuditionFixture() { Defaults::removeSuite(suite); }

    // The binding points at the fixture's own unit, so the fixture has to outlive each session
    // begun with it.
    AudioUnitLiveRenderBinding binding() { return {slotID, delayUnit, &unit, "AUDelay"}; }
    float storedTime() const { return timeOf(store.config().slots[0].stateData); }

    // Declaration order matters: members are built from top to bottom and destroyed in reverse.
    // The store needs suite and host to exist already, and the environment is put back last, after
    // the helper is gone.
    testing::ScopedEnvironment environment;
    std::string suite = "de.morvane.Tarvello.tests.sessions." + makeUUIDString();
    InsertsPluginWindowHost host;
    InsertsStore store{Defaults::suite(suite), &host};
    std::string slotID;
    std::unique_ptr<InsertsRenderHelper> helper;
    InsertsHostedUnit unit;
};

TEST(InsertsLiveRenderSession, ExportsAndAuditionsTakeTurnsAndOneBindingCountsPerSlot) {
    InsertsPluginWindowHost host;
    InsertsStore store;
    std::vector<std::string> heard;
    const auto token = host.observe([&](const std::string& notification) { heard.push_back(notification); });
    // Never instantiated: this test compares only their addresses, so no plug-in has to run.
    const InsertsHostedUnit first, second;
    const AudioUnitLiveRenderBinding a{"slot", delayUnit, &first, "A"}, b{"slot", delayUnit, &second, "B"};

    const auto audition = host.beginAuditionSession({a, b}, store);
    ASSERT_TRUE(audition);
    EXPECT_EQ(host.liveBinding("slot", delayUnit)->unit, &first) << "the first binding of a slot counts at the start";
    EXPECT_FALSE(host.isExportRenderActive());
    EXPECT_TRUE(heard.empty()) << "an audition posts nothing";
    EXPECT_FALSE(host.beginAuditionSession({a}, store)) << "one session at a time";
    host.updateAuditionBindings({b}, "another", store);
    EXPECT_EQ(host.liveBinding("slot", delayUnit)->unit, &first) << "another id changes nothing";
    host.updateAuditionBindings({a, b}, *audition, store);
    EXPECT_EQ(host.liveBinding("slot", delayUnit)->unit, &second) << "the last binding of a slot counts on a rebuild";
    EXPECT_FALSE(host.liveBinding("slot", AudioUnitID{1, 2, 3})) << "a binding counts for its own unit only";

    // An export ends the audition first; it retires until the player says so.
    const auto exported = host.beginLiveRenderSession({a});
    ASSERT_TRUE(exported);
    EXPECT_EQ(heard, std::vector<std::string>{InsertsPluginWindowHost::willRenderNotification});
    EXPECT_TRUE(host.isExportRenderActive());
    EXPECT_TRUE(host.isAuditionCommitPending("slot"));
    EXPECT_EQ(host.lastAuditionID(), audition);
    EXPECT_FALSE(host.beginLiveRenderSession({b})) << "never two exports";
    // Before the export the slot was bound to the second unit. Finding the first shows that the
    // export's own binding took over and that the refused export left no trace.
    EXPECT_EQ(host.liveBinding("slot", delayUnit)->unit, &first);
    host.finishLiveRenderSession(*audition);
    EXPECT_TRUE(host.isExportRenderActive()) << "an id that is not active ends nothing";
    host.finishLiveRenderSession(*exported);
    EXPECT_FALSE(host.isExportRenderActive());
    // Only the export's end posts this; neither the audition it displaced nor the finish with an
    // inactive id adds another.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), InsertsPluginWindowHost::didFinishNotification), 1);
    EXPECT_TRUE(host.liveRenderBindings().empty());
    // A retiring audition without a configuration to compare is only released.
    host.retireAuditionSession(*audition);
    EXPECT_FALSE(host.isAuditionCommitPending("slot"));
}

TEST(InsertsLiveRenderSession, RetirementWritesWhatTheAuditionHeldUnlessTheSlotChangedSince) {
    struct Case {
        const char* name;
        int change;  // 0 none, 1 the user stores another state, 2 the chain is restored, 3 a newer audition
        float expected;
    };
    // The values are chosen to be distinct: 120 is stored at the start, 300 is set on the unit
    // only, 80 is the user's edit. The result therefore names the winner: the plain case ends at
    // 300, the edit keeps 80, and a restore or a newer audition leaves 120.
    for (const Case c : {Case{"plain", 0, 300}, Case{"edited since", 1, 80}, Case{"restored since", 2, 120},
                         Case{"newer audition", 3, 120}}) {
        SCOPED_TRACE(c.name);
        AuditionFixture f;
        const auto audition = f.host.beginAuditionSession({f.binding()}, f.store);
        ASSERT_TRUE(audition);
        // What the user heard: a render reads it from the audition's unit.
        f.unit.helper->call({{"op", "setPort"}, {"index", f.unit.index}, {"symbol", "time"}, {"value", 300.0}}, 5s);
        EXPECT_FLOAT_EQ(timeOf(f.host.renderSnapshot(f.store.config()).slots[0].stateData), 300);
        f.host.finishLiveRenderSession(*audition);
        EXPECT_TRUE(f.host.isAuditionCommitPending(f.slotID));
        if (c.change == 1) f.store.updateStateData(delayState(80), f.slotID);
        if (c.change == 2) f.host.reconcileEditors(f.store.config(), f.store, true, true);
        if (c.change == 3) {
            // Begun without bindings: a newer audition supersedes the pending one even though it
            // holds no unit for the slot.
            const auto newer = f.host.beginAuditionSession({}, f.store);
            ASSERT_TRUE(newer);
            f.host.finishLiveRenderSession(*newer);
        }
        // Until the retirement, a render about to start still hears the ended audition where it counts.
        EXPECT_FLOAT_EQ(timeOf(f.host.captureRenderConfiguration(f.store.config()).slots[0].stateData), c.expected);
        // With no session active the snapshot no longer reads the unit, so it is held against
        // whatever the store has now, not against the expected value.
        EXPECT_FLOAT_EQ(timeOf(f.host.renderSnapshot(f.store.config()).slots[0].stateData), f.storedTime());
        f.host.retireAuditionSession(*audition);
        EXPECT_FLOAT_EQ(f.storedTime(), c.expected);
        EXPECT_FALSE(f.host.isAuditionCommitPending(f.slotID));
        f.host.retireAuditionSession(*audition);  // a second retirement finds nothing
        EXPECT_FLOAT_EQ(f.storedTime(), c.expected);
    }
}

// Without a player the store's restored chain reaches the audition unit of a
// slot that has no open editor: its stored state, else the unit's default.
TEST(InsertsLiveRenderSession, ARestoredChainReachesTheAuditionUnitsOfClosedSlots) {
    AuditionFixture f;
    const auto audition = f.host.beginAuditionSession({f.binding()}, f.store);
    ASSERT_TRUE(audition);
    struct Case {
        std::optional<std::vector<std::uint8_t>> state;
        float expected;
    };
    // The second round starts with the unit at 50, so reading 250 proves that a slot without state
    // resets the unit and does not just leave it alone.
    for (const auto& c : {Case{delayState(50), 50}, Case{std::nullopt, 250}}) {
        // Starting from a copy of the store's slots keeps the slot's id, which ties it to the
        // audition's binding.
        auto slots = f.store.config().slots;
        slots[0].stateData = c.state;
        f.store.restoreWorkspace(true, slots, false);
        f.host.reconcileEditors(f.store.config(), f.store, true, false);
        EXPECT_TRUE(f.host.isStateMutationPending(f.slotID));
        // The restore is still pending when reconcileEditors returns; capturing the unit before
        // this wait could read the old time.
        ASSERT_TRUE(f.host.waitForClosedSlotRestores(40s));
        EXPECT_FALSE(f.host.isStateMutationPending(f.slotID));
        EXPECT_FLOAT_EQ(timeOf(captureAudioUnitState(f.unit)), c.expected);
    }
    // A unit that cannot take the state fails its slot, and the player hears of it.
    std::vector<std::string> heard;
    // Observed only from here on, so the list holds what the failing restore posts and nothing
    // from the rounds above.
    const auto token = f.host.observe([&](const std::string& notification) { heard.push_back(notification); });
    auto slots = f.store.config().slots;
    slots[0].stateData = std::vector<std::uint8_t>{1, 2, 3};
    f.store.restoreWorkspace(true, slots, false);
    f.host.reconcileEditors(f.store.config(), f.store, true, false);
    // The wait succeeds for a failed restore too: it tells that the work is over, while the
    // notification and the failure text tell how it went.
    ASSERT_TRUE(f.host.waitForClosedSlotRestores(40s));
    EXPECT_EQ(heard, std::vector<std::string>{InsertsPluginWindowHost::auditionConfigurationFailedNotification});
    EXPECT_FALSE(f.host.lastAuditionConfigurationFailure().empty());
    // Its unit is not read back when the audition retires.
    const auto before = f.store.config().slots[0].stateData;
    f.host.retireAuditionSession(*audition);
    // Compares the raw bytes, since timeOf gives NAN for a state that does not decode and could
    // not show that two are equal.
    EXPECT_EQ(f.store.config().slots[0].stateData, before);
}

}  // namespace
}  // namespace tarvello
