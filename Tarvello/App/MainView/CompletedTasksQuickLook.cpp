/*
 * Shows the current file of a list in the shared preview window once a check off the main thread
 * has found it available. setItems and togglePreview change the current file and start the
 * coroutines refresh and open, which both wait for validate. validate stores its answer in
 * validierung together with the path, and the responder view hands the window only a file that
 * this answer confirms. A generation counter makes late answers void, and the coroutines hold the
 * controller through a QPointer that they test again after each wait. The responder view claims
 * keys in event() and acts on them in keyPressEvent.
 */
#include "Tarvello/App/MainView/CompletedTasksQuickLook.h"

#include <QtCore/QTimer>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QKeyEvent>
#include <QCoro/QCoroFuture>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Jobs/OutputDelivery/OutputVisibility.h"

namespace tarvello {

// The path comes by value, so it lives in the coroutine's frame for as long as the wait lasts,
// whatever the caller does with its own.
QCoro::Task<bool> isProvablyMissingOffMain(std::filesystem::path url) {
    auto missing = Fertigmeldung::isOutputMissing(url);
    const bool answer = co_await std::move(missing);
    co_return answer;
}

namespace {

// Only these four modifiers are looked at, so a keypad flag does not matter. F10 needs Shift and
// nothing else: Control+Shift+F10 leaves two bits in held and is refused.
bool isShowMenuKey(const QKeyEvent& key) {
    const auto held = key.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    return (key.key() == Qt::Key_Menu && !held) || (key.key() == Qt::Key_F10 && held == Qt::ShiftModifier);
}

// The default check of the controller. It turns the answer round, so a file that cannot be proved
// missing counts as available.
QCoro::Task<bool> availableOffMain(std::filesystem::path url) {
    auto check = isProvablyMissingOffMain(std::move(url));
    const bool missing = co_await std::move(check);
    co_return !missing;
}

// A panel that does not exist yet counts as not visible.
bool panelIsVisible() {
    const SharedPreviewPanel* panel = SharedPreviewPanel::existing();
    return panel && panel->isVisible();
}

}  // namespace

// ---- Controller

CompletedTasksQuickLookController::CompletedTasksQuickLookController(QObject* parent)
    : QObject(parent), verfuegbarkeitspruefung(&availableOffMain) {}

// The range is tested on the signed value before the cast, since a negative index would turn into
// a huge unsigned one.
std::optional<CompletedTasksQuickLookController::Path> CompletedTasksQuickLookController::currentURL() const {
    if (!selectedIndex_ || *selectedIndex_ < 0 || *selectedIndex_ >= static_cast<std::int64_t>(items_.size()))
        return std::nullopt;
    return items_[static_cast<std::size_t>(*selectedIndex_)];
}

// The stored answer counts only for the path it was made for. While a new file is still being
// checked this gives nothing, even though currentURL has a value.
std::optional<CompletedTasksQuickLookController::Path> CompletedTasksQuickLookController::availableSelectedURL() const {
    const auto current = currentURL();
    if (current && validierung && validierung->url == *current && validierung->verfuegbar) return current;
    return std::nullopt;
}

// Not the opposite of having an available file: both are false or empty while no answer for the
// current path is stored.
bool CompletedTasksQuickLookController::isSelectionKnownMissing() const {
    const auto current = currentURL();
    return current && validierung && validierung->url == *current && !validierung->verfuegbar;
}

// The hook gives a frame in window coordinates; only its corner is moved, the size stays. With the
// window's origin at (100, 50), a row at (20, 300) lands at (120, 350). An empty frame counts as
// none.
std::optional<QRect> CompletedTasksQuickLookController::selectedRowScreenFrame() const {
    if (!selectedRowGlobalFrame) return std::nullopt;
    const auto frame = selectedRowGlobalFrame();
    if (!frame || frame->width() <= 0 || frame->height() <= 0) return std::nullopt;
    if (!responderView || !responderView->window()) return std::nullopt;
    const QWidget* window = responderView->window();
    return QRect(window->mapToGlobal(frame->topLeft()), frame->size());
}

// The view is tested first, as a panel without a source would otherwise compare equal to a view
// that is gone.
bool CompletedTasksQuickLookController::drivesPanel() const {
    const SharedPreviewPanel* panel = SharedPreviewPanel::existing();
    return panel && responderView && panel->dataSource() == responderView.data();
}

// The window is activated first because a widget in an inactive window gets no key presses. The
// view may still refuse, see acceptsFirstResponder.
void CompletedTasksQuickLookController::focusResponder() {
    if (!responderView || !responderView->window()) return;
    if (!responderView->window()->isActiveWindow()) responderView->window()->activateWindow();
    responderView->becomeFirstResponder();
}

// The count goes up before the signal, so a receiver reads the new value. refresh and open call
// this at each exit where the controller still lives.
void CompletedTasksQuickLookController::panelTaskDone() {
    ++finishedPanelTasks_;
    Q_EMIT panelTaskFinished();
}

void CompletedTasksQuickLookController::setItems(std::vector<Path> items, std::optional<std::int64_t> selectedIndex,
                                                 bool focus) {
    // Read before the list is replaced, because the comparison is by path and not by index. Going
    // from [a, b] at 1 to [b] at 0 keeps b current, so its stored answer stays valid.
    const auto before = currentURL();
    items_ = std::move(items);
    // An index outside the new list becomes no selection: with three files, 3 is dropped and 2 is
    // kept.
    if (selectedIndex && (*selectedIndex < 0 || *selectedIndex >= static_cast<std::int64_t>(items_.size())))
        selectedIndex.reset();
    selectedIndex_ = selectedIndex;
    const bool changed = before != currentURL();
    if (changed) {
        // A check still running for the old file is dropped; nothing shows until the new one is checked.
        ++validierungsGeneration;
        validierung.reset();
    }
    // With no window showing, no check is started here; open makes one when the preview is asked
    // for.
    if (!panelIsVisible()) return;
    if (focus) {
        focusResponder();
    } else if (!drivesPanel()) {
        return;
    }
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on to its end
    // without an owner.
    refresh(QPointer(this), focus, changed);
}

// Static and given a QPointer, so that nothing in the frame relies on this after the wait, during
// which the controller may be deleted.
QCoro::Task<> CompletedTasksQuickLookController::refresh(QPointer<CompletedTasksQuickLookController> self, bool focus,
                                                         bool changed) {
    if (!self) co_return;
    auto checking = self->validateSelection();
    const bool ok = co_await std::move(checking);
    if (!self) co_return;
    // Asked for again after the wait, since the window may have been closed meanwhile.
    SharedPreviewPanel* panel = SharedPreviewPanel::existing();
    if (!panel || !panel->isVisible()) {
        self->panelTaskDone();
        co_return;
    }
    if (focus) {
        if (ok) panel->updateController();
    } else if (!self->drivesPanel()) {
        // Another list took the window over during the check, so it is left alone.
        self->panelTaskDone();
        co_return;
    }
    if (ok) {
        // A new path needs a full reload; for the same path it is enough to refresh the item
        // shown.
        if (changed) panel->reloadData();
        else panel->refreshCurrentPreviewItem();
        // The focus is tested again here, so a keyboard that moved elsewhere during the check is
        // not pulled back.
        if (focus && self->responderView && self->responderView->hasFocus()) self->focusResponder();
    } else if (!self->currentURL() || self->isSelectionKnownMissing()) {
        // Gone or known missing: the window closes. A check overtaken by a newer one leaves it.
        panel->orderOut();
    }
    self->panelTaskDone();
}

// An empty list ignores the key altogether. Otherwise a visible window is closed whichever list
// drives it.
void CompletedTasksQuickLookController::togglePreview() {
    if (items_.empty()) return;
    if (panelIsVisible()) {
        SharedPreviewPanel::existing()->orderOut();
        focusResponder();
        return;
    }
    if (!selectedIndex_) {
        if (!selectsFirstItemOnToggle) return;
        // Valid because the list is not empty here. It is set before the hook runs, so the preview
        // opens on the first file even if the host does not answer with setItems.
        selectedIndex_ = 0;
        if (onSelectFirstItem) onSelectFirstItem();
    }
    open(QPointer(this));
}

// Nothing appears until the check has said yes. A window that became visible during the wait is
// left as it is.
QCoro::Task<> CompletedTasksQuickLookController::open(QPointer<CompletedTasksQuickLookController> self) {
    if (!self) co_return;
    auto checking = self->validateSelection();
    const bool ok = co_await std::move(checking);
    if (!self) co_return;
    if (!ok) {
        self->panelTaskDone();
        co_return;
    }
    SharedPreviewPanel& panel = SharedPreviewPanel::shared();
    if (!panel.isVisible()) {
        // The source has to be settled before reloadData, and the content loaded before
        // orderFront, so that the window comes up with the file in it.
        panel.updateController();
        // The list asked while it did not hold the keyboard: it feeds the window all the same.
        if (!panel.dataSource() && self->responderView && self->responderView->acceptsPreviewPanelControl())
            self->responderView->beginPreviewPanelControl();
        panel.reloadData();
        Q_EMIT PreviewEvents::instance().originalPreviewWillPlay();
        panel.orderFront();
        if (self->responderView && self->responderView->hasFocus()) self->focusResponder();
    }
    self->panelTaskDone();
}

// Without ownedOnly the keyboard returns to the list even when no window was visible.
void CompletedTasksQuickLookController::closePreviewPanel(bool ownedOnly) {
    SharedPreviewPanel* panel = SharedPreviewPanel::existing();
    if (ownedOnly) {
        if (panel && drivesPanel()) panel->orderOut();
        return;
    }
    if (panel && panel->isVisible()) panel->orderOut();
    focusResponder();
}

QCoro::Task<bool> CompletedTasksQuickLookController::validateSelection() { return validate(QPointer(this)); }

QCoro::Task<bool> CompletedTasksQuickLookController::validate(QPointer<CompletedTasksQuickLookController> self) {
    if (!self) co_return false;
    // Each call takes a new number, so of several overlapping checks only the newest may store its
    // answer. If one check holds 5 and a second takes 6, the first finds 6 on its return and gives
    // false. setItems raises the number too when the file changes.
    const std::uint64_t token = ++self->validierungsGeneration;
    const auto url = self->currentURL();
    if (!url) {
        self->validierung.reset();
        co_return false;
    }
    auto checking = self->verfuegbarkeitspruefung(*url);
    const bool available = co_await std::move(checking);
    // A late answer leaves validierung as it is and does not reach onMissingFile.
    if (!self || self->validierungsGeneration != token || self->currentURL() != url) co_return false;
    // Stored before the hook runs, so isSelectionKnownMissing is already true inside
    // onMissingFile.
    self->validierung = Validierung{*url, available};
    if (!available) {
        if (self->onMissingFile) self->onMissingFile(*url);
        co_return false;
    }
    co_return true;
}

// ---- Responder view

CompletedTasksQuickLookResponderView::CompletedTasksQuickLookResponderView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("completedTasksResponder"));
    // Every click passes through to the list beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    // Stays out of the Tab order until setHasFocusableContent reports content.
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QString::fromStdString(localized("a11y.zone.completedTasks")));
    setAccessibleDescription(QString::fromStdString(localized("a11y.zone.completedTasks.help")));
}

