// The inspector panel over a real application state, offscreen: what it
// shows for which result, the question, the entries, the keyboard bridge and
// the reveal of a selected assignment in a real scroll area.
#include <gtest/gtest.h>

#include <QtCore/QAbstractAnimation>
#include <QtGui/QAccessible>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "App/AppStateTestFixture.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AssignmentEvidenceBlock.h"
#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainView/DeduzEzuruPanel.h"
#include "Tarvello/App/MainView/InspectorPanelView.h"
#include "Tarvello/App/MainView/InspectorPresentation.h"
#include "Tarvello/App/MainView/InspectorWidgets.h"
#include "Tarvello/App/MainView/LazyKeyedColumn.h"
#include "Tarvello/App/MainView/PanelFileRow.h"
#include "Tarvello/App/MainView/UnmatchedAudioEntryView.h"
#include "Tarvello/App/Primitives/PanelEmptyState.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/FocusNotifications.h"
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"
#include "Tarvello/App/Design/Appearance.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace inspector_panel_test {
namespace {

namespace fs = std::filesystem;
using testing::audioMedia;
using testing::mediaFile;

// These paths serve as keys only: the tests tell pictures and mixes apart by them, and nothing is
// created on disk at these places.
const fs::path P = "/m/P.mov", Q = "/m/Q.mov", R = "/m/R.mov";
const fs::path A = "/m/A.wav", B = "/m/B.wav", C = "/m/C.wav";

// The state is "supports" even when the evidence blocks, so a test that passes true exercises
// blocksAutomatic alone and not a conflicting state.
MatchEvidence evidence(std::string detail, bool blocks = false) {
    MatchEvidence e;
    e.kind = MatchEvidenceKind::duration;
    e.state = MatchEvidenceState::supports;
    e.detail = std::move(detail);
    e.blocksAutomatic = blocks;
    return e;
}

// Each test fills the state, calls make() to build a window around one panel, and calls settle()
// after a change whose effect arrives through the event queue. A test may also set the result
// after make(), to check that the panel follows it. The view refers to the state, so the window
// has to go before the state does.
struct InspectorPanel : ::testing::Test {
    void SetUp() override {
        // The application object must exist before the first widget is built.
        testing::uiApplication();
        setLanguageOverride("en");
        state = fresh();
        // Records the name of each notification in the order of posting and ignores what it
        // carries. Tests clear the list just before the step they check, so an exact comparison
        // also shows that nothing else was posted.
        connection = QObject::connect(&FocusNotifications::center(), &FocusNotifications::posted,
                                      [this](const QString& name, const auto&) { posted.push_back(name.toStdString()); });
    }
    void TearDown() override {
        // The notification center outlives the test and the lambda holds this fixture's address,
        // so the connection has to end here.
        QObject::disconnect(connection);
        // The rule store is shared by the whole process; rules left in it would carry over into
        // the next test's matching.
        DeduzEzuruLernspeicher::shared().removeAllRules();
        // The window goes first because its view refers to the state. The flush afterwards
        // destroys objects whose deletion was only scheduled, so none of them reaches the next
        // test.
        window.reset();
        state.reset();
        testing::flushDeletes();
        setLanguageOverride("");
    }
    // The state's own timers never fire here: no matching run replaces the result under a test.
    static std::unique_ptr<AppState> fresh() {
        auto made = std::make_unique<AppState>();
        made->singleShotTimer = [](std::chrono::milliseconds, QObject*, std::function<void()>) {};
        return made;
    }
    // Builds the view at the inspector's fixed width. A smaller height gives a test something to
    // scroll. The state must be in place by now, because the view takes a reference to it.
    void make(int height = 700) {
        window = std::make_unique<QWidget>();
        window->resize(InspectorPanelView::width, height);
        // The window is the parent and so the owner; the view member is a borrowed pointer that
        // dangles once the window is reset.
        view = new InspectorPanelView(*state, window.get());
        view->setGeometry(window->rect());
        window->show();
        settle();
    }
    void settle() {
        // Handling one event can queue another, so a single round might stop before layout and row
        // building have finished.
        for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
    }
    // Replaces both file lists rather than adding to them, so a second call starts over with just
    // the files it is given.
    void workspace(std::vector<fs::path> videos, std::vector<fs::path> audio) {
        std::vector<MediaFile> v, a;
        for (const auto& url : videos) v.push_back(mediaFile(url, 25.0));
        for (const auto& url : audio) a.push_back(audioMedia(url));
        state->deduzEzuruVideos.set(v);
        state->audioFiles.set(a);
    }
    DeduzEzuruPanel& panel() { return *view->matchingPanel(); }
    // Asks the state's settled pairs, not the matching result, so it also sees an assignment made
    // by a click or a key.
    bool settledWith(const fs::path& audio, const fs::path& video) const {
        const auto& settled = state->deduzEzuruSettledPairs();
        return std::find(settled.begin(), settled.end(), MatchPair{audio, video}) != settled.end();
    }
    template <class T>
    std::vector<T*> rows(LazyKeyedColumn* column) {
        // Collects only rows that exist right now and have the wanted type. The column builds rows
        // lazily, so the pointers should be fetched again after events have run.
        std::vector<T*> found;
        for (auto* row : column->liveRows())
            if (auto* typed = qobject_cast<T*>(row)) found.push_back(typed);
        return found;
    }

