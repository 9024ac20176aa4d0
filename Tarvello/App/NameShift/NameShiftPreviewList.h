#pragma once

#include <QPersistentModelIndex>
#include <QStyledItemDelegate>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/App/NameShift/NameShiftExistingFilesView.h"
#include "Tarvello/App/State/NameShiftPreview.h"

class QLabel;
class QListView;

namespace tarvello {

// What a preview row says beyond its names, worked out apart from drawing.
namespace NameShiftPreviewRowTexts {
// Remarks on invisible characters of the names without their extensions; none while they are not shown.
std::vector<std::string> invisibleRemarks(const NameShiftExistingRows::Row& row, bool showsInvisibles);
// The new name, then the remarks, one a line.
std::string tooltip(const NameShiftExistingRows::Row& row, bool showsInvisibles);
// The current name, the new name and the remarks, as one sentence each.
std::string accessibilityText(const NameShiftExistingRows::Row& row, bool showsInvisibles);
// Only the marks that fit the name: one reaching past its end is left out, not cut.
NameShiftElision::Ranges fittingMarks(const NameShiftElision::Ranges& marks, const std::string& name);
}  // namespace NameShiftPreviewRowTexts

// The preview of the outputs' new names.
class NameShiftPreviewRowsModel : public NameShiftRowsModel {
    Q_OBJECT
public:
    using NameShiftRowsModel::NameShiftRowsModel;
    // Rows leave out the notes the list shows once under its header.
    void update(const std::vector<NameShiftPreviewRow>& rows, const NameShiftPreviewPlan* plan,
                const std::vector<NameShiftPreviewRow::Note>& shownOnce = {});
    // What `update` would show, worked out on any thread.
    static std::vector<NameShiftExistingRows::Row> shownRows(const std::vector<NameShiftPreviewRow>& rows,
                                                             const NameShiftPreviewPlan* plan,
                                                             const std::vector<NameShiftPreviewRow::Note>& shownOnce);
    void replaceRows(std::vector<NameShiftExistingRows::Row> rows);

    QVariant data(const QModelIndex& index, int role) const override;
};

// Draws a preview row as a small stack: the current name with what goes struck
// through, the new name with what changes in the accent, then the notes, which
// wrap; a hairline parts it from the next row. Over the row under the pointer
// lies a copy of its texts that can be selected, unless invisibles are shown.
class NameShiftPreviewRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit NameShiftPreviewRowDelegate(QListView* list);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The row's texts made selectable; none for an invalid index or while invisibles are shown.
    void showSelectableText(const QModelIndex& index);
    void closeSelectableText();
    // The selectable copy of the row's texts, if one lies over a row.
    QLabel* selectableText() const;

    // The row's texts as the selectable copy shows them, the names fitted into `width`.
    static QString richText(const NameShiftExistingRows::Row& row, double width, const QFont& font);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int notesHeight(const NameShiftExistingRows::Row& row, const QFont& font, int width) const;

    QListView* list_;
    QObject* viewport_ = nullptr;
    QPersistentModelIndex open_;
    mutable int measuredWidth_ = -1;
    mutable std::optional<int> namesHeight_;
    mutable QFont measuredFont_;
    mutable QHash<QString, int> noteHeights_;
};

}  // namespace tarvello
