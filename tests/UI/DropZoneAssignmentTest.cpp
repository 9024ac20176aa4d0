// Audio dropped on the drop zone's picture tiles with constructed drag events,
// the invitation of the empty workspace, and removing all media in one step.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtTest/QTest>

#include "App/MatchReviewFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Intake/FileDropTarget.h"
#include "Tarvello/App/MainView/AssignmentDropTracker.h"
#include "Tarvello/App/MainView/DropZoneEmptyState.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/MainView/MatchDragMimeData.h"
#include "Tarvello/App/MainView/VideoTileList.h"
#include "Tarvello/App/MainView/VideoTileView.h"
#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "UI/UiFixture.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// Builds a real DropZoneView over the fixture's state. Tests usually fill the state, call
// makeZone() and then act on the tiles, reading the outcome from the state and from the zone's
// drop tracker.
class DropZoneAssignment : public testing::MatchReviewFixture {
public:
    void SetUp() override {
        testing::uiApplication();
        MatchReviewFixture::SetUp();
    }
    void TearDown() override {
        // The zone was built on a reference to the state, so it and its queued deletions must be
        // gone before the base class tears down.
        zone.reset();
        testing::flushDeletes();
        MatchReviewFixture::TearDown();
    }
    // The size is fixed and events are processed once, so that the tiles have their geometry
    // before a test aims at their centres.
    void makeZone() {
        zone = std::make_unique<DropZoneView>(*state);
        zone->resize(900, 700);
        zone->show();
        QCoreApplication::processEvents();
    }
    // Tests assert the result before using a tile for the first time, as a name that is not shown
    // has no tile to give.
    VideoTileView* tile(const std::string& name) const { return zone->pictureTiles()->tileFor(url(name)); }
    // Enter, move and drop on the tile's centre, as a drag from elsewhere delivers them.
    bool dropOn(VideoTileView* target, QMimeData& data) {
        const QPointF centre = QRectF(target->rect()).center();
        QDragEnterEvent enter(centre.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        // Kept in a member because the return value is taken by the drop's own answer; the two can
        // differ.
        entered = enter.isAccepted();
        QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
        // Several rounds, because work queued by the drop may queue more work in its turn.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        return drop.isAccepted();
    }
    // Carries the paths as file URLs, the form in which a file manager offers dragged files. The
    // caller keeps the data alive until the drop has been delivered.
    static std::unique_ptr<QMimeData> filesData(const std::vector<fs::path>& files) {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const auto& f : files) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(f.string())));
        data->setUrls(urls);
        return data;
    }
    std::unique_ptr<DropZoneView> zone;
    bool entered = false;
};

TEST_F(DropZoneAssignment, ALoneTileAssignsAtOnceAndGlows) {
    list({{"A.mov", 30.0}, {"B.mov", 20.0}}, {{"Known_mix.wav", 30.0}});
    makeZone();
    ASSERT_TRUE(tile("A.mov"));
    EXPECT_TRUE(tile("A.mov")->acceptDrops());

    const fs::path sound = file("Fresh_mix.wav");
    // The file has to exist with real audio in it, since it is listed only after an inspection.
    testing::writeSineWav(sound, 48000, 2, 48000, -20.0, 440.0);
    auto data = filesData({sound});
    // Checks the test's own data first: if the path did not survive the trip through a URL, the
    // failures below would say nothing about tiles.
    ASSERT_EQ(FileDropTarget::droppedLocalFiles(*data), std::vector<fs::path>{sound});
    EXPECT_TRUE(dropOn(tile("B.mov"), *data));
    EXPECT_TRUE(entered);
    EXPECT_EQ(zone->assignmentDrop().successfulLinkVideoURL(), url("B.mov"));
    EXPECT_TRUE(zone->pictureTiles()->feedbackFor(url("B.mov"))->successGlow());
    // The new file is listed once its inspection ends, paired with the tile it fell on.
    EXPECT_TRUE(testing::spinUntil(
        [&] {
            // Looked up afresh on each turn, because the list changes while the loop spins.
            const auto& audio = state->audioFiles();
            return std::any_of(audio.begin(), audio.end(), [&](const MediaFile& f) { return f.url() == sound; });
        },
        std::chrono::seconds(20)));
    {
        const auto& settled = state->deduzEzuruSettledPairs();
        // A pair names the audio first and the video second. Counting to exactly 1 also catches a
        // pair entered twice.
        EXPECT_EQ(std::count(settled.begin(), settled.end(), MatchPair{url("Fresh_mix.wav"), url("B.mov")}), 1);
    }

    // An audio row of the list dragged onto the other tile.
    auto row = matchDragMimeData({MatchDragPayload::Kind::audio, url("Known_mix.wav")});
    EXPECT_TRUE(dropOn(tile("A.mov"), *row));
    // The sequence counts successful links: 1 after the file dropped on B.mov, 2 after this row
    // dropped on A.mov.
    EXPECT_EQ(zone->assignmentDrop().successfulLinkSequence(), 2);
    const auto& settled = state->deduzEzuruSettledPairs();
    EXPECT_EQ(std::count(settled.begin(), settled.end(), MatchPair{url("Known_mix.wav"), url("A.mov")}), 1);
}