    // Declared before the window, so that even without TearDown the window and its view would be
    // destroyed before the state they refer to.
    std::unique_ptr<AppState> state;
    std::unique_ptr<QWidget> window;
    // Null until the first make(), which one test uses to build the view only once over many
    // cases.
    InspectorPanelView* view = nullptr;
    QMetaObject::Connection connection;
    std::vector<std::string> posted;
};

// Each row of the table sets up a state of its own and names which of the three parts must show.
// The third row is the subtle one: a result alone, without pictures, still leaves the panel on its
// empty state.
TEST_F(InspectorPanel, ShowsTheEmptyStateOnlyWithoutMatchingContentOrSkippedMono) {
    struct Case {
        const char* name;
        bool pictures, result, mono;
        bool empty, matching, monoShown;
    };
    const Case cases[] = {
        {"nothing", false, false, false, true, false, false},
        {"skipped mono only", false, false, true, false, false, true},
        {"result without pictures counts as none", false, true, false, true, false, false},
        {"result and mono", true, true, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old state can go only because the previous round has already destroyed its window at
        // the end of the loop.
        state = fresh();
        if (c.pictures) workspace({P}, {A});
        if (c.result) {
            MatchResult result;
            result.pairs = {{A, P}};
            state->deduzEzuruResult.set(result);
        }
        if (c.mono) state->skippedMonoFiles.set({"/m/mono.wav"});
        make();
        EXPECT_EQ(view->emptyState()->isVisible(), c.empty);
        EXPECT_EQ(panel().isVisible(), c.matching);
        // The mono section does not exist at all without skipped files, so the pointer is tested
        // before its visibility.
        EXPECT_EQ(view->monoSection() != nullptr && view->monoSection()->isVisible(), c.monoShown);
        // QRect::bottom() is the last row inside the rectangle, hence the extra 1. With a panel
        // bottom at 99 and the mono section at 116 the gap is 116 - 99 - 1 = 16.
        if (c.matching && c.monoShown) {
            // The matching panel above the mono files, 16 apart.
            EXPECT_EQ(view->monoSection()->y() - panel().geometry().bottom() - 1, 16);
        }
        window.reset();
        testing::flushDeletes();
    }
}

// One picture and its mixes need no matching: the inspector says where they go.
TEST_F(InspectorPanel, TheSinglePictureCaseSaysTheMixesGoIntoThePicture) {
    make();
    // Reads the label anew on each call, so one lambda serves every step below.
    const auto shown = [&] { return view->emptyState()->text().toStdString(); };
    EXPECT_EQ(shown(), localized("inspector.empty"));
    state->referenceVideo.set(mediaFile("/v/Spot 30.mov", 25.0));
    settle();
    EXPECT_EQ(shown(), localized("inspector.empty")) << "a picture without sound";
    state->audioFiles.set({audioMedia("/a/mix.wav")});
    settle();
    EXPECT_TRUE(view->emptyState()->isVisible());
    // One mix has a wording of its own without a number; from two mixes on the text takes the
    // count as well, as the next step checks.
    EXPECT_EQ(shown(), localizedFormat("inspector.singlePicture.oneMix", {std::string("Spot 30.mov")}));
    EXPECT_NE(shown().find("Spot 30.mov"), std::string::npos);
    state->audioFiles.set({audioMedia("/a/mix.wav"), audioMedia("/a/mix 2.wav")});
    settle();
    EXPECT_EQ(shown(), localizedFormat("inspector.singlePicture.severalMixes", {std::int64_t{2}, std::string("Spot 30.mov")}));
    // With the picture gone the two mixes remain, and the text still falls back to the general
    // one: mixes alone do not make the single picture case.
    state->referenceVideo.set(std::nullopt);
    settle();
    EXPECT_EQ(shown(), localized("inspector.empty"));
}

TEST_F(InspectorPanel, RemovingTheLastSkippedMonoFileBringsBackTheEmptyState) {
    state->skippedMonoFiles.set({"/m/mono.wav"});
    make();
    ASSERT_NE(view->monoSection(), nullptr);
    // A path that is not in the list must change nothing, so the one skipped file is still there
    // afterwards.
    state->dismissSkippedMonoFile("/m/elsewhere.wav");
    settle();
    EXPECT_EQ(view->monoSection()->files().size(), 1u);
    state->dismissSkippedMonoFile("/m/mono.wav");
    settle();
    // The section is removed, not just hidden, so the accessor returns null. A pointer kept from
    // before the dismissal must not be used here.
    EXPECT_EQ(view->monoSection(), nullptr);
    EXPECT_TRUE(view->emptyState()->isVisible());
}

TEST_F(InspectorPanel, CountsTiersExportAndSectionsFollowTheResult) {
    workspace({P, Q, R}, {A, B, C});
    MatchResult result;
    result.pairs = {{A, P}};
    // The view is built before any result is set, so everything checked below has to arrive
    // through updates.
    make();
    struct Case {
        const char* name;
        bool confidence, unmatched;
    };
    // The cases build on each other: first only a pair, then its confidence, then an unmatched
    // mix. Each starts from a copy of the base result, so nothing leaks from one case to the next.
    for (const Case c : {Case{"pairs without confidence", false, false}, Case{"pairs with confidence", true, false},
                         Case{"with unmatched audio", true, true}}) {
        SCOPED_TRACE(c.name);
        MatchResult r = result;
        if (c.confidence) r.pairConfidence[{A, P}] = MatchConfidence::high;
        if (c.unmatched) r.unmatchedAudio = {UnmatchedAudio{B, {}}};
        state->deduzEzuruResult.set(r);
        settle();
        EXPECT_EQ(panel().tiersLabel()->isVisible(), c.confidence);
        // One pair of high confidence counts as certain, which leaves 0 to check. Without any
        // confidence the line is hidden, so its text is read only in the other cases.
        if (c.confidence) { EXPECT_EQ(panel().tiersLabel()->text().toStdString(), "1 certain · 0 to check"); }
        EXPECT_EQ(panel().countsLabel()->text().toStdString(),
                  c.unmatched ? "1 picture matched · 1 audio file unmatched"
                              : "1 picture matched · 0 audio files unmatched");
        // Pairs alone do not enable the export; it becomes available with the first unmatched
        // audio file.
        EXPECT_EQ(panel().exportButton()->isEnabled(), c.unmatched);
        // The wrappers are numbered from 0 in display order: question, assignments, unmatched
        // audio, pictures without audio, superseded pictures, retry. This result has neither
        // pictures without audio nor superseded ones, so 3 and 4 stay hidden.
        EXPECT_TRUE(panel().sectionWrapper(1)->isVisible());
        EXPECT_EQ(panel().sectionWrapper(2)->isVisible(), c.unmatched);
        EXPECT_FALSE(panel().sectionWrapper(3)->isVisible());
        EXPECT_FALSE(panel().sectionWrapper(4)->isVisible());
        EXPECT_EQ(panel().sectionWrapper(5)->isVisible(), state->canRetryDeduzEzuru());
    }
    // Each count's noun follows its own number, in either language.
    MatchResult two = result;
    two.pairs.push_back({B, Q});
    two.unmatchedAudio = {UnmatchedAudio{C, {}}};
    // Two pairs and one unmatched mix give a plural next to a singular, so a noun chosen by the
    // wrong number would show up in either language.
    for (const auto& [language, counts] : {std::pair{"en", "2 pictures matched · 1 audio file unmatched"},
                                           std::pair{"de", "2 Bilder zugeordnet · 1 Audiodatei offen"}}) {
        setLanguageOverride(language);
        // In the second pass the state still holds the same result. Setting an empty one in
        // between makes the next set a real change, which rebuilds the line in the new language.
        state->deduzEzuruResult.set(MatchResult{});
        settle();
        state->deduzEzuruResult.set(two);
        settle();
        EXPECT_EQ(panel().countsLabel()->text().toStdString(), counts);
    }
    setLanguageOverride("en");
}

TEST_F(InspectorPanel, ScrollTargetsPutOpenAssignmentsBeforeTheUnmatchedAudio) {
    workspace({P, Q}, {A, B});
    MatchResult result;
    result.pairs = {{A, P}};
    result.pairEvidence[{A, P}] = {evidence("same length")};
    result.unmatchedAudio = {UnmatchedAudio{B, {}}};
    state->deduzEzuruResult.set(result);
    make();
    using T = InspectorScrollTarget;
    // The assignments section starts closed, so its pair is no target yet, although the result and
    // its evidence are already there.
    EXPECT_EQ(view->scrollTargets(), (std::vector<T>{T::unmatchedAudio(B)}));
    view->presentation().setAssignmentsExpanded(true);
    // Opening the section changes the targets at once, without a round of events, and puts the
    // assignment ahead of the unmatched audio.
    EXPECT_EQ(view->scrollTargets(), (std::vector<T>{T::assignment({A, P}), T::unmatchedAudio(B)}));
    // Hidden inspector: opening the section does not make the reveal active.
    EXPECT_FALSE(view->isRevealActive());
    state->showInspector.set(true);
    EXPECT_TRUE(view->isRevealActive());
}

// The question goes through three stages here: hidden for a while and shown again, dismissed by
// the user, and asked in another form. Only the last stage ends the dismissal.
TEST_F(InspectorPanel, TheQuestionShowsUntilLeftOpenAndReturnsOnlyInAnotherForm) {
    workspace({P, Q, R}, {A, B});
    MatchResult result;
    result.pairs = {{A, R}};
    UnmatchedAudio b{B, {}};
    b.reason.value = UnmatchedReason::Ambiguous{{P, Q}};
    result.unmatchedAudio = {b};
    // The last list, the audio affected by the answer, is empty here; that is where the 0 in the
    // impact line below comes from.
    result.decisionQuestion = MatchDecisionQuestion{B, {P, Q}, {}};
    state->deduzEzuruResult.set(result);
    make();
    // Checks the state before the panel, so a failure tells whether the question was missing from
    // the state or only from the view.
    ASSERT_TRUE(state->openDeduzEzuruQuestion());
    ASSERT_NE(panel().questionBlock(), nullptr);
    auto* impact = panel().questionBlock()->findChild<QLabel*>("match.question.impact");
    ASSERT_NE(impact, nullptr);
    EXPECT_EQ(impact->text().toStdString(), "The answer affects 0 audio files.");
    // Paused matching hides it.
    state->isDeduzEzuruPaused.set(true);
    settle();
    EXPECT_EQ(panel().questionBlock(), nullptr);
    state->isDeduzEzuruPaused.set(false);
    settle();
    // The block is looked up anew after each change, since it may have been removed and built
    // again while matching was paused.
    ASSERT_NE(panel().questionBlock(), nullptr);
    // So does matching at work.
    state->blackLeadAnalysisCount.set(1);
    settle();
    EXPECT_EQ(panel().questionBlock(), nullptr);
    state->blackLeadAnalysisCount.set(0);
    settle();
    ASSERT_NE(panel().questionBlock(), nullptr);
    // Leaving the question open is remembered as a dismissal of this very question; the undo stack
    // is not checked here, only that the block goes.
    panel().questionBlock()->findChild<QAbstractButton*>("match.question.leaveOpen")->click();
    settle();
    EXPECT_EQ(panel().questionBlock(), nullptr);
    // Taking the result away and bringing it back must not count as a new question, so the
    // comparison goes by content and not by the moment of setting.
    state->deduzEzuruResult.set(std::nullopt);
    state->deduzEzuruResult.set(result);  // an equal question again: stays hidden
    settle();
    EXPECT_EQ(panel().questionBlock(), nullptr);
    result.decisionQuestion = MatchDecisionQuestion{B, {Q, P}, {}};  // only the order differs
    b.reason.value = UnmatchedReason::Ambiguous{{Q, P}};
    result.unmatchedAudio = {b};
    state->deduzEzuruResult.set(result);
    settle();
    ASSERT_NE(panel().questionBlock(), nullptr);
    // Answering assigns B to Q in one undo step.
    const auto undoBefore = state->undoStack().size();
    // The answer buttons carry the picture's file name in their object name, which is how the test
    // finds the one for Q.
    panel().questionBlock()->findChild<QPushButton*>("match.question.answer.Q.mov")->click();
    settle();
    EXPECT_EQ(state->undoStack().size(), undoBefore + 1);
    EXPECT_EQ(panel().questionBlock(), nullptr);
}

// Two pictures in different folders share one file name, so their buttons look and read the same.
// Only the path bound to each button can tell the answers apart.
TEST_F(InspectorPanel, QuestionChoicesOfOneNameAnswerWithTheirOwnPicture) {
    const fs::path first = "/m/day1/take.mov", second = "/m/day2/take.mov";
    workspace({first, second}, {A});
    MatchResult result;
    result.unmatchedAudio = {UnmatchedAudio{A, {UnmatchedReason::Ambiguous{{first, second}}}}};
    result.decisionQuestion = MatchDecisionQuestion{A, {first, second}, {A}};
    state->deduzEzuruResult.set(result);
    make();
    ASSERT_NE(panel().questionBlock(), nullptr);
    // The object name is built from the file name alone, so both buttons match and are told apart
    // by their order in the list.
    const auto choices = panel().questionBlock()->findChildren<QPushButton*>("match.question.answer.take.mov");
    ASSERT_EQ(choices.size(), 2);
    EXPECT_EQ(choices[0]->accessibleName(), choices[1]->accessibleName());
    EXPECT_EQ(choices[0]->accessibleName().toStdString(),
              localizedFormat("match.question.choose", {std::string("take.mov")}));
    // The only unmatched audio answered: the keyboard goes back to the drop zone.
    posted.clear();
    // The second button is the telling one: an answer looked up by file name could end at the
    // first picture instead.
    choices[1]->click();
    settle();
    EXPECT_TRUE(settledWith(A, second));
    EXPECT_FALSE(settledWith(A, first));
    EXPECT_EQ(posted, std::vector<std::string>{restoreDropZoneKeyboardFocusNotification});
}

// Works on plain values without a view. The five pictures are entered as e, b, d, a, c; the
// expected answer is a, b, c, which shows both the sorting by path and the cut after three.
TEST_F(InspectorPanel, BlockedCandidatesAreTheFirstThreeByPictureAndCountWholeEvidence) {
    MatchResult result;
    for (const char* name : {"/m/e.mov", "/m/b.mov", "/m/d.mov", "/m/a.mov", "/m/c.mov"})
        result.pairEvidence[{B, name}] = {evidence("too short", true)};
    // C's evidence does not block, so C must end up without blocked candidates even though it has
    // an entry in the evidence.
    result.pairEvidence[{C, P}] = {evidence("fine")};
    const auto blocked = blockedCandidatesByAudio(result);
    EXPECT_EQ(entryBlockedCandidates(blocked, B),
              (std::vector<MatchPair>{{B, "/m/a.mov"}, {B, "/m/b.mov"}, {B, "/m/c.mov"}}));
    EXPECT_TRUE(entryBlockedCandidates(blocked, C).empty());
}

// All cases share one view, so each one also checks that the entry changes over from the previous
// reason. R is taken by A in every round: of P and R only P is left to suggest, and R alone leaves
// no candidate at all.
TEST_F(InspectorPanel, EachReasonGetsItsOwnLineAndAcceptRule) {
    workspace({P, Q, R}, {A, B});
    // The key is the text expected for the reason. The accept value counts only where candidates
    // are shown; otherwise the button is compared with the entry's own suggestion.
    struct Case {
        const char* name;
        UnmatchedReason reason;
        bool blocked;
        std::string key;
        std::size_t candidates;
        bool acceptEnabled;
        double audioSeconds = 10;  // every picture is 10 s long
    };
    // With pictures of 10 seconds, a mix of 14 seconds has none of its length and gets the length
    // reason. The next two cases keep the 10 seconds, so for the same reason value the line names
    // the evidence instead.
    const std::vector<Case> cases = {
        {"no length", {UnmatchedReason::NoLengthMatch{}}, false, "match.reason.noLength", 0, false, 14},
        {"no length, blocked", {UnmatchedReason::NoLengthMatch{}}, true, "match.evidence.blocked", 0, false},
        // A free picture of its length is offered: what keeps the mix from it
        // is evidence, never the length.
        {"no match, a free picture of its length", {UnmatchedReason::NoLengthMatch{}}, false, "match.evidence.blocked",
         0, false},
        {"by hand", {UnmatchedReason::ManuallyUnassigned{}}, false, "match.reason.manuallyUnassigned", 0, false},
        {"paused", {UnmatchedReason::AutomaticAssignmentPaused{}}, false, "match.reason.paused", 0, false},
        {"its picture taken", {UnmatchedReason::PictureTaken{{R}}}, false, "match.reason.pictureTaken", 0, false},
        {"two free", {UnmatchedReason::Ambiguous{{P, Q}}}, false, "match.reason.ambiguous.header", 2, false},
        {"one free", {UnmatchedReason::Ambiguous{{P, R}}}, false, "match.suggestion.label", 1, true},
        {"none free", {UnmatchedReason::Ambiguous{{R}}}, false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatchResult result;
        result.pairs = {{A, R}};
        UnmatchedAudio entry{B, c.reason};
        result.unmatchedAudio = {entry};
        if (c.blocked) result.pairEvidence[{B, Q}] = {evidence("too long", true)};
        // The mix is built by hand because its length differs from case to case.
        state->audioFiles.set({audioMedia(A), MediaFile(makeUUIDString(), B, MediaKind::audio, c.audioSeconds,
                                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr,
                                                        false, std::nullopt, std::nullopt, std::nullopt)});
        // Registers A as R's audio in the state as well, in line with the pair in the result, so R
        // counts as taken.
        state->deduzEzuruAudioURLs.set({{R, A}});
        state->deduzEzuruResult.set(result);
        // The view pointer is null only in the first round; later rounds reuse the panel and must
        // update it.
        if (!view) make();
        settle();
        // The rows are fetched again in each round, because the new result may have replaced them.
        auto entries = rows<UnmatchedAudioEntryView>(panel().unmatchedColumn());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]->reasonKey(), c.key);
        EXPECT_EQ(entries[0]->shownCandidates().size(), c.candidates);
        // Once the look-up ran, every entry's group is resolved.
        ASSERT_TRUE(view->presentation().candidateNavigation().groups().contains(B));
        EXPECT_TRUE(view->presentation().candidateNavigation().groups().at(B).isResolved);
        if (c.candidates > 0)
            EXPECT_EQ(entries[0]->acceptEnabled(), c.acceptEnabled);
        else  // the nearest free picture, when the look-up found one
            EXPECT_EQ(entries[0]->acceptEnabled(), entries[0]->fields().suggestion.has_value());
    }
}

TEST_F(InspectorPanel, AcceptAssignsTheFocusedCandidateAsOneUndoStep) {
    workspace({P, Q}, {A, B});
    MatchResult result;
    UnmatchedAudio entry{A, {UnmatchedReason::Ambiguous{{P, Q}}}};
    result.unmatchedAudio = {entry, UnmatchedAudio{B, {}}};
    state->deduzEzuruResult.set(result);
    make();
    // The rows come in the order of the unmatched list: index 0 is A with two candidates, index 1
    // is B without a candidate.
    auto entries = rows<UnmatchedAudioEntryView>(panel().unmatchedColumn());
    ASSERT_EQ(entries.size(), 2u);
    // Two free pictures and no focus give the button nothing to accept; it must not choose one of
    // them by itself.
    EXPECT_FALSE(entries[0]->acceptEnabled());
    // Focus on another entry's candidate does not enable it.
    view->presentation().candidateNavigation().focus({B, Q}, false);
    EXPECT_FALSE(entries[0]->acceptEnabled());
    // A pick puts the candidate focus on A and Q, and that focus is what accept() below assigns.
    entries[0]->pick(Q);
    settle();
    // The earlier pointers may belong to rows that were replaced while events ran, so they are not
    // used again.
    entries = rows<UnmatchedAudioEntryView>(panel().unmatchedColumn());
    ASSERT_TRUE(entries[0]->acceptEnabled());
    const auto undoBefore = state->undoStack().size();
    entries[0]->accept();
    settle();
    EXPECT_EQ(state->undoStack().size(), undoBefore + 1);
    EXPECT_EQ(settledWith(A, Q), true);
}

// The bridge functions are called directly, as the keys would call them. Their return value says
// whether the key was used up, and the posted notifications say who gets the keyboard next.
TEST_F(InspectorPanel, TheKeyboardBridgeHandsTheKeyboardBack) {
    workspace({P, Q}, {A});
    MatchResult result;
    result.unmatchedAudio = {UnmatchedAudio{A, {UnmatchedReason::Ambiguous{{P, Q}}}}};
    state->deduzEzuruResult.set(result);
    make();
    // The reference stays valid for the whole test because the session does not change; a new
    // session replaces the presentation that owns the navigation.
    auto& nav = view->presentation().candidateNavigation();
    FocusNotifications::center().post(focusDeduzEzuruCandidatesNotification);
    settle();
    // Entering without a particular audio starts at the first candidate of the first entry, here A
    // with P.
    ASSERT_EQ(nav.focusedKey(), (DeduzEzuruCandidateNavigation::Key{A, P}));
    EXPECT_FALSE(panel().bridgeMoveColumn(1));  // Tab goes on
    EXPECT_EQ(nav.focusedKey(), (DeduzEzuruCandidateNavigation::Key{A, P}));
    posted.clear();
    // Going back from the candidates is used up by the bridge. It asks for the audio lane itself,
    // whereas Escape below asks only for the drop zone's focus to be restored.
    EXPECT_TRUE(panel().bridgeMoveColumn(-1));
    EXPECT_EQ(posted, std::vector<std::string>{focusDropZoneAudioLaneNotification});
    EXPECT_FALSE(nav.focusedKey());
    // Moving back has dropped the focus, so the navigation has to be entered again before Escape
    // has anything to leave.
    nav.enter();
    posted.clear();
    panel().bridgeEscape();
    EXPECT_EQ(posted, std::vector<std::string>{restoreDropZoneKeyboardFocusNotification});
    EXPECT_FALSE(nav.isKeyboardEngaged());
    // An undo's restored audio while not engaged changes nothing, not even the selection.
    state->selectedVideoURLs.set({P});
    FocusNotifications::center().post(deduzEzuruUndoRestoredAudioFocusNotification, A);
    EXPECT_EQ(state->selectedVideoURLs(), (std::set<fs::path>{P}));
    // Confirm with the only audio assigns it and hands the keyboard back.
    nav.enter();
    settle();
    posted.clear();
    // Entering has put the focus on A's first candidate, so confirming without a move assigns P.
    // No unmatched audio remains, and the keyboard has nowhere to stay in the inspector.
    panel().bridgeConfirm();
    EXPECT_EQ(settledWith(A, P), true);
    EXPECT_EQ(posted, std::vector<std::string>{restoreDropZoneKeyboardFocusNotification});
}

TEST_F(InspectorPanel, ANewSessionClosesSectionsAndForgetsTheDismissedQuestion) {
    workspace({P}, {A});
    MatchResult result;
    result.pairs = {{A, P}};
    state->deduzEzuruResult.set(result);
    make();
    view->presentation().setAssignmentsExpanded(true);
    view->presentation().setDismissedQuestion(MatchDecisionQuestion{A, {P}, {}});
    // Only the address is kept, to show below that a new object took the place of the old one. The
    // old presentation itself must not be read after the session has changed.
    auto* before = &view->presentation();
    // No events are processed after this line: the new presentation has to be there as soon as the
    // id is set.
    state->sessionID.set(QUuid::createUuid());
    EXPECT_NE(&view->presentation(), before);
    EXPECT_FALSE(view->presentation().assignmentsExpanded());
    EXPECT_FALSE(view->presentation().dismissedQuestion());
}

// The unmatched rows made for the old session leave its candidate navigation
// before that navigation goes, whether the inspector is shown or not.
TEST_F(InspectorPanel, ANewSessionRetiresTheUnmatchedRowsOfTheOldOne) {
    // Runs once shown and once hidden, since the old rows have to leave the navigation in both
    // cases.
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "inspector shown" : "inspector hidden");
        workspace({P, Q}, {A, B, C});
        state->showInspector.set(shown);
        MatchResult result;
        result.pairs = {{A, P}};
        result.unmatchedAudio = {UnmatchedAudio{B, {UnmatchedReason::Ambiguous{{Q}}}},
                                 UnmatchedAudio{C, {UnmatchedReason::NoLengthMatch{}}}};
        state->deduzEzuruResult.set(result);
        make();
        ASSERT_EQ(rows<UnmatchedAudioEntryView>(panel().unmatchedColumn()).size(), 2u);
        ASSERT_TRUE(view->presentation().candidateNavigation().groups().contains(B));
        state->sessionID.set(QUuid::createUuid());
        // Checked before any event runs: the new navigation starts without groups, and the rows
        // register with it only when they are rebuilt.
        EXPECT_TRUE(view->presentation().candidateNavigation().groups().empty());
        // The rebuilt rows register with the new navigation; the old rows are gone for good.
        settle();
        testing::flushDeletes();
        // Still exactly two rows, B and C. A larger number would mean that rows of the old session
        // had survived next to the new ones.
        EXPECT_EQ(rows<UnmatchedAudioEntryView>(panel().unmatchedColumn()).size(), 2u);
        EXPECT_TRUE(view->presentation().candidateNavigation().groups().contains(B));
        state->deduzEzuruResult.set(std::nullopt);
        settle();
        // The window is destroyed by hand so that the second round builds its own, and the pointer
        // is cleared because its view went with it.
        window.reset();
        view = nullptr;
        testing::flushDeletes();
    }
}

