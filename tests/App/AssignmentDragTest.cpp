// A drag of audio over the picture tiles: hover, dwell, delayed leave and the
// drop, with both timers in the test's hand.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include "MatchReviewFixture.h"
#include "Tarvello/App/MainView/AssignmentDropTracker.h"
#include "Tarvello/App/MainView/MatchDragPayload.h"
#include "Tarvello/App/State/MediaListLookup.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Folge = ZuweisungsZielverfolgung::Folge;
using Tracker = AssignmentDropTracker;

TEST(AssignmentTrackingValues, LeaveDwellAndFinish) {
    const fs::path u = "/m/U.mov", v = "/m/V.mov";
    ZuweisungsZielverfolgung z{u, u, true};
    z.verlassen(v);  // neither hovered nor armed: still disarms
    EXPECT_EQ(z, (ZuweisungsZielverfolgung{u, u, false}));
    z.verlassen(u);
    EXPECT_EQ(z, ZuweisungsZielverfolgung{});

    ZuweisungsZielverfolgung hovering{u, std::nullopt, false};
    auto same = hovering;
    same.verweilenBeendet(u, false);
    EXPECT_EQ(same, hovering);
    same.verweilenBeendet(v, true);
    EXPECT_EQ(same, hovering);
    same.verweilenBeendet(u, true);
    EXPECT_EQ(same, (ZuweisungsZielverfolgung{u, u, true}));

    AssignmentDropGesture gesture{{7}, {u, u, true}};
    EXPECT_FALSE(gesture.finish(u, {6}));
    EXPECT_EQ(gesture, (AssignmentDropGesture{{7}, {u, u, true}}));
    EXPECT_TRUE(gesture.finish(u, {7}));
    EXPECT_EQ(gesture, (AssignmentDropGesture{{7}, {}}));

    AssignmentGestureGeneration top{UINT64_MAX};
    top.increment();
    EXPECT_EQ(top.value, 0u);
    EXPECT_NE(Folge::aufraeumenStarten(u), Folge::verweilenStarten(u));
    EXPECT_NE(Folge::aufraeumenStarten(u), Folge::aufraeumenStarten(v));
}

class AssignmentDrag : public testing::MatchReviewFixture {
public:
    void SetUp() override {
        MatchReviewFixture::SetUp();
        list({{"A.mov", 30.0}, {"B.mov", 20.0}, {"C.mov", 45.0}}, {{"Known_mix.wav", 30.0}});
        tracker = std::make_unique<Tracker>(*state);
        tracker->setTimer(dragTimers.timer());
        a = url("A.mov");
        b = url("B.mov");
        c = url("C.mov");
    }
    void TearDown() override {
        tracker.reset();
        MatchReviewFixture::TearDown();
    }
    // The work a drop starts one main-loop turn later.
    void yield() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    const ZuweisungsZielverfolgung& z() const { return tracker->gesture().zielverfolgung; }
    std::vector<MatchPair> settledOf(const fs::path& audio) const {
        std::vector<MatchPair> pairs;
        for (const MatchPair& p : state->deduzEzuruSettledPairs())
            if (p.audioURL == audio) pairs.push_back(p);
        return pairs;
    }
    static Tracker::Payload files(std::vector<fs::path> urls) { return {std::move(urls), true, std::nullopt}; }
    static Tracker::Payload text(std::string t) { return {{}, false, std::move(t)}; }

    testing::ManualTimers dragTimers;
    std::unique_ptr<Tracker> tracker;
    fs::path a, b, c;
};

