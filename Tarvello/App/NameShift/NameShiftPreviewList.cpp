/*
 * Turns preview rows of old and new names into the rows a list shows, then draws them and answers
 * for their size. The model's rows can be computed first and swapped in as one reset; the delegate
 * reads them back for measuring, painting and the selectable label laid over the hovered row.
 * Measuring, painting and the label share the same insets, spacing and fonts, so a change to one
 * must be made in the others or texts overlap and the label no longer covers what is painted. Note
 * heights are cached for one width and one font at a time.
 */
#include "Tarvello/App/NameShift/NameShiftPreviewList.h"

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <filesystem>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/NameShift/NameShiftTexts.h"
#include "Tarvello/NameShift/NameShiftSideBySide.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace tarvello {

namespace {

// Taken off at the left and the right: a 400 pixel wide row leaves 400 - 2 * 16 = 368 pixels for
// names and notes.
constexpr int previewRowInset = 16;
constexpr int previewRowPadding = 8;
constexpr int previewLineSpacing = 2;

// Two points below the list's font, so 13 gives 11. The floor of 1 is needed because Qt refuses a
// point size of zero or less.
QFont previewCaptionFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(std::max(1.0, base.pointSizeF() - 2));
    return font;
}

// Drops only the last extension: "clip.final.mp4" gives "clip.final".
std::string previewStem(const std::string& name) { return std::filesystem::path(name).stem().string(); }

// The returned function keeps its own copy of the font, as it may be called after the caller's
// font is gone. Marked segments are measured demi-bold, the weight the new name's changes are
// drawn in; measured plain, a name full of changes would run past the width it was fitted to.
NameShiftElision::Measure previewMeasure(const QFont& plain) {
    return [plain](const std::vector<NameShiftElision::Segment>& segments) {
        QFont bold = plain;
        bold.setWeight(QFont::DemiBold);
        double width = 0;
        for (const auto& segment : segments)
            width += QFontMetricsF(segment.marked ? bold : plain).horizontalAdvance(QString::fromStdString(segment.text));
        // Rounded up, so a fraction of a pixel is not lost when the total is compared with the
        // room there is.
        return std::ceil(width);
    };
}

// Fits one name into the width for painting and for the selectable label alike, so both shorten it
// by the same rules. A row narrower than its insets gives a negative width, which counts as 0.
NameShiftElision::Fitted previewFitted(const std::string& base, const std::string& extension,
                                       const NameShiftElision::Ranges& marked, double width, bool reveal,
                                       const QFont& font) {
    // Invisible characters are replaced before fitting, because the signs that stand for them take
    // up room of their own.
    const std::string shownBase = reveal ? NameShiftInvisibles::revealed(base) : base;
    const std::string shownExtension = reveal ? NameShiftInvisibles::revealed(extension) : extension;
    return NameShiftElision::fit(shownBase, shownExtension, marked, std::max(0.0, width), previewMeasure(font));
}

// The pointers lead into the row's own notes, so they hold only while that row lives and its notes
// stay unchanged.
std::vector<const NameShiftPreviewRow::Note*> previewNotes(const NameShiftExistingRows::Row& row) {
    std::vector<const NameShiftPreviewRow::Note*> notes;
    for (const auto& note : row.notes) notes.push_back(&note);
    return notes;
}

// Builds the row from one preview entry. The extension comes without its dot and may be empty, in
// which case the whole name counts as the base.
NameShiftExistingRows::Row previewRow(const NameShiftPreviewRow& preview, const std::string& extension,
                                      const std::vector<NameShiftPreviewRow::Note>& shownOnce) {
    NameShiftExistingRows::Row row;
    row.currentName = preview.original;
    row.newName = preview.result;
    // Cuts by length alone, so the name is taken to end in a dot and the extension. With "mp4",
    // "clip.mp4" has 8 characters, more than 4, and splits into "clip" and "mp4"; ".mp4" has just
    // 4 and stays whole, so the base is never empty through the cut.
    auto split = [&](const std::string& name) -> std::pair<std::string, std::string> {
        if (extension.empty() || name.size() <= extension.size() + 1) return {name, {}};
        return {name.substr(0, name.size() - extension.size() - 1), extension};
    };
    std::tie(row.currentBase, row.currentExtension) = split(row.currentName);
    std::tie(row.newBase, row.newExtension) = split(row.newName);
    // The marks count from the start of the whole name, extension included, so they are checked
    // against the full name and not against the base.
    row.removed = NameShiftPreviewRowTexts::fittingMarks(preview.removed, preview.original);
    row.changed = NameShiftPreviewRowTexts::fittingMarks(preview.changed, preview.result);
    for (const auto& note : preview.notes)
        if (std::find(shownOnce.begin(), shownOnce.end(), note) == shownOnce.end()) row.notes.push_back(note);
    // An exact comparison: a change of case alone counts as a rename too.
    row.renames = preview.result != preview.original;
    return row;
}

}  // namespace

