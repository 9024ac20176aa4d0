// The band over the drop zone with real widgets: the register of row frames,
// the band's states and threshold, Shift, presses it leaves alone, auto-scroll
// and a workspace emptied while a band is held.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/DropZoneFrameStore.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/MainView/VideoTileList.h"
#include "Tarvello/App/MainView/RubberBandSelection.h"
#include "Tarvello/App/State/AppState.h"
#include "App/AppStateTestFixture.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phase = RubberBandSelection::Phase;
using URLs = std::set<fs::path>;

// The files need not exist: in these tests the paths serve as keys for rows, frames and
// selections.
fs::path audioPath(int i) { return "/band/audio " + std::to_string(i) + ".wav"; }

// Walks reporters through the register: two rows for one file, a row changing its file, a row
// becoming an interaction area, and the end of all reporters.
TEST(DropZoneFrames, EachFileHoldsExactlyTheFramesOfItsReporters) {
    DropZoneFrameStore store;
    const fs::path a = "/a.wav", b = "/b.wav";
    const QRectF r1(0, 0, 10, 10), r2(0, 20, 10, 10), r3(0, 40, 10, 10);
    {
        // The inner block matters: leaving it destroys the three reporters, and the checks after
        // it see whether their frames went with them.
        DropZoneFrameReporter first(&store, a), second(&store, a), area(&store, std::nullopt);
        first.report(r1);
        second.report(r2);
        area.report(r3);
        ASSERT_EQ(store.frames().at(a).size(), 2u);  // a file shown twice
        EXPECT_EQ(store.interactionFrames(), std::vector<QRectF>{r3});
        EXPECT_TRUE(store.covers(r3.center()));
        // The probe spans y 25 to 27. It crosses r2, which runs from 20 to 30, and misses r1,
        // which ends at 10, so the file is found through its second row alone.
        EXPECT_EQ(store.filesCrossing(QRectF(5, 25, 100, 2)), URLs{a});

        // A reporter whose row now shows another file moves its frame there.
        second.setURL(b);
        second.report(r2);
        EXPECT_EQ(store.frames().at(a), std::vector<QRectF>{r1});
        EXPECT_EQ(store.frames().at(b), std::vector<QRectF>{r2});
        first.setURL(b);
        first.report(r1);
        // With its last reporter gone the file's key must vanish as well. An empty list left
        // behind would still count as a known file.
        EXPECT_FALSE(store.frames().contains(a));
        EXPECT_FALSE(store.tokensByURL().contains(a));
        EXPECT_EQ(store.tokensByURL().at(b).size(), 2u);

        // Turning into an interaction area leaves no frame of the file behind.
        second.setURL(std::nullopt);
        second.report(r2);
        EXPECT_EQ(store.frames().at(b), std::vector<QRectF>{r1});
        EXPECT_EQ(store.interactionFrames().size(), 2u);
        // A token that was never registered can arrive when something is removed twice, so both
        // removals must put up with it.
        store.removeTile(DropZoneFrameStore::Token::createUuid());  // unknown: nothing happens
        store.removeInteraction(DropZoneFrameStore::Token::createUuid());
    }
    // The last row of every file is gone.
    EXPECT_TRUE(store.frames().empty());
    EXPECT_TRUE(store.tokensByURL().empty());
    EXPECT_TRUE(store.interactionFrames().empty());

    // A reporter without a store must accept the same calls and do nothing; the test passes by not
    // crashing.
    DropZoneFrameReporter storeless(nullptr, a);
    storeless.report(r1);
    storeless.unregister();
}

