/*
 * Shows a chain's effect slots as a column of rows and turns clicks, keys, menus, assistive
 * actions and drags into calls on the card's callbacks. The card owns the slot list and the drag
 * state; rows are keyed by slot id and hold a copy of their slot for painting. Each change runs
 * through applySlots, which reconciles rows, lays them out, measures their frames and places the
 * drop outline. A drag goes from a row's mouse events to the card, which lets the drag state pick
 * a target and ask for the move. That request may re-enter setSlots before it returns, so
 * positions and ids are taken beforehand.
 */
#include "Tarvello/App/Inserts/AudioEffectsRowsCard.h"

#include <cmath>
#include <limits>

#include <QtCore/QPropertyAnimation>
#include <QtCore/QVariantAnimation>
#include <QtGui/QAccessible>
#include <QtGui/QHelpEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QToolTip>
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

// Replaces the alpha instead of multiplying it, so a colour that is already translucent loses its
// own alpha.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Linear in each channel, alpha included: a border going from alpha 0.28 to 0 stands at 0.14 for t
// = 0.5. Callers clamp t to 0..1, because an extrapolated alpha would leave the valid range.
QColor mixSlotColour(const QColor& from, const QColor& to, double t) {
    const auto mix = [t](float a, float b) { return a + static_cast<float>(t) * (b - a); };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()), mix(from.blueF(), to.blueF()),
                            mix(from.alphaF(), to.alphaF()));
}

// The springs of the design system: quick for states, move for reordering.
double quickSpringResponse() { return DesignSystem::springSnappy().duration; }
double moveSpringResponse() { return DesignSystem::springQuick().duration; }
constexpr double kSpringSettling = 1.5;  // responses until the spring is within a thousandth

int springMilliseconds(double response) { return static_cast<int>(std::lround(response * kSpringSettling * 1000)); }

QEasingCurve springEasing() {
    QEasingCurve curve;
    // Qt takes a plain function pointer here, so the lambda can't capture anything; the curve's
    // shape has to come from constants.
    curve.setCustomType([](qreal fraction) -> qreal { return insertsSpringProgress(fraction); });
    return curve;
}

// The colours of an occupied row for one chain state.
struct SlotRowColours {
    QColor fill, border, name, power, circle;
};

// The badge of a unit that cannot take the listed channels.
std::string refusedChannelsBadge(std::int64_t channels) {
    // Only exactly 1 takes the singular text; 0 and 2 both take the plural one.
    return localizedFormat(channels == 1 ? "inserts.slot.channelsUnusable.one" : "inserts.slot.channelsUnusable", {channels});
}

// Works without any animation state: paintEvent asks for the chain-on and chain-off sets and mixes
// them itself, so a change here shows at both ends of that transition.
SlotRowColours slotRowColours(const QWidget* row, bool chainEnabled, bool bypassed) {
    const QColor tint = resolve(DesignSystem::accent(), row);
    const QColor white(Qt::white);
    if (chainEnabled && !bypassed) return {tint, QColor(Qt::transparent), white, white, withAlpha(white, 0.22)};
    // The border is the tint at alpha 0, not plain transparent, so that its hue holds while it
    // fades in or out.
    if (chainEnabled)
        return {withAlpha(tint, 0.52), withAlpha(tint, 0), withAlpha(white, 0.76 * 0.9), withAlpha(white, 0.72),
                withAlpha(white, 0.14)};
    if (!bypassed)
        return {withAlpha(tint, 0.16), withAlpha(tint, 0.28), withAlpha(resolve(DesignSystem::ink(), row), 0.76),
                withAlpha(tint, 0.78), withAlpha(tint, 0.11)};
    return {withAlpha(tint, 0.08), withAlpha(tint, 0.14), withAlpha(resolve(DesignSystem::secondaryInk(), row), 0.72),
            withAlpha(tint, 0.48), withAlpha(tint, 0.06)};
}

// A row is read as a button: where it stands and the unit's name (or "choose")
// with the open hint, and the named actions of its menu.
class AudioEffectSlotRowAccessible : public QAccessibleWidget {
public:
    explicit AudioEffectSlotRowAccessible(AudioEffectSlotRow* row) : QAccessibleWidget(row, QAccessible::Button) {}

