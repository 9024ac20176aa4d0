/*
 * Checks what a screen reader is told about the game: the status text, the offered actions and the
 * moments worth an announcement. The tracker is tested alone first, then through a whole game core
 * whose host callback counts announcements. Those counts are running totals, so each expectation
 * depends on every step before it in the test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Game/VortaneGameCore.h"

namespace tarvello::testing {
namespace {

using State = VortaneAccessibilityStateTracker::GameState;
using Change = VortaneAccessibilityStateTracker::Change;

TEST(VortaneAccessibility, OnlyANewStateOrALowerEnergyQuarterIsAnnounced) {
    VortaneAccessibilityStateTracker tracker;
    struct Step {
        State state;
        double energy;
        Change change;
    };
    // The steps share one tracker. 74 falls below 75 and 49 below 50, so both are reported; 55
    // rises silently but moves the band up again, which is why 45 is reported a second time. When
    // the state changes, that is the answer whatever the energy does.
    for (const Step& s : {Step{State::active, 80, Change::nothing}, Step{State::active, 74, Change::lowerBand},
                          Step{State::active, 60, Change::nothing}, Step{State::active, 49, Change::lowerBand},
                          Step{State::active, 55, Change::nothing}, Step{State::active, 45, Change::lowerBand},
                          Step{State::paused, 45, Change::state}, Step{State::paused, 10, Change::lowerBand},
                          Step{State::destroyed, 0, Change::state}, Step{State::active, 100, Change::state}})
        EXPECT_EQ(tracker.update(s.state, s.energy), s.change) << s.energy;
    // A state change refreshes the band as well: 100 energy puts it back in the top quarter.
    EXPECT_EQ(tracker.energyBand, 4);
}

// The callbacks hold this object's address, so it must stay where it was built. The counters are
// declared before the core, so they exist before it is built and outlive it.
struct AccessibleGame {
    int announcements = 0;
    int exits = 0;
    std::unique_ptr<VortaneGameCore> core;
    AccessibleGame() {
        VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true);
        VortaneGameHost host;
        host.accessibilityStatusChanged = [this] { ++announcements; };
        host.rayLighting = false;
        core = std::make_unique<VortaneGameCore>([this] { ++exits; }, std::move(host));
        core->perfLogging = false;
    }
};

// Builds the expected text from the same localized strings as the game, so the checks hold in any
// language.
std::string valueText(const char* status, std::int64_t energy) {
    return formatLocalized(localized("vortane.a11y.value"), {localized(status), energy});
}

TEST(VortaneAccessibility, StatusValueActionsAndAnnouncementsFollowTheGame) {
    AccessibleGame game;
    VortaneGameCore& core = *game.core;
    EXPECT_EQ(game.announcements, 0);  // set up without announcing
    EXPECT_EQ(core.accessibilityValue, valueText("vortane.a11y.status.active", 100));
    EXPECT_EQ(core.accessibilityActionKeys(),
              (std::vector<std::string>{"vortane.a11y.pause", "vortane.a11y.restart", "vortane.a11y.exit"}));

    EXPECT_TRUE(core.performAccessibilityAction("vortane.a11y.pause"));
    EXPECT_TRUE(core.accessibilityPaused);
    EXPECT_EQ(game.announcements, 1);
    EXPECT_EQ(core.accessibilityValue, valueText("vortane.a11y.status.paused", 100));
    EXPECT_EQ(core.accessibilityActionKeys().front(), "vortane.a11y.resume");
    core.setAccessibilityPaused(true);  // twice: nothing
    EXPECT_EQ(game.announcements, 1);
    EXPECT_TRUE(core.performAccessibilityAction("vortane.a11y.resume"));
    EXPECT_FALSE(core.accessibilityPaused);
    EXPECT_EQ(game.announcements, 2);

    // Showing and hiding the flight help announce once each, like a pause and a resume.
    core.setFlightHelpVisible(true);
    EXPECT_EQ(game.announcements, 3);
    core.setFlightHelpVisible(false);
    EXPECT_EQ(game.announcements, 4);

    // Energy: rounded half away from zero, clamped, and a fall below a quarter is announced.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Energy {
        double energy;
        std::int64_t shown;
        int announcements;
    };
    // 62.5 leaves the top quarter. 24.4 skips a quarter but is one announcement. -3 shows as 0
    // without a new one, and 140 rises silently. Not-a-number shows 100, and the fall to 20 after
    // it is still noticed.
    for (const Energy e : {Energy{62.5, 63, 5}, Energy{24.4, 24, 6}, Energy{-3, 0, 6}, Energy{140, 100, 6},
                           Energy{nan, 100, 6}, Energy{20, 20, 7}}) {
        core.simulation.energy = e.energy;
        core.updateAccessibilityStatus(true);
        EXPECT_EQ(core.accessibilityValue, valueText("vortane.a11y.status.active", e.shown)) << e.energy;
        EXPECT_EQ(game.announcements, e.announcements) << e.energy;
    }

    core.simulation.gameOver = true;
    core.updateAccessibilityStatus(true);
    // The 20 is the energy left by the last row of the table.
    EXPECT_EQ(core.accessibilityValue, valueText("vortane.a11y.status.destroyed", 20));
    EXPECT_EQ(game.announcements, 8);
    // The restart action starts a new run, which is announced as active again.
    EXPECT_TRUE(core.performAccessibilityAction("vortane.a11y.restart"));
    EXPECT_FALSE(core.simulation.gameOver);
    EXPECT_EQ(core.accessibilityValue, valueText("vortane.a11y.status.active", 100));
    EXPECT_EQ(game.announcements, 9);
    core.simulation.escaped = true;
    core.updateAccessibilityStatus(true);
    EXPECT_EQ(core.accessibilityValue, valueText("vortane.a11y.status.complete", 100));

    // An unknown key is refused by returning false; the exit action marks the core as exiting at
    // once, without a tick.
    EXPECT_FALSE(core.performAccessibilityAction("vortane.a11y.unknown"));
    EXPECT_TRUE(core.performAccessibilityAction("vortane.a11y.exit"));
    EXPECT_TRUE(core.isExiting);
}

}  // namespace
}  // namespace tarvello::testing