// The expected values follow 2 + 0.45 times the overflow, with its sign, up to 110. An overflow of
// 10 gives 6.5 and 0.5 gives 2.225; 240 gives 2 + 108, just the limit, and 300 would give 137 but
// is held at 110.
TEST(DropZoneFrames, AutoScrollStepsGrowWithTheOverflowUpToTheirLimit) {
    const struct {
        double overflow, step;
    } cases[] = {{300, 110}, {240, 110}, {-10, -6.5}, {10, 6.5}, {0.5, 2.225}, {-1000, -110}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(RubberBandSelection::autoScrollStep(c.overflow), c.step) << c.overflow;
}

// A shown drop zone with two videos and forty audio rows. Mouse events go in through the window,
// and tests read the band's phase, the frames and the selections in the state.
struct DropZoneBand : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        state = std::make_unique<AppState>();
        // Shift is read from the fixture's flag, so a key held on the machine running the tests
        // cannot change a result.
        state->undoSurroundings.shiftKeyDown = [this] { return shift; };
        zone = std::make_unique<DropZoneView>(*state);
        zone->resize(900, 700);
        zone->show();
        // The events below are sent to the native window, which has to be on screen before it can
        // be relied on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(zone.get()));
        fill(40);
    }
    void TearDown() override {
        zone.reset();
        state.reset();
        testing::flushDeletes();
    }
    // Returns once the first audio row and the first tile have reported their frames. Rows far
    // down the list are not waited for, so a test should not take their frames for granted.
    void fill(int count) {
        std::vector<MediaFile> files;
        for (int i = 0; i < count; ++i) files.push_back(testing::audioMedia(audioPath(i)));
        state->extraVideos.set({testing::mediaFile("/band/one.mov", 25.0), testing::mediaFile("/band/two.mov", 25.0)});
        state->audioFiles.set(files);
        ASSERT_TRUE(testing::spinUntil(
            [&] { return zone->frameStore().frames().contains(audioPath(0)) && zone->frameStore().frames().contains("/band/one.mov"); },
            5s));
    }
    RubberBandSelection& band() const { return *zone->rubberBand(); }
    // Throws if the file has reported no frame. The position is read at the time of the call, so a
    // rectangle kept from before a scroll is out of date.
    QRectF frameOf(const fs::path& url) const { return zone->frameStore().frames().at(url).front(); }

    void send(QEvent::Type type, QPointF at, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // A move is caused by no button, while press and release name the left one. The buttons
        // held are passed separately.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, zone->mapToGlobal(at), button, buttons, modifiers);
        // Sent to the window rather than to the zone, so that Qt picks the widget under the point,
        // as it does for a real mouse.
        QApplication::sendEvent(zone->windowHandle(), &event);
    }
    void press(QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // Set before the event goes out, because the band may ask for Shift while it handles the
        // press. It stays as it is until the next press.
        shift = modifiers & Qt::ShiftModifier;
        send(QEvent::MouseButtonPress, at, Qt::LeftButton, modifiers);
    }
    void drag(QPointF to) { send(QEvent::MouseMove, to, Qt::LeftButton); }
    // The held buttons no longer include the one being let go.
    void release(QPointF at) { send(QEvent::MouseButtonRelease, at, Qt::NoButton); }

    // Empty space: the zone's left margin, beside the picture lane.
    static constexpr double margin = 6;
    // Empty space between the lanes, beside every tile and row.
    double gap() const { return zone->pictureTiles()->geometry().right() + DropZoneView::laneSpacing / 2.0; }

    bool shift = false;
    std::unique_ptr<AppState> state;
    std::unique_ptr<DropZoneView> zone;
};

// The threshold is taken per axis, not along the diagonal: 4 by 4 is about 5.7 points away and
// still a press, while 4.5 along one axis is a band.
TEST_F(DropZoneBand, MovingMoreThanFourPointsBandsAndAClickClears) {
    const QPointF start(gap(), frameOf(audioPath(0)).top() - 2);
    const struct {
        const char* name;
        QPointF offset;
        Phase phase;
        bool clearsOnRelease;
    } cases[] = {
        {"no move", {0, 0}, Phase::pressed, true},
        {"4 by 4", {4, 4}, Phase::pressed, true},
        {"4.5 by 0", {4.5, 0}, Phase::banding, false},
        {"0 by 5", {0, 5}, Phase::banding, false},
    };
    for (const auto& c : cases) {
        // Set anew for each case, since the case before it has emptied the selection.
        state->selectedVideoURLs.set({"/band/one.mov"});
        press(start);
        drag(start + c.offset);
        EXPECT_EQ(band().phase(), c.phase) << c.name;
        EXPECT_EQ(band().currentRect().has_value(), c.phase == Phase::banding) << c.name;
        release(start + c.offset);
        EXPECT_EQ(band().phase(), Phase::idle) << c.name;
        // A click clears; a band replaces the selection with what it touches.
        EXPECT_EQ(state->selectedVideoURLs().empty(), true) << c.name;
    }

    // Back inside the threshold after a band was shown: the last band and selection stay.
    press(start);
    drag(start + QPointF(60, 30));
    const auto shown = band().currentRect();
    const auto selected = state->selectedAudioURLs();
    EXPECT_TRUE(selected.contains(audioPath(0)));
    // This is within 4 points of the start again, yet the band does not turn back into a press.
    // Otherwise the release would count as a click and clear the selection.
    drag(start + QPointF(2, 2));
    EXPECT_EQ(band().currentRect(), shown);
    EXPECT_EQ(state->selectedAudioURLs(), selected);
    release(start);
    EXPECT_EQ(state->selectedAudioURLs(), selected);
}

