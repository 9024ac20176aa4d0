/*
 * Shows the job list panel and turns mouse, keyboard and menu input into selection, preview,
 * removal and retry. JobEntryList handles the pointer and passes clicks, drags and button hits to
 * JobListView, while the invisible responder laid over it receives the keys and reports them
 * through the controller's callbacks. Done jobs are selected through selection_; any other row can
 * only be rested on, through paintState_.restingRowID, and a change of selection clears that. The
 * callbacks are installed when the panel is shown and partly withdrawn when it is hidden. Around
 * each model reset, listChanging_ keeps the view's own scrolling from being taken for the user's.
 */
#include "Tarvello/App/MainView/JobListView.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QTimer>
#include <QtGui/QAccessible>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QHelpEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyleOptionFocusRect>
#include <QtWidgets/QStylePainter>

#include "Tarvello/App/JobReports/AAFExportReportView.h"
#include "Tarvello/App/MainView/JobListAccessible.h"
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Primitives/PanelEmptyState.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Workspace/ScrollAnchor.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/OutputDelivery/OutputVisibility.h"

namespace tarvello {

namespace {

class JobListHairline : public QWidget {
public:
    explicit JobListHairline(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), withOpacity(resolve(DesignSystem::hairline(), this), 0.62));
    }
};

QString jobListText(const char* key) { return QString::fromStdString(localized(key)); }

// A button the row under it draws; it shows only the focus ring.
class DrawnRowButton : public QAbstractButton {
public:
    // Starts hidden. placeHeaderButtons() shows it once there is a heading to lay it over.
    DrawnRowButton(const char* nameKey, const char* helpKey, QWidget* parent) : QAbstractButton(parent) {
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(jobListText(nameKey));
        setToolTip(jobListText(helpKey));
        setAttribute(Qt::WA_NoSystemBackground);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!hasFocus()) return;
        QStylePainter painter(this);
        QStyleOptionFocusRect ring;
        ring.initFrom(this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, ring);
    }
};

// Tells a screen reader that the row menu joined or left the list's children.
void announceMenu(QMenu* menu, QAccessible::Event change) {
    // Without an active screen reader or similar tool, no event is built.
    if (!QAccessible::isActive()) return;
    QAccessibleEvent event(menu, change);
    QAccessible::updateAccessibility(&event);
}

CompletedTaskSelectionLogic::Modifiers selectionModifiers(Qt::KeyboardModifiers modifiers) {
    // On macOS Qt reports the Command key as ControlModifier, so that is the key which toggles
    // single rows there.
    return {modifiers.testFlag(Qt::ShiftModifier), modifiers.testFlag(Qt::ControlModifier)};
}

// No id and an id that is not in the order give the same empty result, so callers handle one case.
std::optional<std::int64_t> indexIn(const std::vector<std::string>& order, const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    const auto it = std::find(order.begin(), order.end(), *id);
    if (it == order.end()) return std::nullopt;
    return it - order.begin();
}

}  // namespace

// ---- The entry list

