#pragma once

#include <optional>
#include <vector>

#include "Tarvello/App/MainWindow/MainWindowFrameRules.h"

namespace tarvello {

// How the main window's workspace column follows the window's content size,
// its panels and native full screen. Pure; the view feeds it measurements and
// reports, and lays the column out at `mainContentWidth` × `mainContentHeight`.
struct MainContentSize {
    struct Size {
        double width = 0;
        double height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };

    static constexpr Size baseContentSize{824, 681};
    static constexpr double inspectorWidth = MainWindowFrameRules::inspectorWidth;
    static constexpr double jobListHeight = MainWindowFrameRules::jobListHeight;
    static constexpr Size minimumWindowed{780, 540};
    static constexpr Size minimumFullScreen{1, 1};
    static constexpr Size plausibilityFloor{1648, 1362};

    double mainContentWidth = baseContentSize.width;
    double mainContentHeight = baseContentSize.height;
    double measuredWindowContentWidth = baseContentSize.width;
    double measuredWindowContentHeight = baseContentSize.height;
    bool panelTransitionIsActive = false;
    bool isNativeFullScreen = false;
    std::optional<Size> windowedMainContentSizeBeforeFullScreen;
    bool showInspector = false;
    bool showJobOverview = false;
    bool reduceMotion = false;
    // Whether the last write of the main content size asked for the 0.22 s panel ease.
    bool lastWriteAnimated = false;

    // Visible frames of the attached screens.
    static bool isPlausibleWindowContentSize(Size size, const std::vector<Size>& screens);

    void applyMeasuredWindowContentSize(double width, double height, const std::vector<Size>& screens);
    void updateMainContentSize(bool fullScreen, bool animated, double width, double height);
    // After `showInspector` or `showJobOverview` changed.
    void handlePanelVisibilityChange();
    void handlePanelTransitionChange(bool active, const std::vector<Size>& screens);
    void handleNativeFullScreenChange(bool fullScreen);
};

}  // namespace tarvello
