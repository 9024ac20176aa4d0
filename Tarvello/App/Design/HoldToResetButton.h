#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/HoldPressCatcher.h"

class QVariantAnimation;

namespace tarvello {

// A button for one-shot commands that must not fire on a stray click: press
// and hold it, a fill grows across it, and the command runs once the hold has
// lasted the full duration. Releasing early, sliding off or losing focus
// cancels the hold and the fill falls back.
class HoldToResetButton : public QWidget {
    Q_OBJECT

public:
    struct Options {
        std::string titleKey;
        std::string tooltipKey;
        bool isEnabled = true;
        bool transparentBackground = false;
        std::optional<double> fixedWidth;
        bool compactPoeticStyle = false;
        bool panelSecondaryStyle = false;
        bool windowSecondaryStyle = false;
        std::optional<double> cornerRadiusOverride;
        std::optional<double> controlHeightOverride;
        double holdDuration = 0.375;
    };

    HoldToResetButton(Options options, std::function<void()> action, QWidget* parent = nullptr,
                      HoldPressCatcher::Environment environment = HoldPressCatcher::systemEnvironment());
    ~HoldToResetButton() override;

    double progress() const { return progress_; }
    bool isHovering() const { return isHovering_; }
    bool isPressing() const { return isPressing_; }
    double controlHeight() const;
    double cornerRadius() const;
    bool labelIsWhite() const { return progress_ > 0.58; }

    // Assistive technologies run the command at once, without a hold.
    void accessibilityPress();
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }

    HoldPressCatcher& catcher() { return catcher_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setProgress(double value);
    void fallBack(bool afterCommit);
    bool insideNow() const;
    QFont labelFont() const;

    Options options_;
    std::function<void()> action_;
    HoldPressCatcher catcher_;
    double progress_ = 0;
    bool isHovering_ = false;
    bool isPressing_ = false;
    bool reduceMotion_ = false;
    bool mouseDown_ = false;
    long nextEventNumber_ = 0;
    QPoint lastPointer_;
    QPointer<QVariantAnimation> fallback_;
};

}  // namespace tarvello
