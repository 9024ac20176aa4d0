// The job list over a real job manager: sections and their order, the
// selection of finished jobs by clicks and arrows, removal with undo, the
// delete command's routing, missing outputs and the row menus; and inside the
// real main window, rows clicked, Delete pressed, then Ctrl+Z.
#include <QtGui/QAccessible>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QListView>
#include <QtWidgets/QMenu>

#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"

#include "Tarvello/App/MainView/CompletedTaskSelectionLogic.h"
#include "UI/JobListFixture.h"
#include "support/QtTestApplication.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::JobListFixture;
using Names = std::vector<std::string>;
using NameSet = std::set<std::string>;
using namespace std::chrono_literals;

// Exercises the selection of finished jobs from its bare rules up to the real main window. This
// first test feeds plain integers to the move, reconcile and drag rules, and the next one counts
// the signals of the selection object. The JobList tests hand jobs to the manager, act on the view
// by calls, keys, mouse or accessible actions, and read back list entries, selection, manager
// order and notes. Steps inside one test build on each other, so their order matters. The
// JobListKeys tests build a main window in an inner scope, copy the results out, and compare them
// after the window is destroyed and pending deletions are flushed.
TEST(CompletedTaskSelectionRules, ShiftStepsReconcileAndDrags) {
    const std::vector<int> order{1, 2, 3, 4, 5};
    using CompletedTaskSelectionLogic::Outcome;
    // A step of -1 goes up the order and 1 goes down. The anchor is the fixed end of a range and
    // the lead the end that moves; either may be absent or hold an id that the order does not
    // contain.
    struct Move {
        const char* what;
        int step;
        std::optional<int> anchor, lead;
        Outcome<int> expected;
    };
    // An outcome reads selection, anchor, lead. With anchor 2 and lead 3, a step of 1 moves the
    // lead to 4 and selects the closed range 2 to 4. With anchor and lead both on 2, a step of -1
    // moves the lead to 1 and selects 1 and 2, so the range flips over the anchor. At either end
    // the lead stays where it is: anchor 4 with lead 5 and a step of 1 gives 4 and 5 again.
    const std::vector<Move> moves{
        {"no anchor, up: the last", -1, std::nullopt, std::nullopt, {{5}, 5, 5}},
        {"no anchor, down: the first", 1, std::nullopt, std::nullopt, {{1}, 1, 1}},
        {"an anchor no longer listed acts as none", 1, 9, 9, {{1}, 1, 1}},
        {"from the anchor without a lead", 1, 2, std::nullopt, {{2, 3}, 2, 3}},
        {"a lead not listed starts from the anchor", -1, 2, 9, {{1, 2}, 2, 1}},
        {"grows the range", 1, 2, 3, {{2, 3, 4}, 2, 4}},
        {"shrinks back towards the anchor", -1, 2, 4, {{2, 3}, 2, 3}},
        {"passes the anchor upward", -1, 2, 2, {{1, 2}, 2, 1}},
        {"clamps at the last", 1, 4, 5, {{4, 5}, 4, 5}},
        {"clamps at the first", -1, 1, 1, {{1}, 1, 1}},
    };
    for (const auto& m : moves)
        EXPECT_EQ(CompletedTaskSelectionLogic::move(m.step, m.anchor, m.lead, order), m.expected) << m.what;

    // The ids that are still selectable are not part of a case. They are passed in the calls
    // below, where the second call leaves out 2 and the other two use a set without 7.
    struct Reconcile {
        const char* what;
        std::set<int> selection;
        std::optional<int> anchor, lead;
        Outcome<int> expected;
    };
    // In the second case 2 is gone, so {1, 2} shrinks to {1} and the lead falls back to the
    // surviving anchor 1. In the third case 7 was both anchor and lead: both end empty although 2
    // stays selected, since no other id is promoted to anchor.
    const std::vector<Reconcile> reconciles{
        {"all kept", {1, 2}, 1, 2, {{1, 2}, 1, 2}},
        {"the lead left: the anchor leads", {1, 2}, 1, 2 /* 2 gone below */, {{1}, 1, 1}},
        {"anchor and lead left: neither", {2, 7}, 7, 7, {{2}, std::nullopt, std::nullopt}},
    };
    const std::set<int> selectable{1, 3, 4, 5, 2};
    EXPECT_EQ(CompletedTaskSelectionLogic::reconcile(reconciles[0].selection, reconciles[0].anchor, reconciles[0].lead,
                                                     selectable),
              reconciles[0].expected);
    EXPECT_EQ(CompletedTaskSelectionLogic::reconcile(reconciles[1].selection, reconciles[1].anchor, reconciles[1].lead,
                                                     std::set<int>{1, 3}),
              reconciles[1].expected);
    EXPECT_EQ(CompletedTaskSelectionLogic::reconcile(reconciles[2].selection, reconciles[2].anchor, reconciles[2].lead,
                                                     selectable),
              reconciles[2].expected);

    // The row being dragged decides. 3 lies outside {1, 5} and goes alone, while 5 belongs to the
    // selection and takes 1 and 3 along.
    EXPECT_EQ(CompletedTaskSelectionLogic::draggedIDs(3, {1, 5}, order), std::vector<int>{3}) << "an unselected row alone";
    EXPECT_EQ(CompletedTaskSelectionLogic::draggedIDs(5, {5, 1, 3}, order), (std::vector<int>{1, 3, 5}))
        << "the selection in list order";
}

// The first selectOnly sets ids, anchor and lead, which gives one signal each. The second call and
// the apply carry the same values and must stay silent, so the counts remain at 1. The focus flag
// starts out false, so writing false gives no signal either.
TEST(CompletedTaskSelectionObject, EqualWritesNotifyNobody) {
    testing::uiApplication();
    CompletedTaskSelection selection;
    QSignalSpy ids(&selection, &CompletedTaskSelection::jobIDsChanged);
    QSignalSpy anchor(&selection, &CompletedTaskSelection::anchorIDChanged);
    QSignalSpy lead(&selection, &CompletedTaskSelection::leadIDChanged);
    QSignalSpy focus(&selection, &CompletedTaskSelection::hasKeyboardFocusChanged);
    selection.selectOnly("a");
    selection.selectOnly("a");
    selection.apply({{"a"}, "a", "a"});
    selection.setHasKeyboardFocus(false);
    EXPECT_EQ(ids.count(), 1);
    EXPECT_EQ(anchor.count(), 1);
    EXPECT_EQ(lead.count(), 1);
    EXPECT_EQ(focus.count(), 0);
    // Setting the anchor does not touch the ids, which still hold just "a". The anchor is now "b",
    // and selectedAnchorID gives nothing for an anchor that is not among the ids.
    selection.setAnchorID("b");
    EXPECT_EQ(selection.selectedAnchorID(), std::nullopt) << "an anchor outside the selection is not selected";
    // Selecting nothing is how the selection is emptied: ids, anchor and lead go together, so no
    // stale anchor is left for the next Shift step.
    selection.selectOnly(std::nullopt);
    EXPECT_TRUE(selection.jobIDs().empty());
    EXPECT_FALSE(selection.anchorID() || selection.leadID());
}

using JobList = JobListFixture;

