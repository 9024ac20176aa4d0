/*
 * Lays out and paints the entries of a job list: section headers, and job rows with name, progress
 * bar, detail lines and cancel button. heightOf works out how tall an entry is from cached font
 * heights, geometry cuts the item rectangle into card and buttons, and paintJob and paintHeader
 * draw into those parts, so all of them must agree on margins and line counts. Selection, hover
 * and keyboard focus are not kept here but read at paint time from the JobRowPaintState handed in.
 */
#include "Tarvello/App/MainView/JobRowDelegate.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <QtCore/QDir>
#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/CompletedTaskSelection.h"
#include "Tarvello/Jobs/OutputDelivery/OutputVisibility.h"

namespace tarvello {

namespace {

// Pixel measures of a row. The vertical padding, lineSpacing and progressHeight enter both
// heightOf and paintJob, so the height reserved and the height drawn stay equal.
constexpr int rowPaddingX = 11;
constexpr int rowPaddingY = 6;
constexpr int rowSpacing = 12;
constexpr int iconSlot = 18;
constexpr int lineSpacing = 3;
constexpr int progressHeight = 5;
constexpr int cancelSize = 28;
constexpr double rowCornerRadius = 7;

QColor jobRowColor(const QWidget* widget, QColor light, QColor dark) {
    return appearanceFor(widget) == Appearance::dark ? dark : light;
}
QColor jobRowAccent() { return QColor(89, 105, 178); }
QColor jobRowPrimary(const QWidget* w) { return jobRowColor(w, QColor(41, 43, 56), QColor(230, 234, 247)); }
QColor jobRowSecondary(const QWidget* w) { return jobRowColor(w, QColor(98, 102, 119), QColor(185, 193, 217)); }
QColor jobRowDanger(const QWidget* w) { return jobRowColor(w, QColor(115, 74, 76), QColor(206, 148, 144)); }

QString keyText(const char* key) { return QString::fromStdString(localized(key)); }

QString joinedNotes(const Job& job, const QString& separator) {
    QStringList notes;
    for (const auto& note : job.notes()) notes << QString::fromStdString(note);
    return notes.join(separator);
}

// Line breaks in names and notes would spill out of a one-line row.
QString oneLine(QString text) {
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

// Where a finished job's file went, the home folder written as "~"; none for
// outputs the user is never shown.
std::optional<QString> outputFolderText(const Job& job) {
    const std::filesystem::path output = JobListModel::outputOf(job);
    if (output.empty() || !output.has_parent_path() || !Fertigmeldung::isUserVisibleOutput(output)) return std::nullopt;
    QString folder = QString::fromStdString(output.parent_path().string());
    const QString home = QDir::homePath();
    // The slash in the test keeps similar names apart: with the home folder /home/me,
    // /home/me/Videos becomes ~/Videos while /home/media stays whole. The size check leaves paths
    // alone when home is just the root.
    if (home.size() > 1 && (folder == home || folder.startsWith(home + QLatin1Char('/'))))
        folder.replace(0, home.size(), QStringLiteral("~"));
    return QString::fromStdString(localizedFormat("jobs.outputFolder", {folder.toStdString()}));
}

// These are the kinds paintStatusIcon draws. For the others paintJob leaves out the icon slot too,
// so their text starts at the card's padding.
bool hasStatusIcon(const Job& job) {
    const auto kind = job.state().kind;
    return kind == JobState::Case::waiting || kind == JobState::Case::failed || kind == JobState::Case::cancelled;
}

// geometry places a cancel rectangle only when this holds; paintJob takes a null one as the sign
// to draw no button and let the text run on.
bool hasCancel(const Job& job) {
    const auto kind = job.state().kind;
    return kind == JobState::Case::waiting || kind == JobState::Case::running;
}

// Draws in a 14 by 14 box centred in the slot, whose height is the whole card, so the icon stays
// level with the middle of the row however many lines it has.
void paintStatusIcon(QPainter& painter, const Job& job, const QRectF& slot, const QWidget* widget) {
    const QRectF box(slot.center().x() - 7, slot.center().y() - 7, 14, 14);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    switch (job.state().kind) {
    case JobState::Case::waiting:
        painter.setPen(QPen(jobRowSecondary(widget), 1.4));
        painter.drawEllipse(box.adjusted(1, 1, -1, -1));
        painter.drawLine(box.center(), box.center() - QPointF(0, 4));
        painter.drawLine(box.center(), box.center() + QPointF(3, 0));
        break;
    case JobState::Case::failed: {
        QPainterPath triangle;
        triangle.moveTo(box.center().x(), box.top() + 1);
        triangle.lineTo(box.right(), box.bottom() - 1);
        triangle.lineTo(box.left(), box.bottom() - 1);
        triangle.closeSubpath();
        painter.fillPath(triangle, jobRowDanger(widget));
        painter.setPen(QPen(Qt::white, 1.6));
        painter.drawLine(QPointF(box.center().x(), box.top() + 5), QPointF(box.center().x(), box.bottom() - 5));
        painter.drawPoint(QPointF(box.center().x(), box.bottom() - 3));
        break;
    }
    case JobState::Case::cancelled:
        painter.setPen(QPen(jobRowSecondary(widget), 1.4));
        painter.drawEllipse(box.adjusted(1, 1, -1, -1));
        painter.drawLine(box.center() + QPointF(-3, -3), box.center() + QPointF(3, 3));
        painter.drawLine(box.center() + QPointF(3, -3), box.center() + QPointF(-3, 3));
        break;
    default:
        break;
    }
    painter.restore();
}

// Changes pen and brush, hence the save and restore that give callers back their own.
void paintQuietButton(QPainter& painter, const QRect& frame, const QWidget* widget) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill = jobRowSecondary(widget);
    fill.setAlphaF(0.12);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(frame), 8, 8);
    painter.restore();
}

}  // namespace