// ---- Texts

namespace NameShiftPreviewRowTexts {

// The current name's remarks come first. Each one is led by its column's title, since both names
// may carry the same remark.
std::vector<std::string> invisibleRemarks(const NameShiftExistingRows::Row& row, bool showsInvisibles) {
    std::vector<std::string> remarks;
    if (!showsInvisibles) return remarks;
    for (const auto& remark : NameShiftInvisibles::notes(previewStem(row.currentName)))
        remarks.push_back(localized("nameShift.column.current") + ": " + remark);
    // An unchanged name would only repeat the remarks already given for the current one.
    if (row.newName != row.currentName)
        for (const auto& remark : NameShiftInvisibles::notes(previewStem(row.newName)))
            remarks.push_back(localized("nameShift.column.new") + ": " + remark);
    return remarks;
}

std::string tooltip(const NameShiftExistingRows::Row& row, bool showsInvisibles) {
    std::string text = row.newName;
    for (const auto& remark : invisibleRemarks(row, showsInvisibles)) text += "\n" + remark;
    return text;
}

std::string accessibilityText(const NameShiftExistingRows::Row& row, bool showsInvisibles) {
    std::string text = row.currentName + ". " + row.newName;
    for (const auto& remark : invisibleRemarks(row, showsInvisibles)) text += ". " + remark;
    return text;
}

// Ends are compared in characters, not bytes, and an end equal to the count still fits. For a name
// of 5 characters, a mark from 3 to 5 stays and one from 4 to 6 goes.
NameShiftElision::Ranges fittingMarks(const NameShiftElision::Ranges& marks, const std::string& name) {
    NameShiftElision::Ranges fitting;
    std::optional<std::size_t> count;
    for (const auto& mark : marks) {
        // Counted at the first mark and then kept, so a name without marks costs no count.
        if (!count) count = NameShiftText::characterCount(name);
        if (mark.second <= *count) fitting.push_back(mark);
    }
    return fitting;
}

}  // namespace NameShiftPreviewRowTexts

// ---- Model

std::vector<NameShiftExistingRows::Row> NameShiftPreviewRowsModel::shownRows(
    const std::vector<NameShiftPreviewRow>& rows, const NameShiftPreviewPlan* plan,
    const std::vector<NameShiftPreviewRow::Note>& shownOnce) {
    // Sized up front so that each call below writes its own slot; the result keeps the order of
    // the rows whatever order the calls run in.
    std::vector<NameShiftExistingRows::Row> shown(rows.size());
    NameShiftSideBySide::forEach(rows.size(), [&](std::size_t at) {
        // The id is the position of the row's output in the plan. A negative id would turn into a
        // huge index here and fail the range test, which leaves the extension empty just as a null
        // plan does.
        const auto index = static_cast<std::size_t>(rows[at].id);
        const std::string extension = plan && index < plan->outputs.size() ? plan->outputs[index].fileExtension : "";
        shown[at] = previewRow(rows[at], extension, shownOnce);
    });
    return shown;
}

