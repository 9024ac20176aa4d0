#pragma once

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarvello/App/MainView/CompletedTasksQuickLook.h"
#include "Tarvello/App/NameShift/NameShiftExistingRows.h"
#include "Tarvello/NameShift/NameShiftExistingFiles.h"

class QHBoxLayout;
class QLabel;
class QListView;
class QVBoxLayout;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace tarvello {

class LinkDropFeedback;

// The rows the renaming lists draw: names, marks and notes, with their texts.
class NameShiftRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    void setShowsInvisibles(bool shows);
    bool showsInvisibles() const { return showsInvisibles_; }
    bool showsFolder() const { return showsFolder_; }
    const NameShiftExistingRows::Row& rowAt(int row) const { return rows_.at(static_cast<std::size_t>(row)); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

protected:
    std::vector<NameShiftExistingRows::Row> rows_;
    bool showsInvisibles_ = false;
    bool showsFolder_ = false;
};

// The 44-point header of a renaming list, its title and a stretch added; the
// caller adds its status after them.
QHBoxLayout* addNameShiftListHeader(QWidget* panel, QVBoxLayout* column);

// One row per candidate, in the renamer's order; the plans are matched by id.
class NameShiftExistingFilesModel : public NameShiftRowsModel {
    Q_OBJECT
public:
    enum Role { idRole = Qt::UserRole + 1 };
    using NameShiftRowsModel::NameShiftRowsModel;

    void update(const NameShiftExistingFiles& files, const std::vector<NameShiftRenamePlan>& plans);

    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;

    const std::vector<std::string>& ids() const { return ids_; }
    std::optional<int> rowOf(const std::string& id) const;

private:
    std::vector<std::string> ids_;
    std::vector<std::filesystem::path> urls_;
};

// Draws a row: the current name with what goes struck through, the new name
// with what changes in the accent, and the folder and notes below.
class NameShiftExistingRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    bool listFocused = false;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The files and folders the user drops to rename in place, with the name each
// will get, the progress and outcome of a run, and its undo.
class NameShiftExistingFilesView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* showsInvisiblesKey = "nameShift.showsInvisibles.v1";

    explicit NameShiftExistingFilesView(NameShiftExistingFiles& files, QWidget* parent = nullptr);
    ~NameShiftExistingFilesView() override;

    // Empty plans while they are out of date.
    void setPlans(std::vector<NameShiftRenamePlan> plans, bool isPlanned, bool rulesHaveNoEffect);
    // The model's state changed.
    void refresh();

    std::set<std::string> selection() const;
    void select(const std::set<std::string>& ids, const std::optional<std::string>& lead = std::nullopt);
    void moveSelection(int step, bool extend);

    QMenu* rowMenu(const std::string& id);
    void revealInFileManager(const std::set<std::string>& targets);
    void copyNewNames(const std::set<std::string>& targets);
    void removeFromList(const std::set<std::string>& targets);
    void openQuickLook(const std::string& id);

    bool showsInvisibles() const;
    void setShowsInvisibles(bool shows);
    QString statusText() const;
    int dropSequence() const { return dropSequence_; }
    // The outline that flashes once per accepted drop.
    const LinkDropFeedback& dropFeedback() const { return *feedback_; }
    bool dropOverlayShown() const;
    QListView* list() const { return list_; }
    CompletedTasksQuickLookController& quickLook() { return quickLook_; }

Q_SIGNALS:
    void chooseRequested();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void chooseFiles();
    void configureQuickLook();
    void syncQuickLook(bool takeOver);
    std::set<std::string> targetsFor(const std::string& id) const;
    void clicked(const QModelIndex& index);
    void updateHeader();
    void updateColumns();

    NameShiftExistingFiles& files_;
    std::vector<NameShiftRenamePlan> plans_;
    bool isPlanned_ = false;
    bool rulesHaveNoEffect_ = false;
    int dropSequence_ = 0;
    bool panelOpen_ = false;
    std::optional<std::string> anchor_;
    std::optional<std::string> lead_;
    bool applyingSelection_ = false;

    NameShiftExistingFilesModel model_;
    NameShiftExistingRowDelegate* delegate_;
    CompletedTasksQuickLookController quickLook_;
    QStackedWidget* pages_;
    QWidget* emptyZone_;
    QWidget* listPanel_;
    QLabel* overlay_;
    LinkDropFeedback* feedback_;
    QProgressBar* progress_;
    QLabel* status_;
    QLabel* conflicts_;
    QLabel* undoDot_;
    QPushButton* undo_;
    QWidget* columnHeader_;
    QLabel* legend_;
    QStackedWidget* content_;
    QListView* list_;
    QLabel* explanationTitle_;
    QLabel* explanationText_;
    CompletedTasksQuickLookResponderView* responder_;
};

}  // namespace tarvello
