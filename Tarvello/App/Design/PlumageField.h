#pragma once

#include <functional>
#include <vector>

#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/Palette.h"

class QTimer;

namespace tarvello {

// Where the content on a plumage field sits, and so where the veil that keeps
// it legible is strongest.
enum class PlumageReadabilityProfile { leadingText, splitControls };

// One stop of the readability veil: its opacity at a place from the leading
// (0) to the trailing (1) edge.
struct PlumageScrimStop {
    double location = 0;
    double opacity = 0;
    friend bool operator==(const PlumageScrimStop&, const PlumageScrimStop&) = default;
};

namespace Plumage {
// The wrap of the field's clock: 200 pi seconds, before it is narrowed to a float.
inline constexpr double timeWrap = 628.3185307179587;
// At most 30 frames a second.
inline constexpr int frameIntervalMilliseconds = 34;

// The field's clock at `secondsSince2001`, wrapped.
double fieldTime(double secondsSince2001);
// The veil's stops for a profile and appearance, opacities already scaled.
std::vector<PlumageScrimStop> scrimStops(PlumageReadabilityProfile profile, Appearance appearance);
QColor scrimColor(Appearance appearance);
// The colour of the field at `position` (points) inside a field of `size`.
QColor fieldColor(QPointF position, float time, QSizeF size, float cornerRadius, float dark);
}  // namespace Plumage

// A slowly moving field of the design's spectrum inside a rounded rectangle,
// under a veil that keeps text and controls on top of it legible. Redraws at
// most 30 times a second while shown; with reduced motion it shows one still
// frame at time 0.
class PlumageField : public QWidget {
    Q_OBJECT

public:
    PlumageField(double cornerRadius, PlumageReadabilityProfile profile, QWidget* parent = nullptr);

    double cornerRadius() const { return cornerRadius_; }
    PlumageReadabilityProfile readabilityProfile() const { return profile_; }
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduce);
    bool isAnimating() const;
    // The time of the frame drawn last.
    float frameTime() const { return frameTime_; }
    // Seconds since 1 January 2001; tests put their own clock in place.
    std::function<double()> clock;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void followMotionSetting();

    double cornerRadius_;
    PlumageReadabilityProfile profile_;
    bool reduceMotion_;
    float frameTime_ = 0;
    QTimer* ticker_;
};

// Puts a plumage field behind a widget's content, following its size, and a
// soft tinted shadow under both. The field is the widget's child.
namespace ZizurOrerAura {
PlumageField* apply(QWidget* content, double cornerRadius);
}

}  // namespace tarvello