JobEntryList::JobEntryList(JobListView& owner) : QListView(&owner), owner_(owner) {
    setObjectName(QStringLiteral("jobList.entries"));
    setFrameShape(QFrame::NoFrame);
    // Selection, focus and dragging belong to JobListView and its responder. The view's own
    // versions are switched off here so that they do not compete.
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    // Without tracking, moves arrive only while a button is down and the hovered row would not
    // follow the pointer.
    setMouseTracking(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // Both buttons are children of the viewport, so the rectangles that the delegate computes from
    // visualRect() can be used for them unchanged.
    export_ = new DrawnRowButton("export.jobs.button.help", "export.jobs.button.help", viewport());
    export_->setObjectName(QStringLiteral("jobList.export"));
    clear_ = new DrawnRowButton("action.clearCompleted.a11y", "action.clearCompleted.help", viewport());
    clear_->setObjectName(QStringLiteral("jobList.clear"));
    connect(export_, &QAbstractButton::clicked, this, [this] { owner_.exportJobs(); });
    connect(clear_, &QAbstractButton::clicked, this, [this] { owner_.clearFinished(); });
    JobListAccessible::installFactory();
    connect(&owner_.model_, &JobListModel::rebuilt, this, [this] {
        // Asking for the interface would create one, so this is left alone while no assistive tool
        // is active.
        if (!QAccessible::isActive()) return;
        if (auto* face = dynamic_cast<JobListAccessible*>(QAccessible::queryAccessibleInterface(this)))
            face->forgetUnlisted();
    });
}

// Lays the two real buttons over the ones drawn in the completed heading. It runs on each paint of
// the list, so they follow scrolling and rebuilds. Without a completed heading both rectangles are
// empty and the buttons are hidden.
void JobEntryList::placeHeaderButtons() {
    std::optional<JobRowGeometry> header;
    for (int row = 0; row < model()->rowCount() && !header; ++row)
        if (const auto* entry = owner_.model_.entry(row); entry && entry->kind == JobListModel::Entry::Kind::completedHeader)
            header = owner_.delegate_->geometry(*entry, visualRect(model()->index(row, 0)));
    for (auto [button, rect] : {std::pair{export_, header ? header->exportButton : QRect()},
                                std::pair{clear_, header ? header->clearButton : QRect()}}) {
        if (rect.isEmpty()) {
            // Hidden with the focus on it, the focus goes on to the list's next stop.
            if (button->isVisible()) button->hide();
            continue;
        }
        // Changing only what differs matters here: moving or showing a widget during a paint asks
        // for another paint, and the two would keep each other going.
        if (button->geometry() != rect) button->setGeometry(rect);
        if (!button->isVisible()) button->show();
    }
}

void JobEntryList::mousePressEvent(QMouseEvent* event) {
    // A press of any button first drops what an earlier press left behind.
    pressAt_.reset();
    pressed_.reset();
    dragged_ = false;
    if (event->button() != Qt::LeftButton) return;
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    const JobListModel::Entry* entry = owner_.model_.entry(index.row());
    if (!entry) return;
    const JobRowGeometry g = owner_.delegate_->geometry(*entry, visualRect(index));
    if (entry->kind == JobListModel::Entry::Kind::completedHeader) {
        if (g.exportButton.contains(at)) owner_.exportJobs();
        else if (g.clearButton.contains(at)) owner_.clearFinished();
        return;
    }
    if (!entry->job) return;
    // Heading buttons and the cancel control act on the press itself. A done row waits for the
    // release, because the press may still become a drag.
    if (g.cancel.contains(at)) {
        owner_.cancel(entry->job);
        return;
    }
    // For a row that is not done pressed_ stays empty, so the release counts as no click and a
    // move starts no drag.
    if (entry->job->listPhase() != JobListPhase::done) return;
    pressAt_ = at;
    pressed_ = entry->job;
}

void JobEntryList::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    // The hovered row changes only while the left button is up. A pressed move belongs to a
    // possible drag.
    if (!(event->buttons() & Qt::LeftButton)) {
        owner_.setHoveredRow(indexAt(at).row());
        return;
    }
    if (!pressAt_ || !pressed_ || dragged_) return;
    const QPoint delta = at - *pressAt_;
    // The distance is measured in a straight line from the press: 3 right and 4 down counts as 5.
    // Reaching the threshold exactly is not yet a drag.
    if (std::hypot(delta.x(), delta.y()) <= CompletedRowMouseCatcher::zugSchwelle) return;
    // Set before the drag starts, and also when there is nothing to drag, so that the coming
    // release is not taken for a click and later moves do not start a second drag.
    dragged_ = true;
    const auto items = CompletedRowMouseCatcher::dragItems(owner_.dragURLs(pressed_), QPointF(*pressAt_));
    if (!items.empty() && owner_.dragStarter) owner_.dragStarter(viewport(), items);
}

void JobEntryList::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const bool click = pressAt_ && pressed_ && !dragged_;
    // The job is copied and the press cleared before the click is handled, so that whatever the
    // click sets off finds no press pending.
    const JobPtr job = pressed_;
    pressAt_.reset();
    pressed_.reset();
    dragged_ = false;
    if (click) owner_.handleRowClick(job, event->modifiers());
}

void JobEntryList::enterEvent(QEnterEvent* event) {
    owner_.model_.holdOrder(true);
    QListView::enterEvent(event);
}

void JobEntryList::leaveEvent(QEvent* event) {
    // The hovered row is a number. It is cleared before the hold ends, since the rebuild that may
    // follow gives the rows new numbers.
    owner_.setHoveredRow(-1);
    owner_.model_.holdOrder(false);
    QListView::leaveEvent(event);
}

void JobEntryList::contextMenuEvent(QContextMenuEvent* event) {
    const JobListModel::Entry* entry = owner_.model_.entry(indexAt(event->pos()).row());
    if (!entry || !entry->job) return;
    showRowMenu(entry->job, event->globalPos());
}

void JobEntryList::showRowMenu(const JobPtr& job, QPoint global) {
    const auto actions = owner_.rowActions(job);
    // A handler set on the owner takes the actions and the position, and no QMenu is made.
    if (owner_.showContextMenu) {
        owner_.showContextMenu(actions, global);
        return;
    }
    if (menu_) menu_->close();
    // The list's child, so that its accessible reads it as one of its own while it is open.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("jobList.rowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setAccessibleName(QString::fromStdString(job->displayName()));
    for (const auto& action : actions) {
        // An empty key stands for a separator.
        if (action.key.empty()) {
            menu->addSeparator();
            continue;
        }
        QAction* item = menu->addAction(jobListText(action.key.c_str()));
        // The object name is the untranslated key, so an item can be found whatever the language
        // of its text.
        item->setObjectName(QString::fromStdString(action.key));
        // The menu is the context of the connection, so the action's closure, and the job it
        // holds, goes with the menu.
        connect(item, &QAction::triggered, menu, action.run);
    }
    menu_ = menu;
    connect(menu, &QMenu::aboutToHide, this, [menu] { announceMenu(menu, QAccessible::ObjectDestroyed); });
    // popup() returns at once and the menu then lives on its own until it closes. Its creation is
    // announced afterwards, when openMenu() already finds it visible.
    menu->popup(global);
    announceMenu(menu, QAccessible::ObjectCreated);
}

