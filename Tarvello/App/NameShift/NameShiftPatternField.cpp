#include "Tarvello/App/NameShift/NameShiftPatternField.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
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
#include <cmath>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftChipTitle.h"
#include "Tarvello/App/NameShift/NameShiftTokenSettings.h"

namespace tarvello {

namespace {

constexpr int piecePatternProperty = QTextFormat::UserProperty + 41;
constexpr int pieceTitleProperty = QTextFormat::UserProperty + 42;
constexpr QChar objectCharacter(0xFFFC);
constexpr int shortestHeight = 22;
constexpr int tallestHeight = 66;

QFont chipFont() {
    QFont font;
    font.setPointSizeF(11);
    font.setWeight(QFont::Medium);
    return font;
}

bool isDark(const QPalette& palette) { return palette.color(QPalette::Base).lightness() < 128; }

}  // namespace

NameShiftChipRenderer::NameShiftChipRenderer(NameShiftPatternField* field) : QObject(field), field_(field) {}

QSizeF NameShiftChipRenderer::intrinsicSize(QTextDocument*, int, const QTextFormat& format) {
    const QFontMetricsF metrics(chipFont());
    return {std::ceil(metrics.horizontalAdvance(format.stringProperty(pieceTitleProperty))) + 12, 17};
}

void NameShiftChipRenderer::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int position,
                                       const QTextFormat& format) {
    const QTextCursor cursor = field_->textCursor();
    const bool selected = cursor.hasSelection() && position >= cursor.selectionStart() && position < cursor.selectionEnd();
    const QColor fill(89, 105, 178);
    const QColor title = isDark(field_->palette()) ? QColor(163, 170, 217) : QColor(89, 105, 178);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF chip = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QColor translucent = fill;
    translucent.setAlphaF(selected ? 0.28f : 0.12f);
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
    document()->documentLayout()->registerHandler(chipObjectType, renderer_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(document(), &QTextDocument::contentsChanged, this, &NameShiftPatternField::handleChange);
    connect(this, &NameShiftPatternField::chipActivated, this, &NameShiftPatternField::openTokenSettings);
}

NameShiftTokenSettingsView* NameShiftPatternField::openTokenSettings(int position) {
    const auto piece = chipAt(position);
    if (!piece || isReadOnly()) return nullptr;
    QPointer<NameShiftPatternField> field(this);
    auto* settings = new NameShiftTokenSettingsView(*piece, date_, {}, this);
    QPointer<NameShiftTokenSettingsView> popup(settings);
    settings->setUpdate([field, popup, position](const std::optional<NameShiftEngine::Piece>& replacement) {
        if (!field) return;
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

QTextCharFormat NameShiftPatternField::textFormat() const {
    QTextCharFormat format;
    format.setFont(font());
    return format;
}

QTextCharFormat NameShiftPatternField::chipFormat(const NameShiftEngine::Piece& piece) const {
    QTextCharFormat format = textFormat();
    format.setObjectType(chipObjectType);
    format.setProperty(piecePatternProperty, QString::fromStdString(piece.patternText()));
    format.setProperty(pieceTitleProperty, QString::fromStdString(nameShiftChipTitle(piece, date_)));
    // Keeps the chip's lower edge a little below the text's baseline.
    format.setVerticalAlignment(QTextCharFormat::AlignMiddle);
    return format;
}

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
    lastPattern_ = currentPattern();
    loading_ = false;
}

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
                for (int i = first; i < last; ++i) text += braced;
                continue;
            }
            QString part = fragment.text().mid(first - fragment.position(), last - first);
            part.remove(objectCharacter);
            part.remove(QChar::ParagraphSeparator);
            part.remove(QChar::LineSeparator);
            text += part.toStdString();
        }
    }
    return text;
}

std::string NameShiftPatternField::currentPattern() const { return patternText(0, document()->characterCount()); }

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

void NameShiftPatternField::setDate(std::chrono::system_clock::time_point date) {
    date_ = date;
    load(currentPattern());
}

void NameShiftPatternField::handleChange() {
    if (loading_) return;
    convertTypedTokens();
    const std::string pattern = currentPattern();
    if (pattern != lastPattern_) {
        lastPattern_ = pattern;
        Q_EMIT patternChanged(QString::fromStdString(pattern));
    }
    updateGeometry();
}

