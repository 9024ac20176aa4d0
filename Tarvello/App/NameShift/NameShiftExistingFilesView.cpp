/*
 * Shows the files to be renamed, old name beside new, with dropping, choosing, selecting,
 * previewing and undoing. The view holds no file list of its own: refresh() rebuilds the model
 * from files_ and the plans given to setPlans(), then restores the selection by id and updates
 * pages, header and preview. The delegate paints each row from the model's prepared data. Clicks
 * and the keyboard callbacks of quickLook_ move anchor_ and lead_, and syncQuickLook() hands the
 * same rows to the preview. Model rows and files_.candidates() must stay in the same order, since
 * row numbers serve as preview positions.
 */
#include "Tarvello/App/NameShift/NameShiftExistingFilesView.h"

#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/NameShift/NameShiftDroppedItems.h"
#include "Tarvello/App/NameShift/NameShiftTexts.h"
#include "Tarvello/App/Primitives/FileManagerReveal.h"

namespace tarvello {

namespace {


// Two points below the base, so 13 becomes 11. The floor of 1 matters because Qt does not accept a
// point size of zero or less.
QFont captionFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(std::max(1.0, base.pointSizeF() - 2));
    return font;
}

// Labels draw with WindowText and buttons with ButtonText; setting both lets one helper serve
// either.
void setColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

// An underlined text button, as the drop zone offers to choose files.
QPushButton* chooseLink(QWidget* parent, const QFont& font) {
    auto* link = new QPushButton(uiText("nameShift.drop.choose"), parent);
    link->setObjectName("nameShift.drop.choose");
    link->setAccessibleName(uiText("nameShift.drop.choose.a11y"));
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setFont(font);
    link->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; } QPushButton:hover { text-decoration: underline; }"));
    setColour(link, DesignSystem::mutedInk().current());
    return link;
}

// The dashed outline of the drop zone and the footer.
class DashedPanel : public QWidget {
public:
    DashedPanel(QWidget* parent, int inset, double width) : QWidget(parent), inset_(inset), width_(width) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor ink = DesignSystem::mutedInk().current();
        ink.setAlphaF(0.35f);
        QPen pen(ink, width_);
        // Qt counts dashes in pen widths, so dividing by the width gives dashes of 6 and gaps of 5
        // at any thickness. At a width of 1.5 the pattern is 4 and about 3.33.
        pen.setDashPattern({6 / width_, 5 / width_});
        painter.setPen(pen);
        // A stroke is centred on its path; moving the path in by half the width keeps the whole
        // line inside the widget even with an inset of 0.
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset_ + width_ / 2, inset_ + width_ / 2, -inset_ - width_ / 2,
                                                        -inset_ - width_ / 2),
                                8, 8);
    }

private:
    int inset_;
    double width_;
};

// Draws a name piece by piece from the baseline point `at`. Marked pieces are struck out in the
// same colour for an old name, or set heavier in `markColour` for a new one.
void drawSegments(QPainter* painter, QPointF at, const NameShiftElision::Fitted& fitted, const QFont& plain,
                  const QColor& colour, bool strike, const QColor& markColour) {
    for (const auto& segment : NameShiftElision::segments(fitted.text, fitted.marked)) {
        QFont font = plain;
        QColor ink = colour;
        if (segment.marked) {
            if (strike) {
                font.setStrikeOut(true);
            } else {
                font.setWeight(QFont::DemiBold);
                ink = markColour;
            }
        }
        painter->setFont(font);
        painter->setPen(ink);
        const QString part = QString::fromStdString(segment.text);
        painter->drawText(at, part);
        // Advances by the width in the piece's own font, since the heavier weight runs wider than
        // the plain one.
        at.rx() += QFontMetricsF(font).horizontalAdvance(part);
    }
}

// The name as it is to be drawn, with its marked ranges: invisible characters are revealed first,
// so that the fitting measures what will really appear.
NameShiftElision::Fitted fitted(const std::string& base, const std::string& extension,
                                const NameShiftElision::Ranges& marked, double width, bool reveal) {
    const std::string shownBase = reveal ? NameShiftInvisibles::revealed(base) : base;
    const std::string shownExtension = reveal ? NameShiftInvisibles::revealed(extension) : extension;
    if (width > 0)
        return NameShiftElision::fit(shownBase, shownExtension, marked, width, NameShiftElision::segmentWidth);
    // Without a positive width nothing is shortened. The dot is added only with an extension, so
    // "notes" does not become "notes.".
    return {shownExtension.empty() ? shownBase : shownBase + "." + shownExtension, marked};
}

}  // namespace

// ---- Model

QHBoxLayout* addNameShiftListHeader(QWidget* panel, QVBoxLayout* column) {
    // The row is returned so that the caller can append its own widgets; they land at the right
    // edge because of the stretch after the title. The header widget itself is reached through the
    // row's parentWidget().
    auto* header = new QWidget(panel);
    header->setFixedHeight(44);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(8);
    auto* title = new QLabel(uiText("nameShift.preview.title"), header);
    QFont headline = panel->font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    row->addWidget(title);
    row->addStretch();
    column->addWidget(header);
    return row;
}

