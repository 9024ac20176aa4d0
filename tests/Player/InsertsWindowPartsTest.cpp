// The sheets and small views of the inserts window: the unit manager, the
// A/B controls, the loudness match and the inserts status line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QtGui/QAccessible>
#include <QtGui/QAction>
#include <QtGui/QEnterEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtTest/QTest>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QScrollArea>

#include "Platform/Audio/NullAudioOutput.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Entry/AudioUnitScanner.h"
#include "Tarvello/App/Inserts/InsertsAudioUnitManager.h"
#include "Tarvello/App/Inserts/InsertsAudioUnitPicker.h"
#include "Tarvello/App/Inserts/InsertsBuiltInOnlyNotice.h"
#include "Tarvello/Inserts/AudioUnitScan.h"
#include "Tarvello/App/Inserts/InsertsComparisonControls.h"
#include "Tarvello/App/Inserts/InsertsLoudnessMatchControl.h"
#include "Tarvello/App/MainView/InsertsStatusLine.h"
#include "Tarvello/App/Player/PostInsertsPlayerController.h"
#include "Tarvello/App/Inserts/InsertsTextStyle.h"
#include "Tarvello/App/Primitives/NativeSearchField.h"
#include "Tarvello/App/Primitives/UiText.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Player/DiscoveredUnits.h"
#include "UI/UiFixture.h"
#include "support/QtTestApplication.h"

namespace tarvello {
// Named: this file shares a unity batch with the other window tests.
namespace window_parts_test {

using Status = AudioUnitValidationStatus;

// `message` tells apart no message (`std::nullopt`) and an empty one (`""`). The bench uses both,
// because a row must leave its message part out in either case.
DiscoveredAudioUnit managedUnit(const std::string& name, const std::string& maker, std::uint32_t sub, Status status,
                                std::optional<std::string> message = std::nullopt) {
    return testing::discoveredUnit(name, maker, sub, status, std::move(message));
}

std::vector<std::string> childNames(const QWidget* parent) {
    std::vector<std::string> names;
    for (const QObject* child : parent->findChildren<QObject*>())
        if (!child->objectName().isEmpty()) names.push_back(child->objectName().toStdString());
    return names;
}

// The search goes through every depth below `parent` and ignores visibility, so a true result
// means that the widget exists, not that it is shown. Tests that care about visibility ask the
// widget itself.
bool hasChild(const QWidget* parent, const char* name) {
    return parent->findChild<QWidget*>(QString::fromLatin1(name)) != nullptr;
}

// Sends the enter or leave event straight to the widget, so no test depends on where the real
// pointer is. `sendEvent` returns after the widget has handled the event, so hover state can be
// read on the very next line.
void hover(QWidget* widget, bool inside) {
    if (inside) {
        QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), widget->mapToGlobal(QPointF(4, 4)));
        QCoreApplication::sendEvent(widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(widget, &leave);
    }
}

// ---- The unit manager, over a real scanner whose scan and probe the test supplies.

struct ManagerBench : ::testing::Test {
    // The application object has to exist before any widget is made, and the language is fixed
    // because expectations compare localized texts. A fresh suite name for each run of the fixture
    // keeps stored unit decisions from reaching another test.
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        defaults = Defaults::suite("tarvello.tests.insertsManager." + makeUUIDString());
        scanner = std::make_unique<AudioUnitScanner>(defaults);
        // The scan hands out whatever `units` holds when the hold ends. The vector itself has no
        // lock, so a test that wants other units must replace them before it starts the scan. The
        // loop does not look at the stop token: `holdScan` going false is the one thing that ends
        // it.
        scanner->scanFunction = [this](std::stop_token) {
            while (holdScan) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            AudioUnitScan::ScanResult result;
            result.units = units;
            result.signature = "test";
            return result;
        };
        // The probe works on a copy and writes the outcome there. A pass also resets the message
        // to none, so a unit that came in as failed does not carry its old failure text into the
        // enabled group.
        scanner->probeFunction = [this](const DiscoveredAudioUnit& unit, std::chrono::milliseconds, std::stop_token) {
            DiscoveredAudioUnit probed = unit;
            probed.validationStatus = probeFails ? Status::failed : Status::validated;
            probed.validationMessage = probeFails ? std::optional<std::string>("still broken") : std::nullopt;
            return probed;
        };
    }
    // `holdScan` is released first, since a scan still held would keep the wait below from
    // finishing. The scanner's functions read this fixture's members, so running work has to end
    // before those members are destroyed.
    void TearDown() override {
        holdScan = false;
        scanner->cancelBulkValidation();
        testing::spinUntil([&] { return !scanner->isScanTaskRunning() && scanner->laufendeInstanziierungen() == 0; },
                           std::chrono::seconds(10));
        testing::flushDeletes();
        // The name is copied out because `defaults` is null after the reset, while `removeSuite`
        // still needs to know which suite to delete.
        const std::string name = defaults->suiteName();
        defaults.reset();
        Defaults::removeSuite(name);
    }
    // Starts the scan if none has run and waits up to ten seconds for its result. It may also be
    // called while a scan is already under way, and then it simply waits for that one. The result
    // is false on a timeout, so callers wrap it in `ASSERT_TRUE`.
    bool ready() {
        scanner->loadIfNeeded();
        return testing::spinUntil([&] { return scanner->phase() == AudioUnitScanner::Phase::ready; },
                                  std::chrono::seconds(10));
    }
    // Finds a button by its localization key, which doubles as its object name. The row is looked
    // up on each call, because a status change replaces the row widget and a kept pointer would go
    // stale. The result is null when the unit has no row or the row lacks that action.
    QPushButton* action(const DiscoveredAudioUnit& unit, const char* key, InsertsAudioUnitManager& manager) {
        QWidget* row = manager.row(unit.id());
        return row ? row->findChild<QPushButton*>(QString::fromLatin1(key)) : nullptr;
    }

    std::shared_ptr<Defaults> defaults;
    // Members are destroyed in reverse order, so `units` and the two flags go before the scanner
    // whose functions read them. That is fine only because `TearDown` has waited for the work to
    // end. Keep that wait when adding members that the functions use.
    std::unique_ptr<AudioUnitScanner> scanner;
    // Atomic because the test changes it while the scan function is looping on it in another
    // thread.
    std::atomic<bool> holdScan{false};
    std::atomic<bool> probeFails{false};
    // Tests address these by position and rely on the mix of states. Comp, Gate and Shine count as
    // enabled, while Broken, Old and Quiet count as disabled, which gives the footer's 6 and 3. A
    // bulk check takes the first four. Changing the order or a status shifts those numbers in
    // several tests.
    std::vector<DiscoveredAudioUnit> units{
        managedUnit("Comp", "Alpha", 'C', Status::validated),
        managedUnit("Gate", "Alpha", 'G', Status::notChecked),
        managedUnit("Shine", "Beta", 'S', Status::manuallyEnabled),
        managedUnit("Broken", "Beta", 'B', Status::failed,
                    "The plug-in did not load: it stopped while it was opened, and it stopped again while it was "
                    "opened a second time, so it is left out of the chains until you check it again."),
        managedUnit("Old", "Gamma", 'O', Status::incompatibleArchitecture, ""),
        managedUnit("Quiet", "Gamma", 'Q', Status::manuallyDisabled, ""),
    };
};

