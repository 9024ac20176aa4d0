// Which sources an extraction may keep while it waits, and the offer of the
// jobs an earlier run left queued.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "JobSystem/RecoveryFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Case = RecoveredEnqueueResult::Case;
using testing::audioMedia;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;

// Expected wording is looked up by key, so the tests pin which message is chosen and not how it is
// phrased.
QString recoveryText(const char* key) { return QString::fromStdString(localized(key)); }
QString missingText(const std::string& name) {
    return QString::fromStdString(localizedFormat("error.sourceMissing", {name}));
}

// The test writes none of these paths to disk, so the answer rests on what the state has
// registered, or on where the path lies. The multi-mono path counts as a key of multiMonoAssets,
// the stem as a key of preparedAAFProjects, and the list file merely by being below
// audioListWorkFolder(). The user path matches none of the three.
TEST(WorkFileSources, KnowsWorkFilesAndPreparedProjectSources) {
    auto state = makeState();
    const fs::path interleaved = "/tmp/work/interleaved.wav";
    const fs::path stem = "/tmp/work/prepared/dialogue.wav";
    const fs::path listFile = audioListWorkFolder() / "1B4E28BA-2FA1-11D2-883F-0016D3CCA427" / "Take 1.wav";
    const fs::path user = "/tmp/user/mix.wav";
    state->multiMonoAssets[interleaved] = MultiMonoAsset{};
    // The projects are read by call and written back through set(), so the map is copied, extended
    // and stored as a whole. multiMonoAssets above is edited in place.
    auto projects = state->preparedAAFProjects();
    projects[stem] = AAFPreparedStemBinding{};
    state->preparedAAFProjects.set(projects);

    EXPECT_TRUE(state->isWorkFileSource(interleaved));
    EXPECT_TRUE(state->isWorkFileSource(stem));
    EXPECT_TRUE(state->isWorkFileSource(listFile));
    EXPECT_FALSE(state->isWorkFileSource(user));
    // Four paths go in and two come out: the user file is filtered away and the repeated
    // interleaved path collapses in the set.
    EXPECT_EQ(state->workFileSources({user, interleaved, stem, interleaved}), (AppState::PathSet{interleaved, stem}));
}

// Work files that left the workspace go; user files and work files still
// listed (in the audio list or only as a stack track) stay; duplicates count once.
TEST(WorkFileSources, StillValidSourcesDropOnlyWorkFilesThatLeft) {
    auto state = makeState();
    const fs::path gone = "/tmp/work/gone.wav";
    const fs::path listed = "/tmp/work/listed.wav";
    const fs::path stackTrack = "/tmp/work/track.wav";
    const fs::path removedUser = "/tmp/user/removed.wav";
    const fs::path main = "/tmp/user/main.wav";
    const fs::path picture = "/tmp/work/picture.mov";
    state->audioFiles.set(std::vector<MediaFile>{audioMedia(main), audioMedia(listed)});
    // The track is entered in the stack only and is left out of audioFiles, so it can survive
    // below only if the stack counts as a listing of its own.
    StackSumStore stacks;
    stacks.add(stackTrack, main);
    state->stackSum.set(stacks);
    state->extraVideos.set(std::vector<MediaFile>{mediaFile(picture, 25.0)});

    // Of the five distinct paths, `gone` is a work file in no list and drops out. `listed`,
    // `stackTrack` and `picture` are work files held by the audio list, the stack and the extra
    // videos. `removedUser` is in no list either, but it is not in `work`, so it stays.
    const std::vector<fs::path> urls{gone, listed, stackTrack, removedUser, picture, gone, removedUser};
    const AppState::PathSet work{gone, listed, stackTrack, picture};
    EXPECT_EQ(state->stillValidSources(urls, work), (AppState::PathSet{listed, stackTrack, removedUser, picture}));
    // Without work files everything stays, listed or not.
    EXPECT_EQ(state->stillValidSources(urls, {}), (AppState::PathSet{gone, listed, stackTrack, removedUser, picture}));
}