// A menu that has closed but is not yet deleted counts as none.
QMenu* JobEntryList::openMenu() const { return menu_ && menu_->isVisible() ? menu_.data() : nullptr; }

bool JobEntryList::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        const JobListModel::Entry* entry = owner_.model_.entry(index.row());
        QString tip;
        if (entry) {
            // The controls are tested before the card, so a control that lies inside the card
            // keeps its own tip.
            const JobRowGeometry g = owner_.delegate_->geometry(*entry, visualRect(index));
            if (g.exportButton.contains(help->pos())) tip = jobListText("export.jobs.button.help");
            else if (g.clearButton.contains(help->pos())) tip = jobListText("action.clearCompleted.help");
            else if (g.cancel.contains(help->pos())) tip = jobListText("action.cancel");
            // A note cut to fit the row is read whole here.
            else if (entry->kind == JobListModel::Entry::Kind::job && entry->job && g.card.contains(help->pos()))
                tip = JobRowDelegate::detailToolTip(*entry->job);
        }
        if (tip.isEmpty()) QToolTip::hideText();
        else QToolTip::showText(help->globalPos(), tip, viewport());
        // Handled even without a tip. Otherwise the base class would go on to look for one of its
        // own.
        return true;
    }
    return QListView::viewportEvent(event);
}

void JobEntryList::paintEvent(QPaintEvent* event) {
    // Comes before the rows are painted, so the buttons already lie where the heading is about to
    // be drawn.
    placeHeaderButtons();
    QListView::paintEvent(event);
    // Rows that left the screen check their outputs again when they come back.
    std::set<std::string> shown;
    const int height = viewport()->height();
    // Starts at the row under the top left corner and stops at the first one below the viewport.
    // With no row there the index is -1, the loop does not run and every check is dropped.
    for (int row = indexAt(QPoint(1, 1)).row(); row >= 0 && row < model()->rowCount(); ++row) {
        const QRect rect = visualRect(model()->index(row, 0));
        if (rect.top() > height) break;
        if (const auto* entry = owner_.model_.entry(row); entry && entry->job) shown.insert(entry->job->id());
    }
    owner_.model_.keepChecksOnly(shown);
}

// ---- The panel

JobListView::JobListView(AppState& state, JobManager& manager, QWidget* parent)
    : QWidget(parent), state_(state), manager_(manager), model_(manager) {
    setObjectName(QStringLiteral("jobList"));
    // The delegate gets paintState_ and reads the selection through this pointer, so it has to be
    // set before the first paint.
    paintState_.selection = &selection_;
    column_ = new QWidget(this);
    column_->setObjectName(QStringLiteral("jobList.column"));
    auto* layout = new QVBoxLayout(column_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    hairline_ = new JobListHairline(column_);
    layout->addWidget(hairline_);

    progress_ = new QWidget(column_);
    progress_->setObjectName(QStringLiteral("aaf.export.preparing"));
    progress_->setAccessibleName(jobListText("aaf.export.preparing"));
    {
        auto* row = new QHBoxLayout(progress_);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(8);
        auto* spinner = new QProgressBar(progress_);
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(16, 16);
        auto* label = new QLabel(jobListText("aaf.export.preparing"), progress_);
        label->setTextFormat(Qt::PlainText);
        row->addWidget(spinner);
        row->addWidget(label, 1);
    }
    layout->addWidget(progress_);

    list_ = new JobEntryList(*this);
    list_->setParent(column_);
    delegate_ = new JobRowDelegate(model_, paintState_, list_);
    delegate_->setBaseFont(font());
    list_->setModel(&model_);
    list_->setItemDelegate(delegate_);
    // Jobs coming and going keep the list on the entry it was scrolled to.
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, &JobListView::followScroll);
    connect(&model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { listChanging_ = true; });
    // Connected after setModel(), so the view's own reset handler runs first and
    // keepScrollAnchor() scrolls among the new rows.
    connect(&model_, &QAbstractItemModel::modelReset, this, &JobListView::keepScrollAnchor);
    layout->addWidget(list_, 1);

    empty_ = new PanelEmptyState("jobs.empty.title", column_);
    layout->addWidget(empty_, 1);
    layout->addSpacing(0);

    // The keyboard of the list: invisible, over the list, clicks pass through.
    responder_ = new CompletedTasksQuickLookResponderView(column_);
    responder_->attach(&controller_);

    connect(&model_, &JobListModel::rebuilt, this, &JobListView::contentChanged);
    connect(&model_, &JobListModel::rowNeedsPaint, this,
            [this](int row) { list_->viewport()->update(list_->visualRect(model_.index(row))); });
    for (auto signal : {&JobListModel::selectableIDsChanged, &JobListModel::doneOutputsChanged})
        connect(&model_, signal, this, [this] {
            // Changes made while the panel is hidden are skipped here. installHooks() catches up
            // on them.
            if (hooksInstalled_) syncCompletedSelection();
        });
    connect(&manager_, &JobManager::admissionsChanged, this, &JobListView::contentChanged);
    for (auto signal : {&CompletedTaskSelection::jobIDsChanged, &CompletedTaskSelection::anchorIDChanged,
                        &CompletedTaskSelection::leadIDChanged}) {
        // A selection made anywhere takes the keyboard with it.
        connect(&selection_, signal, this, [this] { paintState_.restingRowID.reset(); });
        connect(&selection_, signal, list_->viewport(), qOverload<>(&QWidget::update));
    }
    contentChanged();
}

