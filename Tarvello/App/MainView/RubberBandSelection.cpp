/*
 * Lets the user drag a rectangle over the content to select the files it crosses. The widget is an
 * overlay that takes no mouse events itself; it watches the native window through an event filter
 * and passes events on. A press that lands on free space arms the band, moves go through
 * updateBand() to onSelect_, and a release ends it, or reports a click on empty space if no band
 * was drawn. Dragging above or below the overlay starts a timer that scrolls the list and keeps
 * updating the band.
 */
#include "Tarvello/App/MainView/RubberBandSelection.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWindow>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QAbstractSlider>
#include <QtWidgets/QAbstractSpinBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>

#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/MainView/DropZoneFrameStore.h"

namespace tarvello {

namespace {

// A press on one of these must work the control and not start a band. Scroll bars are covered as
// well, since QScrollBar derives from QAbstractSlider.
bool isControlWidget(const QWidget* widget) {
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QAbstractSlider*>(widget) ||
           qobject_cast<const QComboBox*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
           qobject_cast<const QAbstractSpinBox*>(widget);
}

// The deepest scroll area under `point` (top-level coordinates); a later sibling wins.
QAbstractScrollArea* scrollAreaAt(QWidget* root, QWidget* top, const QPointF& point, const QWidget* skip) {
    QAbstractScrollArea* found = nullptr;
    for (QObject* object : root->children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (!child || child == skip || !child->isVisible() || child->isWindow()) continue;
        const QRectF rect(child->mapTo(top, QPoint(0, 0)), QSizeF(child->size()));
        if (!rect.contains(point)) continue;
        // An area nested inside the child goes before the child itself, so the innermost list is
        // the one that scrolls.
        if (auto* deeper = scrollAreaAt(child, top, point, skip)) found = deeper;
        else if (auto* area = qobject_cast<QAbstractScrollArea*>(child)) found = area;
    }
    return found;
}

}  // namespace

RubberBandSelection::RubberBandSelection(const DropZoneFrameStore* store, QWidget* parent)
    : QWidget(parent), store_(store), autoScrollTimer_(new QTimer(this)) {
    // Without this the overlay would swallow the clicks meant for the content below it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    autoScrollTimer_->setTimerType(Qt::PreciseTimer);
    // Integer division gives 16 milliseconds, about 60 ticks a second.
    autoScrollTimer_->setInterval(std::chrono::milliseconds(1000 / 60));
    connect(autoScrollTimer_, &QTimer::timeout, this, &RubberBandSelection::autoScrollTick);
}

RubberBandSelection::~RubberBandSelection() { unwatchWindow(); }

// Pressed means the button is down but the pointer has not yet moved beyond the threshold.
RubberBandSelection::Phase RubberBandSelection::phase() const {
    if (!isBanding_) return Phase::idle;
    return currentRect_ ? Phase::banding : Phase::pressed;
}

bool RubberBandSelection::isAutoScrolling() const { return autoScrollTimer_->isActive(); }

void RubberBandSelection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Done on show because a top-level widget may have no native window before that. watchWindow()
    // also copes with the overlay having moved to another window since.
    watchWindow();
}

void RubberBandSelection::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    unwatchWindow();
    stopTimer();
}

void RubberBandSelection::watchWindow() {
    QWindow* window = this->window()->windowHandle();
    if (window == watched_) return;
    unwatchWindow();
    watched_ = window;
    if (watched_) watched_->installEventFilter(this);
}

void RubberBandSelection::unwatchWindow() {
    if (watched_) watched_->removeEventFilter(this);
    watched_ = nullptr;
}

bool RubberBandSelection::eventFilter(QObject* watched, QEvent* event) {
    if (watched != watched_ || !isVisible()) return false;
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return false;
    const auto& mouse = static_cast<const QMouseEvent&>(*event);
    // The event carries window coordinates, while the band, the store and overflow() work in the
    // overlay's own.
    const QPointF point = mapFrom(window(), mouse.position());
    switch (type) {
    case QEvent::MouseMove:
        if (isBanding_ && (mouse.buttons() & Qt::LeftButton)) {
            lastCursor_ = point;
            // The band is updated before the scrolling, because updateAutoScroll() keeps the hits
            // this call has just found.
            updateBand(isAutoScrolling());
            updateAutoScroll();
        }
        break;
    case QEvent::MouseButtonRelease:
        if (mouse.button() == Qt::LeftButton && isBanding_) {
            // Has to be read before reset(), which clears currentRect_. Resetting before the
            // callback means that it finds the overlay idle.
            const bool wasClick = !currentRect_;
            reset();
            if (wasClick) onClearEmpty_();
        }
        break;
    default:
        if (mouse.button() == Qt::LeftButton) press(mouse, point);
        break;
    }
    // Every event goes on to the content unchanged.
    return false;
}

void RubberBandSelection::press(const QMouseEvent& event, const QPointF& point) {
    // A release that never arrived leaves a band behind; the next press ends it.
    if (isBanding_) reset();
    // Ctrl is left to the content, where it toggles single files.
    if (!QRectF(rect()).contains(point) || (event.modifiers() & Qt::ControlModifier)) return;
    if (isControlAt(event.position())) return;
    // A press on a file belongs to that file, so its release later neither ends a band nor clears
    // the selection.
    if (store_ && store_->covers(point)) return;
    startPoint_ = point;
    lastCursor_ = point;
    currentRect_.reset();
    bandAccumulated_.clear();
    lastHits_.clear();
    isBanding_ = true;
    // With Shift the band adds to the selection held at the press; without it the band starts from
    // nothing.
    baseSelection_ = (event.modifiers() & Qt::ShiftModifier) ? baseProvider_() : URLs{};
}

