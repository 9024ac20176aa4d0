/*
 * Edits a renaming pattern as text in which each token is a chip: one object character whose
 * format carries the token's pattern text and title. load builds the document from a pattern, and
 * patternText reads it back. Edits by the user reach handleChange, which turns finished braces
 * into chips and emits patternChanged when the text differs; loading_ silences it while the field
 * edits itself. A press on a chip becomes an activation on release or a drag after a short move,
 * and the drag's target is applied by moveChip once the drag has ended. Positions are document
 * positions, a chip taking one.
 */
#include "Tarvello/App/NameShift/NameShiftPatternField.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDrag>
#include <QRegularExpression>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextObjectInterface>
#include <QLineF>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftChipTitle.h"
#include "Tarvello/App/NameShift/NameShiftTokenSettings.h"

namespace tarvello {

namespace {

// The pattern property is what patternText and chipAt read; the title serves drawing and measuring
// alone. The two numbers must differ, or one property would overwrite the other in the format.
constexpr int piecePatternProperty = QTextFormat::UserProperty + 41;
constexpr int pieceTitleProperty = QTextFormat::UserProperty + 42;
// The character Qt's text layout uses for inline objects; a registered handler measures and draws
// it.
constexpr QChar objectCharacter(0xFFFC);
constexpr int shortestHeight = 22;
constexpr int tallestHeight = 66;

// Shared by intrinsicSize and drawObject; with different fonts the title would no longer match the
// room reserved for it.
QFont chipFont() {
    QFont font;
    font.setPointSizeF(11);
    font.setWeight(QFont::Medium);
    return font;
}

bool isDark(const QPalette& palette) { return palette.color(QPalette::Base).lightness() < 128; }

// One runner for all fields. While it is empty, beginChipDrag runs the platform's own drag.
NameShiftPatternField::DragRunner& dragRunner() {
    static NameShiftPatternField::DragRunner runner;
    return runner;
}

// The field as assistive technologies see it: its pattern as the value, and
// the moves of a selected chip as actions.
class PatternFieldAccessible : public QAccessibleWidget {
public:
    explicit PatternFieldAccessible(NameShiftPatternField* field)
        : QAccessibleWidget(field, QAccessible::EditableText), field_(field) {}

    // Chips read as their brace text here, since the value comes from the pattern and not from the
    // document's object characters.
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value && field_) return QString::fromStdString(field_->currentPattern());
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = field_ && !field_->isReadOnly();
        return state;
    }
    // The moves are offered only while exactly one chip is selected and the field can be edited.
    // Their names are localized, and doAction finds the step again by comparing that same
    // localized text.
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (field_ && !field_->isReadOnly() && field_->selectedChip())
            for (const auto& step : steps()) names << QString::fromStdString(localized(step.first));
        return names;
    }
    void doAction(const QString& name) override {
        for (const auto& step : steps())
            if (name == QString::fromStdString(localized(step.first))) {
                if (field_) field_->moveSelectedChip(step.second);
                // The action counts as handled even when the chip could not move, so the base
                // class is not asked about it.
                return;
            }
        QAccessibleWidget::doAction(name);
    }

private:
    static const std::vector<std::pair<const char*, NameShiftPatternField::ChipStep>>& steps() {
        using Step = NameShiftPatternField::ChipStep;
        static const std::vector<std::pair<const char*, Step>> all{
            {"nameShift.pattern.moveTokenLeft", Step::left},
            {"nameShift.pattern.moveTokenRight", Step::right},
            {"nameShift.pattern.moveTokenToStart", Step::start},
            {"nameShift.pattern.moveTokenToEnd", Step::end},
        };
        return all;
    }
    // Becomes null when the field is destroyed, which is why each use tests it first.
    QPointer<NameShiftPatternField> field_;
};

// The key is the class name including its namespace and must follow a renaming of the class. A
// null answer lets Qt go on to other factories.
QAccessibleInterface* accessibleFactory(const QString& key, QObject* object) {
    if (key == QLatin1String("tarvello::NameShiftPatternField"))
        if (auto* field = qobject_cast<NameShiftPatternField*>(object)) return new PatternFieldAccessible(field);
    return nullptr;
}

}  // namespace

