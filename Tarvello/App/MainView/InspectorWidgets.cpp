#include "Tarvello/App/MainView/InspectorWidgets.h"

#include <cmath>

#include <QtCore/QEvent>
#include <QtGui/QAccessible>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QHBoxLayout>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/MatchHighlightedNameText.h"
#include "Tarvello/App/MainView/MediaRowView.h"
#include "Tarvello/App/MainView/RowTags.h"

namespace tarvello {

namespace {

QAccessibleInterface* inspectorGroupAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tarvello::InspectorGroup") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
    return nullptr;
}

}  // namespace

InspectorGroup::InspectorGroup(QWidget* parent) : QWidget(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(inspectorGroupAccessibleFactory);
        return true;
    }();
    (void)installed;
}

QFont inspectorFont(const QFont& base, InspectorFont style) {
    switch (style) {
        case InspectorFont::caption: return inspectorCaptionFont(base);
        case InspectorFont::captionSemibold: return inspectorCaptionFont(base, true);
        case InspectorFont::caption2: {
            QFont font = inspectorCaptionFont(base);
            return font;
        }
        case InspectorFont::subheadlineSemibold: {
            QFont font = base;
            font.setPixelSize(11);
            font.setWeight(QFont::DemiBold);
            return font;
        }
    }
    return base;
}

InspectorLabel::InspectorLabel(const QString& text, InspectorFont style, const PaletteColor& color, bool wraps,
                               QWidget* parent)
    : QLabel(parent), color_(color) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(inspectorFont(font(), style));
    setWordWrap(wraps);
    setSizePolicy(wraps ? QSizePolicy::Preferred : QSizePolicy::Preferred, QSizePolicy::Minimum);
    applyColor();
}

void InspectorLabel::applyColor() {
    const QColor color = resolve(color_, this);
    if (palette().color(QPalette::WindowText) == color) return;
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, color);
    setPalette(palette);
}

// The appearance may have changed anywhere above since the last paint.
void InspectorLabel::paintEvent(QPaintEvent* event) {
    applyColor();
    QLabel::paintEvent(event);
}

InspectorPlainButton::InspectorPlainButton(const QString& title, InspectorFont style, QWidget* parent)
    : QAbstractButton(parent) {
    setText(title);
    setFont(inspectorFont(font(), style));
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

QSize InspectorPlainButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    return QSize(int(std::ceil(metrics.horizontalAdvance(text()))) + 4, int(std::ceil(metrics.height())) + 4);
}

void InspectorPlainButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor ink = resolve(DesignSystem::accent(), this);
    if (isDown()) ink = withOpacity(ink, 0.7);
    painter.setPen(ink);
    painter.setFont(font());
    painter.drawText(rect().adjusted(2, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
    if (hasFocus()) {
        painter.setPen(QPen(ink, 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    }
}

void InspectorLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::DynamicPropertyChange)
        applyColor();
    QLabel::changeEvent(event);
}

InspectorSymbol::InspectorSymbol(std::string name, QSize size, const PaletteColor& color, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), color_(color) {
    setFixedSize(size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void InspectorSymbol::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = resolve(color_, this);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(QPen(color, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    if (name_ == "film") {
        MediaRowView::paintFilmSymbol(painter, box, color, box.height() / 22.0);
    } else if (name_ == "chain") {
        DeduzEzuruChainGlyph{color}.paint(painter, box);
    } else if (name_ == "square.and.arrow.up") {
        const QPointF c = box.center();
        const double s = std::min(box.width(), box.height()) * 0.32;
        painter.drawLine(QPointF(c.x(), c.y() - s * 1.2), QPointF(c.x(), c.y() + s * 0.4));
        painter.drawLine(QPointF(c.x() - s * 0.5, c.y() - s * 0.7), QPointF(c.x(), c.y() - s * 1.2));
        painter.drawLine(QPointF(c.x() + s * 0.5, c.y() - s * 0.7), QPointF(c.x(), c.y() - s * 1.2));
        QPainterPath tray;
        tray.moveTo(c.x() - s * 0.5, c.y() - s * 0.3);
        tray.lineTo(c.x() - s, c.y() - s * 0.3);
        tray.lineTo(c.x() - s, c.y() + s * 1.1);
        tray.lineTo(c.x() + s, c.y() + s * 1.1);
        tray.lineTo(c.x() + s, c.y() - s * 0.3);
        tray.lineTo(c.x() + s * 0.5, c.y() - s * 0.3);
        painter.drawPath(tray);
    } else if (name_ == "arrow.triangle.2.circlepath") {
        const double r = std::min(box.width(), box.height()) * 0.38;
        const QRectF circle(box.center().x() - r, box.center().y() - r, 2 * r, 2 * r);
        painter.drawArc(circle, 30 * 16, 140 * 16);
        painter.drawArc(circle, 210 * 16, 140 * 16);
    } else {
        // The waveforms; the badge adds a mark at the trailing edge.
        static constexpr double heights[] = {0.3, 0.7, 1.0, 0.55, 0.35};
        const bool badge = name_ == "waveform.badge.exclamationmark";
        const double width = badge ? box.width() * 0.7 : box.width();
        const double step = width / 5;
        for (int i = 0; i < 5; ++i) {
            const double half = heights[i] * box.height() / 2;
            const double x = box.left() + step * (i + 0.5);
            painter.drawLine(QPointF(x, box.center().y() - half), QPointF(x, box.center().y() + half));
        }
        if (badge) {
            const double x = box.right() - 1;
            painter.drawLine(QPointF(x, box.top() + 1), QPointF(x, box.bottom() - 3));
            painter.drawPoint(QPointF(x, box.bottom() - 0.5));
        }
    }
}

QWidget* makeInspectorSectionHeader(const QString& title, const std::string& symbol, QWidget* parent) {
    auto* header = new QWidget(parent);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(new InspectorSymbol(symbol, QSize(16, 13), DesignSystem::secondaryInk(), header));
    row->addWidget(new InspectorLabel(title, InspectorFont::subheadlineSemibold, DesignSystem::ink(), false, header), 1);
    return header;
}

InspectorDisclosureButton::InspectorDisclosureButton(const QString& title, InspectorFont style, bool middleElided,
                                                     QWidget* parent)
    : QAbstractButton(parent), style_(style), middleElided_(middleElided) {
    setText(title);
    setCheckable(true);
    setFont(inspectorFont(font(), style));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(title);
}

void InspectorDisclosureButton::nextCheckState() {
    setChecked(!isChecked());
    if (onToggle) onToggle(isChecked());
}

QSize InspectorDisclosureButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    return QSize(int(std::ceil(metrics.horizontalAdvance(text()))) + 16, int(std::ceil(metrics.height())) + 6);
}

QSize InspectorDisclosureButton::minimumSizeHint() const { return QSize(40, sizeHint().height()); }

void InspectorDisclosureButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = resolve(style_ == InspectorFont::subheadlineSemibold ? DesignSystem::ink()
                                                                           : DesignSystem::secondaryInk(), this);
    const double mid = height() / 2.0;
    painter.setPen(QPen(resolve(DesignSystem::secondaryInk(), this), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (isChecked()) {
        painter.drawLine(QPointF(2, mid - 2), QPointF(5, mid + 1.5));
        painter.drawLine(QPointF(5, mid + 1.5), QPointF(8, mid - 2));
    } else {
        painter.drawLine(QPointF(3.5, mid - 3.5), QPointF(7, mid));
        painter.drawLine(QPointF(7, mid), QPointF(3.5, mid + 3.5));
    }
    painter.setPen(ink);
    painter.setFont(font());
    const QRectF textRect(14, 0, width() - 14, height());
    const QString shown = QFontMetricsF(font()).elidedText(text(), middleElided_ ? Qt::ElideMiddle : Qt::ElideRight,
                                                           textRect.width());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
    if (hasFocus()) {
        painter.setPen(QPen(resolve(DesignSystem::accent(), this), 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
}

}  // namespace tarvello