// entries() gives the rows from top to bottom, with the headers in brackets; a section without
// jobs has no header. Running jobs come before waiting ones, which keep the manager's order: w1,
// r, w2 is listed as r, w1, w2. The second argument of done sets the finish time, and a higher one
// stands further up.
TEST_F(JobList, SectionsOrderRunningFirstAndNewestFinishedFirst) {
    struct Case {
        const char* what;
        std::vector<JobPtr> jobs;
        Names expected;
    };
    // In the tie case "first" and "second" both finished at 5, and "second" comes later in the
    // manager, so it is listed above. "old" at 1 follows, and the job without a date closes the
    // list, wherever it stood in the manager.
    const std::vector<Case> cases{
        {"nothing", {}, {}},
        {"only active: no completed header",
         {job("wait", JobState::waiting()), job("run", JobState::running(0.5))},
         {"[active]", "run", "wait"}},
        {"only completed", {done("a", 1), job("b", JobState::failed("no"), 2)}, {"[completed]", "b", "a"}},
        {"a tie: the later in the manager first; no date last",
         {done("undated", 0), done("first", 5), job("second", JobState::cancelled(), 5), done("old", 1)},
         {"[completed]", "second", "first", "old", "undated"}},
        {"both sections",
         {job("w1", JobState::waiting()), done("d", 3), job("r", JobState::running(0.1)), job("w2", JobState::waiting())},
         {"[active]", "r", "w1", "w2", "[completed]", "d"}},
    };
    for (const auto& c : cases) {
        // The size is tested first, so the empty case does not reach jobs[0]. Only the tie case
        // has both four jobs and this name in front, and its first job loses its finish date here,
        // before the manager sees it.
        if (c.jobs.size() == 4 && c.jobs[0]->displayName() == "undated") c.jobs[0]->setFinishedAt(std::nullopt);
        manager().setJobs(c.jobs);
        EXPECT_EQ(entries(), c.expected) << c.what;
        const bool empty = c.jobs.empty();
        EXPECT_EQ(view->emptyState()->isVisible(), empty) << c.what;
        EXPECT_EQ(view->list()->isVisible(), !empty) << c.what;
        EXPECT_FALSE(view->progressLine()->isVisible()) << c.what;
    }
}

// A progress change within the running state leaves the rows alone, while a change to done moves
// the job to the other section. The finish date is written after the state, so the list has to
// place the row by a date that arrives second: 9 puts r above old at 1. As r was the last active
// job, the active header goes with it.
TEST_F(JobList, AJobThatFinishesMovesToTheTopOfTheCompletedSection) {
    auto running = job("r", JobState::running(0.2));
    manager().setJobs({done("old", 1), running});
    running->setState(JobState::running(0.6));
    EXPECT_EQ(entries(), (Names{"[active]", "r", "[completed]", "old"})) << "a tick keeps the list";
    running->setState(JobState::done());
    running->setFinishedAt(at(9));
    EXPECT_EQ(entries(), (Names{"[completed]", "r", "old"}));
}

// A job that finishes while the pointer is over the list moves no row: the
// cancel button aimed at a waiting job cancels that job, not the one that
// would have moved up under the pointer. The order follows when it leaves.
TEST_F(JobList, RowsStayInPlaceUnderThePointerSoCancelHitsTheJobAimedAt) {
    auto running = job("r", JobState::running(0.5));
    auto stereo = job("stereo", JobState::waiting()), me = job("m&e", JobState::waiting());
    manager().setJobs({running, stereo, me});
    ASSERT_EQ(entries(), (Names{"[active]", "r", "stereo", "m&e"}));
    JobEntryList* list = view->list();
    // Centre of the cancel button of the named job, in viewport coordinates. visualRect gives the
    // row's rectangle and the delegate lays the button out inside it. It is computed afresh on
    // each call, so a row that moved would give another point.
    const auto cancelOf = [&](const std::string& name) {
        const int row = view->model().rowOf(named(name)->id());
        const auto* entry = view->model().entry(row);
        return view->delegate().geometry(*entry, list->visualRect(view->model().index(row))).cancel.center();
    };
    const QPoint aimedAtMe = cancelOf("m&e");
    // A synthetic enter event tells the list that the pointer is over it, with no real pointer
    // involved. The rows hold still from here until the leave event below.
    QEnterEvent enter{QPointF(aimedAtMe), QPointF(aimedAtMe), QPointF(list->viewport()->mapToGlobal(aimedAtMe))};
    QApplication::sendEvent(list, &enter);

    running->setState(JobState::done());
    running->setFinishedAt(at(9));
    EXPECT_EQ(entries(), (Names{"[active]", "r", "stereo", "m&e"})) << "a row moved under the pointer";
    EXPECT_EQ(cancelOf("m&e"), aimedAtMe);
    // The click uses the point measured before r finished. It reaches m&e only if the done job r
    // still occupies its old row.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, aimedAtMe);
    EXPECT_EQ(me->state(), JobState::cancelled());
    EXPECT_EQ(stereo->state(), JobState::waiting()) << "the neighbouring job was cancelled";

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(list, &leave);
    // With r finished and m&e cancelled, both now belong under the completed header: two headers
    // and three jobs make 5 entries. The order of those two is left open, so just the first three
    // entries are compared.
    const Names released = entries();
    ASSERT_EQ(released.size(), 5u);
    EXPECT_EQ((Names{released[0], released[1], released[2]}), (Names{"[active]", "stereo", "[completed]"}));
    // Jobs added or removed show at once, pointer or not.
    QApplication::sendEvent(list, &enter);
    // The hold applies to reordering, not to membership. The pointer is inside again, yet leaving
    // m&e out of the new job list takes its row away at once.
    manager().setJobs({running, stereo});
    EXPECT_EQ(entries(), (Names{"[active]", "stereo", "[completed]", "r"}));
}