// The block is built with one piece of evidence, then the state changes without a round of events.
// The block on screen is therefore older than the result, and the copy has to look the pair up in
// the state.
TEST_F(InspectorPanel, CopyPutsTheCurrentEvidenceOnTheClipboard) {
    workspace({P}, {A});
    MatchResult result;
    result.pairs = {{A, P}};
    result.pairEvidence[{A, P}] = {evidence("same length")};
    state->deduzEzuruResult.set(result);
    make();
    view->presentation().setAssignmentsExpanded(true);
    settle();
    auto blocks = rows<AssignmentEvidenceBlock>(panel().assignmentsColumn());
    ASSERT_EQ(blocks.size(), 1u);
    // A known text on the clipboard makes sure that the comparison below cannot pass on something
    // left by an earlier copy.
    QGuiApplication::clipboard()->setText("before");
    // The result changed under the block: the copy takes the current evidence.
    result.pairEvidence[{A, P}] = {evidence("same length"), evidence("same name")};
    state->deduzEzuruResult.set(result);
    blocks[0]->copyEvidence();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              assignmentEvidenceText({A, P}, result.pairEvidence[{A, P}]));
    // A pair no longer in the result leaves the clipboard alone.
    QGuiApplication::clipboard()->setText("kept");
    MatchResult other;
    other.pairs = {{B, P}};
    state->deduzEzuruResult.set(other);
    // Events still have not run, so the block for A and P exists although its pair has left the
    // result. Its copy must then do nothing instead of writing an empty text.
    blocks[0]->copyEvidence();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "kept");
}