TEST_F(ManagerBench, RowsShowTheStatusAndTheActionThatFitsIt) {
    ASSERT_TRUE(ready());
    InsertsAudioUnitManager manager(*scanner);
    manager.show();
    EXPECT_EQ(manager.size(), QSize(496, 528));
    // The lines are compared as one list, so this checks the headings, the order of the groups and
    // the order of units inside them together.
    EXPECT_EQ(manager.shownLines(),
              (QStringList{uiText("inserts.validation.enabled"), "Comp", "Gate", "Shine",
                           uiText("inserts.validation.disabled"), "Broken", "Old", "Quiet"}));
    // Three rows, two dividers between them.
    EXPECT_EQ(manager.group("inserts.validation.enabled")->findChildren<QWidget*>("inserts.manager.divider").size(), 2);

    // `unit` is an index into the fixture's `units`. A null `statusKey` means that the row has no
    // status label at all, and it also selects which width rule applies to the buttons below.
    struct Case {
        int unit;
        const char* statusKey;  // the status text, or none
        std::vector<const char*> actions;
        bool incompatibleText;
        bool message;
    };
    // A failed unit shows its message and two actions where others show a status text. An
    // incompatible unit offers no action, since its row only says that it cannot run here.
    const Case cases[] = {
        {0, "inserts.validation.passed", {"inserts.validation.disable"}, false, false},
        {1, "inserts.validation.notChecked", {"inserts.validation.disable"}, false, false},
        {2, "inserts.validation.manual", {"inserts.validation.disable"}, false, false},
        {3, nullptr, {"inserts.validation.recheck", "inserts.validation.useAnyway"}, false, true},
        {4, nullptr, {}, true, false},  // an empty message shows nothing
        {5, "inserts.validation.manuallyDisabled", {"inserts.validation.useAnyway"}, false, false},
    };
    for (const Case& c : cases) {
        const auto& unit = units[static_cast<std::size_t>(c.unit)];
        QWidget* row = manager.row(unit.id());
        ASSERT_TRUE(row) << unit.name;
        auto* status = row->findChild<QLabel*>("inserts.manager.statusText");
        EXPECT_EQ(status != nullptr, c.statusKey != nullptr) << unit.name;
        if (status && c.statusKey) { EXPECT_EQ(status->text(), uiText(c.statusKey)) << unit.name; }
        const auto buttons = row->findChildren<AudioUnitManagerActionButtonBody*>();
        ASSERT_EQ(buttons.size(), static_cast<qsizetype>(c.actions.size())) << unit.name;
        for (std::size_t i = 0; i < c.actions.size(); ++i) {
            // Buttons are compared position by position, so the order counts too: for the failed
            // unit, checking again must come before using it anyway.
            EXPECT_EQ(buttons[static_cast<int>(i)]->objectName().toStdString(), c.actions[i]) << unit.name;
            // Status rows give their one button a least width; a failed unit's pair is as wide as its labels.
            const int labelWidth = QFontMetrics(buttons[static_cast<int>(i)]->font())
                                       .horizontalAdvance(buttons[static_cast<int>(i)]->text());
            if (c.statusKey) {
                EXPECT_GE(buttons[static_cast<int>(i)]->width(), 88) << unit.name;
            } else {
                EXPECT_LE(buttons[static_cast<int>(i)]->width(), labelWidth + 21) << unit.name;
            }
        }
        EXPECT_EQ(hasChild(row, "inserts.validation.incompatible"), c.incompatibleText) << unit.name;
        EXPECT_EQ(hasChild(row, "inserts.manager.message"), c.message) << unit.name;
    }
    // A long message is cut at its second line.
    auto* message = manager.row(units[3].id())->findChild<QWidget*>("inserts.manager.message");
    ASSERT_TRUE(message);
    // The width of 160 is far too narrow for this text to fit on two lines, so the result shows
    // the limit and not the text's own height. With a line spacing of 15, for example, the
    // expected height is 1 + 2 * 15 = 31.
    EXPECT_EQ(message->heightForWidth(160), 1 + 2 * QFontMetrics(message->font()).lineSpacing());

    // With disabled units the footer counts all units and the disabled ones.
    EXPECT_EQ(manager.statusLabel()->text().toStdString(),
              localizedFormat("inserts.scan.countWithDisabled", {std::int64_t{6}, std::int64_t{3}}));
    EXPECT_TRUE(manager.checkAllButton()->isEnabled());
    // Being the default button is what lets Return close the window from the search field, which
    // the search test relies on.
    EXPECT_TRUE(manager.doneButton()->isDefault());
}

TEST_F(ManagerBench, ActionsMoveUnitsBetweenTheGroupsAndARecheckShowsItsProgress) {
    ASSERT_TRUE(ready());
    InsertsAudioUnitManager manager(*scanner);
    manager.show();
    // The click is handled before `click()` returns, so the checks below need no wait. They fetch
    // the row again instead of keeping it, because the row is made anew when its status changes.
    action(units[0], "inserts.validation.disable", manager)->click();
    QWidget* disabled = manager.group("inserts.validation.disabled");
    ASSERT_TRUE(disabled);
    ASSERT_TRUE(manager.row(units[0].id()));
    EXPECT_TRUE(disabled->isAncestorOf(manager.row(units[0].id())));
    // The scanner keeps its own text as the unit's message, which the row shows.
    EXPECT_TRUE(hasChild(manager.row(units[0].id()), "inserts.manager.message"));
    EXPECT_EQ(manager.row(units[0].id())->findChild<QLabel*>("inserts.manager.statusText")->text(),
              uiText("inserts.validation.manuallyDisabled"));

    // Quiet starts as switched off by hand and must end as switched on by hand, not as passed: the
    // row keeps the user's decision apart from the outcome of a check.
    action(units[5], "inserts.validation.useAnyway", manager)->click();
    EXPECT_TRUE(manager.group("inserts.validation.enabled")->isAncestorOf(manager.row(units[5].id())));
    EXPECT_EQ(manager.row(units[5].id())->findChild<QLabel*>("inserts.manager.statusText")->text(),
              uiText("inserts.validation.manual"));

    // A re-check: the row shows the progress until the unit passes.
    action(units[3], "inserts.validation.recheck", manager)->click();
    // Checked directly after the click, before any waiting. Once events run, the probe, which
    // answers at once here, could be over and the progress part gone again.
    EXPECT_TRUE(hasChild(manager.row(units[3].id()), "inserts.manager.validating"));
    // The ID is empty once no unit is being checked. `probeFails` is false by default, so Broken
    // passes, and its row has to leave the disabled group and read as passed.
    ASSERT_TRUE(testing::spinUntil([&] { return !scanner->validatingUnitID(); }, std::chrono::seconds(10)));
    QWidget* passed = manager.row(units[3].id());
    ASSERT_TRUE(passed);
    EXPECT_TRUE(manager.group("inserts.validation.enabled")->isAncestorOf(passed));
    EXPECT_EQ(passed->findChild<QLabel*>("inserts.manager.statusText")->text(), uiText("inserts.validation.passed"));
}

