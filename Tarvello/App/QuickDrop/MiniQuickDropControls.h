#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include "Tarvello/App/QuickDrop/MiniDropPhase.h"

class QVariantAnimation;

namespace tarvello {

class HoldToResetButton;

// The font the quick-drop window writes with: the application's face, semibold
// or medium, at a size in device-independent pixels.
QFont quickDropFont(double pixelSize, QFont::Weight weight, const QWidget* widget);

// The status line: one line of white text that shrinks in quarter points until
// it fits and whose first baseline sits at a fixed distance from the top,
// whatever size it ends with. Takes no clicks.
class BaselineLabelView : public QWidget {
public:
    struct Inputs {
        QString text;
        double baselineFromTop = 0;
        double maximumTextWidth = 0;
        double fontSize = 0;
        double minimumFontSize = 0;
        double textAlpha = 1;
        bool usesMonospacedDigits = false;
        friend bool operator==(const Inputs&, const Inputs&) = default;
    };

    explicit BaselineLabelView(QWidget* parent = nullptr);

    void apply(const Inputs& inputs);
    const Inputs& inputs() const { return inputs_; }
    // The size the text is drawn at and its left edge and width; nothing drawn
    // when the usable width is not positive.
    double fittedFontSize() const;
    double usableWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Inputs inputs_;
    // The fitted size for the text and width it was measured at: the panel
    // repaints many times a second and the text rarely changes.
    struct Fitted {
        QString text;
        double usableWidth = 0;
        double fontSize = 0;
        double minimumFontSize = 0;
        double size = 0;
    };
    mutable std::optional<Fitted> fitted_;
};

// A small capsule button; the quick-drop window's convert button. The whole
// 116 × 26 capsule takes the click.
class MiniQuickDropActionButton : public QAbstractButton {
public:
    MiniQuickDropActionButton(std::string titleKey, bool emphasized, std::function<void()> action,
                              QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    bool emphasized_;
};

// The compact press-and-hold reset button.
HoldToResetButton* makeMiniQuickDropHoldToResetButton(std::function<void()> action, QWidget* parent = nullptr);

// The circular glyph in the middle of the window: a ring with a symbol while it
// waits (breathing slowly), a growing arc while jobs run, a full ring with a
// check mark on success.
class PoeticProcessGlyph : public QWidget {
public:
    // Seconds since 1 January 2001, the breathing's time base.
    using ReferenceClock = std::function<double()>;
    static double systemReferenceTime();

    explicit PoeticProcessGlyph(QWidget* parent = nullptr, ReferenceClock clock = &systemReferenceTime);

    void configure(MiniDropPhase phase, double progress, bool reduceMotion);
    MiniDropPhase phase() const { return phase_; }
    double shownProgress() const { return shownProgress_; }
    bool isTicking() const { return ticker_.isActive(); }
    QSize sizeHint() const override { return {64, 64}; }

    // The symbol's scale in the last picture drawn.
    double paintedScale() const { return paintedScale_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double breathingScaleNow() const;
    void tick();

    ReferenceClock clock_;
    QTimer ticker_;
    double paintedScale_ = 0;
    QPointer<QVariantAnimation> progressAnimation_;
    MiniDropPhase phase_ = MiniDropPhase::idle;
    double progress_ = 0;
    double shownProgress_ = 0;
    bool reduceMotion_ = false;
};

}  // namespace tarvello
