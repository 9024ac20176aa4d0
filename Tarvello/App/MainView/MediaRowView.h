#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtGui/QFont>

#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/MainView/MediaRowText.h"
#include "Tarvello/App/MainView/ProgramStartMarker.h"
#include "Tarvello/App/MainView/RowTags.h"

class QPainter;

namespace tarvello {

// One media file as a row of the audio list, drawn by the list's delegate so
// that only rows on screen are ever built. Selection, focus, matching and
// progress come in with the facts; the row itself changes nothing.
struct MediaRowView {
    MediaRowFacts facts;
    bool isHovering = false;

    static constexpr double cornerRadius = 8;
    static constexpr double horizontalPadding = 10;
    static constexpr double verticalPadding = 7;
    static constexpr double symbolWidth = 22;
    static constexpr double spacing = 10;
    static constexpr double progressDiameter = 16;

    struct Colors {
        QColor background;
        QColor border;
        double borderWidth = 1;
    };
    // Named row colours of the design system.
    static const PaletteColor& rowSurface();
    static const PaletteColor& rowSurfaceHover();
    static const PaletteColor& matchedRowSurface();
    static const PaletteColor& matchedRowSurfaceHover();
    static const PaletteColor& programStartAccent();

    Colors colors(Appearance appearance) const;
    double height() const { return MediaRowText::minimumHeight(facts); }

    static QFont nameFont();
    static QFont detailFont();
    // The "waveform" symbol centred in `frame`, at `scale` times the row's size.
    static void paintWaveform(QPainter& painter, const QRectF& frame, const QColor& color, double scale = 1);
    // The "film" symbol centred in `frame`.
    static void paintFilmSymbol(QPainter& painter, const QRectF& frame, const QColor& color, double scale = 1);

    void paint(QPainter& painter, const QRectF& rect, Appearance appearance) const;
    // What the details line ends with when MediaRowText::showsProgramStartMarker holds.
    ProgramStartMarker programStartMarker() const;
    // The help of what lies at `point`: the linked waveform's tier, the sibling badge's note.
    std::optional<std::string> helpAt(const QRectF& rect, QPointF point) const;

private:
    struct PlacedTag {
        MediaMetadataTag tag;
        QRectF rect;
        bool isSibling = false;
    };
    // Where each part of the row lies inside `rect`.
    struct Geometry {
        QRectF symbol;
        QRectF progress;
        std::string time;
        QRectF timeRect;
        QRectF name;
        QRectF details;
        std::vector<PlacedTag> tags;
    };
    Geometry geometry(const QRectF& rect) const;
};

}  // namespace tarvello