TEST_F(ManagerBench, SearchNarrowsBothGroupsAndEscapeFirstClearsThenCloses) {
    ASSERT_TRUE(ready());
    InsertsAudioUnitManager manager(*scanner);
    manager.show();
    // The text is the maker's name in lower case, so the search must look at makers as well as
    // names and ignore case. Both Gamma units are disabled, so the heading of the enabled group
    // has to go along with its rows.
    manager.setSearchText("gamma");
    EXPECT_EQ(manager.shownLines(), (QStringList{uiText("inserts.validation.disabled"), "Old", "Quiet"}));
    manager.setSearchText("nothing like it");
    EXPECT_TRUE(manager.showsEmptyState());

    // One key press has two meanings, chosen by the field's content: with text it clears the
    // search and leaves the window open, and with an empty field it closes the window as rejected.
    // Sending the same event twice walks through both.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(manager.searchField(), &escape);
    EXPECT_TRUE(manager.searchText().isEmpty());
    EXPECT_FALSE(manager.showsEmptyState());
    EXPECT_TRUE(manager.isVisible());
    QCoreApplication::sendEvent(manager.searchField(), &escape);
    EXPECT_FALSE(manager.isVisible());
    EXPECT_EQ(manager.result(), QDialog::Rejected);

    // Return is the Done button's.
    InsertsAudioUnitManager second(*scanner);
    second.show();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(second.searchField(), &enter);
    EXPECT_FALSE(second.isVisible());
    EXPECT_EQ(second.result(), QDialog::Accepted);
}

TEST_F(ManagerBench, WithoutUnitsWhileScanningTheListIsEmptyAndNothingCanBeChecked) {
    units.clear();
    // Must be set before the scan starts. Otherwise the scan could finish at once, and the
    // scanning state would be gone before it is looked at.
    holdScan = true;
    InsertsAudioUnitManager manager(*scanner);
    // The window opens before the load begins, so the checks below also show that an open window
    // follows the scanner into the scanning phase. The case of a window opened during a scan has
    // its own test further down.
    manager.show();
    scanner->loadIfNeeded();
    ASSERT_EQ(scanner->phase(), AudioUnitScanner::Phase::scanning);
    EXPECT_TRUE(manager.showsEmptyState());
    EXPECT_TRUE(manager.scanSpinner()->isVisible());
    EXPECT_FALSE(manager.statusLabel()->isVisible());
    EXPECT_FALSE(manager.checkAllButton()->isEnabled());
    holdScan = false;
    ASSERT_TRUE(ready());
    EXPECT_FALSE(manager.scanSpinner()->isVisible());
    // With no disabled unit the footer uses the plain count text, here with 0, and not the form
    // that also names the disabled ones.
    EXPECT_EQ(manager.statusLabel()->text().toStdString(), localizedFormat("inserts.scan.count", {std::int64_t{0}}));
}

