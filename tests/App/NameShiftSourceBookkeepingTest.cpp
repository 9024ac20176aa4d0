// Renaming jobs' source files after the jobs: when it happens, when the name is
// kept and why, and the undo from the job.
#include <fstream>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "JobManager/ManagerFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/NameShift/NameShiftRenamer.h"
#include "Tarvello/NameShift/NameShiftStore.h"
#include "WorkspaceCycleFixtures.h"
#include "support/NameShiftFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::jobOf;

// A file that can't be opened reads as an empty string, so comparing with "mix" checks both that
// the file exists and that it holds the original content.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets one real source file and a fresh state. The usual order is jobsOf, then flushed,
// then a wait for the outcome, since a rename reaches the jobs later, while a decision to keep the
// name is there as soon as flushed returns.
struct SourceRenames : ::testing::Test {
    void SetUp() override { state->jobManager().setJobs({}); }

    // Jobs made while sources are renamed with a "_final" suffix (or `suffix`).
    std::vector<JobPtr> jobsOf(const std::vector<JobState>& states, const std::string& suffix = "_final") {
        auto rules = testing::editRules([&](auto& r) { r.suffix = suffix; });
        // With spelling correction off, the suffix alone decides the new name: "Mix 3.wav" becomes
        // "Mix 3_final.wav".
        rules.correctSpelling = false;
        // The activation ends when this function returns, so the jobs have to be created while it
        // is in scope. What they need for the later rename they carry themselves.
        testing::ScopedActivation activation(NameShiftActivation::Snapshot{rules, true});
        std::vector<JobPtr> jobs;
        // All jobs share the one source, so its rename has to wait for, and report to, the whole
        // group.
        for (const auto& jobState : states) jobs.push_back(jobOf(source, std::nullopt, jobState));
        state->jobManager().setJobs(jobs);
        return jobs;
    }
    // The flush has taken the source's items out of the workspace.
    void flushed() {
        // Puts the source where handleJobFinished puts it after a successful job, so tests can
        // settle it without going through the end of a job.
        state->nameShiftSourceBookkeeping.awaitingFlush.insert(source);
        state->settleNameShiftSources({source});
    }
    bool renamedOnDisk(const JobPtr& job) {
        // Waits for the job to learn its new source path, not for the file itself; the assertions
        // on notes and paths need that later moment.
        return testing::runUntil([&] { return job->renamedSourceURL().has_value(); });
    }
    static bool hasNote(const JobPtr& job, const std::string& note) {
        return std::find(job->notes().begin(), job->notes().end(), note) != job->notes().end();
    }

    testing::TempDir dir;
    // Members are initialized in the order they are declared, so `dir` has to stay above this one:
    // the initializer writes the file into it.
    const fs::path source = [this] {
        testing::writeText(dir / "Mix 3.wav", "mix");
        return dir / "Mix 3.wav";
    }();
    std::unique_ptr<AppState> state = testing::makeState();
};

TEST_F(SourceRenames, BothJobsDoneRenamesAfterTheFlushAndTheJobUndoesIt) {
    auto jobs = jobsOf({JobState::done(), JobState::running(0.5)});
    // Kept from before the rename, to check afterwards that this very note has gone.
    const auto pending = jobs[0]->pendingSourceRenameNote();
    ASSERT_TRUE(pending);
    flushed();
    // One job is done but the other is at 0.5, so the source is put off and keeps its name on
    // disk.
    EXPECT_TRUE(state->nameShiftSourceBookkeeping.deferred.contains(source)) << "a job still runs";
    EXPECT_TRUE(fs::exists(source));

    jobs[1]->setState(JobState::done());
    // Looks again at the sources put off earlier; with the second job done, nothing holds this one
    // back.
    state->processPendingNameShiftSources();
    ASSERT_TRUE(renamedOnDisk(jobs[0]));
    const fs::path renamed = dir / "Mix 3_final.wav";
    EXPECT_EQ(contentsOf(renamed), "mix");
    for (const auto& job : jobs) {
        EXPECT_EQ(job->renamedSourceURL(), renamed);
        EXPECT_TRUE(hasNote(job, localizedFormat("nameShift.job.sourceRenamed", {std::string("Mix 3_final.wav")})));
        EXPECT_FALSE(hasNote(job, *pending));
        EXPECT_FALSE(job->pendingSourceRenameNote());
    }
    EXPECT_TRUE(state->nameShiftSourceBookkeeping.deferred.empty());

    state->undoNameShiftSourceRename(jobs[0]);
    // The undo starts from the first job, and the wait is on the second: restoring the file must
    // clear the renamed path on every job of that source.
    ASSERT_TRUE(testing::runUntil([&] { return !jobs[1]->renamedSourceURL(); }));
    EXPECT_EQ(contentsOf(source), "mix");
    for (const auto& job : jobs) {
        EXPECT_TRUE(hasNote(job, localized("nameShift.job.sourceRestored")));
        EXPECT_FALSE(hasNote(job, localizedFormat("nameShift.job.sourceRenamed", {std::string("Mix 3_final.wav")})));
    }
}