// Released in this body, while the view's own overrides are still in force; in the base
// destructors they no longer are.
CompletedTasksQuickLookResponderView::~CompletedTasksQuickLookResponderView() { releaseSharedPreviewPanel(this); }

// accessibilityTexts is read only here, so it has to be set before this call to take effect. A
// null owner clears the view's own link and nothing else.
void CompletedTasksQuickLookResponderView::attach(CompletedTasksQuickLookController* owner) {
    controller = owner;
    if (owner) owner->responderView = this;
    if (accessibilityTexts) {
        setAccessibleName(accessibilityTexts->first);
        setAccessibleDescription(accessibilityTexts->second);
    }
}

void CompletedTasksQuickLookResponderView::setHasFocusableContent(bool has) {
    const bool lost = hasFocusableContent_ && !has;
    hasFocusableContent_ = has;
    // Joins the Tab order only with something to show.
    setFocusPolicy(has ? Qt::TabFocus : Qt::NoFocus);
    if (!lost || !hasFocus()) return;
    // Waits one turn and then tests both conditions again, as content may return or the focus may
    // move in the meantime. With this as context the call is dropped if the view goes first.
    QTimer::singleShot(0, this, [this] {
        if (!hasFocusableContent_ && hasFocus()) focusNextChild();
    });
}