// The result is filled so that all six sections show at once. Each wrapper must start directly
// under the previous one, and the distance between sections comes only from the padding inside the
// wrapper.
TEST_F(InspectorPanel, SectionsStackInOrderEachWithItsOwnTopPadding) {
    workspace({P, Q, R, "/m/S.mov"}, {A, B, C});
    MatchResult result;
    result.pairs = {{A, P}};
    result.pairEvidence[{A, P}] = {evidence("same length")};
    result.unmatchedAudio = {UnmatchedAudio{B, {UnmatchedReason::Ambiguous{{Q}}}}};
    result.decisionQuestion = MatchDecisionQuestion{B, {Q}, {B}};
    result.videosWithoutAudio = {R};
    result.supersededVideos = {SupersededVideo{"/m/S.mov", R, "newer"}};
    state->deduzEzuruResult.set(result);
    make(900);
    ASSERT_TRUE(state->canRetryDeduzEzuru());
    // Question, assignments, unmatched audio, pictures without audio, superseded, retry.
    const int paddings[] = {16, 12, 20, 24, 24, 16};
    // With the confidence line hidden, the header ends with the counts line, and the first wrapper
    // is measured from there.
    ASSERT_FALSE(panel().tiersLabel()->isVisible());
    int below = panel().countsLabel()->parentWidget()->geometry().bottom();
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        QWidget* wrapper = panel().sectionWrapper(i);
        ASSERT_TRUE(wrapper->isVisible());
        // bottom() names the last row inside a rectangle, so a wrapper that follows without a gap
        // starts one below it: after a bottom of 51 the next y is 52.
        EXPECT_EQ(wrapper->y(), below + 1) << "no spacing of the panel's own";
        QWidget* first = nullptr;
        // Finds the topmost visible child. Only direct children count, because their y is measured
        // from the wrapper itself; hidden ones would give a wrong padding.
        for (auto* child : wrapper->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->isVisible() && (!first || child->y() < first->y())) first = child;
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->y(), paddings[i]);
        below = wrapper->geometry().bottom();
    }
    // The counts line sits 4 below the header.
    EXPECT_EQ(panel().countsLabel()->mapTo(&panel(), QPoint()).y() - 28, 4);
}

