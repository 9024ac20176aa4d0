/*
 * Draws one media row and answers what help lies under a point. Both jobs start from geometry(),
 * which divides the rectangle into symbol, progress ring, time, name, details and tags, so hit
 * areas match the drawing as long as both get the same rectangle. What to show comes from
 * MediaRowText and the colours from colors(), both worked out afresh from the facts on each call.
 * Conditions tested in geometry() and again in paint() have to stay the same, or a part is drawn
 * into an empty rectangle.
 */
#include "Tarvello/App/MainView/MediaRowView.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/RowTags.h"

namespace tarvello {

namespace {

// Starts from the application's font, so the family follows the desktop while size and weight are
// fixed. The size is in pixels and replaces the font's own point size.
QFont sizedFont(int pixels, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QString rowText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

const PaletteColor& MediaRowView::rowSurface() { return DesignSystem::quietFill(); }
const PaletteColor& MediaRowView::rowSurfaceHover() { return DesignSystem::quietFillHover(); }
const PaletteColor& MediaRowView::matchedRowSurface() { return DesignSystem::accentFill(); }
const PaletteColor& MediaRowView::matchedRowSurfaceHover() { return DesignSystem::accentFillHover(); }
const PaletteColor& MediaRowView::programStartAccent() { return DesignSystem::amber(); }

// The first matching state wins: selected, then matched with a program start offset, then matched,
// then plain. Selection ignores hovering, while the other three have a stronger look under the
// pointer.
MediaRowView::Colors MediaRowView::colors(Appearance appearance) const {
    const QColor accent = DesignSystem::accent().resolved(appearance);
    const QColor programStart = programStartAccent().resolved(appearance);
    // The mere presence of an offset picks the program start tint, even at zero. The marker in the
    // details line asks for a value above zero.
    const bool offset = facts.programAudioStartOffset.has_value();
    Colors result;
    if (facts.isSelected) {
        result.background = withOpacity(accent, 0.082);
        result.border = withOpacity(accent, 0.68);
    } else if (facts.isAssignedInDeduzEzuru && offset) {
        result.background = withOpacity(programStart, isHovering ? 0.1 : 0.065);
        result.border = withOpacity(programStart, isHovering ? 0.34 : 0.24);
    } else if (facts.isAssignedInDeduzEzuru) {
        result.background = (isHovering ? matchedRowSurfaceHover() : matchedRowSurface()).resolved(appearance);
        result.border = withOpacity(accent, isHovering ? 0.16 : 0.1);
    } else {
        result.background = (isHovering ? rowSurfaceHover() : rowSurface()).resolved(appearance);
        // Transparent has an alpha of 0, which paint() tests to leave out the stroke.
        result.border = Qt::transparent;
    }
    // Focus alone changes nothing; the border grows to 2 only on a row that is selected as well.
    result.borderWidth = facts.isSelected && facts.isFocused ? 2 : 1;
    return result;
}

// At scale 1 the body is 14 by 12 around the frame's centre. The holes start 2, 5.2 and 8.4 below
// its top and are 1.6 high, so the last ends at 10 and leaves the same 2 below. Each column sits
// 1.5 in from its side.
void MediaRowView::paintFilmSymbol(QPainter& painter, const QRectF& frame, const QColor& color, double scale) {
    const QRectF body(frame.center().x() - 7 * scale, frame.center().y() - 6 * scale, 14 * scale, 12 * scale);
    painter.setPen(QPen(color, 1.2 * scale));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(body, 2 * scale, 2 * scale);
    // The holes are filled without a pen, since a stroke would widen them beyond 1.6.
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    for (int i = 0; i < 3; ++i) {
        const double y = body.top() + (2 + i * 3.2) * scale;
        painter.drawRect(QRectF(body.left() + 1.5 * scale, y, 1.6 * scale, 1.6 * scale));
        painter.drawRect(QRectF(body.right() - 3.1 * scale, y, 1.6 * scale, 1.6 * scale));
    }
}

// Five bars 3.2 apart start 6.4 left of the centre, which puts the third and tallest on it.
// Heights are shares of a half length of 6.5, so that bar is 13 long before its round caps.
void MediaRowView::paintWaveform(QPainter& painter, const QRectF& frame, const QColor& color, double scale) {
    static constexpr double heights[] = {0.35, 0.75, 1.0, 0.6, 0.3};
    painter.setPen(QPen(color, 1.4 * scale, Qt::SolidLine, Qt::RoundCap));
    const double step = 3.2 * scale;
    const double x0 = frame.center().x() - 2 * step;
    for (int i = 0; i < 5; ++i) {
        const double half = heights[i] * 6.5 * scale;
        const double x = x0 + i * step;
        painter.drawLine(QPointF(x, frame.center().y() - half), QPointF(x, frame.center().y() + half));
    }
}

QFont MediaRowView::nameFont() { return sizedFont(12, QFont::Medium); }
QFont MediaRowView::detailFont() { return sizedFont(10, QFont::Normal); }

// Space is taken from both ends inwards: the symbol from the left, then the ring and the time from
// the right. The name column gets what remains. Parts that are absent take no room and leave their
// rectangles empty.
MediaRowView::Geometry MediaRowView::geometry(const QRectF& rect) const {
    Geometry g;
    const QRectF content = rect.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    double left = content.left();
    double right = content.right();
    g.symbol = QRectF(left, content.top(), symbolWidth, content.height());
    left += symbolWidth + spacing;
    if (MediaRowText::progressValue(facts)) {
        g.progress = QRectF(right - progressDiameter, content.center().y() - progressDiameter / 2, progressDiameter,
                            progressDiameter);
        right -= progressDiameter + spacing;
    }
    g.time = MediaRowText::timeText(facts);
    if (!g.time.empty()) {
        const QFontMetricsF metrics(detailFont());
        // Rounded up so that a fraction of a pixel doesn't make the rectangle narrower than its
        // text.
        const double width = std::ceil(metrics.horizontalAdvance(rowText(g.time)));
        g.timeRect = QRectF(right - width, content.top(), width, content.height());
        right -= width + spacing;
    }
    const QFontMetricsF nameMetrics(nameFont());
    const QFontMetricsF detailMetrics(detailFont());
    const bool secondLine = MediaRowText::hasSecondaryLine(facts);
    // The second line costs a gap of 2 and 3 more than its font height. With font heights of 14
    // and 12 the column is 14 + 2 + 15 = 31 high, and it is centred as a whole, so a name without
    // a second line sits in the middle.
    const double columnHeight = nameMetrics.height() + (secondLine ? 2 + detailMetrics.height() + 3 : 0);
    double y = content.center().y() - columnHeight / 2;
    // A row too narrow for its fixed parts gets a width of zero, never a negative one.
    const double width = std::max(0.0, right - left);
    g.name = QRectF(left, y, width, nameMetrics.height());
    y += nameMetrics.height() + 2;
    if (!secondLine) return g;

    // Tags sit at the trailing end; the details give way to them.
    std::vector<std::pair<MediaMetadataTag, bool>> tags;
    if (facts.showMediaDetails && facts.projectOrigin) tags.emplace_back(projectOriginTag(*facts.projectOrigin), false);
    if (facts.showMediaDetails && facts.preferredTechnicalSibling) {
        // The medium tier's ink and paper.
        MediaMetadataTag sibling = matchConfidenceTag(MatchConfidence::medium);
        // Only the label is replaced, so the badge keeps the look of a medium tier. The flag
        // beside it lets helpAt() tell it from a real tier tag.
        sibling.label = localized("match.technicalSibling.badge");
        tags.emplace_back(std::move(sibling), true);
    }
    if (const auto tier = MediaRowText::tagTier(facts)) tags.emplace_back(matchConfidenceTag(*tier), false);
    const double lineHeight = detailMetrics.height() + 3;
    double tagRight = left + width;
    // Tags are placed from right to left but inserted at the front, so the list keeps its reading
    // order of origin, sibling and tier. With the column ending at 300 and tags 40 and 30 wide,
    // the second covers 270 to 300 and the first 222 to 262. The details then end at 214.
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
        const QSizeF size = it->first.idealSize();
        g.tags.insert(g.tags.begin(), {it->first, QRectF(QPointF(tagRight - size.width(), y + (lineHeight - size.height()) / 2), size), it->second});
        tagRight -= size.width() + 8;
    }
    g.details = QRectF(left, y, std::max(0.0, tagRight - left), lineHeight);
    return g;
}

// Expects the rectangle the row was painted in; the layout is worked out again from it rather than
// remembered.
std::optional<std::string> MediaRowView::helpAt(const QRectF& rect, QPointF point) const {
    const Geometry g = geometry(rect);
    // The whole symbol column counts, over the full content height, not just the drawn bars. A
    // link without a known tier gets the general text.
    if (facts.file->kind() == MediaKind::audio && facts.isAssignedInDeduzEzuru && g.symbol.contains(point)) {
        if (!facts.deduzEzuruConfidence) return localized("audio.linked.a11y");
        return localized(MediaRowText::confidenceKey(*facts.deduzEzuruConfidence));
    }
    // Dereferencing the sibling path holds because geometry() marks a tag as the sibling only when
    // that path is set.
    for (const auto& tag : g.tags)
        if (tag.isSibling && tag.rect.contains(point))
            return localizedFormat("match.technicalSibling.help",
                                   {facts.preferredTechnicalSibling->filename().string()});
    return std::nullopt;
}

// Without a common rate the marker counts at 25. The zero offset stands in only for callers that
// skip showsProgramStartMarker; paint() asks it first.
ProgramStartMarker MediaRowView::programStartMarker() const {
    return {facts.programAudioStartOffset.value_or(0), facts.commonRate.value_or(25), false};
}

void MediaRowView::paint(QPainter& painter, const QRectF& rect, Appearance appearance) const {
    const MediaFile& file = *facts.file;
    const Colors fill = colors(appearance);
    const QColor accent = DesignSystem::accent().resolved(appearance);
    const QColor ink = DesignSystem::ink().resolved(appearance);
    const QColor secondaryInk = DesignSystem::secondaryInk().resolved(appearance);
    const Geometry g = geometry(rect);

    // Pen, brush, font and hints change below, so both ways out of this method restore the painter
    // for whoever draws next.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    painter.setPen(Qt::NoPen);
    painter.setBrush(fill.background);
    painter.drawRoundedRect(rect, cornerRadius, cornerRadius);
    if (fill.border.alpha() > 0) {
        // Stroked inside the border.
        const double inset = fill.borderWidth / 2;
        // A stroke is centred on its path, so the path moves in by half the width. A border of 2
        // is drawn 1 inside with a radius of 7, which puts its outer edge on the filled shape's.
        painter.setPen(QPen(fill.border, fill.borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), cornerRadius - inset, cornerRadius - inset);
    }

    // Leading symbol.
    if (file.kind() == MediaKind::video) {
        MediaRowView::paintFilmSymbol(painter, g.symbol, facts.isSelected ? withOpacity(accent, 0.9) : secondaryInk);
    } else if (facts.isAssignedInDeduzEzuru) {
        LinkedWaveformIcon icon;
        icon.isSelected = facts.isSelected;
        icon.waveformColor = facts.isSelected ? withOpacity(ink, 0.9)
                                              : withOpacity(secondaryInk, isHovering ? 0.9 : 0.84);
        icon.linkColor = withOpacity(secondaryInk, facts.isSelected ? 0.92 : (isHovering ? 0.78 : 0.64));
        icon.paint(painter, g.symbol);
    } else {
        MediaRowView::paintWaveform(painter, g.symbol, facts.isSelected ? withOpacity(accent, 0.9) : secondaryInk);
    }

    // Trailing progress indicator, then the time text.
    if (const auto value = MediaRowText::progressValue(facts)) {
        const QRectF ring = g.progress;
        const QColor tint = withOpacity(accent, 0.62);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withOpacity(tint, 0.25), 2.2));
        painter.drawEllipse(ring.adjusted(1.1, 1.1, -1.1, -1.1));
        // A value that is not finite counts as zero and leaves just the faint ring; values outside
        // 0 to 1 are held at the ends.
        const double fraction = std::isfinite(*value) ? std::clamp(*value, 0.0, 1.0) : 0.0;
        // Flat caps keep the arc's length true to the fraction. QPainter counts angles in
        // sixteenths of a degree: 90 * 16 starts at the top, 5760 is a full turn and the minus
        // sign runs it clockwise, so 0.25 gives -1440, a quarter turn. The inset of 1.1 is half
        // the pen width and keeps the stroke inside the frame.
        painter.setPen(QPen(tint, 2.2, Qt::SolidLine, Qt::FlatCap));
        painter.drawArc(ring.adjusted(1.1, 1.1, -1.1, -1.1), 90 * 16, -static_cast<int>(std::lround(fraction * 5760)));
    }
    // Matched rows are slightly dimmed until they are hovered or selected; the time and the
    // details share this colour.
    const QColor secondary = facts.isSelected ? secondaryInk
                             : facts.isAssignedInDeduzEzuru ? withOpacity(secondaryInk, isHovering ? 0.88 : 0.8)
                                                            : secondaryInk;
    if (!g.time.empty()) {
        painter.setFont(detailFont());
        painter.setPen(secondary);
        painter.drawText(g.timeRect, Qt::AlignVCenter | Qt::AlignRight, rowText(g.time));
    }