// setFocus also works under Qt::NoFocus, which allowsProgrammaticFocus depends on. In an inactive
// window hasFocus stays false, so being the window's focusWidget counts as well: the keys arrive
// once the window is active.
bool CompletedTasksQuickLookResponderView::becomeFirstResponder() {
    if (!acceptsFirstResponder()) return false;
    if (!hasFocus()) setFocus(Qt::OtherFocusReason);
    return hasFocus() || (window() && window()->focusWidget() == this);
}

std::optional<std::filesystem::path> CompletedTasksQuickLookResponderView::previewItem() const {
    return controller ? controller->availableSelectedURL() : std::nullopt;
}

// False while a check is running, which is why open waits for validate before it offers this view
// to the panel.
bool CompletedTasksQuickLookResponderView::acceptsPreviewPanelControl() const {
    return controller && controller->availableSelectedURL().has_value();
}

void CompletedTasksQuickLookResponderView::beginPreviewPanelControl() {
    SharedPreviewPanel& panel = SharedPreviewPanel::shared();
    // Set before the reload below, so that the reload finds this view as the source.
    panel.setDataSource(this);
    if (controller) {
        // The window goes just under the row. QRect::bottom() is top + height - 1, so a row at 350
        // with height 40 ends at 389 and the window is placed at 397.
        if (const auto frame = controller->selectedRowScreenFrame())
            panel.move(frame->left(), frame->bottom() + 8);
        panel.reloadData();
    }
}