void NameShiftPatternField::setDragRunner(DragRunner runner) { dragRunner() = std::move(runner); }

NameShiftChipRenderer::NameShiftChipRenderer(NameShiftPatternField* field) : QObject(field), field_(field) {}

// The title's width rounded up plus 6 on either side: an advance of 40.3 gives 41 + 12 = 53.
QSizeF NameShiftChipRenderer::intrinsicSize(QTextDocument*, int, const QTextFormat& format) {
    const QFontMetricsF metrics(chipFont());
    return {std::ceil(metrics.horizontalAdvance(format.stringProperty(pieceTitleProperty))) + 12, 17};
}

void NameShiftChipRenderer::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int position,
                                       const QTextFormat& format) {
    const QTextCursor cursor = field_->textCursor();
    // Selected means that the chip lies anywhere inside the selection, so several chips can be
    // tinted at once. Selection wins over hovering.
    const bool selected = cursor.hasSelection() && position >= cursor.selectionStart() && position < cursor.selectionEnd();
    const QColor fill(89, 105, 178);
    const QColor title = isDark(field_->palette()) ? QColor(163, 170, 217) : QColor(89, 105, 178);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF chip = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QColor translucent = fill;
    const bool hovered = field_->hoveredChip() == position;
    translucent.setAlphaF(selected ? 0.28f : hovered ? 0.2f : 0.12f);
    // The chip's old place while it is being dragged.
    if (field_->draggedChip() == position) painter->setOpacity(0.35);
    QPainterPath path;
    path.addRoundedRect(chip, 5, 5);
    painter->fillPath(path, translucent);
    painter->setFont(chipFont());
    painter->setPen(title);
    painter->drawText(chip, Qt::AlignCenter, format.stringProperty(pieceTitleProperty));
    painter->restore();
}

NameShiftPatternField::NameShiftPatternField(QWidget* parent)
    : QTextEdit(parent), renderer_(new NameShiftChipRenderer(this)) {
    setObjectName("nameShift.pattern");
    setAccessibleName(QString::fromStdString(localized("nameShift.pattern")));
    setAcceptRichText(false);
    setUndoRedoEnabled(true);
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setViewportMargins(2, 2, 2, 2);
    document()->setDocumentMargin(2);
    // Ties chipObjectType to the renderer in this document's layout. The registration belongs to
    // the layout, so sizeHint repeats it for its copy.
    document()->documentLayout()->registerHandler(chipObjectType, renderer_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(document(), &QTextDocument::contentsChanged, this, &NameShiftPatternField::handleChange);
    connect(this, &NameShiftPatternField::chipActivated, this, &NameShiftPatternField::openTokenSettings);
    // Keeps undoNames_ parallel to the undo steps. With 5 names and two steps undone, a new edit
    // makes 4 steps: the list is cut to 3 and the new name becomes the fourth. The name is empty
    // except during moveChip.
    connect(document(), &QTextDocument::undoCommandAdded, this, [this] {
        // A new step drops the steps that could have been redone.
        const int steps = document()->availableUndoSteps();
        undoNames_.resize(static_cast<std::size_t>(std::max(0, steps - 1)));
        undoNames_.push_back(pendingUndoName_);
    });
    // The static's initializer runs once per process, so further fields do not install the factory
    // again.
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleFactory), true);
    (void)factoryInstalled;
    // Without tracking, moves arrive only while a button is held, and hovering a chip would go
    // unnoticed.
    viewport()->setMouseTracking(true);
}

// Gives null when there is no chip at `position` or the field is read-only. The popup deletes
// itself on closing, so a caller must not hold on to a plain pointer beyond that.
NameShiftTokenSettingsView* NameShiftPatternField::openTokenSettings(int position) {
    const auto piece = chipAt(position);
    if (!piece || isReadOnly()) return nullptr;
    QPointer<NameShiftPatternField> field(this);
    auto* settings = new NameShiftTokenSettingsView(*piece, date_, {}, this);
    QPointer<NameShiftTokenSettingsView> popup(settings);
    settings->setUpdate([field, popup, position](const std::optional<NameShiftEngine::Piece>& replacement) {
        if (!field) return;
        // A replacement chip again takes one character, so the captured position stays good for
        // further updates. After a removal another chip may slide into it, hence the popup closes.
        field->replaceChip(position, replacement);
        if (!replacement && popup) popup->close();
    });
    settings->setWindowFlags(Qt::Popup);
    settings->setAttribute(Qt::WA_DeleteOnClose);
    QTextCursor cursor(document());
    cursor.setPosition(position);
    const QRect caret = cursorRect(cursor);
    settings->move(viewport()->mapToGlobal(QPoint(caret.left(), caret.bottom() + 4)));
    settings->show();
    return settings;
}