// The failed job takes a row but no place among the preview's items. d is therefore the fifth job
// row while its preview index is 3, counted over a, b, c, d, e.
TEST_F(JobList, ClicksSelectLikeFilesAndThePreviewFollowsTheAnchor) {
    manager().setJobs({done("e", 1), done("d", 2), job("failed", JobState::failed("x"), 3), done("c", 4), done("b", 5),
                       done("a", 6)});
    ASSERT_EQ(entries(), (Names{"[completed]", "a", "b", "c", "failed", "d", "e"}));
    const auto click = [&](const char* name, Qt::KeyboardModifiers modifiers = {}) {
        view->handleRowClick(named(name), modifiers);
    };
    // The steps run one after another on the same view. Each starts from the selection, anchor and
    // lead the previous one left, so they cannot be reordered or dropped singly.
    struct Step {
        const char* what;
        const char* clicked;
        Qt::KeyboardModifiers modifiers;
        NameSet selection;
        std::optional<std::string> anchor, lead;
        std::optional<std::int64_t> previewIndex;  // into a, b, c, d, e
    };
    // Control on d adds it and makes it the anchor. Shift on e replaces the selection with the
    // range d to e, so b drops out. Shift on b turns the range round the same anchor and passes
    // over the failed row, giving b, c, d. Shift with Control on a adds the range a to d. Control
    // on d then takes the anchor itself out, which leaves a, b, c selected without anchor or lead,
    // so the next Shift click has nothing to extend from.
    const std::vector<Step> steps{
        {"plain", "b", {}, {"b"}, "b", "b", 1},
        {"Control adds", "d", Qt::ControlModifier, {"b", "d"}, "d", "d", 3},
        {"Shift below the anchor: the closed range", "e", Qt::ShiftModifier, {"d", "e"}, "d", "e", 3},
        {"Shift above: the range the other way", "b", Qt::ShiftModifier, {"b", "c", "d"}, "d", "b", 3},
        {"Shift-Control adds the range", "a", Qt::ShiftModifier | Qt::ControlModifier, {"a", "b", "c", "d"}, "d", "a", 3},
        {"Control on the anchor: neither anchor nor lead", "d", Qt::ControlModifier, {"a", "b", "c"}, std::nullopt,
         std::nullopt, std::nullopt},
        {"then Shift acts like a plain click", "c", Qt::ShiftModifier, {"c"}, "c", "c", 2},
        {"a failed row selects nothing", "failed", {}, {"c"}, "c", "c", 2},
    };
    for (const auto& s : steps) {
        click(s.clicked, s.modifiers);
        EXPECT_EQ(selectedNames(), s.selection) << s.what;
        EXPECT_EQ(nameOf(view->selection().anchorID()), s.anchor) << s.what;
        EXPECT_EQ(nameOf(view->selection().leadID()), s.lead) << s.what;
        // The preview stays with the anchor and not with the row clicked last. When Shift moves
        // the lead to b or a, the index remains 3, which is d.
        EXPECT_EQ(view->quickLookController().selectedIndex(), s.previewIndex) << s.what;
        EXPECT_EQ(view->quickLookController().items().size(), 5u) << s.what;
    }
    EXPECT_TRUE(view->dragURLs(named("failed")).empty()) << "a failed row drags nothing";
}

TEST_F(JobList, ArrowsMoveAndShiftArrowsGrowAndShrink) {
    manager().setJobs({done("c", 1), done("b", 2), done("a", 3)});
    struct Step {
        const char* what;
        int step;
        bool extend;
        NameSet selection;
        std::optional<std::string> lead;
    };
    const std::vector<Step> fromNothingUp{{"up with nothing: the last", -1, false, {"c"}, "c"}};
    // Up with nothing selected begins at the bottom. c finished first and is therefore the last
    // row.
    view->moveSelection(-1, false);
    EXPECT_EQ(selectedNames(), NameSet{"c"});
    // The selection is emptied again so that the first step below also starts from nothing, this
    // time downward.
    view->selection().selectOnly(std::nullopt);
    // After the two plain steps b is both anchor and lead. Extending down gives b and c, extending
    // up shrinks to b, and once more up crosses the anchor to a and b with the lead on a. The
    // plain step down then starts from the lead a, not from the anchor, and lands on b.
    const std::vector<Step> steps{
        {"down with nothing: the first", 1, false, {"a"}, "a"},
        {"down", 1, false, {"b"}, "b"},
        {"shift-down grows", 1, true, {"b", "c"}, "c"},
        {"shift-down at the end stays", 1, true, {"b", "c"}, "c"},
        {"shift-up shrinks", -1, true, {"b"}, "b"},
        {"shift-up past the anchor grows upward", -1, true, {"a", "b"}, "a"},
        {"down from the lead", 1, false, {"b"}, "b"},
        {"down", 1, false, {"c"}, "c"},
        {"down on the last stays", 1, false, {"c"}, "c"},
    };
    for (const auto& s : steps) {
        // The request number must rise by one on every step, even when the lead stays put at the
        // end of the list. A comparison of the target id alone would miss such a repeated request
        // to reveal the same row.
        const auto before = view->revealRequestID();
        view->moveSelection(s.step, s.extend);
        EXPECT_EQ(selectedNames(), s.selection) << s.what;
        EXPECT_EQ(nameOf(view->selection().leadID()), s.lead) << s.what;
        EXPECT_EQ(nameOf(view->revealTargetID()), s.lead) << s.what;
        EXPECT_EQ(view->revealRequestID(), before + 1) << s.what;
        EXPECT_TRUE(view->keyboardFocusRingVisible()) << s.what;
    }
    view->handleRowClick(named("a"), {});
    EXPECT_FALSE(view->keyboardFocusRingVisible()) << "a click hides the ring";
}

// The rows stand as a, b, c, x. Removing b selects c, the next finished row below. Removing c
// selects b, because the failed x below it cannot be selected and the search turns upward.
// Removing a selects b again.
TEST_F(JobList, RemovingTheAnchorSelectsTheRowThatTakesItsPlaceAndUndoRestoresIt) {
    manager().setJobs({done("c", 1), done("b", 2), done("a", 3), job("x", JobState::failed("x"), 0)});
    const Names before = jobNames();
    struct Case {
        const char* removed;
        std::optional<std::string> selectedAfter;
    };
    for (const Case& c : {Case{"b", "c"}, Case{"c", "b"}, Case{"a", "b"}}) {
        manager().setJobs(manager().jobs());
        // The click makes the row the anchor first. Removing a row outside the selection would
        // leave the selection as it is, so the case would check nothing.
        view->handleRowClick(named(c.removed), {});
        view->removeFromList(named(c.removed));
        EXPECT_EQ(nameOf(view->selection().anchorID()), c.selectedAfter) << c.removed;
        // jobNames gives the manager's order c, b, a, x, which differs from the order of the rows.
        // Undo has to put the job back at its old position there and not at the end.
        state->undo();
        EXPECT_EQ(jobNames(), before) << "undo puts " << c.removed << " back where it stood";
    }
    // Just a failed job is left once "only" goes. It cannot take the selection, so the ids and the
    // anchor both end empty.
    manager().setJobs({done("only", 1), job("x", JobState::failed("x"), 0)});
    view->handleRowClick(named("only"), {});
    view->removeFromList(named("only"));
    EXPECT_TRUE(view->selection().jobIDs().empty());
    EXPECT_EQ(view->selection().anchorID(), std::nullopt);
    // An active job is cancelled, never removed.
    auto running = job("run", JobState::running(0.3));
    manager().setJobs({running});
    view->removeJob(running);
    EXPECT_EQ(jobNames(), Names{"run"});
}

// The manager holds e, d, w, c, b, a, while the completed rows read a, b, c, d, e. A range from b
// to d is therefore contiguous on screen but scattered in the manager, with the waiting w in
// between, and undo has to return each job to its own position.
TEST_F(JobList, DeletingThreeSelectedJobsIsOneStepThatUndoRestoresInOrder) {
    manager().setJobs({done("e", 1), done("d", 2), job("w", JobState::waiting()), done("c", 3), done("b", 4),
                       done("a", 5)});
    const Names before = jobNames();
    view->handleRowClick(named("b"), {});
    view->handleRowClick(named("d"), Qt::ShiftModifier);
    ASSERT_EQ(selectedNames(), (NameSet{"b", "c", "d"}));

    // Without the keyboard the delete command is not the list's.
    view->keyboardFocusChanged(false);
    // The handler answers false when the list does not hold the keyboard, which leaves the delete
    // command to others. The three jobs stay, although they are still selected.
    EXPECT_FALSE(state->completedTaskDeleteHandler());
    EXPECT_EQ(jobNames(), before);

    view->keyboardFocusChanged(true);
    // The command goes through the app state and not straight to the view, so this covers the
    // routing as well. Taking b, c and d out of e, d, w, c, b, a leaves e, w, a.
    state->deleteCommand();
    EXPECT_EQ(jobNames(), (Names{"e", "w", "a"}));
    EXPECT_EQ(selectedNames(), NameSet{"e"}) << "the first remaining row after the removed ones";
    state->undo();
    EXPECT_EQ(jobNames(), before);

    // The menu's removal on an unselected row removes that row alone.
    view->handleRowClick(named("a"), {});
    view->handleRowClick(named("b"), Qt::ControlModifier);
    view->removeFromList(named("e"));
    EXPECT_EQ(jobNames(), (Names{"d", "w", "c", "b", "a"}));
    EXPECT_EQ(selectedNames(), (NameSet{"a", "b"}));
}

