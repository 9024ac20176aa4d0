/*
 * Exercises the parts of AppState that decide which panels, sheets, questions and messages are
 * showing. They share one pattern: a setter or request changes observable state, and a follow-up
 * cancels a task, moves a queue forward or suppresses an automatic action. Explicit user choices
 * outrank automatic reveals, and requests that arrive while another is shown wait for their turn.
 * Timed behaviour is observed with spinUntil, either until a condition holds or for a fixed time
 * with a condition that never does.
 */
#include <gtest/gtest.h>

#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::ChangeCounter;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;

TEST(AppStatePanelsTest, UserInspectorChoiceStopsAutomaticReveals) {
    auto state = makeState();
    state->showInspector.set(true);
    ChangeCounter changes(*state);
    // The inspector is already visible, so the value does not change and nobody is notified. The
    // choice must still be recorded and the generation raised, or later automatic reveals would
    // ignore it.
    state->setInspectorShownByUser(true);
    EXPECT_EQ(changes["showInspector"], 0);
    EXPECT_TRUE(state->inspectorVisibilityChosenByUser);
    EXPECT_EQ(state->inspectorRevealGeneration, 1);

    state->setInspectorShownByUser(false);
    // A skipped mono file counts as inspector content. The update records that it is present but
    // leaves the panel closed, because the user closed it.
    state->skippedMonoFiles.set({"/mono.wav"});
    state->updateInspectorVisibility(true);
    EXPECT_FALSE(state->showInspector());
    EXPECT_TRUE(state->inspectorContentWasPresent());
}

TEST(AppStatePanelsTest, AutomaticRevealOnlyOnTheChangeToContent) {
    auto state = makeState();
    state->updateInspectorVisibility(true);
    EXPECT_FALSE(state->showInspector());
    state->deduzEzuruVideos.set({mediaFile("/v.mov", 25.0)});
    // A video without audio in the result is the content here; the first update above ran without
    // any and left the inspector closed.
    MatchResult result;
    result.videosWithoutAudio = {"/v.mov"};
    state->deduzEzuruResult.set(result);
    state->updateInspectorVisibility(false);  // not allowed: only records the presence
    EXPECT_FALSE(state->showInspector());
    state->updateInspectorVisibility(true);   // content was already present
    EXPECT_FALSE(state->showInspector());

    // Forgetting the recorded presence makes the next call see a change from no content to
    // content, which is what triggers a reveal.
    state->inspectorContentWasPresent.set(false);
    state->updateInspectorVisibility(true);
    EXPECT_TRUE(state->showInspector());

    // A delayed reveal does nothing once the user chose or the session changed.
    for (bool userChooses : {true, false}) {
        auto delayed = makeState();
        delayed->skippedMonoFiles.set({"/mono.wav"});
        delayed->updateInspectorVisibility(true, /*delayed=*/true);
        if (userChooses)
            delayed->setInspectorShownByUser(false);
        else
            delayed->resetSessionState();
        spinUntil([] { return false; }, 30ms);
        EXPECT_FALSE(delayed->showInspector());
    }
    // The counterpart to the loop: with nobody interfering, the same delayed call does open the
    // inspector, so the loop's closed panel comes from the choice or the reset.
    auto delayed = makeState();
    delayed->skippedMonoFiles.set({"/mono.wav"});
    delayed->updateInspectorVisibility(true, true);
    EXPECT_TRUE(spinUntil([&] { return delayed->showInspector(); }));
}

TEST(AppStatePanelsTest, JobOverviewOpensWheneverJobsArrive) {
    auto state = makeState();
    state->revealJobOverviewOnFirstJob();
    ChangeCounter changes(*state);
    // The overview is already open, so a repeated reveal must not notify.
    state->revealJobOverviewOnFirstJob();
    EXPECT_EQ(changes["showJobOverview"], 0);
    state->showJobOverview.set(false);
    // Calls the manager's callback directly, so no real job is needed. Having closed the overview
    // earlier does not keep it closed when jobs arrive.
    state->jobManager().onJobsBecameNonEmpty();
    EXPECT_TRUE(state->showJobOverview());
}

TEST(AppStatePanelsTest, ClosingTheCinemaSheetCancelsItsPreflight) {
    auto state = makeState();
    auto preflight = std::make_shared<TaskHandle>();
    state->dcpLeqMPreflightTask = preflight;
    auto item = [] {
        return DCPDialogItem::make("/v.mov", "/a.wav", VadeziLayout::fiveOne, {}, DCPCompatibility::standardSMPTE);
    };
    state->dcpDialogItem.set(item());
    state->dcpDialogItem.set(item());
    EXPECT_FALSE(preflight->isCancelled());  // replacing an item leaves it running
    // Going from an item to none is what counts as closing the sheet: the preflight is cancelled
    // and the state lets go of its handle.
    state->dcpDialogItem.set(std::nullopt);
    EXPECT_TRUE(preflight->isCancelled());
    EXPECT_FALSE(state->dcpLeqMPreflightTask);
    // Clearing once more finds neither an item nor a task, and the follow-up has to cope with
    // that.
    state->dcpDialogItem.set(std::nullopt);
}