// Thirty entries in a window 400 high make sure there is something to scroll. The three parts then
// post notifications while the inspector is hidden and while it is shown, and check which of them
// take effect.
TEST_F(InspectorPanel, NotificationsFromTheWindowActOnlyWhereTheyApply) {
    std::vector<fs::path> audio;
    MatchResult result;
    for (int i = 0; i < 30; ++i) {
        audio.push_back("/m/mix" + std::to_string(i) + ".wav");
        result.unmatchedAudio.push_back(UnmatchedAudio{audio.back(), {UnmatchedReason::Ambiguous{{P, Q}}}});
    }
    workspace({P, Q}, audio);
    state->deduzEzuruResult.set(result);
    make(400);
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    // Scrolling to an unmatched audio: never while hidden, never without a file.
    FocusNotifications::center().post(scrollDeduzEzuruAudioNotification, audio[25]);
    settle();
    EXPECT_EQ(bar->value(), 0);
    state->showInspector.set(true);
    FocusNotifications::center().post(scrollDeduzEzuruAudioNotification);
    settle();
    EXPECT_EQ(bar->value(), 0);
    FocusNotifications::center().post(scrollDeduzEzuruAudioNotification, audio[25]);
    settle();
    EXPECT_GT(bar->value(), 0);
    // The frame is in the coordinates of the scrolled content, and so is the bar's value, which is
    // the content row at the top of the viewport. Scrolled to 500 with a viewport 400 high, the
    // entry's top must lie between 500 and 900.
    const auto frame = panel().frameOf(InspectorScrollTarget::unmatchedAudio(audio[25]), view->content());
    ASSERT_TRUE(frame);
    EXPECT_GE(frame->top(), bar->value());
    EXPECT_LE(frame->top(), bar->value() + view->scrollArea()->viewport()->height());

    // Showing an audio in the drop zone makes the inspector drop the current intent, also while hidden.
    state->showInspector.set(false);
    state->selectedAudioURLs.set({audio[3]});
    state->activateAudioSelection(AudioSelectionContext{audio[3], std::nullopt}, true);
    ASSERT_TRUE(state->audioSelectionIntent());
    FocusNotifications::center().post(focusDropZoneAudioLaneNotification, audio[3]);
    // The intent itself stays in the state. The inspector notes its revision as ignored, so a
    // later intent with another revision can still cause a reveal.
    EXPECT_EQ(view->assignmentNavigation().ignoredIntentRevision(), state->audioSelectionIntent()->revision);

    // An undo's restored audio takes the keyboard to its candidates while engaged and shown.
    state->showInspector.set(true);
    auto& nav = view->presentation().candidateNavigation();
    FocusNotifications::center().post(focusDeduzEzuruCandidatesNotification);
    settle();
    ASSERT_TRUE(nav.isKeyboardEngaged());
    // A selected picture is set up first so that the next step can show that it is cleared when
    // the undo hands the keyboard over.
    state->selectedVideoURLs.set({P});
    FocusNotifications::center().post(deduzEzuruUndoRestoredAudioFocusNotification, audio[1]);
    settle();
    EXPECT_TRUE(state->selectedVideoURLs().empty());
    // The focus goes to the audio named in the notification, at its first candidate, and not to
    // the first entry of the list.
    EXPECT_EQ(nav.focusedKey(), (DeduzEzuruCandidateNavigation::Key{audio[1], P}));
}