// Keeps references to the model and the paint state, not copies: both must outlive the delegate,
// and a change to the state shows when a row is next painted.
JobRowDelegate::JobRowDelegate(JobListModel& model, const JobRowPaintState& state, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), state_(state) {
    // The two cached heights have no initial value of their own, so this call sets them before any
    // layout can read them.
    setBaseFont(QFont());
}

// Replaces the font and the heights measured from it together. base_ must be set first, as
// nameFont and captionFont derive from it. Nothing here announces the new heights, so the caller
// has to make the view lay out again.
void JobRowDelegate::setBaseFont(const QFont& base) {
    base_ = base;
    nameHeight_ = QFontMetrics(nameFont()).height();
    captionHeight_ = QFontMetrics(captionFont()).height();
}

QFont JobRowDelegate::nameFont() const {
    QFont font = base_;
    font.setPointSizeF(12);
    font.setWeight(QFont::Medium);
    return font;
}

QFont JobRowDelegate::captionFont() const {
    QFont font = base_;
    font.setPointSizeF(10);
    return font;
}

QFont JobRowDelegate::headerFont() const {
    QFont font = base_;
    font.setPointSizeF(10);
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.15);
    return font;
}

// Builds the texts paintJob draws, one item per line. Their number must equal what detailLineCount
// returns for the same job, as that count sets the row's height: a line added here alone would run
// past the room reserved.
std::vector<QString> JobRowDelegate::detailLines(const Job& job) {
    std::vector<QString> lines;
    const JobState& state = job.state();
    switch (state.kind) {
    case JobState::Case::running:
        if (job.aafExport()) lines.push_back(keyText("aaf.export.preparing"));
        if (const auto& pass = job.encodingPass())
            lines.push_back(QString::fromStdString(
                localizedFormat("status.encodingPass", {std::int64_t(pass->first), std::int64_t(pass->second)})));
        if (!job.notes().empty()) lines.push_back(joinedNotes(job, QStringLiteral(" · ")));
        break;
    case JobState::Case::waiting: {
        QString line = keyText("status.waiting");
        for (const auto& note : job.notes()) line += QStringLiteral("  · ") + QString::fromStdString(note);
        lines.push_back(line);
        break;
    }
    case JobState::Case::done: {
        QStringList parts;
        // Folder and notes share one line; with neither, no line is made and the name stands
        // alone.
        if (const auto folder = outputFolderText(job)) parts << *folder;
        if (!job.notes().empty()) parts << joinedNotes(job, QStringLiteral(" · "));
        if (!parts.empty()) lines.push_back(parts.join(QStringLiteral(" · ")));
        break;
    }
    case JobState::Case::failed:
        lines.push_back(QString::fromStdString(state.reason));
        break;
    case JobState::Case::cancelled:
        lines.push_back(keyText("status.cancelled"));
        break;
    }
    // Done once at the end, so that notes, failure reasons and localized texts all pass through
    // it.
    for (auto& line : lines) line = oneLine(std::move(line));
    return lines;
}

