#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <QtCore/QSizeF>
#include <QtGui/QColor>

#include "Tarvello/Game/VortaneRacingLine.h"

class QPainter;

namespace tarvello {

class VortaneGameCore;

// The brake gate of the racing line: the passing check, then its outline in the tunnel,
// once over the surface colour and once, pulsing, in the brake state's colour.
void drawVortaneBrakeGate(QPainter& painter, VortaneGameCore& core, const VortaneRacingLine& line,
                          std::optional<std::int64_t> candidate, std::int64_t nearestIndex,
                          const std::map<VortaneRacingLine::State, QColor>& stateColors, const QColor& fallbackColor,
                          const QColor& surface);

}  // namespace tarvello
