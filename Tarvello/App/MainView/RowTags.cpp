/*
 * Paints the capsule tags and chain glyphs of a row straight onto the row's painter. A tag is
 * first built as a value with its label, ink and surface, then measured by idealSize() and drawn
 * by paint(), which calls the same measurement. The glyphs take their coordinates from
 * RowGlyphGeometry and add colour and pen. Each paint method saves the painter and restores it, so
 * the row's own pen, font and origin survive the call.
 */
#include "Tarvello/App/MainView/RowTags.h"

#include <cmath>

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/RowGlyphGeometry.h"

namespace tarvello {

namespace {

constexpr double horizontalPadding = 6;
constexpr double verticalPadding = 1.5;

// Scales the alpha the colour already has instead of replacing it: a colour at 0.5 with an opacity
// of 0.84 ends at 0.42.
QColor tagOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

// Round caps reach half the pen width beyond the ends of a line, so strokes come out slightly
// longer than their coordinates.
QPen strokePen(const QColor& color, double width, Qt::PenJoinStyle join) {
    QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, join);
    pen.setMiterLimit(10);
    return pen;
}

void strokeRoundedRect(QPainter& painter, const GlyphRoundedRect& r) {
    painter.drawRoundedRect(QRectF(r.x, r.y, r.width, r.height), r.radius, r.radius);
}

QLineF line(const GlyphLine& l) { return {l.x0, l.y0, l.x1, l.y1}; }

QBrush surfaceBrush(const TagSurface& surface, const QRectF& rect, std::optional<Appearance> appearance) {
    if (surface.stops.empty()) return Qt::NoBrush;
    // A single stop must return here: below, last would be 0 and the position 0 / 0. No stops at
    // all give no fill.
    if (surface.stops.size() == 1) return surface.stops.front().resolved(appearance);
    QLinearGradient gradient(rect.left(), rect.center().y(), rect.right(), rect.center().y());
    const auto last = static_cast<double>(surface.stops.size() - 1);
    // Spreads the stops evenly from 0 to 1: two land at 0 and 1, three at 0, 0.5 and 1.
    for (std::size_t i = 0; i < surface.stops.size(); ++i)
        gradient.setColorAt(static_cast<double>(i) / last, surface.stops[i].resolved(appearance));
    return gradient;
}

// The key is looked up now and the tag keeps the resulting text, so a tag built earlier does not
// follow a later change of language.
MediaMetadataTag toneTag(const char* key, const BadgeTone& tone) {
    return {localized(key), tone.foreground, {{tone.background}}};
}

}  // namespace

QFont MediaMetadataTag::font() {
    QFont font = QGuiApplication::font();
    font.setPixelSize(10);
    font.setWeight(QFont::Medium);
    return font;
}

// A label 40.2 wide is counted as 41 and gives a tag 41 + 2 * 6 = 53 wide. Rows should reserve
// this size, because paint() takes no width and does not shrink the label.
QSizeF MediaMetadataTag::idealSize() const {
    const QFontMetricsF metrics(font());
    // Whole points, so the text's last pixel is never clipped.
    return {std::ceil(metrics.horizontalAdvance(QString::fromStdString(label))) + 2 * horizontalPadding,
            std::ceil(metrics.height()) + 2 * verticalPadding};
}

void MediaMetadataTag::paint(QPainter& painter, QPointF origin, std::optional<Appearance> appearance) const {
    const QRectF rect(origin, idealSize());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(surfaceBrush(surface, rect, appearance));
    const double radius = rect.height() / 2;
    painter.drawRoundedRect(rect, radius, radius);
    painter.setFont(font());
    painter.setPen(foreground.resolved(appearance));
    // TextDontClip lets glyphs that reach a little beyond their measured box be drawn whole.
    painter.drawText(rect.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding),
                     Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip, QString::fromStdString(label));
    painter.restore();
}

MediaMetadataTag matchConfidenceTag(MatchConfidence tier) {
    // The badge tones carry exactly the confidence inks and papers.
    switch (tier) {
    case MatchConfidence::high:
        return toneTag("match.confidence.tag.high", BadgeTone::positive());
    case MatchConfidence::medium:
        return toneTag("match.confidence.tag.medium", BadgeTone::caution());
    case MatchConfidence::low:
        break;
    }
    // Placed after the switch so that low, and a value outside the enumeration, both end in a
    // valid tag.
    return toneTag("match.confidence.tag.low", BadgeTone::neutral());
}

MediaMetadataTag projectOriginTag(ProjektHerkunft::Format format) {
    // A format other than aaf gets the OMF label, so a new format needs its own case here.
    const char* key = format == ProjektHerkunft::Format::aaf ? "audio.projectOrigin.aaf" : "audio.projectOrigin.omf";
    return {localized(key),
            Palette::originInk(),
            {{Palette::originViolet().withAlpha(0.3, 0.3), Palette::originGreen().withAlpha(0.3, 0.3)}}};
}

void LinkedWaveformIcon::paint(QPainter& painter, const QRectF& frame) const {
    // The icon keeps its fixed 22 by 16 size whatever the frame: in a frame 30 wide it starts 4
    // points in, and in a smaller one it reaches beyond the edges.
    const QRectF canvas(frame.center().x() - width / 2, frame.center().y() - height / 2, width, height);
    const auto geometry = linkedWaveformGeometry(width, height);
    const auto opacity = linkedWaveformOpacity(isSelected);
    const QColor waveform = tagOpacity(waveformColor, opacity.waveform);
    const QColor link = tagOpacity(linkColor, opacity.link);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The geometry counts from the canvas corner, so the origin moves there; restore() undoes it.
    painter.translate(canvas.topLeft());
    painter.setBrush(Qt::NoBrush);

    QPainterPath strokes;
    for (const auto& stroke : geometry.waveform) {
        strokes.moveTo(stroke.x0, stroke.y0);
        strokes.lineTo(stroke.x1, stroke.y1);
    }
    // The five strokes form one path and are painted in one call, before the chain, which
    // therefore lies on top where they cross.
    painter.strokePath(strokes, strokePen(waveform, LinkedWaveformGeometry::waveformLineWidth, Qt::MiterJoin));

    painter.setPen(strokePen(link, LinkedWaveformGeometry::linkLineWidth, Qt::RoundJoin));
    for (const auto& r : geometry.links) strokeRoundedRect(painter, r);
    painter.setPen(strokePen(link, LinkedWaveformGeometry::linkLineWidth, Qt::MiterJoin));
    painter.drawLine(line(geometry.bar));
    painter.restore();
}

std::string LinkedWaveformIcon::accessibleName() { return localized("audio.linked.a11y"); }

void DeduzEzuruChainGlyph::paint(QPainter& painter, const QRectF& frame) const {
    // Unlike the icon above, this glyph scales with the frame, line width included. Nothing clips
    // it, so the minimum sizes can carry it past a tiny frame.
    const auto geometry = chainGlyphGeometry(frame.width(), frame.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(frame.topLeft());
    painter.setBrush(Qt::NoBrush);
    painter.setPen(strokePen(color, geometry.lineWidth, Qt::RoundJoin));
    for (const auto& r : geometry.links) strokeRoundedRect(painter, r);
    painter.drawLine(line(geometry.bar));
    painter.restore();
}

}  // namespace tarvello