// Collects the full texts, before any eliding: the reason of a failed job, nothing for a cancelled
// one, else the notes.
QString JobRowDelegate::detailToolTip(const Job& job) {
    const JobState& state = job.state();
    std::vector<std::string> texts;
    if (state.kind == JobState::Case::failed)
        texts.push_back(state.reason);
    else if (state.kind != JobState::Case::cancelled)
        texts = job.notes();
    QString html;
    for (const auto& text : texts) {
        // Escaping comes before line breaks are turned into markup; the other way round that
        // markup would be escaped too and show as text.
        QString escaped = QString::fromStdString(text).toHtmlEscaped();
        escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        html += QStringLiteral("<p>") + escaped + QStringLiteral("</p>");
    }
    return html;
}

namespace {
// The number of detail lines without making their texts: layout asks for every row.
int detailLineCount(const Job& job) {
    switch (job.state().kind) {
    case JobState::Case::running:
        // Each term mirrors one push in detailLines: an encoding pass and notes without an export
        // give 0 + 1 + 1 = 2 lines.
        return (job.aafExport() ? 1 : 0) + (job.encodingPass() ? 1 : 0) + (job.notes().empty() ? 0 : 1);
    case JobState::Case::done: return job.notes().empty() && !outputFolderText(job) ? 0 : 1;
    default: return 1;
    }
}
}  // namespace

// Adds up what paintJob will draw. With a name height of 15 and a caption height of 12, a waiting
// job needs 15 + 3 + 12 = 30, with padding 42, and with the gap of 4 below the card 46.
int JobRowDelegate::heightOf(const JobListModel::Entry& entry) const {
    int height = 0;
    if (entry.kind == JobListModel::Entry::Kind::job) {
        const Job& job = *entry.job;
        int content = nameHeight_;
        if (job.state().kind == JobState::Case::running) content += lineSpacing + progressHeight;
        const int lines = detailLineCount(job);
        if (lines > 0) content += lineSpacing + lines * captionHeight_;
        // The minimum applies to the card alone; the gap below it comes on top, and geometry takes
        // the same gap off again.
        height = std::max(minimumRowHeight, content + 2 * rowPaddingY) + (entry.lastInSection ? 8 : 4);
    } else {
        // A completed header below active jobs gets 16 above it to part the sections, but 8 when
        // there are none. geometry repeats this line and must change with it.
        const int top = entry.kind == JobListModel::Entry::Kind::activeHeader ? 8 : (model_.active().empty() ? 8 : 16);
        height = top + headerHeight + 8 + 4;
    }
    if (entry.first) height += listPadding;
    if (entry.last) height += listPadding;
    return height;
}

// Undoes heightOf step by step: first the list padding, then the gap below a card or the space
// above a header. Rectangles an entry lacks stay null, which the paint methods test.
JobRowGeometry JobRowDelegate::geometry(const JobListModel::Entry& entry, const QRect& item) const {
    JobRowGeometry g;
    QRect inner = item.adjusted(horizontalPadding, entry.first ? listPadding : 0, -horizontalPadding,
                                entry.last ? -listPadding : 0);
    if (entry.kind == JobListModel::Entry::Kind::job) {
        inner.setBottom(inner.bottom() - (entry.lastInSection ? 8 : 4));
        g.card = inner;
        if (hasCancel(*entry.job))
            g.cancel = QRect(inner.right() - rowPaddingX - cancelSize + 1, inner.center().y() - cancelSize / 2,
                             cancelSize, cancelSize);
        return g;
    }
    const int top = entry.kind == JobListModel::Entry::Kind::activeHeader ? 8 : (model_.active().empty() ? 8 : 16);
    g.card = QRect(inner.left() + 2, inner.top() + top, inner.width() - 2, headerHeight);
    if (entry.kind == JobListModel::Entry::Kind::completedHeader) {
        // The translated caption sets the width, with 10 to spare on either side, and the export
        // button is placed leftwards from there.
        const int clearWidth = QFontMetrics(captionFont()).horizontalAdvance(keyText("action.clearCompleted")) + 20;
        g.clearButton = QRect(g.card.right() - clearWidth + 1, g.card.top(), clearWidth, headerHeight);
        g.exportButton = QRect(g.clearButton.left() - 8 - headerHeight, g.card.top(), headerHeight, headerHeight);
    }
    return g;
}

