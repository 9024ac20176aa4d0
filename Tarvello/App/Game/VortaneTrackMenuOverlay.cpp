#include "Tarvello/App/Game/VortaneTrackMenuOverlay.h"

#include <algorithm>

#include <QtGui/QFontDatabase>
#include <QtGui/QPainter>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Game/VortaneGameCore.h"
#include "Tarvello/Game/Tracks/VortaneRacetrackLibrary.h"

namespace tarvello {

namespace {

QColor trackMenuTone(QColor colour, double alpha) {
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

QFont trackMenuFont(double points, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

void trackMenuText(QPainter& painter, const QString& text, QPointF at, const QFont& font, const QColor& colour) {
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(QRectF(at, QSizeF(10000, 1000)), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

}  // namespace

std::optional<VortaneTrackMenuLayout> VortaneTrackMenuLayout::make(std::int64_t count, std::int64_t selected,
                                                                   QSizeF bounds) {
    if (count <= 0) return std::nullopt;
    VortaneTrackMenuLayout layout;
    layout.visible = std::min(count, maximumRows);
    const double height = static_cast<double>(layout.visible) * rowHeight + 88;
    layout.panel = QRectF((bounds.width() - width) / 2, (bounds.height() - height) / 2, width, height);
    layout.first = std::max<std::int64_t>(std::min(count - layout.visible, selected - layout.visible / 2), 0);
    return layout;
}

void drawVortaneTrackMenu(QPainter& painter, const VortaneGameCore& core, QSizeF bounds, const QColor& surface,
                          const QColor& ink) {
    if (!core.trackMenuVisible || core.trackMenuEntries.empty()) return;
    const auto& entries = core.trackMenuEntries;
    const auto layout =
        VortaneTrackMenuLayout::make(static_cast<std::int64_t>(entries.size()), core.trackMenuIndex, bounds);
    if (!layout) return;
    const std::string current = VortaneRacetrackLibrary::layoutKey(VortaneGameCore::currentLayoutName());
    painter.save();
    const QRectF panel = layout->panel;
    painter.fillRect(panel, trackMenuTone(surface, 0.94));
    painter.setPen(QPen(trackMenuTone(ink, 0.8), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(panel);
    trackMenuText(painter, QString::fromStdString(localized("vortane.tracks.title")),
                  QPointF(panel.left() + 16, panel.top() + 12), trackMenuFont(12, QFont::DemiBold), ink);
    for (std::int64_t i = 0; i < layout->visible; ++i) {
        const std::int64_t e = layout->first + i;
        const auto& entry = entries[static_cast<std::size_t>(e)];
        const double y = panel.top() + 38 + VortaneTrackMenuLayout::rowHeight * static_cast<double>(i);
        const bool selected = e == core.trackMenuIndex;
        if (selected) painter.fillRect(QRectF(panel.left() + 8, y - 2, 324, 19), trackMenuTone(ink, 0.14));
        const bool isCurrent = VortaneRacetrackLibrary::layoutKey(entry.name) == current ||
                               (current == VortaneTrack::builtInLayoutName && entry.name == "ORIGINAL");
        const QString marker = isCurrent ? QStringLiteral("● ") : selected ? QStringLiteral("▸ ") : QStringLiteral("  ");
        trackMenuText(painter, marker + QString::fromStdString(entry.name), QPointF(panel.left() + 16, y),
                      trackMenuFont(11, selected ? QFont::Bold : QFont::Normal), trackMenuTone(ink, selected ? 1 : 0.75));
        trackMenuText(painter, QString::fromStdString(entry.source), QPointF(panel.right() - 92, y),
                      trackMenuFont(8.5, QFont::Normal), trackMenuTone(ink, 0.45));
    }
    trackMenuText(painter, QString::fromStdString(localized("vortane.tracks.hint")),
                  QPointF(panel.left() + 16, panel.bottom() - 38), trackMenuFont(9, QFont::Normal), trackMenuTone(ink, 0.6));
    trackMenuText(painter, QString::fromStdString(localized("vortane.tracks.source")),
                  QPointF(panel.left() + 16, panel.bottom() - 20), trackMenuFont(8, QFont::Normal),
                  trackMenuTone(ink, 0.45));
    painter.restore();
}

}  // namespace tarvello