// Rebuilds all rows from the candidates, in their order. The three vectors are filled in one loop
// so that one row number addresses the row, its id and its file alike.
void NameShiftExistingFilesModel::update(const NameShiftExistingFiles& files,
                                         const std::vector<NameShiftRenamePlan>& plans) {
    std::map<std::string, const NameShiftRenamePlan*> byID;
    // emplace keeps the first plan if an id occurs twice. The pointers refer to `plans` and are
    // used only within this call.
    for (const auto& plan : plans) byID.emplace(plan.id, &plan);
    // The reset brackets every change of the vectors, because attached views must not read rows in
    // between. It also clears the view's selection, which refresh() therefore saves beforehand.
    beginResetModel();
    rows_.clear();
    ids_.clear();
    urls_.clear();
    for (const auto& candidate : files.candidates()) {
        const auto plan = byID.find(candidate.id);
        const auto failure = files.failures().find(candidate.id);
        // A candidate without a plan passes null and one without a failure passes no message, so
        // every candidate gets a row.
        rows_.push_back(NameShiftExistingRows::row(
            candidate, plan == byID.end() ? nullptr : plan->second, files.renamedWith().contains(candidate.id),
            failure == files.failures().end() ? std::nullopt : std::optional<std::string>(failure->second),
            files.missing().contains(candidate.id), files.restoreFailures().contains(candidate.id)));
        ids_.push_back(candidate.id);
        urls_.push_back(candidate.url);
    }
    showsFolder_ = files.spansSeveralFolders();
    endResetModel();
}

void NameShiftRowsModel::setShowsInvisibles(bool shows) {
    if (shows == showsInvisibles_) return;
    showsInvisibles_ = shows;
    // The stored rows stay as they are; views only have to read and paint them again. An empty
    // model has no first or last index to report.
    if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(rowCount() - 1));
}

// Ids outlive a rebuild while row numbers do not, so selection, anchor and lead are kept as ids
// and looked up here. No value means that the row has left the list.
std::optional<int> NameShiftExistingFilesModel::rowOf(const std::string& id) const {
    const auto found = std::find(ids_.begin(), ids_.end(), id);
    if (found == ids_.end()) return std::nullopt;
    return static_cast<int>(found - ids_.begin());
}

int NameShiftRowsModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant NameShiftRowsModel::data(const QModelIndex& index, int role) const {
    // The row is checked before rowAt(), as an index may be older than the last rebuild.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& row = rowAt(index.row());
    switch (role) {
    case Qt::DisplayRole: return QString::fromStdString(row.newName);
    case Qt::ToolTipRole: return QString::fromStdString(NameShiftExistingRows::tooltip(row, showsInvisibles_));
    case Qt::AccessibleTextRole:
        return QString::fromStdString(NameShiftExistingRows::accessibilityText(row, showsInvisibles_));
    default: return {};
    }
}

QVariant NameShiftExistingFilesModel::data(const QModelIndex& index, int role) const {
    // The id is answered here because only this model has one; every other role goes to the shared
    // row model.
    if (role == idRole && index.isValid() && index.row() < rowCount())
        return QString::fromStdString(ids_[static_cast<std::size_t>(index.row())]);
    return NameShiftRowsModel::data(index, role);
}

Qt::ItemFlags NameShiftExistingFilesModel::flags(const QModelIndex& index) const {
    return NameShiftRowsModel::flags(index) | Qt::ItemIsDragEnabled;
}

QStringList NameShiftExistingFilesModel::mimeTypes() const { return {QStringLiteral("text/uri-list")}; }

QMimeData* NameShiftExistingFilesModel::mimeData(const QModelIndexList& indexes) const {
    QList<QUrl> urls;
    // Dragging rows out offers their current files as URLs, so other programs receive them as
    // ordinary files. The caller takes over the returned object.
    for (const auto& index : indexes)
        if (index.isValid()) urls << QUrl(fileURI(urls_[static_cast<std::size_t>(index.row())]));
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

// ---- Delegate

QSize NameShiftExistingRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = static_cast<const NameShiftRowsModel*>(index.model());
    const auto& row = model->rowAt(index.row());
    // The same condition as in paint(); if the two differed, the second line would be cut off or
    // leave a gap.
    const bool detail = (model->showsFolder() && !row.folder.empty()) || !row.notes.empty();
    const int main = QFontMetrics(option.font).height();
    const int caption = QFontMetrics(captionFont(option.font)).height();
    // The second line adds 2 plus the caption height. With a body of 16 and a caption of 13 a
    // plain row needs 28 and is raised to 30, while one with details gets 43.
    return {option.rect.width(), std::max(30, 12 + main + (detail ? 2 + caption : 0))};
}