NameShiftPatternField::~NameShiftPatternField() = default;

// Passed with each insertion of text; text inserted beside a chip could otherwise take on the
// chip's format, and patternText would read it as chips.
QTextCharFormat NameShiftPatternField::textFormat() const {
    QTextCharFormat format;
    format.setFont(font());
    return format;
}

// The title depends on date_, so a chip shows the date that was set when its format was made.
QTextCharFormat NameShiftPatternField::chipFormat(const NameShiftEngine::Piece& piece) const {
    QTextCharFormat format = textFormat();
    format.setObjectType(chipObjectType);
    format.setProperty(piecePatternProperty, QString::fromStdString(piece.patternText()));
    format.setProperty(pieceTitleProperty, QString::fromStdString(nameShiftChipTitle(piece, date_)));
    // Keeps the chip's lower edge a little below the text's baseline.
    format.setVerticalAlignment(QTextCharFormat::AlignMiddle);
    return format;
}

// Replaces the whole document without emitting patternChanged. The caret keeps its position, cut
// to the new length: 9 becomes 4 in a text of 4 characters. A selection is not kept.
void NameShiftPatternField::load(const std::string& pattern) {
    loading_ = true;
    const int caret = textCursor().position();
    document()->clear();
    QTextCursor cursor(document());
    for (const auto& piece : NameShiftEngine::parsePattern(pattern)) {
        using Case = NameShiftEngine::Piece::Case;
        if (piece.kind == Case::token || piece.kind == Case::numbering)
            cursor.insertText(QString(objectCharacter), chipFormat(piece));
        else
            cursor.insertText(QString::fromStdString(piece.text), textFormat());
    }
    QTextCursor caretCursor(document());
    caretCursor.setPosition(std::min(caret, cursor.position()));
    setTextCursor(caretCursor);
    // Loading is not something the user can undo.
    document()->clearUndoRedoStacks();
    undoNames_.clear();
    // Read back from the document because handleChange compares against that form, which need not
    // equal the `pattern` passed in.
    lastPattern_ = currentPattern();
    loading_ = false;
}

// Covers the half-open range from..to of document positions. Each fragment is clipped to it, so a
// selection that starts or ends inside a run gives just that part.
std::string NameShiftPatternField::patternText(int from, int to) const {
    std::string text;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int first = std::max(from, fragment.position());
            const int last = std::min(to, fragment.position() + fragment.length());
            if (first >= last) continue;
            const QTextCharFormat format = fragment.charFormat();
            if (format.objectType() == chipObjectType) {
                // Equal neighbouring chips share one fragment.
                const std::string braced = format.stringProperty(piecePatternProperty).toStdString();
                // One copy for each chip within the range: two equal chips at 3 and 4 with a range
                // of 4..5 give the text once.
                for (int i = first; i < last; ++i) text += braced;
                continue;
            }
            QString part = fragment.text().mid(first - fragment.position(), last - first);
            // An object character without a chip's format stands for no token, and line separators
            // have no place in a pattern.
            part.remove(objectCharacter);
            part.remove(QChar::ParagraphSeparator);
            part.remove(QChar::LineSeparator);
            text += part.toStdString();
        }
    }
    return text;
}

std::string NameShiftPatternField::currentPattern() const { return patternText(0, document()->characterCount()); }

// A cursor reports the format of the character before it, hence `position + 1`. The document's
// closing paragraph separator is counted by characterCount but is not a valid position here.
std::optional<NameShiftEngine::Piece> NameShiftPatternField::chipAt(int position) const {
    if (position < 0 || position >= document()->characterCount() - 1) return std::nullopt;
    QTextCursor cursor(document());
    cursor.setPosition(position + 1);
    const QTextCharFormat format = cursor.charFormat();
    if (format.objectType() != chipObjectType) return std::nullopt;
    const auto pieces = NameShiftEngine::parsePattern(format.stringProperty(piecePatternProperty).toStdString());
    if (pieces.empty()) return std::nullopt;
    return pieces.front();
}

