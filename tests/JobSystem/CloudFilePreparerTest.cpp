// Preparing dropped files before intake reads them, on a real event loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "Tarvello/Jobs/CloudPreparation/CloudFilePreparer.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Status = CloudDateiStatus;

// Qt allows one application object per process, so an existing one is reused. QCoreApplication
// keeps references to argc and argv, which is why they are static, and the object is left alive
// until the process ends.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
    return *QCoreApplication::instance();
}

// Runs the event loop until `done` holds or the time-out passes; whether it held.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    application();
    QEventLoop loop;
    QTimer poll;
    const auto until = Clock::now() + timeout;
    // The timer looks every 5 ms and also ends the loop at the deadline. The result is then what
    // done() says at the end, so a condition that comes true at the last moment still counts.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || Clock::now() > until) loop.quit();
    });
    poll.start(5);
    // A condition that already holds returns without running the loop, so no pending events are
    // handled in that case.
    if (!done()) loop.exec();
    return done();
}

// Spins the loop for a while, so that late work would show.
void settle(std::chrono::milliseconds time) {
    const auto until = Clock::now() + time;
    // The limit lies one second past the wanted time, so the wait ends by its own condition and
    // not by the time-out.
    runUntil([&] { return Clock::now() > until; }, time + 1s);
}

// A cloud item known by name only: nothing downloaded, size 0 and not readable.
Status placeholder() {
    Status status;
    status.downloading = Status::Downloading::notDownloaded;
    status.istUbiquitous = true;
    status.groesse = 0;
    status.lesbar = [] { return false; };
    return status;
}

Status downloaded() {
    Status status;
    status.downloading = Status::Downloading::current;
    status.istUbiquitous = true;
    status.groesse = 1000;
    status.lesbar = [] { return true; };
    return status;
}

// A status source that answers "placeholder" until it is told the file arrived.
struct ScriptedSource {
    // Atomic, so the source may be asked from a thread other than the one on which the test
    // changes the answer.
    std::atomic<bool> arrived{false};
    std::atomic<int> checks{0};
    CloudFilePreparer::StatusQuelle quelle() {
        return [this](const std::filesystem::path&) {
            // Counted before the answer is chosen, so a test can wait for a number of checks
            // whatever the file's state is.
            ++checks;
            return arrived ? downloaded() : placeholder();
        };
    }
};

// A provider that takes every download request, as a cloud client would.
void withProvider(CloudFilePreparer& preparer) {
    // Accepting the request only promises a download. The file counts as arrived when the status
    // source says so.
    preparer.downloadRequest = [](const std::filesystem::path&) { return true; };
}

// Records the paths exactly as they are handed back. The callbacks point at this object, so it has
// to outlive the preparation they are given to.
struct Calls {
    std::vector<std::filesystem::path> ready, failed;
    auto onReady() {
        return [this](const std::filesystem::path& url) { ready.push_back(url); };
    }
    auto onFailure() {
        return [this](const std::filesystem::path& url) { failed.push_back(url); };
    }
};

TEST(CloudDateiStatus, ReadinessFollowsStatusSizeCloudAndReadability) {
    // An empty optional stands for a value the system does not report, which is a different case
    // from false or 0.
    auto make = [](std::optional<Status::Downloading> downloading, std::optional<std::int64_t> size,
                   std::optional<bool> cloud, bool readable) {
        Status status;
        status.downloading = downloading;
        status.groesse = size;
        status.istUbiquitous = cloud;
        status.lesbar = [readable] { return readable; };
        return status;
    };
    using D = Status::Downloading;
    // The table fixes the order of the questions. A known download state decides alone, so a
    // current file is ready even if it is unreadable. Without one, a size above 0 is enough, and
    // size 0 is accepted for a readable local file but not for a cloud item. With nothing known
    // the file is not ready.
    struct Case {
        Status status;
        bool ready;
    } cases[] = {
        {make(D::downloaded, 500, true, true), false},  // downloaded, not the current version
        {make(D::notDownloaded, 500, true, true), false},
        {make(D::current, 500, true, false), true},
        {make(std::nullopt, 1, std::nullopt, false), true},
        {make(std::nullopt, 0, true, true), false},    // a cloud item of size 0
        {make(std::nullopt, 0, false, true), true},    // a local empty file that can be read
        {make(std::nullopt, std::nullopt, std::nullopt, false), false},
    };
    // The index is printed on failure, as the cases have no names.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].status.istBereit(), cases[i].ready) << i;

    testing::TempDir dir;
    std::ofstream(dir / "full.wav") << "RIFF";
    // The temporary stream creates the file and closes it at once, which leaves it with size 0.
    std::ofstream(dir / "empty.wav");
    EXPECT_TRUE(Status::read(dir / "full.wav").istBereit());
    // The four letters of "RIFF" are the whole content.
    EXPECT_EQ(Status::read(dir / "full.wav").groesse, 4);
    EXPECT_TRUE(Status::read(dir / "empty.wav").istBereit());
    EXPECT_FALSE(Status::read(dir / "missing.wav").istBereit());
    EXPECT_FALSE(Status::read(dir.path()).istBereit());  // a folder is no file to take in
}

