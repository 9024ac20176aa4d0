/*
 * Measures and paints a small capsule with a dot and a timecode label. Measuring and painting
 * share markerMeasures(), font() and badgeSize(), so the space a caller reserves with size()
 * matches what paint() fills when both are given the same width. Nothing is cached: labels and
 * metrics are worked out again on each call, so the fields can be changed between calls.
 */
#include "Tarvello/App/MainView/ProgramStartMarker.h"

#include <cmath>

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

namespace {

struct MarkerMeasures {
    double spacing;
    double dot;
    double horizontalPadding;
    double verticalPadding;
};

// In the order of the fields: spacing, dot, horizontal padding, vertical padding.
MarkerMeasures markerMeasures(bool compact) {
    return compact ? MarkerMeasures{3, 4, 5, 1} : MarkerMeasures{4, 5, 6, 2};
}

}  // namespace

// The finite test also turns away NaN and infinity; size() and paint() both rely on this check.
bool ProgramStartMarker::hasContent() const { return std::isfinite(offset) && offset > 0; }

std::string ProgramStartMarker::timecode() const {
    // A rate the file did not give writes the timecode at 25.
    const double fps = std::isfinite(frameRate) && frameRate > 0 ? frameRate : 25;
    return formatTimecode(offset, fps);
}

QString ProgramStartMarker::longText() const {
    return QString::fromStdString(localizedFormat("match.badge.programStart", {timecode()}));
}

QString ProgramStartMarker::shortText() const {
    return QString::fromStdString(localizedFormat("match.badge.programStart.short", {timecode()}));
}

QString ProgramStartMarker::helpText() { return QString::fromStdString(localized("match.badge.programStart.help")); }

QFont ProgramStartMarker::font() const {
    QFont font = QGuiApplication::font();
    font.setPixelSize(compact ? 9 : 10);
    font.setWeight(QFont::Medium);
    return font;
}

QSizeF ProgramStartMarker::badgeSize(bool shortForm) const {
    const MarkerMeasures m = markerMeasures(compact);
    const QFontMetricsF metrics(font());
    // Rounded up so that the label is not cut by a fraction of a point. A compact label of 60.2
    // counts as 61, which makes the badge 2 * 5 + 4 + 3 + 61 = 78 wide.
    const double text = std::ceil(metrics.horizontalAdvance(shortForm ? shortText() : longText()));
    return {m.horizontalPadding * 2 + m.dot + m.spacing + text,
            m.verticalPadding * 2 + std::max(m.dot, std::ceil(metrics.height()))};
}

// A long form that fits exactly stays long. The short form is not measured here, so the size can
// still exceed a very small width.
bool ProgramStartMarker::usesShortForm(double width) const { return compact && badgeSize(false).width() > width; }

QSizeF ProgramStartMarker::size(double width) const {
    if (!hasContent()) return {};
    return badgeSize(usesShortForm(width));
}

void ProgramStartMarker::paint(QPainter& painter, const QRectF& rect, Appearance appearance) const {
    if (!hasContent()) return;
    const bool shortForm = usesShortForm(rect.width());
    const QSizeF size = badgeSize(shortForm);
    const MarkerMeasures m = markerMeasures(compact);
    const QRectF capsule(rect.left(), rect.center().y() - size.height() / 2, size.width(), size.height());
    const BadgeTone& tone = BadgeTone::caution();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tone.background.resolved(appearance));
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    painter.setBrush(DesignSystem::amber().resolved(appearance));
    const double x = capsule.left() + m.horizontalPadding;
    painter.drawEllipse(QRectF(x, capsule.center().y() - m.dot / 2, m.dot, m.dot));
    painter.setFont(font());
    painter.setPen(tone.foreground.resolved(appearance));
    const double textLeft = x + m.dot + m.spacing;
    // The box runs from after the dot to the right padding, which is just the text width that
    // badgeSize() allowed for.
    painter.drawText(QRectF(textLeft, capsule.top(), capsule.right() - m.horizontalPadding - textLeft, capsule.height()),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shortForm ? shortText() : longText());
    painter.restore();
}

}  // namespace tarvello
