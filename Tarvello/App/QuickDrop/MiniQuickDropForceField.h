#pragma once

#include <functional>
#include <memory>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

#include "Tarvello/App/QuickDrop/ForceFieldRenderer.h"

class QPainter;
class QWindow;

namespace tarvello {

// Draws the force field from one frame's record: ribbons that run along the
// window's rounded edge, faded by the reveal.
void paintForceField(QPainter& painter, const ForceFieldUniforms& uniforms);

// The force field over the quick-drop panel. Takes no clicks and is hidden
// from assistive technologies. Costs nothing while off: no timer runs, and it
// draws only when asked. While on it is paced by a precise timer at the
// screen's rate (60 or 120 per second), 30 in low-power mode, never under
// reduce motion, and skips frames while its window is hidden.
class MiniQuickDropForceField : public QWidget {
    Q_OBJECT

public:
    struct Environment {
        std::function<double()> now;  // monotonic seconds
        std::function<bool()> lowPowerMode;
        std::function<std::uint64_t()> random;
        static Environment system();
    };

    explicit MiniQuickDropForceField(QWidget* parent = nullptr, Environment environment = Environment::system());
    ~MiniQuickDropForceField() override;

    void configure(bool isActive, double cornerRadius, bool reduceMotion);
    // Asks for the power mode again and follows a change.
    void checkPowerState();

    ForceFieldRenderer& renderer() { return *renderer_; }
    bool linkRunning() const { return link_.isActive(); }
    int linkInterval() const { return link_.interval(); }
    int framesDrawn() const { return framesDrawn_; }
    const ForceFieldUniforms& lastUniforms() const { return lastUniforms_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool canDraw() const;
    void followWindow();

    Environment environment_;
    QTimer link_;
    QTimer powerCheck_;
    bool lastLowPower_ = false;
    std::unique_ptr<ForceFieldRenderer> renderer_;
    QPointer<QWidget> observedWindow_;
    QPointer<QWindow> observedHandle_;
    QMetaObject::Connection screenConnection_;
    int framesDrawn_ = 0;
    ForceFieldUniforms lastUniforms_;
};

}  // namespace tarvello