TEST_F(JobList, JobsLeavingByClearOrUndoLeaveTheSelection) {
    manager().setJobs({done("b", 1), done("a", 2), job("r", JobState::running(0.1))});
    // a is the newer job and stands above b. The click makes it the anchor, and the Shift click
    // then makes b the lead.
    view->handleRowClick(named("a"), {});
    view->handleRowClick(named("b"), Qt::ShiftModifier);
    // The lead goes: the anchor becomes current.
    manager().remove(named("b"));
    EXPECT_EQ(selectedNames(), NameSet{"a"});
    EXPECT_EQ(nameOf(view->selection().leadID()), "a");
    EXPECT_EQ(view->quickLookController().selectedIndex(), 0);
    // Clearing takes the finished job a and keeps the running r. The selection and the preview's
    // items have to follow, or both would still point at a job the manager no longer holds.
    view->clearFinished();
    EXPECT_EQ(jobNames(), Names{"r"});
    EXPECT_TRUE(view->selection().jobIDs().empty());
    EXPECT_TRUE(view->quickLookController().items().empty());
    state->undo();
    EXPECT_EQ(entries(), (Names{"[active]", "r", "[completed]", "a"})) << "b left outside the history";
}

// The completed header's Export and Clear are buttons a screen reader names
// and presses and Tab reaches, standing where the row draws them.
TEST_F(JobList, TheCompletedHeaderButtonsAreRealControls) {
    manager().setJobs({done("b", 1), done("a", 2)});
    auto* entries = view->findChild<QListView*>(QStringLiteral("jobList.entries"));
    ASSERT_TRUE(entries);
    QAbstractButton* exportButton = nullptr;
    QAbstractButton* clearButton = nullptr;
    // The buttons are looked up again in each round of the wait, since they need not exist or be
    // shown yet when setJobs returns. The pointers are used below only after this wait has
    // succeeded.
    ASSERT_TRUE(testing::spinUntil([&] {
        exportButton = view->findChild<QAbstractButton*>(QStringLiteral("jobList.export"));
        clearButton = view->findChild<QAbstractButton*>(QStringLiteral("jobList.clear"));
        return exportButton && clearButton && exportButton->isVisible() && clearButton->isVisible();
    }, 5s));
    std::optional<JobRowGeometry> header;
    // The header is found by its kind, because its row number depends on the active section above
    // it. With no active job it is row 0 here.
    for (int row = 0; row < static_cast<int>(view->model().entries().size()); ++row)
        if (view->model().entries()[row].kind == JobListModel::Entry::Kind::completedHeader)
            header = view->delegate().geometry(view->model().entries()[row], entries->visualRect(entries->model()->index(row, 0)));
    ASSERT_TRUE(header);
    // The expected rectangles come from the delegate, the same source that lays out the row. If
    // the two drifted apart, a click on the drawn button would miss the real one.
    EXPECT_EQ(exportButton->geometry(), header->exportButton);
    EXPECT_EQ(clearButton->geometry(), header->clearButton);
    struct Named { QAbstractButton* button; const char* key; };
    for (const Named& each : {Named{exportButton, "export.jobs.button.help"}, Named{clearButton, "action.clearCompleted.a11y"}}) {
        SCOPED_TRACE(each.key);
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(each.button);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->role(), QAccessible::Button);
        EXPECT_EQ(face->text(QAccessible::Name).toStdString(), localized(each.key));
        EXPECT_TRUE(face->actionInterface() &&
                    face->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        // The mask lets stronger policies pass: Qt's StrongFocus is 11 and contains the TabFocus
        // bit 1, so 11 & 1 is still TabFocus.
        EXPECT_EQ(each.button->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    }
    QAccessible::queryAccessibleInterface(clearButton)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // A press is an animated click: it lands a moment later.
    EXPECT_TRUE(testing::spinUntil([&] { return jobNames().empty(); }, 5s)) << "the press cleared the finished jobs";
    EXPECT_TRUE(testing::spinUntil([&] { return !clearButton->isVisible() && !exportButton->isVisible(); }, 5s))
        << "no button stays where no header is";
}

// The entry of the list's accessible named `name`.
QAccessibleInterface* entryNamed(QAccessibleInterface* list, const std::string& name) {
    // The first child with that name wins, and null children are passed over. Headers are children
    // too and are found by their section title. A null result means that no such row is listed,
    // which a test below relies on after a removal.
    for (int i = 0; i < list->childCount(); ++i)
        if (QAccessibleInterface* each = list->child(i); each && each->text(QAccessible::Name).toStdString() == name)
            return each;
    return nullptr;
}

// Names in child order. A null child is left out, so it shows up as a list that is too short when
// compared with the expected names.
QStringList childNames(QAccessibleInterface* face) {
    QStringList names;
    for (int i = 0; i < face->childCount(); ++i)
        if (QAccessibleInterface* each = face->child(i)) names << each->text(QAccessible::Name);
    return names;
}

QString titleText(const char* key) { return QString::fromStdString(localized(key)); }

// Each row is a list item of the list's accessible, named by its job, read
// with its detail, offering its menu's items; a failed job's Retry and a
// waiting job's Cancel are buttons of their rows that a press works.
TEST_F(JobList, RowsAreListItemsWithTheirMenusItemsAndTheirCancelOrRetry) {
    testing::TempDir dir;
    // The output really exists on disk. If it were found missing, the row of a would also offer to
    // recreate it, and the list of actions expected below would not match.
    testing::writeSineWav(dir / "a.wav", 8000, 1, 800, -12, 440);
    view->resize(640, 600);
    manager().setJobs({job("w", JobState::waiting()), job("broken", JobState::failed("disk full"), 1),
                       done("a", 2, dir / "a.wav")});
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view->list());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role(), QAccessible::List);
    // Headers count as children as well: two headers and three jobs give 5.
    ASSERT_EQ(list->childCount(), static_cast<int>(view->model().entries().size()));
    // Both directions have to agree. A screen reader walks down by child and back up by parent and
    // indexOfChild, and would lose its place if they differed.
    for (int i = 0; i < list->childCount(); ++i) {
        EXPECT_EQ(list->indexOfChild(list->child(i)), i);
        EXPECT_EQ(list->child(i)->parent(), list);
    }

    QAccessibleInterface* header = entryNamed(list, localized("jobs.section.completed"));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->role(), QAccessible::Heading);
    // The header's two buttons may join it some time after the jobs are set, so their number is
    // waited for before their names are read.
    ASSERT_TRUE(testing::spinUntil([&] { return header->childCount() == 2; }, 5s));
    EXPECT_EQ(childNames(header), (QStringList{titleText("export.jobs.button.help"), titleText("action.clearCompleted.a11y")}));

    // actions holds the titles of the menu's items, and buttons the names of the controls inside
    // the row. A finished job has menu items but no button.
    struct Row {
        const char* name;
        QStringList actions;
        QStringList buttons;
    };
    for (const Row& row : {Row{"w", {titleText("action.cancel")}, {titleText("action.cancel")}},
                           Row{"broken", {titleText("task.retry"), titleText("task.removeFromList")}, {titleText("task.retry")}},
                           Row{"a", {titleText("status.showInFinder"), titleText("task.removeFromList")}, {}}}) {
        SCOPED_TRACE(row.name);
        QAccessibleInterface* face = entryNamed(list, row.name);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->role(), QAccessible::ListItem);
        EXPECT_EQ(face->parent(), list);
        EXPECT_FALSE(face->state().invisible);
        ASSERT_TRUE(face->actionInterface());
        // Qt's own action for showing the menu comes first, followed by the menu's items in menu
        // order. A change to the menu therefore changes this list too.
        EXPECT_EQ(face->actionInterface()->actionNames(),
                  QStringList{QAccessibleActionInterface::showMenuAction()} + row.actions);
        EXPECT_EQ(childNames(face), row.buttons);
        for (int i = 0; i < face->childCount(); ++i) {
            EXPECT_EQ(face->child(i)->role(), QAccessible::Button);
            EXPECT_EQ(face->child(i)->parent(), face);
            EXPECT_TRUE(face->child(i)->actionInterface() &&
                        face->child(i)->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        }
    }
    EXPECT_EQ(entryNamed(list, "broken")->text(QAccessible::Description).toStdString(),
              localized("status.failed") + ": disk full");
    EXPECT_TRUE(entryNamed(list, "a")->state().selectable);
    EXPECT_FALSE(entryNamed(list, "broken")->state().selectable);

    // Each action looks its row up by name again instead of keeping the interface, because child
    // indexes shift when rows move. The row has a single button, so child 0 is Retry here and
    // Cancel for the waiting job below.
    entryNamed(list, "broken")->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Its source is gone: the retry says so.
    EXPECT_TRUE(testing::spinUntil([&] { return state->notice().has_value(); }, 10s)) << "Retry did not retry";
    EXPECT_EQ(state->notice().value_or(QString()).toStdString(), localizedFormat("error.sourceMissing", {"broken.wav"}));
    entryNamed(list, "w")->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(named("w")->state().kind, JobState::Case::cancelled);
    // A cancelled job's row now offers Retry in the place of Cancel.
    EXPECT_EQ(childNames(entryNamed(list, "w")), QStringList{titleText("task.retry")});
    // Menu items are addressed by their translated title, not by a key. The removal takes a out of
    // the manager and out of the accessible tree alike.
    entryNamed(list, "a")->actionInterface()->doAction(titleText("task.removeFromList"));
    EXPECT_EQ(jobNames(), (Names{"w", "broken"}));
    EXPECT_EQ(entryNamed(list, "a"), nullptr);
    EXPECT_EQ(list->childCount(), static_cast<int>(view->model().entries().size()));
}