    // The cast holds because the constructor accepts nothing but an AudioEffectSlotRow.
    AudioEffectSlotRow* row() const { return static_cast<AudioEffectSlotRow*>(widget()); }

    QString text(QAccessible::Text kind) const override {
        const auto& slot = row()->slot();
        if (kind == QAccessible::Name) return row()->accessibleName();
        if (kind == QAccessible::Description && slot.component) return row()->accessibleDescription();
        return QAccessibleWidget::text(kind);
    }
    QStringList actionNames() const override {
        QStringList names{pressAction()};
        // These names are the translated titles themselves, and doAction finds an action by
        // comparing them again. The first action is offered twice, as the press action and under
        // its own title.
        for (const auto& [key, action] : row()->accessibleActions()) names << QString::fromStdString(localized(key));
        return names;
    }
    QString localizedActionName(const QString& name) const override {
        // The row's own names are translated already; only the standard press action needs Qt's
        // translation.
        return name == pressAction() ? QAccessibleWidget::localizedActionName(name) : name;
    }
    void doAction(const QString& name) override {
        // A local copy, so the function being run stays alive even when it leads to the rows being
        // rebuilt.
        const auto actions = row()->accessibleActions();
        // The default action opens an occupied slot and chooses for an empty one.
        if (name == pressAction()) {
            if (!actions.empty() && actions.front().second) actions.front().second();
            return;
        }
        for (const auto& [key, action] : actions)
            if (name == QString::fromStdString(localized(key))) {
                if (action) action();
                return;
            }
    }
};

QAccessibleInterface* audioEffectSlotRowAccessible(const QString& className, QObject* object) {
    // Qt passes the class name from the meta-object, namespace included, so renaming the class or
    // its namespace without changing this string would quietly drop the row back to Qt's default
    // interface. Returning null for other objects leaves them to the other factories.
    if (className == QLatin1String("tarvello::AudioEffectSlotRow") && object && object->isWidgetType())
        return new AudioEffectSlotRowAccessible(static_cast<AudioEffectSlotRow*>(object));
    return nullptr;
}

// The drop target's outline, laid over the rows so that it may reach past its row.
class AudioEffectsDropOutline : public QWidget {
public:
    // The tween is kept by reference and read on each paint; it belongs to the card and has to be
    // alive whenever this widget paints.
    AudioEffectsDropOutline(QWidget* parent, const AudioEffectsRowTween& tween) : QWidget(parent), tween_(tween) {
        // The outline lies above the rows, and without this it would swallow the presses and moves
        // meant for them.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The card doesn't hide the outline after a fade-out, so at 0 it must draw nothing.
        if (tween_.value() <= 0) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(std::clamp(tween_.value(), 0.0, 1.0));
        painter.setPen(QPen(withAlpha(resolve(DesignSystem::accent(), this), 0.65), 2));
        painter.setBrush(Qt::NoBrush);
        // Stroked on its inner edge: the 2-point line lies inside the outline's rectangle.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
    }

private:
    const AudioEffectsRowTween& tween_;
};

}  // namespace

// A critically damped spring released at rest: it eases towards 1 without overshooting. Halfway
// through, omega is about 4.71 and the result about 0.95. Just before the end the formula is still
// some 0.0008 short, so the fixed 1 at the end closes a gap too small to see.
double insertsSpringProgress(double fraction) {
    if (fraction >= 1) return 1;
    if (fraction <= 0) return 0;
    const double omega = 2 * M_PI * kSpringSettling * fraction;
    return 1 - (1 + omega) * std::exp(-omega);
}

// The animation is a child of the owner, and its callback captures this tween, so the tween must
// stay at one address for as long as the animation lives.
AudioEffectsRowTween::AudioEffectsRowTween(QWidget* owner, double initial)
    : owner_(owner), animation_(new QVariantAnimation(owner)), value_(initial), target_(initial) {
    animation_->setEasingCurve(springEasing());
    QObject::connect(animation_, &QVariantAnimation::valueChanged, owner, [this](const QVariant& value) {
        value_ = value.toDouble();
        owner_->update();
    });
}

// Ends the callback that captures this tween. Deleting the animation also takes it off the owner's
// list of children, so the owner won't delete it a second time.
AudioEffectsRowTween::~AudioEffectsRowTween() { delete animation_; }