// Only a job in the done list phase can count as selected, even if its id is in the selection.
bool JobRowDelegate::isMarkedSelected(const Job& job) const {
    return job.listPhase() == JobListPhase::done && state_.selection && state_.selection->jobIDs().contains(job.id());
}

bool JobRowDelegate::hasKeyboardFocus(const Job& job) const { return state_.showsKeyboardFocus && isKeyboardRow(job); }

// The resting row wins while the model still has it; after that the selection decides. The anchor
// stands in only if there is no lead: a lead that isn't among the selected ids gives no row at
// all.
std::optional<std::string> JobRowDelegate::keyboardRowID() const {
    if (state_.restingRowID && model_.rowOf(*state_.restingRowID) >= 0) return state_.restingRowID;
    if (!state_.selection) return std::nullopt;
    const auto focus = state_.selection->leadID() ? state_.selection->leadID() : state_.selection->selectedAnchorID();
    if (!focus || !state_.selection->jobIDs().contains(*focus)) return std::nullopt;
    const int row = model_.rowOf(*focus);
    const auto* entry = model_.entry(row);
    return entry && entry->job && isMarkedSelected(*entry->job) ? focus : std::nullopt;
}

// An empty optional is unequal to any id, so without a keyboard row this is false for every job.
bool JobRowDelegate::isKeyboardRow(const Job& job) const { return keyboardRowID() == job.id(); }

// The height doesn't depend on the width, as long texts are elided and not wrapped.
QSize JobRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const JobListModel::Entry* entry = model_.entry(index.row());
    return {option.rect.width(), entry ? heightOf(*entry) : 0};
}

void JobRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const JobListModel::Entry* entry = model_.entry(index.row());
    if (!entry) return;
    if (entry->kind == JobListModel::Entry::Kind::job) paintJob(*painter, *entry, option.rect, index.row(), option.widget);
    else paintHeader(*painter, *entry, option.rect, option.widget);
}

void JobRowDelegate::paintHeader(QPainter& painter, const JobListModel::Entry& entry, const QRect& item,
                                 const QWidget* widget) const {
    const JobRowGeometry g = geometry(entry, item);
    painter.save();
    painter.setFont(headerFont());
    painter.setPen(jobRowPrimary(widget));
    const bool active = entry.kind == JobListModel::Entry::Kind::activeHeader;
    // Ends the title 12 short of the export button: the difference is negative and pulls the right
    // edge in. The active header has no buttons and uses the whole card.
    const QRect title = g.card.adjusted(0, 0, g.exportButton.isNull() ? 0 : g.exportButton.left() - g.card.right() - 12, 0);
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                     keyText(active ? "jobs.section.active" : "jobs.section.completed"));
    if (!active) {
        paintQuietButton(painter, g.exportButton, widget);
        paintQuietButton(painter, g.clearButton, widget);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(jobRowPrimary(widget), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // A tray with an arrow leaving it upward.
        const QPointF c = QRectF(g.exportButton).center();
        painter.drawLine(c + QPointF(0, 3), c + QPointF(0, -7));
        painter.drawLine(c + QPointF(-3, -4), c + QPointF(0, -7));
        painter.drawLine(c + QPointF(3, -4), c + QPointF(0, -7));
        // The open path leaves the top edge free between -3 and 3, where the arrow's shaft passes.
        painter.drawPolyline(QPolygonF({c + QPointF(-3, -2), c + QPointF(-6, -2), c + QPointF(-6, 7), c + QPointF(6, 7),
                                        c + QPointF(6, -2), c + QPointF(3, -2)}));
        painter.setFont(captionFont());
        painter.drawText(g.clearButton, Qt::AlignCenter, keyText("action.clearCompleted"));
    }
    painter.restore();
}

