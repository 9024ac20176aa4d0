#include "Tarvello/App/MainView/DropZoneEmptyState.h"

#include <QtGui/QAccessible>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QStyleHints>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"

#include <QtWidgets/QAccessibleWidget>

namespace tarvello {

namespace {

// The invitation offers assistive technology the game's start as an action of its own.
class DropZoneEmptyStateAccessible : public QAccessibleWidget {
public:
    explicit DropZoneEmptyStateAccessible(DropZoneEmptyState* empty) : QAccessibleWidget(empty, QAccessible::Grouping) {}
    DropZoneEmptyState* empty() const { return static_cast<DropZoneEmptyState*>(widget()); }
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (empty()->gameAvailable()) names.append(DropZoneEmptyState::startGameAction());
        return names;
    }
    QString localizedActionName(const QString& name) const override {
        if (name == DropZoneEmptyState::startGameAction()) return QString::fromStdString(localized("vortane.a11y.start"));
        return QAccessibleWidget::localizedActionName(name);
    }
    QString localizedActionDescription(const QString& name) const override {
        if (name == DropZoneEmptyState::startGameAction()) return localizedActionName(name);
        return QAccessibleWidget::localizedActionDescription(name);
    }
    void doAction(const QString& name) override {
        if (name == DropZoneEmptyState::startGameAction()) {
            if (empty()->gameAvailable()) Q_EMIT empty()->gameRequested();
            return;
        }
        QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface* emptyStateAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tarvello::DropZoneEmptyState") && object->isWidgetType())
        return new DropZoneEmptyStateAccessible(static_cast<DropZoneEmptyState*>(object));
    return nullptr;
}

}  // namespace

QString DropZoneEmptyState::startGameAction() { return QStringLiteral("startRacingGame"); }

DropZoneEmptyState::DropZoneEmptyState(QWidget* parent)
    : QWidget(parent), currentModifiers([] { return QGuiApplication::queryKeyboardModifiers(); }) {
    // Before anything asks for this widget's interface (a name set while a
    // screen reader listens makes one and keeps it): the factory's gives the action.
    static const bool installed = [] {
        QAccessible::installFactory(emptyStateAccessibleFactory);
        return true;
    }();
    (void)installed;
    setObjectName(QStringLiteral("dropZone.empty"));
    setAccessibleName(QString::fromStdString(localized("drop.empty")));
    setAccessibleDescription(QString::fromStdString(localized("vortane.a11y.start")));
}

bool DropZoneEmptyState::opensGame(Qt::KeyboardModifiers held) {
    // Window managers move a window on Alt+drag (openbox, Xfce, KDE 5) or on Super+drag
    // (GNOME, KDE 6), and none of them by default on both: either one opens the game.
    return held & (Qt::AltModifier | Qt::MetaModifier);
}

bool DropZoneEmptyState::countPress(QPoint position) {
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    const bool continues = presses_ > 0 && lastPress_.isValid() && lastPress_.elapsed() <= interval &&
                           (position - lastPosition_).manhattanLength() <= QGuiApplication::styleHints()->startDragDistance();
    presses_ = continues ? presses_ + 1 : 1;
    lastPress_.start();
    lastPosition_ = position;
    if (presses_ < 3) return false;
    presses_ = 0;
    return true;
}

void DropZoneEmptyState::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && countPress(event->position().toPoint()) &&
        opensGame(currentModifiers()))
        Q_EMIT gameRequested();
    QWidget::mousePressEvent(event);
}

void DropZoneEmptyState::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second press of a series arrives as a double click.
    mousePressEvent(event);
}

void DropZoneEmptyState::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // It stands in for the empty lanes and hides their own placeholders.
    painter.fillRect(rect(), DesignSystem::surface().resolved(appearanceFor(this)));
    const QColor slate = DesignSystem::secondaryInk().resolved(appearanceFor(this));
    QColor outline = slate;
    outline.setAlphaF(0.35);
    QPen pen(outline, 1.5, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setDashPattern({6 / 1.5, 5 / 1.5});
    painter.setPen(pen);
    // It covers the drop zone's margin too; the outline and the text stand inside it.
    const QRectF inside = QRectF(rect()).adjusted(margin, margin, -margin, -margin);
    // Stroked inside the inset rectangle.
    painter.drawRoundedRect(inside.adjusted(12.75, 12.75, -12.75, -12.75), 12, 12);
    QFont title = font();
    title.setPointSizeF(font().pointSizeF() * 1.4);
    title.setWeight(QFont::Medium);
    painter.setFont(title);
    painter.setPen(slate);
    painter.drawText(inside.translated(0, -8), Qt::AlignCenter | Qt::TextWordWrap,
                     QString::fromStdString(localized("drop.empty")));
}

}  // namespace tarvello