TEST(CloudFilePreparer, LocalFilesAreHandedBackAtOnceWithoutCounting) {
    application();
    testing::TempDir dir;
    std::ofstream(dir / "mix.wav") << "data";
    CloudFilePreparer preparer;
    Calls calls;
    int changes = 0;
    // Counts each change of the loading count, so even a brief rise to 1 and back would show.
    QObject::connect(&preparer, &CloudFilePreparer::loadingCountChanged, [&] { ++changes; });
    preparer.prepare(dir / "mix.wav", [] { return true; }, calls.onReady(), calls.onFailure());
    ASSERT_EQ(calls.ready.size(), 1u);  // synchronously
    EXPECT_EQ(preparer.loadingCount(), 0);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(preparer.taskCount(), 0u);
}

TEST(CloudFilePreparer, OnePreparationPerFileUntilItArrives) {
    testing::TempDir dir;
    CloudFilePreparer preparer;
    ScriptedSource source;
    preparer.statusQuelle = source.quelle();
    withProvider(preparer);
    Calls first, second;
    // Both spellings mean the same file, and since neither exists on disk, they have to be matched
    // by their paths and not by file identity.
    preparer.prepare(dir / "a" / ".." / "clip.mov", [] { return true; }, first.onReady(), first.onFailure());
    preparer.prepare(dir / "clip.mov", [] { return true; }, second.onReady(), second.onFailure());
    EXPECT_EQ(preparer.loadingCount(), 1);
    EXPECT_EQ(preparer.taskCount(), 1u);
    // Repeated checks show that a file which is not ready is asked about again, and that the
    // answer "placeholder" reports nothing to the caller.
    ASSERT_TRUE(runUntil([&] { return source.checks >= 4; }));
    EXPECT_TRUE(first.ready.empty());
    source.arrived = true;
    ASSERT_TRUE(runUntil([&] { return preparer.loadingCount() == 0; }));
    // The first caller gets its own spelling back, not the tidied path under which the work is
    // tracked.
    EXPECT_EQ(first.ready, std::vector<std::filesystem::path>{dir / "a" / ".." / "clip.mov"});
    // The second request joined work already under way, so its callbacks are never called, neither
    // for success nor for failure.
    EXPECT_TRUE(second.ready.empty() && second.failed.empty());
    EXPECT_EQ(preparer.taskCount(), 0u);
    EXPECT_TRUE(preparer.preparingPaths().empty());
}

TEST(CloudFilePreparer, AFileThatNeverArrivesFailsOnceAfterTheTimeOut) {
    testing::TempDir dir;
    CloudFilePreparer preparer;
    ScriptedSource source;
    preparer.statusQuelle = source.quelle();
    withProvider(preparer);
    // Shortened from the default of 120 seconds to keep the test quick.
    preparer.timeoutSeconds = 0.4;
    Calls calls;
    const auto started = Clock::now();
    Clock::time_point failedAt;
    preparer.prepare(dir / "never.mov", [] { return true; },
                     calls.onReady(), [&](const std::filesystem::path& url) {
                         // The time is taken inside the callback, so the polling of runUntil does
                         // not add to it.
                         failedAt = Clock::now();
                         calls.failed.push_back(url);
                     });
    ASSERT_TRUE(runUntil([&] { return preparer.loadingCount() == 0; }));
    ASSERT_EQ(calls.failed.size(), 1u);
    EXPECT_TRUE(calls.ready.empty());
    EXPECT_GE(failedAt - started, 400ms);
    // Together 2.9 seconds: the failure may come later than the time-out itself, but not by much.
    EXPECT_LT(failedAt - started, 400ms + 2s + 500ms);
    // Keeps the loop running after the failure, so that a second report would be caught.
    settle(300ms);
    EXPECT_EQ(calls.failed.size(), 1u);
}

