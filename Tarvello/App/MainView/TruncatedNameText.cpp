#include "Tarvello/App/MainView/TruncatedNameText.h"

#include <cmath>

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>

namespace tarvello {

double TruncatedNameText::idealWidth() const { return std::ceil(QFontMetricsF(font).horizontalAdvance(text)); }

bool TruncatedNameText::isTruncated(double width) const { return idealWidth() > width; }

QString TruncatedNameText::shown(double width) const {
    if (!isTruncated(width)) return text;
    return QFontMetricsF(font).elidedText(text, Qt::ElideMiddle, std::max(0.0, width));
}

std::optional<QString> TruncatedNameText::tooltip(double width) const {
    if (!isTruncated(width)) return std::nullopt;
    return helpText.value_or(text);
}

void TruncatedNameText::paint(QPainter& painter, const QRectF& rect, const QColor& color) const {
    painter.save();
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown(rect.width()));
    painter.restore();
}

}  // namespace tarvello
