#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <ctime>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftChipTitle.h"
#include "Tarvello/App/NameShift/NameShiftPatternField.h"
#include "UI/UiFixture.h"
#include "support/LocalTime.h"

namespace tarvello {
namespace {

class NameShiftPatternFieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        field = std::make_unique<NameShiftPatternField>();
        field->resize(300, 22);
        field->show();
        field->setFocus();
    }
    void TearDown() override { field.reset(); }

    std::string raw() const { return field->document()->toRawText().toStdString(); }
    void typeText(const QString& text) { QTest::keyClicks(field.get(), text); }
    void caretTo(int position) {
        QTextCursor cursor = field->textCursor();
        cursor.setPosition(position);
        field->setTextCursor(cursor);
    }
    void selectRange(int from, int to) {
        QTextCursor cursor = field->textCursor();
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        field->setTextCursor(cursor);
    }

    std::unique_ptr<NameShiftPatternField> field;
};

const std::string chip = "\uFFFC";

TEST_F(NameShiftPatternFieldTest, LoadShowsKnownTokensAsChipsAndWritesThePatternBack) {
    struct Case {
        std::string pattern;
        std::string shown;
        std::string written;
    };
    const std::vector<Case> cases{
        {"{date}_{length-s}_take 1{001}", chip + "_" + chip + "_take 1" + chip, "{date}_{length-s}_take 1{001}"},
        {"{nothing} and {open", "{nothing} and {open", "{nothing} and {open"},
        {"{DATE}", chip, "{date}"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        field->load(c.pattern);
        EXPECT_EQ(raw(), c.shown) << c.pattern;
        EXPECT_EQ(field->currentPattern(), c.written) << c.pattern;
    }
    field->load("{0001}");
    ASSERT_TRUE(field->chipAt(0));
    EXPECT_EQ(field->chipAt(0)->numbering, (NameShiftNumbering{1, 4}));
}

TEST_F(NameShiftPatternFieldTest, TypedTokensBecomeChipsAndReportThePattern) {
    QSignalSpy changed(field.get(), &NameShiftPatternField::patternChanged);
    typeText("{date}_{audio}_{001}");
    EXPECT_EQ(raw(), chip + "_" + chip + "_" + chip);
    EXPECT_EQ(field->chipCount(), 3);
    EXPECT_EQ(field->textCursor().position(), 5);
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_EQ(changed.last().at(0).toString(), "{date}_{audio}_{001}");

    field->load("");
    typeText("{nope}");
    EXPECT_EQ(raw(), "{nope}");

    // The candidate runs from the first "{" to the "}": its first piece is no token.
    field->load("{date}");
    caretTo(0);
    typeText("{x");
    EXPECT_EQ(raw(), "{x" + chip);
}

TEST_F(NameShiftPatternFieldTest, CopyAndPasteCarryTheBracedText) {
    field->load("a{channels}b");
    selectRange(1, 2);
    field->copy();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "{channels}");

    field->load("");
    QApplication::clipboard()->setText("A\n\n{date}\r\nB");
    field->paste();
    EXPECT_EQ(raw(), "A " + chip + " B");
    EXPECT_EQ(field->currentPattern(), "A {date} B");

    field->load("keep");
    selectRange(0, 4);
    QApplication::clipboard()->setText("\n\n");
    field->paste();
    EXPECT_EQ(raw(), "");

    // Round trip: what is copied pastes back as the same pattern.
    field->load("{date}_{audio}_{001}");
    field->selectAll();
    field->copy();
    field->load("");
    field->paste();
    EXPECT_EQ(field->currentPattern(), "{date}_{audio}_{001}");
    EXPECT_EQ(field->chipCount(), 3);
}

TEST_F(NameShiftPatternFieldTest, ReturnSelectsAllAndInsertsNothing) {
    field->load("ab{date}");
    caretTo(1);
    QTest::keyClick(field.get(), Qt::Key_Return);
    EXPECT_EQ(raw(), "ab" + chip);
    EXPECT_EQ(field->textCursor().selectionStart(), 0);
    EXPECT_EQ(field->textCursor().selectionEnd(), 3);
}

TEST_F(NameShiftPatternFieldTest, MovingAChipByKeysIsOneUndoStep) {
    field->load("{date}_{audio}");
    selectRange(0, 1);
    QTest::keyClick(field.get(), Qt::Key_Right, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(field->currentPattern(), "_{date}{audio}");
    QTest::keyClick(field.get(), Qt::Key_Right, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(field->currentPattern(), "_{audio}{date}");
    ASSERT_TRUE(field->selectedChip());
    EXPECT_EQ(*field->selectedChip(), 2);
    field->undo();
    EXPECT_EQ(field->currentPattern(), "_{date}{audio}");
    field->undo();
    EXPECT_EQ(field->currentPattern(), "{date}_{audio}");
    EXPECT_FALSE(field->moveChip(1, 0)) << "not a chip";
}

TEST_F(NameShiftPatternFieldTest, InsertReplaceAndTitles) {
    field->setDate(testing::localTime(2025, 1, 15, 10, 58));
    field->load("x");
    selectRange(0, 1);
    field->insertToken("{date}");
    EXPECT_EQ(field->currentPattern(), "{date}");
    EXPECT_EQ(field->textCursor().position(), 1);
    field->insertToken("");
    EXPECT_EQ(field->currentPattern(), "{date}");

    field->replaceChip(0, NameShiftEngine::Piece::ofNumbering({5, 3}));
    EXPECT_EQ(field->currentPattern(), "{005}");
    field->replaceChip(0, std::nullopt);
    EXPECT_EQ(field->currentPattern(), "");
    field->undo();
    EXPECT_EQ(field->currentPattern(), "{005}");

    struct Title {
        NameShiftEngine::Piece piece;
        std::string title;
    };
    const auto at = testing::localTime(2025, 1, 15, 10, 58);
    const std::vector<Title> titles{
        {NameShiftEngine::Piece::ofToken(NameShiftToken::date), "250115"},
        {NameShiftEngine::Piece::ofToken(NameShiftToken::dateISO), "2025-01-15"},
        {NameShiftEngine::Piece::ofToken(NameShiftToken::dateDots), "15.01.2025"},
        {NameShiftEngine::Piece::ofToken(NameShiftToken::lengthTimecode), localized("nameShift.token.length") + " \u00B7 TC"},
        {NameShiftEngine::Piece::ofNumbering({1, 3}), "001, 002, 003 \u2026"},
    };
    for (const auto& t : titles) EXPECT_EQ(nameShiftChipTitle(t.piece, at), t.title);
    EXPECT_EQ(nameShiftChipTitle(NameShiftEngine::Piece::ofToken(NameShiftToken::timeRounded), at).rfind("\u2248\u202F", 0), 0u);
    EXPECT_NE(nameShiftChipTitle(NameShiftEngine::Piece::ofToken(NameShiftToken::time), at).rfind("\u2248", 0), 0u);
}

TEST_F(NameShiftPatternFieldTest, HeightGrowsWithWrappedLinesUpToThreeLines) {
    field->load("");
    EXPECT_EQ(field->sizeHint().height(), 22);
    field->load(std::string(400, 'w'));
    EXPECT_EQ(field->sizeHint().height(), 66);
    field->setEnabled(false);
    EXPECT_TRUE(field->isReadOnly());
}

}  // namespace
}  // namespace tarvello
