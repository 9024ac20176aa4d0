#pragma once

#include <QTextEdit>
#include <QTextObjectInterface>
#include <chrono>
#include <optional>
#include <string>

#include "Tarvello/NameShift/NameShiftEngine.h"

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
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QTextCharFormat chipFormat(const NameShiftEngine::Piece& piece) const;
    QTextCharFormat textFormat() const;
    void handleChange();
    void convertTypedTokens();
    bool moveSelectedChip(int direction);

    NameShiftChipRenderer* renderer_;
    std::chrono::system_clock::time_point date_ = std::chrono::system_clock::now();
    bool loading_ = false;
    std::string lastPattern_;
};

}  // namespace tarvello