// Goes through Qt's accessibility interfaces as a screen reader would: first the whole panel
// hidden and shown, then the question, then the assignment blocks with their actions.
TEST_F(InspectorPanel, AssistiveTechnologyMeetsEachBlockAndTheQuestionAsOneElement) {
    workspace({P, Q, R}, {A, B, C});
    MatchResult result;
    result.pairs = {{A, P}, {B, Q}};
    result.pairEvidence[{A, P}] = {evidence("same length")};
    result.pairEvidence[{B, Q}] = {evidence("same name")};
    result.unmatchedAudio = {UnmatchedAudio{C, {UnmatchedReason::Ambiguous{{R}}}}};
    result.decisionQuestion = MatchDecisionQuestion{C, {R}, {C}};
    state->deduzEzuruResult.set(result);
    // B and Q count as processed, which makes them the pair whose unassign action must have no
    // effect further down.
    state->deduzEzuruProcessedPairs.set({MatchPair{B, Q}});
    state->selectedAudioURLs.set({A});
    state->activateAudioSelection(AudioSelectionContext{A, std::nullopt}, true);
    make();
    view->presentation().setAssignmentsExpanded(true);
    settle();
    // Out of view, the panel and all inside it are hidden from assistive technology.
    QAccessibleInterface* whole = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(whole->state().invisible);
    EXPECT_EQ(whole->childCount(), 0);
    state->showInspector.set(true);
    // The interface fetched earlier is asked again without a round of events, so it must read the
    // current state instead of a value kept from before.
    EXPECT_FALSE(whole->state().invisible);
    EXPECT_GT(whole->childCount(), 0);

    // The question: one element by its identifier, its choice buttons inside it.
    ASSERT_NE(panel().questionBlock(), nullptr);
    EXPECT_EQ(panel().questionBlock()->objectName(), "match.decisionQuestion");
    QAccessibleInterface* question = QAccessible::queryAccessibleInterface(panel().questionBlock());
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->role(), QAccessible::Grouping);
    bool choiceInside = false;
    // The button is found by its spoken name and then checked for its role, so a plain label with
    // the same text would not do.
    for (int i = 0; i < question->childCount(); ++i)
        if (question->child(i)->text(QAccessible::Name).toStdString() ==
            localizedFormat("match.question.choose", {std::string("R.mov")}))
            choiceInside = question->child(i)->role() == QAccessible::Button;
    EXPECT_TRUE(choiceInside);

    // Looks the block up by its scroll target on every call. It gives null when the row is not
    // live, which the two assertions below catch.
    const auto block = [this](const MatchPair& pair) {
        return qobject_cast<AssignmentEvidenceBlock*>(
            panel().assignmentsColumn()->liveRow(InspectorScrollTarget::assignment(pair)));
    };
    ASSERT_NE(block({A, P}), nullptr);
    ASSERT_NE(block({B, Q}), nullptr);
    QAccessibleInterface* selected = QAccessible::queryAccessibleInterface(block({A, P}));
    QAccessibleInterface* other = QAccessible::queryAccessibleInterface(block({B, Q}));
    ASSERT_TRUE(selected && other);
    // One element holding its names and lines; the selected trait only on the selection's block.
    EXPECT_EQ(selected->role(), QAccessible::Grouping);
    EXPECT_GT(selected->childCount(), 0);
    // The selection is on audio A, so only the block of A and P carries the trait; B and Q are the
    // counter-check.
    EXPECT_TRUE(selected->state().selected);
    EXPECT_FALSE(other->state().selected);
    EXPECT_EQ(block({A, P})->objectName(), "match.assignment.evidence");

    QAccessibleActionInterface* actions = selected->actionInterface();
    ASSERT_NE(actions, nullptr);
    const QStringList keys = {"match.evidence.showAudio", "match.evidence.unassignPair", "match.evidence.copy"};
    // The actions are named by their localization keys, which stay the same in every language; the
    // readable text comes separately from localizedActionName().
    ASSERT_EQ(actions->actionNames(), keys);
    for (const QString& key : keys)
        EXPECT_EQ(actions->localizedActionName(key).toStdString(), localized(key.toStdString()));
    // Each action runs what its menu entry runs.
    posted.clear();
    actions->doAction(keys[0]);
    EXPECT_EQ(posted, std::vector<std::string>{focusDropZoneAudioLaneNotification});
    QGuiApplication::clipboard()->setText("before");
    actions->doAction(keys[2]);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              assignmentEvidenceText({A, P}, result.pairEvidence[{A, P}]));
    // Unassign is offered for a processed pair too, and does nothing there.
    const auto undoBefore = state->undoStack().size();
    other->actionInterface()->doAction(keys[1]);
    EXPECT_EQ(state->undoStack().size(), undoBefore);
    // The same action on the unprocessed pair does take effect, so the unchanged stack above is
    // due to the pair and not to a dead action.
    actions->doAction(keys[1]);
    EXPECT_EQ(state->undoStack().size(), undoBefore + 1);
}

TEST_F(InspectorPanel, HoversFollowThePanelsMotionPolicyAndSectionsOpenWithoutAnimation) {
    workspace({P, Q, R}, {A});
    MatchResult result;
    result.pairs = {{A, Q}};
    result.pairEvidence[{A, Q}] = {evidence("same length")};
    result.videosWithoutAudio = {R};
    result.supersededVideos = {SupersededVideo{P, Q, "newer"}};
    state->deduzEzuruResult.set(result);
    make();
    // Counts what is running anywhere under the view, so an animation started by any nested widget
    // would be noticed as well.
    const auto runningAnimations = [this] {
        int running = 0;
        for (auto* animation : view->findChildren<QAbstractAnimation*>())
            running += animation->state() == QAbstractAnimation::Running;
        return running;
    };
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduced motion" : "full motion");
        view->setReduceMotion(reduce);
        // R is the only picture without audio, and its row is searched again in each pass, because
        // the toggles may have rebuilt the rows.
        PanelFileRow* row = nullptr;
        for (auto* candidate : view->findChildren<PanelFileRow*>())
            if (candidate->fields().url == R) row = candidate;
        ASSERT_NE(row, nullptr);
        QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
        // sendEvent delivers at once, so the check below sees the fill before any animation step
        // had time to run: complete with reduced motion, not yet complete with full motion.
        QCoreApplication::sendEvent(row, &enter);
        // Reduced: the fill is in at once; otherwise it eases in.
        EXPECT_EQ(row->hoverProgress() == 1.0, reduce);
        EXPECT_TRUE(testing::spinUntil([row] { return row->hoverProgress() == 1.0; }, std::chrono::seconds(5)));
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(row, &leave);
        // The hover has to fade out completely before the sections are toggled; otherwise its
        // animation would be counted there.
        EXPECT_TRUE(testing::spinUntil([row] { return row->hoverProgress() == 0.0; }, std::chrono::seconds(5)));

        // Disclosures open and close in one step, under either setting.
        for (const bool open : {true, false}) {
            // The first click opens and the second closes both sections, so each motion setting
            // starts and ends with them closed.
            panel().assignmentsToggle()->click();
            panel().supersededToggle()->click();
            settle();
            EXPECT_EQ(view->presentation().assignmentsExpanded(), open);
            EXPECT_EQ(view->presentation().supersededExpanded(), open);
            EXPECT_EQ(panel().assignmentsColumn()->isVisible(), open);
            EXPECT_EQ(runningAnimations(), 0);
        }
    }
    // The main content hands its setting on to the panel it holds.
    ContentView content(*state, ActionBarView::Operations{});
    for (const bool reduce : {true, false}) {
        content.setReduceMotion(reduce);
        EXPECT_EQ(content.inspectorPanel()->reducesMotion(), reduce);
    }
}

// Forty pairs, each with two lines of evidence, make a list much longer than the viewport. Mix
// number i belongs to picture number i, so a test can name the pair from the index it selects.
struct InspectorReveal : InspectorPanel {
    std::vector<fs::path> audio;
    void SetUp() override {
        // The base class creates the state that the lines below fill, so it has to run first.
        InspectorPanel::SetUp();
        MatchResult result;
        std::vector<fs::path> videos;
        for (int i = 0; i < 40; ++i) {
            audio.push_back("/m/mix" + std::to_string(i) + ".wav");
            videos.push_back("/m/pic" + std::to_string(i) + ".mov");
            const MatchPair pair{audio.back(), videos.back()};
            result.pairs.push_back(pair);
            result.pairEvidence[pair] = {evidence("length within a quarter frame"), evidence("names agree")};
        }
        workspace(videos, audio);
        state->deduzEzuruResult.set(result);
        state->showInspector.set(true);
    }
    // Selecting the audio and activating the selection together produce the intent that the reveal
    // answers. No event runs here, so a test can still step in before the pass moves.
    void select(int index) {
        state->selectedAudioURLs.set({audio[index]});
        state->activateAudioSelection(AudioSelectionContext{audio[index], std::nullopt}, true);
    }
    // The wait ends when no pass is pending, whether it arrived or was stopped; it returns false
    // only after ten seconds. Where the list ended up has to be checked separately.
    bool waitForReveal() {
        return testing::spinUntil([this] { return !view->assignmentNavigation().reveal().pending; },
                                  std::chrono::seconds(10));
    }
};

TEST_F(InspectorReveal, BringsTheSelectedHeadIntoViewWithAtMostTwoScrolls) {
    make(500);
    view->presentation().setAssignmentsExpanded(true);
    settle();
    // Scrolls made while the panel was being set up are counted too, so only the difference from
    // here on is compared.
    const auto before = view->programmaticScrollCount();
    select(35);
    ASSERT_TRUE(waitForReveal());
    settle();
    EXPECT_LE(view->programmaticScrollCount() - before, 2u);
    const MatchPair pair{audio[35], "/m/pic35.mov"};
    auto* block = qobject_cast<AssignmentEvidenceBlock*>(
        panel().assignmentsColumn()->liveRow(InspectorScrollTarget::assignment(pair)));
    ASSERT_NE(block, nullptr);
    // In viewport coordinates 0 is the visible top edge. The head must lie wholly between 0 and
    // the viewport's height, while the rest of a tall block may run past the bottom.
    const QPoint top = block->mapTo(view->scrollArea()->viewport(), QPoint(0, 0));
    EXPECT_GE(top.y(), 0);
    EXPECT_LE(top.y() + block->headHeight(), view->scrollArea()->viewport()->height());
    // Only the rows near the viewport exist.
    EXPECT_LT(panel().assignmentsColumn()->liveRows().size(), 40u);
}