// The row menu is a real menu, a child of the list's accessible while it is
// open, with the row's items; the menu key and Shift+F10 open it on the row
// with the keyboard focus.
TEST_F(JobList, TheRowMenuIsReadWhileOpenAndTheKeyboardOpensIt) {
    manager().setJobs({done("b", 1), done("a", 2)});
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view->list());
    ASSERT_TRUE(list);
    // One header and two jobs make 3 children. The open menu then follows the rows as child number
    // 3 and raises the count to 4.
    const int entries = list->childCount();
    const auto openMenu = [&]() -> QMenu* {
        // A closed menu lingers until its deletion comes round.
        for (QMenu* menu : view->list()->findChildren<QMenu*>(QStringLiteral("jobList.rowMenu")))
            if (menu->isVisible()) return menu;
        return static_cast<QMenu*>(nullptr);
    };
    // Waits until the menu is hidden and has also left the list's accessible. Otherwise a
    // lingering menu would spoil the next count. If no menu is open, this just waits for the
    // children to match the entries.
    const auto closeMenu = [&] {
        if (QMenu* menu = openMenu()) menu->close();
        EXPECT_TRUE(testing::spinUntil([&] { return !openMenu() && list->childCount() == static_cast<int>(view->model().entries().size()); }, 5s));
    };

    entryNamed(list, "b")->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    ASSERT_TRUE(testing::spinUntil([&] { return openMenu() != nullptr; }, 5s));
    ASSERT_EQ(list->childCount(), entries + 1);
    QAccessibleInterface* menu = list->child(entries);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->object(), openMenu());
    EXPECT_EQ(menu->role(), QAccessible::PopupMenu);
    EXPECT_EQ(list->indexOfChild(menu), entries);
    EXPECT_EQ(childNames(menu), (QStringList{titleText("status.showInFinder"), titleText("task.removeFromList")}));
    // While the menu is open, it holds the focus for a screen reader, not the row it belongs to.
    EXPECT_EQ(list->focusChild(), menu);
    closeMenu();

    // The keyboard on the rows: the first finished row takes the focus.
    ASSERT_TRUE(testing::becomesActive(view.get()));
    ASSERT_TRUE(view->responder()->becomeFirstResponder());
    ASSERT_TRUE(testing::spinUntil([&] { return view->responder()->hasFocus(); }, 5s));
    QTest::keyClick(view->responder(), Qt::Key_Down);
    // The lead is preferred, with the selected anchor as the fallback. The Down key must have set
    // one of them, since the result is dereferenced without a check.
    const std::string focused = *nameOf(view->selection().leadID() ? view->selection().leadID()
                                                                   : view->selection().selectedAnchorID());
    EXPECT_TRUE(entryNamed(list, focused)->state().focused);
    QTest::keyClick(view->responder(), Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_TRUE(testing::spinUntil([&] { return openMenu() != nullptr; }, 5s)) << "Shift+F10 opened no menu";
    // Its item removes the focused row's job.
    if (QMenu* shown = openMenu()) {
        QAction* remove = shown->findChild<QAction*>(QStringLiteral("task.removeFromList"));
        ASSERT_TRUE(remove);
        remove->trigger();
        EXPECT_EQ(jobNames().size(), 1u);
        // The job that vanished has to be the one whose row was focused. The count above would
        // also be 1 if the menu had belonged to the other row.
        EXPECT_FALSE(named(focused)) << "the menu was not the focused row's";
    }
    closeMenu();
    // The Keyboard reason tells this event apart from a right click. The menu belongs to the
    // focused row, so the point (1, 1) does not choose one.
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(1, 1), view->responder()->mapToGlobal(QPoint(1, 1)));
    QCoreApplication::sendEvent(view->responder(), &menuKey);
    EXPECT_TRUE(testing::spinUntil([&] { return openMenu() != nullptr; }, 5s)) << "the menu key opened no menu";
    closeMenu();
}

