#include "Tarvello/App/Inserts/InsertsTextStyle.h"

#include <algorithm>

#include <QtGui/QPainter>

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

void InsertsInkLabel::setElided(bool elided) {
    elided_ = elided;
    setWordWrap(false);
    updateGeometry();
    update();
}

QString InsertsInkLabel::shownText() const {
    if (!elided_) return text();
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(contentsRect().width(), 0));
}

QSize InsertsInkLabel::minimumSizeHint() const {
    if (!elided_) return QLabel::minimumSizeHint();
    // Room for the ellipsis at least; the layout decides the rest.
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + margins.left() + margins.right(),
            QLabel::minimumSizeHint().height()};
}

void InsertsInkLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (elided_) setToolTip(shownText() == text() ? QString() : text());
}

void InsertsInkLabel::paintEvent(QPaintEvent* event) {
    // The appearance is known only where the label is drawn; an equal palette changes nothing.
    const QColor wanted = resolvedInk();
    if (palette().color(QPalette::WindowText) != wanted) {
        QPalette shown = palette();
        shown.setColor(QPalette::WindowText, wanted);
        setPalette(shown);
    }
    if (!elided_) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setPen(wanted);
    painter.setFont(font());
    painter.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, shownText());
}

}  // namespace tarvello
