#pragma once

#include <QTextEdit>
#include <QTextObjectInterface>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/NameShift/NameShiftEngine.h"

class QDrag;

namespace tarvello {

class NameShiftPatternField;
class NameShiftTokenSettingsView;

// Draws the chips: a rounded label, more opaque when selected.
class NameShiftChipRenderer : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    explicit NameShiftChipRenderer(NameShiftPatternField* field);
    QSizeF intrinsicSize(QTextDocument* document, int position, const QTextFormat& format) override;
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int position,
                    const QTextFormat& format) override;

private:
    NameShiftPatternField* field_;
};

// The naming pattern as one line of editable text in which every token and
// numbering is a chip: one object character that stands for its braced text.
// Clipboard and drops carry only the braced pattern as plain text.
class NameShiftPatternField : public QTextEdit {
    Q_OBJECT
public:
    static constexpr int chipObjectType = QTextFormat::UserObject + 41;
    // A chip's drag carries its braced text under this type only; nothing else reads it.
    static constexpr const char* chipMimeType = "application/x-tarvello-name-pattern-chip";

    enum class ChipStep { left, right, start, end };
    // Runs a chip's drag session; the one nested loop of the field. Tests drive
    // the drop events themselves where no display can carry a drag.
    using DragRunner = std::function<Qt::DropAction(QDrag&)>;
    static void setDragRunner(DragRunner runner);

    explicit NameShiftPatternField(QWidget* parent = nullptr);
    ~NameShiftPatternField() override;

    // Replaces the whole text without an undo step; the caret keeps its place where it can.
    void load(const std::string& pattern);
    std::string currentPattern() const;
    // The braced text of the characters [from, to).
    std::string patternText(int from, int to) const;

    void setDate(std::chrono::system_clock::time_point date);
    std::chrono::system_clock::time_point date() const { return date_; }

    // The add-token menus: the first piece of `tokenText` replaces the selection.
    void insertToken(const std::string& tokenText);
    // The chip at `position` becomes a chip of `piece`, or goes when there is none.
    void replaceChip(int position, const std::optional<NameShiftEngine::Piece>& piece);
    // Moves the chip at `from` so that it stands before the character now at `to`; one undo step.
    bool moveChip(int from, int to);
    // The name of the change undo would take back, localized; empty for plain typing.
    QString undoActionName() const;
    // The selected chip one step or to an end; false (nothing changes) when it cannot move.
    bool moveSelectedChip(ChipStep step);
    // Where a chip at `source` ends up when dropped before `insertion`; none when it stays.
    static std::optional<int> moveDestination(int source, int insertion, int length);
    // The insertion index a chip dropped at `point` (viewport) lands on; near the
    // previous index, a few points either way keep it.
    std::optional<int> dropTarget(QPoint point, std::optional<int> previous) const;
    // The chip under a point of the viewport.
    std::optional<int> chipIndexAt(QPointF point) const;

    std::optional<int> hoveredChip() const { return hoveredChip_; }
    std::optional<int> draggedChip() const { return draggedChip_; }
    std::optional<int> dropIndicator() const { return dragTarget_; }

    // The token settings of the chip at `position` as a popup under it; closed by
    // a click elsewhere or by removing the chip. None when there is no chip.
    NameShiftTokenSettingsView* openTokenSettings(int position);

    std::optional<NameShiftEngine::Piece> chipAt(int position) const;
    // The one chip the selection covers, or none.
    std::optional<int> selectedChip() const;
    int chipCount() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void patternChanged(const QString& pattern);
    // A click on a chip, or Space with one chip selected: the token settings.
    void chipActivated(int position);

protected:
    QMimeData* createMimeDataFromSelection() const override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QTextCharFormat chipFormat(const NameShiftEngine::Piece& piece) const;
    QTextCharFormat textFormat() const;
    void handleChange();
    void convertTypedTokens();
    void beginChipDrag();
    bool isChipDrag(const QMimeData* data) const;
    void setHoveredChip(std::optional<int> index);

    NameShiftChipRenderer* renderer_;
    std::chrono::system_clock::time_point date_ = std::chrono::system_clock::now();
    bool loading_ = false;
    std::string lastPattern_;

    enum class DragState { idle, pressed, dragging };
    DragState dragState_ = DragState::idle;
    QPoint pressPoint_;
    int pressIndex_ = -1;
    std::optional<int> dragTarget_;
    std::optional<int> draggedChip_;
    std::optional<int> hoveredChip_;
    // One name per undo step of the document, oldest first; the name the next step gets.
    std::vector<QString> undoNames_;
    QString pendingUndoName_;
};

}  // namespace tarvello