// Every row takes the keyboard, not only the finished ones the selection
// holds: the arrows walk a running, a finished, a failed and a cancelled
// job's rows, the row a screen reader reads as focused with them; the menu key opens
// each row's own menu, and a failed or cancelled row's Retry is pressed by
// keys alone (from its menu, and by Return), while Return on a running row
// cancels nothing.
TEST_F(JobList, TheKeyboardWalksEveryRowItsMenuAndItsRetry) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "fin.wav", 8000, 1, 800, -12, 440);
    view->resize(640, 600);
    // A failed job alone is enough for the list to join the Tab order.
    manager().setJobs({job("broken", JobState::failed("disk full"), 2)});
    EXPECT_TRUE(view->responder()->focusPolicy() & Qt::TabFocus);
    // The jobs go in as the reverse of the expected rows, so the order seen comes from state and
    // finish time: run first, then 3, 2, 1. The job "broken" is the same object as before, fetched
    // by name before setJobs replaces the list.
    manager().setJobs({job("stopped", JobState::cancelled(), 1), named("broken"), done("fin", 3, dir / "fin.wav"),
                       job("run", JobState::running(0.5))});
    ASSERT_EQ(entries(), (Names{"[active]", "run", "[completed]", "fin", "broken", "stopped"}));
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view->list());
    ASSERT_TRUE(list);
    const auto openMenu = [&]() -> QMenu* {
        for (QMenu* menu : view->list()->findChildren<QMenu*>(QStringLiteral("jobList.rowMenu")))
            if (menu->isVisible()) return menu;
        return static_cast<QMenu*>(nullptr);
    };
    // Items are compared by object name, which does not depend on the language, and separators are
    // skipped.
    const auto menuKeys = [](QMenu* menu) {
        Names keys;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) keys.push_back(action->objectName().toStdString());
        return keys;
    };
    // Collects all rows that report the focus. Comparing the result with a single name also fails
    // when a second row still claims it.
    const auto focusedRows = [&] {
        Names focused;
        for (const std::string name : {"run", "fin", "broken", "stopped"})
            if (QAccessibleInterface* face = entryNamed(list, name); face && face->state().focused) focused.push_back(name);
        return focused;
    };

    ASSERT_TRUE(testing::becomesActive(view.get()));
    ASSERT_TRUE(view->responder()->becomeFirstResponder());
    ASSERT_TRUE(testing::spinUntil([&] { return view->responder()->hasFocus(); }, 5s));
    EXPECT_EQ(nameOf(view->keyboardRowID()), "fin") << "the list takes the keyboard on its first finished job";

    struct Step {
        int key;
        std::string row;
        Names menu;
        NameSet selection;
    };
    const Names retryMenu{"task.retry", "task.removeFromList"};
    // The keyboard starts on fin. Up reaches run, and the selection empties because a running job
    // cannot be in it. Down selects fin, and the next Down empties the selection again on broken.
    // The last step presses Down on the bottom row and expects it to stay on stopped.
    for (const Step& step : {Step{Qt::Key_Up, "run", {"action.cancel"}, {}},
                             Step{Qt::Key_Down, "fin", {"status.showInFinder", "task.removeFromList"}, {"fin"}},
                             Step{Qt::Key_Down, "broken", retryMenu, {}},
                             Step{Qt::Key_Down, "stopped", retryMenu, {}},
                             Step{Qt::Key_Down, "stopped", retryMenu, {}}}) {
        SCOPED_TRACE(step.row);
        QTest::keyClick(view->responder(), Qt::Key(step.key));
        EXPECT_EQ(nameOf(view->keyboardRowID()), step.row);
        EXPECT_EQ(focusedRows(), Names{step.row}) << "the reader's focused row";
        EXPECT_EQ(selectedNames(), step.selection) << "the selection holds finished jobs only";
        QTest::keyClick(view->responder(), Qt::Key_F10, Qt::ShiftModifier);
        ASSERT_TRUE(testing::spinUntil([&] { return openMenu() != nullptr; }, 5s)) << "Shift+F10 opened no menu";
        EXPECT_EQ(menuKeys(openMenu()), step.menu) << "not the focused row's menu";
        openMenu()->close();
        // The menu has to be gone and the list has to hold the focus again before the next arrow
        // key is sent.
        ASSERT_TRUE(testing::spinUntil([&] { return !openMenu() && view->responder()->hasFocus(); }, 5s));
    }

    // Return on a running row cancels nothing; on a cancelled row it retries,
    // and from a failed row's menu the keys reach Retry.
    QTest::keyClick(view->responder(), Qt::Key_Up);
    QTest::keyClick(view->responder(), Qt::Key_Up);
    QTest::keyClick(view->responder(), Qt::Key_Up);
    // Three steps up from stopped pass broken and fin and end on run.
    ASSERT_EQ(nameOf(view->keyboardRowID()), "run");
    QTest::keyClick(view->responder(), Qt::Key_Return);
    EXPECT_EQ(named("run")->state().kind, JobState::Case::running);
    // No notice may be up at this point, since a notice is the sign used below to tell that a
    // retry took place.
    EXPECT_FALSE(state->notice().has_value());
    for (int i = 0; i < 3; ++i) QTest::keyClick(view->responder(), Qt::Key_Down);
    ASSERT_EQ(nameOf(view->keyboardRowID()), "stopped");
    QTest::keyClick(view->responder(), Qt::Key_Return);
    // Its source is gone: the retry says so.
    EXPECT_TRUE(testing::spinUntil([&] {
        return state->notice().value_or(QString()).toStdString() == localizedFormat("error.sourceMissing", {"stopped.wav"});
    }, 10s)) << "Return did not retry the cancelled job";
    QTest::keyClick(view->responder(), Qt::Key_Up);
    ASSERT_EQ(nameOf(view->keyboardRowID()), "broken");
    // The menu key reaches the list as a keyboard context menu event.
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(1, 1), view->responder()->mapToGlobal(QPoint(1, 1)));
    QCoreApplication::sendEvent(view->responder(), &menuKey);
    ASSERT_TRUE(testing::spinUntil([&] { return openMenu() != nullptr; }, 5s)) << "the menu key opened no menu";
    // Down highlights the menu's first item, which is Retry in the menu of a failed row, and
    // Return triggers it.
    QTest::keyClick(openMenu(), Qt::Key_Down);
    QTest::keyClick(openMenu(), Qt::Key_Return);
    EXPECT_TRUE(testing::spinUntil([&] {
        // The notice about stopped.wav may still be showing, so waiting for just any notice could
        // succeed at once. The file name tells the two retries apart.
        return state->notice().value_or(QString()).toStdString() == localizedFormat("error.sourceMissing", {"broken.wav"});
    }, 10s)) << "the menu's Retry was not reached by keys";
    ASSERT_TRUE(testing::spinUntil([&] { return !openMenu(); }, 5s));
    // The offscreen platform leaves the menu it closed its active window.
    ASSERT_TRUE(testing::becomesActive(view.get()));
    ASSERT_TRUE(view->responder()->becomeFirstResponder());

    // Delete on a row the selection cannot hold removes that row, and the
    // keyboard goes to the row that takes its place.
    QTest::keyClick(view->responder(), Qt::Key_Down);
    ASSERT_EQ(nameOf(view->keyboardRowID()), "stopped");
    // The selection is empty here, yet the call reports the delete as handled, because it falls
    // back to the row that holds the keyboard. stopped was the last row, so the keyboard moves up
    // to broken.
    EXPECT_TRUE(view->deleteSelectionIfFocused());
    EXPECT_FALSE(named("stopped"));
    EXPECT_EQ(nameOf(view->keyboardRowID()), "broken");
    EXPECT_EQ(focusedRows(), Names{"broken"});
}

