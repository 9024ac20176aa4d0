#include "Tarvello/App/MainView/CandidateRow.h"

#include <algorithm>
#include <cmath>

#include <QtGui/QContextMenuEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QMenu>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/PanelFileRow.h"
#include "Tarvello/App/Primitives/FileTooltip.h"

namespace tarvello {

namespace {

constexpr int candidateReasonsFlags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;

}  // namespace

void CandidateSelectionDot::paint(QPainter& painter, const QPointF& topLeft, std::optional<Appearance> appearance) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor indigo = DesignSystem::accent().resolved(appearance);
    const QColor ring = isSelected ? withOpacity(indigo, 0.78)
                                   : withOpacity(DesignSystem::secondaryInk().resolved(appearance), 0.46);
    // A stroke inside the border: the pen runs half a line in from the edge.
    const QRectF box(topLeft, QSizeF(side, side));
    painter.setPen(QPen(ring, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
    if (isSelected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(indigo, 0.92));
        painter.drawEllipse(box.adjusted(3, 3, -3, -3));
    }
    painter.restore();
}

double CandidateRowStyle::fillOpacity(bool pressed, double hoverProgress) const {
    if (pressed) return isSelected ? 0.145 : 0.115;
    const double resting = isSelected ? 0.075 : 0;
    const double hovered = isSelected ? 0.095 : 0.055;
    return resting + (hovered - resting) * std::clamp(hoverProgress, 0.0, 1.0);
}

QColor CandidateRowStyle::fillColor(bool pressed, std::optional<Appearance> appearance,
                                    std::optional<double> hoverProgress) const {
    const double opacity = fillOpacity(pressed, hoverProgress.value_or(isHovering ? 1.0 : 0.0));
    if (opacity <= 0) return Qt::transparent;
    return withOpacity(DesignSystem::accent().resolved(appearance), opacity);
}

CandidateRowContent::CandidateRowContent(std::filesystem::path videoURL, std::vector<std::string> reasons,
                                         std::vector<MatchHighlightSpan> nameSpans, bool showsSelectionIndicator,
                                         bool isSelected, const QFont& base)
    : videoURL_(std::move(videoURL)), reasons_(std::move(reasons)), showsSelectionIndicator_(showsSelectionIndicator),
      isSelected_(isSelected), font_(inspectorCaptionFont(base)),
      name_(videoURL_.filename().native(), std::move(nameSpans), font_) {}

QString CandidateRowContent::reasonsText() const {
    QStringList parts;
    for (const auto& reason : reasons_) parts << QString::fromStdString(reason);
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString CandidateRowContent::accessibilityLabel() const {
    QStringList parts{shownFileName(videoURL_)};
    for (const auto& reason : reasons_) parts << QString::fromStdString(reason);
    return parts.join(QStringLiteral(", "));
}

double CandidateRowContent::textLeft() const {
    return horizontalPadding + (showsSelectionIndicator_ ? CandidateSelectionDot::side + dotSpacing : 0);
}

double CandidateRowContent::reasonsHeight(double textWidth) const {
    if (reasons_.empty()) return 0;
    return QFontMetricsF(font_)
        .boundingRect(QRectF(0, 0, std::max(1.0, textWidth), 1e6), candidateReasonsFlags, reasonsText())
        .height();
}

double CandidateRowContent::idealWidth() const {
    double text = name_.idealWidth();
    if (!reasons_.empty()) text = std::max(text, QFontMetricsF(font_).horizontalAdvance(reasonsText()));
    return std::ceil(textLeft() + text + horizontalPadding);
}

QRectF CandidateRowContent::nameRect(double width) const {
    const double left = textLeft();
    return {left, verticalPadding, std::max(0.0, width - left - horizontalPadding), QFontMetricsF(font_).height()};
}

double CandidateRowContent::height(double width) const {
    const QRectF name = nameRect(width);
    double text = name.height();
    if (!reasons_.empty()) text += lineSpacing + reasonsHeight(name.width());
    const double dot = showsSelectionIndicator_ ? dotTopPadding + CandidateSelectionDot::side : 0;
    return std::ceil(2 * verticalPadding + std::max(text, dot));
}

void CandidateRowContent::paint(QPainter& painter, const QRectF& rect, std::optional<Appearance> appearance) const {
    if (showsSelectionIndicator_)
        CandidateSelectionDot{isSelected_}.paint(
            painter, rect.topLeft() + QPointF(horizontalPadding, verticalPadding + dotTopPadding), appearance);
    const QRectF name = nameRect(rect.width()).translated(rect.topLeft());
    name_.paint(painter, name, DesignSystem::ink().resolved(appearance), appearance);
    if (reasons_.empty()) return;
    painter.save();
    painter.setFont(font_);
    painter.setPen(DesignSystem::secondaryInk().resolved(appearance));
    const QRectF reasons(name.left(), name.bottom() + lineSpacing, name.width(), reasonsHeight(name.width()));
    painter.drawText(reasons, candidateReasonsFlags, reasonsText());
    painter.restore();
}

CandidateRowButton::CandidateRowButton(std::filesystem::path videoURL, std::vector<std::string> reasons,
                                       std::vector<MatchHighlightSpan> nameSpans, bool showsDot, bool marked,
                                       std::function<void()> onClick, std::function<void()> onRemove, QWidget* parent)
    : QAbstractButton(parent), videoURL_(std::move(videoURL)), reasons_(std::move(reasons)),
      nameSpans_(std::move(nameSpans)), showsDot_(showsDot), marked_(marked), onRemove_(std::move(onRemove)) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    // Checked stands for the selected trait; a click never toggles it.
    setCheckable(true);
    setChecked(marked_);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    rebuildContent();
    FileTooltip::attach(this, [this] {
        return content_->name().tooltip(content_->nameRect(width()).width()).value_or(QString());
    });
    if (onClick) connect(this, &QAbstractButton::clicked, this, [onClick = std::move(onClick)] { onClick(); });
}

void CandidateRowButton::rebuildContent() {
    content_.emplace(videoURL_, reasons_, nameSpans_, showsDot_, showsDot_ && marked_, font());
    setAccessibleName(content_->accessibilityLabel());
}

void CandidateRowButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        rebuildContent();
        updateGeometry();
    }
}