TEST_F(SourceRenames, UndoLeavesAFileThatTookTheRenamedPlace) {
    auto jobs = jobsOf({JobState::done()});
    flushed();
    ASSERT_TRUE(renamedOnDisk(jobs[0]));
    const fs::path renamed = *jobs[0]->renamedSourceURL();
    // The path stays the same but the file behind it is a new one, so the undo can't go by the
    // name alone. Moving it back would pass a stranger's file off as the source.
    fs::remove(renamed);
    testing::writeText(renamed, "another file");
    state->undoNameShiftSourceRename(jobs[0]);
    const std::string refused =
        localizedFormat("nameShift.job.sourceNotRenamed", {localized("nameShift.undo.changed")});
    ASSERT_TRUE(testing::runUntil([&] { return hasNote(jobs[0], refused); }));
    EXPECT_EQ(contentsOf(renamed), "another file");
    EXPECT_FALSE(fs::exists(source));
    // A refused undo leaves the job's renamed path as it was and adds the reason as a note.
    EXPECT_EQ(jobs[0]->renamedSourceURL(), renamed);
}

TEST_F(SourceRenames, WhatKeepsTheName) {
    struct Case {
        const char* what;
        std::vector<JobState> states;
        std::string suffix;
        bool listed;
        bool targetTaken;
        std::string note;
    };
    // One failed job is enough to keep the name, even beside a finished one. In the last case the
    // jobs have no video, so "{video}" has nothing to stand for and the rename is dropped rather
    // than done with a gap.
    const Case cases[] = {
        {"a failed job", {JobState::done(), JobState::failed("x")}, "_final", false, false,
         localized("nameShift.job.sourceKeptFailed")},
        {"a cancelled job", {JobState::cancelled()}, "_final", false, false, localized("nameShift.job.sourceKeptFailed")},
        {"still listed", {JobState::done()}, "_final", true, false, localized("nameShift.job.sourceKeptInUse")},
        {"a token without value", {JobState::done()}, "_{video}", false, false,
         localizedFormat("nameShift.job.sourceKeptMissing", {std::string("{video}")})},
    };
    for (const auto& c : cases) {
        auto jobs = jobsOf(c.states, c.suffix);
        // Listed after the jobs are made and before the flush, so settling finds the source still
        // in the workspace.
        if (c.listed) state->audioFiles.set({testing::audioMedia(source)});
        flushed();
        for (const auto& job : jobs) {
            // Checked without waiting: these refusals are decided while settling, before any file
            // is touched.
            EXPECT_TRUE(hasNote(job, c.note)) << c.what;
            EXPECT_FALSE(job->pendingSourceRenameNote()) << c.what;
        }
        // Nothing stays deferred, so the name is kept for good and not tried again later.
        EXPECT_TRUE(state->nameShiftSourceBookkeeping.deferred.empty()) << c.what;
        EXPECT_EQ(contentsOf(source), "mix") << c.what;
        state->audioFiles.set({});
        // The cases share one state and one source; leftovers such as a veto from the failed job
        // would otherwise decide the next case.
        state->nameShiftSourceBookkeeping = {};
    }

    // The rules give the name it has: the pending note goes, nothing is added.
    auto same = jobsOf({JobState::done()}, "");
    // An empty suffix gives "Mix 3.wav" again, so the job has no note even before the flush.
    const auto notes = same[0]->notes();
    flushed();
    EXPECT_TRUE(same[0]->notes().empty());
    EXPECT_TRUE(notes.empty());

    // A taken name is reported with the renamer's text, nothing is replaced.
    testing::writeText(dir / "Mix 3_final.wav", "someone else's");
    auto taken = jobsOf({JobState::done()});
    flushed();
    const std::string failed = localizedFormat("nameShift.job.sourceNotRenamed", {localized("nameShift.error.taken")});
    // Unlike the cases above, this refusal comes from the rename attempt itself, so the note
    // arrives later and has to be waited for.
    ASSERT_TRUE(testing::runUntil([&] { return hasNote(taken[0], failed); }));
    EXPECT_EQ(contentsOf(dir / "Mix 3_final.wav"), "someone else's");
    EXPECT_EQ(contentsOf(source), "mix");
}

