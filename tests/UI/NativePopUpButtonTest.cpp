/*
 * Checks how a pop-up button built from headers, options and separators shows a bound value and
 * writes a user's choice back. The fixture holds the bound value and counts writes; config() wraps
 * both in a getter and a setter, and make() puts a button into a shown window. The tests change
 * the value behind the button, hand it a new config through update(), and compare what it shows,
 * whether it rebuilt its menu and whether it wrote.
 */
#include <memory>

#include <QtGui/QStandardItemModel>
#include <QtTest/QTest>
#include <QtWidgets/QHBoxLayout>

#include <gtest/gtest.h>

#include "Tarvello/App/Primitives/NativePopUpButton.h"
#include "UiFixture.h"

namespace tarvello {
namespace {

using Entry = NativePopUpEntry<int>;
using Button = NativePopUpButton<int>;

TEST(NativePopUpRules, SignaturesShowTitlesNotValuesAndTheFirstEqualValueWins) {
    const std::vector<Entry> entries{Entry::header(QStringLiteral("Rates")), Entry::option(48000, QStringLiteral("48 kHz")),
                                     Entry::separator(), Entry::option(96000, QStringLiteral("96 kHz"))};
    const std::vector<QString> expected{QStringLiteral("h:Rates"), QStringLiteral("o:48 kHz"), QStringLiteral("-"),
                                        QStringLiteral("o:96 kHz")};
    EXPECT_EQ(popUpEntrySignatures(entries), expected);
    EXPECT_EQ(popUpEntrySignature(Entry::option(1, QStringLiteral("48 kHz"))), expected[1]) << "value left out";
    // A header titled like an option is not the same entry.
    EXPECT_NE(popUpEntrySignature(Entry::header(QStringLiteral("48 kHz"))), expected[1]);

    // Places without a value stay in the list as nullopt, so the result is a menu index: 7 sits at
    // 1 and 3 and gives 1, 9 gives 4, and 3 is not found.
    const std::vector<std::optional<int>> values{std::nullopt, 7, std::nullopt, 7, 9};
    EXPECT_EQ(popUpIndexOfValue(values, 7), 1);
    EXPECT_EQ(popUpIndexOfValue(values, 9), 4);
    EXPECT_EQ(popUpIndexOfValue(values, 3), std::nullopt);
}

class NativePopUpButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is constructed, so this call has
        // to stay ahead of the window.
        testing::uiApplication();
        window = std::make_unique<QWidget>();
        window->setLayout(new QHBoxLayout);
    }

    // Both closures hold the fixture, not a copy of the value, so a test may assign value after
    // building a config and the getter still returns the newest one. Such an assignment leaves
    // writes alone; only the setter raises it.
    Button::Config config(std::vector<Entry> entries, std::optional<int> width = std::nullopt) {
        return {std::move(entries),
                {[this] { return value; },
                 [this](const int& chosen) {
                     value = chosen;
                     ++writes;
                 }},
                width,
                true,
                QStringLiteral("Sample rate"),
                true};
    }
    // The window owns the button as its parent, so the raw pointer lasts as long as the window and
    // a test must not delete it.
    Button* make(Button::Config c) {
        auto* button = new Button(std::move(c), window.get());
        window->layout()->addWidget(button);
        window->show();
        return button;
    }
    // The tests rely on these positions: 0 header, 1 and 2 the short options, 3 separator, 4 the
    // option with the longest title.
    static std::vector<Entry> rates() {
        return {Entry::header(QStringLiteral("Rates")), Entry::option(44100, QStringLiteral("44.1 kHz")),
                Entry::option(48000, QStringLiteral("48 kHz")), Entry::separator(),
                Entry::option(96000, QStringLiteral("96 kHz, for the longest title"))};
    }

    int value = 48000;
    int writes = 0;
    // Declared last and so destroyed first: the closures in its buttons use value and writes,
    // which must outlive them.
    std::unique_ptr<QWidget> window;
};