// Paints one row: the card for hover or selection, the old name on the left, the new one on the
// right, and below them the folder and notes if there are any.
void NameShiftExistingRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
    const auto* model = static_cast<const NameShiftRowsModel*>(index.model());
    const auto& row = model->rowAt(index.row());
    const bool selected = option.state & QStyle::State_Selected;
    const bool hovered = option.state & QStyle::State_MouseOver;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The 4 cut off here and the 12 added to `left` below make 16, the left margin of the column
    // titles.
    const QRectF card = QRectF(option.rect).adjusted(4, 0, -4, 0);
    QColor accent = DesignSystem::accent().current();
    if (selected || hovered) {
        QColor fill = accent;
        fill.setAlphaF(selected ? 0.082f : 0.04f);
        QPainterPath path;
        path.addRoundedRect(card, 8, 8);
        painter->fillPath(path, fill);
    }
    if (selected) {
        QColor stroke = accent;
        stroke.setAlphaF(0.68f);
        const double width = listFocused ? 2 : 1;
        painter->setPen(QPen(stroke, width));
        // Pulled in by half the pen width so that the thicker outline of a focused list does not
        // spill over the card.
        painter->drawRoundedRect(card.adjusted(width / 2, width / 2, -width / 2, -width / 2), 8, 8);
    }

    const QColor ink = DesignSystem::ink().current();
    const QColor secondary = DesignSystem::secondaryInk().current();
    const QColor warning = DesignSystem::amber().current();
    const bool reveal = model->showsInvisibles();
    const QFont body = option.font;
    const QFontMetricsF metrics(body);
    const double left = card.left() + 12;
    // Measured on every paint: the list's width is known only once it is laid out.
    const double width = NameShiftExistingRows::columnWidth(option.rect.width());
    const bool detail = (model->showsFolder() && !row.folder.empty()) || !row.notes.empty();
    // The height of the text block, one or two lines, which is centred in the card. In a row of 43
    // with lines of 16 and 13 the block is 31 and leaves 6 above and below.
    const double mainHeight = metrics.height() + (detail ? 2 + QFontMetricsF(captionFont(body)).height() : 0);
    double baseline = card.top() + (card.height() - mainHeight) / 2 + metrics.ascent();

    // The old name strikes out the parts that the rules remove.
    drawSegments(painter, {left, baseline},
                 fitted(row.currentBase, row.currentExtension, row.removed, width - 2, reveal), body, secondary, true,
                 secondary);
    double reserve = 0;
    // Room for the "renamed" caption is taken from the new name before fitting. With a column of
    // 200 and a caption of 50 the name may use 200 - 2 - 58 = 140.
    if (row.renamed) reserve = NameShiftElision::captionWidth(localized("nameShift.row.renamed")) + 8;
    const auto shown = fitted(row.newBase, row.newExtension, row.changed, width - 2 - reserve, reveal);
    // The gap of 24 equals the spacing between the two column titles.
    const double newLeft = left + width + 24;
    // A name that will not change stays in the secondary colour, so that real renames stand out.
    // On a selected row the changed parts use the plain ink instead of the accent.
    drawSegments(painter, {newLeft, baseline}, shown, body, row.renames ? ink : secondary, false,
                 selected ? ink : accent);
    if (row.renamed) {
        painter->setFont(captionFont(body));
        painter->setPen(secondary);
        // Placed after the width of the fitted text, not of the full name, which may have been
        // shortened.
        painter->drawText(QPointF(newLeft + NameShiftElision::segmentWidth(NameShiftElision::segments(shown.text, shown.marked)) + 8,
                                  baseline),
                          QString::fromStdString(localized("nameShift.row.renamed")));
    }
    if (detail) {
        const QFont caption = captionFont(body);
        const QFontMetricsF captionMetrics(caption);
        // Moves from the first baseline to the second: past the descent, the gap of 2 and the
        // caption's ascent, matching the height reserved in sizeHint().
        baseline += metrics.descent() + 2 + captionMetrics.ascent();
        double x = left;
        painter->setFont(caption);
        const bool folder = model->showsFolder() && !row.folder.empty();
        if (folder) {
            // Elided in the middle so that both the start and the end of the folder stay readable,
            // and held to the width of the old name's column.
            const QString name = captionMetrics.elidedText(QString::fromStdString(row.folder), Qt::ElideMiddle, width);
            painter->setPen(secondary);
            painter->drawText(QPointF(x, baseline), name);
            x += captionMetrics.horizontalAdvance(name) + 8;
        }
        for (const auto& note : row.notes) {
            QString line = QString::fromStdString(NameShiftTexts::noteText(note));
            if (folder) line = QStringLiteral("\u00B7 ") + line;
            // Notes share what is left of the line, each starting where the one before it ended.
            // The lower bound keeps the width from turning negative after a long folder name.
            line = captionMetrics.elidedText(line, Qt::ElideRight, std::max(0.0, card.right() - 12 - x));
            painter->setPen(NameShiftExistingRows::isWarning(row, note) ? warning : secondary);
            painter->drawText(QPointF(x, baseline), line);
            x += captionMetrics.horizontalAdvance(line) + 8;
            // Once the right margin is reached, further notes would have no room and are left out;
            // the tooltip is built from the same row.
            if (x >= card.right() - 12) break;
        }
    }
    painter->restore();
}

// ---- View