// Lets go only while this view is still the source; a list that took over in between keeps the
// window.
void CompletedTasksQuickLookResponderView::endPreviewPanelControl() {
    if (SharedPreviewPanel* panel = SharedPreviewPanel::existing(); panel && panel->dataSource() == this)
        panel->setDataSource(nullptr);
}

// Accepting a ShortcutOverride makes Qt send the key on as a normal key press, which keyPressEvent
// then handles. The conditions here go with the ones there: a key claimed without a handler would
// be lost to the window's shortcuts.
bool CompletedTasksQuickLookResponderView::event(QEvent* event) {
    // Keys the list handles reach it before any shortcut of the window.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Shift is left out, so Shift with an arrow is claimed too and can extend the selection.
        const auto held = key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        if (key->matches(QKeySequence::SelectAll) && controller && controller->onSelectAll) {
            event->accept();
            return true;
        }
        if (isShowMenuKey(*key) && controller && controller->onShowMenu) {
            event->accept();
            return true;
        }
        if (!held) {
            switch (key->key()) {
            case Qt::Key_Space:
            case Qt::Key_Up:
            case Qt::Key_Down:
            case Qt::Key_Left:
            case Qt::Key_Right:
                event->accept();
                return true;
            // Claimed only while a preview shows; at other times Escape stays with the window.
            case Qt::Key_Escape:
                if (controller && panelIsVisible()) {
                    event->accept();
                    return true;
                }
                break;
            case Qt::Key_Backspace:
            case Qt::Key_Delete:
                if (controller && controller->onDeleteSelection) {
                    event->accept();
                    return true;
                }
                break;
            default:
                break;
            }
        }
    }
    return QWidget::event(event);
}

void CompletedTasksQuickLookResponderView::keyPressEvent(QKeyEvent* event) {
    // Tested before the modifiers below, because the usual Select All keys include Control and
    // would be passed on there.
    if (event->matches(QKeySequence::SelectAll)) {
        if (controller && controller->onSelectAll) {
            controller->onSelectAll();
            return;
        }
        QWidget::keyPressEvent(event);
        return;
    }
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        QWidget::keyPressEvent(event);
        return;
    }
    // The menu key itself comes back as a context menu event once it is left unhandled here.
    if (isShowMenuKey(*event) && event->key() != Qt::Key_Menu && controller && controller->onShowMenu) {
        controller->onShowMenu();
        return;
    }
    const bool extend = event->modifiers() & Qt::ShiftModifier;
    switch (event->key()) {
    case Qt::Key_Space:
        if (controller) controller->togglePreview();
        return;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        if (controller && controller->onDeleteSelection) {
            controller->onDeleteSelection();
            return;
        }
        break;
    case Qt::Key_Escape:
        if (controller && panelIsVisible()) {
            controller->closePreviewPanel(false);
            return;
        }
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A false answer lets the key go on to the base class, as if the list had not seen it.
        if (controller && controller->onActivate && controller->onActivate()) return;
        break;
    // Taken without effect, so that sideways arrows do not travel on to a parent.
    case Qt::Key_Left:
    case Qt::Key_Right:
        return;
    case Qt::Key_Down:
    case Qt::Key_Up:
        if (controller && controller->onMoveSelection) controller->onMoveSelection(event->key() == Qt::Key_Down ? 1 : -1, extend);
        return;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

// Clicks pass through this view, so only the keyboard's request is answered here.
void CompletedTasksQuickLookResponderView::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() == QContextMenuEvent::Keyboard && controller && controller->onShowMenu) {
        controller->onShowMenu();
        return;
    }
    QWidget::contextMenuEvent(event);
}

void CompletedTasksQuickLookResponderView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    if (!controller) return;
    if (controller->onFocusChanged) controller->onFocusChanged(true);
    // The controller is tested again because the hook before may have deleted it. This runs on
    // each focus gain, also with a row already selected, so the hook has to cope with that.
    if (controller && controller->onSelectFirstItem) controller->onSelectFirstItem();
}

void CompletedTasksQuickLookResponderView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    if (controller && controller->onFocusChanged) controller->onFocusChanged(false);
}

}  // namespace tarvello