JobListView::~JobListView() {
    // The delete handler in state_ captures this view, so it has to be withdrawn before the view
    // goes.
    removeHooks();
    controller_.responderView = nullptr;
}

void JobListView::setWorkspaceContentWidth(double width) {
    workspaceContentWidth_ = width;
    // The handler is called directly and without an event, so resizeEvent() must not read its
    // argument.
    resizeEvent(nullptr);
}

void JobListView::resizeEvent(QResizeEvent*) {
    // The column takes the workspace's width, not this widget's own: 812.6 becomes 813, and a
    // negative width becomes 0.
    const int width = static_cast<int>(std::lround(std::max(0.0, workspaceContentWidth_)));
    column_->setGeometry(0, 0, std::min(width, std::max(width, 0)), height());
    // List and responder share the column as parent, so the list's rectangle fits as it is.
    responder_->setGeometry(list_->geometry());
}

void JobListView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        delegate_->setBaseFont(font());
        // Heights follow the new measures.
        list_->doItemsLayout();
    }
}

void JobListView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), resolve(DesignSystem::panelBackground(), this));
}

void JobListView::contentChanged() {
    const bool hasJobs = !manager_.jobs().empty();
    const bool admitting = !manager_.aafAdmissions().empty();
    // Progress and list can show together. The empty state needs both to be absent: an export
    // still being prepared with no job listed shows the progress row alone.
    progress_->setVisible(admitting);
    list_->setVisible(hasJobs);
    empty_->setVisible(!hasJobs && !admitting);
    // Every row takes the keyboard, not only the selectable ones.
    responder_->setHasFocusableContent(!model_.active().empty() || !model_.completed().empty());
    responder_->setGeometry(list_->geometry());
    // Follows setHasFocusableContent(), because it looks at the responder's focus policy.
    readLastInTabOrder();
}

// Drawn below the workspace, the list reads last in its window: its Export
// and Clear, drawn in the finished jobs' heading, then its rows below them.
void JobListView::readLastInTabOrder() {
    if (!(responder_->focusPolicy() & Qt::TabFocus)) return;
    QWidget* export_ = list_->exportButton();
    QWidget* clear = list_->clearButton();
    QWidget* window = this->window();
    // The focus chain is a ring, so the widget before the window is the last one in it. The walk
    // goes backwards past this panel's own widgets and those that Tab does not reach, and ends at
    // the window if nothing else is left.
    QWidget* last = window->previousInFocusChain();
    while (last != window && (isAncestorOf(last) || !(last->focusPolicy() & Qt::TabFocus)))
        last = last->previousInFocusChain();
    // Each link is set only where it is missing, so repeated calls leave a correct order
    // untouched. With no other Tab stop in the window, just the order inside the panel is
    // arranged.
    if (last != window && last->nextInFocusChain() != export_) QWidget::setTabOrder(last, export_);
    if (export_->nextInFocusChain() != clear) QWidget::setTabOrder(export_, clear);
    if (clear->nextInFocusChain() != responder_) QWidget::setTabOrder(clear, responder_);
}

void JobListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous event comes from the window system, for example when a minimised window is
    // restored. The hooks stay as they are then.
    if (!event->spontaneous()) installHooks();
    // Made with jobs listed, the list took the keyboard before the window was whole.
    readLastInTabOrder();
}

void JobListView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) removeHooks();
    // A hidden list is under no pointer.
    model_.holdOrder(false);
}

void JobListView::installHooks() {
    // May be called again at any time; the flag lets the first call through until removeHooks()
    // clears it.
    if (hooksInstalled_) return;
    hooksInstalled_ = true;
    controller_.onMoveSelection = [this](int step, bool extend) { moveSelection(step, extend); };
    controller_.onSelectFirstItem = [this] { selectFirstCompletedTask(); };
    controller_.onFocusChanged = [this](bool focused) { keyboardFocusChanged(focused); };
    controller_.onMissingFile = [this](const Path& url) { noteMissingOutput(url); };
    controller_.onShowMenu = [this] { showMenuOnFocusedRow(); };
    controller_.onActivate = [this] { return activateFocusedRow(); };
    // Brings the selection and the preview up to the jobs that came and went while the hooks were
    // out.
    syncCompletedSelection();
    // The handler's answer tells the caller whether the list took the delete command.
    state_.completedTaskDeleteHandler = [this] { return deleteSelectionIfFocused(); };
}

void JobListView::removeHooks() {
    // Both hiding and destruction end up here, and the second call finds nothing to do.
    if (!hooksInstalled_) return;
    hooksInstalled_ = false;
    state_.completedTaskDeleteHandler = nullptr;
    controller_.onMissingFile = nullptr;
    controller_.onShowMenu = nullptr;
    controller_.onActivate = nullptr;
    controller_.closePreviewPanel(true);
}

