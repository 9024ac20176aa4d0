#include "Tarvello/App/Game/VortaneCoachOverlay.h"

#include <cmath>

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

}  // namespace tarvello
