#pragma once

#include <optional>

#include <QtGui/QFont>
#include <QtWidgets/QPushButton>

namespace tarvello {

// The three looks of the application's push buttons: a filled primary action,
// a quiet secondary action whose size the caller chooses, and a compact
// secondary action inside panels.
enum class ButtonStyleKind { primary, secondary, panelSecondary };

// How a button of a style draws in one state, all measures in points.
struct ButtonLook {
    double labelOpacity = 1;   // of the label's colour
    bool labelIsWhite = false;
    bool labelIsAccent = false;  // else the ink colour
    double horizontalPadding = 0;
    std::optional<double> fixedHeight;
    double minimumHeight = 0;
    // Primary: accent fill with a black overlay of this opacity. Secondary: accent at this opacity.
    double fillOpacity = 0;
    double overlayOpacity = 0;
    double buttonOpacity = 1;
    static constexpr double cornerRadius = 8;
};

struct ButtonStyleOptions {
    ButtonStyleKind kind = ButtonStyleKind::primary;
    bool accentedLabel = false;
    std::optional<double> fixedWidth;  // secondary only
    double controlHeight = 30;         // secondary only
};

// The look for a state. `enabled` is the enabled state when the body was made.
ButtonLook buttonLook(const ButtonStyleOptions& options, bool enabled, bool pressed, bool hovering);

// A push button drawn in one of the three styles.
class StyledButton : public QPushButton {
    Q_OBJECT
public:
    StyledButton(const QString& title, ButtonStyleOptions options, QWidget* parent = nullptr);

    const ButtonStyleOptions& options() const { return options_; }
    bool isHovering() const { return isHovering_; }
    ButtonLook currentLook() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    QFont labelFont() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    ButtonStyleOptions options_;
    bool isHovering_ = false;
};

}  // namespace tarvello