void JobListView::followScroll() {
    // The view moves its scroll bar itself while the entries change; that is not the user scrolling.
    if (listChanging_) return;
    // Remembers the entry under the top left corner by its identity, header or job, since row
    // numbers do not outlive a rebuild. An empty list leaves no anchor.
    const JobListModel::Entry* top = model_.entry(list_->indexAt(QPoint(1, 1)).row());
    scrollAnchorID_ = top ? std::optional(top->id()) : std::nullopt;
}

void JobListView::keepScrollAnchor() {
    listChanging_ = false;
    // Without an anchor the view stays wherever the reset put it.
    if (!scrollAnchorID_) return;
    // The anchor, else the nearest entry after it that is still listed, else before it.
    scrollAnchorID_ = survivingAnchorWhere(
        scrollAnchorID_, model_.previousEntries(), [](const JobListModel::Entry& entry) { return entry.id(); },
        [this](const std::string& id) { return model_.rowOfEntry(id) >= 0; });
    if (!scrollAnchorID_) return;
    const int row = model_.rowOfEntry(*scrollAnchorID_);
    // This scroll is the code's own. If the list is too short to bring the anchor to the top,
    // followScroll() would otherwise take whatever entry ended up there as the new anchor.
    listChanging_ = true;
    list_->scrollTo(model_.index(row), QAbstractItemView::PositionAtTop);
    listChanging_ = false;
}

void JobListView::setHoveredRow(int row) {
    // Moves arrive for every few pixels, and a move inside the same row needs no repaint.
    if (paintState_.hoveredRow == row) return;
    paintState_.hoveredRow = row;
    list_->viewport()->update();
}

void JobListView::updateFocusRing() {
    // The ring needs the focus and a sign that the keyboard is in use. A click clears the second,
    // so a clicked list has the focus but no ring.
    paintState_.showsKeyboardFocus = listHasKeyboardFocus_ && keyboardFocusRingVisible_;
    list_->viewport()->update();
}

std::vector<JobListView::Path> JobListView::doneOutputs() const { return model_.doneOutputs(); }

// Null also for a job that is listed but not done, which callers use to tell the two kinds of row
// apart.
JobPtr JobListView::doneJob(const std::string& id) const {
    for (const auto& job : model_.done())
        if (job->id() == id) return job;
    return nullptr;
}

JobPtr JobListView::listedJob(const std::string& id) const {
    // An unlisted id gives row -1, for which entry() returns null.
    const JobListModel::Entry* entry = model_.entry(model_.rowOf(id));
    return entry ? entry->job : nullptr;
}

// Job rows of both sections from top to bottom, without the headers. Plain keyboard steps run
// along this order.
std::vector<std::string> JobListView::rowOrder() const {
    std::vector<std::string> rows;
    for (const auto& entry : model_.entries())
        if (entry.kind == JobListModel::Entry::Kind::job && entry.job) rows.push_back(entry.job->id());
    return rows;
}

// Puts the keyboard on a row. A done job becomes the selection; any other row cannot be selected
// and is remembered as the resting row instead.
void JobListView::restOn(const std::string& jobID, bool focus) {
    if (doneJob(jobID)) {
        selection_.selectOnly(jobID);
    } else {
        // The selection is emptied first because its change signals clear restingRowID. The other
        // way round, the new resting row would be lost at once.
        selection_.selectOnly(std::nullopt);
        paintState_.restingRowID = jobID;
        list_->viewport()->update();
    }
    requestReveal(jobID);
    // A row without a finished output has nothing to preview.
    setItemsFor(doneJob(jobID) ? std::optional(jobID) : std::nullopt, focus);
    announceKeyboardRow();
}

