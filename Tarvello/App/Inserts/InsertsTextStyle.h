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
    // One line that gives way to its neighbours: cut with an ellipsis where it
    // does not fit, the whole text then in its tooltip.
    void setElided(bool elided);
    bool isElided() const { return elided_; }
    // The text as drawn at the label's width now.
    QString shownText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    const PaletteColor* ink_;
    double opacity_;
    bool elided_ = false;
};

}  // namespace tarvello
