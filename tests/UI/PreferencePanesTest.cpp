/*
 * Drives the preference panes with clicks, keys and timed presses and checks what lands in the
 * settings store and how dependent controls react. A test opens a pane on the fixture's
 * environment(), finds switches by their key with switchFor() and reads the store back with
 * stored(). Values also go straight into defaults, before a pane opens or while it is open, to see
 * how it meets data it did not write. Holds, message boxes and asynchronous work need a running
 * event loop, which is why wait(), hold() and spinUntil() stand between action and check.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionFrame>
#include <QtWidgets/QToolButton>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Preferences/AAFPane.h"
#include "Tarvello/App/Preferences/AutomationPane.h"
#include "Tarvello/App/Preferences/ChecksPane.h"
#include "Tarvello/App/Preferences/DisplayPane.h"
#include "Tarvello/App/Preferences/GeneralPane.h"
#include "Tarvello/App/Preferences/PreferenceControls.h"
#include "Tarvello/App/Preferences/RoutingPane.h"
#include "Tarvello/App/Preferences/SavingPane.h"
#include "Tarvello/App/Preferences/SettingsPopUps.h"
#include "Tarvello/App/Preferences/VadeziPane.h"
#include "UI/PreferencesFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::PreferencesFixture;

// Runs a nested event loop instead of sleeping, so timers, layouts and deferred work go on
// meanwhile. With 0 it returns after the events already waiting have had their turn.
void wait(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Shown at the width of the settings window, so layouts and holds work as there.
template <class Pane>
std::unique_ptr<Pane> shown(std::unique_ptr<Pane> pane) {
    pane->resize(620, 600);
    pane->show();
    // Lets the show and layout events arrive before a test clicks or measures.
    wait(0);
    return pane;
}

// Compares the label's own text colour with the tertiary ink resolved for that same label. It
// tells nothing about whether the label or its control is enabled, so the tests check that
// separately.
bool isDimmed(const QLabel* label) {
    return label->palette().color(QPalette::WindowText) == resolve(DesignSystem::tertiaryInk(), label);
}

// The label in the same row as `control`.
QLabel* rowLabel(QWidget* control) {
    // Climbs from the control to the nearest SettingsRow and takes the first label found inside
    // it.
    for (QWidget* up = control->parentWidget(); up; up = up->parentWidget())
        if (auto* row = dynamic_cast<SettingsRow*>(up)) return row->findChild<QLabel*>();
    // Reached when the control sits in no row. isDimmed() reads through its pointer unchecked, so
    // pass it only the label of a control that has a row.
    return nullptr;
}

// Looks an item up by its stored value, not by its title, so the tests do not depend on the
// language. It gives -1 when no item has the value, and callers hand the result on unchecked.
int optionIndex(const QComboBox& popUp, const QString& value) {
    for (int i = 0; i < popUp.count(); ++i)
        if (popUpItemValue(popUp, i) == value) return i;
    return -1;
}

// Presses, keeps the event loop turning for the given time and releases. The tests use 60 ms for a
// press that must do nothing and 700 ms for one that must count as a hold.
void hold(HoldToResetButton* button, int milliseconds) {
    const QPoint centre = button->rect().center();
    QTest::mousePress(button, Qt::LeftButton, {}, centre);
    // A blocking sleep would not do here: the button's timers and repaints would stand still while
    // the mouse is down.
    wait(milliseconds);
    QTest::mouseRelease(button, Qt::LeftButton, {}, centre);
    // Gives whatever the release set off a moment to run before the caller looks at the result.
    wait(20);
}

using GeneralPaneTest = PreferencesFixture;

TEST_F(GeneralPaneTest, StartupChoiceDisablesTheLoudnessResetAndNotificationsAskOnlyOnTurningOn) {
    auto pane = shown(std::make_unique<GeneralPane>(environment()));
    EXPECT_TRUE(pane->restoreChoice()->isChecked());
    QCheckBox* loudness = switchFor(*pane, "loudness.resetOnLaunch");
    QCheckBox* batch = switchFor(*pane, "notify.batchFinished");
    QCheckBox* badge = switchFor(*pane, "notify.dockBadge");
    ASSERT_TRUE(loudness && batch && badge);
    EXPECT_TRUE(loudness->isChecked() && batch->isChecked() && badge->isChecked());
    EXPECT_TRUE(loudness->isEnabled());
    // Taken before the first click, so a request made merely by building or showing the pane would
    // be caught.
    EXPECT_EQ(permissionRequests, 0) << "showing the pane asks nothing";

    pane->resetChoice()->click();
    // The store keeps a value with a letter for its type, and the checks compare that text
    // exactly: b for a boolean, i for an integer, r for a real number and s for a string.
    EXPECT_EQ(stored("startup.restore"), R"({"b":false})");
    EXPECT_FALSE(loudness->isEnabled());
    EXPECT_TRUE(loudness->isChecked()) << "a disabled switch still shows its value";
    EXPECT_TRUE(isDimmed(rowLabel(loudness)));
    EXPECT_EQ(stored("loudness.resetOnLaunch"), "") << "nothing written for it";

    // The switch starts on, so this click turns it off and must not ask for permission. The next
    // one turns it on again and is the single request counted.
    batch->click();
    EXPECT_EQ(stored("notify.batchFinished"), R"({"b":false})");
    EXPECT_EQ(permissionRequests, 0);
    batch->click();
    EXPECT_EQ(permissionRequests, 1);

    badge->click();
    EXPECT_EQ(stored("notify.dockBadge"), R"({"b":false})");
    // The one entry is the refresh caused by the click, and its 0 is the number of active jobs; a
    // second refresh would make the vector longer and fail.
    EXPECT_EQ(dockBadges, std::vector<std::int64_t>{0}) << "refreshed with the active job count";
}

TEST_F(GeneralPaneTest, HoldResetsEveryPreferenceAndAShortPressNothing) {
    // Preferences of every pane, the standard, the tags, the learned rules and what stays.
    for (const char* key : {"quickdrop.enabled", "vadezi.enabled", "output.name.webSafe", "routing.effectsMainOnly"})
        defaults->set(key, true);
    // Seeded as false because the default is true: at the end the restore choice can be checked
    // again only if the reset really reached this key.
    defaults->set("startup.restore", false);
    defaults->set("display.timeMode", "clock");
    defaults->set("check.lengthDifferenceTolerance.quarterFrames", std::int64_t{12});
    defaults->set("aafCleanup.duplicates", "mute");
    // Seeded like the others, but this one has to survive the reset.
    defaults->set("output.location.mode", "custom");
    settings->setAudioFormat(AudioFormatOption::mp3);
    presets->savePresets(settings->makePreset("Broadcast", false));
    // Setting the standard is a coroutine. The test spins until its result is there, because
    // otherwise the check after the short press would have no standard to find.
    QCoro::Task<> standard = presets->setCurrentAsStandard(settings);
    ASSERT_TRUE(testing::spinUntil([&] { return presets->customStandard().has_value(); }, 5s));
    tags->setEnabled(true);
    tags->setArtist("Orchestra");
    // A cover is set in two steps: beginCoverIntent() hands out a ticket, and
    // completeCoverIntent() takes the picture under that ticket and reports whether it was
    // accepted.
    const std::uint64_t ticket = tags->beginCoverIntent();
    // Four by four pixels of four bytes each make the 64 bytes of the buffer; the size has to
    // follow if the dimensions change.
    auto picture = std::make_shared<RGBAImage>(RGBAImage{4, 4, std::vector<std::uint8_t>(64, 200)});
    ASSERT_TRUE(tags->completeCoverIntent(ticket, picture));
    // Proves that the file is on disk before the reset, so that its absence afterwards means
    // something.
    ASSERT_TRUE(std::filesystem::exists(support->path() / "cover.jpg"));
    const auto now = std::chrono::system_clock::now();
    // Two separate rules, so the short press can be checked against an exact count and the long
    // one against an empty list.
    lernspeicher.learn(LearnedRule::Art::zuordnung, "/w/Alpha.wav", "/w/Alpha.mov", now);
    lernspeicher.learn(LearnedRule::Art::zuordnung, "/w/Bravo.wav", "/w/Bravo.mov", now);
    state->trimNudgeCount.set(3);

    auto pane = shown(std::make_unique<GeneralPane>(environment()));
    // The pane is opened after the seeding, and the short press comes first: run after the long
    // one, it would find nothing left to protect.
    hold(pane->resetButton(), 60);
    EXPECT_EQ(stored("quickdrop.enabled"), R"({"b":true})") << "a short press resets nothing";
    EXPECT_TRUE(presets->customStandard().has_value());
    EXPECT_EQ(lernspeicher.rules().size(), 2u);

    hold(pane->resetButton(), 700);
    // The reset may finish after the release, so the test waits on one key. The checks below then
    // expect the rest to be done too; if the reset is ever split into later steps, wait for the
    // last of them here.
    ASSERT_TRUE(testing::spinUntil([&] { return stored("quickdrop.enabled").empty(); }, 5s));
    for (const char* key : {"vadezi.enabled", "output.name.webSafe", "routing.effectsMainOnly", "startup.restore",
                            "display.timeMode", "check.lengthDifferenceTolerance.quarterFrames", "aafCleanup.duplicates",
                            "presets.customStandard"})
        EXPECT_EQ(stored(key), "") << key;
    EXPECT_EQ(stored("output.location.mode"), R"({"s":"custom"})") << "the output location stays";
    EXPECT_NE(stored("presets.list"), "") << "named presets stay";
    EXPECT_EQ(settings->audioFormat(), AudioFormatOption::keepOriginal);
    EXPECT_FALSE(presets->customStandard());
    EXPECT_FALSE(tags->enabled());
    EXPECT_EQ(tags->artist(), "");
    EXPECT_EQ(tags->coverImage(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(support->path() / "cover.jpg"));
    EXPECT_TRUE(lernspeicher.rules().empty());
    EXPECT_EQ(state->trimNudgeCount(), 0);
    // This is the pane opened before the reset. It has to follow the store by itself, and the
    // loudness switch below is enabled again because the startup choice is back at restoring.
    EXPECT_TRUE(pane->restoreChoice()->isChecked()) << "the pane shows the defaults";
    EXPECT_TRUE(switchFor(*pane, "loudness.resetOnLaunch")->isEnabled());
    // Pins the size of the reset list. A key added to it or taken out has to be matched by this
    // number, which makes forgetting one harder.
    EXPECT_EQ(ProcessingSettings::resetKeys().size(), 73u);
}

using DisplayPaneTest = PreferencesFixture;

TEST_F(DisplayPaneTest, TimeModesStoreTheirComposedValues) {
    auto pane = shown(std::make_unique<DisplayPane>(environment()));
    SettingsStringPopUp* modes = pane->timeModePopUp();
    // Pins the number of modes, so adding or dropping one has to be reflected here. The first
    // entry is the adaptive mode, shown while nothing is stored.
    ASSERT_EQ(modes->count(), 17);
    EXPECT_EQ(modes->currentText(), QString::fromStdString(localized("time.mode.adaptive")));
    EXPECT_EQ(pane->loudnessMeasurePopUp()->currentText(), QString::fromStdString(localized("display.loudness.lufs")));
    EXPECT_TRUE(switchFor(*pane, "display.showMediaDetails")->isChecked());

    // The stored text is composed from the nominal rate, the divisor and the drop-frame flag: 30
    // over 1.001 gives 29.97 with df, 48 over 1.001 gives 47.95 with ndf, and int marks a whole
    // rate such as 24.
    const std::pair<const char*, const char*> choices[] = {
        {"time.mode.fps2997df", R"({"s":"fps.30.1001.df"})"},
        {"time.mode.fps4795", R"({"s":"fps.48.1001.ndf"})"},
        {"time.mode.fps24", R"({"s":"fps.24.int.ndf"})"},
    };
    for (const auto& [title, expected] : choices) {
        // The item is looked up by its localized title, so the order of the modes may change
        // without breaking the loop.
        const int index = modes->findText(QString::fromStdString(localized(title)));
        ASSERT_GE(index, 0) << title;
        // Qt sends activated for a user's pick and not for setCurrentIndex(), so the signal is
        // emitted by hand to take the path of a real choice without opening the menu.
        Q_EMIT modes->activated(index);
        EXPECT_EQ(stored("display.timeMode"), expected) << title;
    }
    Q_EMIT pane->loudnessMeasurePopUp()->activated(optionIndex(*pane->loudnessMeasurePopUp(), QStringLiteral("none")));
    EXPECT_EQ(stored("display.loudnessMeasure"), R"({"s":"none"})");

    // A value from elsewhere that names no mode shows the first, unwritten.
    defaults->set("display.timeMode", "fps.31.int.ndf");
    // The pane is already open, so the pop-up has to react to the store by itself. Falling back to
    // index 0 is display only: the unknown text stays stored until the user picks something.
    EXPECT_EQ(modes->currentIndex(), 0);
    EXPECT_EQ(stored("display.timeMode"), R"({"s":"fps.31.int.ndf"})");
}

using AutomationPaneTest = PreferencesFixture;

TEST_F(AutomationPaneTest, QuickDropGatesDecisivePairsAndLearnedRulesCanBeForgotten) {
    auto pane = shown(std::make_unique<AutomationPane>(environment()));
    QCheckBox* quickDrop = switchFor(*pane, "quickdrop.enabled");
    QCheckBox* decisive = switchFor(*pane, "quickdrop.onlyDecisivePairs");
    EXPECT_FALSE(quickDrop->isChecked());
    // The second switch depends on the first: it is disabled and its row label dimmed while quick
    // drop is off.
    EXPECT_FALSE(decisive->isEnabled());
    EXPECT_TRUE(isDimmed(rowLabel(decisive)));
    EXPECT_EQ(pane->learnedCount()->text(), QStringLiteral("Learned corrections: 0"));
    EXPECT_FALSE(pane->forgetButton()->isEnabled());
    EXPECT_EQ(pane->qualityPicker()->selectedIndex(), 0);

    quickDrop->click();
    EXPECT_EQ(stored("quickdrop.enabled"), R"({"b":true})");
    EXPECT_TRUE(decisive->isEnabled());
    EXPECT_FALSE(isDimmed(rowLabel(decisive)));
    // Turns the dependent switch on while it can be clicked; the next click shuts quick drop
    // again, which may disable the switch but must not erase its value.
    decisive->click();
    quickDrop->click();
    EXPECT_EQ(stored("quickdrop.onlyDecisivePairs"), R"({"b":true})") << "kept while quick drop is off";

    pane->qualityPicker()->segment(1)->click();
    EXPECT_EQ(stored("zizurOrer.quality"), R"({"s":"precise"})");
    switchFor(*pane, "match.trustMetadataCreationDate")->click();
    EXPECT_EQ(stored("match.trustMetadataCreationDate"), R"({"b":true})");

    // Makes twelve rules from Takea to Takel. The names have to differ, since the count below
    // expects twelve separate rules.
    for (char c = 'a'; c < 'a' + 12; ++c) {
        const std::string name = std::string("/w/Take") + c;
        lernspeicher.learn(LearnedRule::Art::zuordnung, name + ".wav", name + ".mov", std::chrono::system_clock::now());
    }
    // The rules were learned behind the pane's back, so it is told to look again. After the hold
    // further down no refresh() is needed, because the pane itself did the forgetting.
    pane->refresh();
    EXPECT_EQ(pane->learnedCount()->text(), QStringLiteral("Learned corrections: 12"));
    ASSERT_TRUE(pane->forgetButton()->isEnabled());
    hold(pane->forgetButton(), 60);
    EXPECT_EQ(lernspeicher.rules().size(), 12u) << "released early";
    hold(pane->forgetButton(), 700);
    // Spins until the rules are gone, since they may be cleared after the release.
    ASSERT_TRUE(testing::spinUntil([&] { return lernspeicher.rules().empty(); }, 5s));
    EXPECT_EQ(pane->learnedCount()->text(), QStringLiteral("Learned corrections: 0"));
    EXPECT_FALSE(pane->forgetButton()->isEnabled());
}

using ChecksPaneTest = PreferencesFixture;

TEST_F(ChecksPaneTest, ToleranceFieldFiltersHoldsTheMaximumAndShowsTheStoredValueOnReturn) {
    auto pane = shown(std::make_unique<ChecksPane>(environment()));
    QLineEdit* field = pane->toleranceField();
    EXPECT_EQ(field->text(), QStringLiteral("0"));
    // Empties the field with real keys and then types, so each call replaces the old text and
    // passes through the field's own filtering. Given no characters it just leaves the field
    // empty.
    const auto type = [&](const char* keys) {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, QString::fromLatin1(keys));
    };
    // The letter is dropped and the digits are stored while typing, before Return.
    type("12a");
    EXPECT_EQ(field->text(), QStringLiteral("12"));
    EXPECT_EQ(stored("check.lengthDifferenceTolerance.quarterFrames"), R"({"i":12})");

    // The fifth digit is refused, so the field shows 1234, while the store is held at the maximum
    // of 999. The two differ, and the warning stands, until Return replaces the text with the
    // stored value.
    type("12345");
    EXPECT_EQ(field->text(), QStringLiteral("1234"));
    EXPECT_EQ(stored("check.lengthDifferenceTolerance.quarterFrames"), R"({"i":999})");
    EXPECT_TRUE(pane->toleranceTooHigh());
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->text(), QStringLiteral("999"));
    EXPECT_FALSE(pane->toleranceTooHigh());

    // The minus sign is filtered out like a letter, so this stores 5 and never a negative
    // tolerance.
    type("-5");
    EXPECT_EQ(field->text(), QStringLiteral("5"));
    EXPECT_EQ(stored("check.lengthDifferenceTolerance.quarterFrames"), R"({"i":5})");
    type("");
    EXPECT_EQ(stored("check.lengthDifferenceTolerance.quarterFrames"), R"({"i":5})") << "an empty field stores nothing";
    // Return on an empty field brings back the stored 5 instead of taking the emptiness for zero.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->text(), QStringLiteral("5"));
}

TEST_F(ChecksPaneTest, ThresholdStepsWithinItsRangeOnlyWhileTheCheckIsOn) {
    auto pane = shown(std::make_unique<ChecksPane>(environment()));
    StepperControl* stepper = pane->thresholdStepper();
    EXPECT_EQ(pane->thresholdText()->text(), QStringLiteral("From 3 black frames on"));
    // Nothing is stored yet, so the step starts from the default of 3 and writes 4.
    stepper->stepUp();
    EXPECT_EQ(stored("check.blackLeadIn.threshold"), R"({"i":4})");
    EXPECT_EQ(pane->thresholdText()->text(), QStringLiteral("From 4 black frames on"));
    // Writing the limit straight to the store saves stepping there. It also shows that the stepper
    // works from the stored value: from 100 a step up stays at 100, and from 1 a step down stays
    // at 1.
    defaults->set("check.blackLeadIn.threshold", std::int64_t{100});
    stepper->stepUp();
    EXPECT_EQ(stored("check.blackLeadIn.threshold"), R"({"i":100})") << "stops at 100";
    defaults->set("check.blackLeadIn.threshold", std::int64_t{1});
    stepper->stepDown();
    EXPECT_EQ(stored("check.blackLeadIn.threshold"), R"({"i":1})") << "stops at 1";

    // The check is on by default, so a single click turns it off and takes the stepper and its
    // text with it.
    switchFor(*pane, "check.blackLeadIn.enabled")->click();
    EXPECT_EQ(stored("check.blackLeadIn.enabled"), R"({"b":false})");
    EXPECT_FALSE(stepper->isEnabled());
    EXPECT_TRUE(isDimmed(pane->thresholdText()));
    switchFor(*pane, "check.mono.enabled")->click();
    EXPECT_EQ(stored("check.mono.enabled"), R"({"b":false})");
}

// The panes' pop-ups are named by what they set, not by the choice they show.
TEST_F(DisplayPaneTest, PopUpsAreNamedByWhatTheySet) {
    auto display = shown(std::make_unique<DisplayPane>(environment()));
    auto routing = shown(std::make_unique<RoutingPane>(environment()));
    struct Named { QComboBox* popUp; const char* key; };
    for (const Named& each : {Named{display->timeModePopUp(), "prefs.display.timeMode"},
                              Named{routing->timeSignaturePopUp(), "routing.audioUnitHostTimeSignature"}}) {
        SCOPED_TRACE(each.key);
        // Asks for what a screen reader is given: the name has to be the setting and the value the
        // current choice.
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(each.popUp);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->text(QAccessible::Name).toStdString(), localized(each.key));
        EXPECT_EQ(face->text(QAccessible::Value), each.popUp->currentText());
        // Two empty texts would pass the comparison above, so the shown choice must also have some
        // text.
        EXPECT_FALSE(each.popUp->currentText().isEmpty());
    }
}

using RoutingPaneTest = PreferencesFixture;

// Builds a filled slot from the empty one. The first two parts of the id are the same for each
// unit made here, so units differ only by manufacturer and name.
AudioEffectSlotConfig unit(const char* name, std::uint32_t manufacturer) {
    AudioEffectSlotConfig slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{0x61756678, 0x64656c79, manufacturer};
    slot.name = name;
    return slot;
}

TEST_F(RoutingPaneTest, TempoFieldStoresOnlyTempiInRangeAndCommitsTheStoredOne) {
    auto pane = shown(std::make_unique<RoutingPane>(environment()));
    QLineEdit* field = pane->tempoField();
    EXPECT_EQ(field->text(), QStringLiteral("120"));
    field->setFocus();
    // Puts the caret at the end without selecting, so the typed characters extend 120 to 120,5
    // instead of replacing it.
    field->end(false);
    QTest::keyClicks(field, QStringLiteral(",5"));
    // The comma is accepted as a decimal sign and stored as 120.5; Return then writes the number
    // back in the form of the current language, here with a point.
    EXPECT_EQ(stored("routing.audioUnitHostTempo"), R"({"r":120.5})");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->text(), QStringLiteral("120.5"));

    field->clear();
    // The letters are filtered out, which leaves 12. That is outside the accepted range, so the
    // store keeps 120.5, and Return puts this value back into the field.
    QTest::keyClicks(field, QStringLiteral("ab1x2"));
    EXPECT_EQ(field->text(), QStringLiteral("12"));
    EXPECT_EQ(stored("routing.audioUnitHostTempo"), R"({"r":120.5})");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->text(), QStringLiteral("120.5"));

    // An excessive tempo can come from elsewhere. Committing brings it down to the maximum of 400
    // and writes that to the store, not just to the field.
    defaults->set("routing.audioUnitHostTempo", 500.0);
    pane->commitHostTempo();
    EXPECT_EQ(stored("routing.audioUnitHostTempo"), R"({"r":400.0})");
    EXPECT_EQ(field->text(), QStringLiteral("400"));

    // From here the decimal sign in the field is a comma, while the stored number stays the same
    // in every language.
    setLanguageOverride("de");
    defaults->set("routing.audioUnitHostTempo", 98.5);
    pane->commitHostTempo();
    EXPECT_EQ(field->text(), QStringLiteral("98,5"));
}

TEST_F(RoutingPaneTest, TimeSignatureOutsideTheChoicesIsShownAsTheFirstAndReplacedOnlyOnAChange) {
    // Stored before the pane exists: opening it shows the first choice, 2/4, but leaves the 13/8
    // alone.
    defaults->set("routing.audioUnitHostTimeSignature", "13/8");
    auto pane = shown(std::make_unique<RoutingPane>(environment()));
    EXPECT_EQ(pane->timeSignaturePopUp()->currentText(), QStringLiteral("2/4"));
    EXPECT_EQ(stored("routing.audioUnitHostTimeSignature"), R"({"s":"13/8"})");
    // The same kind of value arriving while the pane is open is treated differently: 7/4 is no
    // choice, so it is replaced in the store, and by 4/4 rather than by the first entry.
    defaults->set("routing.audioUnitHostTimeSignature", "7/4");
    EXPECT_EQ(stored("routing.audioUnitHostTimeSignature"), R"({"s":"4/4"})");
    Q_EMIT pane->timeSignaturePopUp()->activated(optionIndex(*pane->timeSignaturePopUp(), QStringLiteral("6/8")));
    EXPECT_EQ(stored("routing.audioUnitHostTimeSignature"), R"({"s":"6/8"})");
}

TEST_F(RoutingPaneTest, RestrictingToBuiltInUnitsPurgesTheOthersAndNamesEachOnce) {
    const std::uint32_t builtIn = InsertsWorkspace::systemManufacturer;
    InsertsWorkspace workspace;
    // Space Delay stands here and in the second chain under another manufacturer, yet the text
    // below names it once, so names are merged by title. Gate belongs to the built-in manufacturer
    // and must stay out of the list.
    workspace.a.slots = {unit("Space Delay", 0x41424344), unit("Room", 0x41424344), unit("Gate", builtIn),
                         AudioEffectSlotConfig::emptySlot()};
    workspace.b = InsertsConfig{true, {unit("Space Delay", 0x45464748)}};
    inserts->workspace = workspace;

    auto pane = shown(std::make_unique<RoutingPane>(environment()));
    QCheckBox* appleOnly = switchFor(*pane, "routing.appleAudioUnitsOnly");
    ASSERT_TRUE(appleOnly->isChecked());
    // The restriction is on by default. It has to go off first, because only switching it on can
    // take units out.
    appleOnly->click();
    EXPECT_EQ(stored("routing.appleAudioUnitsOnly"), R"({"b":false})");
    EXPECT_FALSE(pane->purgedNotice());
    // Each change of the switch that takes effect asks for one new scan; the counts below go on
    // from here.
    EXPECT_EQ(scanner.rescanRequests(), 1);

    appleOnly->click();
    QMessageBox* question = pane->purgeQuestion();
    ASSERT_TRUE(question) << "installed units in the chains: the user is asked first";
    EXPECT_NE(question->informativeText().indexOf(QStringLiteral("Space Delay, Room")), -1)
        << question->informativeText().toStdString();
    EXPECT_EQ(stored("routing.appleAudioUnitsOnly"), R"({"b":false})") << "nothing is written before the answer";
    // Buttons are found by object name, not by caption, so the test holds in whatever language the
    // box is shown.
    question->findChild<QPushButton*>(QStringLiteral("takeOut"))->click();
    wait(0);
    EXPECT_TRUE(appleOnly->isChecked());
    ASSERT_TRUE(pane->purgedNotice());
    EXPECT_EQ(*pane->purgedNotice(), QStringLiteral("Taken out of the insert chains: Space Delay, Room"));
    EXPECT_FALSE(pane->purgedNoticeLabel()->isHidden());
    EXPECT_EQ(scanner.rescanRequests(), 2);
    // Slots are emptied in place, not removed: index 0 has lost its unit, while Gate is still
    // found at index 2.
    EXPECT_FALSE(inserts->workspace.a.slots[0].component);
    EXPECT_TRUE(inserts->workspace.a.slots[2].component) << "built-in units stay";

    // Switching off clears the notice. Switching on again finds only built-in units, so it takes
    // effect at once, without a question.
    appleOnly->click();
    EXPECT_FALSE(pane->purgedNotice());
    appleOnly->click();
    EXPECT_FALSE(pane->purgedNotice()) << "nothing left to purge";
    EXPECT_FALSE(pane->purgeQuestion()) << "nothing to ask about";
    // Four changes of the switch took effect, two off and two on, and each counted once.
    EXPECT_EQ(scanner.rescanRequests(), 4);
}

// Saying no, or closing the question, leaves the setting off and every slot
// with its unit and its settings, as the chains were.
TEST_F(RoutingPaneTest, DecliningTheBuiltInRestrictionKeepsTheInstalledUnits) {
    AudioEffectSlotConfig installed = unit("Space Delay", 0x41424344);
    // Gives the unit some settings, so that the comparison with the earlier workspace would notice
    // a slot that kept its unit but lost its state.
    installed.stateData = std::vector<std::uint8_t>{1, 2, 3};
    inserts->workspace.a.slots = {installed, unit("Gate", InsertsWorkspace::systemManufacturer)};
    const InsertsWorkspace before = inserts->workspace;
    // Stored before the pane opens, so the first click on the switch already tries to turn the
    // restriction on and no scan has been asked for.
    defaults->set("routing.appleAudioUnitsOnly", false);
    auto pane = shown(std::make_unique<RoutingPane>(environment()));
    QCheckBox* appleOnly = switchFor(*pane, "routing.appleAudioUnitsOnly");
    ASSERT_FALSE(appleOnly->isChecked());

    // Both ways of saying no run on the same pane, so the second round also shows that a declined
    // question can be asked again.
    for (const char* answer : {"cancel", "escape"}) {
        SCOPED_TRACE(answer);
        appleOnly->click();
        // The box may be deleted once it closes. The QPointer then turns null, and the wait below
        // accepts either a deleted or a hidden box.
        QPointer<QMessageBox> question = pane->purgeQuestion();
        ASSERT_TRUE(question);
        EXPECT_FALSE(appleOnly->isChecked()) << "the switch shows the stored value while the question is open";
        if (std::string(answer) == "cancel") question->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
        else QTest::keyClick(question, Qt::Key_Escape);
        ASSERT_TRUE(testing::spinUntil([&] { return !question || !question->isVisible(); }, 10s));
        EXPECT_FALSE(appleOnly->isChecked());
        EXPECT_EQ(stored("routing.appleAudioUnitsOnly"), R"({"b":false})");
        EXPECT_EQ(inserts->workspace, before);
        EXPECT_FALSE(pane->purgedNotice());
        EXPECT_EQ(scanner.rescanRequests(), 0);
    }
}

// The scanner writes its cache into the same settings the pane observes, so
// the pane hears its own switch again while it is still reacting to it.
TEST_F(RoutingPaneTest, BuiltInSwitchReactsOnceWhenTheScannerSharesTheSettings) {
    AudioUnitScanner sharing(defaults);
    // An empty result takes the place of a real scan, so the test does not depend on the units
    // installed on the machine.
    sharing.scanFunction = [](std::stop_token) { return AudioUnitScan::ScanResult{}; };
    auto env = environment();
    // Only this copy of the environment points to the local scanner. The scanner is declared
    // before the pane and so is destroyed after it.
    env.scanner = &sharing;
    auto pane = shown(std::make_unique<RoutingPane>(env));
    QCheckBox* appleOnly = switchFor(*pane, "routing.appleAudioUnitsOnly");
    appleOnly->click();
    EXPECT_EQ(stored("routing.appleAudioUnitsOnly"), R"({"b":false})");
    // One click, one scan: a pane that reacted again to the change it hears while still handling
    // the first would ask twice.
    EXPECT_EQ(sharing.rescanRequests(), 1);
    appleOnly->click();
    EXPECT_EQ(sharing.rescanRequests(), 2);
    EXPECT_TRUE(appleOnly->isChecked());
}

TEST_F(RoutingPaneTest, PlayerSwitchOpensThePlayerAndTheOtherSwitchesWriteTheirKeys) {
    auto pane = shown(std::make_unique<RoutingPane>(environment()));
    QCheckBox* player = switchFor(*pane, "inserts.postInsertPlayerEnabled");
    player->click();
    // Switching on asks for the window by its identifier, and the vector must hold this single
    // entry.
    EXPECT_EQ(openedWindows, std::vector<QString>{QStringLiteral("postInsertsPlayer")});
    player->click();
    EXPECT_EQ(openedWindows.size(), 1u) << "switching off opens nothing";
    // These switches start off, so one click has to store true. A key whose default is on does not
    // belong in this list.
    for (const char* key : {"dither.shaped16", "loudness.hotTargets.enabled", "routing.effectsMainOnly",
                            "routing.loudnessMainOnly", "inserts.advancedEnabled", "insert.keepOnReset"}) {
        QCheckBox* toggle = switchFor(*pane, key);
        ASSERT_TRUE(toggle) << key;
        toggle->click();
        EXPECT_EQ(stored(key), R"({"b":true})") << key;
    }
    EXPECT_FALSE(pane->isLoudnessInfoShown());
    pane->infoButton()->click();
    EXPECT_TRUE(pane->isLoudnessInfoShown());
}

using SavingPaneTest = PreferencesFixture;

TEST_F(SavingPaneTest, HidingAFormatFamilyMovesOnlyAHiddenFormatBack) {
    // Both families are switched on before the pane opens, so that the first click on either
    // switch hides its formats.
    defaults->set("audio.telephonyFormats.enabled", true);
    defaults->set("audio.openAudioFormats.visible", true);
    auto pane = shown(std::make_unique<SavingPane>(environment()));
    // The chosen format belongs to the family about to be hidden, so it cannot stay and falls back
    // to keeping the original.
    settings->setAudioFormat(AudioFormatOption::g711aLaw);
    switchFor(*pane, "audio.telephonyFormats.enabled")->click();
    EXPECT_EQ(stored("audio.telephonyFormats.enabled"), R"({"b":false})");
    EXPECT_EQ(settings->audioFormat(), AudioFormatOption::keepOriginal);

    // WAV does not belong to the open formats, so hiding them must leave the choice alone.
    settings->setAudioFormat(AudioFormatOption::wav);
    switchFor(*pane, "audio.openAudioFormats.visible")->click();
    EXPECT_EQ(settings->audioFormat(), AudioFormatOption::wav);
    // Shows the family again, so that FLAC can be chosen and the next click hides it.
    switchFor(*pane, "audio.openAudioFormats.visible")->click();
    settings->setAudioFormat(AudioFormatOption::flac);
    switchFor(*pane, "audio.openAudioFormats.visible")->click();
    EXPECT_EQ(settings->audioFormat(), AudioFormatOption::keepOriginal);

    EXPECT_TRUE(switchFor(*pane, "output.name.technicalDetails")->isChecked());
    // Unlike the technical details above, these two are off by default, so one click stores true.
    for (const char* key : {"output.revealInFinder", "output.name.webSafe"}) {
        switchFor(*pane, key)->click();
        EXPECT_EQ(stored(key), R"({"b":true})") << key;
    }
}

TEST_F(SavingPaneTest, DestinationChoosesAFolderAndSwitchesBackWithoutAPanel) {
    testing::TempDir folder;
    auto pane = shown(std::make_unique<SavingPane>(environment()));
    OutputDestinationPopUp* popUp = pane->destinationPopUp();
    // No folder is known yet, so there are three entries; choosing one adds a fourth.
    EXPECT_EQ(popUp->count(), 3);

    // An answer of nullopt stands for a panel closed without a choice.
    panel->answer = std::nullopt;
    Q_EMIT popUp->activated(optionIndex(*popUp, QStringLiteral("choose")));
    // The panel is answered asynchronously, and isChoosing() turning false marks the end. Checking
    // earlier would pass just because nothing had happened yet.
    ASSERT_TRUE(testing::spinUntil([&] { return !popUp->isChoosing(); }, 5s));
    EXPECT_EQ(stored("output.location.mode"), "") << "cancelled: nothing changes";
    // The pop-up must not be left on the choosing entry after a cancel; it returns to the
    // destination in force.
    EXPECT_EQ(popUp->currentIndex(), optionIndex(*popUp, QStringLiteral("original")));

    panel->answer = folder.path();
    Q_EMIT popUp->activated(optionIndex(*popUp, QStringLiteral("choose")));
    ASSERT_TRUE(testing::spinUntil([&] { return !popUp->isChoosing(); }, 5s));
    EXPECT_EQ(stored("output.location.mode"), R"({"s":"custom"})");
    // Besides the mode, the folder itself is kept as a bookmark, whose text is not fixed, so only
    // its presence is checked.
    EXPECT_NE(stored("output.location.bookmark"), "");
    ASSERT_EQ(popUp->count(), 4);
    EXPECT_EQ(popUp->currentIndex(), optionIndex(*popUp, QStringLiteral("custom")));
    EXPECT_EQ(popUp->currentText(), OutputLocationStore::displayName(folder.path()));

    // Going back to the original destination keeps the folder, so the custom entry can be picked
    // again right after. The panel count stays at the two earlier choices.
    Q_EMIT popUp->activated(optionIndex(*popUp, QStringLiteral("original")));
    EXPECT_EQ(stored("output.location.mode"), R"({"s":"original"})");
    Q_EMIT popUp->activated(optionIndex(*popUp, QStringLiteral("custom")));
    EXPECT_EQ(stored("output.location.mode"), R"({"s":"custom"})");
    EXPECT_EQ(panel->asked, 2) << "the known folder needs no panel";
}

using VadeziPaneTest = PreferencesFixture;

TEST_F(VadeziPaneTest, FirstSwitchingOnShowsTheNoticeOnceAndTheProfileNeedsTheTools) {
    auto window = std::make_unique<QWidget>();
    window->resize(640, 600);
    // The window owns this pane, so shown(), which takes a pane by unique_ptr, does not fit, and
    // sizing, showing and waiting are done by hand.
    auto* pane = new VadeziPane(environment(), window.get());
    pane->resize(620, 600);
    window->show();
    wait(0);
    EXPECT_FALSE(pane->enableSwitch()->isChecked());
    EXPECT_FALSE(pane->profilePopUp()->isEnabled());
    EXPECT_EQ(pane->profilePopUp()->currentText(), QString::fromStdString(localized("vadezi.dcp.profile.standard.recommended")));
    // The package tools start out missing, which gives the other footnote and keeps the profile
    // disabled even after the feature is switched on.
    EXPECT_EQ(pane->footnote()->text(), QString::fromStdString(localized("vadezi.dcp.footnote.unavailable")));
    EXPECT_FALSE(switchFor(*pane, "vadezi.leqMContour")->isEnabled());

    pane->enableSwitch()->click();
    // The setting does not wait for the notice: it is stored and the contour switch enabled while
    // the box is still open.
    EXPECT_EQ(stored("vadezi.enabled"), R"({"b":true})") << "on before the notice is answered";
    QMessageBox* notice = pane->notice();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(switchFor(*pane, "vadezi.leqMContour")->isEnabled());
    EXPECT_FALSE(pane->profilePopUp()->isEnabled()) << "no package tools";
    // Answering the box, not showing it, is what records the notice as seen.
    notice->defaultButton()->click();
    EXPECT_EQ(stored("warnings.vadeziNoticeSeen"), R"({"b":true})");
    // Lets the answered box be deleted now, so that a notice found by the checks below could only
    // be a new one.
    testing::flushDeletes();

    pane->enableSwitch()->click();
    EXPECT_EQ(stored("vadezi.enabled"), R"({"b":false})");
    EXPECT_FALSE(pane->notice()) << "switching off never shows it";
    pane->enableSwitch()->click();
    EXPECT_FALSE(pane->notice()) << "seen once";

    // The pane is not told about newly installed tools, so refresh() makes it look again.
    dcpInstalled = true;
    pane->refresh();
    EXPECT_TRUE(pane->profilePopUp()->isEnabled());
    EXPECT_EQ(pane->footnote()->text(), QString::fromStdString(localized("vadezi.dcp.footnote")));
    Q_EMIT pane->profilePopUp()->activated(optionIndex(*pane->profilePopUp(), QStringLiteral("maximumCompatibility")));
    EXPECT_EQ(stored("vadezi.dcpCompatibility"), R"({"s":"maximumCompatibility"})");
}

using AAFPaneTest = PreferencesFixture;

TEST_F(AAFPaneTest, CleanupRowsFollowTheirDispositionAndTheMetricChoosesTheThreshold) {
    auto pane = shown(std::make_unique<AAFPane>(environment()));
    // With duplicates off, the rows that refine the cleanup are disabled.
    EXPECT_EQ(pane->picker("aafCleanup.duplicates")->selectedIndex(), 0);
    EXPECT_FALSE(pane->picker("aafCleanup.channelMode")->isEnabled());
    // Only the stepper of the chosen metric is shown. The level in dBFS is the default, so the one
    // for counts is hidden.
    EXPECT_FALSE(pane->rmsStepper()->isHidden());
    EXPECT_TRUE(pane->lsbStepper()->isHidden());
    EXPECT_EQ(pane->thresholdValue()->text(), QStringLiteral("-80 dBFS"));
    EXPECT_EQ(pane->patternsField()->text(), QStringLiteral("mix l, mix r, mix_l, mix_r, mixl, mixr, mixdown"));
    // The standard patterns stand whole in their field, from the first letter.
    {
        QLineEdit* field = pane->patternsField();
        QStyleOptionFrame frame;
        frame.initFrom(field);
        // Rebuilds the style option a line edit uses, with no frame width when it has no frame, so
        // that the style reports the real room for the text.
        frame.lineWidth = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, field) : 0;
        const QRect contents = field->style()->subElementRect(QStyle::SE_LineEditContents, &frame, field);
        // A line edit keeps two points free on each side of its text.
        EXPECT_LE(field->fontMetrics().horizontalAdvance(field->text()), contents.width() - 4) << contents.width();
        // A caret at the end could scroll a long text and hide its beginning, so it has to stand
        // at 0.
        EXPECT_EQ(field->cursorPosition(), 0);
    }
    EXPECT_FALSE(pane->patternsField()->isEnabled());
    EXPECT_FALSE(pane->applyToStemsSwitch()->isEnabled());
    EXPECT_EQ(pane->sampleRatePopUp()->currentText(), QString::fromStdString(localized("aafExport.sampleRate.original")));

    pane->picker("aafCleanup.duplicates")->segment(1)->click();
    EXPECT_EQ(stored("aafCleanup.duplicates"), R"({"s":"mute"})");
    EXPECT_TRUE(pane->picker("aafCleanup.channelMode")->isEnabled());
    EXPECT_TRUE(pane->applyToStemsSwitch()->isEnabled());

    pane->picker("aafCleanup.metric")->segment(1)->click();
    EXPECT_TRUE(pane->rmsStepper()->isHidden());
    EXPECT_EQ(pane->thresholdValue()->text(), QStringLiteral("4"));
    // Puts the count at its upper limit; the step up that follows must leave 4096 as it is.
    defaults->set("aafCleanup.lsbMaximumCounts", std::int64_t{4096});
    pane->lsbStepper()->stepUp();
    EXPECT_EQ(stored("aafCleanup.lsbMaximumCounts"), R"({"i":4096})");
    // Back to the first metric, whose level was untouched while the other was edited. This click
    // is also what stores rms, checked further down.
    pane->picker("aafCleanup.metric")->segment(0)->click();
    EXPECT_EQ(pane->thresholdValue()->text(), QStringLiteral("-80 dBFS")) << "the other threshold kept its value";
    // The same limit check for the level: at -20 a step up changes nothing.
    defaults->set("aafCleanup.rmsThresholdDBFS", -20.0);
    pane->rmsStepper()->stepUp();
    EXPECT_EQ(stored("aafCleanup.rmsThresholdDBFS"), R"({"r":-20.0})");

    pane->picker("aafCleanup.duplicates")->segment(0)->click();
    EXPECT_FALSE(pane->applyToStemsSwitch()->isEnabled());
    EXPECT_EQ(stored("aafCleanup.metric"), R"({"s":"rms"})") << "stored values stay when dimmed";

    // Duplicates are off again at this point, so the patterns field is enabled by the mixdown
    // choice alone.
    pane->picker("aafCleanup.mixdowns")->segment(2)->click();
    ASSERT_TRUE(pane->patternsField()->isEnabled());
    pane->patternsField()->selectAll();
    QTest::keyClick(pane->patternsField(), Qt::Key_Backspace);
    EXPECT_EQ(stored("aafCleanup.mixdownPatterns"), R"({"s":""})");
    // The double comma, the capitals and the trailing space must all come back unchanged; tidying
    // while storing would disturb someone who is still typing.
    QTest::keyClicks(pane->patternsField(), QStringLiteral("Mix L,, STEM "));
    EXPECT_EQ(stored("aafCleanup.mixdownPatterns"), R"({"s":"Mix L,, STEM "})") << "stored as typed";

    Q_EMIT pane->sampleRatePopUp()->activated(optionIndex(*pane->sampleRatePopUp(), QStringLiteral("48000")));
    EXPECT_EQ(stored("aafExport.sampleRate"), R"({"i":48000})");
    EXPECT_EQ(pane->sampleRatePopUp()->currentText(), QStringLiteral("48 kHz"));
    pane->picker("aafExport.mediaMode")->segment(0)->click();
    EXPECT_EQ(stored("aafExport.mediaMode"), R"({"s":"embed"})");
}

// A segmented choice is one radio group to the keyboard and to a screen
// reader: Tab stops once, at the pressed segment; the arrows choose the one
// beside it and wrap; each segment is a radio button of the group its
// setting names.
TEST_F(AAFPaneTest, SegmentedChoicesAreRadioGroupsTheKeyboardChoosesIn) {
    auto pane = shown(std::make_unique<AAFPane>(environment()));
    SegmentedPicker* duplicates = pane->picker("aafCleanup.duplicates");
    const QString setting = QString::fromStdString(localized("aafCleanup.duplicates"));
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(duplicates);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), setting);
    for (int index = 0; index < duplicates->count(); ++index) {
        SCOPED_TRACE(index);
        QAccessibleInterface* segment = QAccessible::queryAccessibleInterface(duplicates->segment(index));
        ASSERT_TRUE(segment);
        EXPECT_EQ(segment->role(), QAccessible::RadioButton);
        EXPECT_EQ(segment->text(QAccessible::Description), setting);
        EXPECT_EQ(segment->state().checked, index == 0);
        // Only the tab bit is compared, since a segment may accept focus in other ways too. Just
        // the pressed segment has it, which makes Tab stop once.
        EXPECT_EQ(duplicates->segment(index)->focusPolicy() & Qt::TabFocus, index == 0 ? Qt::TabFocus : Qt::NoFocus);
    }

    duplicates->segment(0)->setFocus(Qt::TabFocusReason);
    // The path runs from 0 to 1 and 2, wraps forward to 0, wraps back to 2 and ends at 1. Right
    // and Down mean next, Left and Up previous.
    struct Step { Qt::Key key; int selected; const char* stored; };
    for (const Step& step : {Step{Qt::Key_Right, 1, "mute"}, Step{Qt::Key_Down, 2, "remove"},
                             Step{Qt::Key_Right, 0, "off"}, Step{Qt::Key_Left, 2, "remove"},
                             Step{Qt::Key_Up, 1, "mute"}}) {
        // The key goes to whatever holds the focus, so a step works only if the one before moved
        // the focus along with the choice.
        QTest::keyClick(QApplication::focusWidget(), step.key);
        EXPECT_EQ(duplicates->selectedIndex(), step.selected);
        EXPECT_EQ(stored("aafCleanup.duplicates"), std::string(R"({"s":")") + step.stored + R"("})");
        EXPECT_EQ(QApplication::focusWidget(), duplicates->segment(step.selected)) << "the focus follows the choice";
        EXPECT_EQ(duplicates->segment(step.selected)->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    }
    // What the choice turned on beside it is reached by the keyboard too.
    EXPECT_TRUE(pane->picker("aafCleanup.channelMode")->isEnabled());

    // A screen reader's press chooses, as a click does.
    QAccessibleInterface* remove = QAccessible::queryAccessibleInterface(duplicates->segment(2));
    // The arrows ended on the middle segment, so pressing the last one is a real change and not a
    // repeat of the current choice.
    ASSERT_TRUE(remove->actionInterface());
    remove->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(stored("aafCleanup.duplicates"), R"({"s":"remove"})");
    EXPECT_TRUE(remove->state().checked);
}

}  // namespace
}  // namespace tarvello