int NameShiftPatternField::chipCount() const {
    int count = 0;
    for (int i = 0; i < document()->characterCount() - 1; ++i) count += chipAt(i) ? 1 : 0;
    return count;
}

std::optional<int> NameShiftPatternField::selectedChip() const {
    const QTextCursor cursor = textCursor();
    if (cursor.selectionEnd() - cursor.selectionStart() != 1 || !chipAt(cursor.selectionStart())) return std::nullopt;
    return cursor.selectionStart();
}

// Reloading gives the chips new titles for the date. It also empties the undo history, as any load
// does.
void NameShiftPatternField::setDate(std::chrono::system_clock::time_point date) {
    date_ = date;
    load(currentPattern());
}

void NameShiftPatternField::handleChange() {
    if (loading_) return;
    // Must come before the pattern is read, so that what is compared and emitted describes the
    // converted document.
    convertTypedTokens();
    const std::string pattern = currentPattern();
    if (pattern != lastPattern_) {
        // Stored before emitting, so a receiver that causes another change is compared with the
        // new pattern.
        lastPattern_ = pattern;
        Q_EMIT patternChanged(QString::fromStdString(pattern));
    }
    // sizeHint depends on how the contents wrap, so the layout has to ask again after a change.
    updateGeometry();
}

void NameShiftPatternField::convertTypedTokens() {
    // Each pass replaces at most one candidate and starts again, so a refused
    // or unchanged candidate is passed over rather than tried again.
    int search = 0;
    for (;;) {
        // The raw text has one character for each document position, chips included, so indices
        // found here can be used as cursor positions.
        const QString raw = document()->toRawText();
        const int open = raw.indexOf(u'{', search);
        if (open < 0) return;
        const int close = raw.indexOf(u'}', open);
        // An opening brace without a closing one stays plain text until the closing one is typed.
        if (close < 0) return;
        const auto pieces = NameShiftEngine::parsePattern(raw.mid(open, close - open + 1).toStdString());
        using Case = NameShiftEngine::Piece::Case;
        if (pieces.empty() || (pieces.front().kind != Case::token && pieces.front().kind != Case::numbering)) {
            search = close + 1;
            continue;
        }
        // The insertion reports a change of its own; without the flag handleChange would enter
        // this loop again from inside. It is reset only after the edit block has ended, since that
        // is when the change is reported.
        loading_ = true;
        QTextCursor cursor(document());
        // Part of the typing that completed it: one undo step with it.
        cursor.joinPreviousEditBlock();
        cursor.setPosition(open);
        cursor.setPosition(close + 1, QTextCursor::KeepAnchor);
        cursor.insertText(QString(objectCharacter), chipFormat(pieces.front()));
        cursor.endEditBlock();
        loading_ = false;
        // The replacement shortened the text, so later indices are stale. The loop still ends,
        // because a chip holds no brace to be found again.
        search = 0;
    }
}

// Uses only the first piece of `tokenText` and replaces the current selection. The focus moves to
// the field even when nothing is inserted.
void NameShiftPatternField::insertToken(const std::string& tokenText) {
    const auto pieces = NameShiftEngine::parsePattern(tokenText);
    setFocus(Qt::OtherFocusReason);
    // Edits through a QTextCursor are not stopped by the read-only mode, so it has to be checked
    // here; replaceChip and moveChip do likewise.
    if (pieces.empty() || isReadOnly() || !isEnabled()) return;
    QTextCursor cursor = textCursor();
    using Case = NameShiftEngine::Piece::Case;
    const auto& piece = pieces.front();
    if (piece.kind == Case::token || piece.kind == Case::numbering)
        cursor.insertText(QString(objectCharacter), chipFormat(piece));
    else
        cursor.insertText(QString::fromStdString(piece.text), textFormat());
    setTextCursor(cursor);
}

