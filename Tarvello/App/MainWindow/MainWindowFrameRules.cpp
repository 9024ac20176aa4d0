#include "Tarvello/App/MainWindow/MainWindowFrameRules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <QtWidgets/QWidget>

#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/App/Geometry/WindowGeometryTransaction.h"

namespace tarvello::MainWindowFrameRules {

namespace {

double largestSide(const std::vector<DisplayArea>& displays, bool width) {
    double largest = 0;
    for (const auto& display : displays)
        largest = std::max(largest, width ? display.visibleFrame.width : display.visibleFrame.height);
    return largest;
}

bool fitsScreens(double width, double height, const std::vector<DisplayArea>& displays) {
    return width <= std::max(2000.0, 2 * largestSide(displays, true)) &&
           height <= std::max(1500.0, 2 * largestSide(displays, false));
}

std::optional<double> parseNumber(std::string_view piece) {
    // A leading plus is a sign, but only one sign counts.
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
        if (!piece.empty() && (piece.front() == '-' || piece.front() == '+')) return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace

ScreenRect clampFrameToVisibleFrame(ScreenRect r, const ScreenRect& v) {
    if (r.width > v.width) {
        r.width = v.width;
        r.x = v.minX();
    } else {
        if (r.maxX() > v.maxX()) r.x -= r.maxX() - v.maxX();
        if (r.minX() < v.minX()) r.x = v.minX();
    }
    if (r.height > v.height) {
        r.y = v.minY();
        r.height = v.height;
        return r;
    }
    if (r.minY() < v.minY()) r.y = v.minY();
    if (r.maxY() > v.maxY()) r.y -= r.maxY() - v.maxY();
    return r;
}

bool isPlausibleWindowFrame(const ScreenRect& frame, const std::vector<DisplayArea>& displays) {
    if (displays.empty()) return true;
    return fitsScreens(frame.width, frame.height, displays);
}

std::optional<ScreenRect> bestVisibleFrame(const ScreenRect& frame, const std::vector<DisplayArea>& displays,
                                           std::optional<ScreenRect> fallback) {
    std::optional<ScreenRect> best;
    double bestArea = 0;
    for (const auto& display : displays) {
        const double left = std::max(frame.minX(), display.frame.minX());
        const double right = std::min(frame.maxX(), display.frame.maxX());
        const double bottom = std::max(frame.minY(), display.frame.minY());
        const double top = std::min(frame.maxY(), display.frame.maxY());
        if (!(right > left) || !(top > bottom)) continue;
        const double area = (right - left) * (top - bottom);
        if (!best || area > bestArea) {
            best = display.visibleFrame;
            bestArea = area;
        }
    }
    return best ? best : fallback;
}

std::optional<ScreenRect> parseBaseFrame(const std::string& text, const std::vector<DisplayArea>& displays) {
    std::vector<double> numbers;
    std::string_view rest = text;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        if (!piece.empty())
            if (auto number = parseNumber(piece)) numbers.push_back(*number);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (numbers.size() != 4) return std::nullopt;
    for (double number : numbers)
        if (!std::isfinite(number)) return std::nullopt;
    const double width = numbers[2];
    const double height = numbers[3];
    if (!(width > 100) || !(height > 100)) return std::nullopt;
    if (displays.empty() || !fitsScreens(width, height, displays)) return std::nullopt;
    // The y stored is the top edge.
    return ScreenRect{numbers[0], numbers[1], width, height};
}

std::string formatBaseFrame(double x, double topY, double width, double height) {
    char buffer[128];
    plainSnprintf(buffer, sizeof buffer, "%.0f,%.0f,%.0f,%.0f", x, topY, width, height);
    return buffer;
}

ScreenRect panelFrame(double baseX, double baseTopY, ScreenSize baseFrameSize, ScreenSize baseMinContentSize,
                      const PanelExtents& panels, ScreenSize chrome) {
    const double width = std::max(baseFrameSize.width + panels.trailingWidth,
                                  baseMinContentSize.width + panels.trailingWidth + chrome.width);
    const double height = std::max(baseFrameSize.height + panels.bottomHeight,
                                   baseMinContentSize.height + panels.bottomHeight + chrome.height);
    return {baseX, baseTopY - height, width, height};
}

PanelExtents fieldwiseMinimum(const PanelExtents& a, const PanelExtents& b) {
    return {std::min(a.trailingWidth, b.trailingWidth), std::min(a.bottomHeight, b.bottomHeight)};
}

ScreenSize screenCappedMinimumContentSize(ScreenSize base, const PanelExtents& panels,
                                          const std::optional<ScreenRect>& visible, ScreenSize chrome) {
    ScreenSize size{base.width + panels.trailingWidth, base.height + panels.bottomHeight};
    if (visible) {
        size.width = std::min(size.width, std::max(1.0, visible->width - chrome.width));
        size.height = std::min(size.height, std::max(1.0, visible->height - chrome.height));
    }
    return size;
}

ScreenRect pixelRounded(const ScreenRect& frame, double scale) {
    return {roundToPixel(frame.x, scale), roundToPixel(frame.y, scale),
            std::max(1.0, roundToPixel(frame.width, scale)), std::max(1.0, roundToPixel(frame.height, scale))};
}

bool framesMatchWithinPixel(const ScreenRect& a, const ScreenRect& b, double scale) {
    return tarvello::framesMatchWithinPixel(QRectF(a.x, a.y, a.width, a.height), QRectF(b.x, b.y, b.width, b.height),
                                            scale);
}

ScreenRect fromTopLeftOrigin(double x, double top, double width, double height, double primaryHeight) {
    return {x, primaryHeight - top - height, width, height};
}

double topLeftOriginTop(const ScreenRect& frame, double primaryHeight) { return primaryHeight - frame.maxY(); }

}  // namespace tarvello::MainWindowFrameRules