TEST_F(DropZoneBand, TouchedRowsAreSelectedAndShiftKeepsTheSelection) {
    const QRectF first = frameOf(audioPath(1)), third = frameOf(audioPath(3));
    // Starts beside row 1 at half its height and ends 3 points into row 3 at half its height, so
    // rows 0 and 4 lie clear of the band.
    const QPointF start(gap(), first.center().y());
    // A band reaching only partly into rows 1 to 3 selects them.
    const QPointF end(first.left() + 3, third.center().y());

    state->selectedVideoURLs.set({"/band/two.mov"});
    press(start);
    drag(end);
    EXPECT_EQ(state->selectedAudioURLs(), (URLs{audioPath(1), audioPath(2), audioPath(3)}));
    // Without Shift the band replaces the selection in both lanes, so the picture goes although
    // the band never came near it.
    EXPECT_TRUE(state->selectedVideoURLs().empty());
    release(end);

    state->selectedVideoURLs.set({"/band/two.mov"});
    state->selectedAudioURLs.set({audioPath(7)});
    press(start, Qt::ShiftModifier);
    drag(end);
    // With Shift the result is the union: row 7 from before and rows 1 to 3 from the band. The
    // picture stays selected too.
    EXPECT_EQ(state->selectedAudioURLs(), (URLs{audioPath(1), audioPath(2), audioPath(3), audioPath(7)}));
    EXPECT_EQ(state->selectedVideoURLs(), URLs{"/band/two.mov"});
    release(end);

    // Across the lane of pictures: the tiles join.
    const QRectF tile = frameOf("/band/two.mov");
    // From the left margin below the second tile, up and across to row 0, so that the rectangle
    // takes in both tiles and reaches the audio lane.
    press(QPointF(margin, tile.bottom() + 4));
    drag(QPointF(gap() + 20, frameOf(audioPath(0)).center().y()));
    EXPECT_EQ(state->selectedVideoURLs(), (URLs{"/band/one.mov", "/band/two.mov"}));
    EXPECT_TRUE(state->selectedAudioURLs().contains(audioPath(0)));
    release(QPointF(margin, 0));
}

TEST_F(DropZoneBand, PressesOnRowsTilesAndControlsNeverBand) {
    // Gives the first audio row a track row below it, which reports an interaction area instead of
    // a file's frame.
    state->stackSum.set(StackSumStore{{{audioPath(0), {"/band/stem.wav"}}}});
    ASSERT_TRUE(testing::spinUntil([&] { return !zone->frameStore().interactionFrames().empty(); }, 5s));
    QScrollBar* scroller = zone->audioList()->listView()->verticalScrollBar();
    ASSERT_TRUE(scroller->isVisible());
    const QPointF row = frameOf(audioPath(2)).center();
    // The same height as row 2 but between the lanes. A plain press here does start a band further
    // down, so in the control case the modifier alone prevents it.
    const QPointF empty(gap(), row.y());
    const struct {
        const char* name;
        QPointF at;
        Qt::KeyboardModifiers modifiers;
    } cases[] = {
        {"row", row, Qt::NoModifier},
        {"tile", frameOf("/band/one.mov").center(), Qt::NoModifier},
        {"track row", zone->frameStore().interactionFrames().front().center(), Qt::NoModifier},
        {"control-press", empty, Qt::ControlModifier},
        {"outside", QPointF(-5, 10), Qt::NoModifier},
        {"scroller", QPointF(scroller->mapTo(zone.get(), scroller->rect().center())), Qt::NoModifier},
    };
    for (const auto& c : cases) {
        press(c.at, c.modifiers);
        EXPECT_EQ(band().phase(), Phase::idle) << c.name;
        // Forty points is far past the threshold, so an idle phase here means the press was never
        // taken up.
        drag(c.at + QPointF(0, 40));
        EXPECT_FALSE(band().currentRect()) << c.name;
        release(c.at + QPointF(0, 40));
    }

    // The scroller case may have moved the list. Back at the top, the points worked out before the
    // loop fit the rows again.
    scroller->setValue(0);
    // A release that never arrived: the next press ends the band and decides afresh.
    press(empty);
    drag(empty + QPointF(40, 40));
    ASSERT_EQ(band().phase(), Phase::banding);
    // No release came in between. The press on a row ends the old band and, being on a row, starts
    // no new one.
    press(row);
    EXPECT_EQ(band().phase(), Phase::idle);
    EXPECT_FALSE(band().currentRect());
}

