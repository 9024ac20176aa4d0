/*
 * Keeps the size of the main content in step with the window's content size, less the inspector
 * and job list while those are shown. Measurements pass a plausibility check, are remembered
 * rounded, and are then turned into a content size with a lower bound. During a windowed panel
 * transition they are only remembered, and the transition's end applies them. Full screen saves
 * the windowed size on entry and puts it back on exit.
 */
#include "Tarvello/App/MainView/MainContentSize.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

// The limits are twice the widest and twice the tallest screen, which may be two different
// screens, but at least the floor, plus one panel. A single 800 × 600 screen gives 1600 and 1200,
// so the floor of 1648 × 1362 applies.
bool MainContentSize::isPlausibleWindowContentSize(Size size, const std::vector<Size>& screens) {
    if (screens.empty()) return true;
    double widest = 0;
    double tallest = 0;
    for (const Size& screen : screens) {
        widest = std::max(widest, screen.width);
        tallest = std::max(tallest, screen.height);
    }
    return size.width <= std::max(2 * widest, plausibilityFloor.width) + inspectorWidth &&
           size.height <= std::max(2 * tallest, plausibilityFloor.height) + jobListHeight;
}

void MainContentSize::applyMeasuredWindowContentSize(double width, double height, const std::vector<Size>& screens) {
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 1 || height <= 1) return;
    if (!isPlausibleWindowContentSize({width, height}, screens)) return;
    // std::round rounds halves away from zero.
    const double roundedWidth = std::round(width);
    const double roundedHeight = std::round(height);
    if (std::abs(roundedWidth - measuredWindowContentWidth) >= 1) measuredWindowContentWidth = roundedWidth;
    if (std::abs(roundedHeight - measuredWindowContentHeight) >= 1) measuredWindowContentHeight = roundedHeight;
    // The measured fields above are already updated, so the end of the transition can work from
    // them.
    if (panelTransitionIsActive) return;
    updateMainContentSize(isNativeFullScreen, false, width, height);
}

void MainContentSize::updateMainContentSize(bool fullScreen, bool animated, double width, double height) {
    const Size lower = fullScreen ? minimumFullScreen : minimumWindowed;
    const double newWidth = std::max(lower.width, showInspector ? width - inspectorWidth : width);
    const double newHeight = std::max(lower.height, showJobOverview ? height - jobListHeight : height);
    lastWriteAnimated = animated && fullScreen && !reduceMotion;
    if (std::abs(newWidth - mainContentWidth) > 0.5) mainContentWidth = newWidth;
    if (std::abs(newHeight - mainContentHeight) > 0.5) mainContentHeight = newHeight;
}

void MainContentSize::handlePanelVisibilityChange() {
    if (isNativeFullScreen) {
        updateMainContentSize(true, true, measuredWindowContentWidth, measuredWindowContentHeight);
        return;
    }
    panelTransitionIsActive = true;
}

void MainContentSize::handlePanelTransitionChange(bool active, const std::vector<Size>& screens) {
    if (active == panelTransitionIsActive) return;
    panelTransitionIsActive = active;
    if (active) return;
    // The flag must be cleared by now, or this call would return before writing the content size.
    applyMeasuredWindowContentSize(measuredWindowContentWidth, measuredWindowContentHeight, screens);
}

void MainContentSize::handleNativeFullScreenChange(bool fullScreen) {
    if (fullScreen == isNativeFullScreen) return;
    if (fullScreen) {
        windowedMainContentSizeBeforeFullScreen = Size{mainContentWidth, mainContentHeight};
        isNativeFullScreen = true;
        updateMainContentSize(true, false, measuredWindowContentWidth, measuredWindowContentHeight);
        return;
    }
    isNativeFullScreen = false;
    if (windowedMainContentSizeBeforeFullScreen) {
        mainContentWidth = windowedMainContentSizeBeforeFullScreen->width;
        mainContentHeight = windowedMainContentSizeBeforeFullScreen->height;
    }
    windowedMainContentSizeBeforeFullScreen.reset();
}

}  // namespace tarvello