// Nothing on this system fetches a placeholder: it fails at its first check
// with the same report, not after the time-out.
TEST(CloudFilePreparer, WithoutAProviderAFileThatIsNotReadyFailsAtOnce) {
    testing::TempDir dir;
    CloudFilePreparer preparer;
    // The default is far above the 2 seconds allowed below, so a failure within that bound cannot
    // come from the time-out.
    EXPECT_EQ(preparer.timeoutSeconds, 120);
    ScriptedSource source;
    preparer.statusQuelle = source.quelle();
    Calls calls;
    const auto started = Clock::now();
    preparer.prepare(dir / "placeholder.mov", [] { return true; }, calls.onReady(), calls.onFailure());
    // The file is counted as loading first: the failure arrives through the event loop and not
    // from inside prepare.
    EXPECT_EQ(preparer.loadingCount(), 1);
    ASSERT_TRUE(runUntil([&] { return preparer.loadingCount() == 0; }, 5s));
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(calls.failed, std::vector<std::filesystem::path>{dir / "placeholder.mov"});
    EXPECT_TRUE(calls.ready.empty());
    EXPECT_EQ(source.checks, 2);  // the test in prepare and the one check after the request
}

TEST(CloudFilePreparer, CancelAllAndStaleGenerationsLeaveNewWorkAlone) {
    testing::TempDir dir;
    CloudFilePreparer preparer;
    ScriptedSource source;
    preparer.statusQuelle = source.quelle();
    withProvider(preparer);
    Calls old;
    preparer.prepare(dir / "one.mov", [] { return true; }, old.onReady(), old.onFailure());
    preparer.prepare(dir / "two.mov", [] { return true; }, old.onReady(), old.onFailure());
    ASSERT_TRUE(runUntil([&] { return source.checks >= 2; }));
    EXPECT_EQ(preparer.loadingCount(), 2);

    preparer.cancelAll();
    // Checked without running the loop in between, so cancelAll has to clear its books before it
    // returns.
    EXPECT_EQ(preparer.loadingCount(), 0);
    EXPECT_EQ(preparer.taskCount(), 0u);
    EXPECT_TRUE(preparer.preparingPaths().empty());

    // New work of the next generation: the finishes of the old tasks must not touch it.
    Calls fresh;
    // Uses the path of a cancelled task on purpose. A late finish that went by the path alone
    // would remove this new entry.
    preparer.prepare(dir / "one.mov", [] { return true; }, fresh.onReady(), fresh.onFailure());
    EXPECT_EQ(preparer.loadingCount(), 1);
    // Leaves the cancelled tasks time to finish. The new work must then still be counted, tracked
    // and listed, because its file has not arrived.
    settle(600ms);
    EXPECT_EQ(preparer.loadingCount(), 1);
    EXPECT_EQ(preparer.taskCount(), 1u);
    EXPECT_EQ(preparer.preparingPaths().size(), 1u);
    source.arrived = true;
    ASSERT_TRUE(runUntil([&] { return preparer.loadingCount() == 0; }));
    // Cancelled work calls neither callback, even though the file it waited for has arrived by
    // now.
    EXPECT_TRUE(old.ready.empty() && old.failed.empty());
    EXPECT_EQ(fresh.ready.size(), 1u);
}

TEST(CloudFilePreparer, AnAbandonedDropEndsSilently) {
    testing::TempDir dir;
    CloudFilePreparer preparer;
    ScriptedSource source;
    preparer.statusQuelle = source.quelle();
    withProvider(preparer);
    // The predicate reads this variable by reference, so the drop can be given up while its
    // preparation is running.
    bool current = true;
    Calls calls;
    preparer.prepare(dir / "clip.mov", [&] { return current; }, calls.onReady(), calls.onFailure());
    ASSERT_TRUE(runUntil([&] { return source.checks >= 2; }));
    current = false;
    // Set after the drop is given up, so the preparer finds a file that is ready and a caller that
    // no longer wants it. The count must still go back to 0.
    source.arrived = true;
    ASSERT_TRUE(runUntil([&] { return preparer.loadingCount() == 0; }));
    EXPECT_TRUE(calls.ready.empty() && calls.failed.empty());
    EXPECT_EQ(preparer.taskCount(), 0u);
}

}  // namespace
}  // namespace tarvello
