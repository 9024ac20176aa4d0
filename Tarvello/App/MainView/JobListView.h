#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QListView>
#include <QtWidgets/QWidget>

#include "Tarvello/App/MainView/CompletedRowMouseCatcher.h"
#include "Tarvello/App/MainView/CompletedTaskSelection.h"
#include "Tarvello/App/MainView/CompletedTasksQuickLook.h"
#include "Tarvello/App/MainView/JobListModel.h"
#include "Tarvello/App/MainView/JobRowDelegate.h"

class QAbstractButton;
class QMenu;

namespace tarvello {

class AppState;
class JobManager;
class PanelEmptyState;
class JobListView;

// The list of entries itself: turns presses into clicks, drags, cancels and
// the header's actions, and notes which rows are on screen.
class JobEntryList : public QListView {
    Q_OBJECT
public:
    explicit JobEntryList(JobListView& owner);

    JobListView& owner() const { return owner_; }
    // A job's row menu, a real menu that a screen reader reads while it is open.
    void showRowMenu(const JobPtr& job, QPoint global);
    QMenu* openMenu() const;
    QAbstractButton* exportButton() const { return export_; }
    QAbstractButton* clearButton() const { return clear_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The completed header's buttons are drawn with the row; these real
    // buttons stand over them for the keyboard and a screen reader.
    void placeHeaderButtons();

    JobListView& owner_;
    QAbstractButton* export_ = nullptr;
    QAbstractButton* clear_ = nullptr;
    QPointer<QMenu> menu_;
    std::optional<QPoint> pressAt_;
    JobPtr pressed_;
    bool dragged_ = false;
};

// The job list panel: active jobs over completed ones under their headers,
// finished jobs selectable like files, their outputs previewed, dragged,
// revealed and removed with undo; an export and a clear button on the
// completed header; an empty state and the AAF preparation line.
class JobListView : public QWidget {
    Q_OBJECT
public:
    using Path = std::filesystem::path;

    JobListView(AppState& state, JobManager& manager, QWidget* parent = nullptr);
    ~JobListView() override;

    // The width of the list column; a negative width gives none.
    void setWorkspaceContentWidth(double width);
    double workspaceContentWidth() const { return workspaceContentWidth_; }

    // ---- What the rows and the keyboard do
    void handleRowClick(const JobPtr& job, Qt::KeyboardModifiers modifiers);
    void moveSelection(int step, bool extend);
    void selectFirstCompletedTask();
    void keyboardFocusChanged(bool focused);
    void syncCompletedSelection();
    std::vector<Path> dragURLs(const JobPtr& job) const;
    void removeFromList(const JobPtr& job);
    void removeJob(const JobPtr& job);
    void removeSelectedJobs();
    bool deleteSelectionIfFocused();
    void noteMissingOutput(const Path& url);
    void exportJobs();
    void clearFinished();
    void cancel(const JobPtr& job);
    // The menu key on the list: the row menu of the row with the keyboard focus.
    void showMenuOnFocusedRow();
    // Return on the list: Retry of the row with the keyboard focus, where its
    // menu offers one; false when it offers none.
    bool activateFocusedRow();
    // The job whose row has the keyboard focus, whatever its phase.
    std::optional<std::string> keyboardRowID() const { return delegate_->keyboardRowID(); }

    // One item of a row's context menu: its title key (empty for a divider) and what it does.
    struct RowAction {
        std::string key;
        bool destructive = false;
        std::function<void()> run;
    };
    std::vector<RowAction> rowActions(const JobPtr& job);
    bool showsRevealInFinder(const JobPtr& job) const;
    void showInFinder(const JobPtr& job);

    // ---- Parts, for the program and its tests
    CompletedTaskSelection& selection() { return selection_; }
    CompletedTasksQuickLookController& quickLookController() { return controller_; }
    CompletedTasksQuickLookResponderView* responder() const { return responder_; }
    JobListModel& model() { return model_; }
    JobRowDelegate& delegate() { return *delegate_; }
    const JobRowDelegate& delegate() const { return *delegate_; }
    JobEntryList* list() const { return list_; }
    PanelEmptyState* emptyState() const { return empty_; }
    QWidget* progressLine() const { return progress_; }
    QWidget* column() const { return column_; }
    bool keyboardFocusRingVisible() const { return keyboardFocusRingVisible_; }
    bool listHasKeyboardFocus() const { return listHasKeyboardFocus_; }
    std::uint64_t revealRequestID() const { return revealRequestID_; }
    const std::optional<std::string>& revealTargetID() const { return revealTargetID_; }
    // Where a job's row lies in the list's viewport; empty when not listed.
    QRect rowRect(const std::string& jobID) const;
    // How a drag out of the rows starts; the standard one runs the desktop's drag.
    CompletedRowMouseCatcher::DragStarter dragStarter = &CompletedRowMouseCatcher::startSystemDrag;
    // Where the context menu of a row opens; the standard one pops up a menu.
    std::function<void(const std::vector<RowAction>&, QPoint global)> showContextMenu;
    void setHoveredRow(int row);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class JobEntryList;
    void followScroll();
    void keepScrollAnchor();
    void installHooks();
    void removeHooks();
    void contentChanged();
    void readLastInTabOrder();
    void updateFocusRing();
    void setItemsFor(const std::optional<std::string>& currentID, bool focus);
    void requestReveal(const std::string& jobID);
    std::vector<Path> doneOutputs() const;
    const std::vector<std::string>& order() const { return model_.selectableIDs(); }
    JobPtr doneJob(const std::string& id) const;
    JobPtr listedJob(const std::string& id) const;
    // Every listed job, in the order of its rows.
    std::vector<std::string> rowOrder() const;
    // The keyboard moves to a row: a finished job's is selected alone, any
    // other's is rested on with nothing selected.
    void restOn(const std::string& jobID, bool focus);
    // Tells a screen reader which row has the keyboard focus.
    void announceKeyboardRow();

    AppState& state_;
    JobManager& manager_;
    CompletedTaskSelection selection_;
    CompletedTasksQuickLookController controller_;
    JobListModel model_;
    JobRowPaintState paintState_;
    JobRowDelegate* delegate_;
    QWidget* column_;
    QWidget* hairline_;
    QWidget* progress_;
    JobEntryList* list_;
    PanelEmptyState* empty_;
    CompletedTasksQuickLookResponderView* responder_;
    double workspaceContentWidth_ = 0;
    bool listHasKeyboardFocus_ = false;
    bool keyboardFocusRingVisible_ = false;
    std::uint64_t revealRequestID_ = 0;
    std::optional<std::string> revealTargetID_;
    bool hooksInstalled_ = false;
    // The entry the list is scrolled to; none until the user scrolls.
    std::optional<std::string> scrollAnchorID_;
    bool listChanging_ = false;
};

}  // namespace tarvello