NameShiftExistingFilesView::NameShiftExistingFilesView(NameShiftExistingFiles& files, QWidget* parent)
    : QWidget(parent), files_(files) {
    setObjectName("nameShift.existing");
    // The view itself takes the drops, so the empty zone and the list behave alike.
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_);

    // The empty zone.
    emptyZone_ = new DashedPanel(pages_, 12, 1.5);
    emptyZone_->setAccessibleName(uiText("nameShift.drop.empty"));
    {
        auto* column = new QVBoxLayout(emptyZone_);
        column->setContentsMargins(20, 0, 20, 16);
        column->setSpacing(8);
        column->addStretch();
        auto* title = new QLabel(uiText("nameShift.drop.empty"), emptyZone_);
        title->setObjectName("nameShift.drop.empty");
        title->setAlignment(Qt::AlignCenter);
        title->setWordWrap(true);
        QFont big = font();
        big.setPointSizeF(font().pointSizeF() + 4);
        big.setWeight(QFont::Medium);
        title->setFont(big);
        setColour(title, DesignSystem::mutedInk().current());
        column->addWidget(title);
        QFont callout = font();
        callout.setWeight(QFont::Medium);
        auto* choose = chooseLink(emptyZone_, callout);
        connect(choose, &QPushButton::clicked, this, &NameShiftExistingFilesView::chooseFiles);
        column->addWidget(choose, 0, Qt::AlignHCenter);
        column->addStretch();
    }
    pages_->addWidget(emptyZone_);

    // The list panel.
    listPanel_ = new QWidget(pages_);
    {
        auto* column = new QVBoxLayout(listPanel_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        QHBoxLayout* row = addNameShiftListHeader(listPanel_, column);
        QWidget* header = row->parentWidget();
        progress_ = new QProgressBar(header);
        // An empty range turns the bar into a busy indicator without a percentage.
        progress_->setRange(0, 0);
        progress_->setFixedSize(48, 8);
        progress_->setTextVisible(false);
        row->addWidget(progress_);
        const QFont caption = captionFont(font());
        status_ = new QLabel(header);
        status_->setObjectName("nameShift.existing.status");
        status_->setFont(caption);
        setColour(status_, DesignSystem::secondaryInk().current());
        row->addWidget(status_);
        conflicts_ = new QLabel(header);
        conflicts_->setObjectName("nameShift.preview.conflictCount");
        conflicts_->setFont(caption);
        setColour(conflicts_, DesignSystem::amber().current());
        row->addWidget(conflicts_);
        undoDot_ = new QLabel(QStringLiteral("\u00B7"), header);
        undoDot_->setFont(caption);
        row->addWidget(undoDot_);
        undo_ = new QPushButton(uiText("nameShift.undo"), header);
        undo_->setObjectName("nameShift.undo");
        undo_->setFlat(true);
        undo_->setFont(caption);
        undo_->setCursor(Qt::PointingHandCursor);
        undo_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
        setColour(undo_, DesignSystem::accent().current());
        // Captures only the view and calls files_ directly.
        connect(undo_, &QPushButton::clicked, this, [this] { files_.undoLastRename(); });
        row->addWidget(undo_);

        columnHeader_ = new QWidget(listPanel_);
        auto* names = new QHBoxLayout(columnHeader_);
        names->setContentsMargins(16, 0, 16, 4);
        names->setSpacing(24);
        for (const char* key : {"nameShift.column.current", "nameShift.column.new"}) {
            auto* label = new QLabel(uiText(key), columnHeader_);
            label->setFont(caption);
            setColour(label, DesignSystem::secondaryInk().current());
            // Equal stretch gives both titles half of the width, with the spacing of 24 between
            // them.
            names->addWidget(label, 1);
        }
        column->addWidget(columnHeader_);
        legend_ = new QLabel(QString::fromStdString(NameShiftInvisibles::legend()), listPanel_);
        legend_->setObjectName("nameShift.existing.legend");
        legend_->setAccessibleName(uiText("nameShift.showInvisibles"));
        legend_->setFont(caption);
        legend_->setContentsMargins(16, 0, 16, 4);
        setColour(legend_, DesignSystem::secondaryInk().current());
        column->addWidget(legend_);

        // Index 0 is the list and index 1 the explanation, in the order they are added; refresh()
        // switches by these numbers.
        content_ = new QStackedWidget(listPanel_);
        list_ = new QListView(content_);
        list_->setObjectName("nameShift.existing.list");
        list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
        list_->setDragEnabled(true);
        // The list only starts drags. Incoming ones are handled by the view around it.
        list_->setDragDropMode(QAbstractItemView::DragOnly);
        list_->setFrameShape(QFrame::NoFrame);
        // Needed so that the hover state reaches the delegate without a mouse button held down.
        list_->setMouseTracking(true);
        list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list_->setModel(&model_);
        delegate_ = new NameShiftExistingRowDelegate(list_);
        list_->setItemDelegate(delegate_);
        list_->setContextMenuPolicy(Qt::CustomContextMenu);
        list_->setAccessibleName(uiText("a11y.zone.nameShiftList"));
        list_->setAccessibleDescription(uiText("a11y.zone.nameShiftList.help"));
        content_->addWidget(list_);
        auto* explanation = new QWidget(content_);
        explanation->setObjectName("nameShift.existing.emptyExplanation");
        auto* lines = new QVBoxLayout(explanation);
        lines->setContentsMargins(16, 8, 16, 8);
        lines->setSpacing(8);
        lines->addStretch();
        explanationTitle_ = new QLabel(explanation);
        explanationText_ = new QLabel(explanation);
        for (QLabel* label : {explanationTitle_, explanationText_}) {
            label->setAlignment(Qt::AlignCenter);
            label->setWordWrap(true);
            lines->addWidget(label);
        }
        setColour(explanationText_, DesignSystem::secondaryInk().current());
        lines->addStretch();
        content_->addWidget(explanation);
        column->addWidget(content_, 1);

        // The footer is the drop hint of a filled list, with the same link as the empty zone.
        auto* footer = new DashedPanel(listPanel_, 0, 1.25);
        footer->setFixedHeight(30);
        auto* footerRow = new QHBoxLayout(footer);
        footerRow->setContentsMargins(8, 0, 8, 0);
        footerRow->setSpacing(8);
        auto* more = new QLabel(uiText("nameShift.drop.more"), footer);
        more->setFont(caption);
        setColour(more, DesignSystem::mutedInk().current());
        footerRow->addWidget(more);
        footerRow->addStretch();
        QFont link = caption;
        link.setWeight(QFont::Medium);
        auto* choose = chooseLink(footer, link);
        connect(choose, &QPushButton::clicked, this, &NameShiftExistingFilesView::chooseFiles);
        footerRow->addWidget(choose);
        auto* footerBox = new QHBoxLayout;
        footerBox->setContentsMargins(8, 0, 8, 8);
        footerBox->addWidget(footer);
        column->addLayout(footerBox);
    }
    pages_->addWidget(listPanel_);

    // Belongs to the view and not to a page, so it can cover either one; resizeEvent() sets its
    // geometry.
    overlay_ = new QLabel(uiText("nameShift.drop.empty"), this);
    overlay_->setAlignment(Qt::AlignCenter);
    // The label must not catch the mouse while it lies over the list.
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay_->setAutoFillBackground(true);
    overlay_->hide();
    feedback_ = new LinkDropFeedback(this, 10);

    // The keyboard of the list: invisible, over the list, clicks pass through.
    responder_ = new CompletedTasksQuickLookResponderView(list_);
    responder_->accessibilityTexts = {uiText("a11y.zone.nameShiftList"), uiText("a11y.zone.nameShiftList.help")};
    responder_->attach(&quickLook_);

    connect(list_, &QListView::clicked, this, &NameShiftExistingFilesView::clicked);
    // Follows selection changes made by the list itself. Those made by select() and refresh() are
    // skipped by the flag, as both synchronize once at their end.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!applyingSelection_) syncQuickLook(false);
    });
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = list_->indexAt(at);
        QMenu* menu = nullptr;
        // On a row the menu acts on files; on empty space it offers only the switch for invisible
        // characters.
        if (index.isValid()) {
            menu = rowMenu(index.data(NameShiftExistingFilesModel::idRole).toString().toStdString());
        } else {
            menu = new QMenu(this);
            QAction* toggle = menu->addAction(uiText("nameShift.showInvisibles"));
            toggle->setCheckable(true);
            toggle->setChecked(showsInvisibles());
            connect(toggle, &QAction::toggled, this, &NameShiftExistingFilesView::setShowsInvisibles);
        }
        // popup() returns at once, so the menu has to delete itself when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(list_->viewport()->mapToGlobal(at));
    });
    model_.setShowsInvisibles(showsInvisibles());
    // The callbacks are set before the first refresh(), and both come last because they use the
    // widgets created above.
    configureQuickLook();
    refresh();
}

