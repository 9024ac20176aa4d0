#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Game/VortaneHudLayers.h"
#include "Tarvello/Game/VortaneGameCore.h"

namespace tarvello {

class VortaneOverlayView;
class VortaneWorldSurface;

// The racing game in the empty drop zone: the OpenGL world under a transparent overlay,
// ticked on the main thread by a precise timer at the screen's rate while shown.
class VortaneGameView : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // Monotonic seconds; the view's own clock when empty.
        std::function<double()> clock;
        // Whether the world may be drawn through OpenGL at all.
        bool worldRenderer = true;
        // Whether the frame timer runs (tests tick by hand).
        bool frameTimer = true;
        // Whether the view has the game's focus; the window's focus when empty.
        std::function<bool()> focused;
        // A view made on the built-in track starts on a random library track.
        bool pickLibraryTrack = true;
        bool rayLighting = true;
        // Where the world shaders are read from; the bundle when empty.
        QString shaderDirectory;
        // Seconds of processor time the whole process has used; the process's own when empty.
        std::function<double()> processorClock;
    };

    explicit VortaneGameView(std::function<void()> onExit, QWidget* parent = nullptr);
    VortaneGameView(std::function<void()> onExit, QWidget* parent, Options options);
    ~VortaneGameView() override;

    // Offers the game to the drop zone.
    static void registerWithDropZone();

    VortaneGameCore& core() { return *core_; }
    // Made on the first tick after the view shows with no mouse button held.
    VortaneWorldSurface* worldSurface() const { return world_; }
    VortaneOverlayView* overlay() const { return overlay_; }
    bool frameTimerActive() const { return timer_.isActive(); }
    int frameInterval() const { return timer_.interval(); }

    // One frame now, at the clock's time.
    void tickNow();
    double now() const;

    static VortaneKeyEvent keyEventFrom(const QKeyEvent& event);
    // The accessibility help: how the game is played.
    QString accessibilityHelpText() const;

    // Layers and data other parts of the game plug into the overlay.
    // The coach, the records, the brake gate and the track menu, as the game draws them.
    static VortaneOverlayHooks standardOverlayHooks();
    VortaneOverlayHooks overlayHooks;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;

    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // While the game draws nothing (paused, suspended, finished) it is looked at a few
    // times a second instead of every display refresh; any input brings the full rate back.
    static constexpr int idleTickMilliseconds = 250;
    // While the running game's picture stays unchanged (nothing in sight moves) it is
    // stepped and looked at about 30 times a second, and drawn again once it changes.
    static constexpr int unchangedTickMilliseconds = 33;
    // With no key or button held nobody steers: the patrols, the fading hints and the demo
    // are drawn only as often as a tenth of a core pays for, whatever a frame costs at this
    // size and scale; at least four times a second, under the 0.3 s after which a frame
    // counts as a hitch and the game would stand still.
    static constexpr double unattendedCoreShare = 0.1;
    static constexpr int unattendedLongestTickMilliseconds = 250;
    int unattendedTickMilliseconds() const;
    bool isUnattended() const;
    void measureTickCost();
    void startFrameTimer();
    void wakeFrameTimer();
    int displayTickMilliseconds() const;
    bool modifierChanged(const QKeyEvent& event);
    void dropWorldSurface();
    void makeWorldSurface();
    bool isGameplayFocused() const;

    Options options_;
    std::unique_ptr<VortaneGameCore> core_;
    QPointer<VortaneWorldSurface> world_;
    VortaneOverlayView* overlay_ = nullptr;
    QTimer timer_;
    QElapsedTimer clock_;
    bool requestedInitialFocus_ = false;
    bool worldPending_ = false;
    // Processor time at the last tick and the smoothed cost of a tick, all it caused included.
    std::optional<double> lastTickProcessor_;
    double tickCost_ = 0;
};

}  // namespace tarvello