TEST_F(ManagerBench, ABulkCheckShowsItsProgressAndWaitsForAnOpenEditor) {
    std::atomic<bool> editorOpen{true};
    // The scanner asks this function whether an editor is open. It answers yes before the check
    // starts, so the check is paused ahead of its first unit and the progress stays at 0 of 4
    // until the test closes the editor.
    scanner->editorWindowOpen = [&] { return editorOpen.load(); };
    ASSERT_TRUE(ready());
    InsertsAudioUnitManager manager(*scanner);
    manager.show();
    // Pressing through accessibility starts the check without a hold, so this test does not depend
    // on how long the button must be held. The hold by mouse is tested on its own.
    manager.checkAllButton()->accessibilityPress();
    ASSERT_TRUE(scanner->bulkValidationProgress());
    EXPECT_FALSE(manager.checkAllButton()->isEnabled());
    EXPECT_TRUE(manager.progressBar()->isVisible());
    // Broken is among the four: a failed unit is checked again even though it is listed with the
    // disabled ones.
    EXPECT_EQ(manager.progressBar()->maximum(), 4);  // neither the disabled nor the incompatible unit
    EXPECT_EQ(manager.progressBar()->value(), 0);
    EXPECT_EQ(manager.statusLabel()->text().toStdString(),
              localizedFormat("inserts.validation.checkAllProgress", {std::int64_t{0}, std::int64_t{4}}));

    // Old is left out of the check, so nothing about its row should change. Comparing the widget's
    // address before and after shows whether progress messages rebuild the list, which would lose
    // more than time, such as the focus inside a row.
    QWidget* rowBefore = manager.row(units[4].id());
    ASSERT_TRUE(testing::spinUntil([&] { return scanner->isBulkValidationPaused(); }, std::chrono::seconds(10)));
    EXPECT_EQ(manager.statusLabel()->text(), uiText("inserts.validation.pausedForEditor"));
    EXPECT_EQ(manager.progressBar()->value(), 0) << "the bar keeps its value";
    EXPECT_EQ(manager.row(units[4].id()), rowBefore) << "progress alone leaves the rows as they are";

    // Nothing restarts the check by hand: it has to notice by itself that the editor is closed and
    // go on to the end.
    editorOpen = false;
    ASSERT_TRUE(testing::spinUntil([&] { return !scanner->bulkValidationProgress(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(manager.progressBar()->isVisible());
    EXPECT_TRUE(manager.checkAllButton()->isEnabled());
    // Broken passed its probe and moved to the enabled units, so only Old and Quiet remain
    // disabled: 2 where the window opened with 3.
    EXPECT_EQ(manager.statusLabel()->text().toStdString(),
              localizedFormat("inserts.scan.countWithDisabled", {std::int64_t{6}, std::int64_t{2}}));
}

// What a long list looks like after the scroll bar came: every row's status
// and action inside the visible width, however long its name.
TEST_F(ManagerBench, ALongListKeepsEveryRowsStatusAndActionInView) {
    units.clear();
    // Each unit gets a `sub` value of its own, 100 to 139, so that rows can be told apart by ID.
    // Forty rows do not fit the window's height, and both texts are too long for its width.
    for (std::uint32_t i = 0; i < 40; ++i)
        units.push_back(managedUnit("LSP Parametric Equalizer x32 Mid/Side Number " + std::to_string(i),
                                    "LSP LV2 with a maker name that goes on and on", 100 + i, Status::validated));
    ASSERT_TRUE(ready());
    InsertsAudioUnitManager manager(*scanner);
    manager.show();
    // Layout has to settle before geometry is read: the scroll bar takes width from the viewport,
    // and the rows must be laid out again for what remains.
    QCoreApplication::processEvents();
    auto* scroll = manager.findChild<QScrollArea*>("inserts.manager.scroll");
    ASSERT_NE(scroll, nullptr);
    ASSERT_TRUE(scroll->verticalScrollBar()->isVisible()) << "the list is meant to scroll";
    // Measured against the viewport and not the scroll area, because the area's width includes the
    // strip under the scroll bar, where a button would be covered.
    QWidget* viewport = scroll->viewport();
    for (const auto& unit : units) {
        QWidget* row = manager.row(unit.id());
        ASSERT_NE(row, nullptr) << unit.name;
        for (const char* name : {"inserts.validation.disable", "inserts.manager.statusText"}) {
            auto* part = row->findChild<QWidget*>(name);
            ASSERT_NE(part, nullptr) << name;
            // The part sits inside nested widgets, so its origin is mapped to the viewport before
            // comparing. Only the horizontal position is judged, since rows further down are meant
            // to be scrolled out of view.
            const QRect shown(part->mapTo(viewport, QPoint(0, 0)), part->size());
            EXPECT_LE(shown.right(), viewport->width()) << unit.name << ": " << name << " cut off";
            // A part squeezed to no width would pass the check above while showing nothing, so its
            // width is checked as well.
            EXPECT_GT(part->width(), 0) << name;
        }
        auto* title = row->findChild<InsertsInkLabel*>("inserts.manager.name");
        ASSERT_NE(title, nullptr);
        // The name is what gives way when space runs out. It is shortened with an ellipsis, and
        // the tooltip must then still carry it in full.
        EXPECT_TRUE(title->shownText().endsWith(QStringLiteral("…"))) << title->shownText().toStdString();
        EXPECT_EQ(title->toolTip().toStdString(), unit.name);
    }
    // One unit's new status makes its row again and leaves the others be.
    QWidget* other = manager.row(units[5].id());
    QWidget* before = manager.row(units[0].id());
    // The change goes to the scanner directly and not through a button in the window, so the
    // manager has to learn of it from the scanner. Row 5 serves as the control that must stay the
    // same widget.
    scanner->enableManually(units[0]);
    EXPECT_NE(manager.row(units[0].id()), before);
    EXPECT_EQ(manager.row(units[5].id()), other);
    ASSERT_NE(manager.row(units[0].id()), nullptr);
    auto* status = manager.row(units[0].id())->findChild<QLabel*>("inserts.manager.statusText");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), uiText("inserts.validation.manual"));
}

// The user holds the button with the mouse, as the tooltip says.
TEST_F(ManagerBench, HoldingCheckAllWithTheMouseChecksEveryUnit) {
    std::atomic<int> probes{0};
    // Replaced before any check starts. The function counts into a local variable of this test, so
    // the check must be over before the test returns, which the last wait makes sure of.
    scanner->probeFunction = [&](const DiscoveredAudioUnit& unit, std::chrono::milliseconds, std::stop_token) {
        ++probes;
        DiscoveredAudioUnit probed = unit;
        probed.validationStatus = Status::validated;
        return probed;
    };
    ASSERT_TRUE(ready());
    InsertsAudioUnitManager manager(*scanner);
    manager.show();
    QCoreApplication::processEvents();
    HoldToResetButton* hold = manager.checkAllButton();
    ASSERT_TRUE(hold->isEnabled());
    QTest::mousePress(hold, Qt::LeftButton, {}, hold->rect().center());
    // The press is held for 600 ms by waiting on the clock inside `spinUntil`. A plain sleep would
    // stop the event loop, and with it the button's own timing of the hold. The two seconds are
    // just an upper bound.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    testing::spinUntil([&] { return std::chrono::steady_clock::now() >= until; }, std::chrono::seconds(2));
    QTest::mouseRelease(hold, Qt::LeftButton, {}, hold->rect().center());
    // Waits for the first probe before waiting for the end. The progress is also empty before a
    // check has started, so the second wait alone could pass without any check having run.
    ASSERT_TRUE(testing::spinUntil([&] { return probes.load() > 0; }, std::chrono::seconds(10)))
        << "a completed hold starts no check";
    ASSERT_TRUE(testing::spinUntil([&] { return !scanner->bulkValidationProgress(); }, std::chrono::seconds(10)));
    EXPECT_EQ(probes.load(), 4);  // neither the disabled nor the incompatible unit
    // Gate began as not checked, so its new status shows that the probe's result was written back
    // to the scanner, beyond the probe having been called.
    EXPECT_EQ(scanner->unit(units[1].id())->validationStatus, Status::validated);
}

// While "Only the built-in units" is on (its default), the manager, the
// picker's empty result and the inserts window say so, with a way there.
TEST_F(ManagerBench, TheRestrictionToTheBuiltInUnitsIsNamedWithTheWayToChangeIt) {
    int opened = 0;
    InsertsBuiltInOnlyNotice::setSettingsOpener([&] { ++opened; });
    // The opener is static and refers to the local `opened`. The guard clears it on every way out,
    // including the early return of a failed `ASSERT`, so no later test can call into a variable
    // that is gone. It is declared after `opened` and therefore runs before that variable ends.
    struct Reset {
        ~Reset() { InsertsBuiltInOnlyNotice::setSettingsOpener(nullptr); }
    } reset;
    ASSERT_TRUE(ready());
    InsertsAudioUnitManager manager(*scanner);
    manager.show();
    QCoreApplication::processEvents();
    InsertsBuiltInOnlyNotice* notice = manager.builtInOnlyNotice();
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    // The notice must name both the setting and the settings tab that holds it. Both are taken
    // from the localized texts, so a renamed label does not break the test as long as the notice
    // follows.
    const QString text = notice->textLabel()->text();
    EXPECT_TRUE(text.contains(uiText("routing.appleAudioUnitsOnly"))) << text.toStdString();
    EXPECT_TRUE(text.contains(uiText("prefs.tab.routing"))) << text.toStdString();
    ASSERT_TRUE(notice->openButton()->isVisible());
    QTest::mouseClick(notice->openButton(), Qt::LeftButton);
    EXPECT_EQ(opened, 1);

    InsertsAudioUnitPicker picker(*scanner, defaults, nullptr);
    picker.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(picker.notice()->isVisible()) << "the two built-ins alone are listed";
    // An unmatched search swaps the list for the empty state, which carries its own notice. The
    // list's notice must then give way.
    picker.setSearchText("nothing matches this");
    EXPECT_EQ(picker.contentState(), "empty");
    EXPECT_TRUE(picker.emptyNotice()->isVisible());
    EXPECT_FALSE(picker.notice()->isVisible()) << "one notice at a time";

    // Switched off elsewhere: every notice goes.
    defaults->set(AudioUnitScan::appleOnlyKey, false);
    EXPECT_TRUE(testing::spinUntil([&] { return !notice->isVisible() && !picker.emptyNotice()->isVisible(); },
                                   std::chrono::seconds(5)));
    // Clearing the search brings the list back. This is needed to judge the list's notice, which
    // was already hidden during the empty state for another reason.
    picker.setSearchText("");
    EXPECT_FALSE(picker.notice()->isVisible());
    // Without the way to the settings (no application), the notice still names the place.
    InsertsBuiltInOnlyNotice::setSettingsOpener(nullptr);
    // The restriction is switched on again so that the new window has a reason to show its notice.
    // What is under test is that the missing opener hides the button alone.
    defaults->set(AudioUnitScan::appleOnlyKey, true);
    InsertsAudioUnitManager second(*scanner);
    second.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(second.builtInOnlyNotice()->isVisible());
    EXPECT_FALSE(second.builtInOnlyNotice()->openButton()->isVisible());
}

// While the first scan runs the picker and the manager turn a small indicator in
// their footers where the count will stand; the count replaces it at the end.
TEST_F(ManagerBench, AScanInProgressTurnsWhereTheCountWillStand) {
    holdScan = true;
    // The scan is already running when both windows are created, so they must read the current
    // phase at construction, as no change of phase will announce it.
    scanner->loadIfNeeded();
    ASSERT_TRUE(testing::spinUntil([&] { return scanner->phase() == AudioUnitScanner::Phase::scanning; },
                                   std::chrono::seconds(10)));
    InsertsAudioUnitPicker picker(*scanner, defaults, nullptr);
    InsertsAudioUnitManager manager(*scanner);
    picker.show();
    manager.show();
    QCoreApplication::processEvents();
    auto* pickerSpinner = picker.findChild<QWidget*>("inserts.picker.scanning");
    auto* pickerCount = picker.findChild<QLabel*>("inserts.picker.count");
    ASSERT_TRUE(pickerSpinner && pickerCount);
    EXPECT_EQ(picker.contentState(), "loading");
    EXPECT_TRUE(pickerSpinner->isVisible());
    EXPECT_FALSE(pickerCount->isVisible());
    EXPECT_TRUE(manager.scanSpinner()->isVisible());
    EXPECT_FALSE(manager.statusLabel()->isVisible());

    holdScan = false;
    // Both windows are in the condition because each follows the scanner for itself, and one may
    // be up to date before the other.
    ASSERT_TRUE(testing::spinUntil([&] { return pickerCount->isVisible() && !manager.scanSpinner()->isVisible(); },
                                   std::chrono::seconds(10)));
    EXPECT_FALSE(pickerSpinner->isVisible());
    // The picker states the plain count of all six units, although three are disabled. The
    // manager's footer is the one that names those too.
    EXPECT_EQ(pickerCount->text().toStdString(), localizedFormat("inserts.scan.count", {std::int64_t(units.size())}));
    EXPECT_TRUE(manager.statusLabel()->isVisible());
}

// Picker rows: name over maker with room between, the class word at the side.
TEST_F(ManagerBench, PickerRowsSetTheNameAboveTheMakerAndShowTheClass) {
    units = {managedUnit("Comp", "Alpha", 'C', Status::validated)};
    // The helper takes no class, so it is set on the finished unit, still before the scan reads
    // `units`.
    units[0].typeName = "Compressor";
    ASSERT_TRUE(ready());
    InsertsAudioUnitPicker picker(*scanner, defaults, nullptr);
    picker.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(picker.contentState(), "list");
    QWidget* row = nullptr;
    // Stops at the first entry that has a widget of its own. `itemWidget` gives null for entries
    // without one, so those are passed over.
    for (int i = 0; i < picker.list()->count() && !row; ++i) row = picker.list()->itemWidget(picker.list()->item(i));
    ASSERT_NE(row, nullptr);
    auto* name = row->findChild<QWidget*>("inserts.picker.name");
    auto* maker = row->findChild<QWidget*>("inserts.picker.maker");
    auto* type = row->findChild<InsertsInkLabel*>("inserts.picker.type");
    ASSERT_TRUE(name && maker && type);
    EXPECT_GE(maker->geometry().top(), name->geometry().bottom()) << "name and maker overlap";
    EXPECT_GE(row->height(), name->height() + maker->height());
    EXPECT_EQ(type->text(), uiText("inserts.unitType.lv2.Compressor"));
    // Makes sure that the specific class word is shown and not the general one for a music effect.
    EXPECT_NE(type->text(), uiText("inserts.unitType.musicEffect"));
}

TEST(InsertsManagerActionButton, OpacitiesFollowEnablementPressAndAnAnimatedHover) {
    testing::uiApplication();
    struct Case {
        bool enabled, pressed;
        double hover;
        double label, fill, button;
    };
    // The fill moves in a straight line from 0.72 to 0.9 with the hover, so halfway it is 0.72 +
    // 0.5 * 0.18 = 0.81. A press overrides the hover with 1.0. A disabled button fades its label
    // and itself but keeps the resting fill.
    const Case cases[] = {
        {true, false, 0, 0.96, 0.72, 1},   {true, false, 1, 0.96, 0.9, 1}, {true, true, 1, 0.96, 1.0, 1},
        {true, false, 0.5, 0.96, 0.81, 1}, {false, false, 0, 0.42, 0.72, 0.46},
    };
    for (const Case& c : cases) {
        const auto look = AudioUnitManagerActionButtonStyle::look(c.enabled, c.pressed, c.hover);
        EXPECT_DOUBLE_EQ(look.labelOpacity, c.label);
        EXPECT_NEAR(look.fillOpacity, c.fill, 1e-9);
        EXPECT_DOUBLE_EQ(look.buttonOpacity, c.button);
    }

    AudioUnitManagerActionButtonBody button("Disable", {88});
    button.show();
    EXPECT_GE(button.sizeHint().width(), 88);
    EXPECT_GE(button.sizeHint().height(), 28);
    hover(&button, true);
    EXPECT_TRUE(button.isHovering());
    EXPECT_LT(button.hoverProgress(), 1) << "the hover fill moves in, it does not jump";
    // The wait asks for exactly 1, so the animation must end on its target and not merely come
    // close. The same holds for 0 on the way back.
    EXPECT_TRUE(testing::spinUntil([&] { return button.hoverProgress() == 1; }, std::chrono::seconds(5)));
    EXPECT_NEAR(button.currentLook().fillOpacity, 0.9, 1e-9);
    hover(&button, false);
    EXPECT_TRUE(testing::spinUntil([&] { return button.hoverProgress() == 0; }, std::chrono::seconds(5)));
}

// ---- The A/B controls

struct ComparisonBench : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        store = std::make_shared<InsertsStore>();
        store->applyWorkspace(store->workspace, false);
        store->setAdvancedEnabled(true);
        PostInsertsPlayerController::Options options;
        // The controller gets an output that needs no sound device, so the tests run on machines
        // without one.
        options.makeOutput = [](const PostInsertsPlayerAuditionInput&) {
            return std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 2, 256});
        };
        options.host = &host;
        player = std::make_unique<PostInsertsPlayerController>(nullptr, options);
    }
    // The menu's actions by their keys, submenus included.
    static std::vector<std::string> actionKeys(const QMenu& menu) {
        std::vector<std::string> keys;
        // Goes through the menu's own entries: a submenu counts as one, under the name of its
        // action. Separators are kept as dashes so that the grouping is compared along with the
        // order.
        for (const QAction* action : menu.actions())
            keys.push_back(action->isSeparator() ? "—" : action->objectName().toStdString());
        return keys;
    }
    // Unlike `actionKeys`, this searches child objects at every depth. A null result is how the
    // tests state that an entry is not offered.
    static QAction* find(const QMenu& menu, const char* key) { return menu.findChild<QAction*>(key); }

    // The player's options hold a plain pointer to the host. Declared first, the host is destroyed
    // last and outlives the player.
    InsertsPluginWindowHost host;
    std::shared_ptr<InsertsStore> store;
    std::unique_ptr<PostInsertsPlayerController> player;
};