// The reset makes every persistent index invalid and has an attached view drop its open editors,
// so the delegate's open row ends with it. Call it on the thread the views live on; only the
// computing of the rows may happen elsewhere.
void NameShiftPreviewRowsModel::replaceRows(std::vector<NameShiftExistingRows::Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void NameShiftPreviewRowsModel::update(const std::vector<NameShiftPreviewRow>& rows, const NameShiftPreviewPlan* plan,
                                       const std::vector<NameShiftPreviewRow::Note>& shownOnce) {
    replaceRows(shownRows(rows, plan, shownOnce));
}

QVariant NameShiftPreviewRowsModel::data(const QModelIndex& index, int role) const {
    // Tested before the row is fetched, so an index past the end yields an empty value.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& row = rowAt(index.row());
    // Only the two spoken or hovering texts are worked out here, on demand; other roles fall
    // through to the base model.
    switch (role) {
    case Qt::ToolTipRole: return QString::fromStdString(NameShiftPreviewRowTexts::tooltip(row, showsInvisibles_));
    case Qt::AccessibleTextRole:
        return QString::fromStdString(NameShiftPreviewRowTexts::accessibilityText(row, showsInvisibles_));
    default: return NameShiftRowsModel::data(index, role);
    }
}

// ---- Delegate

NameShiftPreviewRowDelegate::NameShiftPreviewRowDelegate(QListView* list) : QStyledItemDelegate(list), list_(list) {
    // Without tracking, the list would report entered rows only while a mouse button is held, and
    // the selectable copy would not follow the pointer.
    list->setMouseTracking(true);
    // Remembered before the filter is installed, because the filter compares against it.
    viewport_ = list->viewport();
    viewport_->installEventFilter(this);
    connect(list, &QAbstractItemView::entered, this, [this](const QModelIndex& index) {
        // A selection being made or made stays where it is.
        if (QApplication::mouseButtons() != Qt::NoButton) return;
        if (QLabel* open = selectableText(); open && open->hasSelectedText()) return;
        showSelectableText(index);
    });
}

// The view also sends the events of its open editors through this filter, hence the test for the
// viewport. Nothing is swallowed: the base class sees each event afterwards and handles those of
// the editors.
bool NameShiftPreviewRowDelegate::eventFilter(QObject* watched, QEvent* event) {
    // A new width wraps the notes anew: the rows are measured again.
    if (event->type() == QEvent::Resize && watched == viewport_ && list_->model() &&
        list_->model()->rowCount() > 0) {
        auto* resize = static_cast<QResizeEvent*>(event);
        // One signal is enough for the whole list, as the view answers it by laying out all items.
        // A change of height alone wraps nothing and is passed over.
        if (resize->size().width() != resize->oldSize().width()) Q_EMIT sizeHintChanged(list_->model()->index(0, 0));
    }
    return QStyledItemDelegate::eventFilter(watched, event);
}

// Adds the spacing and the wrapped height of each note: two notes of 14 pixels give 2 + 14 + 2 +
// 14 = 32. The cache does not know its font, so sizeHint must clear it on a font change before
// calling this.
int NameShiftPreviewRowDelegate::notesHeight(const NameShiftExistingRows::Row& row, const QFont& font, int width) const {
    if (row.notes.empty()) return 0;
    // Heights measured for another width are worthless, since the text may break into a different
    // number of lines.
    if (width != measuredWidth_) {
        measuredWidth_ = width;
        noteHeights_.clear();
    }
    const QFontMetrics metrics(previewCaptionFont(font));
    int height = 0;
    for (const auto* note : previewNotes(row)) {
        const QString text = QString::fromStdString(NameShiftTexts::noteText(*note));
        // The text itself is the key, so rows with the same note share one measurement. The
        // rectangle's 100000 pixels of height mean no limit; only the width makes the text wrap.
        auto found = noteHeights_.find(text);
        if (found == noteHeights_.end())
            found = noteHeights_.insert(text, metrics.boundingRect(QRect(0, 0, std::max(1, width), 100000),
                                                                  Qt::TextWordWrap, text).height());
        height += previewLineSpacing + *found;
    }
    return height;
}

// Height is the padding twice, the two name lines and the notes. With lines of 14 and 16 pixels
// and no notes that is 16 + 14 + 2 + 16 = 48. It has to match the steps paint takes downwards.
QSize NameShiftPreviewRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = static_cast<const NameShiftRowsModel*>(index.model());
    const auto& row = model->rowAt(index.row());
    // Taken from the viewport, so the rows always fill the list and the notes wrap at its present
    // width.
    const int width = list_->viewport()->width();
    // Asked once per row after every keystroke: the fonts are measured once.
    if (!namesHeight_ || measuredFont_ != option.font) {
        measuredFont_ = option.font;
        namesHeight_ = QFontMetrics(previewCaptionFont(option.font)).height() + previewLineSpacing +
                       QFontMetrics(option.font).height();
        noteHeights_.clear();
    }
    const int names = *namesHeight_;
    return {width, 2 * previewRowPadding + names + notesHeight(row, option.font, width - 2 * previewRowInset)};
}

