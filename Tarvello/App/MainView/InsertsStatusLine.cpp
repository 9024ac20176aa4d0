#include "Tarvello/App/MainView/InsertsStatusLine.h"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtGui/QFocusEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Windows/Scenes.h"

namespace tarvello {

namespace {

constexpr int statusLineWidth = 320;
constexpr int statusLineLeadingInset = 12;
constexpr int statusLineVerticalInset = 7;

QFont statusLineFont(const QWidget* widget) {
    QFont font = widget->font();
    font.setPixelSize(10);
    return font;
}

}  // namespace

InsertsStatusLineLook insertsStatusLineLook(bool isActive, double hover) {
    hover = std::clamp(hover, 0.0, 1.0);
    InsertsStatusLineLook look;
    look.text = isActive ? &DesignSystem::accentInk() : &DesignSystem::secondaryInk();
    look.textOpacity = isActive ? 1.0 : 0.86 + (1.0 - 0.86) * hover;
    look.chevron = isActive ? &DesignSystem::accentFaded() : &DesignSystem::tertiaryInk();
    look.chevronOpacity = 0.65 + (0.95 - 0.65) * hover;
    return look;
}

InsertsStatusLine::InsertsStatusLine(std::weak_ptr<InsertsStore> store, OpenWindow openWindow, QWidget* parent)
    : QAbstractButton(parent), store_(std::move(store)), openWindow_(std::move(openWindow)) {
    setObjectName(QStringLiteral("insertsStatusLine"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleDescription(QString::fromStdString(localized("a11y.inserts.openWindow")));
    if (const auto shared = store_.lock()) {
        QPointer<InsertsStatusLine> self(this);
        observation_ = shared->observe([self] {
            if (self) self->refresh();
        });
    }
    connect(this, &QAbstractButton::clicked, this, &InsertsStatusLine::toggleInsertsWindow);
    refresh();
}

void InsertsStatusLine::keyPressEvent(QKeyEvent* event) {
    // Return opens the inserts window as a click does: the key is the focused line's.
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!returnKey || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        QAbstractButton::keyPressEvent(event);
        return;
    }
    if (!event->isAutoRepeat()) click();
    event->accept();
}

InsertsStatusSummary InsertsStatusLine::summary() const {
    if (const auto store = store_.lock()) return store->statusSummary();
    return {localized("inserts.status.none"), false, false};
}

void InsertsStatusLine::refresh() {
    shown_ = summary();
    const QString text = QString::fromStdString(shown_.text);
    setText(text);
    setAccessibleName(QString::fromStdString(localizedFormat("inserts.status.a11y", {shown_.text})));
    update();
}

QWidget* InsertsStatusLine::existingInsertsWindow() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && !window->isMinimized() && window->objectName().startsWith(SceneID::insert))
            return window;
    }
    return nullptr;
}

void InsertsStatusLine::toggleInsertsWindow() {
    if (QWidget* open = existingInsertsWindow()) {
        open->close();
    } else if (openWindow_) {
        openWindow_(SceneID::insert);
    }
}

QSize InsertsStatusLine::sizeHint() const {
    return {statusLineWidth, QFontMetrics(statusLineFont(this)).height() + 2 * statusLineVerticalInset};
}

void InsertsStatusLine::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    hover_.setTarget(1, DesignSystem::springSnappy().duration);
    QAbstractButton::enterEvent(event);
}

void InsertsStatusLine::leaveEvent(QEvent* event) {
    hovering_ = false;
    hover_.setTarget(0, DesignSystem::springSnappy().duration);
    QAbstractButton::leaveEvent(event);
}

void InsertsStatusLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont font = statusLineFont(this);
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const InsertsStatusLineLook shownLook = look();
    const QColor ink = withOpacity(resolve(*shownLook.text, this), shownLook.textOpacity);
    const QString text = metrics.elidedText(QString::fromStdString(shown_.text), Qt::ElideRight,
                                            width() - statusLineLeadingInset - 6 - 10);
    const double baseline = statusLineVerticalInset + metrics.ascent();
    painter.setPen(ink);
    painter.drawText(QPointF(statusLineLeadingInset, baseline), text);

    // The chevron sits on the text's line, a little smaller than the text.
    const QColor chevron = withOpacity(resolve(*shownLook.chevron, this), shownLook.chevronOpacity);
    const double x = statusLineLeadingInset + metrics.horizontalAdvance(text) + 6 + 2;
    const double middle = baseline - metrics.xHeight() / 2;
    painter.setPen(QPen(chevron, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(x, middle - 3), QPointF(x + 3, middle), QPointF(x, middle + 3)}));
    if (hasFocus() && keyboardFocus_) {
        painter.setPen(QPen(resolve(DesignSystem::accent(), this), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
}

void InsertsStatusLine::focusInEvent(QFocusEvent* event) {
    // The ring marks focus moved with the keyboard, not a window's first focus.
    keyboardFocus_ = isKeyboardFocusReason(event->reason());
    QAbstractButton::focusInEvent(event);
}

bool InsertsStatusLine::isKeyboardFocusReason(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

}  // namespace tarvello
