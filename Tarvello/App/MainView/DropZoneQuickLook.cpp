/*
 * Feeds the drop zone's rows to the panel controller, turns keys into calls on it and describes
 * the rows to screen readers. setItems hands the panel one file per row in the same order, so the
 * panel's selected index also finds the row in items_; currentRow and the accessible classes rely
 * on that. The responder view takes Tab in event() and the other keys in keyPressEvent, and passes
 * moves to the controller's callbacks. The accessible objects keep no list of their own but read
 * the controller's items at each query. Until attach has given the view a controller, keys move
 * nothing and the list reads as empty.
 */
#include "Tarvello/App/MainView/DropZoneQuickLook.h"

#include <algorithm>
#include <map>

#include <QtCore/QTimer>
#include <QtGui/QAccessible>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAccessibleWidget>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"

namespace tarvello {

namespace {

bool dropZonePanelIsVisible() {
    const SharedPreviewPanel* panel = SharedPreviewPanel::existing();
    return panel && panel->isVisible();
}

// Shift and the keypad flag do not count as commands: Shift+Tab must still change column, and
// arrow keys carry the keypad flag on macOS.
bool commandHeld(Qt::KeyboardModifiers modifiers) {
    return modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

class DropZoneAccessible;

DropZoneAccessible* zoneAccessible(QWidget* view);

// One row of the column that has the keyboard, named by its file: what a
// screen reader tells as the zone's Tab and arrows move.
class DropZoneRowAccessible : public QAccessibleInterface {
public:
    DropZoneRowAccessible(DropZoneQuickLookResponderView* view, DropZonePreviewItem item)
        : view_(view), item_(std::move(item)) {}

    const DropZonePreviewItem& item() const { return item_; }

    // A row is valid as long as the controller lists its item; one that left the list, or whose
    // view is gone, has index -1.
    bool isValid() const override { return index() >= 0; }
    // With no QObject behind it, a row cannot be looked up through Qt's object query;
    // DropZoneAccessible registers it by hand and deletes it by its id.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ && view_->window() ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override {
        if (kind != QAccessible::Name) return {};
        return QString::fromStdString(item_.previewURL().filename().string());
    }
    void setText(QAccessible::Text, const QString&) override {}
    // The rows are drawn by the lanes beneath; the zone stands for each.
    QRect rect() const override {
        if (!view_) return {};
        return QRect(view_->mapToGlobal(QPoint(0, 0)), view_->size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.focusable = state.selectable = true;
        const bool current = isCurrent();
        state.selected = current;
        // Selected and focused differ: the current row stays selected when the keyboard is
        // elsewhere, but is focused only while the zone has it.
        state.focused = current && view_ && view_->hasFocus();
        return state;
    }

    // Searched afresh at each call and never stored, so an interface kept across setItems reports
    // its new place. With A, B, C replaced by B, C, the row for B goes from 1 to 0.
    int index() const {
        if (!view_ || !view_->dropZoneController) return -1;
        const auto& items = view_->dropZoneController->items();
        const auto it = std::find(items.begin(), items.end(), item_);
        return it == items.end() ? -1 : static_cast<int>(it - items.begin());
    }
    bool isCurrent() const {
        if (!view_ || !view_->dropZoneController) return false;
        const auto selected = view_->dropZoneController->panelControl().selectedIndex();
        return selected && *selected == index();
    }

private:
    // Turns null when the view is destroyed, so a row queried after that answers with -1 or an
    // empty rectangle.
    QPointer<DropZoneQuickLookResponderView> view_;
    DropZonePreviewItem item_;
};

// The zone as a list of the column that has the keyboard; its focused child
// is the current row.
class DropZoneAccessible : public QAccessibleWidget {
public:
    explicit DropZoneAccessible(DropZoneQuickLookResponderView* view) : QAccessibleWidget(view, QAccessible::List) {}
    // Registered interfaces belong to Qt's accessibility cache, which frees them only when told to
    // by id.
    ~DropZoneAccessible() override {
        for (const auto& [item, id] : made_) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return static_cast<int>(items().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto& all = items();
        return index >= 0 && index < static_cast<int>(all.size()) ? row(all[static_cast<std::size_t>(index)]) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // The pointer is compared with the registered rows before the cast, so an interface of
        // another type is never cast and gives -1.
        for (const auto& [item, id] : made_)
            if (QAccessible::accessibleInterface(id) == child) return static_cast<const DropZoneRowAccessible*>(child)->index();
        return -1;
    }
    // Each row reports the whole zone as its rectangle, so a point cannot tell rows apart; the
    // focused row answers for any position.
    QAccessibleInterface* childAt(int, int) const override { return focusChild(); }
    QAccessibleInterface* focusChild() const override {
        auto* view = responder();
        if (!view || !view->hasFocus() || !view->dropZoneController) return nullptr;
        const auto selected = view->dropZoneController->panelControl().selectedIndex();
        // child() checks the range again, so an index beyond the current items gives null.
        return selected ? child(static_cast<int>(*selected)) : nullptr;
    }

    // The row's interface, made once and kept while its column is shown.
    QAccessibleInterface* row(const DropZonePreviewItem& item) const {
        if (const auto it = made_.find(item); it != made_.end()) return QAccessible::accessibleInterface(it->second);
        auto* face = new DropZoneRowAccessible(responder(), item);
        made_.emplace(item, QAccessible::registerAccessibleInterface(face));
        return face;
    }
    // Must run after the controller's items are replaced, since it compares with the new list.
    // Rows still listed keep their interface and id.
    void forgetUnlisted() {
        const auto& all = items();
        for (auto it = made_.begin(); it != made_.end();) {
            if (std::find(all.begin(), all.end(), it->first) != all.end()) {
                ++it;
                continue;
            }
            QAccessible::deleteAccessibleInterface(it->second);
            // erase returns the next entry, which is why only the kept branch advances the
            // iterator.
            it = made_.erase(it);
        }
    }

private:
    DropZoneQuickLookResponderView* responder() const { return static_cast<DropZoneQuickLookResponderView*>(widget()); }
    const std::vector<DropZonePreviewItem>& items() const {
        // Gives the returned reference something lasting to point to when there is no view or
        // controller.
        static const std::vector<DropZonePreviewItem> none;
        auto* view = responder();
        return view && view->dropZoneController ? view->dropZoneController->items() : none;
    }

    // Filled on demand from const queries such as child(), hence mutable. The ordering of the
    // items makes them usable as keys.
    mutable std::map<DropZonePreviewItem, QAccessible::Id> made_;
};

// Qt asks with the class names of an object in turn; null for any other name leaves the object to
// the remaining factories.
QAccessibleInterface* dropZoneFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tarvello::DropZoneQuickLookResponderView"))
        if (auto* view = qobject_cast<DropZoneQuickLookResponderView*>(object)) return new DropZoneAccessible(view);
    return nullptr;
}

DropZoneAccessible* zoneAccessible(QWidget* view) {
    return view ? dynamic_cast<DropZoneAccessible*>(QAccessible::queryAccessibleInterface(view)) : nullptr;
}

}  // namespace

DropZoneQuickLookController::DropZoneQuickLookController(QObject* parent)
    : QObject(parent), panel_(new CompletedTasksQuickLookController(this)) {
    // Space without a current row previews nothing.
    panel_->selectsFirstItemOnToggle = false;
    // The callback is read at each move, not at construction, so it may be assigned later or left
    // empty.
    panel_->onMoveSelection = [this](int step, bool) {
        if (onMoveSelection) onMoveSelection(step);
    };
}

void DropZoneQuickLookController::setItems(std::vector<DropZonePreviewItem> items,
                                           std::optional<std::int64_t> selectedIndex, bool takeFocus) {
    std::vector<std::filesystem::path> files;
    files.reserve(items.size());
    for (const auto& item : items) files.push_back(item.previewURL());
    // Read before items_ changes, while the panel's index still belongs to the old rows. Rows are
    // compared, not indexes: going from A, B with index 1 to B with index 0 stays on B and is
    // silent, while index 0 in both goes from A to B and is announced.
    const auto before = currentRow();
    items_ = std::move(items);
    panel_->setItems(std::move(files), selectedIndex, takeFocus);
    if (!QAccessible::isActive()) return;
    if (DropZoneAccessible* zone = zoneAccessible(panel_->responderView)) zone->forgetUnlisted();
    // A move within the zone keeps the widget's focus: the reader hears the row it reached.
    if (currentRow() != before) announceCurrentRow();
}

// Silent unless the zone really has the keyboard; a focus event for a row would otherwise misplace
// the reader. The row's interface is made here if no query has asked for it yet.
void DropZoneQuickLookController::announceCurrentRow() {
    if (!QAccessible::isActive() || !responderHasFocus()) return;
    DropZoneAccessible* zone = zoneAccessible(panel_->responderView);
    const auto row = currentRow();
    if (!zone || !row) return;
    QAccessibleEvent event(zone->row(*row), QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

std::optional<DropZonePreviewItem> DropZoneQuickLookController::currentRow() const {
    const auto& selected = panel_->selectedIndex();
    // The index is signed and comes from the panel, so both ends are checked before it is used on
    // items_.
    if (!selected || *selected < 0 || *selected >= static_cast<std::int64_t>(items_.size())) return std::nullopt;
    return items_[static_cast<std::size_t>(*selected)];
}

// A visible panel is hidden first, whatever it shows and even with no current row, and the
// keyboard returns to the zone. Opening needs a current file.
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
    // In an inactive window setFocus only marks the widget for later, so the window is activated
    // first.
    if (!view->window()->isActiveWindow()) view->window()->activateWindow();
    view->setFocus(Qt::OtherFocusReason);
}

bool DropZoneQuickLookController::responderHasFocus() const {
    const QWidget* view = panel_->responderView;
    return view && view->window() && view->window()->focusWidget() == view && view->hasFocus();
}

DropZoneQuickLookResponderView::DropZoneQuickLookResponderView(QWidget* parent)
    : CompletedTasksQuickLookResponderView(parent) {
    // A static local installs the factory once per process, however many views are made, and
    // before this view can be queried.
    static const bool factoryInstalled = (QAccessible::installFactory(dropZoneFactory), true);
    (void)factoryInstalled;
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

// The view and its base class must point to the same controller pair; passing null detaches both.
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
            // Shift+Tab may arrive as Backtab or as Tab with Shift held; both give -1, plain Tab
            // gives 1.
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
        // QWidget's handler ignores the key, so a shortcut can travel on to the parent; the direct
        // base class is passed over.
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Space:
        if (dropZoneController) dropZoneController->togglePreview();
        // Returning without ignoring the event keeps it accepted, so the parent never sees the
        // key. Left and Right are swallowed the same way.
        return;
    case Qt::Key_Escape:
        if (dropZoneController && dropZonePanelIsVisible()) {
            dropZoneController->closePreviewPanel(false);
            return;
        }
        // With no panel to close, Escape goes on to the parent.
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
    // Runs before the announcement below is queued, so a row chosen by the callback is the one
    // read out.
    if (dropZoneController && dropZoneController->onFocusEntered) dropZoneController->onFocusEntered();
    // The window tells the reader of the zone itself once this returns; the row follows it.
    QTimer::singleShot(0, this, [this] {
        // Focus may have moved on by the time the timer fires, so it is checked again; with the
        // view as context, the call is dropped if the view is destroyed.
        if (hasFocus() && dropZoneController) dropZoneController->announceCurrentRow();
    });
}

void DropZoneQuickLookResponderView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // Repaints so that the ring disappears; paintEvent draws nothing without focus.
    update();
}

void DropZoneQuickLookResponderView::paintEvent(QPaintEvent*) {
    if (!hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ring = DesignSystem::accent().resolved(appearanceFor(this));
    ring.setAlphaF(0.55);
    painter.setPen(QPen(ring, 3));
    // The 3-wide pen is centred on the outline and reaches 1.5 beyond it. Inset by 2, the ring
    // ends 0.5 inside the edge and is not clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 12, 12);
}

}  // namespace tarvello
