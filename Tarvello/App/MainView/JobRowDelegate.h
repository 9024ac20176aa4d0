#pragma once

#include <QtGui/QFont>
#include <QtWidgets/QStyledItemDelegate>

#include "Tarvello/App/MainView/JobListModel.h"

namespace tarvello {

class CompletedTaskSelection;

// What the list tells the painter besides the entry.
struct JobRowPaintState {
    const CompletedTaskSelection* selection = nullptr;
    // A row the keyboard rests on that the selection cannot hold (a waiting,
    // running, failed or cancelled job); none while the keyboard follows the selection.
    std::optional<std::string> restingRowID;
    bool showsKeyboardFocus = false;
    int hoveredRow = -1;
};

// Where the parts of an entry lie inside its item rectangle.
struct JobRowGeometry {
    QRect card;    // the row's rounded background, or the header's content
    QRect cancel;  // the trailing cancel button of a waiting or running job
    QRect exportButton;
    QRect clearButton;
};

// Paints the entries of the job list: section headers with their actions and
// one job per row (status, name, detail, cancel). Sizes come from cached font
// measures, so ten thousand rows lay out without measuring text.
class JobRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int horizontalPadding = 20;
    static constexpr int listPadding = 12;
    static constexpr int minimumRowHeight = 38;
    static constexpr int headerHeight = 28;
    static constexpr int progressBarMaxWidth = 220;

    JobRowDelegate(JobListModel& model, const JobRowPaintState& state, QObject* parent = nullptr);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    JobRowGeometry geometry(const JobListModel::Entry& entry, const QRect& item) const;
    // The height of an entry at any width.
    int heightOf(const JobListModel::Entry& entry) const;
    // Whether a job's row is drawn as selected and with the focus ring.
    bool isMarkedSelected(const Job& job) const;
    bool hasKeyboardFocus(const Job& job) const;
    // The job whose row holds the keyboard in the list: the row it rests on,
    // else the selection's lead (or its anchor), while that is selected.
    std::optional<std::string> keyboardRowID() const;
    bool isKeyboardRow(const Job& job) const;

    // The fonts derive from the list's own, so the row follows the family the list is given.
    void setBaseFont(const QFont& base);
    QFont nameFont() const;
    QFont captionFont() const;
    QFont headerFont() const;
    // The text of each detail line of a job, in order (plain text, never markup).
    static std::vector<QString> detailLines(const Job& job);
    // The whole of what the detail lines shorten to fit the row, a paragraph
    // per note, as rich text that shows the notes as written and wraps in a
    // tool tip; empty when the row shows no detail.
    static QString detailToolTip(const Job& job);

private:
    void paintHeader(QPainter& painter, const JobListModel::Entry& entry, const QRect& item, const QWidget* widget) const;
    void paintJob(QPainter& painter, const JobListModel::Entry& entry, const QRect& item, int row,
                  const QWidget* widget) const;

    JobListModel& model_;
    const JobRowPaintState& state_;
    QFont base_;
    int nameHeight_;
    int captionHeight_;
};

}  // namespace tarvello
