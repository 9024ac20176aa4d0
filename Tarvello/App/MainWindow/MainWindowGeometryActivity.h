#pragma once

namespace tarvello {

// Whether the main window's frame is moving. The window's configurator owns
// this: it starts and ends every arbitrated transition and every live resize.
// The toolbar only asks, holding its reserve and search work back meanwhile.
class MainWindowGeometryActivity {
public:
    // An arbitrated frame transition, the startup barrier, a live resize or a
    // full-screen transition is running.
    virtual bool isWindowGeometryTransitionActive() const = 0;
    // The user is resizing the window.
    virtual bool isUserLiveResizeActive() const = 0;

protected:
    ~MainWindowGeometryActivity() = default;
};

}  // namespace tarvello