TEST_F(ComparisonBench, TheSwitchCreatesChainBThenShowsSegmentsInBlindOrder) {
    InsertsComparisonSwitch borderless(store, true, false);
    // Both looks share one store, so a click in one must also show in the other. Only the
    // borderless look is given the menu button.
    InsertsComparisonSwitch bordered(store, false, true);
    borderless.show();
    EXPECT_FALSE(borderless.createButton()->isHidden());
    EXPECT_TRUE(borderless.segments()->isHidden());
    EXPECT_EQ(borderless.createButton()->text(), "A/B");
    EXPECT_GE(borderless.createButton()->minimumWidth(), 36);
    EXPECT_EQ(bordered.createButton()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

    borderless.createButton()->click();
    ASSERT_TRUE(store->workspace.b);
    EXPECT_TRUE(borderless.createButton()->isHidden());
    EXPECT_FALSE(borderless.segments()->isHidden());
    EXPECT_EQ(borderless.segment(0)->text(), "A");
    EXPECT_TRUE(borderless.segment(1)->isChecked()) << "the new chain B is selected";
    EXPECT_FALSE(borderless.menuButton()->isHidden());
    EXPECT_TRUE(bordered.menuButton()->isHidden());
    EXPECT_EQ(borderless.segments()->accessibleName(), uiText("inserts.compare.variant"));

    // Blind and swapped: chain B comes first and reads X.
    store->isBlind = true;
    store->blindSwapped = true;
    store->notifyChanged();
    EXPECT_EQ(borderless.segment(0)->text(), "X");
    EXPECT_EQ(borderless.segment(1)->text(), "Y");
    // Chain A is chosen first so that the click has something to change. A segment's index is its
    // place and not its chain: while swapped, place 0 reads X and stands for chain B.
    store->selectVariant(InsertsVariant::a, true);
    borderless.segment(0)->click();
    EXPECT_EQ(store->workspace.selected, InsertsVariant::b);
}

// A screen reader finds every part of the switch as a control it can name
// and press, in both looks: the button that makes chain B, then each chain,
// read as the chain it plays and checked while chosen, and the menu;
// pressing a chain through its accessible action chooses it.
TEST_F(ComparisonBench, EveryPartOfTheSwitchIsAControlAScreenReaderNamesAndPresses) {
    // A failed `ASSERT` in here leaves the lambda and not the test, so the name is added to each
    // message to show which control was meant. Two roles are accepted because Qt reports a
    // checkable button as a check box and a plain one as a button.
    const auto expectControl = [](QWidget* widget, const std::string& name, const QString& action) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        ASSERT_TRUE(face) << name;
        EXPECT_TRUE(face->role() == QAccessible::Button || face->role() == QAccessible::CheckBox) << name;
        EXPECT_EQ(face->text(QAccessible::Name).toStdString(), name);
        EXPECT_FALSE(face->state().invisible) << name;
        ASSERT_TRUE(face->actionInterface()) << name;
        EXPECT_TRUE(face->actionInterface()->actionNames().contains(action)) << name;
    };
    for (bool bordered : {false, true}) {
        SCOPED_TRACE(bordered ? "bordered" : "borderless");
        // Each look gets its own store. With a shared one, chain B from the first round would
        // leave the second without a create button to examine.
        auto local = std::make_shared<InsertsStore>();
        local->applyWorkspace(local->workspace, false);
        local->setAdvancedEnabled(true);
        InsertsComparisonSwitch control(local, !bordered, bordered);
        control.show();
        expectControl(control.createButton(), localized("inserts.compare.create"),
                      QAccessibleActionInterface::pressAction());
        control.createButton()->click();
        ASSERT_TRUE(local->workspace.b);
        // The names spell out the variant, while the segments show just a letter. Being checkable,
        // the segments offer the toggle action where the other buttons offer press.
        for (int i = 0; i < 2; ++i)
            expectControl(control.segment(i), localizedFormat("inserts.compare.variantNamed", {std::string(i ? "B" : "A")}),
                          QAccessibleActionInterface::toggleAction());
        EXPECT_TRUE(QAccessible::queryAccessibleInterface(control.segment(1))->state().checked);
        if (!bordered) expectControl(control.menuButton(), localized("inserts.compare.menu"),
                                     QAccessibleActionInterface::pressAction());
        // Chain B is selected after its creation, so choosing A through the accessible action is a
        // real change and shows that the action reaches the store.
        QAccessible::queryAccessibleInterface(control.segment(0))
            ->actionInterface()
            ->doAction(QAccessibleActionInterface::toggleAction());
        EXPECT_EQ(local->workspace.selected, InsertsVariant::a);
        EXPECT_TRUE(QAccessible::queryAccessibleInterface(control.segment(0))->state().checked);
    }
}

