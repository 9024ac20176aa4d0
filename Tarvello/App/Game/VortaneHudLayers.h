#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtGui/QColor>
#include <QtGui/QFont>

#include "Tarvello/Game/VortaneGameCore.h"
#include "Tarvello/Game/VortaneHud.h"
#include "Tarvello/Game/VortaneRacingLine.h"

class QPainter;
class QPaintDevice;

namespace tarvello {

// The texts and the speed unit the head-up display draws with. The shared value is made
// once per process in the language and measurement system of that moment.
struct VortaneHudResources {
    VortaneSpeedUnit speedUnit;
    VortaneHudTexts texts;
    std::vector<VortaneHud::HelpSection> helpSections;
    std::string helpTitle;
    std::string helpPausedText;

    static const VortaneHudResources& shared();
    // In the current language, with the unit of `imperial`.
    static VortaneHudResources load(bool imperial);
};

// Layers other parts of the game add to the overlay. Each is optional: empty, nothing is drawn.
struct VortaneOverlayHooks {
    // The coach's message while it is shown.
    std::function<std::optional<std::string>(const VortaneGameCore&)> coachingText;
    // The best lap of the current layout that the records keep.
    std::function<std::optional<double>(const VortaneGameCore&)> storedBestLap;
    // Moves the nearest racing-line index on and returns it (0 without the hook).
    std::function<std::int64_t(VortaneGameCore&, const VortaneRacingLine&)> updateNearestLineIndex;
    // Drawn at the end of the racing line, with the first brake segment met.
    std::function<void(QPainter&, VortaneGameCore&, const VortaneRacingLine&, std::optional<std::int64_t> candidate,
                       std::int64_t nearestIndex, const std::map<VortaneRacingLine::State, QColor>& stateColors,
                       const QColor& fallback)>
        drawBrakeGate;
    // The track menu, over everything else.
    std::function<void(QPainter&, VortaneGameCore&, QSizeF, const VortaneGamePalette&)> drawTrackMenu;
    // In place of the shared texts (tests draw in several languages in one process).
    const VortaneHudResources* resources = nullptr;
};

// Fixed palette colours of the display, resolved for the appearance.
struct VortaneHudColors {
    QColor ink;
    QColor surface;
    QColor background;
    QColor strong;
    QColor amber;
    QColor red;
    QColor green;
    QColor gain;
    QColor loss;
    static VortaneHudColors forPalette(const VortaneGamePalette& palette);
};

QColor vortaneAlpha(const QColor& colour, double alpha);
// A monospaced or proportional face at `pixels` logical pixels on `device`.
QFont vortaneHudFont(const QPaintDevice* device, double pixels, QFont::Weight weight, bool monospaced = true);

// The head-up display layers, in the overlay's flipped space (y grows downward).
namespace VortaneHudPainter {

// Where the display's parts stand in a view: as designed where that keeps them apart and
// inside the view; in a low or narrow view (a strip of the drop zone, a large device scale)
// packed into the corners, the dial beside the map, off the tunnel's middle, and drawn
// smaller where even that does not fit. Positions in view pixels; the parts are drawn at
// `scale` about them.
struct DisplayLayout {
    double scale = 1;
    bool designed = true;
    // The key line and the hints; left out only where nothing else would fit.
    bool keyHelp = true;
    QPointF status;      // top-left of the status lines, the flight mode below them
    QPointF flightKeys;  // top-left of the key line
    QPointF controls;    // top-right of the two hint lines
    QPointF dial;        // the dial's centre
    QPointF map;         // top-left of the map's square
    double mapSide = 0;  // before `scale`
    QPointF banners;     // the middle banners are centred on it
    // Tops of the demo, countdown, end, restart and coach banners below `banners`, before `scale`.
    std::array<double, 5> bannerTops{};
    // Each part's box in the view, for the checks that they stay apart.
    std::vector<std::pair<std::string, QRectF>> boxes;
};
DisplayLayout displayLayout(const QPaintDevice* device, QSizeF size);

// The two small text styles of the display, cached for one ink colour and resolution.
struct HudAttributes {
    QFont hudFont;  // 11 medium, ink at 0.86
    QColor hudColor;
    QFont smallFont;  // 9.5 regular, ink at 0.62
    QColor smallColor;
};
const HudAttributes& hudAttributes(const QPaintDevice* device, const QColor& ink);

// The layers keep what did not change between frames (texts, the dial's face, the map's
// track) as images on the main thread, each keyed by everything it shows; this lets them go.
void clearCaches();

void drawTitleWordMark(QPainter& painter, const VortaneGameCore& core, QSizeF size, const QColor& ink);
void drawStatusTexts(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors,
                     const VortaneHudResources& resources, const std::optional<std::string>& coaching);
void drawMiniMap(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors,
                 const VortaneHudResources& resources, const VortaneHud::VortaneLapPanelData& lap);
void drawSpeedDial(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors,
                   const VortaneSpeedUnit& unit);
void drawSpeedVignette(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors);
void drawDamageCracks(QPainter& painter, const VortaneGameCore& core, QSizeF size, const QColor& ink);

// The help panel's measured layout.
struct MeasuredColumn {
    double keyColumn = 0;
    double height = 0;
    std::vector<std::vector<double>> textHeights;
};
struct HelpLayout {
    // Where the panel is drawn; its content is laid out in `design` and drawn scaled by
    // `scale`, below 1 only when the view is too low for it: rows never run past the panel
    // or under the line about pausing.
    QRectF panel;
    QRectF design;
    double scale = 1;
    double footerHeight = 0;
    double columnWidth = 0;
    // Section indices of each column.
    std::vector<std::vector<std::size_t>> columns;
    std::vector<MeasuredColumn> measured;
};
// Cap width max(minimum, ceil(text width) + 2 padding), and the vertical padding 2 padding.
std::pair<double, double> keyCapSize(const QString& key, const QFont& font, double minimumWidth, double padding,
                                     const QPaintDevice* device);
// `footer`: the line about pausing, wrapped to the panel's inner width where it is wider.
HelpLayout helpLayout(const QPaintDevice* device, QSizeF size, const std::vector<VortaneHud::HelpSection>& sections,
                      const QString& footer = {});
void drawFlightHelp(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors,
                    const VortaneHudResources& resources);

}  // namespace VortaneHudPainter

// The effect and guidance layers between the world and the head-up display.
namespace VortaneEffectPainter {

void drawBolts(QPainter& painter, VortaneGameCore& core, const QColor& ink);
void drawImpacts(QPainter& painter, VortaneGameCore& core, const QColor& ink);
void drawSparks(QPainter& painter, VortaneGameCore& core, const QColor& ink);
void drawExplosions(QPainter& painter, VortaneGameCore& core, QSizeF size, const QColor& fill, const QColor& stroke);
void drawMuzzleFlash(QPainter& painter, const VortaneGameCore& core, const QColor& ink);
void drawCrosshair(QPainter& painter, const VortaneGameCore& core, const QColor& ink);
void drawVelocityMarker(QPainter& painter, const VortaneGameCore& core, QSizeF size, const QColor& ink);
void drawGuidanceMarkers(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors);
void drawRacingLine(QPainter& painter, VortaneGameCore& core, const VortaneHudColors& colors,
                    const VortaneOverlayHooks& hooks, double mediaTime);

// Where a bolt is drawn: between its previous and current position by the step fraction.
VortaneVector boltDrawnPosition(const VortaneBolt& bolt, double accumulator);
// Trail length of a bolt in world units.
double boltTrailLength(const VortaneBolt& bolt);
// Spark fade, or none when the spark is not drawn.
std::optional<double> sparkFade(const VortaneSpark& spark);
// Screen radius of an explosion at depth `depth` in a view of `minSide`.
double explosionScreenRadius(const VortaneExplosion& explosion, double depth, double viewMinSide);
// Strength of the wall warning ring and whether it is the red impact ring; none when hidden.
struct WallWarning {
    VortaneVector direction;
    bool strong = false;
    double strength = 0;
};
std::optional<WallWarning> wallWarning(const VortaneSimulation& simulation);

}  // namespace VortaneEffectPainter

}  // namespace tarvello