TEST_F(SourceRenames, JobEndsFeedTheBookkeeping) {
    auto jobs = jobsOf({JobState::done(), JobState::failed("broken")});
    state->handleJobFinished(jobs[0]);
    EXPECT_TRUE(state->nameShiftSourceBookkeeping.awaitingFlush.contains(source));
    state->handleJobFinished(jobs[1]);
    // The failed job vetoes the rename although the finished one has already queued the source;
    // the veto wins when the source is settled.
    EXPECT_TRUE(state->nameShiftSourceBookkeeping.vetoed.contains(source));
    state->settleNameShiftSources({source});
    EXPECT_EQ(contentsOf(source), "mix");
    // The finished job is told as well, since its source keeps the name because of the other job.
    EXPECT_TRUE(hasNote(jobs[0], localized("nameShift.job.sourceKeptFailed")));
}

TEST_F(SourceRenames, FilesInUseAreListedAndActiveJobs) {
    EXPECT_TRUE(state->nameShiftSourcesInUse().empty());
    // The detour through "sub/.." must come out as plain "Other.wav", or one file could be listed
    // under two spellings.
    const fs::path other = dir / "sub/../Other.wav";
    // The finished job's source is not in use any more; the running job holds both its audio and
    // its video.
    state->jobManager().setJobs({jobOf(source, std::nullopt, JobState::done()),
                                 jobOf(other, dir / "Film.mov", JobState::running(0.1))});
    state->audioFiles.set({testing::audioMedia(dir / "Listed.wav")});
    EXPECT_EQ(state->nameShiftSourcesInUse(),
              (AppState::PathSet{dir / "Listed.wav", dir / "Other.wav", dir / "Film.mov"}));
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

// The reset of all settings takes the renaming rules and the selected profile
// back, and leaves the switch, the scope and the profiles.
TEST(NameShiftSettingsReset, FreshRulesNoSelectionTheRestKept) {
    const std::string suite = "de.morvane.Tarvello.tests.reset." + makeUUIDString();
    auto settings = std::make_shared<ProcessingSettings>(Defaults::suite(suite));
    // The store is shared by the whole process, unlike the settings suite made for this test, so
    // the lines after the checks put the profile, scope and switch back for later tests.
    auto& store = NameShiftStore::shared();
    // A prefix makes the rules differ from fresh ones; without it the check after the reset would
    // pass even if nothing had been reset.
    store.setRules(testing::editRules([](auto& r) { r.prefix = "A_"; }));
    const auto profile = store.saveProfile("Reset check");
    store.setScope(NameShiftScope::outputsAndSources);
    store.setEnabled(true);
    settings->resetToDefaults();
    EXPECT_EQ(store.rules(), NameShiftRules{});
    EXPECT_FALSE(store.selectedProfileID());
    EXPECT_TRUE(store.isEnabled());
    EXPECT_EQ(store.scope(), NameShiftScope::outputsAndSources);
    store.deleteProfile(profile->id);
    store.setScope(NameShiftScope::outputs);
    store.setEnabled(false);
    Defaults::removeSuite(suite);
}

}  // namespace
}  // namespace tarvello