TEST_F(InspectorReveal, AWheelStopsThePassAndAHiddenInspectorScrollsNothing) {
    make(500);
    view->presentation().setAssignmentsExpanded(true);
    settle();
    select(35);
    // An angle of -120 is one ordinary wheel step downwards. The event arrives straight after the
    // selection, before the pass had a chance to run.
    QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::ScrollBegin, false);
    QCoreApplication::sendEvent(view->scrollArea()->viewport(), &wheel);
    settle();
    EXPECT_FALSE(view->assignmentNavigation().reveal().pending);
    // The pass was on its way to the 36th of forty blocks; a value below 1000 shows that it did
    // not carry on after the wheel.
    EXPECT_LT(view->scrollArea()->verticalScrollBar()->value(), 1000);

    state->showInspector.set(false);
    settle();
    // Position and count are both noted, because a scroll to the place already shown would leave
    // the position as it was and only raise the count.
    const int at = view->scrollArea()->verticalScrollBar()->value();
    const auto count = view->programmaticScrollCount();
    select(20);
    settle();
    EXPECT_EQ(view->scrollArea()->verticalScrollBar()->value(), at);
    EXPECT_EQ(view->programmaticScrollCount(), count);
}

// Two interruptions are tried, both placed between select() and the next round of events: first
// the result loses the selected pair, then the whole session is replaced.
TEST_F(InspectorReveal, ANewResultOrResetDuringAPassEndsWell) {
    make(500);
    view->presentation().setAssignmentsExpanded(true);
    settle();
    const auto before = view->programmaticScrollCount();
    select(30);
    // Before the pass runs: a new result without that pair. Nothing scrolls to a row that is gone.
    MatchResult smaller;
    smaller.pairs = {{audio[0], "/m/pic0.mov"}};
    smaller.pairEvidence[smaller.pairs[0]] = {evidence("x")};
    state->deduzEzuruResult.set(smaller);
    settle();
    EXPECT_EQ(view->programmaticScrollCount(), before);
    // The column has followed the smaller result, so the missing scroll is not explained by an old
    // list still standing there.
    EXPECT_EQ(panel().assignmentsColumn()->keys().size(), 1u);
    // A reset in the middle of the next one ends it.
    select(0);
    state->sessionID.set(QUuid::createUuid());
    settle();
    // After the reset nothing is pending, the section is closed again and the view is at its top,
    // just as in a session that has only begun.
    EXPECT_FALSE(view->assignmentNavigation().reveal().pending);
    EXPECT_FALSE(view->presentation().assignmentsExpanded());
    EXPECT_EQ(view->scrollArea()->verticalScrollBar()->value(), 0);
}

// All twenty pictures are called take.mov and differ only in their folder. Unlike the blocked
// ones, these candidates are not cut to a few, and their order is the one given by the reason.
TEST_F(InspectorPanel, TwentyCandidatesOfOneNameEachKeepTheirOwnPicture) {
    std::vector<fs::path> pictures;
    for (int i = 0; i < 20; ++i) pictures.push_back("/m/folder" + std::to_string(i) + "/take.mov");
    workspace(pictures, {A});
    MatchResult result;
    result.unmatchedAudio = {UnmatchedAudio{A, {UnmatchedReason::Ambiguous{pictures}}}};
    state->deduzEzuruResult.set(result);
    make();
    auto entries = rows<UnmatchedAudioEntryView>(panel().unmatchedColumn());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->shownCandidates(), pictures);
    // Index 13 lies well inside the list, so neither the first nor the last match by name could
    // pass for it.
    entries[0]->pick(pictures[13]);
    EXPECT_EQ(view->presentation().candidateNavigation().focusedKey(),
              (DeduzEzuruCandidateNavigation::Key{A, pictures[13]}));
    panel().bridgeConfirm();
    settle();
    EXPECT_EQ(settledWith(A, pictures[13]), true);
}


TEST_F(InspectorPanel, LooksAsItsReferencesInBothLanguagesAndAppearances) {
    // A scene fills the state before the view exists and touches the view afterwards. The second
    // step is needed for open sections, since that setting belongs to the presentation the view
    // creates.
    struct Scene {
        const char* name;
        std::function<void(InspectorPanel&)> fill;
        std::function<void(InspectorPanel&)> after;
    };
    const std::vector<Scene> scenes = {
        {"empty", [](InspectorPanel&) {}, [](InspectorPanel&) {}},
        {"question",
         [](InspectorPanel& t) {
             t.workspace({P, Q, R}, {A, B});
             MatchResult result;
             result.pairs = {{A, R}};
             result.unmatchedAudio = {UnmatchedAudio{B, {UnmatchedReason::Ambiguous{{P, Q}}}}};
             result.decisionQuestion = MatchDecisionQuestion{B, {P, Q}, {B}};
             t.state->deduzEzuruResult.set(result);
         },
         [](InspectorPanel&) {}},
        {"pairs",
         [](InspectorPanel& t) {
             t.workspace({P, Q}, {A, B});
             MatchResult result;
             result.pairs = {{A, P}, {B, Q}};
             // Only the first pair gets a confidence, so the picture also covers a pair that has
             // none.
             result.pairConfidence[{A, P}] = MatchConfidence::high;
             result.pairEvidence[{A, P}] = {evidence("length within a quarter frame")};
             result.pairEvidence[{B, Q}] = {evidence("names share the scene number")};
             t.state->deduzEzuruResult.set(result);
         },
         [](InspectorPanel& t) { t.view->presentation().setAssignmentsExpanded(true); }},
        {"suggestion",
         [](InspectorPanel& t) {
             t.workspace({P}, {A});
             MatchResult result;
             result.unmatchedAudio = {UnmatchedAudio{A, {UnmatchedReason::Ambiguous{{P}}}}};
             t.state->deduzEzuruResult.set(result);
         },
         [](InspectorPanel&) {}},
        {"superseded-closed",
         [](InspectorPanel& t) {
             t.workspace({P, Q}, {A});
             MatchResult result;
             result.pairs = {{A, Q}};
             result.supersededVideos = {SupersededVideo{P, Q, "newer"}};
             result.videosWithoutAudio = {R};
             t.state->deduzEzuruResult.set(result);
         },
         [](InspectorPanel&) {}},
        {"superseded-open",
         [](InspectorPanel& t) {
             t.workspace({P, Q}, {A});
             MatchResult result;
             result.pairs = {{A, Q}};
             result.supersededVideos = {SupersededVideo{P, Q, "newer"}};
             result.videosWithoutAudio = {R};
             t.state->deduzEzuruResult.set(result);
         },
         [](InspectorPanel& t) { t.view->presentation().setSupersededExpanded(true); }},
    };
    // Six scenes in two languages and two appearances give 24 pictures. The language is set before
    // any view is built, so no text is left over from the other one.
    for (const char* language : {"en", "de"}) {
        setLanguageOverride(language);
        for (const Scene& scene : scenes) {
            for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
                // The name identifies the reference: the pairs scene in German and dark is
                // "inspector-pairs-de-dark".
                const std::string name = std::string("inspector-") + scene.name + "-" + language +
                                         (appearance == Appearance::dark ? "-dark" : "-light");
                SCOPED_TRACE(name);
                state = fresh();
                scene.fill(*this);
                make(520);
                // The appearance is set on the finished window, so it has to wait for make() and
                // needs the settle() below before the rendering.
                setAppearance(window.get(), appearance);
                scene.after(*this);
                settle();
                testing::expectMatchesReference(testing::renderForReference(*view, false), name);
                // The window must be gone before the next round puts a fresh state in the old
                // one's place.
                window.reset();
                testing::flushDeletes();
            }
        }
    }
}

