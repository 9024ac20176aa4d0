/*
 * Checks the base behaviour of AppState's properties: their initial values, when an assignment
 * notifies, what follows from a change and how stored settings are mirrored. ChangeCounter listens
 * for propertyChanged by name and so tells a silent store from a notified one. The settings store
 * outlives a single state, so the fixture removes its three keys before and after each test.
 * Queued and debounced effects need a running event loop, which spinUntil provides. The remaining
 * tests cover the job manager's callbacks, the common frame rate and the index that finds audio
 * files by path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "support/QtTestApplication.h"
#include "App/AppStateTestFixture.h"

namespace tarvello {
namespace {

using testing::ChangeCounter;
using testing::makeState;
using testing::mediaFile;
using testing::audioMedia;
namespace fs = std::filesystem;

constexpr const char* toleranceKey = "check.lengthDifferenceTolerance.quarterFrames";
// A state looks for this key while it is built. The value moves to toleranceKey if that one is
// unset, and the old key is removed either way.
constexpr const char* formerToleranceKey = "check.lengthTrim.quarterFrames";
constexpr const char* automaticKey = "match.automaticallyAssignVersions";

class AppStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::qtTestApplication();
        defaults = TarvelloTestEnvironment::defaults();
        // A new state reads its mirrors from these keys during construction, so leftovers would
        // change the values a test starts from.
        for (const char* key : {toleranceKey, formerToleranceKey, automaticKey}) defaults->remove(key);
    }
    void TearDown() override {
        for (const char* key : {toleranceKey, formerToleranceKey, automaticKey}) defaults->remove(key);
        // Removing the keys can queue change handlers. They run here, so they do not spill over
        // into the next test.
        testing::spinUntil([] { return false; }, std::chrono::milliseconds(20));  // queued settings handlers
    }
    std::shared_ptr<Defaults> defaults;
};

TEST_F(AppStateTest, FreshStateHasItsInitialValues) {
    auto state = makeState();
    // An index that has not been built counts as stale, which makes the first lookup build it.
    EXPECT_TRUE(state->audioFileIndexStale);
    EXPECT_EQ(state->lengthVideoFrameRate(), 25.0);
    EXPECT_NE(state->sessionID(), state->analysisGeneration());
    EXPECT_TRUE(state->assignmentEvidenceIndex().allPairs.empty());
    EXPECT_TRUE(state->assignmentEvidenceIndex().byAudio.empty());
    // Both links are weak, so expired is what they report until a store or settings object is
    // attached.
    EXPECT_TRUE(state->insertsStore().expired());
    EXPECT_TRUE(state->settingsRef().expired());
    EXPECT_EQ(state->lastKnownLengthDifferenceTolerance, 0);
    EXPECT_FALSE(state->lastKnownAutomaticVersionAssignment);
    EXPECT_EQ(state->jobManager().activeJobCount(), 0);
    EXPECT_EQ(state->cloudPrep().loadingCount(), 0);
    EXPECT_EQ(state->cloudPrep().timeoutSeconds, 120);
    // Compared by address: the state has to refer to the shared store itself, not to a copy of it.
    EXPECT_EQ(&state->outputLocation(), &OutputLocationStore::shared());
    auto other = makeState();
    EXPECT_NE(state->sessionID(), other->sessionID());
}

TEST_F(AppStateTest, ToleranceIsReadClampedAndMigrated) {
    // The mirror is the value the state holds; storedAfter is what the settings hold once the
    // state has been built.
    struct Case {
        std::optional<std::int64_t> stored, former;
        std::int64_t mirror, storedAfter;
    };
    // The allowed range is 0 to 999. Clamping reaches the setting itself just during migration: a
    // former 2000 is written as 999, while 1500 under the new key stays 1500 beside a mirror of
    // 999.
    const Case cases[] = {
        {-5, std::nullopt, 0, -5},       // clamped in the mirror, the setting stays
        {1500, std::nullopt, 999, 1500},
        {std::nullopt, 2000, 999, 999},  // migrated and clamped
        {7, 300, 7, 7},                  // the new key wins; the old one still goes
    };
    for (const auto& c : cases) {
        defaults->remove(toleranceKey);
        defaults->remove(formerToleranceKey);
        if (c.stored) defaults->set(toleranceKey, *c.stored);
        if (c.former) defaults->set(formerToleranceKey, *c.former);
        // Construction does the reading and the migration, so both keys have to be in place before
        // this line.
        auto state = makeState();
        EXPECT_EQ(state->lastKnownLengthDifferenceTolerance, c.mirror);
        EXPECT_EQ(defaults->integer(toleranceKey), c.storedAfter);
        EXPECT_FALSE(defaults->storedObject(formerToleranceKey).has_value());
    }
}

TEST_F(AppStateTest, WriteRuleHoldsPerKindOfProperty) {
    auto state = makeState();
    ChangeCounter changes(*state);

    // Equality: an equal value is stored silently, a different one notifies once.
    state->showInspector.set(false);
    EXPECT_EQ(changes["showInspector"], 0);
    state->showInspector.set(true);
    EXPECT_EQ(changes["showInspector"], 1);

    // No equality: every assignment notifies, absent to absent included.
    state->dcpDialogItem.set(std::nullopt);
    state->dcpDialogItem.set(std::nullopt);
    EXPECT_EQ(changes["dcpDialogItem"], 2);
    // Setting null on a property that was not filled before still notifies, so this one follows
    // the rule without equality, unlike the task handles below.
    state->pendingOutputRetry.set(nullptr);
    EXPECT_EQ(changes["pendingOutputRetry"], 1);

    // In place: always notifies, also when nothing changed.
    state->selectedVideoURLs.modify([](auto& set) { set.erase("/nowhere"); });
    EXPECT_EQ(changes["selectedVideoURLs"], 1);

    // Task handles compare by identity.
    auto task = std::make_shared<TaskHandle>();
    // The first handle replaces an empty one, the repeat is silent and a new handle counts again,
    // which makes 1 + 0 + 1 = 2.
    state->completedFlushTask.set(task);
    state->completedFlushTask.set(task);
    state->completedFlushTask.set(std::make_shared<TaskHandle>());
    EXPECT_EQ(changes["completedFlushTask"], 2);

    // Media lists compare ids only: the same files with new facts store silently.
    auto file = audioMedia("/a.wav", true);
    state->audioFiles.set({file});
    // The lookup rebuilds the index and clears the stale flag, so a flag that is true at the end
    // must come from the silent assignment.
    state->audioFile("/a.wav");
    ASSERT_FALSE(state->audioFileIndexStale);
    file.isLoading = false;
    state->audioFiles.set({file});
    // The single notification belongs to the first assignment. The second keeps the file's id and
    // changes isLoading alone, so observers do not hear of it although the value is replaced.
    EXPECT_EQ(changes["audioFiles"], 1);
    EXPECT_FALSE(state->audioFiles()[0].isLoading);
    EXPECT_TRUE(state->audioFileIndexStale);

    // Not observed: plain storage, nobody hears of it.
    changes.reset();
    state->displayLoudnessInFlight.insert("/a.wav");
    AppState::finishDisplayLoudness(state.get(), "/a.wav", state->sessionID());
    EXPECT_TRUE(state->displayLoudnessInFlight.empty());
    EXPECT_EQ(changes.total(), 0);
}

TEST_F(AppStateTest, InsertStoreLinkMovesTheHistoryOwner) {
    auto state = makeState();
    auto a = std::make_shared<InsertsStore>();
    auto b = std::make_shared<InsertsStore>();
    state->insertsStore.set(a);
    // Linking the same store again must leave its owner in place. Releasing the old store after
    // claiming the new one would clear it here, since both are a.
    state->insertsStore.set(a);
    EXPECT_EQ(a->historyOwner, state.get());
    state->insertsStore.set(b);
    EXPECT_EQ(a->historyOwner, nullptr);
    EXPECT_EQ(b->historyOwner, state.get());
    // An empty link releases the last store too, so b does not go on pointing at a state it no
    // longer belongs to.
    state->insertsStore.set({});
    EXPECT_EQ(b->historyOwner, nullptr);
}

TEST_F(AppStateTest, SettingsChangesReResolveOnlyForTheWatchedKeys) {
    auto state = makeState();
    state->deduzEzuruVideos.set({mediaFile("/v.mov", 25.0)});
    int resolutions = 0;
    state->hooks.resolveDeduzEzuru = [&](AppState&) { ++resolutions; };
    ChangeCounter changes(*state);
    // Where nothing is expected to happen there is no condition to wait for, so this gives queued
    // settings handlers 60 ms to run before the check.
    auto settle = [] { testing::spinUntil([] { return false; }, std::chrono::milliseconds(60)); };

    defaults->set("some.other.key", true);
    settle();
    EXPECT_EQ(changes["deduzEzuruResolveDebounce"], 0);
    defaults->remove("some.other.key");

    defaults->set(automaticKey, true);
    ASSERT_TRUE(testing::spinUntil([&] { return state->lastKnownAutomaticVersionAssignment; }));
    EXPECT_EQ(changes["deduzEzuruResolveDebounce"], 1);

    // The debounced pass runs once, 180 ms later.
    ASSERT_TRUE(testing::spinUntil([&] { return resolutions == 1; }));
    // The property holds the pending pass and is empty again once the pass has run.
    EXPECT_FALSE(state->deduzEzuruResolveDebounce());

    // 4 -> 1200 changes nothing once the mirror already holds 999.
    state->lastKnownLengthDifferenceTolerance = 999;
    changes.reset();
    // 1200 is clamped to 999, which equals the mirror, so no pass is scheduled although the
    // setting itself is new.
    defaults->set(toleranceKey, 1200);
    settle();
    EXPECT_EQ(changes["deduzEzuruResolveDebounce"], 0);
    state->lastKnownLengthDifferenceTolerance = 4;
    // The mirror now holds 4, so 1201, clamped to 999, is a real change and schedules one pass.
    defaults->set(toleranceKey, 1201);
    ASSERT_TRUE(testing::spinUntil([&] { return state->lastKnownLengthDifferenceTolerance == 999; }));
    EXPECT_EQ(changes["deduzEzuruResolveDebounce"], 1);
}

TEST_F(AppStateTest, JobManagerCallbacksHoldTheStateWeakly) {
    auto state = makeState();
    int finished = 0, released = 0;
    state->hooks.handleJobFinished = [&](AppState&, const JobPtr&) { ++finished; };
    state->hooks.releaseUnreferencedWorkFiles = [&](AppState&) { ++released; };
    // The callbacks are copied out so that they can still be called after the state is gone.
    auto nonEmpty = state->jobManager().onJobsBecameNonEmpty;
    auto jobFinished = state->jobManager().onJobFinished;
    auto inputRead = state->jobManager().onInputReadFinished;
    ASSERT_TRUE(nonEmpty && jobFinished && inputRead);

    nonEmpty();
    jobFinished(nullptr);
    inputRead();
    EXPECT_TRUE(state->showJobOverview());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(released, 1);

    // From here on the callbacks have to find the state gone and do nothing. Holding a raw
    // pointer, they would use an object that has been destroyed.
    state.reset();
    nonEmpty();
    jobFinished(nullptr);
    inputRead();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(released, 1);
}

TEST_F(AppStateTest, CommonFrameRateTable) {
    struct Case {
        const char* name;
        std::optional<double> reference;
        std::vector<std::optional<double>> extra;
        std::optional<double> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first usable rate is the result, and the others must lie within 0.02 of it: 25.019 is
    // 0.019 away from 25 and passes, while 24 is 0.024 away from 23.976 and leaves no common rate.
    // The result is not a mean, so 29.97 with 29.98 gives 29.97.
    const Case cases[] = {
        {"no videos", std::nullopt, {}, std::nullopt},
        {"loading reference, one extra", std::nullopt, {25.0}, 25.0},
        {"within 0.02", 25.0, {25.019}, 25.0},
        {"0.03 apart", 25.0, {25.03}, std::nullopt},
        {"23.976 and 24", 23.976, {24.0}, std::nullopt},
        {"rates of 1 or less take no part", 1.0, {0.0, 30.0}, 30.0},
        {"not a number takes no part", nan, {30.0}, 30.0},
        {"first rate wins", 29.97, {29.98}, 29.97},
    };
    for (const auto& c : cases) {
        auto state = makeState();
        // A reference without a rate stands for one still loading.
        state->referenceVideo.set(mediaFile("/ref.mov", c.reference, c.reference == std::nullopt));
        std::vector<MediaFile> extra;
        for (std::size_t i = 0; i < c.extra.size(); ++i)
            extra.push_back(mediaFile("/extra" + std::to_string(i) + ".mov", c.extra[i]));
        state->extraVideos.set(extra);
        EXPECT_EQ(state->commonVideoFrameRate(), c.expected) << c.name;
        // The published value is static and not tied to one state, so it is read while this state
        // is the one that assigned last.
        EXPECT_EQ(AppState::publishedCommonVideoFrameRate(), c.expected) << c.name;
    }
    // Matching videos count after the extra ones; an equal list still republishes.
    auto state = makeState();
    state->deduzEzuruVideos.set({mediaFile("/m.mov", 50.0)});
    EXPECT_EQ(AppState::publishedCommonVideoFrameRate(), 50.0);
    auto changes = std::make_unique<ChangeCounter>(*state);
    // The list is empty already, so this assignment sends no notification.
    state->extraVideos.set({});
    EXPECT_EQ((*changes)["extraVideos"], 0);
    EXPECT_EQ(AppState::publishedCommonVideoFrameRate(), 50.0);
}

TEST_F(AppStateTest, FirstReferenceVideoLeavesTheG711Formats) {
    struct Case {
        AudioFormatOption format;
        bool replaceExisting;
        AudioFormatOption expected;
    };
    const Case cases[] = {
        {AudioFormatOption::g711aLaw, false, AudioFormatOption::keepOriginal},
        {AudioFormatOption::g711uLaw, false, AudioFormatOption::keepOriginal},
        {AudioFormatOption::wav, false, AudioFormatOption::wav},
        {AudioFormatOption::g711aLaw, true, AudioFormatOption::g711aLaw},
    };
    for (const auto& c : cases) {
        auto state = makeState();
        // The state links to its settings weakly, so this local is what keeps them alive through
        // the round.
        auto settings = std::make_shared<ProcessingSettings>(defaults);
        state->settingsRef.set(settings);
        // With a reference in place, the later assignment is a replacement and leaves the format
        // alone. This one has to come before the format is chosen, or it would itself be the first
        // reference and switch a G.711 format away.
        if (c.replaceExisting) state->referenceVideo.set(mediaFile("/first.mov", 25.0));
        settings->setAudioFormat(c.format);
        state->referenceVideo.set(mediaFile("/second.mov", 25.0));
        EXPECT_EQ(settings->audioFormat(), c.expected);
    }
    // Settings that are gone are left alone.
    auto state = makeState();
    // The temporary is the sole owner, so the settings are destroyed at the end of this statement
    // and the state keeps an expired link.
    state->settingsRef.set(std::make_shared<ProcessingSettings>(defaults));
    EXPECT_TRUE(state->settingsRef().expired());
    state->referenceVideo.set(mediaFile("/ref.mov", 25.0));
}

TEST_F(AppStateTest, AudioFileIndexFindsTheFirstFileOfAURL) {
    auto state = makeState();
    const auto first = audioMedia("/same.wav");
    // Two files share the path /same.wav but have different ids, since mediaFile draws a new one
    // per call. Comparing with first therefore tells which of them was found.
    state->audioFiles.set({audioMedia("/x.wav"), first, audioMedia("/same.wav")});
    EXPECT_EQ(state->audioFile("/same.wav"), first);
    EXPECT_FALSE(state->audioFile("/missing.wav"));
    EXPECT_FALSE(state->audioFileIndexStale);
    // Three files with two distinct paths make two entries.
    EXPECT_EQ(state->audioFileIndexStorage.size(), 2u);

    // A stale position (list changed without marking) still finds the right file.
    const auto moved = audioMedia("/x.wav");
    // Position 5 lies beyond the list of three, and position 0 below holds /x.wav instead of
    // /same.wav. The lookup has to check an entry against the list before it uses it.
    state->audioFileIndexStorage["/x.wav"] = 5;
    state->audioFileIndexStorage["/same.wav"] = 0;
    EXPECT_EQ(state->audioFile("/same.wav"), first);
    EXPECT_EQ(state->audioFile("/x.wav")->url(), "/x.wav");
}

}  // namespace
}  // namespace tarvello