// What the user is told after a requeue: the last notice shown stands, and the
// job overview opens whatever came back.
TEST(RecoveryOffer, RequeueResultsBecomeNotices) {
    // A row without a notice expects that none was set, which differs from an empty text.
    struct Row {
        const char* name;
        std::vector<RecoveredEnqueueEntry> results;
        std::optional<QString> notice;
    };
    // The rows fix an order of precedence as well as the texts. With two missing sources the first
    // name is kept, and a missing source beats an output problem that comes after it in the
    // results.
    const std::vector<Row> rows{
        {"nothing", {}, std::nullopt},
        {"enqueued and cancelled", {{"a.wav", {Case::enqueued, ""}}, {"b.wav", {Case::cancelled, ""}}}, std::nullopt},
        {"source missing", {{"a.wav", {Case::sourceMissing, "source.wav"}}}, missingText("source.wav")},
        {"first missing name",
         {{"a.wav", {Case::sourceMissing, "first.wav"}}, {"b.wav", {Case::sourceMissing, "second.wav"}}},
         missingText("first.wav")},
        // A missing output folder is no missing source.
        {"outputs unavailable",
         {{"a.wav", {Case::outputUnavailable, ""}}, {"b.wav", {Case::outputUnavailable, ""}}},
         recoveryText("task.retry.outputUnavailable")},
        {"unsupported", {{"a.aaf", {Case::unsupported, ""}}}, recoveryText("task.retry.unsupported")},
        {"persistence", {{"a.wav", {Case::persistenceUnavailable, ""}}}, recoveryText("task.retry.persistenceUnavailable")},
        {"project in use", {{"a.aaf", {Case::projectInUse, ""}}}, recoveryText("task.retry.projectInUse")},
        {"missing source wins over an output problem",
         {{"a.wav", {Case::sourceMissing, "x.wav"}}, {"b.wav", {Case::outputUnavailable, ""}}},
         missingText("x.wav")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new state, so neither a notice nor an opened overview can carry over
        // from the row before.
        auto state = makeState();
        state->reportRecoveredRequeue(row.results);
        EXPECT_TRUE(state->showJobOverview());
        EXPECT_EQ(state->notice(), row.notice);
    }
}

// Drives one recovery offer with a scripted answer and records what was asked. The installed
// handler keeps a pointer to this object, so an Offer has to stay where it was built until `ended`
// is true. `answer` may be set at any time before the question is put, and without that the offer
// is declined.
struct Offer {
    std::unique_ptr<AppState> state = makeState();
    std::vector<std::int64_t> asked;
    bool answer = false;
    bool ended = false;

    Offer() {
        // This lambda is a coroutine and reaches `this` through its closure, which lives in
        // recoveryQuestion. Replacing the handler while a question is pending would pull the
        // closure from under it.
        state->recoveryQuestion = [this](std::int64_t count) -> QCoro::Task<bool> {
            asked.push_back(count);
            co_return answer;
        };
    }
    // The snapshot is taken by value because the coroutine may still be running after the caller's
    // statement has ended. The tests drop the returned task: a QCoro task starts at once and runs
    // on without its handle, so `ended` is their only sign that the offer is through.
    QCoro::Task<> run(std::optional<JobRecoveryStore::Snapshot> snapshot) {
        auto offering = state->offerRecoveredJobs(std::move(snapshot));
        co_await std::move(offering);
        ended = true;
    }
};

TEST(RecoveryOffer, NothingRecoverableAsksNothing) {
    const auto a = testing::mediaJob("/tmp/none/a.wav");
    const auto b = testing::mediaJob("/tmp/none/b.wav");
    // The snapshot is complete and holds two descriptors, so only the in-flight and cancelled
    // marks can explain why nothing is asked: `a` is taken out by the one and `b` by the other.
    // The loop also covers the case of no snapshot at all.
    JobRecoveryStore::Snapshot busy;
    busy.descriptors = {a, b};
    busy.complete = true;
    busy.inFlight = {a.id};
    busy.cancelled = {b.id};
    for (const auto& snapshot : {std::optional<JobRecoveryStore::Snapshot>{}, std::optional(busy)}) {
        Offer offer;
        offer.run(snapshot);
        ASSERT_TRUE(spinUntil([&] { return offer.ended; }, 10s));
        EXPECT_TRUE(offer.asked.empty());
        EXPECT_FALSE(offer.state->showJobOverview());
    }
}

// The store reads here as the test host's; the offer itself never opens under it.
TEST(RecoveryOffer, UnderATestHostTheAlertDoesNothing) {
    // The Offer is used for its handler alone, so a question that did get through would show up in
    // `asked`.
    Offer offer;
    bool ended = false;
    // The closure has to be a named local, since the coroutine reads its captures through it after
    // the first suspension. Calling a temporary lambda here would leave those references dangling.
    auto alert = [&]() -> QCoro::Task<> {
        auto alerting = offer.state->showRecoveryAlert();
        co_await std::move(alerting);
        ended = true;
    };
    alert();
    ASSERT_TRUE(spinUntil([&] { return ended; }, 10s));
    EXPECT_TRUE(offer.asked.empty());
}

// A list the store had to keep aside is told when it happens, once only, in
// an alert that stays until it is read.
TEST(RecoveryOffer, AListKeptAsideIsToldOnce) {
    auto defaults = TarvelloTestEnvironment::defaults();
    auto state = makeState();
    // An array and an object are opened and never closed, so the text as a whole cannot be parsed
    // and no single entry can be saved from it.
    const std::string damaged = "[{";
    defaults->set(JobRecoveryStore::versionKey, std::int64_t{1});
    defaults->set(JobRecoveryStore::descriptorsKey, DefaultsData{{damaged.begin(), damaged.end()}});
    ASSERT_TRUE(state->jobManager().aafRecoveryStore()->quarantineUnreadableList());
    ASSERT_TRUE(spinUntil([&] { return state->errorMessage() == recoveryText("recovery.store.notice.quarantined"); }, 10s));
    EXPECT_EQ(state->errorTitle(), recoveryText("recovery.store.notice.title"));

    // Both fields are emptied first, so that a second telling would be visible as a new message
    // and not be mistaken for the first one.
    state->errorMessage.set(std::nullopt);
    state->errorTitle.set(std::nullopt);
    bool ended = false;
    auto again = [&]() -> QCoro::Task<> {
        auto telling = state->tellQuarantinedRecoveryLists();
        co_await std::move(telling);
        ended = true;
    };
    again();
    ASSERT_TRUE(spinUntil([&] { return ended; }, 10s));
    EXPECT_FALSE(state->errorMessage());

    // One damaged entry of a list that reads goes alone, and the notice says so.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // This text is well-formed as a whole. Its first entry is 300 nested empty arrays and no job
    // descriptor, the second is a proper descriptor, hence the count of \"1\" in the expected
    // notice.
    const std::string list = "[" + deep + "," + encodeJobRecoveryDescriptor(testing::mediaJob("/in/kept.wav")).dump() + "]";
    defaults->set(JobRecoveryStore::versionKey, std::int64_t{1});
    defaults->set(JobRecoveryStore::descriptorsKey, DefaultsData{{list.begin(), list.end()}});
    ASSERT_TRUE(state->jobManager().aafRecoveryStore()->quarantineUnreadableList());
    const QString told = QString::fromStdString(localizedFormat("recovery.store.notice.recordsQuarantined", {"1"}));
    ASSERT_TRUE(spinUntil([&] { return state->errorMessage() == told; }, 10s));
    // The defaults belong to the test environment and not to this state, so the list, its version
    // and the quarantine record are taken out again for later tests.
    defaults->remove(JobRecoveryStore::descriptorsKey);
    defaults->remove(JobRecoveryStore::versionKey);
    defaults->remove(JobRecoveryStore::quarantineKey);
}

TEST(RecoveryOffer, RequeueOfAVanishedSourceNamesItAndOpensTheOverview) {
    testing::TempDir dir;
    JobRecoveryStore::Snapshot snapshot;
    snapshot.complete = true;
    // None of the three files is ever created in the fresh folder, so every requeue ends in a
    // missing source. The question still counts all 3, and the notice names the first.
    snapshot.descriptors = {testing::mediaJob(dir.path() / "gone.wav"), testing::mediaJob(dir.path() / "lost.wav"),
                            testing::mediaJob(dir.path() / "away.wav")};
    Offer offer;
    offer.answer = true;
    offer.run(snapshot);
    ASSERT_TRUE(spinUntil([&] { return offer.ended; }, 20s));
    EXPECT_EQ(offer.asked, std::vector<std::int64_t>{3});
    EXPECT_TRUE(offer.state->showJobOverview());
    ASSERT_TRUE(offer.state->notice());
    EXPECT_TRUE(offer.state->notice()->contains("gone.wav")) << offer.state->notice()->toStdString();
    EXPECT_TRUE(offer.state->jobManager().jobs().empty());
}

TEST(RecoveryOffer, DiscardAsksOnceAndRequeuesNothing) {
    testing::TempDir dir;
    // The source exists, so the job could be requeued; the only thing that prevents it is the
    // answer, which stays at its default of false.
    testing::writeText(dir.path() / "kept.wav", "media");
    JobRecoveryStore::Snapshot snapshot;
    snapshot.complete = true;
    snapshot.descriptors = {testing::mediaJob(dir.path() / "kept.wav")};
    Offer offer;
    offer.run(snapshot);
    ASSERT_TRUE(spinUntil([&] { return offer.ended; }, 20s));
    EXPECT_EQ(offer.asked, std::vector<std::int64_t>{1});
    EXPECT_FALSE(offer.state->showJobOverview());
    EXPECT_EQ(offer.state->notice(), std::nullopt);
    EXPECT_TRUE(offer.state->jobManager().jobs().empty());
}

TEST(RecoveryOffer, RequeueWithoutDescriptorsOrWhenStoppedReturnsNothing) {
    auto state = makeState();
    std::stop_source stop;
    stop.request_stop();
    // Optionals keep \"not finished yet\" apart from \"finished with 0 results\", and an empty one
    // would also fail the comparison with 0u.
    std::optional<std::size_t> empty;
    std::optional<std::size_t> stopped;
    const std::vector<JobRecoveryDescriptor> one{testing::mediaJob("/tmp/none/x.wav")};
    // Both requeues run one after the other in a single coroutine, so once `stopped` has a value
    // `empty` has one too. The stop is requested before the second call starts, which means that
    // its descriptor is never turned into a job.
    auto run = [&]() -> QCoro::Task<> {
        auto nothing = state->requeueRecoveredJobs({});
        const auto none = co_await std::move(nothing);
        empty = none.size();
        auto stopping = state->requeueRecoveredJobs(one, stop.get_token());
        const auto cancelled = co_await std::move(stopping);
        stopped = cancelled.size();
    };
    run();
    ASSERT_TRUE(spinUntil([&] { return stopped.has_value(); }, 10s));
    EXPECT_EQ(empty, 0u);
    EXPECT_EQ(stopped, 0u);
    EXPECT_TRUE(state->jobManager().jobs().empty());
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

// Matching is asked again only when the clamped tolerance or the version flag changed.
TEST(SettingsObserver, ReResolvesOnlyOnAChangedToleranceOrFlag) {
    // The `last` fields are what the state remembered before the pass, the `stored` fields what
    // the defaults hold. The final two are what it must remember afterwards, and `schedules` is
    // how often matching was put on the debounce.
    struct Row {
        const char* name;
        std::int64_t lastTolerance;
        bool lastFlag;
        std::int64_t stored;
        bool storedFlag;
        int schedules;
        std::int64_t tolerance;
        bool flag;
    };
    // The stored tolerance is clamped to 0 to 999 before it is compared. With 999 remembered, a
    // stored 1500 becomes 999 and schedules nothing; with 4 remembered, a stored -3 becomes 0 and
    // schedules one pass. Comparing raw values would schedule in the second and third rows as
    // well.
    const std::vector<Row> rows{
        {"unrelated change", 5, false, 5, false, 0, 5, false},
        {"above the range counts as 999", 999, false, 1500, false, 0, 999, false},
        {"below the range counts as 0", 0, true, -3, true, 0, 0, true},
        {"clamped change", 4, false, -3, false, 1, 0, false},
        {"both changed, one pass", 0, false, 10, true, 1, 10, true},
        {"flag alone", 7, true, 7, false, 1, 7, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto state = makeState();
        state->deduzEzuruVideos.set(std::vector<MediaFile>{mediaFile("/tmp/pictures/a.mov", 25.0)});
        auto defaults = TarvelloTestEnvironment::defaults();
        defaults->set("check.lengthDifferenceTolerance.quarterFrames", std::int64_t{row.stored});
        defaults->set("match.automaticallyAssignVersions", row.storedFlag);
        state->lastKnownLengthDifferenceTolerance = row.lastTolerance;
        state->lastKnownAutomaticVersionAssignment = row.lastFlag;
        // The counter starts after the setup, so it sees the changes made by the observing call
        // and none from the lines above.
        testing::ChangeCounter changes(*state);
        state->observeSettingsChanges();
        EXPECT_EQ(changes["deduzEzuruResolveDebounce"], row.schedules);
        EXPECT_EQ(state->lastKnownLengthDifferenceTolerance, row.tolerance);
        EXPECT_EQ(state->lastKnownAutomaticVersionAssignment, row.flag);
    }
}

}  // namespace
}  // namespace tarvello