// Drives single blocks in a plain widget instead of the whole panel, which gives the test the
// block's place, its role and its callbacks directly.
TEST_F(InspectorPanel, TheTargetBlockMeasuresItsHeadAndOthersNever) {
    workspace({P, Q}, {A, B});
    MatchResult result;
    result.pairs = {{A, P}, {B, Q}};
    result.pairEvidence[{A, P}] = {evidence("length within a quarter frame, and a long detail that wraps onto lines")};
    state->deduzEzuruResult.set(result);
    state->deduzEzuruProcessedPairs.set({MatchPair{B, Q}});
    make();
    QWidget content;
    content.resize(268, 600);
    std::vector<std::pair<std::uint64_t, QRectF>> heads;
    int gone = 0;
    for (const bool withEvidence : {true, false}) {
        SCOPED_TRACE(withEvidence ? "with evidence" : "without");
        heads.clear();
        AssignmentEvidenceBlock::Fields fields;
        fields.pair = withEvidence ? MatchPair{A, P} : MatchPair{B, Q};
        if (withEvidence) fields.evidence = result.pairEvidence[{A, P}];
        fields.isPrimary = true;
        fields.measurementGeneration = 7;
        // The callback receives only the frame, so the lambda adds the generation it was made for.
        // The recorded number thus tells which set of callbacks was called.
        fields.onHead = [&](const QRectF& frame) { heads.emplace_back(7, frame); };
        fields.onHeadGone = [&] { ++gone; };
        auto* block = new AssignmentEvidenceBlock(*state, fields, &content, &content);
        // heightForWidth() gives a value of 0 or less for a widget whose height does not depend on
        // its width; the size hint steps in for that case.
        const int forWidth = block->heightForWidth(268);
        block->setGeometry(0, 40, 268, forWidth > 0 ? forWidth : block->sizeHint().height());
        content.show();
        block->show();
        settle();
        block->reportHead();
        ASSERT_FALSE(heads.empty());
        const double height = heads.back().second.height();
        EXPECT_GT(height, 0);
        // The block was placed at y 40 in the content. A top of 40 shows that the frame is in the
        // content's coordinates, since within the block it would be near 0.
        EXPECT_EQ(heads.back().second.top(), 40);
        if (withEvidence) {
            // One caption-2 line into the first evidence line, never the whole wrapped detail.
            EXPECT_LT(height, block->height());
        }
        // A new generation alone reports again, with the same rectangle.
        const QRectF last = heads.back().second;
        block->setPrimary(true, 8, [&](const QRectF& frame) { heads.emplace_back(8, frame); }, [&] { ++gone; });
        // Neither place nor size has changed, so the report can only come from the step from
        // generation 7 to 8.
        EXPECT_EQ(heads.back(), (std::pair<std::uint64_t, QRectF>{8, last}));
        // Leaving the primary role tells the navigation once.
        const int goneBefore = gone;
        // The new callbacks are empty, so the count can rise only if the block still calls the one
        // it was given with its former role.
        block->setPrimary(false, 9, {}, {});
        EXPECT_EQ(gone, goneBefore + 1);
        // Deleted by hand so that the next round has the content to itself; otherwise the parent
        // would keep it until the end of the test.
        delete block;
    }
    // Never primary: no reports, no leave.
    heads.clear();
    AssignmentEvidenceBlock::Fields quiet;
    // The callbacks are set but the primary flag keeps its default. They must stay silent because
    // of the role, not because they are missing.
    quiet.pair = {A, P};
    quiet.onHead = [&](const QRectF& frame) { heads.emplace_back(0, frame); };
    quiet.onHeadGone = [&] { ++gone; };
    const int goneBefore = gone;
    {
        AssignmentEvidenceBlock block(*state, quiet, &content, &content);
        block.setGeometry(0, 0, 268, 80);
        settle();
        block.reportHead();
        // Disappearing is checked as well, because for a primary block it would be another
        // occasion to report that the head has gone.
        block.rowDisappeared();
    }
    EXPECT_TRUE(heads.empty());
    EXPECT_EQ(gone, goneBefore);
    // A processed pair: the menu's unassign is disabled and the action does nothing.
    AssignmentEvidenceBlock processed(*state, AssignmentEvidenceBlock::Fields{{B, Q}, {}, false, false, 0, {}, {}},
                                      &content, &content);
    std::unique_ptr<QMenu> menu(processed.makeContextMenu());
    // The second entry, at index 1, is the one to unassign, and a separator follows it. The test
    // goes by position here, so a new entry in the menu would shift these checks.
    ASSERT_EQ(menu->actions().size(), 4);
    EXPECT_FALSE(menu->actions()[1]->isEnabled());
    EXPECT_TRUE(menu->actions()[2]->isSeparator());
    const auto undoBefore = state->undoStack().size();
    // Called directly, past the disabled menu entry: the function itself must refuse a processed
    // pair.
    processed.unassignPair();
    EXPECT_EQ(state->undoStack().size(), undoBefore);
    // Show audio hands the audio to the drop zone's lane.
    posted.clear();
    processed.showAudio();
    EXPECT_EQ(posted, std::vector<std::string>{focusDropZoneAudioLaneNotification});
}

TEST_F(InspectorPanel, APickTakesTheKeyboardAndHidingTheInspectorGivesItBack) {
    workspace({P, Q}, {A, B});
    MatchResult result;
    result.unmatchedAudio = {UnmatchedAudio{A, {UnmatchedReason::Ambiguous{{P, Q}}}},
                             UnmatchedAudio{B, {UnmatchedReason::Ambiguous{{P, Q}}}}};
    state->deduzEzuruResult.set(result);
    state->showInspector.set(true);
    make();
    // Only an active window can give a widget the keyboard focus, so the rest of the test depends
    // on this step.
    ASSERT_TRUE(testing::becomesActive(window.get()));
    auto entries = rows<UnmatchedAudioEntryView>(panel().unmatchedColumn());
    ASSERT_EQ(entries.size(), 2u);
    entries[0]->pick(Q);
    settle();
    ASSERT_TRUE(testing::spinUntil([this] { return panel().responderView()->holdsFocus(); }, std::chrono::seconds(5)));
    // Down crosses into the next entry's candidates; Return assigns there as one undo step.
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    // The event goes straight to the widget that holds the keyboard. Q was A's last candidate, so
    // Down moves on to B with P.
    QCoreApplication::sendEvent(panel().responderView(), &down);
    EXPECT_EQ(view->presentation().candidateNavigation().focusedKey(), (DeduzEzuruCandidateNavigation::Key{B, P}));
    const auto undoBefore = state->undoStack().size();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(panel().responderView(), &enter);
    settle();
    EXPECT_EQ(state->undoStack().size(), undoBefore + 1);
    EXPECT_TRUE(settledWith(B, P));
    // The keyboard moved back to A's entry; hiding the inspector hands it to the drop zone.
    ASSERT_TRUE(testing::spinUntil([this] { return panel().responderView()->holdsFocus(); }, std::chrono::seconds(5)));
    posted.clear();
    // No events are processed after this: the keyboard is handed over and the navigation
    // disengaged as soon as the inspector is hidden.
    state->showInspector.set(false);
    EXPECT_EQ(posted, std::vector<std::string>{restoreDropZoneKeyboardFocusNotification});
    EXPECT_FALSE(view->presentation().candidateNavigation().isKeyboardEngaged());
}

// These values decide by comparison whether something has changed, so each pair differs in just
// one respect: the order of a list, the last number, or one measure of the layout.
TEST(InspectorValues, SuggestionKeysCompareListsInOrderAndLayoutsFieldByField) {
    const SuggestionTaskKey a{A, {P, Q}, {R}, 3};
    SuggestionTaskKey reordered = a;
    // The same two pictures in the other order make a different key, so the list is compared as a
    // sequence and not as a set.
    reordered.displayCandidates = {Q, P};
    EXPECT_NE(a, reordered);
    EXPECT_EQ(a, (SuggestionTaskKey{A, {P, Q}, {R}, 3}));
    EXPECT_NE(a, (SuggestionTaskKey{A, {P, Q}, {R}, 4}));
    EXPECT_NE((AssignmentSectionLayout{1, 100}), (AssignmentSectionLayout{1, 120}));
    EXPECT_EQ((InspectorViewport{1, 2, 3}), (InspectorViewport{1, 2, 3}));
}

}  // namespace
}  // namespace inspector_panel_test
}  // namespace tarvello