TEST_F(JobList, AMissingOutputIsNotedOnceOnTheJobThatMadeIt) {
    testing::TempDir dir;
    fs::create_directories(dir / "Cinema package");
    // A cinema job makes a folder; its planned output name is never written.
    auto cinema = done("cinema", 2, dir / "Cinema.mxf");
    // The path set here takes precedence over the planned one given to done. Preview, dragging and
    // the matching of missing outputs all use it from now on.
    cinema->setProducedURL(dir / "Cinema package");
    auto plain = done("plain", 1, dir / "gone.wav");
    manager().setJobs({plain, cinema});
    view->noteMissingOutput(dir / "gone.wav");
    view->noteMissingOutput(dir / "gone.wav");
    EXPECT_EQ(plain->notes(), std::vector<std::string>{localized("task.outputMissing")});
    // This path matches no job's actual output any more, so the report finds nobody to note it on.
    view->noteMissingOutput(dir / "Cinema.mxf");
    EXPECT_TRUE(cinema->notes().empty()) << "the planned name is not what the job made";

    // The items follow the rows, newest first, so cinema at 2 comes before plain at 1. The missing
    // gone.wav is still listed: the note does not take a job out of the preview.
    EXPECT_EQ(view->quickLookController().items(), (std::vector<fs::path>{dir / "Cinema package", dir / "gone.wav"}));
    view->handleRowClick(cinema, {});
    EXPECT_EQ(view->dragURLs(cinema), std::vector<fs::path>{dir / "Cinema package"});

    // Painting a row starts its check; the present folder never counts as missing.
    view->list()->viewport()->repaint();
    // The answer does not arrive with the paint that asks for it. Each round paints again and
    // reads the model until the absence of gone.wav is established.
    ASSERT_TRUE(testing::spinUntil([&] {
        view->list()->viewport()->repaint();
        return view->model().ausgabeNachweislichWeg(*plain);
    }, std::chrono::seconds(10)));
    EXPECT_FALSE(view->model().ausgabeNachweislichWeg(*cinema));
    const auto keys = [&](const JobPtr& of) {
        Names out;
        for (const auto& action : view->rowActions(of)) out.push_back(action.key);
        return out;
    };
    EXPECT_EQ(keys(cinema), (Names{"status.showInFinder", "task.removeFromList"}));
    // The offer to recreate appears once the output is known to be missing. The two jobs below
    // were not given to the manager, so their actions follow from the job alone.
    EXPECT_EQ(keys(plain), (Names{"status.showInFinder", "task.recreateOutput", "task.removeFromList"}));
    EXPECT_EQ(keys(job("w", JobState::waiting())), Names{"action.cancel"});
    EXPECT_EQ(keys(job("f", JobState::failed("x"), 3)), (Names{"task.retry", "task.removeFromList"}));

    // Show in Finder with its only file gone adds the note once more at most.
    view->showInFinder(plain);
    EXPECT_EQ(plain->notes().size(), 1u);

    // A folder made after the job was listed becomes what the preview shows.
    fs::create_directories(dir / "Made later");
    // The changed path has to reach the preview's items without another setJobs call.
    plain->setProducedURL(dir / "Made later");
    EXPECT_EQ(view->quickLookController().items(), (std::vector<fs::path>{dir / "Cinema package", dir / "Made later"}));
}

TEST_F(JobList, TheScrolledListStaysOnItsEntryWhileJobsComeAndGo) {
    std::vector<JobPtr> jobs{job("r", JobState::running(0.5)), job("broken", JobState::failed("disk full"), 0)};
    // The names run from j100 to j129 with finish times 1 to 30, so the completed section counts
    // downward from j129. j120 finished at 21, with j121 above it and j119 below. broken at 0 is
    // the bottom row.
    for (int i = 0; i < 30; ++i) jobs.push_back(done("j" + std::to_string(100 + i), i + 1));
    manager().setJobs(jobs);
    auto& list = *view->list();
    // Name of the job at the viewport's top edge. The repaint comes first so that pending layout
    // and scrolling are settled before the position is read. A header, or no row at all, gives
    // "-".
    const auto topName = [&] {
        list.viewport()->repaint();
        const JobListModel::Entry* entry = view->model().entry(list.indexAt(QPoint(1, 1)).row());
        return entry && entry->job ? entry->job->displayName() : std::string("-");
    };
    list.scrollTo(view->model().index(view->model().rowOf(named("j120")->id())), QAbstractItemView::PositionAtTop);
    ASSERT_EQ(topName(), "j120");

    // A job finishing above it, and one leaving above it: the list stays on its entry.
    named("r")->setState(JobState::done());
    named("r")->setFinishedAt(at(99));
    // Before the change 12 rows stood above j120: the active header, r, the completed header and
    // j129 to j121. Now there are 11, since the active header is gone and r leads the completed
    // section. Keeping the old scroll offset would therefore show a different row.
    EXPECT_EQ(topName(), "j120");
    manager().remove(named("j125"));
    EXPECT_EQ(topName(), "j120");
    // The entry itself leaves: the next one still listed takes its place.
    manager().remove(named("j120"));
    // The row below moves up, not the one above: j119 is the next older job.
    EXPECT_EQ(topName(), "j119");

    // Assistive technologies read the failure with its reason.
    const QModelIndex failed = view->model().index(view->model().rowOf(named("broken")->id()));
    EXPECT_EQ(failed.data(Qt::AccessibleTextRole).toString(), QStringLiteral("broken"));
    EXPECT_EQ(failed.data(Qt::AccessibleDescriptionRole).toString().toStdString(), localized("status.failed") + ": disk full");
}

// An admission alone already replaces the empty state, although the manager holds no job yet. Once
// jobs exist, the line and the list show together, and the empty state returns only after both the
// admission and the jobs are gone.
TEST_F(JobList, AdmissionsShowThePreparationLineInPlaceOfTheEmptyState) {
    manager().insertAAFAdmission("a", nullptr);
    EXPECT_TRUE(view->progressLine()->isVisible());
    EXPECT_FALSE(view->emptyState()->isVisible());
    manager().setJobs({done("a", 1)});
    EXPECT_TRUE(view->progressLine()->isVisible());
    EXPECT_TRUE(view->list()->isVisible());
    manager().removeAAFAdmission("a");
    manager().setJobs({});
    EXPECT_TRUE(view->emptyState()->isVisible());
    // A negative width is clamped to 0 and not handed on to the layout.
    view->setWorkspaceContentWidth(-20);
    EXPECT_EQ(view->column()->width(), 0);
}