// The callbacks in quickLook_ refer to this view, so the panel is closed while the members still
// exist.
NameShiftExistingFilesView::~NameShiftExistingFilesView() { quickLook_.closePreviewPanel(true); }

bool NameShiftExistingFilesView::showsInvisibles() const { return Defaults::standard()->boolean(showsInvisiblesKey); }

// Stores the choice first and then updates the model. The legend needs rows as well, so that it
// does not stand above an empty list.
void NameShiftExistingFilesView::setShowsInvisibles(bool shows) {
    Defaults::standard()->set(showsInvisiblesKey, DefaultsValue(shows));
    model_.setShowsInvisibles(shows);
    legend_->setVisible(shows && model_.rowCount() > 0);
}

// Takes new plans and rebuilds the view. The two flags affect only the status text.
void NameShiftExistingFilesView::setPlans(std::vector<NameShiftRenamePlan> plans, bool isPlanned,
                                          bool rulesHaveNoEffect) {
    plans_ = std::move(plans);
    isPlanned_ = isPlanned;
    rulesHaveNoEffect_ = rulesHaveNoEffect;
    refresh();
}

// Brings everything shown in line with files_ and plans_. The selection is read before the model
// is rebuilt, because the reset drops it.
void NameShiftExistingFilesView::refresh() {
    const auto kept = selection();
    applyingSelection_ = true;
    model_.update(files_, plans_);
    model_.setShowsInvisibles(showsInvisibles());
    // The selection keeps only rows that are still there.
    select(kept, lead_);
    applyingSelection_ = false;

    // Two choices are made here: without roots the drop zone shows, and with roots but no
    // candidates the list panel shows an explanation. A folder without a matching file leads to
    // the second; during enumeration the list stays up, even while empty.
    const bool hasRoots = !files_.roots().empty() || files_.isEnumerating();
    pages_->setCurrentWidget(hasRoots ? listPanel_ : emptyZone_);
    const bool hasRows = !files_.candidates().empty() || files_.isEnumerating();
    content_->setCurrentIndex(hasRows ? 0 : 1);
    columnHeader_->setVisible(hasRows);
    legend_->setVisible(hasRows && showsInvisibles());
    const bool noOptions = files_.hasNoOptions();
    explanationTitle_->setText(uiText(noOptions ? "nameShift.existing.noOptions.title" : "nameShift.existing.noMatches.title"));
    explanationText_->setText(
        uiText(noOptions ? "nameShift.existing.noOptions.description" : "nameShift.existing.noMatches.description"));
    // With no rows there is nothing for the keyboard to act on.
    responder_->setHasFocusableContent(!files_.candidates().empty());
    updateHeader();
    syncQuickLook(false);
}

