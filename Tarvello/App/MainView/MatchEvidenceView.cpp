/*
 * Draws the evidence for a match as wrapped text rows with a painted state symbol, and tells an
 * interested owner where the first row's detail text lies. A row computes its rectangles in
 * geometry(), which both the layout's height query and the painting use, so what is measured is
 * what is drawn. The view stacks the rows and watches for show, layout, move and resize events.
 * These lead to reportFirstDetailFrame(), which calls the callback only when the frame has
 * changed.
 */
#include "Tarvello/App/MainView/MatchEvidenceView.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/MatchHighlightedNameText.h"
#include "Tarvello/App/State/AppStateRecords.h"
#include "Tarvello/Matching/DeduzEzuruEvidenceLabels.h"

namespace tarvello {

std::string_view evidenceSymbolName(MatchEvidenceState state) {
    switch (state) {
        case MatchEvidenceState::supports: return "checkmark.circle";
        case MatchEvidenceState::neutral: return "minus.circle";
        case MatchEvidenceState::conflicts: return "exclamationmark.triangle";
    }
    return "minus.circle";
}

const PaletteColor& evidenceIconColor(const MatchEvidence& evidence) {
    return evidence.blocksAutomatic ? BadgeTone::caution().foreground : DesignSystem::secondaryInk();
}

namespace {

constexpr double evidenceIconSpacing = 6;
constexpr double evidenceLineSpacing = 1;
constexpr int evidenceWrap = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;

QString evidenceNote() { return QString::fromStdString(localized("match.evidence.blocksAutomatic")); }

// An empty text still takes one line's height, so a row without detail keeps its place for it. The
// huge box height leaves wrapping limited by width alone, and the width is kept at 1 or more for
// very narrow rows.
double wrappedHeight(const QFont& font, const QString& text, double width) {
    if (text.isEmpty()) return QFontMetricsF(font).height();
    return QFontMetricsF(font).boundingRect(QRectF(0, 0, std::max(1.0, width), 1e6), evidenceWrap, text).height();
}

// The state symbols, drawn in a square the size of the text line.
void paintEvidenceSymbol(QPainter& painter, MatchEvidenceState state, const QRectF& box, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(box.width(), box.height());
    const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    // The stroke grows with the symbol but never drops below 1: a side of 22 gives a width of 2, a
    // side of 8 gives 1.
    QPen pen(color, std::max(1.0, side / 11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The outline is stroked half inside and half outside its path, so the circle is inset by half
    // the pen to stay within the square.
    const QRectF inner = square.adjusted(pen.widthF() / 2, pen.widthF() / 2, -pen.widthF() / 2, -pen.widthF() / 2);
    // Turns fractions of the square into painter coordinates: in a square of side 12 at the
    // origin, at(0.5, 0.5) is (6, 6). The shapes therefore scale with the font.
    auto at = [&square](double x, double y) {
        return QPointF(square.left() + x * square.width(), square.top() + y * square.height());
    };
    switch (state) {
        case MatchEvidenceState::supports: {
            painter.drawEllipse(inner);
            QPainterPath tick(at(0.3, 0.52));
            tick.lineTo(at(0.45, 0.66));
            tick.lineTo(at(0.71, 0.36));
            painter.drawPath(tick);
            break;
        }
        case MatchEvidenceState::neutral:
            painter.drawEllipse(inner);
            painter.drawLine(at(0.3, 0.5), at(0.7, 0.5));
            break;
        case MatchEvidenceState::conflicts: {
            QPainterPath triangle(at(0.5, 0.08));
            triangle.lineTo(at(0.95, 0.9));
            triangle.lineTo(at(0.05, 0.9));
            triangle.closeSubpath();
            painter.drawPath(triangle);
            painter.drawLine(at(0.5, 0.38), at(0.5, 0.62));
            painter.drawPoint(at(0.5, 0.76));
            break;
        }
    }
    painter.restore();
}

}  // namespace

MatchEvidenceRow::MatchEvidenceRow(MatchEvidence evidence, QWidget* parent)
    : QWidget(parent), evidence_(std::move(evidence)) {
    setAccessibleName(QString::fromStdString(evidenceDescription(evidence_)));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Stacks title, detail and optional note to the right of the icon, which is one text line square.
// With a line height of 12 and a width of 200, the texts start at x 18 and are 182 wide. If each
// fits on one line, the title spans 0 to 12, the detail 13 to 25 and the note 26 to 38, giving a
// height of 38.
MatchEvidenceRow::Geometry MatchEvidenceRow::geometry(double width) const {
    const QFont regular = inspectorCaptionFont(font());
    const QFont semibold = inspectorCaptionFont(font(), true);
    const double line = QFontMetricsF(regular).height();
    Geometry g;
    g.icon = QRectF(0, 0, line, line);
    const double x = line + evidenceIconSpacing;
    const double textWidth = std::max(1.0, width - x);
    double y = 0;
    g.title = QRectF(x, y, textWidth,
                     wrappedHeight(semibold, QString::fromStdString(localizedTitle(evidence_.kind)), textWidth));
    y = g.title.bottom() + evidenceLineSpacing;
    g.detail = QRectF(x, y, textWidth, wrappedHeight(regular, QString::fromStdString(evidence_.detail), textWidth));
    y = g.detail.bottom();
    if (evidence_.blocksAutomatic) {
        y += evidenceLineSpacing;
        g.note = QRectF(x, y, textWidth, wrappedHeight(semibold, evidenceNote(), textWidth));
        y = g.note.bottom();
    }
    g.height = std::max(y, g.icon.bottom());
    return g;
}

QRectF MatchEvidenceRow::detailFrame() const { return geometry(width()).detail; }

// Rounded up, since cutting the fraction off could clip the last text line.
int MatchEvidenceRow::heightForWidth(int width) const { return static_cast<int>(std::ceil(geometry(width).height)); }

// The preferred width is that of the widest text on a single line, plus icon and gap; the height
// is then the one geometry() gives for that width. The note counts only where it is drawn.
QSize MatchEvidenceRow::sizeHint() const {
    const QFont regular = inspectorCaptionFont(font());
    const QFont semibold = inspectorCaptionFont(font(), true);
    double text = std::max(QFontMetricsF(semibold).horizontalAdvance(QString::fromStdString(localizedTitle(evidence_.kind))),
                           QFontMetricsF(regular).horizontalAdvance(QString::fromStdString(evidence_.detail)));
    if (evidence_.blocksAutomatic) text = std::max(text, QFontMetricsF(semibold).horizontalAdvance(evidenceNote()));
    const double width = std::ceil(QFontMetricsF(regular).height() + evidenceIconSpacing + text);
    return {static_cast<int>(width), heightForWidth(static_cast<int>(width))};
}

// Allows a row far narrower than its texts, which then wrap; the height for that width still comes
// from heightForWidth().
QSize MatchEvidenceRow::minimumSizeHint() const {
    const int side = static_cast<int>(std::ceil(QFontMetricsF(inspectorCaptionFont(font())).height()));
    return {side * 3, side};
}

void MatchEvidenceRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const auto appearance = appearanceFor(this);
    const Geometry g = geometry(width());
    paintEvidenceSymbol(painter, evidence_.state, g.icon, evidenceIconColor(evidence_).resolved(appearance));
    const QColor ink = DesignSystem::ink().resolved(appearance);
    painter.setPen(ink);
    painter.setFont(inspectorCaptionFont(font(), true));
    painter.drawText(g.title, evidenceWrap, QString::fromStdString(localizedTitle(evidence_.kind)));
    painter.setFont(inspectorCaptionFont(font()));
    painter.drawText(g.detail, evidenceWrap, QString::fromStdString(evidence_.detail));
    // The same condition as in geometry(): without it the note has no rectangle to be drawn in.
    if (evidence_.blocksAutomatic) {
        painter.setFont(inspectorCaptionFont(font(), true));
        painter.drawText(g.note, evidenceWrap, evidenceNote());
    }
}

MatchEvidenceView::MatchEvidenceView(std::vector<MatchEvidence> evidence, QPointer<QWidget> firstDetailCoordinateSpace,
                                     FrameCallback onFirstDetailFrame, QWidget* parent)
    : QWidget(parent), evidence_(std::move(evidence)), firstDetailCoordinateSpace_(std::move(firstDetailCoordinateSpace)),
      onFirstDetailFrame_(std::move(onFirstDetailFrame)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(rowSpacing);
    for (const MatchEvidence& item : evidence_) {
        // The view owns the rows as their Qt parent; rows_ only points to them, in the order of
        // evidence_.
        auto* row = new MatchEvidenceRow(item, this);
        layout->addWidget(row);
        rows_.push_back(row);
    }
    // Takes up spare height below the rows, so they stay together at the top.
    layout->addStretch(1);
    // Without a space, a callback or a row there is nothing to report and no filter is installed.
    // The parents watched are those the view has at this moment.
    if (measures() && !rows_.empty()) {
        rows_.front()->installEventFilter(this);
        // A move of the space or of anything between changes the frame too.
        for (QWidget* w = this; w && w != firstDetailCoordinateSpace_; w = w->parentWidget()) w->installEventFilter(this);
    }
}

void MatchEvidenceView::reportFirstDetailFrame() {
    // Asked again on each call, because the QPointer turns null once the space is destroyed.
    if (!measures() || rows_.empty()) return;
    // Rows are identified by kind: the first row is the one of the first item's kind.
    MatchEvidenceRow* first = rows_.front();
    // Both positions are mapped to the window they share, which also works when the space is not
    // an ancestor of the row. While the two are in different windows no common origin exists and
    // nothing is reported.
    if (first->window() != firstDetailCoordinateSpace_->window()) return;
    const QRectF local = first->detailFrame();
    // With the row at (20, 150) and the space at (12, 100) in the window, the origin is (8, 50); a
    // detail frame starting at (18, 13) is then reported as starting at (26, 63).
    const QPoint origin = first->mapTo(firstDetailCoordinateSpace_->window(), QPoint(0, 0)) -
                          firstDetailCoordinateSpace_->mapTo(firstDetailCoordinateSpace_->window(), QPoint(0, 0));
    const QRectF frame = local.translated(origin);
    // One layout pass can trigger several events, and a repeated frame ends here. The new frame is
    // stored before the callback runs, so a callback that leads back here with an unchanged frame
    // does not call itself again.
    if (lastReported_ == frame) return;
    lastReported_ = frame;
    onFirstDetailFrame_(frame);
}

bool MatchEvidenceView::event(QEvent* event) {
    // The base class handles the event first and its answer is returned, so the reporting only
    // observes.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest) reportFirstDetailFrame();
    return handled;
}

bool MatchEvidenceView::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends move and resize events after the geometry has changed, so the positions read here
    // are already the new ones. The event is passed on to the base filter and not consumed.
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show)
        reportFirstDetailFrame();
    return QWidget::eventFilter(watched, event);
}

}  // namespace tarvello