// Works down from the top padding: current name, new name, notes. The row type is cast without a
// check, so this delegate belongs only on lists whose model is a NameShiftRowsModel.
void NameShiftPreviewRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
    const auto* model = static_cast<const NameShiftRowsModel*>(index.model());
    const auto& row = model->rowAt(index.row());
    const bool reveal = model->showsInvisibles();
    // The view hands the same painter to the next row, so font, pen and hints are put back at the
    // end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QColor ink = DesignSystem::ink().current();
    const QColor secondary = DesignSystem::secondaryInk().current();
    const QColor caution = DesignSystem::amber().current();
    const QColor accent = DesignSystem::accent().current();
    const QFont body = option.font;
    const QFont caption = previewCaptionFont(body);
    const QFontMetricsF bodyMetrics(body), captionMetrics(caption);
    const double left = option.rect.left() + previewRowInset;
    const double width = option.rect.width() - 2 * previewRowInset;

    // Draws one name segment by segment on a given baseline. Marks are either struck through in
    // the line's own colour or set demi-bold in the accent, never both.
    auto draw = [&](const NameShiftElision::Fitted& fitted, double baseline, const QFont& plain, const QColor& colour,
                    bool strike) {
        double x = left;
        for (const auto& segment : NameShiftElision::segments(fitted.text, fitted.marked)) {
            QFont font = plain;
            QColor shade = colour;
            if (segment.marked && strike) font.setStrikeOut(true);
            if (segment.marked && !strike) {
                font.setWeight(QFont::DemiBold);
                shade = accent;
            }
            painter->setFont(font);
            painter->setPen(shade);
            const QString part = QString::fromStdString(segment.text);
            painter->drawText(QPointF(x, baseline), part);
            // Advances by the width in the font just used; with the plain font's width, the text
            // after a bold segment would overlap it.
            x += QFontMetricsF(font).horizontalAdvance(part);
        }
    };
    double top = option.rect.top() + previewRowPadding;
    draw(previewFitted(row.currentBase, row.currentExtension, row.removed, width, reveal, caption),
         top + captionMetrics.ascent(), caption, secondary, true);
    // The same caption height and spacing that sizeHint counts for the first line.
    top += captionMetrics.height() + previewLineSpacing;
    draw(previewFitted(row.newBase, row.newExtension, row.changed, width, reveal, body), top + bodyMetrics.ascent(), body,
         ink, false);
    top += bodyMetrics.height();
    // Set before the loop because the painter measures the notes below with its current font.
    painter->setFont(caption);
    for (const auto* note : previewNotes(row)) {
        const QString text = QString::fromStdString(NameShiftTexts::noteText(*note));
        const QRectF area(left, top + previewLineSpacing, width, 100000);
        // The area is practically endless in height, so the height really used is asked for and
        // moves the next note down.
        const QRectF used = painter->boundingRect(area, Qt::TextWordWrap, text);
        painter->setPen(NameShiftExistingRows::isProblem(*note) ? caution : secondary);
        painter->drawText(area, Qt::TextWordWrap, text);
        top += previewLineSpacing + used.height();
    }
    // Rows are parted by a hairline; the last row has none below it.
    if (index.row() + 1 < model->rowCount())
        painter->fillRect(QRectF(option.rect.left() + previewRowInset, option.rect.bottom() + 0.5,
                                 option.rect.width() - previewRowInset, 0.5),
                          resolve(DesignSystem::hairline(), list_));
    painter->restore();
}

