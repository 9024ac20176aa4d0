#pragma once

#include <cstdint>
#include <optional>

#include <QtCore/QRectF>
#include <QtGui/QColor>

class QPainter;

namespace tarvello {

class VortaneGameCore;

// Where the track menu's panel sits and which rows it shows: at most 16, scrolled so that
// the selection stays in the middle where the list allows.
struct VortaneTrackMenuLayout {
    static constexpr std::int64_t maximumRows = 16;
    static constexpr double rowHeight = 19;
    static constexpr double width = 340;

    QRectF panel;
    std::int64_t first = 0;
    std::int64_t visible = 0;

    // None for an empty list.
    static std::optional<VortaneTrackMenuLayout> make(std::int64_t count, std::int64_t selected, QSizeF bounds);
};

// The open track menu over everything else, in the surface and ink colours.
void drawVortaneTrackMenu(QPainter& painter, const VortaneGameCore& core, QSizeF bounds, const QColor& surface,
                          const QColor& ink);

}  // namespace tarvello
