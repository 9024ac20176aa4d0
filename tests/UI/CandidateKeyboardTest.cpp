// The candidate list's key responder in a real window: which keys it takes,
// which it passes on, and how the bridge serves each focus request once.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include "Tarvello/App/MainView/CandidateKeyboardResponder.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

struct CandidateKeyboard : ::testing::Test {
    std::vector<std::string> calls;
    bool takesColumn = true;

    void SetUp() override { testing::uiApplication(); }
    void TearDown() override { testing::flushDeletes(); }

    CandidateKeyboardBridge bridge(std::uint64_t request, bool active) {
        CandidateKeyboardBridge b;
        b.focusRequestID = request;
        b.isActive = active;
        b.onMove = [this](int step) { calls.push_back("move " + std::to_string(step)); };
        b.onConfirm = [this] { calls.push_back("confirm"); };
        b.onMoveColumn = [this](int step) {
            calls.push_back("column " + std::to_string(step));
            return takesColumn;
        };
        b.onEscape = [this] { calls.push_back("escape"); };
        return b;
    }
};

// Sends the key and says whether the responder took it.
bool pressOnResponder(QWidget& target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    event.ignore();
    const bool handled = QCoreApplication::sendEvent(&target, &event);
    return handled && event.isAccepted();
}

TEST_F(CandidateKeyboard, TakesItsKeysAndPassesModifiedOnesOn) {
    CandidateKeyboardResponderView view;
    QPointer<CandidateKeyboardResponderView> attached;
    bridge(0, true).update(view, attached);
    EXPECT_EQ(attached, &view);
    EXPECT_TRUE(pressOnResponder(view, Qt::Key_Down));
    EXPECT_TRUE(pressOnResponder(view, Qt::Key_Up));
    EXPECT_TRUE(pressOnResponder(view, Qt::Key_Return));
    EXPECT_TRUE(pressOnResponder(view, Qt::Key_Enter, Qt::KeypadModifier));
    EXPECT_TRUE(pressOnResponder(view, Qt::Key_Escape));
    EXPECT_TRUE(pressOnResponder(view, Qt::Key_Backtab, Qt::ShiftModifier));
    takesColumn = false;
    EXPECT_FALSE(pressOnResponder(view, Qt::Key_Tab));  // not taken: passed on
    for (auto modifier : {Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier})
        EXPECT_FALSE(pressOnResponder(view, Qt::Key_Down, modifier));
    EXPECT_FALSE(pressOnResponder(view, Qt::Key_Left));
    EXPECT_EQ(calls, (std::vector<std::string>{"move 1", "move -1", "confirm", "confirm", "escape", "column -1",
                                               "column 1"}));
    // With no actions the keys are still swallowed, Tab is not.
    CandidateKeyboardResponderView bare;
    EXPECT_TRUE(pressOnResponder(bare, Qt::Key_Down));
    EXPECT_TRUE(pressOnResponder(bare, Qt::Key_Escape));
    EXPECT_FALSE(pressOnResponder(bare, Qt::Key_Tab));
}

TEST_F(CandidateKeyboard, EachFocusRequestIsServedOnceAndInactivityGivesFocusUp) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QLineEdit(&window);
    auto* fresh = new CandidateKeyboardResponderView(&window);
    auto* idle = new CandidateKeyboardResponderView(&window);
    layout->addWidget(other);
    layout->addWidget(fresh);
    layout->addWidget(idle);
    QPointer<CandidateKeyboardResponderView> attached;
    // Made while active: a request that is not 0 waits for the window, then lands.
    bridge(3, true).update(*fresh, attached);
    EXPECT_TRUE(fresh->focusPending);
    bridge(0, true).update(*idle, attached);
    EXPECT_FALSE(idle->focusPending);
    window.show();
    ASSERT_TRUE(testing::becomesActive(&window));
    EXPECT_EQ(window.focusWidget(), fresh);
    EXPECT_FALSE(fresh->focusPending);

    other->setFocus();
    bridge(3, true).update(*fresh, attached);  // the same request: served already
    EXPECT_EQ(window.focusWidget(), other);
    bridge(4, true).update(*fresh, attached);
    EXPECT_EQ(window.focusWidget(), fresh);
    EXPECT_EQ(fresh->lastFocusRequestID, 4u);
    EXPECT_EQ(fresh->focusPolicy(), Qt::StrongFocus);
    bridge(4, false).update(*fresh, attached);  // inactive: resigns
    EXPECT_NE(window.focusWidget(), fresh);
    EXPECT_EQ(fresh->focusPolicy(), Qt::ClickFocus);
    bridge(5, false).update(*fresh, attached);  // a request while inactive is spent, not kept
    bridge(5, true).update(*fresh, attached);
    EXPECT_NE(window.focusWidget(), fresh);
}

}  // namespace
}  // namespace tarvello
