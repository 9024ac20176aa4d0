#include "Tarvello/App/Inserts/AudioEffectsRowsCard.h"

#include <cmath>
#include <limits>

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Inserts/InsertsSlotContextMenu.h"

namespace tarvello {

namespace {

constexpr int kRowHeight = 44;
constexpr int kPadding = 12;
constexpr int kDragDistance = 4;

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

}  // namespace

void AudioEffectsDragState::updateDraggable(const std::vector<AudioEffectSlotConfig>& slots) {
    draggableSlotIDs.clear();
    for (const auto& slot : slots)
        if (slot.component) draggableSlotIDs.insert(slot.id);
    if (draggedSlotID && !draggableSlotIDs.contains(*draggedSlotID)) {
        draggedSlotID.reset();
        hoveredTargetID.reset();
        dragHasUndo = false;
    }
}

std::optional<std::string> AudioEffectsDragState::dropTarget(double y) const {
    std::optional<std::string> best;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const auto& [id, frame] : slotFrames) {
        const double distance = std::abs(frame.center().y() - y);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = id;
        }
    }
    return best;
}

void AudioEffectsDragState::dragChanged(const std::vector<AudioEffectSlotConfig>& slots, const std::string& slotID,
                                        QPointF location, const Move& onMove) {
    if (!draggableSlotIDs.contains(slotID)) return;
    if (!draggedSlotID) {
        dragHasUndo = false;
        draggedSlotID = slotID;
    }
    if (*draggedSlotID != slotID) return;
    const auto position = [&](const std::string& id) {
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i].id == id) return static_cast<int>(i);
        return -1;
    };
    const int from = position(slotID);
    if (from < 0) return;
    const auto target = dropTarget(location.y());
    if (!target || *target == slotID || target == hoveredTargetID) return;
    const int to = position(*target);
    if (to < 0) return;
    hoveredTargetID = target;
    const int offset = from < to ? to + 1 : to;
    if (onMove && onMove(slotID, offset, !dragHasUndo)) dragHasUndo = true;
}

void AudioEffectsDragState::dragEnded(const std::string& slotID) {
    if (draggedSlotID != slotID) return;
    dragHasUndo = false;
    draggedSlotID.reset();
    hoveredTargetID.reset();
}

QString scanStatusText(AudioUnitScanner::Phase phase, int count, int disabledCount) {
    switch (phase) {
    case AudioUnitScanner::Phase::idle: return {};
    case AudioUnitScanner::Phase::scanning: return QString::fromStdString(localized("inserts.scan.loading"));
    case AudioUnitScanner::Phase::ready: break;
    }
    if (disabledCount < 1)
        return QString::fromStdString(localizedFormat("inserts.scan.count", {static_cast<std::int64_t>(count)}));
    return QString::fromStdString(localizedFormat(
        "inserts.scan.countWithDisabled", {static_cast<std::int64_t>(count), static_cast<std::int64_t>(disabledCount)}));
}

AudioEffectsRowsCard::AudioEffectsRowsCard(Callbacks callbacks, QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)) {
    setObjectName("inserts.slots.card");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 8, 0, 8);
    layout_->setSpacing(8);
}

AudioEffectSlotRow* AudioEffectsRowsCard::row(const std::string& slotID) const {
    auto it = rows_.find(slotID);
    return it == rows_.end() ? nullptr : it->second;
}

std::vector<AudioEffectSlotRow*> AudioEffectsRowsCard::rows() const {
    std::vector<AudioEffectSlotRow*> ordered;
    for (const auto& slot : slots_)
        if (auto* shown = row(slot.id)) ordered.push_back(shown);
    return ordered;
}

int AudioEffectsRowsCard::indexOf(const std::string& slotID) const {
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].id == slotID) return static_cast<int>(i);
    return -1;
}

void AudioEffectsRowsCard::setSlots(const std::vector<AudioEffectSlotConfig>& slots, bool chainEnabled) {
    slots_ = slots;
    chainEnabled_ = chainEnabled;
    drag_.updateDraggable(slots_);
    // Rows follow their slot's id, so a moved slot keeps its row (and the
    // pointer grab of a drag under way).
    std::map<std::string, AudioEffectSlotRow*> kept;
    for (const auto& slot : slots_) {
        AudioEffectSlotRow* shown = row(slot.id);
        if (!shown) shown = new AudioEffectSlotRow(*this, slot, this);
        kept[slot.id] = shown;
    }
    for (auto& [id, old] : rows_)
        if (!kept.contains(id)) {
            old->hide();
            old->deleteLater();
        }
    rows_ = std::move(kept);
    while (QLayoutItem* item = layout_->takeAt(0)) delete item;
    bool occupied = false;
    for (const auto& slot : slots_) occupied = occupied || slot.component.has_value();
    for (const auto& slot : slots_) {
        AudioEffectSlotRow* shown = rows_[slot.id];
        layout_->addWidget(shown);
        const bool dragging = drag_.draggedSlotID == slot.id;
        const bool target = drag_.hoveredTargetID == slot.id && !dragging;
        const bool unavailable = callbacks_.isUnavailable && callbacks_.isUnavailable(slot);
        shown->setState(slot, chainEnabled_, unavailable, dragging, target, occupied);
        shown->raise();
        shown->show();
    }
    if (drag_.draggedSlotID)
        if (auto* dragged = row(*drag_.draggedSlotID)) dragged->raise();
    layout_->activate();
    measureFrames();
}