// With the reference as the only picture its tile refuses drops. Adding a second video arms both
// tiles, the reference's included, without rebuilding the zone.
TEST_F(DropZoneAssignment, ALoneReferencePictureTakesNoDrop) {
    state->referenceVideo.set(testing::reviewMedia(file("Ref.mov"), MediaKind::video, 30.0));
    makeZone();
    ASSERT_TRUE(tile("Ref.mov"));
    EXPECT_FALSE(tile("Ref.mov")->acceptDrops());
    state->extraVideos.set({testing::reviewMedia(file("Extra.mov"), MediaKind::video, 30.0)});
    QCoreApplication::processEvents();
    EXPECT_TRUE(tile("Ref.mov")->acceptDrops());
    EXPECT_TRUE(tile("Extra.mov")->acceptDrops());
}

TEST_F(DropZoneAssignment, HostileDropsOnAnArmedTile) {
    list({{"A.mov", 30.0}, {"B.mov", 20.0}}, {{"Known_mix.wav", 30.0}});
    makeZone();
    // Web, relative and NUL-bearing addresses name no file here: nothing is assigned or added.
    auto data = std::make_unique<QMimeData>();
    // Three lines, each failing for its own reason: a web address, a path without a scheme, and a
    // file URL whose %00 decodes to a NUL inside the name.
    data->setData("text/uri-list", QByteArray("http://example.com/a.wav\r\nrelative/b.wav\r\nfile:///tmp/x%00.wav\r\n"));
    // The return value is left alone, as what counts is that pairs, audio list and link counter
    // are as before.
    dropOn(tile("A.mov"), *data);
    EXPECT_TRUE(state->deduzEzuruSettledPairs().empty());
    EXPECT_EQ(state->audioFiles().size(), 1u);
    EXPECT_EQ(zone->assignmentDrop().successfulLinkSequence(), 0);

    // Five hundred files on one tile: no assignment, all handed to the intake, no glow.
    std::vector<fs::path> many;
    for (int i = 0; i < 500; ++i) many.push_back(dir / ("many_" + std::to_string(i) + ".txt"));
    for (const auto& f : many) testing::writeText(f, "x");
    auto lots = filesData(many);
    // The drop is accepted although nothing is linked, so the counter stays at 0 and no pair is
    // made.
    EXPECT_TRUE(dropOn(tile("A.mov"), *lots));
    EXPECT_EQ(zone->assignmentDrop().successfulLinkSequence(), 0);
    EXPECT_TRUE(state->deduzEzuruSettledPairs().empty());
}

TEST_F(DropZoneAssignment, RemovingAllMediaIsOneUndoStep) {
    list({{"A.mov", 30.0}, {"B.mov", 20.0}}, {{"Known_mix.wav", 30.0}, {"Other_mix.wav", 20.0}});
    // The pair and the selection use different files, Known_mix with A.mov and Other_mix with
    // B.mov, so restoring one cannot pass for restoring the other.
    state->deduzEzuruSettledPairs.set({{url("Known_mix.wav"), url("A.mov")}});
    state->selectedVideoURLs.set({url("B.mov")});
    state->selectedAudioURLs.set({url("Other_mix.wav")});
    makeZone();
    const auto before = facts(false);
    // Plain auto makes a copy here. A reference into the state would follow the removal and the
    // comparison at the end would prove nothing.
    const auto videosSelected = state->selectedVideoURLs();
    const auto audioSelected = state->selectedAudioURLs();
    zone->removeAllMedia();
    EXPECT_FALSE(state->hasContent());
    // A single undo has to bring back both lists, the settled pair and both selections; if the
    // removal were recorded in several steps, some would still be missing.
    state->undo();
    EXPECT_EQ(testing::listedURLs(state->audioFiles()), before.audio);
    EXPECT_EQ(testing::listedURLs(state->deduzEzuruVideos()), before.videos);
    EXPECT_EQ(state->deduzEzuruSettledPairs(), before.settled);
    EXPECT_EQ(state->selectedVideoURLs(), videosSelected);
    EXPECT_EQ(state->selectedAudioURLs(), audioSelected);
}

// The empty zone shows its invitation alone: none of the lanes' own outlines
// shows in the margin around it.
TEST_F(DropZoneAssignment, TheEmptyZonesMarginHoldsNoLaneOutline) {
    state->deduzEzuruVideos.set({});
    state->audioFiles.set({});
    makeZone();
    ASSERT_TRUE(zone->emptyState()->isVisible());
    QImage image(zone->size(), QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so it is filled before the widget is painted into it.
    image.fill(Qt::transparent);
    zone->render(&image);
    // The colour to compare with comes from the band itself, at the middle of the top edge, so the
    // test holds under any theme with a plain surface.
    const QRgb surface = image.pixel(image.width() / 2, 4);
    int marked = 0;
    // The invitation's outline stands 28 points inside; the band outside it is bare.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // The band is 24 wide, which leaves 4 points to the outline at 28 for smoothed edges.
            // In the 900 by 700 zone it takes x below 24 and from 876, y below 24 and from 676.
            const bool band = x < 24 || y < 24 || x >= image.width() - 24 || y >= image.height() - 24;
            if (band && image.pixel(x, y) != surface) ++marked;
        }
    EXPECT_EQ(marked, 0);
}