void RubberBandSelection::reset() {
    stopTimer();
    isBanding_ = false;
    startPoint_.reset();
    currentRect_.reset();
    bandAccumulated_.clear();
    lastHits_.clear();
    update();
}

bool RubberBandSelection::isControlAt(const QPointF& windowPoint) const {
    // Walks up the parents because the hit may be an inner part of a control, such as the viewport
    // of a spin box's or combo box's child.
    for (const QWidget* hit = window()->childAt(windowPoint.toPoint()); hit; hit = hit->parentWidget())
        if (isControlWidget(hit)) return true;
    return false;
}

void RubberBandSelection::updateBand(bool accumulate) {
    if (!isBanding_ || !startPoint_) return;
    const QRectF band(QPointF(std::min(startPoint_->x(), lastCursor_.x()), std::min(startPoint_->y(), lastCursor_.y())),
                      QSizeF(std::abs(lastCursor_.x() - startPoint_->x()), std::abs(lastCursor_.y() - startPoint_->y())));
    // Going beyond the threshold in one direction is enough. A pointer that comes back near the
    // start leaves the last rectangle in place, so the release does not count as a click.
    if (band.width() <= threshold && band.height() <= threshold) return;
    currentRect_ = band;
    update();
    const URLs hits = store_ ? store_->filesCrossing(band) : URLs{};
    lastHits_ = hits;
    if (accumulate) bandAccumulated_.insert(hits.begin(), hits.end());
    // Rebuilt from three sets on each call. With base {A}, accumulated {B} and hits {C} the result
    // is {A, B, C}; if the band then leaves C without scrolling, C drops out again while A and B
    // stay.
    URLs selection = baseSelection_;
    selection.insert(bandAccumulated_.begin(), bandAccumulated_.end());
    selection.insert(hits.begin(), hits.end());
    onSelect_(selection);
}

double RubberBandSelection::overflow() const {
    const double y = lastCursor_.y();
    if (y < 0) return y;
    if (y > height()) return y - height();
    return 0;
}

// The step grows with the distance up to maxOverflow and keeps its direction: negative scrolls up,
// positive down. Even the smallest overflow moves by more than minimumStep.
double RubberBandSelection::autoScrollStep(double overflow) {
    const double step = std::min(std::abs(overflow), maxOverflow) * stepFactor + minimumStep;
    return overflow < 0 ? -step : step;
}

void RubberBandSelection::updateAutoScroll() {
    if (overflow() == 0) {
        stopTimer();
    } else if (!autoScrollTimer_->isActive()) {
        // What the band touches as the list starts to move stays selected when it scrolls away.
        bandAccumulated_.insert(lastHits_.begin(), lastHits_.end());
        scrollRemainder_ = 0;
        autoScrollTimer_->start();
    }
}

void RubberBandSelection::stopTimer() {
    autoScrollTimer_->stop();
    scrollRemainder_ = 0;
}

QAbstractScrollArea* RubberBandSelection::scrollTarget() const {
    QWidget* top = window();
    // The cursor is above or below the overlay while scrolling, so its x is paired with the
    // overlay's middle height to find the list it left.
    const QPointF probe(mapTo(top, lastCursor_).x(), mapTo(top, QPointF(0, height() / 2.0)).y());
    return scrollAreaAt(top, top, probe, this);
}

void RubberBandSelection::autoScrollTick() {
    const double over = overflow();
    if (!isBanding_ || over == 0) {
        stopTimer();
        return;
    }
    if (QAbstractScrollArea* area = scrollTarget()) scroll(*area, autoScrollStep(over));
    // Scrolling moves files under a cursor that may be still, so the band is tested again without
    // a mouse event. Passing true keeps files that scroll out of it.
    updateBand(true);
}

void RubberBandSelection::scroll(QAbstractScrollArea& area, double step) {
    QScrollBar* bar = area.verticalScrollBar();
    const double wanted = scrollRemainder_ + step;
    // Scroll bars take whole steps, so the fraction is carried over: two steps of 2.6 move by 2,
    // leaving 0.6, and then by 3, leaving 0.2. Truncation treats scrolling up the same way with
    // negative values.
    const int whole = static_cast<int>(std::trunc(wanted));
    scrollRemainder_ = wanted - whole;
    const int y0 = bar->value();
    // Limits the target to 0 and the maximum: from 99 with a maximum of 100, a step of 3 stops at
    // 100.
    const int y = std::min(std::max(bar->maximum(), 0), std::max(y0 + whole, 0));
    // At either end nothing moves, and nothing is carried past it.
    if (y != y0 + whole) scrollRemainder_ = 0;
    if (y != y0) bar->setValue(y);
}

void RubberBandSelection::paintEvent(QPaintEvent*) {
    if (!currentRect_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Palette::accent().current();
    QColor stroke = fill;
    fill.setAlphaF(0.12f);
    stroke.setAlphaF(0.6f);
    painter.setBrush(fill);
    painter.setPen(QPen(stroke, 1));
    // The inset of half the one-point pen keeps the outline within the band.
    painter.drawRoundedRect(currentRect_->adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
}

}  // namespace tarvello
