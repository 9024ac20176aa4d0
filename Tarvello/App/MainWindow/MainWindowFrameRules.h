#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Tarvello/App/Windows/MainWindowViewport.h"

namespace tarvello {

// A rectangle in screen points with y growing upward: the origin is the
// bottom-left corner, so a window's top edge is maxY.
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct ScreenSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// One display: its whole frame and the part left by panels and docks.
struct DisplayArea {
    ScreenRect frame;
    ScreenRect visibleFrame;
};

using PanelExtents = WindowPanelGeometry;

// The pure rules of the main window's frame: the base frame plus open panels,
// kept on screen and within plausible sizes.
namespace MainWindowFrameRules {

inline constexpr const char* baseFrameKey = "window.baseFrame";
inline constexpr double inspectorWidth = 301;
inline constexpr double jobListHeight = 221;
inline constexpr double panelAnimationDuration = 0.22;

// The rectangle moved (and if need be shrunk) into the visible frame; the left
// and the top edge win.
ScreenRect clampFrameToVisibleFrame(ScreenRect frame, const ScreenRect& visible);

// No larger than the larger of 2000 and twice the widest visible frame (1500
// and twice the tallest for the height); anything goes without screens.
bool isPlausibleWindowFrame(const ScreenRect& frame, const std::vector<DisplayArea>& displays);

// The visible frame of the display the rectangle overlaps most, else the fallback.
std::optional<ScreenRect> bestVisibleFrame(const ScreenRect& frame, const std::vector<DisplayArea>& displays,
                                           std::optional<ScreenRect> fallback);

// The stored base frame "x,yTop,width,height"; nothing when malformed, not
// finite, 100 points or less, implausibly large, or when there is no screen.
std::optional<ScreenRect> parseBaseFrame(const std::string& text, const std::vector<DisplayArea>& displays);
std::string formatBaseFrame(double x, double topY, double width, double height);

// The frame for a base (top-left and size) with panels: grown to the right and
// downward from the fixed top-left corner, never below the minimum content plus
// chrome. The returned rectangle's y is its bottom edge.
ScreenRect panelFrame(double baseX, double baseTopY, ScreenSize baseFrameSize, ScreenSize baseMinContentSize,
                      const PanelExtents& panels, ScreenSize chrome);

// Each field the smaller of the two.
PanelExtents fieldwiseMinimum(const PanelExtents& a, const PanelExtents& b);

// The minimum content size with panels, capped per field at the visible size
// minus chrome (at least 1) when there is a screen.
ScreenSize screenCappedMinimumContentSize(ScreenSize baseMinContentSize, const PanelExtents& minimumPanels,
                                          const std::optional<ScreenRect>& visible, ScreenSize chrome);

// A frame rectangle rounded to the device pixel grid, sides at least 1.
ScreenRect pixelRounded(const ScreenRect& frame, double scale);
bool framesMatchWithinPixel(const ScreenRect& a, const ScreenRect& b, double scale);

// Where a rectangle on a screen with origin top-left (y down) lies in points
// with y up, given the height of the primary screen; and back.
ScreenRect fromTopLeftOrigin(double x, double top, double width, double height, double primaryHeight);
double topLeftOriginTop(const ScreenRect& frame, double primaryHeight);

}  // namespace MainWindowFrameRules
}  // namespace tarvello