TEST_F(ComparisonBench, TheMenuOffersWhatTheStateAllows) {
    store->createComparison();
    bool busy = false;
    // The functions capture the local flags by reference, so the test changes the store's answer
    // just by changing a flag. The menu is filled from the state at that moment, which is why each
    // state below gets a new `QMenu`.
    store->isApplyingAnyPreset = [&] { return busy; };
    bool ready = true;
    store->isComparisonReady = [&] { return ready; };

    // Without a player: no automatic switching, and no blind start.
    {
        QMenu menu;
        fillInsertsComparisonMenu(menu, *store, nullptr);
        // Creating the comparison selected chain B, so the copy entry goes from B to A. After A is
        // selected further down, the same place offers A to B.
        EXPECT_EQ(actionKeys(menu), (std::vector<std::string>{"inserts.compare.blindStart", "inserts.compare.copyBToA", "—",
                                                             "inserts.compare.keepA", "inserts.compare.keepB", "—",
                                                             "inserts.compare.shortcut"}));
        EXPECT_FALSE(find(menu, "inserts.compare.blindStart")->isEnabled());
        EXPECT_FALSE(find(menu, "inserts.compare.shortcut")->isEnabled());
    }
    // Busy: copy and keep wait; blind start does not look at it.
    busy = true;
    store->selectVariant(InsertsVariant::a, true);
    {
        QMenu menu;
        fillInsertsComparisonMenu(menu, *store, player.get());
        EXPECT_TRUE(find(menu, "inserts.compare.blindStart")->isEnabled());
        EXPECT_FALSE(find(menu, "inserts.compare.copyAToB")->isEnabled());
        EXPECT_FALSE(find(menu, "inserts.compare.keepA")->isEnabled());
        EXPECT_FALSE(find(menu, "inserts.compare.keepB")->isEnabled());
        // Stopped (and without an audition): the automatic switching stays off.
        EXPECT_FALSE(find(menu, "inserts.compare.auto")->isEnabled());
        auto* intervals = menu.findChild<QMenu*>("inserts.compare.interval");
        ASSERT_TRUE(intervals);
        std::vector<double> offered;
        // The values are read from the entries' data and not their labels, so the check does not
        // depend on the wording. Index 3, used below, is the entry for 15.
        for (QAction* option : intervals->actions()) offered.push_back(option->data().toDouble());
        EXPECT_EQ(offered, (std::vector<double>{2, 4, 8, 15, 30}));
        intervals->actions()[3]->trigger();
        EXPECT_EQ(player->automaticInterval(), 15.0);
    }
    // Blind: reveal in place of start, copy and keep.
    store->isBlind = true;
    store->notifyChanged();
    QMenu blind;
    fillInsertsComparisonMenu(blind, *store, player.get());
    EXPECT_EQ(actionKeys(blind).front(), "inserts.compare.reveal");
    // Null here means that the entry is absent, not greyed out: keeping a chain would need the
    // user to know which one is playing.
    EXPECT_FALSE(find(blind, "inserts.compare.blindStart"));
    EXPECT_FALSE(find(blind, "inserts.compare.keepA"));
    EXPECT_TRUE(find(blind, "inserts.compare.auto"));
}

