#pragma once

#include <QtGui/QFont>
#include <QtWidgets/QLabel>

namespace tarvello {

struct PaletteColor;

// The text styles the inserts window and its sheets draw with, in pixels.
enum class InsertsTextStyle { title2, headline, body, callout, caption, caption2 };
QFont insertsTextFont(const QFont& base, InsertsTextStyle style, QFont::Weight weight = QFont::Normal);

// A label in a design colour that follows the appearance it is drawn in.
class InsertsInkLabel : public QLabel {
    Q_OBJECT
public:
    InsertsInkLabel(const QString& text, InsertsTextStyle style, const PaletteColor& ink, double opacity = 1,
                    QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);

    void setInk(const PaletteColor& ink, double opacity = 1);
    const PaletteColor& ink() const { return *ink_; }
    double inkOpacity() const { return opacity_; }
    // The colour the label draws in now.
    QColor resolvedInk() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const PaletteColor* ink_;
    double opacity_;
};

}  // namespace tarvello