// No piece means removal. The edit block makes taking out the old chip and putting in the new one
// a single undo step.
void NameShiftPatternField::replaceChip(int position, const std::optional<NameShiftEngine::Piece>& piece) {
    if (!chipAt(position) || isReadOnly()) return;
    QTextCursor cursor(document());
    cursor.setPosition(position);
    cursor.setPosition(position + 1, QTextCursor::KeepAnchor);
    cursor.beginEditBlock();
    if (piece)
        cursor.insertText(QString(objectCharacter), chipFormat(*piece));
    else
        cursor.removeSelectedText();
    cursor.endEditBlock();
}

// `to` is a gap between characters, counted before the chip is taken out. Moving the chip at 2 to
// gap 5 removes it and inserts it at 4. Returns false and changes nothing when the move would have
// no effect.
bool NameShiftPatternField::moveChip(int from, int to) {
    const auto piece = chipAt(from);
    const int length = document()->characterCount() - 1;
    const auto destination = moveDestination(from, to, length);
    if (!piece || isReadOnly() || !destination) return false;
    QTextCursor cursor(document());
    // Has to be set before the edit, because the undoCommandAdded handler picks it up while the
    // step is recorded, and cleared afterwards so that later typing stays unnamed.
    pendingUndoName_ = QString::fromStdString(localized("nameShift.pattern.moveToken"));
    cursor.beginEditBlock();
    cursor.setPosition(from);
    cursor.setPosition(from + 1, QTextCursor::KeepAnchor);
    // Taken before the removal, while the chip is still there; the moved chip keeps its exact
    // pattern text and title.
    const QTextCharFormat format = cursor.charFormat();
    cursor.removeSelectedText();
    const int target = *destination;
    cursor.setPosition(target);
    cursor.insertText(QString(objectCharacter), format);
    cursor.endEditBlock();
    pendingUndoName_.clear();
    // Selecting the chip at its new place lets a further key or accessibility action move it on.
    QTextCursor selection(document());
    selection.setPosition(target);
    selection.setPosition(target + 1, QTextCursor::KeepAnchor);
    setTextCursor(selection);
    return true;
}

// Names the step that an undo would take back. After an undo, the names past `steps` remain in the
// list for a redo.
QString NameShiftPatternField::undoActionName() const {
    const int steps = document()->availableUndoSteps();
    if (steps <= 0 || static_cast<std::size_t>(steps) > undoNames_.size()) return {};
    return undoNames_[static_cast<std::size_t>(steps - 1)];
}

// Turns a gap into the position after removal. With length 8 and source 2, gap 6 gives 5 and gap 0
// gives 0; gaps 2 and 3 touch the chip itself and give none.
std::optional<int> NameShiftPatternField::moveDestination(int source, int insertion, int length) {
    if (source < 0 || source >= length || insertion < 0 || insertion > length) return std::nullopt;
    if (insertion == source || insertion == source + 1) return std::nullopt;
    return source < insertion ? insertion - 1 : insertion;
}

// Right asks for the gap two further on, as the next one is the chip's own edge: from 2, gap 4
// lands it at 3. A chip already at the end it is sent to gives false.
bool NameShiftPatternField::moveSelectedChip(ChipStep step) {
    const auto chip = selectedChip();
    if (!chip || isReadOnly()) return false;
    const int length = document()->characterCount() - 1;
    switch (step) {
    // One step jumps over a whole neighbouring chip or character.
    case ChipStep::left: return *chip > 0 && moveChip(*chip, *chip - 1);
    case ChipStep::right: return *chip + 1 < length && moveChip(*chip, *chip + 2);
    case ChipStep::start: return moveChip(*chip, 0);
    case ChipStep::end: return moveChip(*chip, length);
    }
    return false;
}

std::optional<int> NameShiftPatternField::chipIndexAt(QPointF point) const {
    // `point` is in viewport coordinates while hit testing wants document ones. The comparison
    // further down uses `point` itself because cursorRect answers in viewport coordinates.
    const QPointF inDocument = point + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const int position = document()->documentLayout()->hitTest(inDocument, Qt::ExactHit);
    if (position < 0 || !chipAt(position)) return std::nullopt;
    QTextCursor cursor(document());
    cursor.setPosition(position);
    const QRect left = cursorRect(cursor);
    cursor.setPosition(position + 1);
    const QRect right = cursorRect(cursor);
    // Hit testing answers the nearest character; the chip itself must be under the point.
    if (point.x() < left.left() - 1 || (right.top() == left.top() && point.x() > right.left() + 1)) return std::nullopt;
    return position;
}