void JobListView::announceKeyboardRow() {
    // Nothing is announced unless the list has the keyboard, so a change in the background does
    // not pull a screen reader to this row.
    if (!QAccessible::isActive() || !listHasKeyboardFocus_) return;
    const auto row = keyboardRowID();
    auto* face = dynamic_cast<JobListAccessible*>(QAccessible::queryAccessibleInterface(list_));
    QAccessibleInterface* entry = row && face ? face->entryInterface(*row) : nullptr;
    if (!entry) return;
    // Qt's focus stays on the responder. This event moves the screen reader on to the row itself.
    QAccessibleEvent event(entry, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

void JobListView::setItemsFor(const std::optional<std::string>& currentID, bool focus) {
    // The position found in order() is used as an index into the outputs, so the two must list the
    // same jobs in the same order.
    controller_.setItems(doneOutputs(), indexIn(order(), currentID), focus);
}

void JobListView::requestReveal(const std::string& jobID) {
    revealTargetID_ = jobID;
    // The counter makes a repeated request for the same job a new one.
    ++revealRequestID_;
    const int row = model_.rowOf(jobID);
    if (row >= 0) list_->scrollTo(model_.index(row), QAbstractItemView::EnsureVisible);
}

// The card in viewport coordinates, or an empty rectangle for a job that is not listed.
QRect JobListView::rowRect(const std::string& jobID) const {
    const int row = model_.rowOf(jobID);
    if (row < 0) return {};
    const JobListModel::Entry* entry = model_.entry(row);
    return delegate_->geometry(*entry, list_->visualRect(model_.index(row))).card;
}

void JobListView::handleRowClick(const JobPtr& job, Qt::KeyboardModifiers modifiers) {
    const auto& ids = order();
    // The job can leave the list between press and release, and then the click is dropped.
    if (std::find(ids.begin(), ids.end(), job->id()) == ids.end()) return;
    const auto outcome = CompletedTaskSelectionLogic::click(job->id(), selectionModifiers(modifiers),
                                                                 selection_.jobIDs(), selection_.anchorID(), ids);
    keyboardFocusRingVisible_ = false;
    updateFocusRing();
    selection_.apply(outcome);
    // Runs after the selection has been applied, so the preview follows the new state. Then the
    // window is activated and the responder takes the keys, since a click on the list itself gives
    // it no focus.
    setItemsFor(outcome.anchor, true);
    if (responder_->window()) {
        responder_->window()->activateWindow();
        responder_->becomeFirstResponder();
    }
}

void JobListView::moveSelection(int step, bool extend) {
    keyboardFocusRingVisible_ = true;
    updateFocusRing();
    const auto& ids = order();
    // A remembered resting row counts only while the keyboard really is on it.
    const bool resting = paintState_.restingRowID && keyboardRowID() == paintState_.restingRowID;
    // Shift grows the selection from its anchor; resting on a row it cannot
    // hold, there is no anchor to grow from, and the step is a plain one.
    if (extend && !ids.empty() && !resting) {
        // Extending runs over order() alone, so it passes over the rows that cannot be selected.
        const auto outcome = CompletedTaskSelectionLogic::move(step, selection_.anchorID(), selection_.leadID(), ids);
        selection_.apply(outcome);
        if (outcome.lead) requestReveal(*outcome.lead);
        setItemsFor(outcome.lead, true);
        announceKeyboardRow();
        return;
    }
    // Plain steps go over every row, whatever its job's phase.
    const auto rows = rowOrder();
    if (rows.empty()) return;
    const auto n = static_cast<std::int64_t>(rows.size());
    std::int64_t next;
    // With five rows and no current one, a step of 1 gives 0, the first row, and a step of -1
    // gives 4, the last. From row 3 a step of 5 gives 8, which the clamp brings back to 4.
    if (const auto j = indexIn(rows, keyboardRowID())) next = *j + step;
    else next = step < 0 ? n + step : step - 1;
    next = std::clamp<std::int64_t>(next, 0, n - 1);
    restOn(rows[static_cast<std::size_t>(next)], true);
}

void JobListView::selectFirstCompletedTask() {
    const auto& ids = order();
    const auto rows = rowOrder();
    if (rows.empty()) return;
    keyboardFocusRingVisible_ = true;
    updateFocusRing();
    // The keyboard stays on the row it rests on; a finished one is selected
    // for the preview, any other has nothing to preview.
    if (const auto resting = paintState_.restingRowID; resting && keyboardRowID() == resting) {
        // A job can finish while the keyboard rests on its row, so what the row is gets looked up
        // again here.
        if (doneJob(*resting)) selection_.selectOnly(*resting);
        setItemsFor(doneJob(*resting) ? resting : std::nullopt, false);
        return;
    }
    // With nothing to select, the keyboard rests on the top row, whatever its phase.
    if (ids.empty()) {
        restOn(rows.front(), false);
        return;
    }
    const bool anySelected =
        std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return selection_.jobIDs().contains(id); });
    // A selection that is still listed is kept as it is.
    if (anySelected) return;
    selection_.selectOnly(ids.front());
    requestReveal(ids.front());
}

void JobListView::keyboardFocusChanged(bool focused) {
    listHasKeyboardFocus_ = focused;
    selection_.setHasKeyboardFocus(focused);
    // When the focus comes back by a click, the ring stays away until a key moves the selection
    // again.
    if (!focused) keyboardFocusRingVisible_ = false;
    updateFocusRing();
    // After the keyboard widget's own focus has been told, the row is.
    if (focused) QTimer::singleShot(0, this, [this] { announceKeyboardRow(); });
}

void JobListView::syncCompletedSelection() {
    const auto& ids = order();
    if (ids.empty()) {
        selection_.selectOnly(std::nullopt);
        // With no output left, the preview's items are emptied as well.
        controller_.setItems({}, std::nullopt, false);
        return;
    }
    const std::set<std::string> selectable(ids.begin(), ids.end());
    const auto outcome = CompletedTaskSelectionLogic::reconcile(selection_.jobIDs(), selection_.anchorID(),
                                                                selection_.leadID(), selectable);
    selection_.apply(outcome);
    // The lead is shown if there is one, otherwise the anchor. Focus is not asked for, as this
    // also runs when jobs finish in the background.
    setItemsFor(selection_.leadID() ? selection_.leadID() : selection_.selectedAnchorID(), false);
}