// Without a response the value jumps; with one it animates from wherever it stands. Take a tween
// at 0.4 on its way to 1: asking for 1 with a response leaves it running, asking for 1 without one
// snaps it to 1, and asking for 0 with one runs back from 0.4 over a full duration.
void AudioEffectsRowTween::setTarget(double target, std::optional<double> springResponse) {
    if (target == target_ && (springResponse || !isRunning())) return;
    target_ = target;
    // Stopped before the value is set below, or a later tick of the old run would overwrite it.
    animation_->stop();
    // An owner that isn't visible gets the end value at once, so it doesn't appear halfway through
    // a change.
    if (!springResponse || !owner_->isVisible() || value_ == target) {
        value_ = target;
        owner_->update();
        return;
    }
    animation_->setStartValue(value_);
    animation_->setEndValue(target);
    animation_->setDuration(springMilliseconds(*springResponse));
    animation_->start();
}

bool AudioEffectsRowTween::isRunning() const { return animation_->state() == QAbstractAnimation::Running; }

// Empty slots can't be dragged. If the slot being dragged has been emptied or removed, the drag is
// dropped here, so that no target or undo flag outlives it.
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

// Picks the frame whose centre is nearest in height, ignoring x, so a pointer in a gap or outside
// the card still has a target. With centres at 30 and 82, y = 50 picks the first (20 against 32)
// and y = 60 the second (30 against 22). The result is empty only when no frames were measured.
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

// Called for each pointer move of a drag; the first call starts the drag, and while it lasts calls
// for another slot are ignored. The location must be in the same coordinates as slotFrames, which
// are the card's.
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
    // Without the check against the hovered target, each pointer move over the same row would ask
    // for the move again.
    if (!target || *target == slotID || target == hoveredTargetID) return;
    const int to = position(*target);
    if (to < 0) return;
    // Set before onMove, because the card can be refreshed from inside that call and reads the
    // hovered target to mark the row and place the outline.
    hoveredTargetID = target;
    // Dragging down asks for the place after the target, dragging up for the target's own place:
    // from 0 onto 2 gives 3, from 3 onto 1 gives 1. It is worked out before onMove, since slots
    // may be the very list that call replaces.
    const int offset = from < to ? to + 1 : to;
    // The last argument is true until a move is accepted, then false for the rest of the drag. A
    // refused move leaves it true for the next attempt.
    if (onMove && onMove(slotID, offset, !dragHasUndo)) dragHasUndo = true;
}

// An end reported for a slot that isn't being dragged, or with no drag under way, changes nothing.
void AudioEffectsDragState::dragEnded(const std::string& slotID) {
    if (draggedSlotID != slotID) return;
    dragHasUndo = false;
    draggedSlotID.reset();
    hoveredTargetID.reset();
}

// Idle gives an empty text and scanning a fixed one; the counts are used only once the scan is
// ready. A disabled count below 1 is left out of the text.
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
    : QWidget(parent), callbacks_(std::move(callbacks)), reduceMotion_(prefersReducedMotion()) {
    // The static makes the installation happen once per process, however many cards are created;
    // the comma expression only gives it a value to hold.
    static const bool accessibleInstalled = (QAccessible::installFactory(audioEffectSlotRowAccessible), true);
    (void)accessibleInstalled;
    setObjectName("inserts.slots.card");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 8, 0, 8);
    layout_->setSpacing(8);
    // The outline is a child of the card but stays out of the layout, so placeOutline can set its
    // geometry freely.
    outline_ = new AudioEffectsDropOutline(this, outlineTween_);
    outline_->setObjectName("inserts.slots.dropOutline");
    outline_->hide();
}

AudioEffectSlotRow* AudioEffectsRowsCard::row(const std::string& slotID) const {
    auto it = rows_.find(slotID);
    return it == rows_.end() ? nullptr : it->second;
}

// Goes through slots_ because rows_ is a map sorted by id, which says nothing about the order on
// screen.
std::vector<AudioEffectSlotRow*> AudioEffectsRowsCard::rows() const {
    std::vector<AudioEffectSlotRow*> ordered;
    for (const auto& slot : slots_)
        if (auto* shown = row(slot.id)) ordered.push_back(shown);
    return ordered;
}

// Gives -1 for a slot that is no longer in the list, which callers must check before using the
// result as an index.
int AudioEffectsRowsCard::indexOf(const std::string& slotID) const {
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].id == slotID) return static_cast<int>(i);
    return -1;
}

