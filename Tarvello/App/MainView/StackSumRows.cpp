#include "Tarvello/App/MainView/StackSumRows.h"

#include <algorithm>
#include <cmath>

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/MediaRowView.h"
#include "Tarvello/App/MainView/TruncatedNameText.h"

namespace tarvello {

namespace {

QFont pixelFont(double pixels, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(static_cast<int>(std::lround(pixels)));
    font.setWeight(weight);
    return font;
}

}  // namespace

// ---- Rail

QPainterPath StackMixRail::path() const {
    QPainterPath path;
    if (rowCount < 1) return path;
    path.moveTo(lineX, 1.5);
    path.lineTo(lineX, (rowCount - 1) * pitch + firstBranchY);
    for (int i = 0; i < rowCount; ++i) {
        const double y = i * pitch + firstBranchY;
        path.moveTo(lineX, y);
        path.lineTo(branchEndX, y);
    }
    return path;
}

void StackMixRail::paint(QPainter& painter, QPointF origin, const QColor& color) const {
    if (rowCount < 1) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(origin);
    painter.setPen(QPen(color, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path());
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(dot());
    painter.restore();
}

// ---- Child row

QFont MixChildVisualRow::nameFont() { return pixelFont(10, QFont::Normal); }

MixChildVisualRow::Layout MixChildVisualRow::layout(const QRectF& rect) const {
    const double left = rect.left() + leadingInset;
    const double right = rect.right() - trailingInset;
    const double textLeft = left + 13 + 6;
    const double available = std::max(0.0, right - textLeft);
    const TruncatedNameText label{QString::fromStdString(name), nameFont(), std::nullopt};
    Layout placed;
    if (!trailing || !trailing->hasContent()) {
        placed.name = QRectF(textLeft, rect.top(), std::min(available, label.idealWidth()), rect.height());
        return placed;
    }
    // The marker keeps at least its short form; the name takes what is left up to its whole width.
    const double least = trailing->badgeSize(trailing->compact).width();
    const double nameWidth = std::clamp(available - 6 - least, 0.0, label.idealWidth());
    placed.name = QRectF(textLeft, rect.top(), nameWidth, rect.height());
    placed.trailing = QRectF(textLeft + nameWidth + 6, rect.top(), std::max(0.0, available - nameWidth - 6), rect.height());
    return placed;
}

void MixChildVisualRow::paint(QPainter& painter, const QRectF& rect, Appearance appearance) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF tinted = rect.adjusted(backgroundInset, 0, 0, 0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(tinted, cornerRadius, cornerRadius);
    if (borderColor.alpha() > 0) {
        painter.setPen(QPen(borderColor, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(tinted.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);
    }
    const double left = rect.left() + leadingInset;
    MediaRowView::paintWaveform(painter, QRectF(left, rect.top(), 13, rect.height()), iconColor, 0.7);
    const Layout placed = layout(rect);
    TruncatedNameText{QString::fromStdString(name), nameFont(), std::nullopt}.paint(painter, placed.name, textColor);
    if (trailing && trailing->hasContent()) trailing->paint(painter, placed.trailing, appearance);
    painter.restore();
}

// ---- Group

const PaletteColor& StackAdditionalTracksGroup::rowWash() { return DesignSystem::stackFill(); }
const PaletteColor& StackAdditionalTracksGroup::indigoHover() { return DesignSystem::stackFillAccent(); }
const PaletteColor& StackAdditionalTracksGroup::railLine() { return DesignSystem::stackRail(); }

double StackAdditionalTracksGroup::rowExtent(int index, int count) {
    double extent = MixChildVisualRow::minimumHeight;
    if (index == 0) extent += topInset;
    if (index == count - 1) extent += bottomSpacing;
    return extent;
}

QRectF StackAdditionalTracksGroup::trackRect(const QRectF& listRow, int index, int count) {
    const double top = listRow.top() + (index == 0 ? topInset : 0);
    (void)count;
    return {listRow.left(), top, listRow.width(), MixChildVisualRow::minimumHeight};
}

MixChildVisualRow StackAdditionalTracksGroup::visualRow(const std::string& name, const Look& look,
                                                         Appearance appearance) {
    const QColor accent = DesignSystem::accent().resolved(appearance);
    const QColor ink = DesignSystem::ink().resolved(appearance);
    const QColor secondary = DesignSystem::secondaryInk().resolved(appearance);
    MixChildVisualRow row;
    row.name = name;
    if (look.isSelected) {
        row.iconColor = withOpacity(accent, 0.88);
        row.textColor = withOpacity(ink, 0.96);
        row.fill = withOpacity(accent, 0.08);
        row.borderColor = withOpacity(accent, look.isFocused ? 1.0 : 0.6);
    } else {
        row.iconColor = withOpacity(secondary, look.isHovering ? 0.68 : 0.56);
        row.textColor = withOpacity(ink, look.isHovering ? 0.92 : 0.84);
        row.fill = look.isHovering ? indigoHover().resolved(appearance) : QColor(Qt::transparent);
        row.borderColor = Qt::transparent;
    }
    return row;
}

void StackAdditionalTracksGroup::paintRow(QPainter& painter, const QRectF& listRow, int index, int count,
                                          const std::string& name, const Look& look, Appearance appearance) {
    // The whole group's panel and rail in group coordinates, clipped to this row.
    const QRectF track = trackRect(listRow, index, count);
    const double groupTop = track.top() - topInset - index * MixChildVisualRow::minimumHeight;
    const QRectF group(listRow.left(), groupTop, listRow.width(), topInset + count * MixChildVisualRow::minimumHeight);
    painter.save();
    painter.setClipRect(listRow);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(rowWash().resolved(appearance));
    painter.drawRoundedRect(group.adjusted(MixChildVisualRow::backgroundInset, 0, 0, 0), MixChildVisualRow::cornerRadius,
                            MixChildVisualRow::cornerRadius);
    StackMixRail{count}.paint(painter, QPointF(group.left(), group.top() + topInset), railLine().resolved(appearance));
    painter.restore();
    visualRow(name, look, appearance).paint(painter, track, appearance);
}

// ---- Pill

namespace {

constexpr double pillHorizontalPadding = 10;
constexpr double pillVerticalPadding = 5;
constexpr double pillShadowRoom = 8;
constexpr double pillMaxTextWidth = 260;

QFont pillFont() { return pixelFont(11, QFont::DemiBold); }

}  // namespace

StackSumPill::StackSumPill(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    hide();
}

void StackSumPill::setMessage(const QString& message) {
    message_ = message;
    setAccessibleName(message);
    resize(sizeHint());
    update();
}

QRectF StackSumPill::textRect(double width) const {
    // At most two lines, centred.
    const QFontMetricsF metrics(pillFont());
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, width, metrics.lineSpacing() * 2),
                                               Qt::AlignCenter | Qt::TextWordWrap, message_);
    return {0, 0, std::ceil(bounds.width()), std::min(std::ceil(bounds.height()), std::ceil(metrics.lineSpacing() * 2))};
}

QSize StackSumPill::sizeHint() const {
    const QRectF text = textRect(pillMaxTextWidth);
    return {static_cast<int>(text.width() + 2 * pillHorizontalPadding + 2 * pillShadowRoom),
            static_cast<int>(text.height() + 2 * pillVerticalPadding + 2 * pillShadowRoom)};
}

void StackSumPill::placeOver(double centreX, double rowTop) {
    const QSize size = sizeHint();
    move(static_cast<int>(std::lround(centreX - size.width() / 2.0)),
         static_cast<int>(std::lround(rowTop - 10 - pillShadowRoom)));
}

void StackSumPill::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect()).adjusted(pillShadowRoom, pillShadowRoom, -pillShadowRoom, -pillShadowRoom);
    const double radius = capsule.height() / 2;
    // A soft shadow two points below.
    for (int i = 3; i >= 1; --i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * 0.18 / (i * 2.5))));
        const double spread = i * 2.0;
        painter.drawRoundedRect(capsule.translated(0, 2).adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2),
                                radius + spread / 2, radius + spread / 2);
    }
    const QColor material = appearance == Appearance::dark ? QColor(44, 46, 58, 235) : QColor(250, 250, 252, 235);
    painter.setBrush(material);
    painter.drawRoundedRect(capsule, radius, radius);
    painter.setPen(QPen(withOpacity(DesignSystem::ink().resolved(appearance), 0.08), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(capsule.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    painter.setFont(pillFont());
    painter.setPen(DesignSystem::ink().resolved(appearance));
    painter.drawText(capsule.adjusted(pillHorizontalPadding, pillVerticalPadding, -pillHorizontalPadding,
                                      -pillVerticalPadding),
                     Qt::AlignCenter | Qt::TextWordWrap, message_);
}

}  // namespace tarvello
