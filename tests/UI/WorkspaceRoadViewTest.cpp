// What the main window shows and offers on the road between spots: the
// state's notice drawn over the drop zone, pictures that can be selected and
// removed with undo, Start's reason while matching is at work, and the
// quick-drop window's word for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/MainView/NoticeCapsule.h"
#include "Tarvello/App/MainView/VideoTileList.h"
#include "Tarvello/App/MainView/VideoTileView.h"
#include "Tarvello/App/Primitives/ButtonStyles.h"
#include "Tarvello/App/QuickDrop/MiniDropPhase.h"
#include "Tarvello/App/State/AppState.h"
#include "UI/UiFixture.h"
#include "support/QtTestApplication.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a video gets picture details; for audio the optional stays empty. The id is derived from
// the path, so files with different paths have different ids.
MediaFile roadFile(const fs::path& url, MediaKind kind) {
    std::optional<VideoInfo> video;
    if (kind == MediaKind::video) video = VideoInfo{1920, 1080, 25.0, "h264", std::nullopt};
    return MediaFile("id-" + url.string(), url, kind, 10.0, std::nullopt, std::nullopt, std::move(video), std::nullopt,
                     nullptr, false, std::nullopt, std::nullopt, std::nullopt);
}

struct WorkspaceRoadView : ::testing::Test {
    fs::path spot1 = "/spots/Spot 1.mov", spot2 = "/spots/Spot 2.mov", mix = "/spots/Spot 2 mix.wav";
    std::unique_ptr<AppState> state;

    void SetUp() override {
        testing::uiApplication();
        // Fixes the language so that localized texts do not depend on the machine running the
        // tests.
        setLanguageOverride("en");
        state = std::make_unique<AppState>();
        // Two pictures beside a mix: the workspace that matching pairs.
        state->deduzEzuruVideos.set({roadFile(spot1, MediaKind::video), roadFile(spot2, MediaKind::video)});
        state->audioFiles.set({roadFile(mix, MediaKind::audio)});
    }
    // Widgets waiting for deletion are removed first, while the state they were built on still
    // exists.
    void TearDown() override {
        testing::flushDeletes();
        state.reset();
    }
};

TEST_F(WorkspaceRoadView, TheNoticeIsDrawnAtTheTopCentreAndGoesWhenTheStateClearsIt) {
    DropZoneView zone(*state);
    zone.resize(700, 420);
    zone.show();
    NoticeCapsule* capsule = zone.notice();
    ASSERT_NE(capsule, nullptr);
    EXPECT_TRUE(capsule->isHidden());
    // Taken while the capsule is hidden, as the picture that later grabs are compared with.
    const QImage before = zone.grab().toImage();

    const QString text = QString::fromStdString(localized("notice.videoReplaced"));
    state->showNotice(text);
    EXPECT_TRUE(capsule->isVisible());
    EXPECT_EQ(capsule->text(), text);
    EXPECT_EQ(capsule->accessibleName(), text);
    EXPECT_TRUE(capsule->testAttribute(Qt::WA_TransparentForMouseEvents)) << "it must not swallow clicks or drops";
    EXPECT_EQ(capsule->y(), NoticeCapsule::topPadding);
    // One point of tolerance covers rounding when the widths of zone and capsule do not halve
    // evenly.
    EXPECT_LE(std::abs(capsule->geometry().center().x() - zone.rect().center().x()), 1);
    EXPECT_LE(capsule->width(), zone.width() - 2 * NoticeCapsule::sideMargin);

    // Once slid in, the capsule's pixels differ from the empty drop zone's.
    const auto drawnPixels = [&] {
        const QImage after = zone.grab().toImage();
        // The grabs are in device pixels, the capsule's geometry in points.
        const double ratio = after.devicePixelRatio();
        const int middle = static_cast<int>(capsule->geometry().center().y() * ratio);
        int changed = 0;
        // Samples every second point along the capsule's middle row. A capsule 240 wide gives
        // about 120 samples, and the check below asks for more than 240 / 8 = 30 of them to
        // differ, so a few stray pixels are not enough.
        for (int x = capsule->x(); x < capsule->geometry().right(); x += 2)
            changed += before.pixel(static_cast<int>(x * ratio), middle) != after.pixel(static_cast<int>(x * ratio), middle);
        return changed;
    };
    // The capsule is visible before it has slid in, so the grab is repeated until enough of it is
    // drawn, for at most 2 s.
    EXPECT_TRUE(testing::spinUntil([&] { return drawnPixels() > capsule->width() / 8; }, 2s))
        << "nothing of the notice was drawn";

    // A narrower drop zone keeps the capsule inside it.
    zone.resize(300, 420);
    EXPECT_LE(capsule->width(), 300 - 2 * NoticeCapsule::sideMargin);
    EXPECT_GT(capsule->height(), 12 + 2 * NoticeCapsule::verticalPadding) << "a long notice wraps";

    // Clearing the state's notice must hide the capsule at once; no events are processed in
    // between.
    state->notice.set(std::nullopt);
    EXPECT_TRUE(capsule->isHidden());
}