TEST_F(DropZoneBand, HeldBeyondAnEdgeTheListScrollsAndKeepsWhatPassed) {
    QScrollBar* bar = zone->audioList()->listView()->verticalScrollBar();
    // The steps below need room: three ticks of 110 take the list to 330, which must not be its
    // end.
    ASSERT_GT(bar->maximum(), 400);
    const QPointF start(gap(), frameOf(audioPath(0)).top());
    const double inList = gap() + 150;
    press(start);
    // 300 points past the zone's bottom is beyond the 240 at which the step reaches its limit, so
    // each tick moves a full 110.
    drag(QPointF(inList, zone->height() + 300));
    ASSERT_TRUE(band().isAutoScrolling());
    EXPECT_EQ(band().scrollTarget(), zone->audioList()->listView());
    // Ticks are called by hand and no events are processed in between, so the timer cannot add its
    // own: two ticks make exactly 220.
    band().autoScrollTick();
    band().autoScrollTick();
    EXPECT_EQ(bar->value(), 220);
    band().autoScrollTick();
    // Rows scrolled out of the band (and the view) stay selected.
    EXPECT_TRUE(state->selectedAudioURLs().contains(audioPath(0)));
    EXPECT_TRUE(state->selectedAudioURLs().contains(audioPath(12)));

    // At the end of the list the list stays put.
    bar->setValue(bar->maximum());
    band().autoScrollTick();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(state->selectedAudioURLs().contains(audioPath(39)));

    // Above the top: 6.5 points a tick, the half points carried over.
    bar->setValue(100);
    drag(QPointF(inList, -10));
    band().autoScrollTick();
    // From 100 the first tick leads to 93.5, shown as 94. The second goes on from 93.5 and lands
    // on 87; starting from the rounded 94 it would give 87.5 and show 88.
    EXPECT_EQ(bar->value(), 94);
    band().autoScrollTick();
    EXPECT_EQ(bar->value(), 87);
    bar->setValue(0);
    band().autoScrollTick();
    // At the top there is nothing left to scroll, and the value must not go below 0.
    EXPECT_EQ(bar->value(), 0);

    // Back inside, or released: no more scrolling.
    drag(QPointF(inList, 100));
    EXPECT_FALSE(band().isAutoScrolling());
    drag(QPointF(inList, -10));
    EXPECT_TRUE(band().isAutoScrolling());
    // Let go while still outside the zone: the release itself has to end the scrolling, since no
    // move back inside will.
    release(QPointF(inList, -10));
    EXPECT_FALSE(band().isAutoScrolling());
    EXPECT_EQ(band().phase(), Phase::idle);
}

TEST_F(DropZoneBand, AWorkspaceEmptiedUnderABandLeavesNothingToSelect) {
    const QPointF start(gap(), frameOf(audioPath(0)).top());
    press(start);
    drag(start + QPointF(200, 100));
    ASSERT_FALSE(state->selectedAudioURLs().empty());
    state->audioFiles.set({});
    state->extraVideos.set({});
    // The frames leave the register as the rows and tiles go, which takes a few turns of the event
    // loop.
    ASSERT_TRUE(testing::spinUntil([&] { return zone->frameStore().frames().empty(); }, 5s));
    // The band is still held. This move works the selection out again from a register without
    // frames, so the files that are gone drop out of it.
    drag(start + QPointF(220, 120));
    EXPECT_TRUE(state->selectedAudioURLs().empty());
    EXPECT_TRUE(state->selectedVideoURLs().empty());
    release(start);
    // The release must still end the band normally, although nothing is left to select.
    EXPECT_EQ(band().phase(), Phase::idle);
}

}  // namespace
}  // namespace tarvello
