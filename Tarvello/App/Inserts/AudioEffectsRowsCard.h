#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Entry/AudioUnitScanner.h"
#include "Tarvello/Inserts/InsertsConfig.h"

class QPropertyAnimation;
class QVariantAnimation;
class QVBoxLayout;

namespace tarvello {

class InsertsSlotContextMenu;

// The transient state of one drag on the slot card. A drag moves the slot
// once per new drop target; only its first successful move records an undo step.
struct AudioEffectsDragState {
    // Moves slot `id` before `offset` (counted before the move); whether it moved.
    using Move = std::function<bool(const std::string& id, int offset, bool registerUndo)>;

    std::optional<std::string> draggedSlotID;
    std::optional<std::string> hoveredTargetID;
    bool dragHasUndo = false;
    std::set<std::string> draggableSlotIDs;
    std::map<std::string, QRectF> slotFrames;

    // The occupied slots may be dragged; a drag whose slot emptied ends at once.
    void updateDraggable(const std::vector<AudioEffectSlotConfig>& slots);
    // The row whose vertical middle is nearest to `y`; none without rows.
    std::optional<std::string> dropTarget(double y) const;
    void dragChanged(const std::vector<AudioEffectSlotConfig>& slots, const std::string& slotID, QPointF location,
                     const Move& onMove);
    void dragEnded(const std::string& slotID);
};

// "inserts.scan.loading" while scanning, the count of units (and of disabled
// ones when there are any) once ready, nothing before.
QString scanStatusText(AudioUnitScanner::Phase phase, int count, int disabledCount);

class AudioEffectSlotRow;
struct InsertsSlotMenuModel;

// One presented value of a slot row (lifted, hovered, chain on) that follows
// its target with a critically damped spring, or at once.
class AudioEffectsRowTween {
public:
    explicit AudioEffectsRowTween(QWidget* owner, double initial = 0);
    ~AudioEffectsRowTween();
    AudioEffectsRowTween(const AudioEffectsRowTween&) = delete;
    AudioEffectsRowTween& operator=(const AudioEffectsRowTween&) = delete;
    double value() const { return value_; }
    double target() const { return target_; }
    // Without a response the value jumps.
    void setTarget(double target, std::optional<double> springResponse);
    bool isRunning() const;

private:
    QWidget* owner_;
    QVariantAnimation* animation_;
    double value_;
    double target_;
};

// A critically damped spring's progress over its settling time (1.5 responses), 0 to 1.
double insertsSpringProgress(double fraction);

// The card of the chain's slots, one row per slot: choose a unit for an empty
// slot, open, bypass, replace or remove a unit, and reorder by dragging.
// Holds no chain data; every gesture becomes one callback.
class AudioEffectsRowsCard : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<bool(const AudioEffectSlotConfig&)> isUnavailable;
        // A channel count of the listed material the slot's unit cannot process.
        std::function<std::optional<std::int64_t>(const AudioEffectSlotConfig&)> refusedChannels;
        std::function<void(int)> onChoose;
        std::function<void(const AudioEffectSlotConfig&)> onOpen;
        std::function<void(int)> onToggleBypass;
        std::function<void(int)> onReplace;
        std::function<void(int, const std::string&)> onRemove;
        std::function<void()> onDeactivateAll;
        std::function<void()> onRemoveAll;
        AudioEffectsDragState::Move onMove;
    };

    explicit AudioEffectsRowsCard(Callbacks callbacks, QWidget* parent = nullptr);

    void setSlots(const std::vector<AudioEffectSlotConfig>& slots, bool chainEnabled);
    const std::vector<AudioEffectSlotConfig>& slots() const { return slots_; }
    bool chainEnabled() const { return chainEnabled_; }
    AudioEffectsDragState& dragState() { return drag_; }
    AudioEffectSlotRow* row(const std::string& slotID) const;
    std::vector<AudioEffectSlotRow*> rows() const;

    // From the rows, in card coordinates.
    void rowDragChanged(const std::string& slotID, QPointF location);
    void rowDragEnded(const std::string& slotID);
    // Rows call back through these, bound to their slot's place now.
    const Callbacks& callbacks() const { return callbacks_; }
    int indexOf(const std::string& slotID) const;

    // The outline over the current drop target, 2 points beyond its row.
    QWidget* dropOutline() const { return outline_; }
    bool rowsSliding() const;
    // The desktop's reduce-motion setting, handed down to the rows.
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Rows that moved slide from `slideFrom` when given.
    void applySlots(const std::map<std::string, QRect>* slideFrom);
    void measureFrames();
    void placeOutline();

    Callbacks callbacks_;
    std::vector<AudioEffectSlotConfig> slots_;
    bool chainEnabled_ = false;
    AudioEffectsDragState drag_;
    QVBoxLayout* layout_ = nullptr;
    std::map<std::string, AudioEffectSlotRow*> rows_;
    bool reduceMotion_;
    QWidget* outline_ = nullptr;
    std::optional<std::string> outlinedID_;
    AudioEffectsRowTween outlineTween_{this};
};

