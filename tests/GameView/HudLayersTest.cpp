/*
 * Draws the display and effect layers into off-screen images from a game core whose state is set
 * by hand, and checks the pictures, the layout and the numbers behind them. The display tests go
 * from simulation state through colours and resources to a painter, then compare with a stored
 * reference, with a second rendering or with a measured layout. The effect tests mostly call the
 * small calculating functions directly, and the overlay test counts the calls to its hooks. The
 * language override, the installed track and the painter's caches outlive a single test, so tests
 * that change the language or the track put them back at the end. Resources must be loaded after
 * the language is set, as they are read for the language in force.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>

#include "GameView/GameCoreFixture.h"
#include "GameView/GameViewScript.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Game/VortaneGameView.h"
#include "Tarvello/App/Game/VortaneHudLayers.h"
#include "Tarvello/App/Game/VortaneOverlayView.h"
#include "UI/UiFixture.h"

namespace tarvello::testing {
namespace {

using namespace VortaneEffectPainter;

// The display layers alone over the background, so that the pictures show only them.
enum class HudScene { countdown, complete, destroyed, help, coach, trackMenu };

// Sets up one scene from a fresh rig and paints its layers one by one, without the game picture
// below them. The language is English again on return, whatever was passed in, so a caller that
// goes on to measure in another language has to set it once more. The help size counts only for
// the help scene; the others are 480 by 320.
QImage renderHudScene(HudScene scene, bool dark, const std::string& language, int ratio,
                      QSizeF helpSize = QSizeF(900, 600)) {
    setLanguageOverride(language);
    const VortaneHudResources resources = VortaneHudResources::load(false);
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    core.dark = dark;
    auto& sim = core.simulation;
    const auto track = VortaneTrack::current();
    // A place on the track itself, a third of the way through the ring list, gives the map a craft
    // to show. The values here are the common base; each case below changes only what its scene
    // needs.
    sim.position = track->rings[track->rings.size() / 3].center;
    sim.velocity = {0, 0, 28};
    sim.energy = 82.4;
    sim.boostCharge = 0.615;
    sim.elapsed = 20;
    switch (scene) {
    case HudScene::countdown:
        sim.elapsed = 1;  // word mark and controls hint still showing
        sim.raceStarted = false;
        sim.countdownSeconds = 3.4;
        core.throttle.targetSpeed = 40;
        break;
    case HudScene::complete:
        sim.raceStarted = true;
        sim.escaped = true;
        sim.raceTime = 83.4567;
        sim.lapsCompleted = 1;
        sim.bestRaceTime = 61.2;
        // The second sector is 21.75 against a best of 21.25, half a second slower, while the
        // first is equal and the third has no best time to compare with. One picture thus covers a
        // tie, a loss and a missing reference.
        sim.sectorTimes = {20.5, 21.75, 19.5};
        sim.bestLapSectorTimes = {20.5, 21.25};
        sim.velocity = {0, 0, 200};  // past the dial's end
        // The ghost a quarter of the lap behind, drawn as an outline arrow.
        core.ghostLap = VortaneGhostLap{};
        // Both samples hold the same centre, so only the orientation changes between them: from no
        // turn to a quarter turn about y, as 0.7071 is the sine and cosine of half of 90 degrees.
        core.ghostLap->samples = {{0, track->rings[track->rings.size() / 5].center, {0, 0, 0, 1}},
                                  {200, track->rings[track->rings.size() / 5].center, {0, 0.7071067811865476, 0, 0.7071067811865476}}};
        break;
    case HudScene::destroyed:
        sim.raceStarted = true;
        sim.gameOver = true;
        sim.raceTime = 12.5;
        sim.selectedWeapon = VortaneWeapon::heavy;
        sim.playerDamagePulse = 0.8;
        sim.sectorTimes = {22.1};
        break;
    case HudScene::help:
        core.flightHelpVisible = true;
        break;
    case HudScene::coach:
        sim.raceStarted = true;
        sim.raceTime = 31.25;
        sim.sectorTimes = {20.5};
        core.coachingText = localized("vortane.coach.clean");
        // The expiry lies 60 past the core's own clock, so that the text cannot run out between
        // this line and the drawing, however slow the machine.
        core.coachingExpiry = core.mediaTime() + 60;
        break;
    case HudScene::trackMenu:
        sim.raceStarted = true;
        sim.raceTime = 4.5;
        core.trackMenuEntries = {{"Tunnel", "Tarvello"}, {"Spiral", "Tarvello"}, {"Canyon", "Tarvello"}};
        // The middle one of three entries is chosen, so the picture shows unselected entries on
        // both sides of the selected one.
        core.trackMenuIndex = 1;
        core.trackMenuVisible = true;
        break;
    }
    const QSizeF size = scene == HudScene::help ? helpSize : QSizeF(480, 320);
    // The image holds size times ratio pixels, while the device pixel ratio lets the painter go on
    // working in view units. At ratio 2 the 480 by 320 view becomes 960 by 640 pixels, with the
    // same coordinates in the drawing calls.
    QImage image(static_cast<int>(size.width()) * ratio, static_cast<int>(size.height()) * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    const auto palette = core.palette();
    const VortaneHudColors colors = VortaneHudColors::forPalette(palette);
    image.fill(colors.background);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (scene == HudScene::help) {
        VortaneHudPainter::drawFlightHelp(painter, core, size, colors, resources);
    } else {
        const VortaneOverlayHooks hooks = VortaneGameView::standardOverlayHooks();
        VortaneHudPainter::drawStatusTexts(painter, core, size, colors, resources, hooks.coachingText(core));
        VortaneHudPainter::drawMiniMap(painter, core, size, colors, resources,
                                       VortaneHud::VortaneLapPanelData::from(sim, std::nullopt));
        VortaneHudPainter::drawSpeedDial(painter, core, size, colors, resources.speedUnit);
        VortaneHudPainter::drawSpeedVignette(painter, core, size, colors);
        VortaneHudPainter::drawDamageCracks(painter, core, size, colors.ink);
        // The menu comes last because it has to lie over the status texts, the map and the dial.
        if (core.trackMenuVisible) hooks.drawTrackMenu(painter, core, size, palette);
    }
    // Painting has to be finished before the image is handed to the caller, since a device should
    // not be passed on while a painter is active on it.
    painter.end();
    setLanguageOverride("en");
    return image;
}

// Covers 23 pictures. Only the countdown runs through every mix of palette, language and ratio,
// which gives 8; the other scenes have both palettes in English at ratio 1 and a few chosen German
// cases, which keeps the set of references small.
TEST(VortaneHudLayers, DisplayMatchesReferences) {
    uiApplication();
    struct Case {
        HudScene scene;
        const char* name;
        bool dark;
        const char* language;
        int ratio;
    };
    std::vector<Case> cases;
    for (const bool dark : {false, true})
        for (const char* language : {"en", "de"})
            for (const int ratio : {1, 2}) cases.push_back({HudScene::countdown, "countdown", dark, language, ratio});
    for (const bool dark : {false, true}) {
        cases.push_back({HudScene::complete, "complete", dark, "en", 1});
        cases.push_back({HudScene::destroyed, "destroyed", dark, "en", 1});
        cases.push_back({HudScene::help, "help", dark, "en", 1});
    }
    cases.push_back({HudScene::complete, "complete", false, "de", 2});
    cases.push_back({HudScene::help, "help", false, "de", 2});
    cases.push_back({HudScene::help, "help", true, "de", 1});
    for (const bool dark : {false, true}) {
        cases.push_back({HudScene::coach, "coach", dark, "en", 1});
        cases.push_back({HudScene::trackMenu, "track-menu", dark, "en", 1});
    }
    cases.push_back({HudScene::coach, "coach", false, "de", 2});
    cases.push_back({HudScene::trackMenu, "track-menu", true, "de", 2});
    for (const Case& c : cases) {
        const std::string name = std::string("hud-") + c.name + "-" + (c.dark ? "dark" : "light") + "-" + c.language + "@" +
                                 std::to_string(c.ratio) + "x.png";
        compareWithReference(renderHudScene(c.scene, c.dark, c.language, c.ratio), name);
    }
}

// The lap panel's labels end inside the map's part of the display and the
// view, in every language and at both device scales: before the start the
// German panel asks to fly over the start line in many more letters.
TEST(VortaneHudLayers, TheLapPanelsLabelsStandInsideTheirPart) {
    uiApplication();
    for (const char* language : {"en", "de"})
        for (const int ratio : {1, 2})
            for (const QSizeF size : {QSizeF(480, 320), QSizeF(800, 175), QSizeF(1200, 900)}) {
                setLanguageOverride(language);
                QImage image(int(size.width()) * ratio, int(size.height()) * ratio, QImage::Format_RGB32);
                image.setDevicePixelRatio(ratio);
                const auto layout = VortaneHudPainter::displayLayout(&image, size);
                // Stays a null rectangle if no box is called map. Its right edge is then 0, so a
                // renamed box shows up as a failing label and not as a test that checks nothing.
                QRectF part;
                for (const auto& [name, box] : layout.boxes)
                    if (name == "map") part = box;
                // The font is made for this image because text widths depend on the device;
                // measuring on another one could give a different end at ratio 2.
                const QFont font = vortaneHudFont(&image, 9, QFont::Medium);
                for (const std::string& text : {localized("vortane.hud.lap.none"),
                                                localizedFormat("vortane.hud.record", {VortaneHud::formatLapTime(83.456)})}) {
                    // The text starts 4 design units left of the map, and only the width is
                    // scaled, not the map's own x. With the map at 20, a scale of 1.5 and a text
                    // 104 wide, the end is 20 + 100 × 1.5 = 170.
                    const double end =
                        layout.map.x() + (QFontMetricsF(font, &image).horizontalAdvance(QString::fromStdString(text)) - 4) *
                                             layout.scale;
                    // The part's edge allows half a unit for rounding, but the view's edge allows
                    // none, as letters beyond it would be cut off.
                    EXPECT_LE(end, part.right() + 0.5) << language << " " << ratio << "x " << size.width() << ": " << text;
                    EXPECT_LE(end, size.width()) << language << " " << ratio << "x " << size.width() << ": " << text;
                }
            }
    setLanguageOverride("en");
}

// The status texts, the map and the dial as a frame draws them, over the background.
QImage drawHudFrame(VortaneGameCore& core, QSize size, int ratio, const VortaneHudResources& resources) {
    // Leaves the painter's caches as it finds them, so whether a frame is a kept or a fresh one
    // depends only on what the caller did before. No coaching text is passed, and the menu,
    // vignette and cracks are left out.
    QImage image(size * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    const VortaneHudColors colors = VortaneHudColors::forPalette(core.palette());
    image.fill(colors.background);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    VortaneHudPainter::drawStatusTexts(painter, core, QSizeF(size), colors, resources, std::nullopt);
    VortaneHudPainter::drawMiniMap(painter, core, QSizeF(size), colors, resources,
                                   VortaneHud::VortaneLapPanelData::from(core.simulation, std::nullopt));
    VortaneHudPainter::drawSpeedDial(painter, core, QSizeF(size), colors, resources.speedUnit);
    return image;
}

// Guards the cache keys. If a kept layer leaves out one of its inputs, the frame after that
// input's change still shows the old value and differs from the frame drawn with empty caches.
TEST(VortaneHudLayers, AKeptDisplayDrawsWhatAFreshOneDrawsAfterItsInputsChange) {
    uiApplication();
    setLanguageOverride("en");
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    auto& sim = core.simulation;
    sim.elapsed = 20;
    sim.raceStarted = true;
    sim.raceTime = 12.25;
    sim.velocity = {0, 0, 28};
    // A copy of the rings, so the positions used by the steps stay those of the built-in track
    // even after another one is installed.
    const auto rings = VortaneTrack::current()->rings;
    sim.position = rings[rings.size() / 4].center;
    QSize size(480, 320);
    int ratio = 1;
    VortaneHudResources resources = VortaneHudResources::load(false);
    // A second layout: the built-in one stretched, so the map's outline moves.
    std::vector<VortaneRouteNode> stretched = VortaneTrack::builtInNodes();
    for (auto& node : stretched) node.position.x *= 1.6;
    // The steps build on each other: each lambda changes the shared variables by reference, and
    // nothing is undone between them. From the dark step on, every frame is dark. The order
    // matters too, as the German step also takes the units back from imperial.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"first frame", [] {}},
        {"title shown", [&] { sim.elapsed = 1; }},
        {"title fading", [&] { sim.elapsed = 2.5; }},
        {"title gone", [&] { sim.elapsed = 20; }},
        {"faster", [&] { sim.velocity = {0, 0, 61}; }},
        {"a ring further", [&] { sim.position = rings[rings.size() / 2].center; }},
        {"dark", [&] { core.dark = true; }},
        {"imperial", [&] { resources = VortaneHudResources::load(true); }},
        {"German", [&] {
             // The language comes before the reload. The other way round, the resources would
             // still hold English texts and the step would not test the change fully.
             setLanguageOverride("de");
             resources = VortaneHudResources::load(false);
         }},
        {"another track", [&] { ASSERT_TRUE(VortaneTrack::install(stretched, "STRETCHED", 12, false)); }},
        {"wider", [&] { size = QSize(560, 300); }},
        {"pixel ratio 2", [&] { ratio = 2; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // A failing assertion inside a step leaves only that lambda, not the test. The loop goes
        // on and compares the frames of the state reached so far.
        change();
        const QImage kept = drawHudFrame(core, size, ratio, resources);
        // The kept frame has to be drawn before this call, or both pictures would be fresh and
        // always agree. The fresh frame then fills the caches again and so supplies the earlier
        // input for the next step.
        VortaneHudPainter::clearCaches();
        const QImage fresh = drawHudFrame(core, size, ratio, resources);
        EXPECT_TRUE(kept == fresh) << "a kept layer or text shows an earlier input";
    }
    setLanguageOverride("en");
    // The installed track is shared by the whole process, so the built-in one has to return here;
    // later tests read it through the current track.
    VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true);
}

// Draws the same needle and cracks in two ways, once written straight into the pixels and once
// stroked by Qt, and allows for small differences along the edges only.
TEST(VortaneHudLayers, TheNeedleAndCracksWrittenIntoThePictureLookLikeQtsStrokes) {
    uiApplication();
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    const VortaneHudResources resources = VortaneHudResources::load(false);
    const VortaneHudColors colors = VortaneHudColors::forPalette(core.palette());
    const QSize size(240, 200);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The speeds run from rest to a value far up the scale, and NaN checks that both ways also
    // agree on a speed that is not a number.
    for (const int ratio : {1, 2})
        for (const double speed : {0.0, 17.5, 45.0, 400.0, nan}) {
            SCOPED_TRACE(std::to_string(ratio) + "x at " + std::to_string(speed));
            core.simulation.velocity = {0, 0, speed};
            core.simulation.playerDamagePulse = 0.8;
            // A clip of the painter's own keeps the strokes on Qt's.
            const auto draw = [&](bool clipped) {
                QImage image(size * ratio, QImage::Format_RGB32);
                image.setDevicePixelRatio(ratio);
                image.fill(colors.background);
                QPainter painter(&image);
                painter.setRenderHint(QPainter::Antialiasing);
                // The clip covers the whole picture, so it cuts nothing away and its one effect is
                // the choice of drawing path.
                if (clipped) painter.setClipRect(QRect(QPoint(0, 0), size));
                VortaneHudPainter::drawSpeedDial(painter, core, QSizeF(size), colors, resources.speedUnit);
                VortaneHudPainter::drawDamageCracks(painter, core, QSizeF(size), colors.ink);
                return image;
            };
            const QImage written = draw(false), stroked = draw(true);
            int far = 0, maximum = 0;
            for (int y = 0; y < written.height(); ++y)
                for (int x = 0; x < written.width(); ++x) {
                    const QRgb a = written.pixel(x, y), b = stroked.pixel(x, y);
                    // The difference of two pixels is that of their worst channel: (10, 20, 30)
                    // against (14, 8, 31) gives 12. A shift in one colour is not averaged away by
                    // the other two.
                    const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                            std::abs(qBlue(a) - qBlue(b))});
                    maximum = std::max(maximum, d);
                    // Differences up to 8 count as rounding. The number above that may reach 16 at
                    // ratio 1 and 32 at ratio 2, because a stroke's edge is twice as many pixels
                    // long there; a stroke in another place would exceed it at once.
                    if (d > 8) ++far;
                }
            EXPECT_LE(maximum, 40) << "edge pixels differ only in their cover";
            EXPECT_LE(far, 16 * ratio) << "the same strokes, in the same places";
        }
}

TEST(VortaneHudLayers, HelpPanelGeometry) {
    uiApplication();
    setLanguageOverride("en");
    const auto sections = VortaneHud::makeHelpSections();
    // Serves only as the device for font metrics and is never painted on, so its size does not
    // matter.
    QImage device(8, 8, QImage::Format_RGB32);
    const auto wide = VortaneHudPainter::helpLayout(&device, QSizeF(900, 700), sections);
    // The widths fit together as 760 = 2 × 344 + 72, and in one column as 468 = 424 + 44. That
    // leaves 22 at each side, with 28 between two columns.
    EXPECT_EQ(wide.panel.width(), 760);
    EXPECT_EQ(wide.columnWidth, 344);
    ASSERT_EQ(wide.columns.size(), 2u);
    EXPECT_EQ(wide.columns[0], (std::vector<std::size_t>{0, 1})) << "flight and speed on the left";
    EXPECT_EQ(wide.columns[1], (std::vector<std::size_t>{2, 3, 4, 5}));
    EXPECT_EQ(wide.panel.center().x(), 450);
    const auto narrow = VortaneHudPainter::helpLayout(&device, QSizeF(500, 900), sections);
    EXPECT_EQ(narrow.panel.width(), 468);
    EXPECT_EQ(narrow.columnWidth, 424);
    ASSERT_EQ(narrow.columns.size(), 1u);
    EXPECT_EQ(narrow.columns[0].size(), 6u);
    EXPECT_GT(narrow.panel.height(), wide.panel.height()) << "one column is taller";
    // The panel has a least width of 300 and keeps it even in a view only 200 wide, where it
    // reaches past both sides.
    EXPECT_EQ(VortaneHudPainter::helpLayout(&device, QSizeF(200, 900), sections).panel.width(), 300);
    const auto low = VortaneHudPainter::helpLayout(&device, QSizeF(900, 200), sections);
    EXPECT_EQ(low.panel.height(), 184) << "limited to the view less 16";

    EXPECT_LT(low.scale, 1.0);
    EXPECT_DOUBLE_EQ(low.design.height(), low.panel.height() / low.scale) << "the whole content, scaled down";
    EXPECT_EQ(wide.scale, 1.0);
    EXPECT_EQ(wide.design, wide.panel);

    // Column height: titles, rows at least 19 high, 6 between rows, 14 between sections.
    const auto& left = wide.measured[0];
    // Rebuilds the column's height by hand. Sections with rows of 15 and 30, then one of 19, give
    // 17 + 25 + 36 − 6 = 72 and 14 + 17 + 25 − 6 = 50, together 122. The 6 taken off at the end of
    // a section removes the gap after its last row.
    double expected = 0;
    for (std::size_t i = 0; i < left.textHeights.size(); ++i) {
        expected += 17 + (i ? 14 : 0);
        for (const double h : left.textHeights[i]) expected += std::max(h, 19.0) + 6;
        expected -= 6;
    }
    EXPECT_DOUBLE_EQ(left.height, expected);
    EXPECT_GE(left.keyColumn, 2 * 21 + 3) << "two caps and their gap";

    // Arrow keys are drawn in the text face but sized by the key face; HUD rows reserve 21.
    const QFont keyFont = vortaneHudFont(&device, 11, QFont::Bold);
    // The arrow needs less room than the minimum of 21 and so gets exactly that, while the wider
    // word below grows beyond it.
    EXPECT_EQ(VortaneHudPainter::keyCapSize(QStringLiteral("\u2191"), keyFont, 21, 6, &device).first, 21);
    const auto esc = VortaneHudPainter::keyCapSize(QStringLiteral("esc"), keyFont, 21, 6, &device);
    EXPECT_GT(esc.first, 21);
    EXPECT_EQ(esc.second, 12);
}

TEST(VortaneHudLayers, TheHelpNeverDrawsPastItsPanel) {
    uiApplication();
    // Too low for two columns, and too narrow and low for one.
    for (const QSizeF size : {QSizeF(900, 260), QSizeF(480, 420)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        const QImage image = renderHudScene(HudScene::help, false, "de", 1, size);
        // The rendering has just put the language back to English. Without German here the layout
        // would be measured from shorter or longer texts than those in the picture, and the panel
        // would not match.
        setLanguageOverride("de");
        QImage device(8, 8, QImage::Format_RGB32);
        const auto layout = VortaneHudPainter::helpLayout(&device, size, VortaneHud::makeHelpSections(),
                                                          QString::fromStdString(localized("vortane.help.paused")));
        setLanguageOverride("en");
        // The rectangle is rounded outward and widened by one more pixel, as antialiasing may
        // colour pixels just beyond the exact edge. Layout units and pixels are the same here
        // because the ratio is 1.
        const QRect inside = layout.panel.toAlignedRect().adjusted(-1, -1, 1, 1);
        // The corner can stand for the background because the panel is centred and leaves a margin
        // at both sizes used.
        const QRgb background = image.pixel(0, 0);
        int outside = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (!inside.contains(x, y) && image.pixel(x, y) != background) ++outside;
        EXPECT_EQ(outside, 0) << "pixels drawn outside the panel " << layout.panel.width() << "x" << layout.panel.height();
    }
}

TEST(VortaneEffectLayers, BoltsSparksAndExplosions) {
    VortaneBolt bolt;
    bolt.position = {2, 0, 10};
    // With no previous position there is nothing to blend from, so the bolt is drawn where it is.
    // Once one is set, half a step gives the point halfway: x goes from 0 to 2 and is drawn at 1.
    EXPECT_EQ(boltDrawnPosition(bolt, VortaneSimulation::fixedStep / 2), bolt.position);
    bolt.previousPresentationPosition = VortaneVector{0, 0, 10};
    EXPECT_EQ(boltDrawnPosition(bolt, VortaneSimulation::fixedStep / 2), (VortaneVector{1, 0, 10}));
    EXPECT_EQ(boltDrawnPosition(bolt, 1), bolt.position) << "clamped to the step";
    // The trail is 2.4 times the scale, but the scale counts as at least 0.65: 0.2 gives 1.56 and
    // 1.5 gives 3.6. A hostile bolt has a fixed 1.25, whatever its scale.
    bolt.visualScale = 0.2;
    EXPECT_DOUBLE_EQ(boltTrailLength(bolt), 2.4 * 0.65);
    bolt.visualScale = 1.5;
    EXPECT_DOUBLE_EQ(boltTrailLength(bolt), 3.6);
    bolt.hostile = true;
    EXPECT_DOUBLE_EQ(boltTrailLength(bolt), 1.25);

    VortaneSpark spark;
    spark.maxLife = 1;
    // A spark must have more than 0.01 of life left to be drawn. The fade is held at 1 when life
    // exceeds its maximum, and a maximum of zero gives no value, so no division by zero reaches
    // the painter.
    spark.life = 0.01;
    EXPECT_FALSE(sparkFade(spark));
    spark.life = 0.011;
    EXPECT_TRUE(sparkFade(spark));
    spark.life = 3;
    EXPECT_EQ(*sparkFade(spark), 1);
    spark.maxLife = 0;
    EXPECT_FALSE(sparkFade(spark));

    VortaneExplosion e;
    e.radius = 1;
    e.life = 0.5;
    e.maxLife = 1;
    // Comes to about 165.9. Four times that is well over the cap of 150; with a radius of 0.05 it
    // is about 33.2, which lies between the limits and so shows the formula itself. Far away the
    // result stops at 3.
    const double unscaled = (std::sin(0.5 * std::numbers::pi * 0.78) * 0.48 + 0.08) * 400 * 0.78;
    EXPECT_DOUBLE_EQ(explosionScreenRadius(e, 0.2, 400), std::min(unscaled * 4, 150.0));
    e.radius = 0.05;
    EXPECT_DOUBLE_EQ(explosionScreenRadius(e, 0.2, 400), unscaled * 0.05 * 4) << "near: four times, unscaled by depth";
    EXPECT_DOUBLE_EQ(explosionScreenRadius(e, 5000, 400), 3);
    e.radius = 50;
    EXPECT_DOUBLE_EQ(explosionScreenRadius(e, 0.2, 400), 150);
}

TEST(VortaneEffectLayers, WallWarningPicksTheStrongerSource) {
    GameCoreRig rig;
    auto& sim = rig.core->simulation;
    // Both sources are emptied first, so that the first check shows that no source means no
    // warning at all.
    sim.hullWarning.reset();
    sim.lastImpactEvent.reset();
    EXPECT_FALSE(wallWarning(sim));
    // Hull strength 0.6: time to contact (1 − 0.6 / 0.65) × 0.8 at an approach of 2.
    VortaneHullProximity::Sample hull;
    hull.approach = 2;
    // Worked backwards from the wanted strength: the clearance is about 0.123, the time to contact
    // about 0.0615, and 0.65 × (1 − 0.0615 / 0.8) gives 0.6. That is just above the impact's 0.5,
    // so the hull must win.
    hull.clearance = (1 - 0.6 / 0.65) * 0.8 * 2;
    hull.normal = {1, 0, 0};
    sim.hullWarning = hull;
    VortaneImpactEvent impact;
    impact.freeNormal = {0, 1, 0};
    impact.severity = 0.5;
    sim.lastImpactEvent = impact;
    sim.elapsed = 10;
    sim.lastImpactTime = 10 - 0.225;  // impact strength 0.5
    auto w = wallWarning(sim);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->strong) << "the amber hull ring";
    EXPECT_NEAR(w->strength, 0.6, 1e-9);
    // The direction is the normal turned round, as the normal points into free space and the
    // warning has to point at the wall.
    EXPECT_EQ(w->direction, (VortaneVector{-1, 0, 0}));
    sim.lastImpactTime = 10;  // fresh: strength 1
    w = wallWarning(sim);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->strong);
    EXPECT_EQ(w->direction, (VortaneVector{0, -1, 0}));
    sim.lastImpactEvent->isScrape = true;
    EXPECT_FALSE(wallWarning(sim)->strong) << "a scrape is never the red ring";
    // Silences the hull source, so the result below depends on the old impact alone.
    sim.hullWarning->approach = 0.01;  // not closing in: no hull strength
    sim.lastImpactTime = 10 - 0.44;
    EXPECT_FALSE(wallWarning(sim)) << "a faded impact draws nothing";
}

// The painted pixels' bounding box.
QRect paintedArea(const QImage& image) {
    // Starts null, and uniting a null rectangle with a pixel gives just that pixel, so an
    // untouched image returns an empty area. The image needs an alpha channel and a transparent
    // fill; in an opaque format every pixel would count as painted.
    QRect area;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) area |= QRect(x, y, 1, 1);
    return area;
}

TEST(VortaneEffectLayers, VelocityMarkerSitsOnTheBorderWhenFlyingBackward) {
    uiApplication();
    setLanguageOverride("en");
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    // A few frames let the core place its camera before its orientation is read. No tick follows,
    // so the camera stands still while the velocity changes from one picture to the next.
    for (int i = 0; i < 10; ++i) rig.tickAfter(1.0 / 60);
    const auto draw = [&](const VortaneVector& velocity) {
        core.simulation.velocity = velocity;
        QImage image(640, 360, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        VortaneEffectPainter::drawVelocityMarker(painter, core, QSizeF(640, 360), QColor(0, 0, 0));
        painter.end();
        return paintedArea(image);
    };
    const VortaneVector forward = rotate({0, 0, 1}, core.camera.orientation);
    EXPECT_TRUE(draw(forward * 2.2).isEmpty()) << "nothing up to 2.2";
    const QRect ahead = draw(forward * 20);
    ASSERT_FALSE(ahead.isEmpty());
    EXPECT_TRUE(ahead.contains(320, 180)) << "straight ahead marks the view centre";
    EXPECT_LT(ahead.width(), 30) << "no label on screen";
    const QRect behind = draw(forward * -20);
    ASSERT_FALSE(behind.isEmpty());
    // The marker's centre lies 35 above the lower edge, at 325, and may reach 6 further up, which
    // gives 319. The width tells the two forms apart: under 30 is the bare marker, over 40 has the
    // label.
    EXPECT_GE(behind.top(), 360 - 35 - 6) << "on the border, 35 in";
    EXPECT_GT(behind.width(), 40) << "with the reverse label beside it";
    EXPECT_LE(behind.bottom(), 360 - 12 + 1);
}

TEST(VortaneEffectLayers, OverlayCallsItsHooksAndDrawsEveryLayer) {
    uiApplication();
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    for (int i = 0; i < 30; ++i) rig.tickAfter(1.0 / 60);
    core.racingLineVisible = true;
    core.trackMenuVisible = true;
    core.simulation.muzzleFlash = 1;
    core.simulation.playerDamagePulse = 0.5;
    VortaneBolt bolt;
    // The bolt stands 12 ahead of the craft along its own axis, and the other effects share its
    // position, so all of them fall within the view.
    bolt.position = core.simulation.position + rotate({0, 0, 12}, core.simulation.orientation);
    bolt.velocity = rotate({0, 0, 50}, core.simulation.orientation);
    bolt.visualScale = 1;
    core.simulation.bolts.push_back(bolt);
    core.simulation.explosions.push_back({bolt.position, 0.5, 1, 2, false});
    core.simulation.sparks.push_back({bolt.position, {0, 3, 0}, 0.5, 1, false});
    core.simulation.impacts.push_back({bolt.position, 0.2, false});
    // The counters are never reset, so after the second drawing a value still at 1 proves that the
    // hook was not called again.
    int gates = 0, menus = 0, coaching = 0, nearest = 0;
    std::optional<std::int64_t> candidate;
    VortaneOverlayHooks hooks;
    hooks.updateNearestLineIndex = [&](VortaneGameCore&, const VortaneRacingLine&) {
        ++nearest;
        return std::int64_t{0};
    };
    hooks.drawBrakeGate = [&](QPainter&, VortaneGameCore&, const VortaneRacingLine& line, std::optional<std::int64_t> c,
                              std::int64_t, const std::map<VortaneRacingLine::State, QColor>& colours, const QColor&) {
        ++gates;
        candidate = c;
        EXPECT_GT(line.points.size(), 8u);
        // One colour for each state of the line; a gate's hook may look up any of them.
        EXPECT_EQ(colours.size(), 3u);
    };
    hooks.drawTrackMenu = [&](QPainter&, VortaneGameCore&, QSizeF, const VortaneGamePalette&) { ++menus; };
    hooks.coachingText = [&](const VortaneGameCore&) -> std::optional<std::string> {
        ++coaching;
        return std::string("coach");
    };
    QImage image(640, 360, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    drawVortaneOverlay(painter, core, QSizeF(640, 360), hooks);
    painter.end();
    EXPECT_EQ(nearest, 1);
    EXPECT_EQ(gates, 1);
    EXPECT_EQ(menus, 1);
    EXPECT_EQ(coaching, 1);
    // A rough sign that the layers left something on the picture, as the hooks here paint nothing
    // themselves.
    EXPECT_GT(distinctColours(image), 16);
    core.trackMenuVisible = false;
    core.racingLineVisible = false;
    QPainter again(&image);
    drawVortaneOverlay(again, core, QSizeF(640, 360), hooks);
    EXPECT_EQ(menus, 1) << "no menu layer while the menu is closed";
    EXPECT_EQ(gates, 1) << "no racing line while it is hidden";
}

}  // namespace
}  // namespace tarvello::testing