void NameShiftExistingFilesView::updateHeader() {
    progress_->setVisible(files_.isEnumerating() || files_.isRunning());
    status_->setText(statusText());
    const int conflicts = NameShiftExistingRows::conflictCount(plans_);
    // Conflicts are hidden while an undo is on offer, so the header does not show both.
    conflicts_->setVisible(conflicts >= 1 && !files_.undoPlan());
    conflicts_->setText(QStringLiteral("\u26A0 ") +
                        QString::fromStdString(localizedFormat("nameShift.preview.conflictCount", {std::int64_t{conflicts}})));
    // An undo is not offered during a run, even if a plan for it exists.
    const bool undoable = files_.undoPlan() && !files_.isRunning();
    undoDot_->setVisible(undoable);
    undo_->setVisible(undoable);
}

QString NameShiftExistingFilesView::statusText() const {
    // Gathers the inputs only; which of them decides the text is settled in NameShiftExistingRows.
    NameShiftExistingRows::StatusInputs in;
    in.enumerating = files_.isEnumerating();
    in.lastRun = files_.lastRun();
    in.lastUndo = files_.lastUndo();
    in.hasUndo = files_.undoPlan().has_value();
    in.rulesHaveNoEffect = rulesHaveNoEffect_;
    in.isPlanned = isPlanned_;
    in.candidates = static_cast<int>(files_.candidates().size());
    in.renaming = NameShiftExistingRows::renamingPlanCount(plans_);
    return QString::fromStdString(NameShiftExistingRows::statusText(in));
}

void NameShiftExistingFilesView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    overlay_->setGeometry(rect().adjusted(12, 12, -12, -12));
    updateColumns();
}

void NameShiftExistingFilesView::updateColumns() {
    // The responder has to be sized by hand because it lies over the list outside any layout. The
    // repaint follows since the column widths are worked out in paint().
    responder_->setGeometry(list_->viewport()->rect());
    list_->viewport()->update();
}

// Returns ids in sorted order, not in the order of the list.
std::set<std::string> NameShiftExistingFilesView::selection() const {
    std::set<std::string> ids;
    for (const auto& index : list_->selectionModel()->selectedIndexes())
        ids.insert(index.data(NameShiftExistingFilesModel::idRole).toString().toStdString());
    return ids;
}

// Replaces the selection with the given ids and makes `lead` the current row. Ids without a row
// are passed over.
void NameShiftExistingFilesView::select(const std::set<std::string>& ids, const std::optional<std::string>& lead) {
    // When refresh() is already applying a selection, the flag and the synchronizing are left to
    // it; otherwise this call does both.
    const bool outer = !applyingSelection_;
    applyingSelection_ = true;
    QItemSelection chosen;
    for (const auto& id : ids)
        if (const auto row = model_.rowOf(id)) chosen.select(model_.index(*row), model_.index(*row));
    // One combined change instead of clearing and adding, so nobody sees an empty selection in
    // between.
    list_->selectionModel()->select(chosen, QItemSelectionModel::ClearAndSelect);
    if (lead)
        if (const auto row = model_.rowOf(*lead)) {
            // NoUpdate moves the current row without selecting it or dropping the others.
            list_->selectionModel()->setCurrentIndex(model_.index(*row), QItemSelectionModel::NoUpdate);
            list_->scrollTo(model_.index(*row));
        }
    if (outer) {
        applyingSelection_ = false;
        syncQuickLook(false);
    }
}

