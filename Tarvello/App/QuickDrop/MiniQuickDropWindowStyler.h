#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QSize>

#include "Tarvello/App/Geometry/AuxiliaryWindowFrame.h"
#include "Tarvello/App/QuickDrop/QuickDropLooks.h"

class QWidget;

namespace tarvello {

class Defaults;

// Keeps the quick-drop window borderless, above other windows, of one fixed
// size and with rounded corners, and where the user left it. Translucent with
// rounded corners only while a compositing manager runs; without one the
// corners are cut by a mask.
class MiniQuickDropWindowStyler : public QObject {
public:
    // The settings key the window's frame is saved under.
    static constexpr const char* frameAutosaveName = "Tarvello.MiniQuickDrop.WindowFrame";
    static constexpr double cornerRadius = QuickDropLooks::cornerRadius;

    struct Environment {
        std::function<bool()> compositingManagerRuns;
        std::function<std::vector<AuxiliaryWindowPlacement::ScreenArea>()> screens;
        std::shared_ptr<Defaults> defaults;
        static Environment system();
    };

    // Styles the window (before it is first shown), restores its saved frame
    // and saves every later move.
    MiniQuickDropWindowStyler(QWidget* window, QSize contentSize, Environment environment = Environment::system());
    ~MiniQuickDropWindowStyler() override;

    // Applies the look again; sets the geometry only when it differs.
    void applyWindowStyle();
    bool usesMask() const { return usesMask_; }
    int geometryWrites() const { return geometryWrites_; }

    // Where a saved frame puts the window: its top-left corner with the fixed
    // size, pulled back into the visible area of the screen it overlaps most.
    // Nothing when no usable frame is saved.
    static std::optional<QRectF> restoredFrame(const std::string& saved, QSize contentSize,
                                               const std::vector<AuxiliaryWindowPlacement::ScreenArea>& screens);

    // Where the window opens without a usable saved frame: the top trailing
    // corner of the main screen's visible area. Nothing without screens.
    static std::optional<QRectF> defaultFrame(QSize contentSize,
                                              const std::vector<AuxiliaryWindowPlacement::ScreenArea>& screens);

    // Whether a compositing manager owns the X11 selection "_NET_WM_CM_S0";
    // false on other platforms.
    static bool compositingManagerRuns();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void restoreFrame();
    void saveFrame();

    QPointer<QWidget> window_;
    QSize contentSize_;
    Environment environment_;
    bool usesMask_ = false;
    bool restoring_ = false;
    int geometryWrites_ = 0;
};

}  // namespace tarvello