// Gives the gap nearest to the point, also for a pointer up to 64 beside or 40 above or below the
// viewport, which is first pulled back inside.
std::optional<int> NameShiftPatternField::dropTarget(QPoint point, std::optional<int> previous) const {
    if (document()->isEmpty()) return std::nullopt;
    const QRect reach = viewport()->rect().adjusted(-64, -40, 64, 40);
    if (!reach.contains(point)) return std::nullopt;
    const QRect used = viewport()->rect().adjusted(1, 1, -1, -1);
    auto indexAt = [&](QPoint at) {
        at.setX(std::clamp(at.x(), used.left(), used.right()));
        at.setY(std::clamp(at.y(), used.top(), used.bottom()));
        return cursorForPosition(at).position();
    };
    const int candidate = indexAt(point);
    if (!previous || candidate == *previous) return candidate;
    // Holds on to the previous gap near a boundary so that the bar does not flicker. If gaps
    // change at x = 100 and the previous one is on the left, 102 keeps it, because 99 still
    // answers it; 104 does not.
    for (const QPoint offset : {QPoint(-3, 0), QPoint(3, 0), QPoint(0, -4), QPoint(0, 4)})
        if (indexAt(point + offset) == *previous) return previous;
    return candidate;
}

// Copies chips as their brace text rather than as object characters, so pasting can turn them into
// chips again.
QMimeData* NameShiftPatternField::createMimeDataFromSelection() const {
    const QTextCursor cursor = textCursor();
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(patternText(cursor.selectionStart(), cursor.selectionEnd())));
    return data;
}

bool NameShiftPatternField::canInsertFromMimeData(const QMimeData* source) const { return source->hasText(); }

void NameShiftPatternField::insertFromMimeData(const QMimeData* source) {
    if (!source->hasText()) {
        QApplication::beep();
        return;
    }
    // The field holds a single paragraph, so line breaks become one space and empty lines vanish:
    // "a\r\n\r\nb" gives "a b". Tokens in the pasted text are converted by handleChange.
    QStringList lines = source->text().split(QRegularExpression("[\\r\\n\\x{2028}\\x{2029}]"), Qt::SkipEmptyParts);
    QTextCursor cursor = textCursor();
    cursor.beginEditBlock();
    cursor.insertText(lines.join(u' '), textFormat());
    cursor.endEditBlock();
    setTextCursor(cursor);
}

void NameShiftPatternField::keyPressEvent(QKeyEvent* event) {
    // The mask leaves out the keypad modifier, which some platforms add to arrow keys and which
    // would defeat the exact comparisons below.
    const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    switch (event->key()) {
    case Qt::Key_Return:
    // Selects the whole pattern and returns, so the key does not start a new paragraph.
    case Qt::Key_Enter: selectAll(); return;
    case Qt::Key_Space:
        // Without this the space would be typed over the selected chip.
        if (const auto chip = selectedChip(); chip && modifiers == Qt::NoModifier) {
            Q_EMIT chipActivated(*chip);
            return;
        }
        break;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (modifiers == (Qt::ControlModifier | Qt::AltModifier)) {
            const ChipStep step = event->key() == Qt::Key_Left    ? ChipStep::left
                                  : event->key() == Qt::Key_Right ? ChipStep::right
                                  : event->key() == Qt::Key_Up    ? ChipStep::start
                                                                  : ChipStep::end;
            // A chip that cannot move leaves the key to the text.
            if (moveSelectedChip(step)) return;
        }
        break;
    default: break;
    }
    QTextEdit::keyPressEvent(event);
}

