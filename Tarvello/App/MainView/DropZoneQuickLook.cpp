#include "Tarvello/App/MainView/DropZoneQuickLook.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"

namespace tarvello {

namespace {

bool dropZonePanelIsVisible() {
    const SharedPreviewPanel* panel = SharedPreviewPanel::existing();
    return panel && panel->isVisible();
}

bool commandHeld(Qt::KeyboardModifiers modifiers) {
    return modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

}  // namespace

DropZoneQuickLookController::DropZoneQuickLookController(QObject* parent)
    : QObject(parent), panel_(new CompletedTasksQuickLookController(this)) {
    // Space without a current row previews nothing.
    panel_->selectsFirstItemOnToggle = false;
    panel_->onMoveSelection = [this](int step, bool) {
        if (onMoveSelection) onMoveSelection(step);
    };
}

void DropZoneQuickLookController::setItems(std::vector<DropZonePreviewItem> items,
                                           std::optional<std::int64_t> selectedIndex, bool takeFocus) {
    std::vector<std::filesystem::path> files;
    files.reserve(items.size());
    for (const auto& item : items) files.push_back(item.previewURL());
    items_ = std::move(items);
    panel_->setItems(std::move(files), selectedIndex, takeFocus);
}

void DropZoneQuickLookController::togglePreview() {
    if (dropZonePanelIsVisible()) {
        SharedPreviewPanel::existing()->orderOut();
        focusResponder();
        return;
    }
    if (!panel_->currentURL()) return;
    panel_->togglePreview();
}

void DropZoneQuickLookController::closePreviewPanel(bool onlyIfDataSource) {
    if (!dropZonePanelIsVisible()) return;
    panel_->closePreviewPanel(onlyIfDataSource);
}

void DropZoneQuickLookController::focusResponder() {
    QWidget* view = panel_->responderView;
    if (!view || !view->window()) return;
    if (!view->window()->isActiveWindow()) view->window()->activateWindow();
    view->setFocus(Qt::OtherFocusReason);
}

bool DropZoneQuickLookController::responderHasFocus() const {
    const QWidget* view = panel_->responderView;
    return view && view->window() && view->window()->focusWidget() == view && view->hasFocus();
}

DropZoneQuickLookResponderView::DropZoneQuickLookResponderView(QWidget* parent)
    : CompletedTasksQuickLookResponderView(parent) {
    setObjectName(QStringLiteral("dropZone.keyboard"));
    allowsProgrammaticFocus = true;
    // Taken when the zone asks, by a click and by Tab, between the top bar and
    // the processing section; never by the window's first showing.
    setFocusPolicy(Qt::StrongFocus);
    accessibilityTexts = std::pair{QString::fromStdString(localized("a11y.zone.dropZone")),
                                   QString::fromStdString(localized("a11y.zone.dropZone.help"))};
    setAccessibleName(accessibilityTexts->first);
    setAccessibleDescription(accessibilityTexts->second);
}

void DropZoneQuickLookResponderView::attach(DropZoneQuickLookController* owner) {
    dropZoneController = owner;
    CompletedTasksQuickLookResponderView::attach(owner ? &owner->panelControl() : nullptr);
}

bool DropZoneQuickLookResponderView::event(QEvent* event) {
    // Tab reaches the zone before the window moves the focus: only a column the zone cannot
    // move to lets the window go on.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
        if (tab && !commandHeld(key->modifiers())) {
            const int direction = key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier) ? -1 : 1;
            if (dropZoneController && dropZoneController->onMoveColumn && dropZoneController->onMoveColumn(direction)) {
                event->accept();
                return true;
            }
        }
    }
    return CompletedTasksQuickLookResponderView::event(event);
}

void DropZoneQuickLookResponderView::keyPressEvent(QKeyEvent* event) {
    if (commandHeld(event->modifiers())) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Space:
        if (dropZoneController) dropZoneController->togglePreview();
        return;
    case Qt::Key_Escape:
        if (dropZoneController && dropZonePanelIsVisible()) {
            dropZoneController->closePreviewPanel(false);
            return;
        }
        break;
    case Qt::Key_Left:
    case Qt::Key_Right:
        return;
    case Qt::Key_Down:
    case Qt::Key_Up:
        if (dropZoneController && dropZoneController->onMoveSelection)
            dropZoneController->onMoveSelection(event->key() == Qt::Key_Down ? 1 : -1);
        return;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void DropZoneQuickLookResponderView::focusInEvent(QFocusEvent* event) {
    // Entering selects an item: a window that first shows, and gives its
    // first stop the keyboard, does not choose one for the user.
    if (event->reason() == Qt::ActiveWindowFocusReason && !entered_) {
        clearFocus();
        return;
    }
    entered_ = true;
    QWidget::focusInEvent(event);
    update();
    if (dropZoneController && dropZoneController->onFocusEntered) dropZoneController->onFocusEntered();
}

void DropZoneQuickLookResponderView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void DropZoneQuickLookResponderView::paintEvent(QPaintEvent*) {
    if (!hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ring = DesignSystem::accent().resolved(appearanceFor(this));
    ring.setAlphaF(0.55);
    painter.setPen(QPen(ring, 3));
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 12, 12);
}

}  // namespace tarvello
