/*
 * Exercises token insertion from the bare string helper up to real widgets: the menus, the insert
 * button, the pattern section with its add menu, and chips moved by mouse, keys or accessibility.
 * Menu entries are found by object name and triggered directly, so no menu has to open on screen.
 * Tests that build widgets first call uiApplication() and force English, because some expected
 * strings are English texts. Results are mostly read back as the serialized pattern, in which a
 * chip appears as its braces text, while cursor positions count a chip as one character.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDrag>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QToolButton>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftPatternField.h"
#include "Tarvello/App/NameShift/NameShiftPatternSection.h"
#include "Tarvello/App/NameShift/NameShiftTokenMenus.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace NameShiftTokenMenus;

// Encodes each plain entry as its object name with a leading "+" when enabled and "-" when
// disabled, so one list comparison covers order and availability. Separators and entries that open
// a submenu are left out; a submenu has to be passed in separately.
QStringList enabledTitles(QMenu* menu) {
    QStringList titles;
    for (QAction* action : menu->actions())
        if (!action->isSeparator() && !action->menu()) titles << (action->isEnabled() ? "+" : "-") + action->objectName();
    return titles;
}

TEST(NameShiftTokenMenus, RuleTextsTakeTheTokenAtTheirEnd) {
    struct Case {
        std::string current;
        bool atStart;
        std::string expected;
    };
    // The token goes in front when atStart is true and behind otherwise. Empty text gives just the
    // token either way, and a token already present is repeated, not replaced.
    for (const auto& c : std::vector<Case>{{"Final_", true, "{date}Final_"},
                                           {"_v2", false, "_v2{date}"},
                                           {"", true, "{date}"},
                                           {"", false, "{date}"},
                                           {"{date}", false, "{date}{date}"}})
        EXPECT_EQ(withToken(c.current, NameShiftToken::date, c.atStart), c.expected) << c.current;
}

TEST(NameShiftTokenMenus, FieldMenuListsTokensAndTimesAndFollowsAvailability) {
    testing::uiApplication();
    setLanguageOverride("en");
    QWidget parent;
    std::vector<NameShiftToken> chosen;
    // Only date and timeDash are available here, so any other listed token must still appear but
    // be disabled.
    std::unique_ptr<QMenu> menu(fieldMenu(&parent, {NameShiftToken::date, NameShiftToken::timeDash},
                                          [&](NameShiftToken token) { chosen.push_back(token); }));
    const QStringList main = enabledTitles(menu.get());
    EXPECT_EQ(main.size(), 11);
    EXPECT_EQ(main.front(), "+nameShift.token.date");
    EXPECT_EQ(main.back(), "-nameShift.token.channels");
    // The numbering token is not offered as an enabled entry, and no time token sits at the top
    // level: those belong to the submenu found below.
    EXPECT_FALSE(main.contains("+nameShift.token.01") || main.join(",").contains("time"));
    // Keeps the last submenu met, which works as long as the time submenu is the only one or the
    // final one.
    QMenu* time = nullptr;
    for (QAction* action : menu->actions())
        if (action->menu()) time = action->menu();
    ASSERT_TRUE(time);
    QStringList expected;
    // The list is compared in order, so this sequence is the required submenu order. Only timeDash
    // gets "+", as it is the one time token passed to fieldMenu.
    for (const auto token : {NameShiftToken::time, NameShiftToken::timeCompact, NameShiftToken::timeDash,
                             NameShiftToken::timeDots, NameShiftToken::timeSeconds, NameShiftToken::timeRounded,
                             NameShiftToken::timeCompactRounded, NameShiftToken::timeDashRounded,
                             NameShiftToken::timeDotsRounded})
        expected << QString::fromStdString((token == NameShiftToken::timeDash ? "+" : "-") +
                                           std::string("nameShift.token.") + std::string(NameShiftToken(token).rawValue()));
    EXPECT_EQ(enabledTitles(time), expected) << enabledTitles(time).join(",").toStdString();
    EXPECT_TRUE(menu->actions().front()->text().endsWith("{date}"));
    // trigger() runs the callback before it returns, so the choice can be checked at once.
    menu->actions().front()->trigger();
    EXPECT_EQ(chosen, std::vector<NameShiftToken>{NameShiftToken::date});

    // With no available tokens the entries remain but are all disabled, so the empty callback is
    // not needed.
    std::unique_ptr<QMenu> none(fieldMenu(&parent, {}, {}));
    for (const QString& title : enabledTitles(none.get())) EXPECT_TRUE(title.startsWith("-")) << title.toStdString();
}

TEST(NameShiftTokenMenus, InsertButtonWritesThroughItsBinding) {
    testing::uiApplication();
    setLanguageOverride("en");
    QWidget parent;
    std::string prefix = "Mix_";
    // The button holds no text itself: it reads the current value through the first lambda, adds
    // the token, and hands the result to the second. With atStart true, "Mix_" becomes
    // "{date}Mix_".
    QToolButton* button = insertButton(&parent, "nameShift.prefix", {NameShiftToken::date}, true,
                                       [&] { return prefix; }, [&](const std::string& text) { prefix = text; });
    EXPECT_EQ(button->accessibleName(), "Insert a token into Prefix");
    button->menu()->actions().front()->trigger();
    EXPECT_EQ(prefix, "{date}Mix_");
}

TEST(NameShiftTokenMenus, RemoveFieldPlaceholderKeepsTheSpaceButCannotBeReached) {
    testing::uiApplication();
    setLanguageOverride("en");
    QWidget parent;
    auto* row = new QHBoxLayout(&parent);
    QToolButton* placeholder = placeholderButton(&parent, "nameShift.remove");
    row->addWidget(placeholder);
    // Showing the parent also shows children that were not explicitly hidden, so the placeholder
    // must have been hidden on purpose to stay invisible here.
    parent.show();
    EXPECT_FALSE(placeholder->isVisible());
    EXPECT_EQ(placeholder->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(placeholder->sizePolicy().retainSizeWhenHidden());
    // The hidden button still counts in the layout because its size policy retains its size. It is
    // the only item in the row, so no spacing is added: the two side margins plus 22 pixels for
    // the button.
    EXPECT_EQ(parent.sizeHint().width(), row->contentsMargins().left() + row->contentsMargins().right() + 22);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(placeholder);
    ASSERT_TRUE(accessible);
    EXPECT_TRUE(accessible->state().invisible) << "assistive tools skip it";
    EXPECT_TRUE(accessible->state().disabled);
    for (QAction* action : placeholder->menu()->actions()) {
        if (action->menu()) continue;
        EXPECT_FALSE(action->isEnabled()) << action->objectName().toStdString();
        action->trigger();  // even a forced choice writes nowhere
    }
}

// Drives the section through its add menu and setters. The section is shown in SetUp because
// isVisible() on a child is false while its window is hidden.
class NameShiftPatternSectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        section = std::make_unique<NameShiftPatternSection>(controller);
        section->resize(600, 80);
        section->show();
    }
    // Searches the top level of the add menu only and returns null when no entry has that key.
    // Callers use the result directly, so the key must exist.
    QAction* addEntry(const char* key) const {
        for (QAction* action : section->addTokenMenu()->actions())
            if (action->objectName() == key) return action;
        return nullptr;
    }
    // Declared before the section so that it is destroyed after it: the section clears its
    // insertHandler in the controller when it goes.
    NameShiftPatternFieldController controller;
    std::unique_ptr<NameShiftPatternSection> section;
};

TEST_F(NameShiftPatternSectionTest, AddMenuInsertsChipsAtTheSelection) {
    section->setPattern("A_B");
    // Selects the "_" between A and B. The first insertion replaces this selection and leaves the
    // caret behind the new chip, so the second one lands next to it instead of replacing it.
    QTextCursor cursor = section->field()->textCursor();
    cursor.setPosition(1);
    cursor.setPosition(2, QTextCursor::KeepAnchor);
    section->field()->setTextCursor(cursor);
    addEntry("nameShift.token.dateToday")->trigger();
    addEntry("nameShift.token.dateToday")->trigger();
    EXPECT_EQ(section->field()->currentPattern(), "A{date}{date}B");
    addEntry("nameShift.token.numbering")->trigger();
    addEntry("nameShift.token.numbering")->trigger();
    EXPECT_EQ(section->field()->currentPattern(), "A{date}{date}{01}{01}B");
    // A chip takes up one position however long its text is: "A" plus four chips puts the caret at
    // 5, just before "B".
    EXPECT_EQ(section->field()->textCursor().position(), 5);
}

TEST_F(NameShiftPatternSectionTest, LengthAndChannelsFollowTheAvailableTokens) {
    // Numbering, date and time stay enabled although the list does not name them; only length and
    // channels depend on it.
    section->setAvailableTokens({NameShiftToken::length});
    EXPECT_TRUE(addEntry("nameShift.token.numbering")->isEnabled());
    EXPECT_TRUE(addEntry("nameShift.token.dateToday")->isEnabled());
    EXPECT_TRUE(addEntry("nameShift.token.time")->isEnabled());
    EXPECT_TRUE(addEntry("nameShift.token.length")->isEnabled());
    EXPECT_FALSE(addEntry("nameShift.token.channels")->isEnabled());
    // The new list replaces the earlier one instead of adding to it, so length is disabled again.
    section->setAvailableTokens({NameShiftToken::channels});
    EXPECT_FALSE(addEntry("nameShift.token.length")->isEnabled());
    EXPECT_TRUE(addEntry("nameShift.token.channels")->isEnabled());
}

TEST_F(NameShiftPatternSectionTest, FeedbackShowsProblemsInOrderOrTheHint) {
    NameShiftRules rules;
    rules.mode = NameShiftNamingMode::rebuild;
    // Holds two separate problems: two numberings, and a token that is not known. The numbering
    // problem must come first.
    rules.pattern = "{01}{02}{nope}";
    section->setProblems(rules.patternProblems());
    const QStringList problems = section->feedbackTexts();
    ASSERT_EQ(problems.size(), 2);
    EXPECT_EQ(problems[0].toStdString(), localized("nameShift.pattern.severalNumberings"));
    EXPECT_TRUE(problems[1].contains("{nope}"));
    // The feedback area must reserve height for both lines. The 4 pixels allow for small
    // differences between font metrics and layout.
    const int twoLines = section->findChild<QWidget*>("nameShift.pattern.feedback")->minimumHeight();
    EXPECT_GE(twoLines, 2 * QFontMetrics(section->font()).lineSpacing() - 4);
    section->setProblems({});
    EXPECT_EQ(section->feedbackTexts(), QStringList{QString::fromStdString(localized("nameShift.pattern.hint"))});
}

TEST_F(NameShiftPatternSectionTest, PlaceholderOnlyWhileEmptyAndInsertNeedsAHandler) {
    auto* placeholder = section->findChild<QLabel*>("nameShift.pattern.placeholder");
    section->setPattern("");
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_TRUE(placeholder->text().contains(QDate::currentDate().toString("yyMMdd")));
    // A single space is already content, so the placeholder must vanish even though nothing
    // visible was typed.
    section->setPattern(" ");
    EXPECT_FALSE(placeholder->isVisible());

    section->setPattern("keep");
    // insertIntoPattern reaches the field through the controller's handler, so without one the
    // pattern stays as it is. The handler is put back afterwards; otherwise the last check would
    // find it empty whether or not the section's destruction clears it.
    auto handler = controller.insertHandler;
    controller.insertHandler = nullptr;
    section->insertIntoPattern("{date}");
    EXPECT_EQ(section->field()->currentPattern(), "keep");
    controller.insertHandler = handler;
    section.reset();
    EXPECT_FALSE(controller.insertHandler) << "a gone field leaves no handler behind";
}

// Chip moves by drag and by accessibility; the drag's drop events are sent to
// the field as a display would deliver them.
class NameShiftChipDragTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        field = std::make_unique<NameShiftPatternField>();
        field->resize(400, 30);
        field->show();
        field->setFocus();
    }
    // The runner is shared by the whole class and its lambda refers to this fixture, so it must be
    // cleared before the fixture goes.
    void TearDown() override { NameShiftPatternField::setDragRunner({}); }
    // Turns a document position into a point in viewport coordinates, the ones the mouse and drop
    // events below are sent with.
    QPoint pointOf(int position) const {
        QTextCursor cursor(field->document());
        cursor.setPosition(position);
        return field->cursorRect(cursor).center();
    }
    // A chip fills exactly one position, so its middle lies halfway between the caret before it
    // and the caret after it.
    QPoint chipCentre(int position) const { return (pointOf(position) + pointOf(position + 1)) / 2; }
    // Presses the chip, drags it to `to` and drops it there (or ends without a drop).
    void drag(int chip, QPoint to, bool drops) {
        // The runner stands in for the drag's blocking loop. It is called while the mouse move
        // below is still being handled, so enter, move and drop all reach the field before the
        // release does.
        NameShiftPatternField::setDragRunner([&, to, drops](QDrag& session) {
            QMimeData* data = session.mimeData();
            EXPECT_TRUE(data->hasFormat(NameShiftPatternField::chipMimeType));
            EXPECT_FALSE(data->hasText()) << "the chip payload is private";
            QDragEnterEvent enter(to, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(field->viewport(), &enter);
            QDragMoveEvent move(to, Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(field->viewport(), &move);
            EXPECT_TRUE(field->draggedChip());
            // Reports no action, which is also what a QDrag returns when it is cancelled.
            if (!drops) return Qt::IgnoreAction;
            QDropEvent drop(QPointF(to), Qt::MoveAction, data, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(field->viewport(), &drop);
            // A drop that the field did not accept must count as no move.
            return drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction;
        });
        const QPoint from = chipCentre(chip);
        QTest::mousePress(field->viewport(), Qt::LeftButton, {}, from);
        // The runner is only called if the field starts a drag, and this 6-pixel move with the
        // button down is what makes it do so.
        QTest::mouseMove(field->viewport(), from + QPoint(6, 0));
        QTest::mouseRelease(field->viewport(), Qt::LeftButton, {}, to);
    }
    std::unique_ptr<NameShiftPatternField> field;
};

// The insertion is a gap between characters counted before the chip is taken out; the destination
// is its index afterwards. Moving 0 to gap 3 of a length of 3 gives 2, because removal shifts the
// rest left. The gaps on either side of the chip (1 and 2 for source 1) move nothing, and a source
// or gap out of range gives no destination.
TEST(NameShiftChipMoves, DestinationOfADrop) {
    struct Case {
        int source, insertion, length;
        std::optional<int> destination;
    };
    for (const auto& c : std::vector<Case>{{0, 3, 3, 2},
                                           {2, 0, 3, 0},
                                           {1, 1, 3, std::nullopt},
                                           {1, 2, 3, std::nullopt},
                                           {3, 0, 3, std::nullopt},
                                           {0, 4, 3, std::nullopt},
                                           {-1, 0, 3, std::nullopt}})
        EXPECT_EQ(NameShiftPatternField::moveDestination(c.source, c.insertion, c.length), c.destination)
            << c.source << "→" << c.insertion;
}

TEST_F(NameShiftChipDragTest, DraggingAChipToTheEndIsOneUndoStep) {
    field->load("{date}ab");
    // Position 3 is the end of the text, and the extra 20 pixels put the drop beyond it, which
    // must still mean the last gap.
    drag(0, pointOf(3) + QPoint(20, 0), true);
    EXPECT_EQ(field->currentPattern(), "ab{date}");
    ASSERT_TRUE(field->selectedChip());
    EXPECT_EQ(*field->selectedChip(), 2);
    EXPECT_FALSE(field->draggedChip());
    EXPECT_EQ(field->undoActionName(), "Move Token");
    // One undo must restore the whole pattern. If removal and insertion were separate steps, the
    // chip would be missing here.
    field->undo();
    EXPECT_EQ(field->currentPattern(), "{date}ab");
    EXPECT_EQ(field->undoActionName(), "");

    // Typing after a move is its own, unnamed step; undoing it names the move again.
    field->redo();
    EXPECT_EQ(field->currentPattern(), "ab{date}");
    // Puts the caret at the end with nothing selected, so the typed "x" is appended instead of
    // replacing a selection.
    QTextCursor end(field->document());
    end.movePosition(QTextCursor::End);
    field->setTextCursor(end);
    QTest::keyClicks(field.get(), "x");
    EXPECT_EQ(field->currentPattern(), "ab{date}x");
    EXPECT_EQ(field->undoActionName(), "");
    field->undo();
    EXPECT_EQ(field->currentPattern(), "ab{date}");
    EXPECT_EQ(field->undoActionName(), "Move Token");
}

TEST_F(NameShiftChipDragTest, DragsThatKeepTheChipInPlaceOrAreCancelledChangeNothing) {
    field->load("a{date}b");
    drag(1, pointOf(2), true);  // just behind itself
    EXPECT_EQ(field->currentPattern(), "a{date}b");
    drag(1, pointOf(3), false);  // the user let go outside or pressed Escape
    EXPECT_EQ(field->currentPattern(), "a{date}b");
    // The patterns alone would not reveal a move undone by another; an empty undo history shows
    // that neither drag edited the document, and that load leaves no step either.
    EXPECT_FALSE(field->document()->isUndoAvailable());
}

TEST_F(NameShiftChipDragTest, PressAndReleaseOnAChipSelectsItAndOpensItsSettings) {
    field->load("a{date}b");
    int activated = -1;
    QObject::connect(field.get(), &NameShiftPatternField::chipActivated, [&](int at) { activated = at; });
    // Press and release happen at the same point, so no drag starts and the field treats it as a
    // click on the chip.
    QTest::mouseClick(field->viewport(), Qt::LeftButton, {}, chipCentre(1) + QPoint(1, 0));
    EXPECT_EQ(activated, 1);
    EXPECT_EQ(field->selectedChip(), 1);
    testing::flushDeletes();
    for (QWidget* popup : QApplication::topLevelWidgets())
        if (popup->windowFlags() & Qt::Popup) popup->close();
}

TEST_F(NameShiftChipDragTest, HoverMarksTheChipUnderThePointer) {
    field->load("ab{date}");
    QTest::mouseMove(field->viewport(), chipCentre(2));
    EXPECT_EQ(field->hoveredChip(), 2);
    EXPECT_EQ(field->viewport()->cursor().shape(), Qt::OpenHandCursor);
    // One pixel right of the text's start lies over "a", so the chip mark must go and the text
    // cursor return.
    QTest::mouseMove(field->viewport(), pointOf(0) + QPoint(1, 0));
    EXPECT_FALSE(field->hoveredChip());
    EXPECT_EQ(field->viewport()->cursor().shape(), Qt::IBeamCursor);
}

TEST_F(NameShiftChipDragTest, KeysAndAccessibilityActionsMoveTheSelectedChip) {
    field->load("{date}ab");
    QTextCursor cursor(field->document());
    // Selecting exactly the one position of the chip is what makes it the selected chip.
    cursor.setPosition(0);
    cursor.setPosition(1, QTextCursor::KeepAnchor);
    field->setTextCursor(cursor);
    QTest::keyClick(field.get(), Qt::Key_Down, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(field->currentPattern(), "ab{date}");
    // The chip is still selected after the first move, so the next key acts on it without a new
    // selection.
    QTest::keyClick(field.get(), Qt::Key_Right, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(field->currentPattern(), "ab{date}") << "the last character cannot go further";
    QTest::keyClick(field.get(), Qt::Key_Up, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(field->currentPattern(), "{date}ab");

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field.get());
    ASSERT_TRUE(accessible && accessible->actionInterface());
    const QStringList names = accessible->actionInterface()->actionNames();
    const QString right = QString::fromStdString(localized("nameShift.pattern.moveTokenRight"));
    ASSERT_TRUE(names.contains(right)) << names.join(",").toStdString();
    EXPECT_TRUE(names.contains(QString::fromStdString(localized("nameShift.pattern.moveTokenToEnd"))));
    accessible->actionInterface()->doAction(right);
    EXPECT_EQ(field->currentPattern(), "a{date}b");
    // The accessible value is the serialized pattern, so assistive tools read "{date}" where the
    // screen shows a chip.
    EXPECT_EQ(accessible->text(QAccessible::Value), "a{date}b");
    field->undo();
    EXPECT_EQ(field->currentPattern(), "{date}ab");

    // Setting a position without KeepAnchor drops the selection. The action names are asked for
    // anew, since the move actions are offered only while a chip is selected.
    cursor.setPosition(2);
    field->setTextCursor(cursor);
    EXPECT_FALSE(accessible->actionInterface()->actionNames().contains(right)) << "no chip selected";
}

}  // namespace
}  // namespace tarvello