// May be called from inside a callback of a row or of a drag. It starts no slides itself; during a
// drag, rowDragChanged applies the slots again with the earlier positions.
void AudioEffectsRowsCard::setSlots(const std::vector<AudioEffectSlotConfig>& slots, bool chainEnabled) {
    slots_ = slots;
    chainEnabled_ = chainEnabled;
    applySlots(nullptr);
}

// Slot ids must be unique, since rows, frames and drag state are all keyed by them. slideFrom
// holds where rows stood before a move; null puts them in place without a slide.
void AudioEffectsRowsCard::applySlots(const std::map<std::string, QRect>* slideFrom) {
    // Comes first, so the dragging and target flags below can't refer to a slot that has just been
    // emptied.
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
            // Hidden now but deleted later, because this can run inside one of that row's own
            // event handlers.
            old->hide();
            old->deleteLater();
        }
    // The layout is emptied and refilled below to take on the slot order; deleting an item taken
    // from it leaves the row widget alive.
    rows_ = std::move(kept);
    while (QLayoutItem* item = layout_->takeAt(0)) delete item;
    bool occupied = false;
    for (const auto& slot : slots_) occupied = occupied || slot.component.has_value();
    std::int64_t position = 0;
    for (const auto& slot : slots_) {
        AudioEffectSlotRow* shown = rows_[slot.id];
        layout_->addWidget(shown);
        // Counts from 1 for the spoken name. Position and refused channels must be set before
        // setState, which builds the accessible texts from them.
        shown->setPosition(++position);
        const bool dragging = drag_.draggedSlotID == slot.id;
        const bool target = drag_.hoveredTargetID == slot.id && !dragging;
        const bool unavailable = callbacks_.isUnavailable && callbacks_.isUnavailable(slot);
        shown->setRefusedChannels(callbacks_.refusedChannels ? callbacks_.refusedChannels(slot) : std::nullopt);
        shown->setState(slot, chainEnabled_, unavailable, dragging, target, occupied);
        shown->raise();
        shown->show();
    }
    // The loop raised each row in turn, so the dragged one has to be lifted above its neighbours
    // again.
    if (drag_.draggedSlotID)
        if (auto* dragged = row(*drag_.draggedSlotID)) dragged->raise();
    // Tab follows the slots as they stand, not the order the rows were made in.
    const auto ordered = rows();
    for (std::size_t i = 1; i < ordered.size(); ++i) QWidget::setTabOrder(ordered[i - 1], ordered[i]);
    // Forces the layout to run now; otherwise the geometry read next would still be the old one
    // until the event loop came round.
    layout_->activate();
    // Drop targets are found on where the rows are laid out, not where a slide shows them.
    measureFrames();
    // The rows already have their new geometry here, so a slide puts a row back at its earlier
    // rectangle and animates it forward. Rows that haven't moved are skipped.
    if (slideFrom && isVisible() && !reduceMotion_)
        for (const auto& [id, from] : *slideFrom)
            if (auto* moved = row(id); moved && moved->geometry() != from) moved->slideTo(from, moved->geometry());
    placeOutline();
}

void AudioEffectsRowsCard::placeOutline() {
    const bool reduce = reduceMotion_;
    std::optional<std::string> target;
    // The dragged row never gets the outline, and neither does a target whose row is gone.
    if (drag_.hoveredTargetID && drag_.hoveredTargetID != drag_.draggedSlotID && row(*drag_.hoveredTargetID))
        target = drag_.hoveredTargetID;
    if (target) {
        // Another target: the outline moves there and fades in afresh.
        if (target != outlinedID_) outlineTween_.setTarget(0, std::nullopt);
        outlinedID_ = target;
        const auto frame = drag_.slotFrames.find(*target);
        // The measured frame is preferred because the row itself may be in the middle of a slide;
        // the outline belongs where the row will come to rest.
        const QRect at = frame != drag_.slotFrames.end() ? frame->second.toAlignedRect() : row(*target)->geometry();
        // Reaches 2 points past the row on each side, so a 44-point row gets a 48-point outline.
        outline_->setGeometry(at.adjusted(-2, -2, 2, 2));
        outline_->show();
        outline_->raise();
        outlineTween_.setTarget(1, reduce ? std::nullopt : std::optional(quickSpringResponse()));
    } else {
        // The outline keeps its place and its id while it fades, so a return to the same target
        // brightens it from its current opacity instead of starting over.
        outlineTween_.setTarget(0, reduce ? std::nullopt : std::optional(quickSpringResponse()));
    }
    outline_->update();
}