// Mirrors paint in HTML. Invisible characters are left as they are, since this text is meant to be
// selected and copied.
QString NameShiftPreviewRowDelegate::richText(const NameShiftExistingRows::Row& row, double width, const QFont& font) {
    const QFont caption = previewCaptionFont(font);
    const QString secondary = DesignSystem::secondaryInk().current().name();
    const QString accent = DesignSystem::accent().current().name();
    const QString caution = DesignSystem::amber().current().name();
    auto line = [](const NameShiftElision::Fitted& fitted, const QString& open, const QString& close) {
        QString html;
        for (const auto& segment : NameShiftElision::segments(fitted.text, fitted.marked)) {
            // Escaped piece by piece before the tags go around it, so a name with < or & shows as
            // written and cannot break the markup.
            const QString part = QString::fromStdString(segment.text).toHtmlEscaped();
            html += segment.marked ? open + part + close : part;
        }
        return html;
    };
    // The name goes in with the last arg call, so a "%1" inside a file name is not taken for a
    // placeholder. "white-space:pre" keeps runs of spaces and stops the fitted name from wrapping.
    QString html = QStringLiteral("<div style=\"white-space:pre; font-size:%1pt; color:%2\">%3</div>")
                       .arg(caption.pointSizeF())
                       .arg(secondary,
                            line(previewFitted(row.currentBase, row.currentExtension, row.removed, width, false, caption),
                                 QStringLiteral("<s>"), QStringLiteral("</s>")));
    html += QStringLiteral("<div style=\"white-space:pre; margin-top:%1px\">%2</div>")
                .arg(previewLineSpacing)
                .arg(line(previewFitted(row.newBase, row.newExtension, row.changed, width, false, font),
                          QStringLiteral("<span style=\"font-weight:600; color:%1\">").arg(accent),
                          QStringLiteral("</span>")));
    // Notes have no "pre" and so wrap, as they do in paint. Colour and text are filled in by one
    // call for the same reason as above.
    for (const auto* note : previewNotes(row))
        html += QStringLiteral("<div style=\"margin-top:%1px; font-size:%2pt; color:%3\">%4</div>")
                    .arg(previewLineSpacing)
                    .arg(caption.pointSizeF())
                    .arg(NameShiftExistingRows::isProblem(*note) ? caution : secondary,
                         QString::fromStdString(NameShiftTexts::noteText(*note)).toHtmlEscaped());
    return html;
}

// The view asks for this when a persistent editor is opened and owns the label from then on.
// Nothing is written back to the model.
QWidget* NameShiftPreviewRowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                                   const QModelIndex&) const {
    auto* label = new QLabel(parent);
    label->setObjectName("nameShift.preview.rowText");
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The same insets as in paint, so the copy's text lies where the painted text was.
    label->setContentsMargins(previewRowInset, previewRowPadding, previewRowInset, previewRowPadding);
    // The row's own menu, not the label's.
    label->setContextMenuPolicy(Qt::NoContextMenu);
    // The label must be opaque in the list's own background colour, or the painted row would show
    // through behind its text.
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, list_->viewport()->palette().color(list_->viewport()->backgroundRole()));
    palette.setColor(QPalette::WindowText, DesignSystem::ink().current());
    label->setPalette(palette);
    return label;
}

void NameShiftPreviewRowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* label = static_cast<QLabel*>(editor);
    const auto* model = static_cast<const NameShiftRowsModel*>(index.model());
    // The width is worked out as in paint, so names are shortened for the same room.
    label->setText(richText(model->rowAt(index.row()), list_->viewport()->width() - 2 * previewRowInset, label->font()));
    // The label covers the row and takes the pointer, so it has to offer the row's tooltip and
    // accessible text itself.
    label->setToolTip(index.data(Qt::ToolTipRole).toString());
    label->setAccessibleName(index.data(Qt::AccessibleTextRole).toString());
}

void NameShiftPreviewRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                       const QModelIndex&) const {
    // The hairline below stays visible.
    editor->setGeometry(option.rect.adjusted(0, 0, 0, -1));
}

// Keeps at most one row open. Entering the open row again changes nothing, so its label is not
// built anew; an invalid index only closes what is open.
void NameShiftPreviewRowDelegate::showSelectableText(const QModelIndex& index) {
    const auto* model = static_cast<const NameShiftRowsModel*>(list_->model());
    if (open_.isValid() && open_ == index) return;
    closeSelectableText();
    // With invisibles shown the marks stand in for characters, so nothing is selectable.
    if (!index.isValid() || model->showsInvisibles()) return;
    // A persistent index follows its row when others are inserted or removed, and turns invalid
    // when the row goes or the model resets.
    open_ = index;
    list_->openPersistentEditor(index);
}

// After a reset the index is already invalid and the view has dropped the label, so only the index
// is cleared.
void NameShiftPreviewRowDelegate::closeSelectableText() {
    if (open_.isValid()) list_->closePersistentEditor(open_);
    open_ = QPersistentModelIndex();
}

QLabel* NameShiftPreviewRowDelegate::selectableText() const {
    if (!open_.isValid()) return nullptr;
    return qobject_cast<QLabel*>(list_->indexWidget(open_));
}

}  // namespace tarvello