QMenu* CandidateRowButton::makeContextMenu() { return makeInspectorRowMenu(this, videoURL_, onRemove_); }

int CandidateRowButton::heightForWidth(int width) const { return static_cast<int>(content_->height(width)); }

QSize CandidateRowButton::sizeHint() const {
    const int width = static_cast<int>(content_->idealWidth());
    return {width, heightForWidth(width)};
}

QSize CandidateRowButton::minimumSizeHint() const {
    return {static_cast<int>(2 * CandidateRowContent::horizontalPadding), heightForWidth(60)};
}

void CandidateRowButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const auto appearance = appearanceFor(this);
    const QColor fill = style().fillColor(isDown(), appearance, hover_.progress());
    if (fill.alpha() > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        painter.fillPath(shape, fill);
    }
    content_->paint(painter, QRectF(rect()), appearance);
}

void CandidateRowButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    isHovering_ = true;
    hover_.setHovering(true);
}

void CandidateRowButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    isHovering_ = false;
    hover_.setHovering(false);
}

void CandidateRowButton::contextMenuEvent(QContextMenuEvent* event) {
    if (QMenu* menu = makeContextMenu()) menu->popup(event->globalPos());
}

CandidateRow::CandidateRow(Fields fields, QWidget* parent)
    : CandidateRowButton(std::move(fields.videoURL), std::move(fields.reasons), std::move(fields.nameSpans), true,
                         fields.isSelected, std::move(fields.onSelect), std::move(fields.onRemove), parent) {}

FallbackCandidateRow::FallbackCandidateRow(Fields fields, QWidget* parent)
    : CandidateRowButton(std::move(fields.videoURL), std::move(fields.reasons), std::move(fields.nameSpans), false,
                         fields.isFocused, std::move(fields.onFocus), std::move(fields.onRemove), parent) {}

}  // namespace tarvello
