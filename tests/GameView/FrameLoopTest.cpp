/*
 * Drives the game core tick by tick with chosen frame times and checks when it steps the
 * simulation, when it draws and when it does neither. The rig supplies the clock, focus, window
 * and queued calls, so seconds of play pass without waiting. Most checks compare renderedFrames or
 * simulation.elapsed before and after some ticks. Each rig needs a first tick before any time
 * counts, because that one only renders.
 */
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GameView/GameCoreFixture.h"

namespace tarvello::testing {
namespace {

TEST(VortaneFrameLoop, FirstTickOnlyRendersThenFrameTimesStepOrAreDropped) {
    struct Case {
        double dt;
        bool steps;
    };
    // 0.3 s still steps; anything longer is a hitch and is dropped, not caught up.
    for (const Case c : {Case{1.0 / 60, true}, Case{0.3, true}, Case{0.31, false}, Case{-0.5, false}}) {
        GameCoreRig rig;
        VortaneGameCore& core = *rig.core;
        rig.tickAfter(0);
        EXPECT_EQ(core.simulation.elapsed, 0) << "the first tick renders only";
        EXPECT_EQ(core.renderedFrames, 1u);
        // Leftover time is planted here to show that a hitch throws it away as well; otherwise it
        // would reach the next step.
        core.simulation.accumulator = 0.003;
        rig.tickAfter(c.dt);
        if (c.steps) {
            EXPECT_GT(core.simulation.elapsed, 0) << c.dt;
        } else {
            EXPECT_EQ(core.simulation.elapsed, 0) << c.dt;
            // For a clock that ran backwards only the missing step is checked, not the leftover
            // time.
            if (c.dt > 0) {
                EXPECT_EQ(core.simulation.accumulator, 0) << c.dt;
            }
        }
        EXPECT_EQ(core.renderedFrames, 2u) << c.dt;
    }
}

TEST(VortaneFrameLoop, HelpPausesAndRedrawsOnlyWhenDirty) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    rig.tickAfter(0);
    // The entry fade keeps even a paused picture being drawn, so it is ended before the frames are
    // counted.
    core.transitionProgress = 1;
    core.setFlightHelpVisible(true);
    const auto drawn = core.renderedFrames;
    const double elapsed = core.simulation.elapsed;
    // Time left over from before the pause must be gone after one paused tick, or it would be
    // stepped on resuming.
    core.simulation.accumulator = 0.002;
    rig.tickAfter(1.0 / 60);  // dirty from the toggle: drawn once
    EXPECT_EQ(core.renderedFrames, drawn + 1);
    EXPECT_EQ(core.simulation.accumulator, 0);
    for (int i = 0; i < 5; ++i) rig.tickAfter(1.0 / 60);
    EXPECT_EQ(core.renderedFrames, drawn + 1) << "a paused picture is not redrawn";
    EXPECT_EQ(core.simulation.elapsed, elapsed);
    core.pausedFrameDirty = true;
    rig.tickAfter(1.0 / 60);
    EXPECT_EQ(core.renderedFrames, drawn + 2);

    // During the entry fade the paused picture keeps being drawn.
    core.transitionProgress = 0.5;
    rig.tickAfter(1.0 / 60);
    EXPECT_EQ(core.renderedFrames, drawn + 3);
}

TEST(VortaneFrameLoop, FocusLossSuspendsAndTheFirstFocusedTickDoesNotStep) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    rig.tickAfter(0);
    core.keyDown(GameCoreRig::letter(U'w'));
    // Half a second of thrust, so that the ship is moving when C sets a target speed. D is then
    // held as well, which gives the loss of focus a target speed, held letters and a strafe to
    // clear.
    for (int i = 0; i < 30; ++i) rig.tickAfter(1.0 / 60);
    ASSERT_GT(core.forwardSpeed(), 0.5);
    core.keyUp(GameCoreRig::letter(U'w'));
    core.keyDown(GameCoreRig::letter(U'c'));
    ASSERT_TRUE(core.throttle.targetSpeed);
    core.keyDown(GameCoreRig::letter(U'd'));