std::vector<JobListView::Path> JobListView::dragURLs(const JobPtr& job) const {
    if (job->listPhase() != JobListPhase::done) return {};
    std::vector<Path> urls;
    // The selection logic decides which ids go along with the dragged row. An id whose job is no
    // longer done is passed over.
    for (const auto& id : CompletedTaskSelectionLogic::draggedIDs(job->id(), selection_.jobIDs(), order()))
        if (const JobPtr found = doneJob(id)) urls.push_back(JobListModel::outputOf(*found));
    return urls;
}

void JobListView::removeFromList(const JobPtr& job) {
    // A row that is part of the selection takes the whole selection with it. Any other row goes
    // alone and the selection stays.
    if (selection_.jobIDs().contains(job->id())) removeSelectedJobs();
    else removeJob(job);
}

void JobListView::removeJob(const JobPtr& job) {
    const auto phase = job->listPhase();
    // Waiting and running jobs are left in the list.
    if (phase == JobListPhase::waiting || phase == JobListPhase::running) return;
    // The keyboard resting on the row goes to the row that takes its place.
    std::optional<std::string> nextRow;
    if (paintState_.restingRowID == job->id()) {
        auto rows = rowOrder();
        if (const auto i = indexIn(rows, job->id())) {
            rows.erase(rows.begin() + *i);
            // The row that moves up takes over: from a, b, c removing b leaves a, c and position 1
            // is c. Removing c would leave position 2 past the end, so it becomes 1, which is b.
            if (!rows.empty()) nextRow = rows[std::min<std::size_t>(static_cast<std::size_t>(*i), rows.size() - 1)];
        }
    }
    if (selection_.selectedAnchorID() == job->id()) {
        // A copy, because the job is taken out of it to find the neighbour. The selection moves
        // there before the job leaves the model, so there is still a selected job afterwards.
        auto done = order();
        const auto it = std::find(done.begin(), done.end(), job->id());
        if (it == done.end()) {
            selection_.selectOnly(std::nullopt);
        } else {
            const auto i = it - done.begin();
            done.erase(it);
            if (done.empty()) selection_.selectOnly(std::nullopt);
            else selection_.selectOnly(done[std::min<std::size_t>(static_cast<std::size_t>(i), done.size() - 1)]);
        }
    }
    const auto& jobs = manager_.jobs();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i]->id() != job->id()) continue;
        // Records the job's position before the removal, when it can still be found in the
        // manager's list. The redo steps are dropped because they start from a state that no
        // longer exists.
        state_.pushUndoEntry(UndoEntry::Tasks{{RemovedJob{job, static_cast<std::int64_t>(i)}}});
        state_.discardRedoHistory();
        break;
    }
    manager_.remove(job);
    // Comes after the removal, since selection changes caused by the rebuild would clear a resting
    // row set earlier. The row is looked up again in case it went too.
    if (nextRow && listedJob(*nextRow)) restOn(*nextRow, false);
}

void JobListView::removeSelectedJobs() {
    std::vector<JobPtr> removing;
    std::set<std::string> ids;
    // Walks the completed jobs, so an id in the selection that is no longer listed there is
    // ignored.
    for (const auto& job : model_.completed())
        if (selection_.jobIDs().contains(job->id())) {
            removing.push_back(job);
            ids.insert(job->id());
        }
    if (removing.empty()) return;
    if (const auto anchor = selection_.selectedAnchorID(); anchor && ids.contains(*anchor)) {
        const auto& done = order();
        // The first removed position decides where the selection goes: from a, b, c, d removing b
        // and c gives position 1 of a, d, which is d. Removing c and d gives position 2, limited
        // to 1, which is b.
        std::size_t p = 0;
        for (std::size_t i = 0; i < done.size(); ++i)
            if (ids.contains(done[i])) {
                p = i;
                break;
            }
        std::vector<std::string> remaining;
        for (const auto& id : done)
            if (!ids.contains(id)) remaining.push_back(id);
        if (remaining.empty()) selection_.selectOnly(std::nullopt);
        else selection_.selectOnly(remaining[std::min(p, remaining.size() - 1)]);
    } else {
        // The anchor is not among the removed jobs, so the rest of the selection stays and no
        // neighbour is chosen.
        auto kept = selection_.jobIDs();
        for (const auto& id : ids) kept.erase(id);
        selection_.setJobIDs(std::move(kept));
    }
    state_.removeJobsUndoable(removing);
}

bool JobListView::deleteSelectionIfFocused() {
    const bool focused = selection_.hasKeyboardFocus();
    // False means that the list did not take the command. With the focus here it is true even if
    // nothing goes, for instance on the row of a running job.
    if (!focused) return false;
    // With nothing selected, the row the keyboard rests on goes.
    if (const auto row = keyboardRowID(); selection_.jobIDs().empty() && row) {
        if (const JobPtr job = listedJob(*row)) removeJob(job);
        return true;
    }
    removeSelectedJobs();
    return true;
}

