/*
 * Sends key, modifier and mouse events to a game core and reads back the input axes, held keys,
 * cruise target and run state that follow. Most effects are visible straight after the event, but
 * the cruise command is worked out in a tick, so those checks advance the rig first. Each test has
 * its own rig, and within a test the state carries over from one event to the next, so the order
 * of the calls matters.
 */
#include <gtest/gtest.h>

#include "GameView/GameCoreFixture.h"

namespace tarvello::testing {
namespace {

TEST(VortaneKeyInput, HeldKeysMapToAxesAndOpposingKeysCancel) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    core.keyDown(GameCoreRig::letter(U'a'));
    core.keyDown(GameCoreRig::letter(U'd'));
    // Both keys are held and their shares add up to zero. Releasing one brings back the other
    // without a new press, so the axis follows the set of held keys and not the last event.
    EXPECT_EQ(core.input.strafe, 0);
    core.keyUp(GameCoreRig::letter(U'd'));
    EXPECT_EQ(core.input.strafe, -1);
    struct Case {
        VortaneKeyEvent event;
        // A pointer to a member lets one loop check different axes of the input.
        double VortaneInput::*axis;
        double value;
    };
    // The a key is still down during the whole loop. It disturbs nothing, because no case reads
    // the strafe axis.
    for (const Case& c : {Case{GameCoreRig::letter(U'r'), &VortaneInput::vertical, 1},
                          Case{GameCoreRig::letter(U'f'), &VortaneInput::vertical, -1},
                          Case{GameCoreRig::letter(U's'), &VortaneInput::forward, -1},
                          Case{GameCoreRig::key(VortaneKeys::up), &VortaneInput::pitch, 1},
                          Case{GameCoreRig::key(VortaneKeys::left), &VortaneInput::yaw, -1},
                          Case{GameCoreRig::letter(U'q'), &VortaneInput::roll, 1},
                          Case{GameCoreRig::letter(U'e'), &VortaneInput::roll, -1}}) {
        core.keyDown(c.event);
        EXPECT_EQ(core.input.*(c.axis), c.value) << c.event.key;
        core.keyUp(c.event);
        EXPECT_EQ(core.input.*(c.axis), 0) << c.event.key;
    }
    core.keyDown(GameCoreRig::key(VortaneKeys::space));
    EXPECT_TRUE(core.input.fire);
    core.keyDown(GameCoreRig::key(VortaneKeys::two));
    EXPECT_EQ(core.input.weapon, VortaneWeapon::heavy);
    // The first flag is the boost modifier and the second is Command, which the next test uses.
    core.flagsChanged(true, false);
    EXPECT_TRUE(core.input.boost);
}

TEST(VortaneKeyInput, RepeatsCommandKeysAndTheHelpAreFiltered) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    // An auto-repeated toggle does not toggle again.
    core.keyDown(GameCoreRig::letter(U'v'));
    core.keyDown(GameCoreRig::letter(U'v', true));
    // The camera starts with this off, so one toggle gives true; if the repeat counted as well, it
    // would be false again.
    EXPECT_TRUE(core.comfortableCamera);
    // A key with Command (Ctrl) is not recorded.
    core.keyDown(GameCoreRig::letter(U'w', false, true));
    EXPECT_TRUE(core.letterKeysDown.empty());
    // Command pressed while a key is held empties the held sets.
    core.keyDown(GameCoreRig::letter(U'w'));
    EXPECT_EQ(core.input.forward, 1);
    core.flagsChanged(false, true);
    EXPECT_TRUE(core.letterKeysDown.empty());
    // Emptying the sets is not enough: the axis must be worked out anew as well, or the craft
    // would go on flying forward with no key held.
    EXPECT_EQ(core.input.forward, 0);
    // With the help open only Escape and "h" act; key-ups still release.
    core.keyDown(GameCoreRig::letter(U'd'));
    core.keyDown(GameCoreRig::letter(U'h'));
    EXPECT_TRUE(core.flightHelpVisible);
    EXPECT_TRUE(core.letterKeysDown.empty()) << "showing the help releases the controls";
    // The key is pressed while the help is open, so it must not reach the axis.
    core.keyDown(GameCoreRig::letter(U'a'));
    EXPECT_EQ(core.input.strafe, 0);
    core.keyDown(GameCoreRig::key(VortaneKeys::escape));
    EXPECT_FALSE(core.flightHelpVisible);
    EXPECT_FALSE(core.isExiting) << "Escape only closed the help";
}