void JobRowDelegate::paintJob(QPainter& painter, const JobListModel::Entry& entry, const QRect& item, int row,
                              const QWidget* widget) const {
    const Job& job = *entry.job;
    // Called on every paint of the row, repeated ones included, so it must not be taken as a first
    // showing.
    model_.rowShown(job);
    const JobRowGeometry g = geometry(entry, item);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = isMarkedSelected(job);
    QColor tint = Qt::transparent;
    // Selection wins over hover. On light, hovering tints at 0.042, fainter than the 0.12 of a
    // selection; on dark both use 0.12.
    if (selected) {
        tint = jobRowAccent();
        tint.setAlphaF(0.12);
    } else if (state_.hoveredRow == row) {
        tint = jobRowAccent();
        tint.setAlphaF(appearanceFor(widget) == Appearance::dark ? 0.12 : 0.042);
    }
    if (tint.alpha() > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawRoundedRect(QRectF(g.card), rowCornerRadius, rowCornerRadius);
    }
    if (hasKeyboardFocus(job)) {
        QColor ring = jobRowAccent();
        ring.setAlphaF(0.92);
        painter.setPen(QPen(ring, 2));
        painter.setBrush(Qt::NoBrush);
        // A pen 2 wide paints 1 to each side of its path; moving the path in by 1 and cutting the
        // radius by 1 keeps the ring within the card and along its corners.
        painter.drawRoundedRect(QRectF(g.card).adjusted(1, 1, -1, -1), rowCornerRadius - 1, rowCornerRadius - 1);
    }

    int x = g.card.left() + rowPaddingX;
    if (hasStatusIcon(job)) {
        paintStatusIcon(painter, job, QRectF(x, g.card.top(), iconSlot, g.card.height()), widget);
        x += iconSlot + rowSpacing;
    }
    const int right = g.cancel.isNull() ? g.card.right() - rowPaddingX : g.cancel.left() - 8;
    // A narrow list can leave less than nothing between icon and button; 0 keeps the text and
    // progress rectangles from getting a negative width.
    const int width = std::max(0, right - x);

    const auto lines = detailLines(job);
    // The same sum as in heightOf, used to centre the text in a card held at the minimum height:
    // content of 23 in a card of 38 starts (38 - 23) / 2 = 7 down.
    int content = nameHeight_;
    if (job.state().kind == JobState::Case::running) content += lineSpacing + progressHeight;
    if (!lines.empty()) content += lineSpacing + static_cast<int>(lines.size()) * captionHeight_;
    int y = g.card.top() + std::max(rowPaddingY, (g.card.height() - content) / 2);

    painter.setFont(nameFont());
    painter.setPen(jobRowPrimary(widget));
    const QFontMetrics nameMetrics(nameFont());
    const QString name = oneLine(QString::fromStdString(job.displayName()));
    painter.drawText(QRect(x, y, width, nameHeight_), Qt::AlignLeft | Qt::AlignVCenter,
                     nameMetrics.elidedText(name, Qt::ElideMiddle, width));
    y += nameHeight_;

    if (job.state().kind == JobState::Case::running) {
        y += lineSpacing;
        const QRectF track(x, y, std::min(width, progressBarMaxWidth), progressHeight);
        QColor trackColor = jobRowSecondary(widget);
        trackColor.setAlphaF(0.22);
        painter.setPen(Qt::NoPen);
        painter.setBrush(trackColor);
        painter.drawRoundedRect(track, 2.5, 2.5);
        // Keeps the filled part inside the track if progress strays outside 0 to 1; 0.25 of a 220
        // wide track gives 55.
        const double progress = std::clamp(job.state().progress, 0.0, 1.0);
        painter.setBrush(jobRowAccent());
        painter.drawRoundedRect(QRectF(track.topLeft(), QSizeF(track.width() * progress, track.height())), 2.5, 2.5);
        y += progressHeight;
    }
    if (!lines.empty()) {
        y += lineSpacing;
        painter.setFont(captionFont());
        const QFontMetrics captionMetrics(captionFont());
        // A failure reason is cut at its end, so its opening words stay; other details lose their
        // middle, which keeps both ends of a folder path readable.
        const bool failed = job.state().kind == JobState::Case::failed;
        painter.setPen(jobRowSecondary(widget));
        for (const auto& line : lines) {
            painter.drawText(QRect(x, y, width, captionHeight_), Qt::AlignLeft | Qt::AlignVCenter,
                             captionMetrics.elidedText(line, failed ? Qt::ElideRight : Qt::ElideMiddle, width));
            y += captionHeight_;
        }
    }
    if (!g.cancel.isNull()) {
        paintQuietButton(painter, g.cancel, widget);
        painter.setPen(QPen(jobRowPrimary(widget), 1.4, Qt::SolidLine, Qt::RoundCap));
        // The QRectF centre of a 28 wide button lies at 14; QRect::center() would round to 13 and
        // set the cross off the middle.
        const QPointF c = QRectF(g.cancel).center();
        painter.drawLine(c + QPointF(-4, -4), c + QPointF(4, 4));
        painter.drawLine(c + QPointF(4, -4), c + QPointF(-4, 4));
    }
    painter.restore();
}

}  // namespace tarvello
