#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtGui/QFont>

#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/Matching/MatchDataModel.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"

class QPainter;

namespace tarvello {

// What fills a tag's capsule: one colour, or a gradient from leading to
// trailing edge through evenly spaced stops.
struct TagSurface {
    std::vector<PaletteColor> stops;
};

// A short text on a coloured capsule, drawn by the row itself. It always takes
// its ideal size, so a long label is never cut: the row's details give way.
// Painted rather than a widget, so it stays out of the accessibility tree; the
// row's accessible value carries the same facts.
struct MediaMetadataTag {
    std::string label;  // shown as given
    PaletteColor foreground;
    TagSurface surface;

    static QFont font();
    QSizeF idealSize() const;
    // At its ideal size with its top left corner at `origin`.
    void paint(QPainter& painter, QPointF origin, std::optional<Appearance> appearance) const;
};

// The tag of a matched audio file's confidence tier.
MediaMetadataTag matchConfidenceTag(MatchConfidence tier);
// The tag of an audio file taken from an AAF or OMF project.
MediaMetadataTag projectOriginTag(ProjektHerkunft::Format format);

// The waveform with a chain on audio rows that matching assigned to a picture.
struct LinkedWaveformIcon {
    static constexpr double width = 22;
    static constexpr double height = 16;

    QColor waveformColor;
    QColor linkColor;
    bool isSelected = false;

    // Centred in `frame`.
    void paint(QPainter& painter, const QRectF& frame) const;
    static std::string accessibleName();
};

// Two chain links, drawn to the size of `frame`.
struct DeduzEzuruChainGlyph {
    QColor color;

    void paint(QPainter& painter, const QRectF& frame) const;
};

}  // namespace tarvello
