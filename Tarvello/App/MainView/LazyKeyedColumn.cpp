/*
 * Shows a long column of keyed rows while keeping widgets only for those near the visible part of
 * the enclosing scroll area. setRows supplies the keys and a factory; updateRows then picks the
 * range, retires and makes rows, measures, places and announces them. Scrolling, resizing, showing
 * and layout requests lead back to updateRows. Rows without a widget still count, by their last
 * measured height or the estimate, so the total height and rowFrame cover the whole column.
 */
#include "Tarvello/App/MainView/LazyKeyedColumn.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QtCore/QEvent>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QScrollBar>

namespace tarvello {

LazyKeyedColumn::LazyKeyedColumn(double spacing, double estimatedRowHeight, QWidget* parent)
    : QWidget(parent), spacing_(spacing), estimate_(estimatedRowHeight) {
    // The height is fixed to sizeHint, so a layout gives the column its total height and no more.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Rows are told while they still exist; QWidget's destructor deletes child widgets only after this
// body.
LazyKeyedColumn::~LazyKeyedColumn() {
    for (auto& [key, row] : live_)
        if (row) row->rowDisappeared();
    live_.clear();
}

// The row is hidden at once because deleteLater leaves it alive until the event loop runs. Callers
// must drop it from live_ themselves.
void LazyKeyedColumn::retire(LazyColumnRow* row) {
    if (!row) return;
    row->rowDisappeared();
    row->hide();
    // Its own event may still be on the stack (a click that changed the rows).
    row->deleteLater();
}

// Every live row is retired, even for a key that stays, since the factory is replaced too. Heights
// of surviving keys are kept, which spares the scroll range a jump back to the estimate. Keys must
// be unique, as live_ and heights_ hold one entry per key.
void LazyKeyedColumn::setRows(std::vector<InspectorScrollTarget> keys, Factory factory) {
    for (auto& [key, row] : live_) retire(row);
    live_.clear();
    std::unordered_map<InspectorScrollTarget, double> kept;
    for (const auto& key : keys)
        if (const auto found = heights_.find(key); found != heights_.end()) kept.emplace(key, found->second);
    heights_ = std::move(kept);
    keys_ = std::move(keys);
    factory_ = std::move(factory);
    attachScrollArea();
    updateRows();
}

void LazyKeyedColumn::clear() {
    for (auto& [key, row] : live_) retire(row);
    live_.clear();
    keys_.clear();
    heights_.clear();
    factory_ = nullptr;
    if (totalHeight_ != 0) {
        totalHeight_ = 0;
        updateGeometry();
    }
}

// A key with no live row needs nothing, as the factory makes its row when it scrolls in. The old
// height stays as the first guess for the new row.
void LazyKeyedColumn::rebuildRow(const InspectorScrollTarget& key) {
    const auto found = live_.find(key);
    if (found == live_.end()) return;
    retire(found->second);
    live_.erase(found);
    updateRows();
}

double LazyKeyedColumn::heightOf(const InspectorScrollTarget& key) const {
    const auto found = heights_.find(key);
    return found == heights_.end() ? estimate_ : found->second;
}

// With spacing 8 and heights 40, 60 and 30 the tops are 0, 48 and 116.
std::vector<double> LazyKeyedColumn::tops() const {
    std::vector<double> result;
    result.reserve(keys_.size());
    double y = 0;
    for (const auto& key : keys_) {
        result.push_back(y);
        y += heightOf(key) + spacing_;
    }
    return result;
}

std::optional<QRectF> LazyKeyedColumn::rowFrame(const InspectorScrollTarget& key) const {
    const auto found = std::find(keys_.begin(), keys_.end(), key);
    if (found == keys_.end()) return std::nullopt;
    double y = 0;
    for (auto it = keys_.begin(); it != found; ++it) y += heightOf(*it) + spacing_;
    return QRectF(0, y, width(), heightOf(key));
}

LazyColumnRow* LazyKeyedColumn::liveRow(const InspectorScrollTarget& key) const {
    const auto found = live_.find(key);
    return found == live_.end() ? nullptr : found->second.data();
}

std::vector<LazyColumnRow*> LazyKeyedColumn::liveRows() const {
    std::vector<LazyColumnRow*> rows;
    for (const auto& key : keys_)
        if (auto* row = liveRow(key)) rows.push_back(row);
    return rows;
}

double LazyKeyedColumn::measure(QWidget* row, int width) const {
    const int forWidth = row->hasHeightForWidth() ? row->heightForWidth(width) : -1;
    return forWidth > 0 ? forWidth : row->sizeHint().height();
}

void LazyKeyedColumn::attachScrollArea() {
    QAbstractScrollArea* area = nullptr;
    for (QWidget* up = parentWidget(); up; up = up->parentWidget())
        if ((area = qobject_cast<QAbstractScrollArea*>(up))) break;
    // An unchanged area ends here, which also keeps the scroll signal from being connected twice.
    if (area == area_) return;
    if (area_) area_->verticalScrollBar()->disconnect(this);
    if (viewport_) viewport_->removeEventFilter(this);
    area_ = area;
    viewport_ = area ? area->viewport() : nullptr;
    if (!area_) return;
    connect(area_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateRows(); });
    viewport_->installEventFilter(this);
}

void LazyKeyedColumn::updateRows() {
    // Placing rows or calling back may lead here again; the inner call only asks the running one
    // for another round.
    if (updating_) {
        again_ = true;
        return;
    }
    updating_ = true;
    const int w = std::max(1, width());
    // Rows made here change heights and so the range: a few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        again_ = false;
        const std::vector<double> top = tops();
        std::set<std::size_t> wanted;
        if (area_ && viewport_) {
            // The viewport's top in this widget's coordinates. If that is 500 and the viewport is
            // 400 high, the range runs from 100 to 1300.
            const double viewTop = mapFrom(viewport_.data(), QPoint(0, 0)).y();
            const double viewHeight = viewport_->height();
            // One viewport above and below, so that a short scroll finds rows ready.
            const double from = viewTop - viewHeight, to = viewTop + 2 * viewHeight;
            for (std::size_t i = 0; i < keys_.size(); ++i)
                if (top[i] + heightOf(keys_[i]) >= from && top[i] <= to) wanted.insert(i);
        } else {
            for (std::size_t i = 0; i < keys_.size(); ++i) wanted.insert(i);
        }
        for (auto it = live_.begin(); it != live_.end();) {
            const auto at = std::find(keys_.begin(), keys_.end(), it->first);
            if (!it->second || at == keys_.end() || !wanted.contains(std::size_t(at - keys_.begin()))) {
                retire(it->second);
                it = live_.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<LazyColumnRow*> made;
        for (const std::size_t i : wanted) {
            if (live_.contains(keys_[i]) || !factory_) continue;
            LazyColumnRow* row = factory_(keys_[i], i, this);
            if (!row) continue;
            live_[keys_[i]] = row;
            made.push_back(row);
        }
        bool changed = false;
        for (auto& [key, row] : live_) {
            const double h = measure(row, w);
            // A first measurement equal to the estimate is stored without another round; a
            // different one moves the rows below, so the range must be picked again.
            if (heightOf(key) != h || !heights_.contains(key)) {
                changed = changed || heightOf(key) != h;
                heights_[key] = h;
            }
        }
        // The tops are computed anew from the fresh heights, and new rows are shown only once they
        // have their place.
        const std::vector<double> placed = tops();
        for (std::size_t i = 0; i < keys_.size(); ++i)
            if (auto* row = liveRow(keys_[i]))
                row->setGeometry(0, int(std::lround(placed[i])), w, int(std::lround(heightOf(keys_[i]))));
        for (auto* row : made) {
            row->show();
            row->rowAppeared();
        }
        for (auto* row : liveRows()) row->rowPlaced();
        // No spacing follows the last row: a last top of 116 and a height of 30 make 146.
        double total = keys_.empty() ? 0 : placed.back() + heightOf(keys_.back());
        if (total != totalHeight_) {
            totalHeight_ = total;
            updateGeometry();
            if (onHeightChanged) onHeightChanged(total);
        }
        if (!changed && !again_) break;
    }
    updating_ = false;
}

QSize LazyKeyedColumn::sizeHint() const { return QSize(0, int(std::ceil(totalHeight_))); }

bool LazyKeyedColumn::event(QEvent* event) {
    // Qt sends this when a child's size hint may have changed, so the rows are measured again.
    if (event->type() == QEvent::LayoutRequest) updateRows();
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
        attachScrollArea();
        if (event->type() == QEvent::Show) updateRows();
    }
    return QWidget::event(event);
}

bool LazyKeyedColumn::eventFilter(QObject* watched, QEvent* event) {
    // Compared, never followed: the area may be going while its viewport still sends.
    if (watched == viewport_.data() && event->type() == QEvent::Resize) updateRows();
    return QWidget::eventFilter(watched, event);
}

// A new width can change how tall a row is, so the heights are taken again.
void LazyKeyedColumn::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateRows();
}

}  // namespace tarvello