    rig.focused = false;
    rig.tickAfter(1.0 / 60);
    EXPECT_TRUE(core.gameplaySuspendedForLifecycle);
    EXPECT_TRUE(core.letterKeysDown.empty());
    EXPECT_FALSE(core.throttle.targetSpeed);
    EXPECT_EQ(core.input.strafe, 0);
    const double elapsed = core.simulation.elapsed;
    // The five seconds away must not reach the simulation. The first focused tick only lifts the
    // suspension, and the one after it steps again.
    rig.tickAfter(5.0);  // away for a while
    rig.focused = true;
    rig.tickAfter(1.0 / 60);
    EXPECT_EQ(core.simulation.elapsed, elapsed) << "resuming draws without stepping";
    EXPECT_FALSE(core.gameplaySuspendedForLifecycle);
    rig.tickAfter(1.0 / 60);
    EXPECT_GT(core.simulation.elapsed, elapsed);

    // Out of the window is a suspension too.
    rig.window = false;
    rig.tickAfter(1.0 / 60);
    EXPECT_TRUE(core.gameplaySuspendedForLifecycle);
}

TEST(VortaneFrameLoop, FadesInAndOutAndExitsOnce) {
    struct Case {
        bool reduceMotion;
        int ticksToExit;
    };
    // Without reduced motion the fade out ends on tick 21, 0.35 s at 60 ticks a second; with it
    // the first tick completes the exit.
    for (const Case c : {Case{false, 21}, Case{true, 1}}) {
        GameCoreRig rig;
        rig.reduceMotion = c.reduceMotion;
        VortaneGameCore& core = *rig.core;
        rig.tickAfter(0);
        for (int i = 0; i < 28; ++i) rig.tickAfter(1.0 / 60);  // 0.466 s
        EXPECT_DOUBLE_EQ(core.transitionProgress, 1);
        // Three requests to leave, two by key and one by call, must still end in a single exit.
        core.keyDown(GameCoreRig::key(VortaneKeys::escape));
        core.keyDown(GameCoreRig::key(VortaneKeys::escape));
        core.beginExit();
        int ticks = 0;
        while (!core.didCompleteExit && ticks < 100) {
            rig.tickAfter(1.0 / 60);
            ++ticks;
        }
        EXPECT_EQ(ticks, c.ticksToExit) << c.reduceMotion;
        EXPECT_EQ(rig.exits, 0) << "the exit is queued, not called inside the tick";
        EXPECT_TRUE(core.keysDown.empty()) << "the loop stopped";
        // The exit callback runs only here, outside the tick. The later ticks and the second run
        // show that nothing queues it again.
        rig.runQueued();
        rig.tickAfter(1.0 / 60);
        rig.tickAfter(1.0 / 60);
        rig.runQueued();
        EXPECT_EQ(rig.exits, 1);
        const auto drawn = core.renderedFrames;
        rig.tickAfter(1.0 / 60);
        rig.tickAfter(1.0 / 60);
        EXPECT_EQ(core.renderedFrames, drawn) << "a finished game draws nothing";
    }
}

TEST(VortaneFrameLoop, DemoStartsAfterTwentyIdleSecondsAndEndsOnInput) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    int flown = 0;
    // Stands in for the autopilot: it counts how often it is asked and holds full forward.
    core.demoPilot = [&](const VortaneSimulation&, double) {
        ++flown;
        VortaneInput in;
        in.forward = 1;
        return std::optional<VortaneInput>(in);
    };
    rig.tickAfter(0);
    // Frames of 0.25 s stay under the 0.3 s limit, so none is dropped as a hitch. 76 of them make
    // 19 s, and five more reach 20.25 s.
    for (int i = 0; i < 19 * 4; ++i) rig.tickAfter(0.25);
    EXPECT_FALSE(core.demoActive);
    for (int i = 0; i < 5; ++i) rig.tickAfter(0.25);
    EXPECT_TRUE(core.demoActive);
    EXPECT_TRUE(core.simulation.autopilotEngaged);
    // A lap flown by the demo must not enter the records.
    EXPECT_TRUE(core.simulation.currentLapExcludedFromRecords);
    EXPECT_GT(flown, 0);
    core.mouseDown(10, 10);
    EXPECT_FALSE(core.demoActive) << "a click ends the demo at once";
    EXPECT_FALSE(core.simulation.autopilotEngaged);
    rig.tickAfter(0.25);
    EXPECT_EQ(core.demoGate.idle, 0);

    // While paused the idle count stands still; while the menu is open it runs but no demo starts.
    core.setFlightHelpVisible(true);
    // 100 ticks are 25 s, more than the 20 s that would start a demo if the pause did not hold the
    // count.
    for (int i = 0; i < 100; ++i) rig.tickAfter(0.25);
    EXPECT_EQ(core.demoGate.idle, 0);
    core.setFlightHelpVisible(false);
    core.trackMenuVisible = true;
    for (int i = 0; i < 100; ++i) rig.tickAfter(0.25);
    EXPECT_GE(core.demoGate.idle, 20);
    EXPECT_FALSE(core.demoActive);
}

