/*
 * Checks that the settings popup of a chip rewrites that chip's token in the pattern field as its
 * controls change. A test loads a pattern with one chip, opens the popup on it, finds controls by
 * object name and then compares the field's serialized pattern. The popup writes straight to the
 * field, so there is no confirming step between a control change and the check.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftPatternField.h"
#include "Tarvello/App/NameShift/NameShiftTokenSettings.h"
#include "UI/UiFixture.h"
#include "support/LocalTime.h"

namespace tarvello {
namespace {

class NameShiftTokenSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        field = std::make_unique<NameShiftPatternField>();
        // A fixed date gives the date options the same sample texts on any day.
        field->setDate(testing::localTime(2025, 1, 15, 10, 58));
        field->resize(300, 22);
        field->show();
    }
    // The popup works on the field, so it is closed first. Objects waiting for deleteLater() are
    // then deleted at once, since no event loop runs between tests to do it.
    void TearDown() override {
        if (settings) settings->close();
        field.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Opens the settings of the only chip of `pattern` (after "a_").
    void open(const std::string& pattern) {
        field->load("a_" + pattern);
        // "a_" fills positions 0 and 1, so the chip is at 2.
        settings = field->openTokenSettings(2);
        ASSERT_TRUE(settings);
    }
    template <typename T>
    T* control(const char* name) {
        // Uses EXPECT because ASSERT macros cannot stand in a function that returns a value. A
        // missing control is reported by name and comes back as null.
        auto* found = settings->findChild<T*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    QRadioButton* option(const char* raw) {
        return control<QRadioButton>((std::string("nameShift.token.option.") + raw).c_str());
    }

    std::unique_ptr<NameShiftPatternField> field;
    // A guarded pointer, which turns null once the popup has been deleted, so TearDown can test
    // it.
    QPointer<NameShiftTokenSettingsView> settings;
};

TEST_F(NameShiftTokenSettingsTest, NumberingKeepsAnUnofferedWidthUntilAWidthIsChosen) {
    open("{0001}");
    EXPECT_EQ(field->currentPattern(), "a_{0001}") << "opening writes nothing";
    auto* widths = control<QComboBox>("nameShift.numbering.display");
    // Four digits is not among the offered widths, so nothing is selected, and changing the start
    // number must keep the four digits: 5 becomes "0005".
    EXPECT_EQ(widths->currentIndex(), -1);
    EXPECT_EQ(widths->itemText(2), "001, 002, 003");
    control<QSpinBox>("nameShift.numbering.start")->setValue(5);
    EXPECT_EQ(field->currentPattern(), "a_{0005}");
    widths->setCurrentIndex(1);
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the
    // signal is sent by hand.
    Q_EMIT widths->activated(1);
    EXPECT_EQ(field->currentPattern(), "a_{05}");
    control<QSpinBox>("nameShift.numbering.start")->setValue(-3);
    // The start number does not go below zero: -3 ends as 0, written with the two digits chosen
    // before.
    EXPECT_EQ(field->currentPattern(), "a_{00}");
}

TEST_F(NameShiftTokenSettingsTest, ClockStyleAndRoundingRewriteTheToken) {
    open("{time-hh-mm-5}");
    EXPECT_TRUE(option("time-hh-mm")->isChecked());
    auto* round = control<QCheckBox>("nameShift.time.roundToFive");
    EXPECT_TRUE(round->isChecked());
    option("time-hhmmss")->setChecked(true);
    EXPECT_EQ(field->currentPattern(), "a_{time-hhmmss}");
    // The style with seconds has no rounded form. The box is disabled but keeps its tick, so going
    // back to a style without seconds restores the "-5" ending.
    EXPECT_FALSE(round->isEnabled());
    EXPECT_TRUE(round->isChecked());
    option("time-hh.mm")->setChecked(true);
    EXPECT_EQ(field->currentPattern(), "a_{time-hh.mm-5}");
    round->setChecked(false);
    EXPECT_EQ(field->currentPattern(), "a_{time-hh.mm}");

    settings->close();
    // Opened directly on the seconds style there is no earlier rounding to remember, so the box
    // starts without a tick.
    open("{time-hhmmss}");
    EXPECT_FALSE(control<QCheckBox>("nameShift.time.roundToFive")->isChecked());
    EXPECT_FALSE(control<QCheckBox>("nameShift.time.roundToFive")->isEnabled());
}

TEST_F(NameShiftTokenSettingsTest, DateAndLengthChoices) {
    open("{date}");
    EXPECT_EQ(option("date")->text(), "250115");
    EXPECT_EQ(option("date-iso")->text(), "2025-01-15");
    EXPECT_EQ(option("date-dots")->text(), "15.01.2025");
    option("date-dots")->setChecked(true);
    EXPECT_EQ(field->currentPattern(), "a_{date-dots}");
    settings->close();

    open("{length}");
    auto* help = control<QLabel>("nameShift.token.lengthTimecode.help");
    // isHidden() asks whether the label itself was hidden, regardless of whether its window is on
    // screen. The help belongs to the timecode choice alone.
    EXPECT_TRUE(help->isHidden());
    option("length-tc")->setChecked(true);
    EXPECT_FALSE(help->isHidden());
    EXPECT_EQ(field->currentPattern(), "a_{length-tc}");
    option("length-s")->setChecked(true);
    EXPECT_TRUE(help->isHidden());
    EXPECT_EQ(field->currentPattern(), "a_{length-s}");
    EXPECT_NE(option("length-s")->text().toStdString().find("30s"), std::string::npos);
    EXPECT_NE(option("length")->text().toStdString().find("29.96s"), std::string::npos);
}

TEST_F(NameShiftTokenSettingsTest, OtherTokensOfferOnlyRemoveWhichClosesThePopup) {
    for (const char* token : {"{video}", "{audio}", "{loudness}", "{format}"}) {
        open(token);
        EXPECT_TRUE(settings->findChildren<QRadioButton*>().empty()) << token;
        EXPECT_TRUE(settings->findChildren<QLabel*>().empty()) << token;
        control<QPushButton>("nameShift.token.remove")->click();
        EXPECT_EQ(field->currentPattern(), "a_") << token;
        // The popup is only hidden at this point; the object must still exist right after the
        // click for this call to work.
        EXPECT_FALSE(settings->isVisible()) << token;
    }
    // Channels differs from the four tokens above by having a help text, and opening its settings
    // leaves the pattern unchanged.
    open("{channels}");
    EXPECT_TRUE(control<QLabel>("nameShift.token.channels.help"));
    EXPECT_EQ(field->currentPattern(), "a_{channels}");
}

}  // namespace
}  // namespace tarvello