// The real main window in English, with its job list shown.
struct MainWindowJobList {
    // Members are built in the order they are declared and destroyed in reverse. The language is
    // thus set before the app creates its first text, and the override ends after the app is gone.
    struct EnglishTexts {
        EnglishTexts() { setLanguageOverride("en"); }
        ~EnglishTexts() { setLanguageOverride(""); }
    } english;
    // The flag exists for its initialiser: it makes sure that the Qt application is there before
    // the next member, app, is constructed. Moving it below app would break that.
    bool applicationMade = (testing::uiApplication(), true);
    TarvelloApp app;
    JobListView* list = nullptr;

    // The windows have to be opened before the main one can be looked up, and the job overview is
    // switched on before the list is searched for in it. False means that one of these steps
    // failed. The list belongs to the main window, so the pointer is valid only as long as this
    // object lives.
    bool open() {
        app.openLaunchWindows();
        QWidget* main = app.scenes().window(SceneID::main);
        if (!main) return false;
        app.appState().showJobOverview.set(true);
        if (!testing::becomesActive(main)) return false;
        list = main->findChild<JobListView*>();
        return list != nullptr;
    }
};

TEST(JobListKeys, DeleteRemovesThreeSelectedJobsAndCtrlZPutsThemBackInOrder) {
    // Declared outside the inner scope so that the results outlive the window and can be compared
    // after it has been torn down.
    std::vector<std::string> before, afterDelete, afterUndo;
    {
        MainWindowJobList window;
        ASSERT_TRUE(window.open());
        AppState& state = window.app.appState();
        JobListView* list = window.list;
        const auto names = [&] {
            std::vector<std::string> out;
            for (const auto& job : state.jobManager().jobs()) out.push_back(job->displayName());
            return out;
        };
        // Gives a null pointer for an unknown name. The click helper below dereferences the result
        // directly, so it may be called only with names that are in the manager.
        const auto named = [&](const std::string& name) {
            for (const auto& job : state.jobManager().jobs())
                if (job->displayName() == name) return job;
            return JobPtr();
        };
        state.jobManager().setJobs({JobListFixture::done("e", 1), JobListFixture::done("d", 2),
                                    JobListFixture::job("w", JobState::waiting()), JobListFixture::done("c", 3),
                                    JobListFixture::done("b", 4), JobListFixture::done("a", 5)});
        before = names();
        // A real mouse click on the viewport, unlike the direct handleRowClick calls further up.
        // The repaint settles the layout first, so that the rectangle matches where the row stands
        // now.
        const auto click = [&](const std::string& name, Qt::KeyboardModifiers modifiers) {
            list->list()->viewport()->repaint();
            const QPoint at = list->rowRect(named(name)->id()).center();
            QTest::mouseClick(list->list()->viewport(), Qt::LeftButton, modifiers, at);
        };
        click("b", Qt::NoModifier);
        click("d", Qt::ShiftModifier);
        ASSERT_EQ(list->selection().jobIDs().size(), 3u);
        ASSERT_TRUE(testing::spinUntil([&] { return list->responder()->hasFocus(); }))
            << "a click gives the list the keyboard";

        // The key goes to whichever widget holds the focus, so the main window's own handling of
        // Delete and Ctrl+Z is part of what is checked.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
        afterDelete = names();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z, Qt::ControlModifier);
        afterUndo = names();
    }
    // Deletions that closing the window left pending are carried out here, before the comparisons
    // and before the next test starts.
    testing::flushDeletes();
    EXPECT_EQ(afterDelete, (std::vector<std::string>{"e", "w", "a"}));
    EXPECT_EQ(afterUndo, before) << "one undo step brings all three back where they stood";
}

// In the main window, Return on a failed row the keyboard holds is the row's:
// it retries the job (here its source is gone, and the retry says so).
TEST(JobListKeys, ReturnInTheMainWindowRetriesTheFailedRow) {
    std::string notice, expected;
    {
        MainWindowJobList window;
        ASSERT_TRUE(window.open());
        AppState& state = window.app.appState();
        JobListView* list = window.list;
        // Formatted while the English override is in force. After the inner scope it no longer
        // applies, and the text could come out in another language than the notice.
        expected = localizedFormat("error.sourceMissing", {"broken.wav"});
        state.jobManager().setJobs({JobListFixture::job("broken", JobState::failed("full"), 1)});
        ASSERT_TRUE(list->responder()->becomeFirstResponder());
        ASSERT_TRUE(testing::spinUntil([&] { return list->responder()->hasFocus(); }));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // The result of the wait is not checked here. If no notice appears within ten seconds, the
        // copied text stays empty and the comparison at the end fails.
        testing::spinUntil([&] { return state.notice().has_value(); }, 10s);
        notice = state.notice().value_or(QString()).toStdString();
    }
    testing::flushDeletes();
    EXPECT_EQ(notice, expected);
}

// The keys as the window system hands them over, to the main window and not
// to a widget: Shift+F10 opens the failed row's menu, Escape closes it and
// gives the row the keyboard back, and Return then retries the row.
TEST(JobListKeys, EscapeClosesAFailedRowsMenuAndReturnThenRetriesIt) {
    std::string notice, expected;
    bool menuOpened = false, menuClosed = false;
    {
        MainWindowJobList window;
        ASSERT_TRUE(window.open());
        AppState& state = window.app.appState();
        JobListView* list = window.list;
        // The native window behind the list. Keys sent to it pass through Qt's own dispatch, which
        // picks the receiver, so an open popup can take them before the list does.
        QWindow* main = list->window()->windowHandle();
        ASSERT_TRUE(main);
        expected = localizedFormat("error.sourceMissing", {"broken.wav"});
        state.jobManager().setJobs({JobListFixture::job("broken", JobState::failed("full"), 1)});
        ASSERT_TRUE(list->responder()->becomeFirstResponder());
        ASSERT_TRUE(testing::spinUntil([&] { return list->responder()->hasFocus(); }));
        const auto openMenu = [&]() -> QMenu* {
            for (QMenu* menu : list->list()->findChildren<QMenu*>(QStringLiteral("jobList.rowMenu")))
                if (menu->isVisible()) return menu;
            return nullptr;
        };
        QTest::keyClick(main, Qt::Key_F10, Qt::ShiftModifier);
        menuOpened = testing::spinUntil([&] { return openMenu() != nullptr; }, 5s);
        // The open menu takes the window's keys, as it does under X.
        QTest::keyClick(main, Qt::Key_Escape);
        // Both conditions are needed before Return is sent: with the menu still open the key would
        // go to the menu, and without the focus it would not reach the row.
        menuClosed = testing::spinUntil([&] { return !openMenu() && list->responder()->hasFocus(); }, 5s);
        // Checked before Return is pressed, so that the notice read below can come only from that
        // key.
        EXPECT_FALSE(state.notice().has_value()) << "Escape retried the row";
        QTest::keyClick(main, Qt::Key_Return);
        testing::spinUntil([&] { return state.notice().has_value(); }, 10s);
        notice = state.notice().value_or(QString()).toStdString();
    }
    testing::flushDeletes();
    EXPECT_TRUE(menuOpened) << "Shift+F10 opened no menu";
    EXPECT_TRUE(menuClosed) << "Escape did not close the menu and give the row the keyboard back";
    EXPECT_EQ(notice, expected);
}

}  // namespace
}  // namespace tarvello