TEST(VortaneFrameLoop, WithoutAPilotNoDemoFlies) {
    GameCoreRig rig;
    rig.tickAfter(0);
    // 25 idle seconds again, but with no demoPilot set there is nothing to fly the ship.
    for (int i = 0; i < 100; ++i) rig.tickAfter(0.25);
    EXPECT_FALSE(rig.core->demoActive);
    EXPECT_FALSE(rig.core->simulation.autopilotEngaged);
}

TEST(VortaneFrameLoop, PerformanceReportEverySixHundredFrames) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    core.perfLogging = true;
    rig.tickAfter(0);
    // The first tick has no interval and is not counted, so 1200 more give exactly two reports.
    // Tick 700 falls in the second one, where its 50 ms is the only interval over 12 ms.
    for (int i = 0; i < 1200; ++i) rig.tickAfter(i == 700 ? 0.05 : 1.0 / 120);
    ASSERT_EQ(rig.perfLines.size(), 2u);
    // rfind with position 0 tests only the start of the line, so the measured callback times after
    // it may vary.
    EXPECT_EQ(rig.perfLines[0].rfind("VORTANE-PERF frames=600 fps=120.0 avgInterval=8.33ms", 0), 0u) << rig.perfLines[0];
    EXPECT_NE(rig.perfLines[0].find("callbackP95="), std::string::npos);
    EXPECT_NE(rig.perfLines[1].find("hitches>12ms=1"), std::string::npos) << rig.perfLines[1];
    EXPECT_NE(rig.perfLines[1].find("maxInterval=50.00ms"), std::string::npos) << rig.perfLines[1];
    // The second report was due on the last tick, so the counts and intervals have just been
    // cleared for the next 600 frames.
    EXPECT_EQ(core.perfFrameCount, 0);
    EXPECT_TRUE(core.frameIntervals.empty());
}

TEST(VortaneFrameLoop, ManyHapticSerialsInOneTickGiveOnePulse) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    rig.tickAfter(0);
    // The serial jumps by two between ticks, yet the core compares it once per tick and plays one
    // pulse. The tick after sees no change and stays silent.
    core.simulation.hapticPulseSerial += 2;
    core.simulation.playerDamagePulse = 0.5;
    rig.tickAfter(1.0 / 60);
    EXPECT_EQ(core.hapticPulses, 1u);
    ASSERT_EQ(rig.haptics.size(), 1u);
    rig.tickAfter(1.0 / 60);
    EXPECT_EQ(core.hapticPulses, 1u);
}

// A running game whose ship stands still at the start, with no drone, body or reactor in sight:
// settled once the title and hints have faded and the camera has come to rest.
void settleStandingStill(GameCoreRig& rig) {
    rig.tickAfter(0);
    rig.core->transitionProgress = 1;
    // Jumps past the title and hints instead of ticking through nine seconds; the 90 ticks below
    // give the camera 1.5 s to settle.
    rig.core->simulation.elapsed = 9;
    for (int i = 0; i < 90; ++i) rig.tickAfter(1.0 / 60);
}