TEST(VortaneKeyInput, CruiseNeedsSpeedAndNoThrottleKeyHeld) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    core.keyDown(GameCoreRig::letter(U'c'));
    EXPECT_FALSE(core.throttle.targetSpeed) << "at rest";
    core.simulation.velocity = rotate({0, 0, 1}, core.simulation.orientation) * 60;
    core.keyDown(GameCoreRig::letter(U'w'));
    core.keyDown(GameCoreRig::letter(U'c'));
    EXPECT_FALSE(core.throttle.targetSpeed) << "with w held";
    core.keyUp(GameCoreRig::letter(U'w'));
    core.keyDown(GameCoreRig::letter(U'c'));
    ASSERT_TRUE(core.throttle.targetSpeed);
    // Cruise takes over the speed at the moment of the press, here 60.
    EXPECT_NEAR(*core.throttle.targetSpeed, 60, 1e-9);
    core.simulation.velocity = rotate({0, 0, 1}, core.simulation.orientation) * 100;
    core.keyDown(GameCoreRig::letter(U'c'));
    // The first press switches the running cruise off and the second sets it anew from 100, which
    // is above the limit and so is held at the balance's cruise speed.
    core.keyDown(GameCoreRig::letter(U'c'));
    EXPECT_NEAR(*core.throttle.targetSpeed, core.simulation.balance.cruiseTargetSpeed, 1e-9) << "capped";

    // Cruise forward command: clamp((min(cruise, target) - speed) * 0.28).
    rig.tickAfter(0);
    // Set directly to get past the cap of the key press, so that the tick's own limit is tested.
    // With 69.44 as the lower value the command is 1.444 × 0.28, about 0.404; with 80 it would be
    // 3.36 and end at the clamp.
    core.throttle.targetSpeed = 80;
    core.simulation.velocity = rotate({0, 0, 1}, core.simulation.orientation) * 68;
    // The step is almost zero, so the command is worked out while the speed stays practically at
    // 68.
    rig.tickAfter(1e-9);
    EXPECT_NEAR(core.input.forward, (250 / 3.6 - 68) * 0.28, 1e-6);
    core.keyDown(GameCoreRig::letter(U'x'));
    // The key alone is not checked; cruise is off once a tick has seen the drift.
    rig.tickAfter(1e-9);
    EXPECT_FALSE(core.throttle.targetSpeed) << "drift turns cruise off";
}

TEST(VortaneKeyInput, SpaceFiresDuringARunAndRestartsAfterIt) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    core.keyDown(GameCoreRig::key(VortaneKeys::returnKey));
    EXPECT_EQ(core.simulation.elapsed, 0);
    core.simulation.bestRaceTime = 61.5;
    core.simulation.elapsed = 12;
    core.keyDown(GameCoreRig::letter(U't'));
    EXPECT_EQ(core.simulation.elapsed, 0);
    EXPECT_EQ(core.simulation.bestRaceTime, 61.5) << "a new run keeps the record";
    core.simulation.gameOver = true;
    core.simulation.elapsed = 5;
    // The same key fires during a run. After the end it has to restart without also firing, or the
    // new run would open with a shot.
    core.keyDown(GameCoreRig::key(VortaneKeys::space));
    EXPECT_FALSE(core.simulation.gameOver);
    EXPECT_EQ(core.simulation.elapsed, 0);
    EXPECT_FALSE(core.input.fire) << "the restart swallowed the key";
}

TEST(VortaneKeyInput, DragSteersFromTheSecondEventAndNotAfterTheRun) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    core.setFlightHelpVisible(true);
    core.mouseDown(100, 100);
    EXPECT_FALSE(core.dragAnchor);
    core.setFlightHelpVisible(false);
    // There is no anchor yet, because the press came while the help was open. This event only sets
    // one, which avoids a jump from an unknown starting point; the next one is 20 away in both
    // directions and steers.
    core.mouseDragged(110, 90);
    EXPECT_EQ(core.simulation.intent.mouseYawRaw, 0) << "the first drag only anchors";
    core.mouseDragged(130, 70);
    EXPECT_NE(core.simulation.intent.mouseYawRaw, 0);
    core.mouseUp();
    EXPECT_FALSE(core.dragAnchor);
}

TEST(VortaneKeyInput, TenThousandKeyEventsInASecondLeaveAConsistentState) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    rig.tickAfter(0);
    const char32_t letters[] = {U'w', U'a', U's', U'd', U'q', U'e', U'r', U'f', U'x', U'z', U'k'};
    for (int i = 0; i < 10000; ++i) {
        const char32_t c = letters[i % 11];
        // Every third event is a release and every seventh index marks its press as a repeat. As
        // 11 shares no factor with 3, each letter gets presses and releases in changing order,
        // including releases of keys that are not held.
        if (i % 3 == 2) core.keyUp(GameCoreRig::letter(c));
        else core.keyDown(GameCoreRig::letter(c, i % 7 == 0));
        // Happens 100 times at 0.01 each, which makes the one second of the test's name.
        if (i % 100 == 0) rig.tickAfter(0.01);
    }
    for (char32_t c : letters) core.keyUp(GameCoreRig::letter(c));
    EXPECT_TRUE(core.letterKeysDown.empty());
    EXPECT_EQ(core.input.strafe, 0);
    // The letters leave out c, so no cruise target can hold the forward axis away from zero once
    // the keys are up.
    EXPECT_EQ(core.input.forward, 0);
    EXPECT_TRUE(isFinite(core.simulation.position));
}

}  // namespace
}  // namespace tarvello::testing