// One slot of the card: the choose button of an empty slot, or the power
// button, name and unavailable badge of an occupied one.
class AudioEffectSlotRow : public QWidget {
    Q_OBJECT
public:
    AudioEffectSlotRow(AudioEffectsRowsCard& card, const AudioEffectSlotConfig& slot, QWidget* parent = nullptr);

    void setState(const AudioEffectSlotConfig& slot, bool chainEnabled, bool unavailable, bool isDragging,
                  bool isDropTarget, bool hasOccupiedSlots);
    const AudioEffectSlotConfig& slot() const { return slot_; }
    bool isUnavailable() const { return unavailable_; }
    // Marks the row as unusable for material with this many channels; taken
    // with the next state.
    void setRefusedChannels(std::optional<std::int64_t> channels) { refusedChannels_ = channels; }
    // Where the row stands in the chain, counted from 1; taken with the next
    // state. A screen reader tells the slots apart by it.
    void setPosition(std::int64_t position) { position_ = position; }
    const std::optional<std::int64_t>& refusedChannels() const { return refusedChannels_; }
    bool isDragging() const { return isDragging_; }
    bool isDropTarget() const { return isDropTarget_; }
    // Where the power button sits.
    QRect powerRect() const;
    QSize sizeHint() const override;
    // What the slot offers now, shared by its context menu and its accessible actions.
    InsertsSlotMenuModel menuModel() const;
    // The accessible actions in order: a text key and what it does.
    std::vector<std::pair<std::string, std::function<void()>>> accessibleActions() const;
    // Presented values: 1 while lifted by a drag, and while the chain is on.
    double liftProgress() const { return lift_.value(); }
    double chainEnabledProgress() const { return enabledMix_.value(); }
    // Moves the row to `target` from where it stands now with the move spring.
    void slideTo(const QRect& from, const QRect& target);
    bool isSliding() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    int index() const;

    AudioEffectsRowsCard& card_;
    AudioEffectSlotConfig slot_;
    bool chainEnabled_ = false;
    bool unavailable_ = false;
    std::optional<std::int64_t> refusedChannels_;
    std::int64_t position_ = 1;
    bool isDragging_ = false;
    bool isDropTarget_ = false;
    bool hasOccupiedSlots_ = false;
    bool isHovering_ = false;
    bool stateShown_ = false;
    AudioEffectsRowTween lift_{this};
    AudioEffectsRowTween hover_{this};
    AudioEffectsRowTween enabledMix_{this};
    QPointer<QPropertyAnimation> slide_;
    std::optional<QPoint> pressAt_;
    bool dragging_ = false;
    InsertsSlotContextMenu* menu_ = nullptr;
};

}  // namespace tarvello