    // Name column.
    const QFontMetricsF nameMetrics(nameFont());
    const QFontMetricsF detailMetrics(detailFont());
    QColor nameColor = ink;
    if (!facts.isSelected && facts.isAssignedInDeduzEzuru) nameColor = withOpacity(ink, isHovering ? 0.95 : 0.9);
    painter.setFont(nameFont());
    painter.setPen(nameColor);
    // Elided in the middle so that both the start of the name and its extension stay readable.
    painter.drawText(g.name, Qt::AlignVCenter | Qt::AlignLeft,
                     nameMetrics.elidedText(rowText(file.url().filename().string()), Qt::ElideMiddle, g.name.width()));
    // The same test as in geometry(), which left the details and tags empty in this case.
    if (!MediaRowText::hasSecondaryLine(facts)) {
        painter.restore();
        return;
    }
    for (const auto& tag : g.tags) tag.tag.paint(painter, tag.rect.topLeft(), appearance);
    if (MediaRowText::showsDetails(facts)) {
        const QString details = rowText(MediaRowText::technicalDetails(facts));
        QRectF detailsRect = g.details;
        if (MediaRowText::showsProgramStartMarker(facts)) {
            // The marker follows the details, which give way to it.
            const ProgramStartMarker marker = programStartMarker();
            const double markerWidth = marker.badgeSize(false).width();
            // The marker and a gap of 4 are reserved first. In an area 200 wide with a marker of
            // 60 the text may take 136: a text of 180 is cut to that and the marker starts at 140,
            // while a text of 90 stays whole and the marker follows at 94.
            const double detailsWidth =
                std::clamp(g.details.width() - markerWidth - 4, 0.0, std::ceil(detailMetrics.horizontalAdvance(details)));
            detailsRect.setWidth(detailsWidth);
            marker.paint(painter, QRectF(g.details.left() + detailsWidth + 4, g.details.top(), markerWidth, g.details.height()),
                         appearance);
        }
        painter.setFont(detailFont());
        painter.setPen(secondary);
        painter.drawText(detailsRect, Qt::AlignVCenter | Qt::AlignLeft,
                         detailMetrics.elidedText(details, Qt::ElideRight, detailsRect.width()));
    }
    painter.restore();
}

}  // namespace tarvello