// One question is shown at a time and later ones wait in order. Asking returns an id, and an
// answer counts only if its id belongs to the question on display.
TEST(AppStatePanelsTest, ExportQuestionsWaitInLine) {
    auto state = makeState();
    std::vector<std::pair<int, bool>> answers;
    const auto first = state->askAAFExportTrotzdem("One", [&](bool a) { answers.push_back({1, a}); });
    const auto second = state->askAAFExportTrotzdem("Two", [&](bool a) { answers.push_back({2, a}); });
    EXPECT_EQ(state->aafExportTrotzdemAnfrage()->projektname, "One");
    // The waiting list leaves out the question being shown, so two requests give a size of 1.
    EXPECT_EQ(state->wartendeAAFExportTrotzdemAnfragen.size(), 1u);

    state->answerAAFExportTrotzdem(second, true);  // not the one shown
    EXPECT_TRUE(answers.empty());
    // Answering runs the callback of the shown question and then brings up the next one, so "Two"
    // appears without being asked again.
    state->answerAAFExportTrotzdem(first, true);
    EXPECT_EQ(state->aafExportTrotzdemAnfrage()->projektname, "Two");
    state->answerAAFExportTrotzdem(second, false);
    EXPECT_FALSE(state->aafExportTrotzdemAnfrage());
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{1, true}, {2, false}}));

    // Relink requests follow the same queueing, but they are dismissed by id and have no callback.
    AAFRelinkAnfrage a{QUuid::createUuid(), "/a.aaf", {}}, b{QUuid::createUuid(), "/b.aaf", {}};
    state->showAAFRelinkAnfrage(a);
    state->showAAFRelinkAnfrage(b);
    state->dismissAAFRelinkAnfrage(a.id);
    EXPECT_EQ(state->aafRelinkAnfrage(), b);
    state->dismissAAFRelinkAnfrage(b.id);
    EXPECT_FALSE(state->aafRelinkAnfrage());
    // A queued request is taken out of the queue; the shown one stays.
    state->showAAFRelinkAnfrage(a);
    state->showAAFRelinkAnfrage(b);
    state->dismissAAFRelinkAnfrage(b.id);
    EXPECT_EQ(state->aafRelinkAnfrage(), a);
    EXPECT_TRUE(state->wartendeAAFRelinkAnfragen.empty());
    state->dismissAAFRelinkAnfrage(a.id);
    EXPECT_FALSE(state->aafRelinkAnfrage());
}

TEST(AppStatePanelsTest, NoticeErrorAndCheckDepth) {
    auto state = makeState();
    state->showNotice("first");
    // Held so that the cancellation can be checked after the second notice has replaced the task.
    // Without that cancellation the first timer could remove the second notice early.
    const auto firstTask = state->noticeTask();
    state->showNotice("second");
    EXPECT_TRUE(firstTask->isCancelled());
    EXPECT_EQ(state->notice(), QString("second"));
    // Nobody dismisses the notice; it disappears by itself, and 6 s is the upper limit for that.
    EXPECT_TRUE(spinUntil([&] { return !state->notice(); }, 6s));

    // With no title set, the alert falls back to the localized default. Dismissing clears title
    // and message together, so a later error does not inherit the old title.
    EXPECT_EQ(state->errorAlertTitle().toStdString(), localized("error.unsupportedFile.title"));
    state->errorTitle.set(QStringLiteral("AAF"));
    state->errorMessage.set(QStringLiteral("broken"));
    EXPECT_EQ(state->errorAlertTitle(), QStringLiteral("AAF"));
    state->dismissErrorAlert();
    EXPECT_FALSE(state->errorMessage());
    EXPECT_FALSE(state->errorTitle());

    // An end without a begin stays at 0 instead of going negative. Nested checks are counted: two
    // begins and one end leave 1.
    state->endCheckingFiles();
    EXPECT_EQ(state->checkingFilesDepth(), 0);
    state->beginCheckingFiles();
    state->beginCheckingFiles();
    state->endCheckingFiles();
    EXPECT_EQ(state->checkingFilesDepth(), 1);
}

}  // namespace
}  // namespace tarvello
