/*
 * Checks the settings pane from its number rules up to live widgets. The tempo and tab height
 * rules are called as plain functions, without an application. The widget tests build a real pane
 * or update section, show it and call settle() before measuring, because sizes and height reports
 * exist only after the event loop has handled the layout. The update switch is tested against an
 * updater passed in by reference, so a click can be followed from the widget to the stored value.
 */
#include <cmath>
#include <limits>
#include <memory>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/TarvelloUpdateManager.h"
#include "Tarvello/App/Settings/SettingsLayout.h"
#include "Tarvello/App/Settings/SettingsRules.h"
#include "Tarvello/App/Settings/UpdateSettingsSection.h"
#include "UiFixture.h"

namespace tarvello {
namespace {

// The range is 20 to 400, so 5 and -3 give 20 and 1000 gives 400. NaN and infinity are not clamped
// to an end but fall back to 120.
TEST(SettingsRules, HostTempoIsHeldInRangeAndShowsAFractionOnlyWhenItMatters) {
    struct Case {
        double tempo;
        // The second number is the count of decimals to show. 120.04 and 119.96 both round to
        // 120.0 at one decimal, so they become a plain 120 with none; 120.06 would round to 120.1,
        // so it keeps its exact value and asks for one decimal.
        HostTempoDisplay shown;
    };
    const Case cases[] = {
        {120.0, {120, 0}},  {120.04, {120, 0}}, {120.06, {120.06, 1}}, {5, {20, 0}},
        {1000, {400, 0}},   {-3, {20, 0}},      {119.96, {120, 0}},     {std::numeric_limits<double>::quiet_NaN(), {120, 0}},
        {std::numeric_limits<double>::infinity(), {120, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(hostTempoDisplay(c.tempo), c.shown) << c.tempo;

    // Rounding to 120.1 happens only in the text, and the locale supplies the decimal separator.
    EXPECT_EQ(hostTempoText(120.06, QLocale(QLocale::English)), QStringLiteral("120.1"));
    EXPECT_EQ(hostTempoText(120.06, QLocale(QLocale::German)), QStringLiteral("120,1"));
    EXPECT_EQ(hostTempoText(120.04, QLocale(QLocale::German)), QStringLiteral("120"));
    EXPECT_EQ(hostTempoText(400, QLocale(QLocale::English)), QStringLiteral("400")) << "no grouping";
}

// An empty report neither sets a height nor clears one: 240 survives both the later 300 and the
// closing nullopt.
TEST(SettingsRules, TheFirstNonEmptyPaneHeightWins) {
    std::optional<double> height;
    reduceSettingsTabHeight(height, std::nullopt);
    EXPECT_EQ(height, std::nullopt);
    reduceSettingsTabHeight(height, 240.0);
    reduceSettingsTabHeight(height, 300.0);
    reduceSettingsTabHeight(height, std::nullopt);
    EXPECT_EQ(height, 240.0);
}

// Runs the event loop until posted layout requests are handled.
void settle() {
    // The zero timer ends the loop once pending events had their turn; the 2000 ms one is a
    // backstop. The loop is the receiver of both, so the timer still pending on return cannot
    // reach a destroyed loop.
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
}

class SettingsPaneTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget is constructed.
    void SetUp() override { testing::uiApplication(); }
};

TEST_F(SettingsPaneTest, PaneReportsItsHeightFromTheFirstLayoutAndFollowsGrowth) {
    auto pane = std::make_unique<SettingsTabLayout>();
    EXPECT_EQ(pane->measuredHeight(), std::nullopt) << "not measured before its first layout";
    std::vector<std::optional<int>> reports;
    pane->onHeightChanged = [&](std::optional<int> h) { reports.push_back(h); };

    pane->addWidget(new SettingsSectionTitle("prefs.section.softwareUpdates", false));
    auto* group = new SettingsGroup;
    auto* first = new SettingsRow;
    first->content()->addWidget(new QLabel(QStringLiteral("one")));
    auto* second = new SettingsRow;
    second->content()->addWidget(new QLabel(QStringLiteral("two")));
    group->addRow(first);
    group->addRow(second);
    pane->addWidget(group);
    auto* disclosed = new SettingsFootnote("prefs.updates.footnote");
    // Hidden before the first layout, so the footnote's height is missing from the first
    // measurement and can appear as growth later.
    disclosed->hide();
    pane->addWidget(disclosed);
    // The height of 10 is far below the 109 demanded further down, so a pane that merely echoed
    // its given size would fail.
    pane->resize(420, 10);
    pane->show();
    settle();

    ASSERT_TRUE(pane->measuredHeight());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), pane->measuredHeight());
    // Two rows of at least 38 points, a divider, the card's padding and the pane's.
    EXPECT_GE(*pane->measuredHeight(), 2 * 38 + 1 + 16 + 16);
    // The search goes through nested children too, and each cast adds 0 or 1. Two rows have one
    // gap between them, hence one divider.
    int dividers = 0;
    for (QWidget* child : group->findChildren<QWidget*>()) dividers += dynamic_cast<SettingsRowDivider*>(child) != nullptr;
    EXPECT_EQ(dividers, 1) << "a divider between neighbours only";

    const int closed = *pane->measuredHeight();
    disclosed->show();
    settle();
    EXPECT_GT(*pane->measuredHeight(), closed) << "a disclosure that opens is reported";
    EXPECT_EQ(reports.back(), pane->measuredHeight());
}

TEST_F(SettingsPaneTest, FootnoteReservesItsLinesOrWrapsFreely) {
    auto pane = std::make_unique<SettingsTabLayout>();
    auto* reserved = new SettingsFootnote("prefs.section.softwareUpdates", 2);
    auto* free = new SettingsFootnote("prefs.updates.footnote");
    pane->addWidget(reserved);
    pane->addWidget(free);
    pane->resize(260, 10);
    pane->show();
    settle();

    // Taken from the label's own font, so the expected height holds for whichever font is
    // installed. A line spacing of 16, for example, gives 2 * 16 + 12 = 44.
    const int line = reserved->fontMetrics().lineSpacing();
    EXPECT_EQ(reserved->height(), 2 * line + 12) << "one line of text still takes two";
    EXPECT_GT(free->height(), 2 * line + 12) << "the long note wraps onto more lines at this width";
    EXPECT_EQ(free->contentsMargins().left(), 24);
}

// An updater that records what the section writes.
class RecordingUpdater final : public SoftwareUpdater {
public:
    // The starting value goes straight into the field, so it does not count as a write.
    explicit RecordingUpdater(bool started, bool automatic) : started_(started), automatic_(automatic) {}
    bool isStarted() const override { return started_; }
    bool canCheckForUpdates() const override { return started_; }
    void checkForUpdates() override {}
    bool automaticallyChecksForUpdates() const override { return automatic_; }
    // Stores the value as well as logging it, so a later read through the getter agrees with the
    // last write.
    void setAutomaticallyChecksForUpdates(bool value) override {
        automatic_ = value;
        writes.push_back(value);
    }
    std::vector<bool> writes;

private:
    bool started_;
    bool automatic_;
};

TEST_F(SettingsPaneTest, UpdateSwitchShowsTheSettingAndWritesOnlyTheUsersChanges) {
    // Declared before the section that refers to it, so it is destroyed after it.
    RecordingUpdater updater(true, true);
    TarvelloUpdateSettingsSection section(updater);
    section.show();
    settle();
    EXPECT_TRUE(section.autoCheckSwitch()->isChecked());
    EXPECT_TRUE(updater.writes.empty()) << "showing the section writes nothing";
    EXPECT_EQ(section.autoCheckSwitch()->accessibleName(), QString::fromStdString(localized("prefs.updates.autoCheck")));
    EXPECT_NE(localized("prefs.updates.footnote"), "prefs.updates.footnote") << "the footnote has a text";

    // The switch starts on, so one click must give exactly one write, of false.
    QTest::mouseClick(section.autoCheckSwitch(), Qt::LeftButton);
    EXPECT_EQ(updater.writes, std::vector<bool>{false});
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
}

TEST_F(SettingsPaneTest, UpdateSwitchOfAnUpdaterNeverStartedIsShownDisabled) {
    InactiveUpdater updater;
    TarvelloUpdateSettingsSection section(updater);
    section.show();
    settle();
    EXPECT_TRUE(section.autoCheckSwitch()->isVisible());
    EXPECT_FALSE(section.autoCheckSwitch()->isEnabled());
    // Qt does not deliver mouse presses to a disabled widget, so the click must leave the
    // updater's value at false.
    QTest::mouseClick(section.autoCheckSwitch(), Qt::LeftButton);
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
}

}  // namespace
}  // namespace tarvello