TEST_F(ComparisonBench, TheCreateButtonWaitsWhileAPresetLoads) {
    bool busy = true;
    // Set before the switch is built, so the button must be disabled from construction on.
    store->isApplyingAnyPreset = [&] { return busy; };
    InsertsComparisonSwitch view(store, true, false);
    EXPECT_FALSE(view.createButton()->isEnabled());
    EXPECT_EQ(view.createButton()->toolTip(), uiText("inserts.compare.stateBusy"));
    // No `notifyChanged` goes with this, so the switch has to ask again by itself.
    busy = false;
    view.show();
    hover(&view, true);  // the load's end is seen when the pointer comes back
    EXPECT_TRUE(view.createButton()->isEnabled());
    EXPECT_EQ(view.createButton()->toolTip(), uiText("inserts.compare.create"));
    EXPECT_FALSE(view.popupMenu(QPoint())) << "no menu before chain B";
}

TEST_F(ComparisonBench, TheBlindPlaceholderRevealsTheChains) {
    store->createComparison();
    store->startBlindComparison();
    // Set by hand as well, so the placeholder's test does not depend on whether
    // `startBlindComparison` accepted the state of this store.
    store->isBlind = true;
    store->notifyChanged();
    InsertsBlindPlaceholder placeholder(store);
    EXPECT_EQ(placeholder.objectName(), "inserts.compare.blind");
    EXPECT_TRUE(placeholder.findChild<InsertsEarSymbol*>());
    placeholder.findChild<QPushButton*>("inserts.compare.reveal")->click();
    EXPECT_FALSE(store->isBlind);
}

// ---- The loudness match

InsertComparisonMeasurement measurement() {
    // The values are picked so that the display has to round: -23.04 reads 23.0 with a minus, 1.46
    // reads +1.5 and -0.96 reads 1.0 with a minus. The range from 12.4 to 75.5 reads 0:12 to 1:16,
    // and a gain of 0 still gets its sign, as +0.0.
    InsertComparisonMeasurement result;
    result.aLUFS = -23.04;
    result.bLUFS = -21.5;
    result.aGainDB = 1.46;
    result.bGainDB = 0;
    result.peakAfterCorrection = -0.96;
    result.start = 12.4;
    result.end = 75.5;
    return result;
}

// The colour of the result cell that reads `text`.
const PaletteColor* cellInk(const InsertsLoudnessMatchDetails& details, const QString& text) {
    // Returns the address of the cell's colour, so callers can tell which palette entry it is and
    // not just whether two colours look alike. It is null when no cell in the grid has exactly
    // this text, which then fails the comparison.
    for (const InsertsInkLabel* cell : details.resultGrid()->findChildren<InsertsInkLabel*>())
        if (cell->text() == text) return &cell->ink();
    return nullptr;
}

TEST_F(ComparisonBench, TheMatchDetailsShowTheResultAndGreyItWhenOutOfDate) {
    store->createComparison();
    InsertsLoudnessMatchControl control(*player, store);
    // The display uses the true minus sign, not the hyphen of the keyboard, and an en dash between
    // the times. Typed hyphens would not match.
    const QString minus(QChar(0x2212));

    // Nothing measured, matching off: header, divider and the measure button in the default style.
    {
        // The details are built from the values of this moment, so each state below makes a new
        // object.
        InsertsLoudnessMatchDetails details(control.detailValues());
        EXPECT_FALSE(details.resultGrid());
        EXPECT_FALSE(details.staleLabel());
        EXPECT_FALSE(details.statusLabel());
        EXPECT_FALSE(details.measureIsDefaultAction());
        EXPECT_FALSE(details.measureButton()->isEnabled()) << "the comparison is not ready";
        EXPECT_EQ(details.width(), 304);
    }

    player->matchResult.set(measurement());
    player->matchStatus.set(localized("inserts.compare.measured"));
    {
        InsertsLoudnessMatchDetails details(control.detailValues());
        ASSERT_TRUE(details.resultGrid());
        const QStringList texts = details.shownTexts();
        for (const QString& wanted : {minus + "23.0 LUFS", QString("+1.5 dB"), QString("+0.0 dB"),
                                      QString("0:12") + QChar(0x2013) + "1:16", minus + "1.0 dBTP"})
            EXPECT_TRUE(texts.contains(wanted)) << wanted.toStdString();
        EXPECT_FALSE(details.statusLabel()) << "the measured text is not said twice";
        EXPECT_EQ(cellInk(details, minus + "23.0 LUFS"), &DesignSystem::ink());
    }
    EXPECT_EQ(control.detailsButton()->symbol(), InsertsMatchSymbol::info);

    // Out of date while matching: the player schedules a re-measure, and while
    // it is pending no warning shows.
    player->loudnessMatchEnabled.set(true);
    player->loudnessMatchStale.set(true);
    player->matchStatus.set(localized("inserts.compare.stale"));
    // Asserted because the two checks after it mean something only while a new measurement is
    // pending: the result is then out of date, yet `detailValues()` must not report it as stale.
    ASSERT_TRUE(player->remeasurePending());
    EXPECT_EQ(control.detailsButton()->symbol(), InsertsMatchSymbol::info);
    EXPECT_FALSE(control.detailValues().stale);
    // Nothing pending: the triangle, the note, and measuring again as the default action.
    player->remeasurePending.set(false);
    EXPECT_EQ(control.detailsButton()->symbol(), InsertsMatchSymbol::warning);
    EXPECT_EQ(control.detailsButton()->accessibleDescription(), uiText("inserts.compare.stale"));
    {
        InsertsLoudnessMatchDetails details(control.detailValues());
        ASSERT_TRUE(details.resultGrid());
        EXPECT_TRUE(details.staleLabel());
        EXPECT_FALSE(details.statusLabel()) << "the stale text is not said twice";
        EXPECT_TRUE(details.measureIsDefaultAction());
        EXPECT_EQ(cellInk(details, minus + "23.0 LUFS"), &DesignSystem::secondaryInk());
    }

    // Out of date with matching off: the plain symbol, but help and value already tell.
    player->loudnessMatchEnabled.set(false);
    EXPECT_EQ(control.detailsButton()->symbol(), InsertsMatchSymbol::info);
    EXPECT_EQ(control.detailsButton()->toolTip(), uiText("inserts.compare.stale"));

    // Blind: no values, even with a result.
    store->isBlind = true;
    store->notifyChanged();
    // The player still holds its result. It is withheld because the figures for A and B would give
    // away which chain is playing.
    EXPECT_FALSE(control.detailValues().result);
}