// The list has already changed the selection when this runs; here only the anchor, the lead, the
// keyboard focus and the preview follow.
void NameShiftExistingFilesView::clicked(const QModelIndex& index) {
    const std::string id = index.data(NameShiftExistingFilesModel::idRole).toString().toStdString();
    const auto modifiers = QApplication::keyboardModifiers();
    // Shift keeps where the range began; every other click starts a new one.
    if (!(modifiers & Qt::ShiftModifier) || !anchor_ || !model_.rowOf(*anchor_)) anchor_ = id;
    lead_ = id;
    responder_->becomeFirstResponder();
    syncQuickLook(true);
}

// Moves the lead by `step` and stops at both ends. With `extend` the selection becomes the range
// from the anchor to the new lead, otherwise just the new row.
void NameShiftExistingFilesView::moveSelection(int step, bool extend) {
    const auto& ids = model_.ids();
    if (ids.empty()) return;
    const auto current = lead_ ? lead_ : anchor_;
    const auto at = current ? model_.rowOf(*current) : std::nullopt;
    const int count = static_cast<int>(ids.size());
    // With 5 rows and the lead at 3, a step of 4 gives 7 and is held at 4. Without a known
    // position a positive step begins at row 0 and a negative one at row 4.
    const int target = !at ? (step < 1 ? count - 1 : 0) : std::clamp(*at + step, 0, count - 1);
    const std::string targetID = ids[static_cast<std::size_t>(target)];
    if (extend && anchor_)
        if (const auto from = model_.rowOf(*anchor_)) {
            std::set<std::string> range;
            // The anchor may lie on either side. Anchored at row 2, a move from 5 to 4 leaves rows
            // 2 to 4, because the range is built anew and can shrink.
            for (int i = std::min(*from, target); i <= std::max(*from, target); ++i)
                range.insert(ids[static_cast<std::size_t>(i)]);
            lead_ = targetID;
            select(range, lead_);
            return;
        }
    // Also reached when extending without a usable anchor; the target then starts a new range.
    anchor_ = lead_ = targetID;
    select({targetID}, lead_);
}

void NameShiftExistingFilesView::configureQuickLook() {
    quickLook_.selectsFirstItemOnToggle = false;
    quickLook_.onMoveSelection = [this](int step, bool extend) { moveSelection(step, extend); };
    quickLook_.onSelectFirstItem = [this] {
        // Does nothing if something is already selected or the list is empty, so front() always
        // has an element.
        if (!selection().empty() || model_.ids().empty()) return;
        anchor_ = lead_ = model_.ids().front();
        select({*anchor_}, lead_);
    };
    quickLook_.onFocusChanged = [this](bool focused) {
        // The delegate draws a thicker outline while the list has the focus, which takes a repaint
        // to appear.
        delegate_->listFocused = focused;
        list_->viewport()->update();
    };
    quickLook_.onMissingFile = [this](const std::filesystem::path& url) { files_.markMissing(url); };
    quickLook_.onDeleteSelection = [this] {
        const auto chosen = selection();
        if (chosen.empty()) return;
        // Rows leave the list; the files on disk stay as they are.
        files_.remove(chosen);
        // Both ids named rows that may just have been removed, so the next move starts from an end
        // of the list.
        anchor_.reset();
        lead_.reset();
        select({});
    };
    quickLook_.onSelectAll = [this] {
        select({model_.ids().begin(), model_.ids().end()}, lead_);
    };
    quickLook_.selectedRowGlobalFrame = [this]() -> std::optional<QRect> {
        const auto chosen = selection();
        // Only a single selected row has a definite place on screen; for none or several no frame
        // is given.
        if (chosen.size() != 1) return std::nullopt;
        const auto row = model_.rowOf(*chosen.begin());
        if (!row) return std::nullopt;
        const QRect local = list_->visualRect(model_.index(*row));
        // visualRect() counts from the viewport, so the corner is mapped from there and not from
        // the list.
        return QRect(list_->viewport()->mapToGlobal(local.topLeft()), local.size());
    };
    syncQuickLook(false);
}

// Gives the preview all files and, if exactly one row is selected, its position. `takeOver` is
// true only where the user clicks a row or opens the preview, not for updates in the background.
void NameShiftExistingFilesView::syncQuickLook(bool takeOver) {
    std::vector<std::filesystem::path> urls;
    for (const auto& candidate : files_.candidates()) urls.push_back(candidate.url);
    const auto chosen = selection();
    std::optional<std::int64_t> selected;
    if (chosen.size() == 1)
        if (const auto row = model_.rowOf(*chosen.begin())) selected = *row;
    quickLook_.setItems(std::move(urls), selected, takeOver);
}

// A menu opened on a selected row acts on the whole selection; on any other row it acts on that
// row alone and leaves the selection as it is.
std::set<std::string> NameShiftExistingFilesView::targetsFor(const std::string& id) const {
    auto chosen = selection();
    if (chosen.contains(id)) return chosen;
    return {id};
}