TEST_F(DropZoneAssignment, TheGameStartsOnlyWithAltAndARegisteredView) {
    makeZone();
    DropZoneEmptyState* empty = zone->emptyState();
    ASSERT_TRUE(empty->isVisible());
    Qt::KeyboardModifiers held = Qt::NoModifier;
    // The view asks this function for the modifiers, so changing held is enough to press or let go
    // of a key. The clicks themselves carry none.
    empty->currentModifiers = [&] { return held; };
    const QPoint at = empty->rect().center();
    auto tripleClick = [&] {
        for (int i = 0; i < 3; ++i) QTest::mouseClick(empty, Qt::LeftButton, Qt::NoModifier, at);
    };
    tripleClick();
    EXPECT_FALSE(zone->isGameActive());
    held = Qt::AltModifier;
    tripleClick();
    EXPECT_FALSE(zone->isGameActive()) << "no game registered";
    QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(empty)->actionInterface();
    ASSERT_TRUE(actions);
    EXPECT_FALSE(actions->actionNames().contains(DropZoneEmptyState::startGameAction())) << "nothing to start";
    // Asking for an action that is not offered must do nothing, since assistive technology may
    // still hold the name from earlier.
    actions->doAction(DropZoneEmptyState::startGameAction());
    EXPECT_FALSE(zone->isGameActive());

    std::function<void()> exitGame;
    // The registration belongs to the class, not to this zone, and the lambda refers to the local
    // exitGame. It is therefore taken back at the end of the test.
    DropZoneView::registerGameView([&](QWidget* parent, std::function<void()> onExit) {
        exitGame = std::move(onExit);
        // The parent owns the widget, so the test does not delete it.
        return new QWidget(parent);
    });
    tripleClick();
    EXPECT_TRUE(zone->isGameActive());
    EXPECT_FALSE(empty->isVisible());
    exitGame();
    EXPECT_FALSE(zone->isGameActive());
    EXPECT_TRUE(empty->isVisible());
    // Assistive technology starts it by the invitation's action, in the user's language.
    ASSERT_TRUE(actions->actionNames().contains(DropZoneEmptyState::startGameAction()));
    EXPECT_EQ(actions->localizedActionName(DropZoneEmptyState::startGameAction()), QStringLiteral("Start the racing game"));
    actions->doAction(DropZoneEmptyState::startGameAction());
    EXPECT_TRUE(zone->isGameActive());
    exitGame();

    // The first file ends a running game; emptying later shows the invitation.
    zone->startGame();
    ASSERT_TRUE(zone->isGameActive());
    // No events are processed between setting the list and the checks: the zone has to react
    // within the set call itself.
    state->audioFiles.set({testing::reviewMedia(file("New_mix.wav"), MediaKind::audio, 10.0)});
    EXPECT_FALSE(zone->isGameActive());
    EXPECT_FALSE(empty->isVisible());
    state->audioFiles.set({});
    // Emptying the workspace leads back to the invitation, not to the game that was interrupted.
    EXPECT_TRUE(empty->isVisible());
    DropZoneView::registerGameView(nullptr);
}

TEST_F(DropZoneAssignment, AltOrSuperHeldOpensTheGameOtherModifiersDoNot) {
    makeZone();
    DropZoneEmptyState* empty = zone->emptyState();
    std::function<void()> exitGame;
    DropZoneView::registerGameView([&](QWidget* parent, std::function<void()> onExit) {
        exitGame = std::move(onExit);
        return new QWidget(parent);
    });
    // Window managers take one of Alt and Super for moving windows, none both.
    struct Case {
        Qt::KeyboardModifiers held;
        bool opens;
    };
    // Shift and Control fail on their own, but Shift beside Meta does no harm: one of the two
    // opening keys is enough, whatever else is held.
    for (const Case& c : {Case{Qt::ShiftModifier, false}, Case{Qt::ControlModifier, false}, Case{Qt::AltModifier, true},
                          Case{Qt::MetaModifier, true}, Case{Qt::MetaModifier | Qt::ShiftModifier, true}}) {
        empty->currentModifiers = [&] { return c.held; };
        for (int i = 0; i < 3; ++i) QTest::mouseClick(empty, Qt::LeftButton, Qt::NoModifier, empty->rect().center());
        EXPECT_EQ(zone->isGameActive(), c.opens) << c.held.toInt();
        // Ends the game so that the next case clicks on a visible invitation again.
        if (zone->isGameActive()) exitGame();
    }
    // The registered lambda refers to exitGame, which ends with this body.
    DropZoneView::registerGameView(nullptr);
}

}  // namespace
}  // namespace tarvello