TEST(InsertsLoudnessMatchDetails, ReturnMeasuresAgainOnlyWhenTheResultIsOutOfDate) {
    testing::uiApplication();
    for (const bool stale : {false, true}) {
        int measured = 0;
        // Built from plain values without a player, with a callback that counts. Return must reach
        // the button only as the default action, while a click measures in both cases. For a stale
        // result the count goes 1 and then 2, otherwise 0 and then 1.
        InsertsLoudnessMatchDetails details({measurement(), stale, QString(), true, [&] { ++measured; }});
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(&details, &enter);
        EXPECT_EQ(measured, stale ? 1 : 0) << stale;
        details.measureButton()->click();
        EXPECT_EQ(measured, stale ? 2 : 1) << stale;
    }
}

TEST_F(ComparisonBench, TheMatchCheckboxReadsOnWhileTheFirstMeasurementRuns) {
    store->createComparison();
    InsertsLoudnessMatchControl control(*player, store);
    EXPECT_FALSE(control.checkBox()->isEnabled()) << "the comparison is not ready";
    EXPECT_FALSE(control.checkBox()->isChecked());
    player->isMatching.set(true);
    // Checked although matching itself has not been enabled here, and usable although the
    // comparison is not ready. Starting another measurement stays barred during the run.
    EXPECT_TRUE(control.checkBox()->isChecked());
    EXPECT_TRUE(control.checkBox()->isEnabled());
    EXPECT_FALSE(control.detailValues().canMeasure);
    player->isMatching.set(false);

    // The popover follows the player while it is shown, and a second click closes it.
    control.show();
    control.toggleDetails();
    ASSERT_TRUE(control.detailsPopover());
    EXPECT_TRUE(control.detailsPopover()->isVisible());
    // This text is neither the measured nor the stale message, which the details leave out, so it
    // has to appear in the status label.
    player->matchStatus.set("Measurement failed");
    testing::flushDeletes();
    // Fetched only after pending deletions are done, because an update may replace the details,
    // and a pointer from before could belong to the old ones.
    ASSERT_TRUE(control.details());
    ASSERT_TRUE(control.details()->statusLabel());
    EXPECT_EQ(control.details()->statusLabel()->text(), "Measurement failed");
    control.toggleDetails();
    testing::flushDeletes();
    // Either outcome counts as closed: the popover may be gone altogether or still exist while
    // hidden.
    EXPECT_FALSE(control.detailsPopover() && control.detailsPopover()->isVisible());
}

// ---- The status line

TEST(InsertsStatusLineLook, ColoursAndOpacitiesFollowTheSummaryAndTheHover) {
    struct Case {
        bool active;
        double hover;
        const PaletteColor* text;
        double textOpacity;
        const PaletteColor* chevron;
        double chevronOpacity;
    };
    // An active summary keeps its text at full strength, while an inactive one rises from 0.86 to
    // 1 with the hover. The chevron goes from 0.65 to 0.95 in both. Colours are compared by
    // address, so the palette entry itself must match.
    const Case cases[] = {
        {true, 0, &DesignSystem::accentInk(), 1, &DesignSystem::accentFaded(), 0.65},
        {true, 1, &DesignSystem::accentInk(), 1, &DesignSystem::accentFaded(), 0.95},
        {false, 0, &DesignSystem::secondaryInk(), 0.86, &DesignSystem::tertiaryInk(), 0.65},
        {false, 1, &DesignSystem::secondaryInk(), 1, &DesignSystem::tertiaryInk(), 0.95},
    };
    for (const Case& c : cases) {
        const auto look = insertsStatusLineLook(c.active, c.hover);
        EXPECT_EQ(look.text, c.text);
        EXPECT_NEAR(look.textOpacity, c.textOpacity, 1e-9);
        EXPECT_EQ(look.chevron, c.chevron);
        EXPECT_NEAR(look.chevronOpacity, c.chevronOpacity, 1e-9);
    }
}

TEST(InsertsStatusLineLook, TheHoverSpringsInAndOut) {
    testing::uiApplication();
    setLanguageOverride("en");
    auto store = std::make_shared<InsertsStore>();
    // Two slots are filled and the second is bypassed. The one unit still in use is enough for the
    // summary to count as active.
    InsertsConfig chain{true, InsertsConfig::defaultSlots()};
    chain.slots[0].component = AudioUnitID{1, 2, 3};
    chain.slots[1].component = AudioUnitID{1, 2, 4};
    chain.slots[1].bypassed = true;
    store->restoreWorkspace(chain, false);
    InsertsStatusLine line(store, [](const QString&) {});
    EXPECT_TRUE(line.summary().isActive);
    EXPECT_EQ(line.sizeHint().width(), 320);

    line.show();
    hover(&line, true);
    EXPECT_TRUE(line.isHovering());
    // Read straight after the event, before the animation has had time to run. A value of 1 here
    // would mean a jump. The check after leaving does the same for the way out.
    EXPECT_LT(line.hoverProgress(), 1);
    EXPECT_TRUE(testing::spinUntil([&] { return line.hoverProgress() == 1; }, std::chrono::seconds(5)));
    // The end value is the one from the table above for a full hover, now reached through the live
    // widget.
    EXPECT_NEAR(line.look().chevronOpacity, 0.95, 1e-9);
    hover(&line, false);
    EXPECT_GT(line.hoverProgress(), 0);
    EXPECT_TRUE(testing::spinUntil([&] { return line.hoverProgress() == 0; }, std::chrono::seconds(5)));
}

}  // namespace window_parts_test
}  // namespace tarvello
