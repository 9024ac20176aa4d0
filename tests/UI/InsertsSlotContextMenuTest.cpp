/*
 * Checks the slot menu at two levels: first the entry list and click rule as plain function calls
 * with no widgets, then a real popup raised by simulated clicks on a shown widget. The first test
 * changes one model step by step, so each expectation depends on the assignments above it. The
 * second follows a click from the slot to the popup and on to the model's callback.
 */
#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QWidget>
#include <QtTest/QTest>

#include "Tarvello/App/Inserts/InsertsSlotContextMenu.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

// Separators become "-" whatever their titleKey, but keep their enabled flag, which is why the
// expected lists hold {"-", true}.
std::vector<std::pair<std::string, bool>> keysOf(const std::vector<InsertsSlotMenuEntry>& entries) {
    std::vector<std::pair<std::string, bool>> keys;
    for (const auto& entry : entries) keys.emplace_back(entry.isSeparator ? "-" : entry.titleKey, entry.enabled);
    return keys;
}

TEST(InsertsSlotMenuRules, EntriesFollowTheSlotAndTheChain) {
    using Keys = std::vector<std::pair<std::string, bool>>;
    InsertsSlotMenuModel model;
    EXPECT_EQ(keysOf(insertsSlotMenuEntries(model, true)), (Keys{{"inserts.slot.choose", true}}));
    model.isOccupied = true;
    model.onToggleBypass = [] {};
    // With onOpen still empty the open entry is listed but disabled; setting it below turns entry
    // 0 on.
    EXPECT_EQ(keysOf(insertsSlotMenuEntries(model, false)),
              (Keys{{"inserts.slot.open", false}, {"inserts.slot.deactivate", true}, {"-", true},
                    {"inserts.slot.replace", true}, {"inserts.slot.remove", true}}));
    model.isBypassed = true;
    model.onOpen = [] {};
    EXPECT_EQ(insertsSlotMenuEntries(model, false)[1].titleKey, "inserts.slot.activate");
    EXPECT_TRUE(insertsSlotMenuEntries(model, false)[0].enabled);
    // Chain-wide entries are there only while a slot of the chain holds a unit.
    EXPECT_EQ(keysOf(insertsSlotMenuEntries(model, true)),
              (Keys{{"inserts.slot.open", true}, {"inserts.slot.deactivateAll", false}, {"-", true},
                    {"inserts.slot.replace", true}, {"inserts.slot.removeAll", false}}));
    // Index 4 is removeAll, since the separator takes index 2.
    model.hasOccupiedSlots = true;
    EXPECT_TRUE(insertsSlotMenuEntries(model, true)[4].enabled);

    EXPECT_TRUE(opensSlotMenu(Qt::RightButton, Qt::NoModifier));
    EXPECT_TRUE(opensSlotMenu(Qt::LeftButton, Qt::ControlModifier));
    EXPECT_FALSE(opensSlotMenu(Qt::LeftButton, Qt::NoModifier));
    EXPECT_FALSE(opensSlotMenu(Qt::MiddleButton, Qt::ControlModifier));
}

// A slot view that counts the presses it gets.
class SlotView : public QWidget {
public:
    // Stays unchanged when a click is taken before it reaches the widget's own handler.
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        QWidget::mousePressEvent(event);
    }
};

TEST(InsertsSlotContextMenu, OnlyContextClicksOpenItAndPlainClicksReachTheSlot) {
    testing::uiApplication();
    // Held by pointer so the test can destroy the slot, and the menu with it, before its final
    // flush.
    auto owned = std::make_unique<SlotView>();
    SlotView& slot = *owned;
    slot.resize(120, 40);
    slot.show();
    int removed = 0;
    auto* menu = new InsertsSlotContextMenu(&slot, {});  // owned by the slot view
    // No model has been set yet, so there is nothing to build.
    EXPECT_EQ(menu->buildMenu(false), nullptr);
    menu->setModel([&] {
        InsertsSlotMenuModel model;
        model.isOccupied = true;
        // Captures removed by reference, which outlives the menu; the local model must not be
        // captured, as it is gone once this lambda returns.
        model.onRemove = [&] { ++removed; };
        return model;
    });
    QTest::mouseClick(&slot, Qt::LeftButton);
    EXPECT_EQ(slot.presses, 1);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    QTest::mouseClick(&slot, Qt::LeftButton, Qt::ControlModifier);
    // Still 1: the Control click opened the menu without reaching mousePressEvent.
    EXPECT_EQ(slot.presses, 1);
    auto* shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(shown, nullptr);
    const auto actions = shown->actions();
    // Stops the test before actions[4] could be read out of range; the separator counts as an
    // action, so 4 is remove.
    ASSERT_EQ(actions.size(), 5);
    actions[4]->trigger();
    EXPECT_EQ(removed, 1);
    shown->close();
    owned.reset();
    testing::flushDeletes();
}

}  // namespace
}  // namespace tarvello
