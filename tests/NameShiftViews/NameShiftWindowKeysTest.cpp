/*
 * Checks the rules that decide when the window computes something again and which result it may
 * use. The first tests compare keys and day numbers as plain values. The others run the keyed task
 * with a worker held back by a promise, so that its value is sure to arrive after a newer request
 * or after the task's destruction.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <atomic>
#include <future>

#include "Tarvello/App/NameShift/NameShiftWindowKeys.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

TEST(NameShiftWindowKeys, EqualityDecidesWhatIsComputedAgain) {
    NameShiftRules rules;
    rules.prefix = "DE_";
    // The day is part of the key, so a preview showing the date becomes outdated at the change of
    // day even if nothing else changed.
    const NameShiftPreviewKey preview{"plan", rules, NameShiftScope::outputs, 739000};
    NameShiftPreviewKey nextDay = preview;
    nextDay.day += 1;
    EXPECT_NE(preview, nextDay);
    NameShiftPreviewKey noRules = preview;
    // Missing rules differ from any rules that are present, and two keys without rules are equal.
    noRules.rules.reset();
    EXPECT_NE(preview, noRules);
    EXPECT_EQ(noRules, (NameShiftPreviewKey{"plan", std::nullopt, NameShiftScope::outputs, 739000}));

    NameShiftRenameKey rename{3, rules, 1, {"/a", "/b"}, {}};
    EXPECT_EQ(rename, (NameShiftRenameKey{3, rules, 1, {"/b", "/a"}, {}})) << "in-use files are a set";
    NameShiftRenameKey more = rename;
    more.inUse.insert("/c");
    EXPECT_NE(rename, more);

    NameShiftPreviewSources::Export a, b;
    a.audio = "/a.wav";
    b.audio = "/b.wav";
    const NameShiftSourcesInputs ab{{{a, b}, std::nullopt}, true, false};
    const NameShiftSourcesInputs ba{{{b, a}, std::nullopt}, true, false};
    EXPECT_NE(ab, ba) << "the items' order is the outputs' order";
    NameShiftSourcesInputs toFolder = ab;
    toFolder.sources.folder = "/out";
    EXPECT_NE(ab, toFolder);
    // The same inputs with a different flag make a different request, so the flag alone is enough
    // to start new work.
    EXPECT_NE((NameShiftSourcesRequest{ab, true}), (NameShiftSourcesRequest{ab, false}));
}

TEST(NameShiftWindowKeys, DayNumberCountsFromTheFirstDayOfTheEra) {
    const auto noon = std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2026), std::chrono::month(12),
                                                                        std::chrono::day(19))) +
                      std::chrono::hours(12);
    const auto today = nameShiftDayNumber(noon);
    // The bound rules out a count from 1970, which would be only about 20,800 for this date.
    EXPECT_GT(today, 739000);
    EXPECT_EQ(nameShiftDayNumber(noon + std::chrono::hours(24)), today + 1);
}

TEST(NameShiftKeyedTask, ALateValueOfAnOldKeyIsNeverApplied) {
    testing::uiApplication();
    QObject context;
    NameShiftKeyedTask<int, int> task(&context);
    std::promise<void> release;
    // A shared future can be copied, so the worker's function can hold its own copy.
    auto released = release.get_future().share();
    std::atomic<bool> firstStopped = false;
    std::vector<int> applied;
    int settled = 0;
    task.request(
        1,
        [released, &firstStopped](std::stop_token stop) {
            // Holds the first computation until every request has been made. The limit keeps a
            // failing test from blocking the worker forever.
            released.wait_for(std::chrono::seconds(10));
            firstStopped = stop.stop_requested();
            return 1;
        },
        [&](int value) { applied.push_back(value); }, [&](const int&) { ++settled; });
    task.request(2, [](std::stop_token) { return 2; }, [&](int value) { applied.push_back(value); },
                 [&](const int&) { ++settled; });
    // Key 2 is already requested, so this function must not run, and 99 would show up in applied
    // if it did.
    task.request(2, [](std::stop_token) { return 99; }, [&](int value) { applied.push_back(value); });
    release.set_value();
    // Both started requests report that they settled, including the one whose value is dropped, so
    // 2 means both are over.
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled == 2; }, 10000));
    // Leaves time for a value wrongly queued late to arrive and be noticed.
    QTest::qWait(20);
    EXPECT_EQ(applied, std::vector<int>{2}) << "an equal key starts nothing; the stale value is dropped";
    EXPECT_TRUE(firstStopped) << "the new key stops the old work";
}

// A window's task goes with the window while its computation still runs. The
// value that arrives later reaches none of its callbacks, and nothing is ever
// queued for the window itself: a value queued for a window that is going
// stays in the queue after it, and the program's end writes through it.
TEST(NameShiftKeyedTask, AValueArrivingAfterItsTaskIsGoneRunsNothingAndIsNeverQueuedForTheContext) {
    testing::uiApplication();
    // Queued calls reach an object as MetaCall events, so counting these shows whether a worker
    // posted to the context. Returning false lets each event go on as usual.
    struct QueuedCalls : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::MetaCall) ++count;
            return false;
        }
    } queued;
    QObject context;
    context.installEventFilter(&queued);
    std::promise<void> release;
    auto released = release.get_future().share();
    int called = 0;
    auto task = std::make_unique<NameShiftKeyedTask<int, int>>(&context);
    task->request(
        1,
        [released](std::stop_token) {
            released.wait_for(std::chrono::seconds(10));
            return 1;
        },
        [&](int) { ++called; }, [&](const int&) { ++called; });
    // The task goes while its worker still waits for the promise, so the value can only be
    // produced afterwards.
    task.reset();
    release.set_value();
    // The order matters: once the worker is done nothing more can be posted, and sendPostedEvents
    // then delivers what was queued. The filter sees events only on delivery, so without it the
    // count would stay 0 regardless.
    ASSERT_TRUE(WorkPools::waitForDone(10000));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(called, 0) << "the callbacks hold what went with the task";
    EXPECT_EQ(queued.count, 0) << "a worker queued a call for the context";
}

}  // namespace
}  // namespace tarvello
