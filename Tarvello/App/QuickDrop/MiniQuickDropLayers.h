#pragma once

#include <QtCore/QRectF>
#include <QtGui/QColor>

#include "Tarvello/App/QuickDrop/MiniDropPhase.h"

class QPainter;

namespace tarvello {

// The decorative surface of the quick-drop panel, drawn back to front. Each
// layer only reads the view's state and takes no input.
namespace MiniQuickDropLayers {

struct Look {
    bool dark = false;
    bool increasedContrast = false;
    bool isTargeted = false;
    bool reduceMotion = false;
    MiniDropPhase phase = MiniDropPhase::idle;
    QColor accent;
};

// Glass, shade and the accent wash; the panel's own rounded rectangle.
void paintBackdrop(QPainter& painter, const QRectF& panel, const Look& look);
void paintVeil(QPainter& painter, const QRectF& panel, const Look& look);
// The warm glow that drifts while nothing runs; `t` in seconds since 2001.
void paintIdleShimmer(QPainter& painter, const QRectF& panel, double t);
void paintDropTargetGlow(QPainter& painter, const QRectF& panel, const QColor& accent);
void paintControlShade(QPainter& painter, const QRectF& panel);
void paintGlyphShadow(QPainter& painter, QPointF centre, bool increasedContrast);
void paintPanelBorder(QPainter& painter, const QRectF& panel, bool increasedContrast);

}  // namespace MiniQuickDropLayers
}  // namespace tarvello
