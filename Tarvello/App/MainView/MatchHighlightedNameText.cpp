/*
 * Fits a file name with tinted parts into a given width on one line. The constructor measures a
 * ladder of layouts once; step() then picks the first that fits, and rendering() turns it into
 * text plus format ranges, or elides the whole name when none fits. Painting and the shown text
 * both go through rendering(), so they agree for the same width.
 */
#include "Tarvello/App/MainView/MatchHighlightedNameText.h"

#include <algorithm>
#include <cmath>

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>

#include "Tarvello/App/Design/Appearance.h"

namespace tarvello {

QFont inspectorCaptionFont(const QFont& base, bool semibold) {
    QFont font = base;
    // A fixed pixel size replaces the size of the base font, while its family and other traits
    // stay.
    font.setPixelSize(10);
    font.setWeight(semibold ? QFont::DemiBold : QFont::Normal);
    return font;
}

QColor matchHighlightBackground(MatchHighlightKind kind, std::optional<Appearance> appearance) {
    switch (kind) {
        case MatchHighlightKind::sharedTerm: return withOpacity(DesignSystem::blue().resolved(appearance), 0.26);
        case MatchHighlightKind::version: return withOpacity(DesignSystem::violet().resolved(appearance), 0.22);
        case MatchHighlightKind::date: return withOpacity(DesignSystem::green().resolved(appearance), 0.24);
        case MatchHighlightKind::technical: return withOpacity(DesignSystem::amber().resolved(appearance), 0.2);
    }
    return {};
}

namespace {

QTextLayout::FormatRange highlightRange(int start, int length, MatchHighlightKind kind,
                                        std::optional<Appearance> appearance) {
    QTextLayout::FormatRange range;
    range.start = start;
    range.length = length;
    range.format.setBackground(matchHighlightBackground(kind, appearance));
    return range;
}

QString joinedText(const MatchNameLayout::Layout& layout) {
    std::string text;
    for (const auto& segment : layout) text += segment.text;
    return QString::fromStdString(text);
}

}  // namespace

// The ladder is built from the members, as the parameters have already been moved from; name_ and
// spans_ must therefore be declared before ladder_.
MatchHighlightedNameText::MatchHighlightedNameText(std::string name, std::vector<MatchHighlightSpan> spans, QFont font)
    : name_(std::move(name)), spans_(std::move(spans)), font_(std::move(font)),
      ladder_(MatchNameLayout::layouts(name_, spans_)) {
    const QFontMetricsF metrics(font_);
    widths_.reserve(ladder_.size());
    // Rounded up, so a text 100.2 wide needs a width of 101 and is not cut by a fraction.
    for (const auto& layout : ladder_) widths_.push_back(std::ceil(metrics.horizontalAdvance(joinedText(layout))));
}

// The order of the ladder decides, not the closest fit: widths of 120, 90 and 60 give step 1 at
// width 100, and no step at width 50.
std::optional<std::size_t> MatchHighlightedNameText::step(double width) const {
    for (std::size_t i = 0; i < widths_.size(); ++i)
        if (widths_[i] <= width) return i;
    return std::nullopt;
}

QString MatchHighlightedNameText::shown(double width) const { return rendering(width, std::nullopt).text; }

std::optional<QString> MatchHighlightedNameText::tooltip(double width) const {
    // Only the first step goes without a tooltip. No fitting step compares unequal to 0 as well,
    // so the elided name gets one.
    if (step(width) == std::size_t{0}) return std::nullopt;
    return accessibilityLabel();
}

MatchHighlightedNameText::Rendering MatchHighlightedNameText::rendering(double width,
                                                                        std::optional<Appearance> appearance) const {
    const auto chosen = step(width);
    if (!chosen) return fallback(width, appearance);
    Rendering out;
    const QColor ellipsisInk = DesignSystem::secondaryInk().resolved(appearance);
    for (const auto& segment : ladder_[*chosen]) {
        const QString text = QString::fromStdString(segment.text);
        // Format ranges count UTF-16 units, as QString does, so start and length are taken from
        // the converted text. The byte length of the segment would shift the tints after a
        // character such as "é", two bytes but one unit.
        const auto start = static_cast<int>(out.text.size());
        if (segment.kind) {
            out.formats.push_back(highlightRange(start, static_cast<int>(text.size()), *segment.kind, appearance));
        } else if (segment.text == MatchNameLayout::ellipsis) {
            QTextLayout::FormatRange range;
            range.start = start;
            range.length = static_cast<int>(text.size());
            range.format.setForeground(ellipsisInk);
            out.formats.push_back(range);
        }
        out.text += text;
    }
    return out;
}

// The whole name elided in the middle; each valid span keeps its tint on the
// parts of it that stay, a later span over an earlier one.
MatchHighlightedNameText::Rendering MatchHighlightedNameText::fallback(double width,
                                                                       std::optional<Appearance> appearance) const {
    const QString whole = accessibilityLabel();
    Rendering out;
    out.text = QFontMetricsF(font_).elidedText(whole, Qt::ElideMiddle, std::max(0.0, width));
    const auto n = whole.size();
    const auto m = out.text.size();
    qsizetype prefix = 0;
    while (prefix < std::min(n, m) && whole[prefix] == out.text[prefix]) ++prefix;
    // The common end may not reach into the common start, or repeated characters would be counted
    // twice.
    qsizetype suffix = 0;
    while (suffix < std::min(n, m) - prefix && whole[n - 1 - suffix] == out.text[m - 1 - suffix]) ++suffix;
    if (prefix == n) suffix = 0;
    // Moves positions in the kept tail from the whole name to the elided text. "ABCDEFGHIJ" shown
    // as "ABC…HIJ" has a prefix and suffix of 3 and a shift of -3.
    const qsizetype shift = m - n;
    for (const auto& h : MatchNameLayout::utf16Highlights(name_, spans_)) {
        const auto a = static_cast<qsizetype>(h.start);
        const auto b = static_cast<qsizetype>(h.start + h.length);
        auto add = [&](qsizetype from, qsizetype to) {
            out.formats.push_back(highlightRange(static_cast<int>(from), static_cast<int>(to - from), h.kind, appearance));
        };
        // Nothing was elided, so the spans apply unchanged.
        if (prefix == n) {
            add(a, b);
            continue;
        }
        // A span can keep a part on both sides of the ellipsis. In the example above, a span from
        // 2 to 8 tints 2 to 3 in the head, and its tail from 7 to 8 moves to 4 to 5, the "H".
        if (a < prefix) add(a, std::min(b, prefix));
        if (const qsizetype tail = std::max(a, n - suffix); tail < b) add(tail + shift, b + shift);
    }
    return out;
}

void MatchHighlightedNameText::paint(QPainter& painter, const QRectF& rect, const QColor& ink,
                                     std::optional<Appearance> appearance) const {
    const Rendering shownText = rendering(rect.width(), appearance);
    // Laid out for the device being painted on, so the text is measured with that device's
    // metrics.
    QTextLayout layout(shownText.text, font_, painter.device());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.setFormats(shownText.formats);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) line.setLineWidth(std::max(0.0, rect.width()));
    layout.endLayout();
    painter.save();
    painter.setPen(ink);
    // Keeps glyphs and tints inside the rectangle, as an unwrapped line can run past the width it
    // is given.
    painter.setClipRect(rect);
    const double top = rect.top() + (rect.height() - (line.isValid() ? line.height() : 0)) / 2;
    layout.draw(&painter, QPointF(rect.left(), top));
    painter.restore();
}

}  // namespace tarvello
