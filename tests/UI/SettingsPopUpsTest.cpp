/*
 * Drives the two settings pop-ups without a user: picks are made by emitting the combo box's
 * activated signal, and the results are read from the shown index and from what the callbacks
 * recorded. The string pop-up reads and writes through a binding to a local variable. The
 * destination pop-up gets a fresh config for each update, and its folder choice is a coroutine
 * that finishes only when the event loop runs. Tests that choose a folder therefore spin until
 * isChoosing() is false before they check the outcome.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <QCoro/QCoroTimer>
#include <QtCore/QTimer>

#include "Tarvello/App/Preferences/SettingsPopUps.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

struct SettingsPopUps : ::testing::Test {
    void SetUp() override { testing::uiApplication(); }
    // Runs after the test body's locals are gone, so deletions they left queued do not carry over
    // into the next test.
    void TearDown() override { testing::flushDeletes(); }
};

// Builds a new list on each call, so an update with it passes equal content in a different object.
// Value "natural" is index 0 and "cinematic" index 1.
std::vector<ChoiceOption> styles() {
    return {{QStringLiteral("natural"), QStringLiteral("Natural")}, {QStringLiteral("cinematic"), QStringLiteral("Cinematic")}};
}

TEST_F(SettingsPopUps, StringPopUpFollowsTheValueAndWritesEveryPick) {
    QString stored = QStringLiteral("cinematic");
    std::vector<QString> writes;
    // Both callbacks capture by reference, so the test can change the stored value behind the
    // pop-up's back and record what it writes.
    SettingsStringPopUp::Binding binding{[&] { return stored; }, [&](const QString& value) {
                                             writes.push_back(value);
                                             stored = value;
                                         }};
    SettingsStringPopUp popUp(styles(), binding);
    EXPECT_EQ(popUp.count(), 2);
    EXPECT_EQ(popUp.currentIndex(), 1);
    // Filling the menu in the constructor counts as the first build.
    EXPECT_EQ(popUp.rebuildCount(), 1);

    // Unchanged options keep the menu; only the selection follows.
    stored = QStringLiteral("natural");
    popUp.update(styles(), binding);
    EXPECT_EQ(popUp.rebuildCount(), 1);
    EXPECT_EQ(popUp.currentIndex(), 0);

    // A value outside the options shows the first item and writes nothing.
    stored = QStringLiteral("epic");
    // Only reads the value again; the options stay as they were.
    popUp.refresh();
    EXPECT_EQ(popUp.currentIndex(), 0);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(stored, QStringLiteral("epic"));

    // Picking the item already shown writes its value again.
    stored = QStringLiteral("natural");
    popUp.refresh();
    // QComboBox emits activated for a user's pick even when the index stays the same, unlike
    // currentIndexChanged. That is why two picks of item 0 must give two writes.
    Q_EMIT popUp.activated(0);
    Q_EMIT popUp.activated(0);
    EXPECT_EQ(writes, (std::vector<QString>{QStringLiteral("natural"), QStringLiteral("natural")}));

    // A changed title rebuilds; two options with one value show the first.
    popUp.update({{QStringLiteral("a"), QStringLiteral("One")}, {QStringLiteral("a"), QStringLiteral("Two")}},
                 {[] { return QStringLiteral("a"); }, {}});
    // The count goes from 1 to 2. This binding has an empty setter, so the update has to manage
    // with the getter alone.
    EXPECT_EQ(popUp.rebuildCount(), 2);
    EXPECT_EQ(popUp.currentIndex(), 0);

    popUp.update({}, binding);
    EXPECT_EQ(popUp.count(), 0);
    EXPECT_EQ(popUp.currentIndex(), -1) << "an empty menu selects nothing";
}

struct DestinationCalls {
    int original = 0;
    int custom = 0;
    int choose = 0;
};

// The callbacks keep a reference to the counters, so the counters must outlive the pop-up; the
// tests declare them first. The last parameter is the mode the simulated folder panel will answer
// with.
OutputDestinationPopUp::Config destination(OutputLocationMode mode, std::optional<QString> folder, DestinationCalls& calls,
                                           OutputLocationMode chosen) {
    OutputDestinationPopUp::Config config;
    config.mode = mode;
    config.customFolderName = std::move(folder);
    config.originalTitle = QStringLiteral("Beside the source");
    config.chooseTitle = QStringLiteral("Choose…");
    config.onSelectOriginal = [&calls] { ++calls.original; };
    config.onSelectCustom = [&calls] { ++calls.custom; };
    config.onChooseFolder = [&calls, chosen]() -> QCoro::Task<OutputLocationMode> {
        // Counted when the callback is called, before the wait begins.
        ++calls.choose;
        // The coroutine is an inner lambda without captures that takes the result as a parameter.
        // Parameters are copied into the coroutine frame, so the result survives the wait even if
        // the config and its closure are replaced meanwhile; a capture would be gone with its
        // closure.
        return [](OutputLocationMode result) -> QCoro::Task<OutputLocationMode> {
            QTimer timer;
            timer.setSingleShot(true);
            // The short delay keeps the pop-up in its choosing state long enough for a test to
            // look at it while the panel counts as open.
            timer.start(10ms);
            co_await timer;
            co_return result;
        }(chosen);
    };
    return config;
}

// Finds an item by its stored value, not by title or position, so the separator never matches. A
// missing item gives -1, which is also QComboBox's index for no selection.
int indexOf(const QComboBox& popUp, const char* item) {
    for (int i = 0; i < popUp.count(); ++i)
        if (popUpItemValue(popUp, i) == QLatin1String(item)) return i;
    return -1;
}

TEST_F(SettingsPopUps, DestinationOffersSourceFolderChoiceAndTheKnownFolder) {
    DestinationCalls calls;
    OutputDestinationPopUp popUp(destination(OutputLocationMode::original, std::nullopt, calls, OutputLocationMode::original));
    EXPECT_EQ(popUp.count(), 3) << "source folder, separator, choose";
    EXPECT_EQ(popUpItemValue(popUp, 1), std::nullopt) << "the separator carries nothing";
    EXPECT_EQ(popUp.currentIndex(), indexOf(popUp, "original"));

    // Custom mode without a folder name shows the source folder.
    popUp.update(destination(OutputLocationMode::custom, std::nullopt, calls, OutputLocationMode::original));
    EXPECT_EQ(popUp.currentIndex(), indexOf(popUp, "original"));

    // A known folder is listed even while the mode is still the source folder, which makes the
    // fourth item.
    popUp.update(destination(OutputLocationMode::original, QStringLiteral("Deliveries"), calls, OutputLocationMode::original));
    ASSERT_EQ(popUp.count(), 4);
    EXPECT_EQ(popUp.itemText(indexOf(popUp, "custom")), QStringLiteral("Deliveries"));
    Q_EMIT popUp.activated(indexOf(popUp, "custom"));
    EXPECT_EQ(calls.custom, 1);
    // The pop-up takes over the picked mode itself; no update came from the owner in between.
    EXPECT_EQ(popUp.mode(), OutputLocationMode::custom);
    Q_EMIT popUp.activated(indexOf(popUp, "original"));
    Q_EMIT popUp.activated(indexOf(popUp, "original"));
    EXPECT_EQ(calls.original, 2) << "a pick of the shown item still calls its owner";
}

TEST_F(SettingsPopUps, ChoosingNeverStaysShownAndFallsBackUntilTheFolderIsListed) {
    DestinationCalls calls;
    // Cancelled: the source folder item is shown again.
    OutputDestinationPopUp popUp(destination(OutputLocationMode::original, std::nullopt, calls, OutputLocationMode::original));
    Q_EMIT popUp.activated(indexOf(popUp, "choose"));
    EXPECT_EQ(popUp.currentIndex(), indexOf(popUp, "original")) << "at once, while the panel is open";
    // Runs the event loop so the 10 ms timer can resume the coroutine. It is an assertion because
    // the checks after it need a finished choice.
    ASSERT_TRUE(testing::spinUntil([&] { return !popUp.isChoosing(); }, 5s));
    EXPECT_EQ(calls.choose, 1);
    EXPECT_EQ(popUp.currentIndex(), indexOf(popUp, "original"));

    // A folder chosen while the menu has no item for it: the source item until the owner updates.
    popUp.update(destination(OutputLocationMode::original, std::nullopt, calls, OutputLocationMode::custom));
    Q_EMIT popUp.activated(indexOf(popUp, "choose"));
    ASSERT_TRUE(testing::spinUntil([&] { return !popUp.isChoosing(); }, 5s));
    // The panel answered custom, but without a folder name there is no such item, so the mode
    // stays at the source folder too.
    EXPECT_EQ(popUp.mode(), OutputLocationMode::original);
    EXPECT_EQ(popUp.currentIndex(), indexOf(popUp, "original"));
    popUp.update(destination(OutputLocationMode::custom, QStringLiteral("New"), calls, OutputLocationMode::custom));
    EXPECT_EQ(popUp.currentIndex(), indexOf(popUp, "custom"));

    // With the folder's item there, the choice shows it at once.
    Q_EMIT popUp.activated(indexOf(popUp, "choose"));
    // The menu already lists "New" from the update before, so the custom answer can be shown
    // without another one.
    ASSERT_TRUE(testing::spinUntil([&] { return !popUp.isChoosing(); }, 5s));
    EXPECT_EQ(popUp.currentIndex(), indexOf(popUp, "custom"));
}

}  // namespace
}  // namespace tarvello