QMenu* NameShiftExistingFilesView::rowMenu(const std::string& id) {
    // Fixed when the menu is built: the actions capture their own copy, so a selection changing
    // meanwhile does not alter what they act on.
    const auto targets = targetsFor(id);
    auto* menu = new QMenu(this);
    QAction* reveal = menu->addAction(uiText("status.showInFinder"));
    connect(reveal, &QAction::triggered, this, [this, targets] { revealInFileManager(targets); });
    QAction* copy = menu->addAction(uiText("nameShift.copyNewName"));
    connect(copy, &QAction::triggered, this, [this, targets] { copyNewNames(targets); });
    menu->addSeparator();
    QAction* look = menu->addAction(uiText("nameShift.quickLook"));
    look->setObjectName("nameShift.quickLook");
    // The preview opens one row, so it is not offered for several targets.
    look->setEnabled(targets.size() <= 1);
    connect(look, &QAction::triggered, this, [this, id] { openQuickLook(id); });
    menu->addSeparator();
    QAction* remove = menu->addAction(uiText("task.removeFromList"));
    connect(remove, &QAction::triggered, this, [this, targets] { removeFromList(targets); });
    menu->addSeparator();
    QAction* toggle = menu->addAction(uiText("nameShift.showInvisibles"));
    toggle->setCheckable(true);
    toggle->setChecked(showsInvisibles());
    connect(toggle, &QAction::toggled, this, &NameShiftExistingFilesView::setShowsInvisibles);
    return menu;
}

void NameShiftExistingFilesView::revealInFileManager(const std::set<std::string>& targets) {
    std::vector<std::filesystem::path> urls;
    // Walks the candidates and not the set, which keeps the order of the list and drops ids that
    // are gone.
    for (const auto& candidate : files_.candidates())
        if (targets.contains(candidate.id)) urls.push_back(candidate.url);
    if (!urls.empty()) showInFileManager(urls);
}

void NameShiftExistingFilesView::copyNewNames(const std::set<std::string>& targets) {
    QApplication::clipboard()->setText(
        QString::fromStdString(NameShiftExistingRows::newNames(files_.candidates(), plans_, targets)));
}

void NameShiftExistingFilesView::removeFromList(const std::set<std::string>& targets) {
    // The selection is read before the files are removed. Rows outside the targets stay selected:
    // with A and B selected, removing C keeps both.
    auto remaining = selection();
    for (const auto& id : targets) remaining.erase(id);
    files_.remove(targets);
    select(remaining, lead_);
}

// Selects the row alone first, so that the preview has a definite item to show when it opens.
void NameShiftExistingFilesView::openQuickLook(const std::string& id) {
    anchor_ = lead_ = id;
    select({id}, lead_);
    responder_->becomeFirstResponder();
    syncQuickLook(true);
    // An open panel already shows the new item after the synchronizing, and toggling would close
    // it.
    if (SharedPreviewPanel* panel = SharedPreviewPanel::existing(); panel && panel->isVisible()) return;
    quickLook_.togglePreview();
}

// Opens one dialog at a time and none during a run. The call returns at once; the chosen files
// arrive through the finished signal.
void NameShiftExistingFilesView::chooseFiles() {
    if (panelOpen_ || files_.isRunning()) return;
    panelOpen_ = true;
    Q_EMIT chooseRequested();
    auto* dialog = new QFileDialog(window(), uiText("nameShift.drop.choose.prompt"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setOption(QFileDialog::DontUseNativeDialog, false);
    dialog->setLabelText(QFileDialog::Accept, uiText("nameShift.drop.choose.prompt"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        // Cleared before the result is looked at, so cancelling also allows the next dialog.
        panelOpen_ = false;
        if (result != QDialog::Accepted) return;
        std::vector<std::filesystem::path> urls;
        for (const QString& file : dialog->selectedFiles()) urls.emplace_back(file.toStdString());
        if (!urls.empty()) files_.addRoots(urls);
    });
    dialog->open();
}

void NameShiftExistingFilesView::dragEnterEvent(QDragEnterEvent* event) {
    // Judged by the same function as the drop, so a drag without usable files is refused from the
    // start.
    if (NameShiftDroppedItems::paths(*event).empty()) return event->ignore();
    event->acceptProposedAction();
    // With no roots the empty zone already shows this text, so the overlay appears only over the
    // list panel.
    overlay_->setVisible(!files_.roots().empty());
    overlay_->raise();
}

// Asks for the overlay's own state; isVisible() would also be false whenever the window around it
// is not shown.
bool NameShiftExistingFilesView::dropOverlayShown() const { return !overlay_->isHidden(); }

void NameShiftExistingFilesView::dragLeaveEvent(QDragLeaveEvent*) { overlay_->hide(); }

void NameShiftExistingFilesView::dropEvent(QDropEvent* event) {
    overlay_->hide();
    if (files_.isRunning()) return event->ignore();
    // Read before returning, because the mime data belongs to the event. The delayed call owns the
    // resulting list.
    auto paths = NameShiftDroppedItems::paths(*event);
    event->acceptProposedAction();
    // After the drop has returned, as the source expects.
    QTimer::singleShot(0, this, [this, paths = std::move(paths)] {
        files_.addRoots(paths);
        // Counting up gives every drop a new token, so two in a row can be told apart.
        ++dropSequence_;
        feedback_->setSuccessToken(dropSequence_);
        refresh();
    });
}

}  // namespace tarvello