bool AudioEffectsRowsCard::rowsSliding() const {
    for (const auto& [id, shown] : rows_)
        if (shown->isSliding()) return true;
    return false;
}

// Takes the geometry as it is, so it must run when the rows stand where the layout put them and
// not during a slide.
void AudioEffectsRowsCard::measureFrames() {
    drag_.slotFrames.clear();
    for (const auto& [id, shown] : rows_) drag_.slotFrames[id] = QRectF(shown->geometry());
}

void AudioEffectsRowsCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The layout has placed the rows anew by now.
    measureFrames();
    placeOutline();
}

void AudioEffectsRowsCard::rowDragChanged(const std::string& slotID, QPointF location) {
    // While rows slide, their geometry is only passing through; the frames from the last
    // applySlots stay in use so the target doesn't flicker.
    if (!rowsSliding()) {
        layout_->activate();
        measureFrames();
    }
    // The store shows a move to the card before the move returns: the slides
    // start from where the rows stood before it.
    std::map<std::string, QRect> before;
    for (const auto& [id, shown] : rows_) before[id] = shown->geometry();
    drag_.dragChanged(slots_, slotID, location, callbacks_.onMove);
    // Runs even when nothing moved: it shows the lifted row and the outline, and starts the slides
    // that the refresh inside onMove couldn't.
    applySlots(&before);
}

void AudioEffectsRowsCard::rowDragEnded(const std::string& slotID) {
    drag_.dragEnded(slotID);
    applySlots(nullptr);
}

