#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>

class QMenu;
class QWidget;

namespace tarvello {

// What a slot's context menu offers; the inserts window decides what the actions do.
struct InsertsSlotMenuModel {
    bool isOccupied = false;
    bool isBypassed = false;
    bool hasOccupiedSlots = false;
    // None: the entry is shown but cannot be chosen.
    std::function<void()> onOpen;
    std::function<void()> onToggleBypass;
    std::function<void()> onReplace;
    std::function<void()> onRemove;
    std::function<void()> onChoose;
    std::function<void()> onDeactivateAll;
    std::function<void()> onRemoveAll;
};

// One entry of the menu: a text key and a picture ("open", "activate", "deactivate",
// "replace", "remove", "choose"), or a separator.
struct InsertsSlotMenuEntry {
    std::string titleKey;
    std::string iconName;
    std::function<void()> action;
    bool enabled = true;
    bool isSeparator = false;
};

// The entries in order. With the chain-wide modifier held (Alt here) the
// bypass and remove entries give way to their chain-wide counterparts.
std::vector<InsertsSlotMenuEntry> insertsSlotMenuEntries(const InsertsSlotMenuModel& model, bool chainWide);

// Whether a press opens the menu: a right button, or a left one with Control.
bool opensSlotMenu(Qt::MouseButton button, Qt::KeyboardModifiers modifiers);

// The context menu of one slot view. It listens on the slot view itself, so
// every other click reaches the slot as before; the model is asked anew at
// each opening.
class InsertsSlotContextMenu : public QObject {
    Q_OBJECT
public:
    InsertsSlotContextMenu(QWidget* slotView, std::function<InsertsSlotMenuModel()> model);

    void setModel(std::function<InsertsSlotMenuModel()> model) { model_ = std::move(model); }
    // The menu for the slot's state now; none without a model. The caller owns it.
    QMenu* buildMenu(bool chainWide);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* slotView_;
    std::function<InsertsSlotMenuModel()> model_;
};

}  // namespace tarvello
