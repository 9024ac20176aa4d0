#include "Tarvello/App/MainView/CandidateKeyboardResponder.h"

#include <QtGui/QKeyEvent>

namespace tarvello {

CandidateKeyboardResponderView::CandidateKeyboardResponderView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::ClickFocus);
}

void CandidateKeyboardResponderView::setNavigationActive(bool active) {
    isNavigationActive_ = active;
    // Always able to take focus; reached by Tab only while active.
    setFocusPolicy(active ? Qt::StrongFocus : Qt::ClickFocus);
}

bool CandidateKeyboardResponderView::holdsFocus() const { return window()->focusWidget() == this; }

void CandidateKeyboardResponderView::takeFocus() {
    if (!holdsFocus()) setFocus(Qt::OtherFocusReason);
}

// Tab never reaches keyPressEvent: the widget's own event() moves focus on
// it first, so the keys are taken here.
bool CandidateKeyboardResponderView::event(QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QWidget::event(event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return QWidget::event(event);
    auto swallow = [key](const auto& action, auto... args) {
        if (action) action(args...);
        key->accept();
        return true;
    };
    switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: return swallow(onConfirm);
        case Qt::Key_Escape: return swallow(onEscape);
        case Qt::Key_Down: return swallow(onMove, 1);
        case Qt::Key_Up: return swallow(onMove, -1);
        case Qt::Key_Tab:
        case Qt::Key_Backtab: {
            const bool back = key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier);
            if (onMoveColumn && onMoveColumn(back ? -1 : 1)) {
                key->accept();
                return true;
            }
            return QWidget::event(event);
        }
        default: return QWidget::event(event);
    }
}

void CandidateKeyboardResponderView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (focusPending && isNavigationActive_) {
        focusPending = false;
        takeFocus();
    }
}

void CandidateKeyboardBridge::update(CandidateKeyboardResponderView& view,
                                     QPointer<CandidateKeyboardResponderView>& responderView) const {
    responderView = &view;
    view.onMove = onMove;
    view.onConfirm = onConfirm;
    view.onMoveColumn = onMoveColumn;
    view.onEscape = onEscape;
    view.setNavigationActive(isActive);
    auto resign = [&view] {
        view.focusPending = false;
        if (view.isVisible() && view.holdsFocus()) view.clearFocus();
    };
    if (view.lastFocusRequestID == focusRequestID) {
        if (isActive) return;
        resign();
        return;
    }
    view.lastFocusRequestID = focusRequestID;
    if (!isActive) {
        resign();
        return;
    }
    if (focusRequestID == 0) return;
    view.focusPending = true;
    // Not on screen yet: the request waits until the view is shown.
    if (!view.isVisible()) return;
    view.focusPending = false;
    view.takeFocus();
}

}  // namespace tarvello