AudioEffectSlotRow::AudioEffectSlotRow(AudioEffectsRowsCard& card, const AudioEffectSlotConfig& slot, QWidget* parent)
    : QWidget(parent), card_(card), slot_(slot) {
    // Hover and mouse tracking make move events arrive with no button held, which is why
    // mouseMoveEvent first checks for a press.
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    // A stop of the keyboard's: Space or Return does what a click does.
    setFocusPolicy(Qt::TabFocus);
    setMinimumHeight(kRowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    menu_ = new InsertsSlotContextMenu(this, [this] { return menuModel(); });
}

// The handlers capture the id, the card and a copy of the callbacks, not the row, and look the
// index up when they run. If the slot was at 2 when the model was made and has moved to 0 since,
// removing passes 0; if it has gone, nothing is called.
InsertsSlotMenuModel AudioEffectSlotRow::menuModel() const {
    const auto& callbacks = card_.callbacks();
    const std::string id = slot_.id;
    AudioEffectsRowsCard* owner = &card_;
    auto at = [owner, id] { return owner->indexOf(id); };
    InsertsSlotMenuModel model;
    model.isOccupied = slot_.component.has_value();
    model.isBypassed = slot_.bypassed;
    model.hasOccupiedSlots = hasOccupiedSlots_;
    // Hands over the card's current slot instead of the row's copy, which may be older than the
    // list.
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
}

// The order matters: the first entry is the default action, run by Space, Return and the
// accessible press. Entries can hold empty functions, so callers test them before calling.
std::vector<std::pair<std::string, std::function<void()>>> AudioEffectSlotRow::accessibleActions() const {
    const InsertsSlotMenuModel model = menuModel();
    if (!model.isOccupied) return {{"inserts.slot.choose", model.onChoose}};
    std::vector<std::pair<std::string, std::function<void()>>> actions{
        {"inserts.slot.open", model.onOpen},
        {model.isBypassed ? "inserts.slot.activate" : "inserts.slot.deactivate", model.onToggleBypass},
        {"inserts.slot.replace", model.onReplace},
        {"inserts.slot.remove", model.onRemove}};
    if (model.hasOccupiedSlots) {
        actions.emplace_back("inserts.slot.deactivateAll", model.onDeactivateAll);
        actions.emplace_back("inserts.slot.removeAll", model.onRemoveAll);
    }
    return actions;
}

int AudioEffectSlotRow::index() const { return card_.indexOf(slot_.id); }

void AudioEffectSlotRow::setState(const AudioEffectSlotConfig& slot, bool chainEnabled, bool unavailable,
                                  bool isDragging, bool isDropTarget, bool hasOccupiedSlots) {
    const bool reduce = card_.reduceMotion();
    // Held as an optional so that the conditionals below can give either it or nullopt.
    const std::optional<double> quick = quickSpringResponse();
    // The first state is shown as it is; later changes animate.
    lift_.setTarget(isDragging ? 1 : 0, stateShown_ && !reduce ? quick : std::nullopt);
    // Animates even with reduce motion, unlike the lift, because it changes only colours while the
    // lift also scales the row.
    enabledMix_.setTarget(chainEnabled ? 1 : 0, stateShown_ ? quick : std::nullopt);
    stateShown_ = true;
    slot_ = slot;
    chainEnabled_ = chainEnabled;
    unavailable_ = unavailable;
    isDragging_ = isDragging;
    isDropTarget_ = isDropTarget;
    hasOccupiedSlots_ = hasOccupiedSlots;
    const bool occupied = slot_.component.has_value();
    setObjectName(QString::fromStdString("inserts.slot." + slot_.id));
    setAccessibleName(QString::fromStdString(
        localizedFormat("inserts.slot.a11y", {position_, occupied ? slot_.name : localized("inserts.slot.choose")})));
    // A unit the delivery would fail in says so before anything starts.
    const QString refusal = occupied && refusedChannels_
                                ? QString::fromStdString(localizedFormat(*refusedChannels_ == 1 ? "inserts.slot.channelsUnusable.reason.one"
                                                                                                 : "inserts.slot.channelsUnusable.reason",
                                                                         {slot_.name, *refusedChannels_}))
                                : QString();
    setToolTip(refusal);
    // The badge first: it is what the row shows of the unit.
    const QString badge = occupied && refusedChannels_ && !unavailable_
                              ? QString::fromStdString(refusedChannelsBadge(*refusedChannels_)) + QStringLiteral(". ")
                              : QString();
    setAccessibleDescription(occupied ? badge + QString::fromStdString(localized("inserts.slot.open")) +
                                            (refusal.isEmpty() ? QString() : QStringLiteral(" ") + refusal)
                                      : QString());
    setCursor(occupied ? Qt::OpenHandCursor : Qt::PointingHandCursor);
    // A lifted row casts its shadow onto the rows beneath it.
    if (isDragging && !graphicsEffect()) {
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(14);
        shadow->setOffset(0, 3);
        shadow->setColor(withAlpha(Qt::black, 0.16));
        setGraphicsEffect(shadow);
    } else if (!isDragging && graphicsEffect()) {
        setGraphicsEffect(nullptr);
    }
    update();
}

void AudioEffectSlotRow::slideTo(const QRect& from, const QRect& target) {
    // A slide under way starts the next one from where it shows the row now.
    const QRect start = slide_ ? geometry() : from;
    // Two animations must not drive the geometry at the same time.
    if (slide_) slide_->stop();
    auto* slide = new QPropertyAnimation(this, "geometry", this);
    slide->setStartValue(start);
    slide->setEndValue(target);
    slide->setDuration(springMilliseconds(moveSpringResponse()));
    slide->setEasingCurve(springEasing());
    slide_ = slide;
    // Moves the row off its laid-out place before the first frame, so it doesn't flash at the end
    // position. It must come after setEndValue: QWidget returns its geometry by reference, so
    // target can be this widget's own rectangle and would change with this call.
    setGeometry(start);
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

bool AudioEffectSlotRow::isSliding() const { return slide_ && slide_->state() == QAbstractAnimation::Running; }

// Painting, hit-testing and the tooltip share this square, so they can't drift apart. In a
// 44-point row it starts 10 points down.
QRect AudioEffectSlotRow::powerRect() const { return QRect(kPadding, (height() - 24) / 2, 24, 24); }

QSize AudioEffectSlotRow::sizeHint() const { return {400, kRowHeight}; }

bool AudioEffectSlotRow::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        // The power button tells what a click on it does.
        auto* help = static_cast<QHelpEvent*>(event);
        if (slot_.component && powerRect().contains(help->pos()))
            QToolTip::showText(help->globalPos(),
                               QString::fromStdString(localized(slot_.bypassed ? "inserts.slot.activate"
                                                                               : "inserts.slot.deactivate")),
                               this, powerRect());
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

void AudioEffectSlotRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = resolve(DesignSystem::accent(), this);
    // The half-point inset keeps the 1-point border, which is centred on its path, inside the
    // widget.
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double lift = std::clamp(lift_.value(), 0.0, 1.0);
    if (lift > 0) {
        // Fully lifted, the row is drawn at 0.78 opacity and, unless motion is reduced, at 98.5
        // percent size. Only the drawing shrinks; the widget's geometry and hit areas stay.
        painter.setOpacity(1 - 0.22 * lift);
        if (!card_.reduceMotion()) {
            const QPointF centre = box.center();
            const double scale = 1 - 0.015 * lift;
            // Moves the origin to the centre and back, because scaling alone would shrink the row
            // towards its top left corner.
            painter.translate(centre);
            painter.scale(scale, scale);
            painter.translate(-centre);
        }
    }
    QPainterPath shape;
    shape.addRoundedRect(box, 8, 8);
    QFont font = this->font();
    // Only an empty row shows the hover tint; an occupied one ignores the hover value.
    if (!slot_.component) {
        painter.fillPath(shape, mixSlotColour(resolve(DesignSystem::quietFill(), this), withAlpha(tint, 0.065),
                                              std::clamp(hover_.value(), 0.0, 1.0)));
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
        // Between the chain's off and on colours while its switch animates.
        const double on = std::clamp(enabledMix_.value(), 0.0, 1.0);
        const SlotRowColours off = slotRowColours(this, false, slot_.bypassed);
        const SlotRowColours lit = slotRowColours(this, true, slot_.bypassed);
        const QColor fill = mixSlotColour(off.fill, lit.fill, on), border = mixSlotColour(off.border, lit.border, on),
                     name = mixSlotColour(off.name, lit.name, on), power = mixSlotColour(off.power, lit.power, on),
                     circle = mixSlotColour(off.circle, lit.circle, on);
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
        // Qt counts in sixteenths of a degree, anticlockwise from three o'clock. Starting at 120
        // and sweeping 300 degrees ends at 60, which leaves a gap of 60 degrees centred on the
        // top.
        painter.drawArc(ring, 120 * 16, 300 * 16);
        painter.drawLine(QPointF(ring.center().x(), ring.top() - 1), QPointF(ring.center().x(), ring.center().y()));
        QFont nameFont = font;
        nameFont.setWeight(QFont::Medium);
        painter.setFont(nameFont);
        // The right limit for the name; a badge moves it further left.
        int right = width() - kPadding;
        if (unavailable_ || refusedChannels_) {
            QFont badge = font;
            // A font sized in points reports no pixel size, hence the fallback of 10. Otherwise
            // the badge is 2 pixels smaller than the row's font but at least 9: 13 gives 11, 10
            // gives 9.
            badge.setPixelSize(std::max(9, font.pixelSize() > 0 ? font.pixelSize() - 2 : 10));
            badge.setWeight(QFont::Medium);
            // Unavailable wins over refused channels. The optional is read only when the unit is
            // available, and the condition above then guarantees that it holds a value.
            const QString badgeText = QString::fromStdString(
                unavailable_ ? localized("inserts.slot.unavailable") : refusedChannelsBadge(*refusedChannels_));
            const QFontMetrics metrics(badge);
            const int badgeWidth = metrics.horizontalAdvance(badgeText);
            // On its own fill: the row's fill goes from pale to the accent's blue.
            const int padding = 6, pillHeight = metrics.height() + 4;
            // Right-aligned: in a 400-point row with 60 points of text, the pill is 72 wide and
            // starts at 316, and the name must then end by 304.
            const QRectF pill(right - badgeWidth - 2 * padding, (height() - pillHeight) / 2.0, badgeWidth + 2 * padding,
                              pillHeight);
            painter.setPen(Qt::NoPen);
            painter.setBrush(resolve(Palette::cautionBadgeFill(), this));
            painter.drawRoundedRect(pill, pillHeight / 2.0, pillHeight / 2.0);
            painter.setBrush(Qt::NoBrush);
            painter.setFont(badge);
            painter.setPen(resolve(Palette::cautionBadgeInk(), this));
            painter.drawText(pill, Qt::AlignCenter, badgeText);
            right -= int(pill.width()) + 12;
            painter.setFont(nameFont);
        }
        painter.setPen(name);
        // QRect's right() is the last pixel inside, here 35, so adding 13 starts the name at 48,
        // in line with the text of an empty row. The width is held at 0 for a row too narrow for
        // any name.
        const QRect nameBox(powerBox.right() + 13, 0, std::max(0, right - powerBox.right() - 13), height());
        painter.drawText(nameBox, Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(nameFont).elidedText(QString::fromStdString(slot_.name), Qt::ElideRight,
                                                           nameBox.width()));
    }
    // Where the keyboard stands.
    if (hasFocus()) {
        // Undoes the fading of a lifted row, so the focus ring stays fully visible.
        painter.setOpacity(1);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(tint, 2));
        painter.drawPath(shape);
    }
}
void AudioEffectSlotRow::mousePressEvent(QMouseEvent* event) {
    // Such a press is passed on and records no press position, so the moves and the release after
    // it do nothing here.
    if (opensSlotMenu(event->button(), event->modifiers()) || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    pressAt_ = event->position().toPoint();
    dragging_ = false;
    event->accept();
}

void AudioEffectSlotRow::mouseMoveEvent(QMouseEvent* event) {
    // A drag starts only from an occupied row and outside the power button; a press on the button
    // stays a click however far the pointer travels.
    if (!pressAt_ || !slot_.component || powerRect().contains(*pressAt_)) return;
    // Horizontal and vertical travel are added: 2 and 1 still count as a click, 2 and 2 start a
    // drag. Once started, the drag goes on even if the pointer returns to where it was pressed.
    if (!dragging_ && (event->position().toPoint() - *pressAt_).manhattanLength() < kDragDistance) return;
    dragging_ = true;
    setCursor(Qt::ClosedHandCursor);
    // A copy, because the card updates slot_ during the call and a reference to its id would
    // change underneath.
    const std::string id = slot_.id;
    card_.rowDragChanged(id, mapTo(&card_, event->position().toPoint()));
}

void AudioEffectSlotRow::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressAt_ || event->button() != Qt::LeftButton) return;
    const QPoint pressed = *pressAt_;
    // Cleared before any callback runs, so moves that follow no longer count as part of this
    // press.
    pressAt_.reset();
    const auto& callbacks = card_.callbacks();
    const int i = index();
    // Comes before the index and bounds checks, so a drag is ended wherever the pointer is
    // released and even if the slot has gone.
    if (dragging_) {
        dragging_ = false;
        setCursor(Qt::OpenHandCursor);
        card_.rowDragEnded(slot_.id);
        return;
    }
    // Releasing outside the row cancels the click.
    if (i < 0 || !rect().contains(event->position().toPoint())) return;
    if (!slot_.component) {
        if (callbacks.onChoose) callbacks.onChoose(i);
        return;
    }
    // The power button goes by where the press began, not where it was released. With Alt held, a
    // click anywhere on an occupied row toggles bypass.
    if (powerRect().contains(pressed) || (event->modifiers() & Qt::AltModifier)) {
        if (callbacks.onToggleBypass) callbacks.onToggleBypass(i);
        return;
    }
    if (callbacks.onOpen) callbacks.onOpen(slot_);
}

void AudioEffectSlotRow::keyPressEvent(QKeyEvent* event) {
    const bool press = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the number pad carries the keypad modifier, so that one is let through; with any
    // other modifier the key goes to the base class.
    if (!press || event->modifiers() & ~Qt::KeypadModifier) return QWidget::keyPressEvent(event);
    // The default action: an occupied slot opens, an empty one chooses its plug-in.
    const auto actions = accessibleActions();
    if (!actions.empty() && actions.front().second) actions.front().second();
    event->accept();
}

void AudioEffectSlotRow::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The focus ring is drawn in paintEvent, so gaining or losing focus needs a repaint to show.
    update();
}

void AudioEffectSlotRow::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

// The hover tint animates even with reduce motion: it moves nothing.
void AudioEffectSlotRow::enterEvent(QEnterEvent*) {
    isHovering_ = true;
    hover_.setTarget(1, quickSpringResponse());
}

void AudioEffectSlotRow::leaveEvent(QEvent*) {
    isHovering_ = false;
    hover_.setTarget(0, quickSpringResponse());
}

}  // namespace tarvello