TEST_F(WorkspaceRoadView, PicturesAreSelectedByClickAndRemovedFromTheirMenuInOneUndoStep) {
    DropZoneView zone(*state);
    zone.resize(800, 400);
    zone.show();
    VideoTileList* tiles = zone.pictureTiles();
    ASSERT_EQ(tiles->tileViews().size(), 2u);
    VideoTileView* first = tiles->tileFor(spot1);
    VideoTileView* second = tiles->tileFor(spot2);
    ASSERT_TRUE(first && second);

    // A plain click selects just this picture; the click with Control below adds the second one to
    // it.
    QTest::mouseClick(first, Qt::LeftButton, Qt::NoModifier, first->rect().center());
    EXPECT_EQ(state->selectedVideoURLs(), AppState::PathSet{spot1});
    EXPECT_TRUE(first->isSelected());
    QTest::mouseClick(second, Qt::LeftButton, Qt::ControlModifier, second->rect().center());
    EXPECT_EQ(state->selectedVideoURLs(), (AppState::PathSet{spot1, spot2}));
    EXPECT_TRUE(second->isSelected());

    // Finds the entry by its data rather than its title. The prefix fits both "action.removeVideo"
    // and "action.removeVideos", so the caller still has to check which of the two it got.
    auto removeAction = [](QMenu* menu) -> QAction* {
        for (QAction* action : menu->actions())
            if (action->data().toString().startsWith(QLatin1String("action.removeVideo"))) return action;
        return nullptr;
    };
    // The menu of one of two selected pictures removes both, as one undo step.
    QMenu* menu = second->makeContextMenu();
    // The action belongs to the menu, so it must be triggered and its data read before the menu is
    // deleted.
    QAction* remove = removeAction(menu);
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->data().toString(), QStringLiteral("action.removeVideos"));
    remove->trigger();
    delete menu;
    EXPECT_TRUE(state->deduzEzuruVideos().empty());
    // The tiles are gone along with the pictures, so first and second must not be used from here
    // on; later code asks for tiles by path again.
    EXPECT_TRUE(tiles->tileViews().empty());

    ASSERT_TRUE(state->canUndo());
    state->undo();
    EXPECT_EQ(state->deduzEzuruVideos().size(), 2u) << "one undo brings both pictures back";
    EXPECT_EQ(tiles->tileViews().size(), 2u);

    // An unselected picture's menu acts on it alone.
    state->selectedVideoURLs.set({spot2});
    // The selection is spot2 while the menu is made for spot1. The entry therefore takes its
    // singular form, and spot2 remains afterwards.
    menu = tiles->tileFor(spot1)->makeContextMenu();
    remove = removeAction(menu);
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->data().toString(), QStringLiteral("action.removeVideo"));
    remove->trigger();
    delete menu;
    ASSERT_EQ(state->deduzEzuruVideos().size(), 1u);
    EXPECT_EQ(state->deduzEzuruVideos()[0].url(), spot2);
}

TEST_F(WorkspaceRoadView, StartShowsWhyItWaitsWhileMatchingIsAtWork) {
    // Set before the bar is built, so the bar has to read the current state when constructed and
    // not merely react to later changes.
    state->deduzEzuruResolveInFlight.set(true);
    // Only the first operation is supplied; the others stay empty because this test does not
    // trigger them.
    ActionBarView bar(*state, ActionBarView::Operations{[](AppState&) {}, {}, {}, {}});
    bar.resize(780, 40);
    bar.show();
    auto* start = bar.findChild<QAbstractButton*>(QStringLiteral("actionBar.start"));
    ASSERT_NE(start, nullptr);
    const QString reason = QString::fromStdString(localized("start.disabled.matching"));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(bar.startDisabledReason()->isVisible());
    EXPECT_EQ(bar.startDisabledReason()->text(), reason);
    EXPECT_EQ(start->toolTip(), reason);

    // Matching pairs the mix with its picture and rests: Start can go.
    MatchResult result;
    result.pairs = {MatchPair{mix, spot2}};
    // The result is set while matching still counts as at work, so by the time the flag drops the
    // pair is already there. The bar follows both changes directly, without a turn of the event
    // loop.
    state->deduzEzuruResult.set(result);
    state->deduzEzuruResolveInFlight.set(false);
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(bar.startDisabledReason()->isVisible());
    // The reason has to leave the tooltip too, or an enabled Start would still explain why it
    // waits.
    EXPECT_TRUE(start->toolTip().isEmpty());
}

TEST(QuickDropMatchingWait, AnIdleWindowWhileMatchingIsAtWorkSaysSoInsteadOfInvitingADrop) {
    // A default display stands for the idle window. The second argument of statusText says whether
    // matching is at work, and it changes the text in this phase.
    MiniDropRules::Display display;
    EXPECT_EQ(MiniDropRules::statusText(display, true).key, "miniQuickDrop.matching");
    EXPECT_EQ(MiniDropRules::statusText(display, false).key, "drop.empty");
    display.phase = MiniDropPhase::processing;
    // A drop being processed takes precedence over matching, so the flag makes no difference to
    // this text.
    EXPECT_EQ(MiniDropRules::statusText(display, true).key, "miniQuickDrop.analyzing");
}

}  // namespace
}  // namespace tarvello