TEST_F(NativePopUpButtonTest, ShowsTheBoundValueAndHeadersAndSeparatorsCannotBeChosen) {
    auto* button = make(config(rates()));
    EXPECT_EQ(button->count(), 5);
    EXPECT_EQ(button->currentText(), QStringLiteral("48 kHz"));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Sample rate"));
    auto* items = qobject_cast<QStandardItemModel*>(button->model());
    ASSERT_NE(items, nullptr);
    EXPECT_FALSE(items->item(0)->isEnabled()) << "header";
    EXPECT_FALSE(items->item(3)->isEnabled()) << "separator";
    EXPECT_TRUE(items->item(1)->isEnabled());

    // The keyboard steps over the separator to the next option.
    button->setFocus();
    // From index 2 the key passes 3 and lands on 4, the first write. The two Ups go to 2 and then
    // 1, writes two and three; the third finds only the header above and writes nothing.
    QTest::keyClick(button, Qt::Key_Down);
    EXPECT_EQ(button->currentIndex(), 4);
    EXPECT_EQ(value, 96000);
    QTest::keyClick(button, Qt::Key_Up);
    QTest::keyClick(button, Qt::Key_Up);
    EXPECT_EQ(value, 44100);
    QTest::keyClick(button, Qt::Key_Up);
    EXPECT_EQ(button->currentIndex(), 1) << "the header is never chosen";
    EXPECT_EQ(writes, 3);

    // Picking the bound value again writes nothing; a header's activation is ignored.
    Q_EMIT button->activated(1);
    Q_EMIT button->activated(0);
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(value, 44100);
}

TEST_F(NativePopUpButtonTest, MenuIsRebuiltOnlyWhenWhatItShowsChanges) {
    auto* button = make(config(rates()));
    ASSERT_EQ(button->rebuildCount(), 1);

    // Same titles with other values: the old menu and its values stay; only the selection is refreshed.
    auto renumbered = rates();
    // Index 2 is the 48 kHz option. Signatures carry titles only, so a value of 1 under the same
    // title looks unchanged and the menu keeps 48000.
    std::get<Entry::Option>(renumbered[2].kind).value = 1;
    value = 44100;
    button->update(config(renumbered));
    EXPECT_EQ(button->rebuildCount(), 1);
    EXPECT_EQ(button->itemValues()[2], 48000);
    EXPECT_EQ(button->currentText(), QStringLiteral("44.1 kHz"));

    // A renamed title rebuilds the whole menu and re-selects the bound value.
    auto renamed = rates();
    std::get<Entry::Option>(renamed[1].kind).title = QStringLiteral("44,1 kHz");
    button->update(config(renamed));
    EXPECT_EQ(button->rebuildCount(), 2);
    EXPECT_EQ(button->currentText(), QStringLiteral("44,1 kHz"));

    // A value no option carries leaves the shown item; the binding is not written.
    value = 22050;
    button->update(config(renamed));
    EXPECT_EQ(button->currentText(), QStringLiteral("44,1 kHz"));
    EXPECT_EQ(value, 22050);
    EXPECT_EQ(writes, 0);

    // Two options with one value: the first in menu order is shown.
    value = 5;
    button->update(config({Entry::option(5, QStringLiteral("first")), Entry::option(5, QStringLiteral("second"))}));
    EXPECT_EQ(button->currentIndex(), 0);
}

TEST_F(NativePopUpButtonTest, WidthFollowsTheTitleOrTheFixedWidthAndDisablingCoversTheButton) {
    auto* fitting = make(config(rates()));
    const int shortWidth = fitting->sizeHint().width();
    value = 96000;
    fitting->update(config(rates()));
    EXPECT_GT(fitting->sizeHint().width(), shortWidth) << "grows to the longer title";

    auto* fixed = make(config(rates(), 120));
    EXPECT_EQ(fixed->minimumWidth(), 120);
    fixed->update(config(rates(), 160));
    EXPECT_EQ(fixed->maximumWidth(), 160);
    // This config carries no width, so the 160 set by the update before stays in force.
    fixed->update(config(rates()));
    EXPECT_EQ(fixed->maximumWidth(), 160) << "a removed width keeps the one made at creation";

    auto off = config(rates(), 160);
    off.isEnabled = false;
    off.isBordered = false;
    fixed->update(off);
    EXPECT_FALSE(fixed->isEnabled());
    EXPECT_FALSE(fixed->hasFrame());
}

}  // namespace
}  // namespace tarvello