void NameShiftPatternField::convertTypedTokens() {
    // Each pass replaces at most one candidate and starts again, so a refused
    // or unchanged candidate is passed over rather than tried again.
    int search = 0;
    for (;;) {
        const QString raw = document()->toRawText();
        const int open = raw.indexOf(u'{', search);
        if (open < 0) return;
        const int close = raw.indexOf(u'}', open);
        if (close < 0) return;
        const auto pieces = NameShiftEngine::parsePattern(raw.mid(open, close - open + 1).toStdString());
        using Case = NameShiftEngine::Piece::Case;
        if (pieces.empty() || (pieces.front().kind != Case::token && pieces.front().kind != Case::numbering)) {
            search = close + 1;
            continue;
        }
        loading_ = true;
        QTextCursor cursor(document());
        // Part of the typing that completed it: one undo step with it.
        cursor.joinPreviousEditBlock();
        cursor.setPosition(open);
        cursor.setPosition(close + 1, QTextCursor::KeepAnchor);
        cursor.insertText(QString(objectCharacter), chipFormat(pieces.front()));
        cursor.endEditBlock();
        loading_ = false;
        search = 0;
    }
}

void NameShiftPatternField::insertToken(const std::string& tokenText) {
    const auto pieces = NameShiftEngine::parsePattern(tokenText);
    setFocus(Qt::OtherFocusReason);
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

bool NameShiftPatternField::moveChip(int from, int to) {
    const auto piece = chipAt(from);
    const int length = document()->characterCount() - 1;
    if (!piece || isReadOnly() || to < 0 || to > length || to == from || to == from + 1) return false;
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.setPosition(from);
    cursor.setPosition(from + 1, QTextCursor::KeepAnchor);
    const QTextCharFormat format = cursor.charFormat();
    cursor.removeSelectedText();
    const int target = to > from ? to - 1 : to;
    cursor.setPosition(target);
    cursor.insertText(QString(objectCharacter), format);
    cursor.endEditBlock();
    QTextCursor selection(document());
    selection.setPosition(target);
    selection.setPosition(target + 1, QTextCursor::KeepAnchor);
    setTextCursor(selection);
    return true;
}

bool NameShiftPatternField::moveSelectedChip(int direction) {
    const auto chip = selectedChip();
    if (!chip) return false;
    // One step jumps over a whole neighbouring chip or character.
    return moveChip(*chip, direction < 0 ? *chip - 1 : *chip + 2);
}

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
    QStringList lines = source->text().split(QRegularExpression("[\\r\\n\\x{2028}\\x{2029}]"), Qt::SkipEmptyParts);
    QTextCursor cursor = textCursor();
    cursor.beginEditBlock();
    cursor.insertText(lines.join(u' '), textFormat());
    cursor.endEditBlock();
    setTextCursor(cursor);
}

void NameShiftPatternField::keyPressEvent(QKeyEvent* event) {
    const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: selectAll(); return;
    case Qt::Key_Space:
        if (const auto chip = selectedChip(); chip && modifiers == Qt::NoModifier) {
            Q_EMIT chipActivated(*chip);
            return;
        }
        break;
    case Qt::Key_Left:
    case Qt::Key_Right:
        if (modifiers == (Qt::ControlModifier | Qt::AltModifier)) {
            moveSelectedChip(event->key() == Qt::Key_Left ? -1 : 1);
            return;
        }
        break;
    default: break;
    }
    QTextEdit::keyPressEvent(event);
}

void NameShiftPatternField::mouseReleaseEvent(QMouseEvent* event) {
    QTextEdit::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || textCursor().hasSelection()) return;
    const int position = document()->documentLayout()->hitTest(event->position(), Qt::ExactHit);
    if (position >= 0 && chipAt(position)) {
        QTextCursor cursor(document());
        cursor.setPosition(position);
        cursor.setPosition(position + 1, QTextCursor::KeepAnchor);
        setTextCursor(cursor);
        Q_EMIT chipActivated(position);
    }
}

void NameShiftPatternField::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    if (event->type() != QEvent::EnabledChange) return;
    setReadOnly(!isEnabled());
    if (isEnabled()) {
        setGraphicsEffect(nullptr);
    } else {
        auto* faded = new QGraphicsOpacityEffect(this);
        faded->setOpacity(0.5);
        setGraphicsEffect(faded);
    }
}

QSize NameShiftPatternField::sizeHint() const {
    const int width = this->width() > 0 ? this->width() : 200;
    QTextDocument* copy = document()->clone();
    copy->documentLayout()->registerHandler(chipObjectType, renderer_);
    copy->setTextWidth(std::max(width - 4, 1));
    const double height = copy->size().height() + 4;
    delete copy;
    return {width, height <= shortestHeight ? shortestHeight
                                           : static_cast<int>(std::ceil(std::min<double>(height, tallestHeight)))};
}

QSize NameShiftPatternField::minimumSizeHint() const { return {0, shortestHeight}; }

}  // namespace tarvello

