#include "Tarvello/App/Game/VortaneCoachOverlay.h"

#include <cmath>

#include <QtGui/QFontDatabase>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "Tarvello/Game/VortaneGameCore.h"

namespace tarvello {

void drawVortaneBrakeGate(QPainter& painter, VortaneGameCore& core, const VortaneRacingLine& line,
                          std::optional<std::int64_t> candidate, std::int64_t nearestIndex,
                          const std::map<VortaneRacingLine::State, QColor>& stateColors, const QColor& fallbackColor,
                          const QColor& surface) {
    const auto gate = core.advanceBrakeGate(line, candidate, nearestIndex);
    if (!gate) return;
    const auto outline = core.brakeGateOutline(*gate);
    if (!outline) return;
    QPainterPath path;
    path.moveTo((*outline)[0].x, (*outline)[0].y);
    for (std::size_t i = 1; i < outline->size(); ++i) path.lineTo((*outline)[i].x, (*outline)[i].y);
    path.closeSubpath();
    painter.save();
    painter.setBrush(Qt::NoBrush);
    QColor under = surface;
    under.setAlphaF(0.94f);
    painter.setPen(QPen(under, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
    const auto brake = stateColors.find(VortaneRacingLine::State::brake);
    QColor over = brake != stateColors.end() ? brake->second : fallbackColor;
    over.setAlphaF(static_cast<float>(std::clamp(0.42 + 0.2 * std::sin(5.2 * core.mediaTime()), 0.0, 1.0)));
    painter.setPen(QPen(over, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
    painter.restore();
}

void drawVortaneBrakeGateLayer(QPainter& painter, VortaneGameCore& core, const QColor& ink, const QColor& surface) {
    const VortaneRacingLine line = VortaneRacingLine::current();
    if (line.points.size() <= 8) return;
    core.updateNearestLineIndex(line);
    const auto candidate = core.brakeGateCandidate(line, core.lastNearestLineIndex);
    drawVortaneBrakeGate(painter, core, line, candidate, core.lastNearestLineIndex, {}, ink, surface);
}

void drawVortaneCoachMessage(QPainter& painter, const VortaneGameCore& core, QSizeF bounds, const QColor& surface,
                             const QColor& ink) {
    if (core.coachingText.empty() || !(core.mediaTime() < core.coachingExpiry)) return;
    painter.save();
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(11);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    const QString text = QString::fromStdString(core.coachingText);
    const QFontMetricsF metrics(font);
    const QSizeF size(metrics.horizontalAdvance(text) + 28, metrics.height() + 12);
    const QRectF box(QPointF((bounds.width() - size.width()) / 2, bounds.height() * 0.74), size);
    QColor fill = surface;
    fill.setAlphaF(0.9f);
    QColor edge = ink;
    edge.setAlphaF(0.5f);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 6, 6);
    painter.setPen(ink);
    painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text);
    painter.restore();
}

}  // namespace tarvello
