#include "Tarvello/App/Inserts/InsertsTextStyle.h"

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"

namespace tarvello {

QFont insertsTextFont(const QFont& base, InsertsTextStyle style, QFont::Weight weight) {
    QFont font = base;
    switch (style) {
    case InsertsTextStyle::title2: font.setPixelSize(17); break;
    case InsertsTextStyle::headline:
        font.setPixelSize(13);
        if (weight == QFont::Normal) weight = QFont::Bold;
        break;
    case InsertsTextStyle::body: font.setPixelSize(13); break;
    case InsertsTextStyle::callout: font.setPixelSize(12); break;
    case InsertsTextStyle::caption: font.setPixelSize(10); break;
    case InsertsTextStyle::caption2: font.setPixelSize(10); break;
    }
    font.setWeight(weight);
    return font;
}

InsertsInkLabel::InsertsInkLabel(const QString& text, InsertsTextStyle style, const PaletteColor& ink, double opacity,
                                 QFont::Weight weight, QWidget* parent)
    : QLabel(text, parent), ink_(&ink), opacity_(opacity) {
    setTextFormat(Qt::PlainText);
    setFont(insertsTextFont(font(), style, weight));
}

void InsertsInkLabel::setInk(const PaletteColor& ink, double opacity) {
    ink_ = &ink;
    opacity_ = opacity;
    update();
}

QColor InsertsInkLabel::resolvedInk() const { return withOpacity(resolve(*ink_, this), opacity_); }

void InsertsInkLabel::paintEvent(QPaintEvent* event) {
    // The appearance is known only where the label is drawn; an equal palette changes nothing.
    const QColor wanted = resolvedInk();
    if (palette().color(QPalette::WindowText) != wanted) {
        QPalette shown = palette();
        shown.setColor(QPalette::WindowText, wanted);
        setPalette(shown);
    }
    QLabel::paintEvent(event);
}

}  // namespace tarvello
