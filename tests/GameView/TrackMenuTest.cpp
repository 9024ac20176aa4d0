/*
 * Drives the game core's track menu with key events and checks what it lists, selects and switches
 * to. A TrackFolder points TARVELLO_RACETRACKS at a temporary folder, the core lists that folder's
 * tracks when N opens the menu, and Return or Enter loads the selected one. The current track is
 * reached through a static call, so it is state shared beyond one core. The last two tests leave
 * the folder aside and check the panel's geometry and its pixels.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <QtGui/QImage>
#include <QtGui/QPainter>

#include "GameView/GameCoreFixture.h"
#include "GameView/GameViewScript.h"
#include "Tarvello/App/Game/VortaneOverlayView.h"
#include "Tarvello/App/Game/VortaneGameView.h"
#include "Tarvello/App/Game/VortaneHudLayers.h"
#include "Tarvello/App/Game/VortaneTrackMenuOverlay.h"
#include "support/QtTestApplication.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;

// A track folder with copies of bundled tracks under the given names.
struct TrackFolder {
    // Must stay declared before env: members initialise in declaration order, and env reads this
    // path.
    TempDir dir;
    ScopedEnvironment env{"TARVELLO_RACETRACKS", dir.path().string()};
    // copy_file without options throws when the target exists, so a name can be added just once
    // per folder.
    void add(const std::string& name, const std::string& bundled = "Kessmoor") const {
        fs::copy_file(sourceRoot() / "Resources/game/Racetracks" / (bundled + ".csv"), dir.path() / (name + ".csv"));
    }
    void addText(const std::string& name, const std::string& text) const {
        std::ofstream(dir.path() / (name + ".csv"), std::ios::binary) << text;
    }
};

// Keeps the order of the entries, so comparing the result checks the menu's sorting as well.
std::vector<std::string> menuNames(const VortaneGameCore& core) {
    std::vector<std::string> names;
    for (const auto& e : core.trackMenuEntries) names.push_back(e.name);
    return names;
}

TEST(VortaneTrackMenu, OpensOnTheCurrentTrackAndWrapsItsSelection) {
    TrackFolder folder;
    for (const char* name : {"Zeta", "ORIGINAL", "Alpha"}) folder.add(name);
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    // A chosen weapon and a held W go in first. Opening the menu must release the key but keep the
    // weapon, which the track switch further down then resets to pulse.
    core.input.weapon = VortaneWeapon::heavy;
    core.keyDown(GameCoreRig::letter(U'w'));
    core.keyDown(GameCoreRig::letter(U'n'));
    ASSERT_TRUE(core.trackMenuVisible);
    EXPECT_EQ(menuNames(core), (std::vector<std::string>{"Alpha", "ORIGINAL", "Zeta"}));
    EXPECT_EQ(core.trackMenuIndex, 1);  // "ORIGINAL" stands for the built-in track
    EXPECT_TRUE(core.letterKeysDown.empty());
    EXPECT_EQ(core.input.forward, 0);
    EXPECT_EQ(core.input.weapon, VortaneWeapon::heavy);

    // From index 1 the first press gives 0 and the second wraps to 2, the last of three entries.
    core.keyDown(GameCoreRig::key(VortaneKeys::up));
    core.keyDown(GameCoreRig::key(VortaneKeys::up));
    EXPECT_EQ(core.trackMenuIndex, 2);
    core.keyDown(GameCoreRig::key(VortaneKeys::down, true));  // held arrows repeat in the menu
    EXPECT_EQ(core.trackMenuIndex, 0);
    core.keyDown(GameCoreRig::letter(U'w'));  // other keys do nothing
    EXPECT_TRUE(core.letterKeysDown.empty());
    core.keyDown(GameCoreRig::letter(U'n'));
    EXPECT_FALSE(core.trackMenuVisible);

    // Return switches to the selected track with a fresh run.
    core.keyDown(GameCoreRig::letter(U'n'));
    // The menu has reopened on index 1, the current track, so one step down selects "Zeta".
    core.keyDown(GameCoreRig::key(VortaneKeys::down));
    // Leftovers of the old run, planted so that the checks after Return can tell whether the
    // switch cleared them.
    core.coachTimes = {3};
    core.lastSeenCompletedLapSerial = 4;
    core.ghostLoadedLayout = VortaneTrack::builtInLayoutName;
    core.activeBrakeGate = 3;
    core.keyDown(GameCoreRig::key(VortaneKeys::returnKey));
    EXPECT_FALSE(core.trackMenuVisible);
    // The switch has to reach both the shared current track and the snapshot the simulation runs
    // on. The layout name is the file name in capitals.
    EXPECT_EQ(VortaneTrack::current()->layoutName, "ZETA");
    EXPECT_EQ(core.simulation.trackSnapshot->layoutName, "ZETA");
    EXPECT_EQ(core.input.weapon, VortaneWeapon::pulse);
    EXPECT_TRUE(core.coachTimes.empty());
    EXPECT_EQ(core.lastSeenCompletedLapSerial, 0u);
    EXPECT_EQ(core.ghostLoadedLayout, "");
    EXPECT_FALSE(core.activeBrakeGate);
    core.keyDown(GameCoreRig::letter(U'n'));
    EXPECT_EQ(core.trackMenuIndex, 2);

    // "original" in any case is the built-in track.
    EXPECT_TRUE(core.switchTrack("oRiGiNaL"));
    EXPECT_EQ(VortaneTrack::current()->layoutName, VortaneTrack::builtInLayoutName);
}

TEST(VortaneTrackMenu, ABrokenOrMissingTrackChangesNothingAndAnEmptyMenuCloses) {
    TrackFolder folder;
    folder.addText("Broken", "# x_m,y_m,w_tr_right_m,w_tr_left_m\n1,2,3\nnot,a,track,row\n");
    folder.add("Fine");
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    // Marks the running simulation: a switch that failed halfway and still began a fresh run would
    // be noticed by this value.
    core.simulation.balance.cruiseTargetSpeed = 3;
    const auto before = VortaneTrack::current();
    core.keyDown(GameCoreRig::letter(U'n'));
    ASSERT_EQ(menuNames(core), (std::vector<std::string>{"Broken", "Fine"}));
    // The current track has no entry in this folder, so the selection falls back to the first one,
    // which is the broken file.
    EXPECT_EQ(core.trackMenuIndex, 0);
    core.keyDown(GameCoreRig::key(VortaneKeys::enter));
    EXPECT_FALSE(core.trackMenuVisible);
    EXPECT_EQ(VortaneTrack::current(), before);
    EXPECT_EQ(core.simulation.balance.cruiseTargetSpeed, 3);
    EXPECT_FALSE(core.switchTrack("../Fine"));
    EXPECT_FALSE(core.switchTrack("Missing"));
    EXPECT_EQ(VortaneTrack::current(), before);

    // The core stays the same while the files go away, so the empty list shows that opening the
    // menu reads the folder anew.
    fs::remove(folder.dir.path() / "Broken.csv");
    fs::remove(folder.dir.path() / "Fine.csv");
    core.keyDown(GameCoreRig::letter(U'n'));
    EXPECT_TRUE(core.trackMenuEntries.empty());
    // With no entries there is no count to wrap around, and the index has to stay at 0.
    core.keyDown(GameCoreRig::key(VortaneKeys::down));
    EXPECT_EQ(core.trackMenuIndex, 0);
    core.keyDown(GameCoreRig::key(VortaneKeys::returnKey));
    EXPECT_FALSE(core.trackMenuVisible);
    EXPECT_EQ(VortaneTrack::current(), before);
}

TEST(VortaneTrackMenu, ThePanelShowsSixteenRowsAroundTheSelection) {
    const QSizeF bounds(1000, 800);
    EXPECT_FALSE(VortaneTrackMenuLayout::make(0, 0, bounds));
    const auto three = VortaneTrackMenuLayout::make(3, 2, bounds);
    ASSERT_TRUE(three);
    // Centred both ways: (1000 - 340) / 2 = 330 from the left. The heights here and below fit 88
    // plus 19 per visible row: 88 + 3 * 19 = 145 and 88 + 16 * 19 = 392.
    EXPECT_EQ(three->panel, QRectF(330, (800 - 145) / 2.0, 340, 145));
    EXPECT_EQ(three->visible, 3);
    EXPECT_EQ(three->first, 0);
    struct Case {
        std::int64_t selected;
        std::int64_t first;
    };
    // The window starts eight rows above the selection, held between 0 and 40 - 16 = 24. So 10
    // gives 2, 3 gives 0, 39 gives 24, and a selection past the end such as 500 also gives 24.
    for (const Case c : {Case{39, 24}, Case{10, 2}, Case{3, 0}, Case{0, 0}, Case{500, 24}}) {
        const auto forty = VortaneTrackMenuLayout::make(40, c.selected, bounds);
        ASSERT_TRUE(forty);
        EXPECT_EQ(forty->panel.height(), 392);
        EXPECT_EQ(forty->visible, 16);
        EXPECT_EQ(forty->first, c.first) << c.selected;
    }
}

TEST(VortaneTrackMenu, TheOverlayDrawsTheOpenMenuOverTheGame) {
    qtTestApplication();
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    core.transitionProgress = 1;
    const QSize size(800, 600);
    // Paints one complete frame into a new image. The fill is needed because a new QImage holds
    // undefined pixels, and the frames are compared with one another.
    const auto draw = [&] {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        drawVortaneOverlay(painter, core, QSizeF(size), VortaneGameView::standardOverlayHooks());
        return image;
    };
    const QImage game = draw();
    // Entries are set by hand, so this test needs no track folder.
    core.trackMenuEntries = {{"Alpha", "Tarvello"}, {"Beta", "Tarvello"}};
    core.trackMenuVisible = true;
    const QImage menu = draw();
    const auto panel = *VortaneTrackMenuLayout::make(2, 0, QSizeF(size));
    // Inside the panel, away from its texts: the surface colour at 0.94 over the game.
    const QPoint inside(static_cast<int>(panel.panel.right()) - 20, static_cast<int>(panel.panel.bottom()) - 4);
    const QColor surface = QColor::fromRgbF(static_cast<float>(core.palette().surface.r),
                                            static_cast<float>(core.palette().surface.g),
                                            static_cast<float>(core.palette().surface.b));
    const QColor shown = menu.pixelColor(inside);
    // At 0.94 opacity the game beneath can shift a channel by about 15 (0.06 * 255), hence a
    // tolerance on the summed difference instead of equality.
    EXPECT_LE(std::abs(shown.red() - surface.red()) + std::abs(shown.green() - surface.green()) +
                  std::abs(shown.blue() - surface.blue()),
              40);
    EXPECT_EQ(menu.pixel(5, 5), game.pixel(5, 5));  // outside the panel the game is untouched
    core.trackMenuVisible = false;
    // Closing the menu must give back the first picture exactly, so drawing it may leave nothing
    // behind in the core.
    EXPECT_EQ(draw(), game);
}

}  // namespace
}  // namespace tarvello::testing