void AudioEffectsRowsCard::measureFrames() {
    drag_.slotFrames.clear();
    for (const auto& [id, shown] : rows_) drag_.slotFrames[id] = QRectF(shown->geometry());
}

void AudioEffectsRowsCard::rowDragChanged(const std::string& slotID, QPointF location) {
    layout_->activate();
    measureFrames();
    drag_.dragChanged(slots_, slotID, location, callbacks_.onMove);
    setSlots(slots_, chainEnabled_);
}

void AudioEffectsRowsCard::rowDragEnded(const std::string& slotID) {
    drag_.dragEnded(slotID);
    setSlots(slots_, chainEnabled_);
}

AudioEffectSlotRow::AudioEffectSlotRow(AudioEffectsRowsCard& card, const AudioEffectSlotConfig& slot, QWidget* parent)
    : QWidget(parent), card_(card), slot_(slot) {
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    setMinimumHeight(kRowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    menu_ = new InsertsSlotContextMenu(this, [this] {
        QPointer<AudioEffectSlotRow> self(this);
        const auto& callbacks = card_.callbacks();
        const std::string id = slot_.id;
        AudioEffectsRowsCard* owner = &card_;
        auto at = [owner, id] { return owner->indexOf(id); };
        InsertsSlotMenuModel model;
        model.isOccupied = slot_.component.has_value();
        model.isBypassed = slot_.bypassed;
        model.hasOccupiedSlots = hasOccupiedSlots_;
        model.onOpen = [callbacks, owner, id] {
            if (int i = owner->indexOf(id); i >= 0 && callbacks.onOpen) callbacks.onOpen(owner->slots()[i]);
        };
        model.onToggleBypass = [callbacks, at] { if (at() >= 0 && callbacks.onToggleBypass) callbacks.onToggleBypass(at()); };
        model.onReplace = [callbacks, at] { if (at() >= 0 && callbacks.onReplace) callbacks.onReplace(at()); };
        model.onRemove = [callbacks, at, id] { if (at() >= 0 && callbacks.onRemove) callbacks.onRemove(at(), id); };
        model.onChoose = [callbacks, at] { if (at() >= 0 && callbacks.onChoose) callbacks.onChoose(at()); };
        model.onDeactivateAll = callbacks.onDeactivateAll;
        model.onRemoveAll = callbacks.onRemoveAll;
        return model;
    });
}

int AudioEffectSlotRow::index() const { return card_.indexOf(slot_.id); }

void AudioEffectSlotRow::setState(const AudioEffectSlotConfig& slot, bool chainEnabled, bool unavailable,
                                  bool isDragging, bool isDropTarget, bool hasOccupiedSlots) {
    slot_ = slot;
    chainEnabled_ = chainEnabled;
    unavailable_ = unavailable;
    isDragging_ = isDragging;
    isDropTarget_ = isDropTarget;
    hasOccupiedSlots_ = hasOccupiedSlots;
    const bool occupied = slot_.component.has_value();
    setObjectName(QString::fromStdString("inserts.slot." + slot_.id));
    setAccessibleName(occupied ? QString::fromStdString(slot_.name)
                               : QString::fromStdString(localized("inserts.slot.choose")));
    setToolTip(occupied ? QString() : QString());
    setCursor(occupied ? Qt::OpenHandCursor : Qt::PointingHandCursor);
    update();
}

QRect AudioEffectSlotRow::powerRect() const { return QRect(kPadding, (height() - 24) / 2, 24, 24); }

QSize AudioEffectSlotRow::sizeHint() const { return {400, kRowHeight}; }

void AudioEffectSlotRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = resolve(DesignSystem::accent(), this);
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (isDragging_) {
        painter.setOpacity(0.78);
        if (!prefersReducedMotion()) {
            const QPointF centre = box.center();
            painter.translate(centre);
            painter.scale(0.985, 0.985);
            painter.translate(-centre);
        }
    }
    QPainterPath shape;
    shape.addRoundedRect(box, 8, 8);
    QFont font = this->font();
    if (!slot_.component) {
        painter.fillPath(shape, isHovering_ ? withAlpha(tint, 0.065) : resolve(DesignSystem::quietFill(), this));
        const QColor secondary = resolve(DesignSystem::secondaryInk(), this);
        painter.setPen(secondary);
        QFont plus = font;
        plus.setPixelSize(15);
        plus.setWeight(QFont::DemiBold);
        painter.setFont(plus);
        painter.drawText(QRect(kPadding, (height() - 24) / 2, 24, 24), Qt::AlignCenter, "+");
        painter.setFont(font);
        painter.drawText(rect().adjusted(kPadding + 24 + 12, 0, -kPadding, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         QString::fromStdString(localized("inserts.slot.choose")));
    } else {
        const QColor white(Qt::white);
        const QColor ink = resolve(DesignSystem::ink(), this);
        const QColor secondary = resolve(DesignSystem::secondaryInk(), this);
        QColor fill, border(Qt::transparent), name, power, circle;
        if (chainEnabled_ && !slot_.bypassed) {
            fill = tint;
            name = white;
            power = white;
            circle = withAlpha(white, 0.22);
        } else if (chainEnabled_) {
            fill = withAlpha(tint, 0.52);
            name = withAlpha(white, 0.76 * 0.9);
            power = withAlpha(white, 0.72);
            circle = withAlpha(white, 0.14);
        } else if (!slot_.bypassed) {
            fill = withAlpha(tint, 0.16);
            border = withAlpha(tint, 0.28);
            name = withAlpha(ink, 0.76);
            power = withAlpha(tint, 0.78);
            circle = withAlpha(tint, 0.11);
        } else {
            fill = withAlpha(tint, 0.08);
            border = withAlpha(tint, 0.14);
            name = withAlpha(secondary, 0.72);
            power = withAlpha(tint, 0.48);
            circle = withAlpha(tint, 0.06);
        }
        painter.fillPath(shape, fill);
        if (border.alpha() > 0) {
            painter.setPen(QPen(border, 1));
            painter.drawPath(shape);
        }
        const QRect powerBox = powerRect();
        painter.setPen(Qt::NoPen);
        painter.setBrush(circle);
        painter.drawEllipse(powerBox);
        // The power symbol: an open ring with a stroke through its gap.
        painter.setPen(QPen(power, 1.8, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        const QRectF ring = QRectF(powerBox).adjusted(6.5, 6.5, -6.5, -6.5);
        painter.drawArc(ring, 120 * 16, 300 * 16);
        painter.drawLine(QPointF(ring.center().x(), ring.top() - 1), QPointF(ring.center().x(), ring.center().y()));
        QFont nameFont = font;
        nameFont.setWeight(QFont::Medium);
        painter.setFont(nameFont);
        int right = width() - kPadding;
        if (unavailable_) {
            QFont badge = font;
            badge.setPixelSize(std::max(9, font.pixelSize() > 0 ? font.pixelSize() - 2 : 10));
            badge.setWeight(QFont::Medium);
            const QString badgeText = QString::fromStdString(localized("inserts.slot.unavailable"));
            const int badgeWidth = QFontMetrics(badge).horizontalAdvance(badgeText);
            painter.setFont(badge);
            painter.setPen(resolve(Palette::cautionBadgeInk(), this));
            painter.drawText(QRect(right - badgeWidth, 0, badgeWidth, height()), Qt::AlignVCenter, badgeText);
            right -= badgeWidth + 12;
            painter.setFont(nameFont);
        }
        painter.setPen(name);
        const QRect nameBox(powerBox.right() + 13, 0, std::max(0, right - powerBox.right() - 13), height());
        painter.drawText(nameBox, Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(nameFont).elidedText(QString::fromStdString(slot_.name), Qt::ElideRight,
                                                           nameBox.width()));
    }
    if (isDropTarget_) {
        painter.setPen(QPen(withAlpha(tint, 0.65), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
}

void AudioEffectSlotRow::mousePressEvent(QMouseEvent* event) {
    if (opensSlotMenu(event->button(), event->modifiers()) || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    pressAt_ = event->position().toPoint();
    dragging_ = false;
    event->accept();
}

void AudioEffectSlotRow::mouseMoveEvent(QMouseEvent* event) {
    if (!pressAt_ || !slot_.component || powerRect().contains(*pressAt_)) return;
    if (!dragging_ && (event->position().toPoint() - *pressAt_).manhattanLength() < kDragDistance) return;
    dragging_ = true;
    setCursor(Qt::ClosedHandCursor);
    QPointer<AudioEffectSlotRow> self(this);
    const std::string id = slot_.id;
    card_.rowDragChanged(id, mapTo(&card_, event->position().toPoint()));
}

void AudioEffectSlotRow::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressAt_ || event->button() != Qt::LeftButton) return;
    const QPoint pressed = *pressAt_;
    pressAt_.reset();
    const auto& callbacks = card_.callbacks();
    const int i = index();
    if (dragging_) {
        dragging_ = false;
        setCursor(Qt::OpenHandCursor);
        card_.rowDragEnded(slot_.id);
        return;
    }
    if (i < 0 || !rect().contains(event->position().toPoint())) return;
    if (!slot_.component) {
        if (callbacks.onChoose) callbacks.onChoose(i);
        return;
    }
    if (powerRect().contains(pressed) || (event->modifiers() & Qt::AltModifier)) {
        if (callbacks.onToggleBypass) callbacks.onToggleBypass(i);
        return;
    }
    if (callbacks.onOpen) callbacks.onOpen(slot_);
}

void AudioEffectSlotRow::enterEvent(QEnterEvent*) {
    isHovering_ = true;
    update();
}

void AudioEffectSlotRow::leaveEvent(QEvent*) {
    isHovering_ = false;
    update();
}

}  // namespace tarvello