TEST_F(AssignmentDrag, HoverTransitionsInEitherEventOrder) {
    // A lone tile arms at once; no timer runs.
    EXPECT_EQ(tracker->updateAssignmentTarget(true, a), Folge::angenommen());
    EXPECT_EQ(z(), (ZuweisungsZielverfolgung{a, a, true}));
    EXPECT_FALSE(tracker->dwellRunning());

    // Qt's order: leave of A, then enter of B. The leave holds for 0.3 s; the enter cancels it.
    EXPECT_EQ(tracker->updateAssignmentTarget(false, a), Folge::aufraeumenStarten(a));
    EXPECT_TRUE(tracker->leaveRunning());
    EXPECT_TRUE(z().scharf) << "the leave waits";
    tracker->updateAssignmentTarget(true, b);
    EXPECT_FALSE(tracker->leaveRunning());
    dragTimers.fire(Tracker::leaveDelay);
    EXPECT_EQ(z(), (ZuweisungsZielverfolgung{b, b, true})) << "the cancelled leave clears nothing";

    // The other order: enter of C before the leave of B; the late leave is ignored.
    const auto generation = tracker->gesture().generation;
    tracker->updateAssignmentTarget(true, c);
    EXPECT_EQ(tracker->gesture().generation.value, generation.value + 1);
    EXPECT_EQ(tracker->updateAssignmentTarget(false, b), Folge::ignoriert());
    EXPECT_EQ(z(), (ZuweisungsZielverfolgung{c, c, true}));

    // A real leave clears after 0.3 s.
    tracker->updateAssignmentTarget(false, c);
    EXPECT_EQ(dragTimers.fire(Tracker::leaveDelay), 1u);
    EXPECT_EQ(z(), ZuweisungsZielverfolgung{});
    EXPECT_FALSE(tracker->leaveRunning());

    // A tile that may not take a drop: idle.
    state->deduzEzuruProcessedPairs.set({{url("Done.wav"), a}});
    EXPECT_EQ(tracker->updateAssignmentTarget(true, a), Folge::angenommen());
    EXPECT_EQ(z(), ZuweisungsZielverfolgung{});
}

TEST_F(AssignmentDrag, ASelectionArmsOnlyAfterTheDwell) {
    state->selectedVideoURLs.set({a, b, c});
    EXPECT_EQ(tracker->updateAssignmentTarget(true, b), Folge::verweilenStarten(b));
    EXPECT_EQ(z(), (ZuweisungsZielverfolgung{b, std::nullopt, false}));
    EXPECT_EQ(dragTimers.fire(Tracker::dwellTime), 1u);
    EXPECT_EQ(z(), (ZuweisungsZielverfolgung{b, b, true}));

    // Out and back in within the leave: a new dwell, not the old arming.
    tracker->updateAssignmentTarget(false, b);
    tracker->updateAssignmentTarget(true, b);
    EXPECT_FALSE(z().scharf);
    // The dwell of a drag that moved on arms nothing: only the tile now hovered.
    tracker->updateAssignmentTarget(true, a);
    dragTimers.fire(Tracker::dwellTime);
    EXPECT_EQ(z(), (ZuweisungsZielverfolgung{a, a, true}));
    // Locked while dwelling: the dwell runs out without arming.
    tracker->updateAssignmentTarget(true, c);
    state->deduzEzuruProcessedPairs.set({{url("Done.wav"), c}});
    dragTimers.fire(Tracker::dwellTime);
    EXPECT_EQ(z(), (ZuweisungsZielverfolgung{c, std::nullopt, false}));
}

TEST_F(AssignmentDrag, AnEarlyDropNotesTheDwellAndAnArmedOneAssignsAll) {
    state->selectedVideoURLs.set({a, b, c});
    const fs::path early = file("Early_mix.wav");
    tracker->updateAssignmentTarget(true, b);
    EXPECT_TRUE(tracker->performAssignmentDrop(files({early}), b));
    yield();
    EXPECT_EQ(state->notice(), QString::fromStdString(localized("drop.assignment.dwellRequired")));
    EXPECT_FALSE(listsURL(state->audioFiles(), early));
    EXPECT_EQ(tracker->successfulLinkSequence(), 0);
    EXPECT_EQ(z(), ZuweisungsZielverfolgung{});

    // An audio row dropped early does nothing at all.
    state->notice.set(std::nullopt);
    const fs::path known = url("Known_mix.wav");
    tracker->updateAssignmentTarget(true, b);
    EXPECT_TRUE(tracker->performAssignmentDrop(text(MatchDragPayload::text({MatchDragPayload::Kind::audio, known})), b));
    yield();
    EXPECT_FALSE(state->notice());
    EXPECT_TRUE(settledOf(known).empty());

    // Armed: the row's audio goes to every selected picture.
    tracker->updateAssignmentTarget(true, b);
    dragTimers.fire(Tracker::dwellTime);
    ASSERT_TRUE(z().scharf);
    EXPECT_TRUE(tracker->performAssignmentDrop(text(MatchDragPayload::text({MatchDragPayload::Kind::audio, known})), b));
    yield();
    EXPECT_EQ(settledOf(known).size(), 3u);
    EXPECT_EQ(tracker->successfulLinkVideoURL(), b);
    EXPECT_EQ(tracker->successfulLinkSequence(), 1);
}