void JobListView::noteMissingOutput(const Path& url) {
    for (const auto& job : manager_.jobs()) {
        // The controller knows just the path, so the job is found by its output. The first match
        // gets the note, and the search ends there.
        if (JobListModel::outputOf(*job) != url) continue;
        const std::string note = localized("task.outputMissing");
        auto notes = job->notes();
        // Each try at a missing file would otherwise add the same line again.
        if (std::find(notes.begin(), notes.end(), note) == notes.end()) {
            notes.push_back(note);
            job->setNotes(std::move(notes));
        }
        return;
    }
}

// Takes the whole completed section in its displayed order, not just the selected or done jobs.
void JobListView::exportJobs() { manager_.exportJobList(model_.completed()); }

void JobListView::clearFinished() { state_.clearFinishedJobsUndoable(); }

void JobListView::cancel(const JobPtr& job) { manager_.cancel(job); }

void JobListView::showMenuOnFocusedRow() {
    const auto focused = keyboardRowID();
    const JobPtr job = focused ? listedJob(*focused) : nullptr;
    if (!job) return;
    // The row is scrolled into view before its rectangle is read, so the menu opens at a place
    // that can be seen: 12 pixels in from the card's left edge, at half its height.
    requestReveal(job->id());
    const QRect card = rowRect(job->id());
    list_->showRowMenu(job, list_->viewport()->mapToGlobal(QPoint(card.left() + 12, card.center().y())));
}

bool JobListView::activateFocusedRow() {
    const auto focused = keyboardRowID();
    const JobPtr job = focused ? listedJob(*focused) : nullptr;
    if (!job) return false;
    // Retry is the one action that activation runs. A row whose menu does not offer it, such as
    // that of a running job, gives false.
    for (const auto& action : rowActions(job))
        if (action.key == "task.retry") {
            action.run();
            return true;
        }
    return false;
}

bool JobListView::showsRevealInFinder(const JobPtr& job) const {
    // A selected done row speaks for the selection: one visible output among the selected jobs is
    // enough, because showInFinder() reveals them together.
    if (job->listPhase() == JobListPhase::done && selection_.jobIDs().contains(job->id())) {
        for (const auto& done : model_.done())
            if (selection_.jobIDs().contains(done->id()) &&
                Fertigmeldung::isUserVisibleOutput(JobListModel::outputOf(*done)))
                return true;
        return false;
    }
    return Fertigmeldung::isUserVisibleOutput(JobListModel::outputOf(*job));
}

// The actions come in menu order. Each key names the text and also identifies the action, as
// activateFocusedRow() looks for task.retry. The closures hold the JobPtr, so the job stays alive
// while a menu offers them.
std::vector<JobListView::RowAction> JobListView::rowActions(const JobPtr& job) {
    std::vector<RowAction> actions;
    const auto kind = job->state().kind;
    if (job->aafExport())
        actions.push_back({"aaf.export.report.title", false, [this, job] {
                               auto* sheet = new AAFExportReportView(job, window());
                               sheet->setAttribute(Qt::WA_DeleteOnClose);
                               sheet->open();
                           }});
    if (kind == JobState::Case::waiting || kind == JobState::Case::running) {
        actions.push_back({"action.cancel", true, [this, job] { cancel(job); }});
        // An active job can be cancelled but neither retried nor removed, so the list ends here.
        return actions;
    }
    if (kind == JobState::Case::done && showsRevealInFinder(job)) {
        actions.push_back({"status.showInFinder", false, [this, job] { showInFinder(job); }});
        // Offered only when a check of the current output has come back as missing. An unchecked
        // output does not bring it up.
        if (model_.ausgabeNachweislichWeg(*job))
            actions.push_back({"task.recreateOutput", false, [this, job] { state_.retryTask(job); }});
        if (job->renamedSourceURL())
            actions.push_back(
                {"nameShift.job.undoSourceRename", false, [this, job] { state_.undoNameShiftSourceRename(job); }});
    } else {
        // Reached by jobs that are not done and also by done ones without a visible output to
        // show.
        actions.push_back({"task.retry", false, [this, job] { state_.retryTask(job); }});
    }
    actions.push_back({"task.removeFromList", false, [this, job] { removeFromList(job); }});
    return actions;
}

void JobListView::showInFinder(const JobPtr& job) {
    // A done row brings the selection along, by the same rule as a drag. Any other job stands for
    // its own output alone.
    std::vector<Path> candidates = job->listPhase() == JobListPhase::done ? dragURLs(job)
                                                                          : std::vector<Path>{JobListModel::outputOf(*job)};
    std::vector<Path> kept;
    // Looks at the files again at this moment and does not rely on the row's earlier check.
    for (const auto& url : Fertigmeldung::visibleOutputs(candidates))
        if (!Fertigmeldung::isDefinitelyMissing(url)) kept.push_back(url);
    // If some outputs are left, those are revealed and the missing ones pass without a word. The
    // note goes on the clicked job only when none is left, and just once.
    if (!kept.empty()) {
        state_.revealFilesInFinder(kept);
        return;
    }
    const std::string note = localized("task.outputMissing");
    auto notes = job->notes();
    if (std::find(notes.begin(), notes.end(), note) != notes.end()) return;
    notes.push_back(note);
    job->setNotes(std::move(notes));
}

}  // namespace tarvello
