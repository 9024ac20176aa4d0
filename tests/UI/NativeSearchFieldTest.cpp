/*
 * Checks a search field bound to a string: typing writes through the setter, update() carries
 * outside changes in, and Escape clears the text, then cancels or, with no handler, is left to the
 * parent. The fixture holds the text and a write count, and puts a focused field into a window
 * that counts the Escapes reaching it.
 */
#include <memory>

#include <QtGui/QKeyEvent>
#include <QtTest/QTest>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include "Tarvello/App/Primitives/NativeSearchField.h"
#include "UiFixture.h"

namespace tarvello {
namespace {

// The widget around the field, counting the Escapes the field passes on.
class Surroundings : public QWidget {
public:
    int escapes = 0;

protected:
    // Qt offers a key event to the parent when the child ignores it, so an Escape counted here is
    // one the field did not take.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) ++escapes;
    }
};

class NativeSearchFieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        window = std::make_unique<Surroundings>();
        window->setLayout(new QVBoxLayout);
        // The empty handler means no cancel action; a test that wants one passes it through
        // update(). The window owns the field.
        field = new NativeSearchField(binding(), QStringLiteral("Search"), {}, window.get());
        window->layout()->addWidget(field);
        window->show();
        field->setFocus();
    }
    NativeSearchField::TextBinding binding() {
        return {[this] { return text; },
                [this](const QString& value) {
                    text = value;
                    ++writes;
                }};
    }

    QString text;
    int writes = 0;
    // Declared after text and writes so that it, and the field in it, are destroyed before what
    // the binding refers to.
    std::unique_ptr<Surroundings> window;
    NativeSearchField* field = nullptr;
};

TEST_F(NativeSearchFieldTest, EveryKeystrokeReachesTheTextAndEscapeClearsBeforeItCancels) {
    int cancels = 0;
    field->update(binding(), QStringLiteral("Search"), [&] { ++cancels; });
    QTest::keyClick(field, Qt::Key_A);
    EXPECT_EQ(text, QStringLiteral("a")) << "without waiting for Return";
    QTest::keyClicks(field, QStringLiteral("bc"));
    EXPECT_EQ(text, QStringLiteral("abc"));

    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(text.isEmpty());
    EXPECT_EQ(cancels, 0);
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(window->escapes, 0);
}

TEST_F(NativeSearchFieldTest, EscapeOnAnEmptyFieldWithoutHandlerGoesToTheWidgetsAround) {
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(window->escapes, 1);
}

TEST_F(NativeSearchFieldTest, OutsideChangesReachTheFieldAndAnEqualValueKeepsTheCaret) {
    QTest::keyClicks(field, QStringLiteral("drums"));
    field->setCursorPosition(2);
    // Typing has already raised writes, so the later checks compare with this count and not with
    // zero.
    const int before = writes;
    field->update(binding(), QStringLiteral("Search"));
    EXPECT_EQ(field->cursorPosition(), 2) << "the same text is not written again";
    EXPECT_EQ(writes, before) << "and nothing is written back";

    text = QStringLiteral("bass");
    field->update(binding(), QStringLiteral("Find"));
    EXPECT_EQ(field->text(), QStringLiteral("bass"));
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Find"));
    EXPECT_EQ(writes, before) << "an outside change is not echoed";
}

}  // namespace
}  // namespace tarvello