TEST(VortaneFrameLoop, AStillPictureIsNotDrawnAgainUntilSomethingInSightChanges) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    settleStandingStill(rig);
    // Taken after settling, so the frames drawn while the picture came to rest do not count.
    std::uint64_t drawn = core.renderedFrames;
    const double elapsed = core.simulation.elapsed;
    for (int i = 0; i < 30; ++i) rig.tickAfter(1.0 / 60);
    EXPECT_EQ(core.renderedFrames, drawn) << "nothing in sight moves";
    EXPECT_TRUE(core.lastTickUnchanged);
    EXPECT_FALSE(core.lastTickWasIdle) << "the game is not paused: it still steps";
    EXPECT_GT(core.simulation.elapsed, elapsed);

    // A change of the view or its colours draws one picture, then none again.
    for (const auto& change : std::vector<std::function<void()>>{[&] { core.width = 800; }, [&] { core.dark = true; },
                                                                  [&] { core.pausedFrameDirty = true; },
                                                                  [&] { core.input.weapon = VortaneWeapon::heavy; }}) {
        drawn = core.renderedFrames;
        change();
        rig.tickAfter(1.0 / 60);
        EXPECT_EQ(core.renderedFrames, drawn + 1);
        EXPECT_FALSE(core.lastTickUnchanged);
        for (int i = 0; i < 3; ++i) rig.tickAfter(1.0 / 60);
        EXPECT_EQ(core.renderedFrames, drawn + 1);
    }

    // A drone brought into sight moves, and every frame is drawn while it does.
    auto& drone = core.simulation.enemies.front();
    drone.position = core.simulation.position + core.simulation.forward() * 14;
    // The stored position belongs to the place the drone was taken from, so it is cleared along
    // with the move.
    drone.previousPresentationPosition.reset();
    ASSERT_TRUE(core.isVisibleFromPlayer(drone.position));
    drawn = core.renderedFrames;
    for (int i = 0; i < 5; ++i) rig.tickAfter(1.0 / 60);
    EXPECT_EQ(core.renderedFrames, drawn + 5);

    // So is every frame of a flight.
    GameCoreRig flying;
    settleStandingStill(flying);
    drawn = flying.core->renderedFrames;
    flying.core->keyDown(GameCoreRig::letter(U'w'));
    for (int i = 0; i < 5; ++i) flying.tickAfter(1.0 / 60);
    EXPECT_EQ(flying.core->renderedFrames, drawn + 5);
    EXPECT_FALSE(flying.core->lastTickUnchanged);
}

TEST(VortaneFrameLoop, AStillPictureStopsTracingOnceItsLightHasSettled) {
    GameCoreRig rig(false, true);
    VortaneGameCore& core = *rig.core;
    ASSERT_TRUE(core.rayLighting);
    // Tracing takes real time while the ticks only move the rig's clock, so the waiting is bounded
    // by one real deadline of 60 s shared by all the loops below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!core.rayLighting->isBootstrapComplete() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(core.rayLighting->isBootstrapComplete());
    // Each tick after the pass it started has finished, so that every due pass runs.
    const auto tickAndWait = [&] {
        rig.tickAfter(1.0 / 60);
        while (core.rayLighting->inFlight() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            core.rayLighting->collectCompletedResults();
        }
    };
    settleStandingStill(rig);
    // The passes that let the light settle after the last change still run and are drawn.
    for (int i = 0; i < 200 && core.lightingPassesSinceChange < VortaneGameCore::lightingPassesAfterChange; ++i)
        tickAndWait();
    ASSERT_EQ(core.lightingPassesSinceChange, VortaneGameCore::lightingPassesAfterChange);
    // One more tick after the last allowed pass, so that anything it still brings in is counted
    // before the values below are noted.
    tickAndWait();
    ASSERT_FALSE(core.rayLighting->inFlight());
    const double submitted = core.rayLighting->lastSubmissionTime;
    const auto results = core.rayLighting->resultsTaken;
    const auto drawn = core.renderedFrames;
    // Ten ticks with nothing changed must leave all three values alone: no pass submitted, no
    // result taken and no frame drawn.
    for (int i = 0; i < 10; ++i) tickAndWait();
    EXPECT_EQ(core.rayLighting->lastSubmissionTime, submitted) << "no pass for a still picture";
    EXPECT_EQ(core.rayLighting->resultsTaken, results);
    EXPECT_EQ(core.renderedFrames, drawn);
    // Moving again traces again.
    core.keyDown(GameCoreRig::letter(U'w'));
    tickAndWait();
    tickAndWait();
    EXPECT_GT(core.rayLighting->lastSubmissionTime, submitted);
}

}  // namespace
}  // namespace tarvello::testing