TEST_F(AssignmentDrag, ArmedDropsThatCannotAssign) {
    const fs::path known = url("Known_mix.wav");
    tracker->updateAssignmentTarget(true, a);
    // Neither files nor text: refused, the tracking waits for the leave.
    EXPECT_FALSE(tracker->performAssignmentDrop({}, a));
    EXPECT_TRUE(z().scharf);

    struct Case {
        const char* name;
        std::string text;
    };
    const Case foreign[] = {
        {"plain text", "hello"},
        {"picture payload", MatchDragPayload::text({MatchDragPayload::Kind::video, known})},
        {"web address", "tarvello.match.audio|http://example.com/Known_mix.wav"},
        {"relative", "tarvello.match.audio|Known_mix.wav"},
        {"NUL inside", std::string("tarvello.match.audio|file://") + known.string() + std::string(1, '\0') + ".x"},
        {"unlisted file", MatchDragPayload::text({MatchDragPayload::Kind::audio, file("Stray.wav")})},
    };
    for (const auto& c : foreign) {
        tracker->updateAssignmentTarget(true, a);
        EXPECT_TRUE(tracker->performAssignmentDrop(text(c.text), a)) << c.name;
        yield();
        EXPECT_TRUE(state->deduzEzuruSettledPairs().empty()) << c.name;
        EXPECT_EQ(tracker->successfulLinkSequence(), 0) << c.name;
        EXPECT_FALSE(listsURL(state->audioFiles(), url("Stray.wav"))) << c.name;
    }

    // Two sounds and a picture: not an assignment; all three enter the ordinary way, no glow.
    const std::vector<fs::path> mixed{file("One_mix.wav"), file("Two_mix.wav"), file("D.mov")};
    tracker->updateAssignmentTarget(true, a);
    EXPECT_TRUE(tracker->performAssignmentDrop(files(mixed), a));
    yield();
    EXPECT_EQ(tracker->successfulLinkSequence(), 0);
    EXPECT_TRUE(state->deduzEzuruSettledPairs().empty());
}

TEST_F(AssignmentDrag, WorkAfterARemovalOfAllMediaOrALaterDragChangesNothingOfIt) {
    const fs::path sound = file("Late_mix.wav");
    tracker->updateAssignmentTarget(true, a);
    ASSERT_TRUE(tracker->performAssignmentDrop(files({sound}), a));
    state->performUndoable([&] { state->removeAllMedia(); });
    yield();
    EXPECT_FALSE(listsURL(state->audioFiles(), sound));
    EXPECT_TRUE(state->deduzEzuruSettledPairs().empty());
    EXPECT_EQ(tracker->successfulLinkSequence(), 0);
    state->undo();
    EXPECT_EQ(testing::listedURLs(state->deduzEzuruVideos()), (std::vector<fs::path>{a, b, c}));

    // A drop that finishes after the next drag entered another tile leaves that drag alone.
    tracker->updateAssignmentTarget(true, a);
    const auto old = tracker->gesture().generation;
    tracker->updateAssignmentTarget(true, b);
    state->selectedVideoURLs.set({b, c});
    tracker->updateAssignmentTarget(true, c);
    ASSERT_TRUE(tracker->dwellRunning());
    tracker->finishAssignmentGesture(a, true, old);
    EXPECT_TRUE(tracker->dwellRunning());
    EXPECT_EQ(z(), (ZuweisungsZielverfolgung{c, std::nullopt, false}));
    EXPECT_EQ(tracker->successfulLinkVideoURL(), a) << "the success itself still shows";
}

}  // namespace
}  // namespace tarvello