// A press on a chip selects it and waits: mouseMoveEvent may turn it into a drag,
// mouseReleaseEvent into an activation. The base class does not see the press, or it would begin
// its own text selection.
void NameShiftPatternField::mousePressEvent(QMouseEvent* event) {
    const auto chip = event->button() == Qt::LeftButton && !isReadOnly() ? chipIndexAt(event->position())
                                                                          : std::nullopt;
    if (!chip) {
        dragState_ = DragState::idle;
        QTextEdit::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    QTextCursor cursor(document());
    cursor.setPosition(*chip);
    cursor.setPosition(*chip + 1, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    dragState_ = DragState::pressed;
    pressIndex_ = *chip;
    pressPoint_ = event->position().toPoint();
    event->accept();
}

void NameShiftPatternField::mouseMoveEvent(QMouseEvent* event) {
    const auto chip = isReadOnly() ? std::nullopt : chipIndexAt(event->position());
    setHoveredChip(chip);
    viewport()->setCursor(chip ? Qt::OpenHandCursor : Qt::IBeamCursor);
    if (dragState_ != DragState::pressed) {
        QTextEdit::mouseMoveEvent(event);
        return;
    }
    // A move of less than 3 still counts as a click. While the state is pressed, the base class
    // gets no moves.
    if (QLineF(pressPoint_, event->position()).length() >= 3) beginChipDrag();
}

void NameShiftPatternField::mouseReleaseEvent(QMouseEvent* event) {
    if (dragState_ == DragState::pressed) {
        // Reset before the signal, because the receiver opens a popup and must find the press
        // finished.
        dragState_ = DragState::idle;
        Q_EMIT chipActivated(pressIndex_);
        return;
    }
    QTextEdit::mouseReleaseEvent(event);
}

void NameShiftPatternField::leaveEvent(QEvent* event) {
    setHoveredChip(std::nullopt);
    QTextEdit::leaveEvent(event);
}

void NameShiftPatternField::setHoveredChip(std::optional<int> index) {
    // Moves arrive in quick succession; repainting only on a change keeps them cheap.
    if (index == hoveredChip_) return;
    hoveredChip_ = index;
    viewport()->update();
}

// Runs the whole drag and returns when it is over. Meanwhile the drag events of this same field
// fill dragTarget_.
void NameShiftPatternField::beginChipDrag() {
    const int source = pressIndex_;
    const auto piece = chipAt(source);
    if (!piece) {
        dragState_ = DragState::idle;
        return;
    }
    auto* data = new QMimeData;
    data->setData(chipMimeType, QByteArray::fromStdString(piece->patternText()));
    QDrag drag(this);
    drag.setMimeData(data);
    QTextCursor cursor(document());
    cursor.setPosition(source);
    const QRect at = cursorRect(cursor);
    const QSizeF size = renderer_->intrinsicSize(document(), source + 1, chipFormat(*piece));
    // A margin of 8 on each side leaves room for the shadow, which lies 2 below the chip. The size
    // is scaled by the pixel ratio to stay sharp on dense screens.
    QPixmap image((size.toSize() + QSize(16, 16)) * devicePixelRatioF());
    image.setDevicePixelRatio(devicePixelRatioF());
    image.fill(Qt::transparent);
    {
        // The painter lives in its own block so that it has finished with the image before the
        // drag takes it.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor shadow(0, 0, 0);
        shadow.setAlphaF(0.22f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(shadow);
        painter.drawRoundedRect(QRectF(QPointF(8, 10), size), 5, 5);
        renderer_->drawObject(&painter, QRectF(QPointF(8, 8), size), document(), source, chipFormat(*piece));
    }
    drag.setPixmap(image);
    // Keeps the chip under the pointer where it was grabbed: pressed at (50, 12) with the chip's
    // corner at (40, 6), the hot spot is (18, 14) including the margin.
    drag.setHotSpot(pressPoint_ - at.topLeft() + QPoint(8, 8));

    // From here isChipDrag accepts the events, so the state must be set before the drag runs.
    dragState_ = DragState::dragging;
    draggedChip_ = source;
    dragTarget_.reset();
    viewport()->update();
    const Qt::DropAction result = dragRunner() ? dragRunner()(drag) : drag.exec(Qt::MoveAction);
    // Copied so that the drag state can be cleared before moveChip changes the document; the old
    // target would otherwise still be painted as a bar.
    const auto target = dragTarget_;
    dragState_ = DragState::idle;
    draggedChip_.reset();
    dragTarget_.reset();
    // Only a drop onto the field moves; a cancelled drag or one that left it moves nothing.
    if (result == Qt::MoveAction && target) moveChip(source, *target);
    viewport()->update();
}

// True only for a drag that began in this field. A chip from another field has the format too, but
// this field is not dragging then; the handlers below ignore it and leave other drags to
// QTextEdit.
bool NameShiftPatternField::isChipDrag(const QMimeData* data) const {
    return dragState_ == DragState::dragging && data && data->hasFormat(chipMimeType);
}

void NameShiftPatternField::dragEnterEvent(QDragEnterEvent* event) {
    if (!isChipDrag(event->mimeData())) {
        if (event->mimeData()->hasFormat(chipMimeType)) return event->ignore();
        return QTextEdit::dragEnterEvent(event);
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

void NameShiftPatternField::dragMoveEvent(QDragMoveEvent* event) {
    if (!isChipDrag(event->mimeData())) {
        if (event->mimeData()->hasFormat(chipMimeType)) return event->ignore();
        return QTextEdit::dragMoveEvent(event);
    }
    // The last target goes back in as `previous`, which is what steadies the choice between
    // neighbouring gaps.
    dragTarget_ = dropTarget(event->position().toPoint(), dragTarget_);
    const bool moves = dragTarget_ && moveDestination(pressIndex_, *dragTarget_, document()->characterCount() - 1);
    // A gap beside the chip itself would move nothing, so no bar is shown there. The event is
    // accepted all the same.
    if (!moves) dragTarget_.reset();
    event->setDropAction(Qt::MoveAction);
    event->accept();
    viewport()->update();
}

void NameShiftPatternField::dragLeaveEvent(QDragLeaveEvent* event) {
    if (dragState_ == DragState::dragging) {
        // Without a target, beginChipDrag moves nothing should the drag end outside the field.
        dragTarget_.reset();
        viewport()->update();
        return;
    }
    QTextEdit::dragLeaveEvent(event);
}

// Only records the target. The document changes in beginChipDrag after the drag has returned, not
// while it is still running.
void NameShiftPatternField::dropEvent(QDropEvent* event) {
    if (!isChipDrag(event->mimeData())) {
        if (event->mimeData()->hasFormat(chipMimeType)) return event->ignore();
        return QTextEdit::dropEvent(event);
    }
    dragTarget_ = dropTarget(event->position().toPoint(), dragTarget_);
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

void NameShiftPatternField::paintEvent(QPaintEvent* event) {
    // The text is painted first, so the bar lies on top of it.
    QTextEdit::paintEvent(event);
    if (!dragTarget_) return;
    // The insertion indicator: a 2-point bar where the chip will land.
    QTextCursor cursor(document());
    cursor.setPosition(*dragTarget_);
    const QRect caret = cursorRect(cursor);
    QPainter painter(viewport());
    painter.fillRect(QRect(caret.left() - 1, caret.top(), 2, caret.height()), palette().color(QPalette::Highlight));
}

void NameShiftPatternField::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    if (event->type() != QEvent::EnabledChange) return;
    // Read-only follows the enabled state, so a mode set separately lasts only until that state
    // next changes.
    setReadOnly(!isEnabled());
    if (isEnabled()) {
        // Removing the effect also deletes it, since the widget owns the effect it was given.
        setGraphicsEffect(nullptr);
    } else {
        auto* faded = new QGraphicsOpacityEffect(this);
        faded->setOpacity(0.5);
        setGraphicsEffect(faded);
    }
}

QSize NameShiftPatternField::sizeHint() const {
    const int width = this->width() > 0 ? this->width() : 200;
    // Measured on a copy, because setting the text width on the live document would lay out the
    // visible text anew.
    QTextDocument* copy = document()->clone();
    copy->documentLayout()->registerHandler(chipObjectType, renderer_);
    // The 4 here and in the height are the viewport margins, 2 on either side.
    copy->setTextWidth(std::max(width - 4, 1));
    const double height = copy->size().height() + 4;
    delete copy;
    // Kept between the two limits: a total of 21.2 gives 22, 44.3 gives 45, and 104 gives 66.
    return {width, height <= shortestHeight ? shortestHeight
                                           : static_cast<int>(std::ceil(std::min<double>(height, tallestHeight)))};
}

QSize NameShiftPatternField::minimumSizeHint() const { return {0, shortestHeight}; }

}  // namespace tarvello

