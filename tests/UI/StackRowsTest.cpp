// The stacks of the audio list with real widgets and event loop: additional
// track rows under their main row, their selection, removal and undo, the
// dwell drop that adds to a stack with its refusals, and the matching facts
// the rows show.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <sys/stat.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/MainView/StackDwellDropModifier.h"
#include "Tarvello/App/MainView/StackSumRows.h"
#include "Tarvello/App/MainView/StackTrackMenu.h"
#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using RowKind = AudioListModel::RowKind;

// The entry is made up from the path alone, so no file has to exist on disk for a row to be
// listed. The id is derived from the path as well: two calls for /media/a.wav give the same id.
MediaFile listedFile(const fs::path& path) {
    return MediaFile("id-" + path.string(), path, MediaKind::audio, 4.0, 4.0, std::nullopt, std::nullopt,
                     AudioInfo{48000, 2, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, false, std::nullopt,
                     std::nullopt, std::nullopt);
}

// The picture counterpart of listedFile: the kind is video and the place of the AudioInfo stays
// empty.
MediaFile picture(const fs::path& path) {
    return MediaFile("id-" + path.string(), path, MediaKind::video, 4.0, 4.0, std::nullopt, std::nullopt, std::nullopt,
                     nullptr, false, std::nullopt, std::nullopt, std::nullopt);
}

// Main files and stack tracks live in different folders, and the track names hold a space, so a
// path that is turned into a URL and back has to survive the encoding.
const fs::path a = "/media/a.wav", b = "/media/b.wav", c = "/media/c.wav";
const fs::path s1 = "/stems/s1 dialog.wav", s2 = "/stems/s2 music.wav";

// Each test gets a fresh state and a shown list on it. The helpers send real Qt events to the list
// and the tests then read the result from the state, the model or the drop feedback. The settings
// store is shared beyond a single test, which is why SetUp and TearDown both tidy it.
struct StackRows : ::testing::Test {
    void SetUp() override {
        // The application object has to exist before any widget is made. Language and style are
        // fixed next, so that texts, row sizes and the reference picture do not depend on the
        // machine.
        testing::uiApplication();
        setLanguageOverride("en");
        testing::useReferenceStyle();
        auto defaults = TarvelloTestEnvironment::defaults();
        // A value left in the shared store by another test would change what the rows show, so
        // these keys go back to their defaults before the list is built.
        for (const char* key : {"display.showMediaDetails", "display.timeMode"}) defaults->remove(key);
        defaults->set("display.loudnessMeasure", "none");
        // The list works on this state by reference, so the state is made first and, in TearDown,
        // released last.
        state = std::make_unique<AppState>();
        list = std::make_unique<AudioListView>(*state);
        list->resize(520, 420);
        // Keeps the tracks the list asks to preview, in order, so a test can check that a click
        // asked once and for which track.
        list->setOnAdditionalPreviewSelect([this](const AdditionalTrackRef& ref) { previewed.push_back(ref); });
        list->show();
    }
    void TearDown() override {
        // The list goes before the state it refers to; the other order would leave it with a
        // dangling reference.
        list.reset();
        state.reset();
        TarvelloTestEnvironment::defaults()->remove("display.loudnessMeasure");
        testing::flushDeletes();
    }

    // a with s1 and s2 in its stack, then b and c.
    void fillWithStack() {
        // The rows come out as 0 a, 1 s1, 2 s2, 3 b, 4 c, and the tests below use these numbers.
        // The tracks are named in the stack alone, not among the audio files. Both values are set
        // directly, without the checks of a drop.
        state->audioFiles.set({listedFile(a), listedFile(b), listedFile(c)});
        StackSumStore stacks;
        stacks.stacks[a] = {s1, s2};
        state->stackSum.set(stacks);
    }
    // An item view takes mouse and drag events on its viewport, not on the view itself, so the
    // helpers send them there.
    QWidget* viewport() const { return list->listView()->viewport(); }
    QPoint centre(int row) const { return list->rowRect(row).center(); }
    void click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::mouseClick(viewport(), Qt::LeftButton, modifiers, centre(row));
    }
    // A main file without an entry and one with an empty entry both give an empty list, so a test
    // for "no tracks" holds whichever of the two a removal leaves behind.
    std::vector<fs::path> stackOf(const fs::path& main) const {
        const auto it = state->stackSum().stacks.find(main);
        return it == state->stackSum().stacks.end() ? std::vector<fs::path>{} : it->second;
    }

    // A drag entering and moving over `row`; whether the list took it.
    bool dragOver(int row, QMimeData& data) {
        // The events are handed over directly, so no real drag runs and nothing waits. The answer
        // comes from the move event, not from the enter event. The events merely point to the
        // data, which the caller keeps alive.
        QDragEnterEvent enter(centre(row), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport(), &enter);
        QDragMoveEvent move(centre(row), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport(), &move);
        return move.isAccepted();
    }
    bool dropOn(int row, QMimeData& data) {
        QDropEvent drop(QPointF(centre(row)), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport(), &drop);
        return drop.isAccepted();
    }
    // Rests on the row until it is armed.
    bool armOver(int row, QMimeData& data) {
        // A refused drag ends here at once instead of waiting five seconds. While it waits, no
        // further move is sent: the row has to arm from the running event loop alone.
        return dragOver(row, data) && testing::spinUntil([&] { return list->stackDrop().isArmed(); }, 5s);
    }
    // Data as a file manager would hand it over: a list of file URLs and no row text.
    static std::unique_ptr<QMimeData> files(const std::vector<fs::path>& paths) {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const auto& path : paths) urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
        data->setUrls(urls);
        return data;
    }
    static std::unique_ptr<QMimeData> payload(const std::string& text) {
        auto data = std::make_unique<QMimeData>();
        data->setText(QString::fromStdString(text));
        return data;
    }

    // Members are destroyed in reverse order, so declaring the state before the list keeps it
    // alive longer even where TearDown did not reset them.
    std::unique_ptr<AppState> state;
    std::unique_ptr<AudioListView> list;
    std::vector<AdditionalTrackRef> previewed;
};

// One reference to the model serves the whole test; it follows each change of the state, so the
// row counts below are read from it again without fetching it anew.
TEST_F(StackRows, TracksFollowTheirMainRowInStackOrder) {
    fillWithStack();
    const auto& model = list->model();
    ASSERT_EQ(model.rowCount(), 5);
    EXPECT_EQ(model.row(0).kind, RowKind::audio);
    EXPECT_EQ(model.row(1).kind, RowKind::additional);
    EXPECT_EQ(model.row(2).kind, RowKind::additional);
    EXPECT_EQ(model.row(3).kind, RowKind::audio);
    EXPECT_EQ(model.row(1).name, "s1 dialog.wav");
    EXPECT_EQ(model.row(2).name, "s2 music.wav");
    // A track row is identified by its main file together with its own path, not by the path
    // alone.
    EXPECT_EQ(*model.row(2).ref, (AdditionalTrackRef{a, s2}));
    EXPECT_EQ(model.data(model.index(1), Qt::DisplayRole).toString(), QStringLiteral("s1 dialog.wav"));

    // The tracks touch their main row and each other; the group has 6 points and the list's 7 below it.
    EXPECT_EQ(list->rowRect(1).top(), list->rowRect(0).bottom() + 1);
    // The first track is 28 high. The last is 39, because it carries both the space that ends the
    // group and the list's own space below it.
    EXPECT_EQ(list->rowRect(1).height(), 26 + 2);
    EXPECT_EQ(list->rowRect(2).height(), 26 + 6 + 7);
    // The model's height for a main row leaves out the list's spacing, so the 7 is added here by
    // hand.
    EXPECT_EQ(list->rowRect(3).height(), static_cast<int>(model.rowHeight(3)) + 7);

    // The search keeps a stack with its main row.
    state->dropZoneSearchQuery.set(QStringLiteral("b.wav"));
    // The query matches b alone. The rows of s1 and s2 go together with a, which takes the count
    // from 5 to 1.
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.row(0).file->url(), b);

    // The tooltip of a track is its own path.
    state->dropZoneSearchQuery.set(QString());
    EXPECT_EQ(list->toolTipAt(1, centre(1)).toStdString(), s1.string());
}

TEST_F(StackRows, RailDrawsOneBranchPerRow) {
    // Branches end at x 34 and sit 26 apart, the height of a track: 13, 39 and 65. One branch
    // starts at (20, 1.5) and reaches (34, 13), hence the 14 by 11.5 rectangle; with three the
    // bottom is 13 + 2 * 26 = 65. The dot is 3 wide from 18.5, so its middle lies on the start of
    // the line, at (20, 1.5).
    EXPECT_TRUE(StackMixRail{0}.path().isEmpty());
    const QPainterPath one = StackMixRail{1}.path();
    EXPECT_EQ(one.boundingRect(), QRectF(20, 1.5, 14, 11.5));
    const QPainterPath three = StackMixRail{3}.path();
    EXPECT_EQ(three.boundingRect().bottom(), 65);
    for (double y : {13.0, 39.0, 65.0}) EXPECT_TRUE(three.boundingRect().contains(QPointF(34, y)));
    EXPECT_EQ(StackMixRail{1}.dot(), QRectF(18.5, 0, 3, 3));
}

// Main rows and tracks are kept in two separate selection sets, so most steps check both: a plain
// click on one kind has to empty the other.
TEST_F(StackRows, TrackRowsAreSelectedLikeEntries) {
    fillWithStack();
    const AdditionalTrackRef r1{a, s1}, r2{a, s2};
    click(1);
    EXPECT_EQ(state->selectedAdditionalTracks(), (std::set<AdditionalTrackRef>{r1}));
    EXPECT_TRUE(state->selectedAudioURLs().empty());
    EXPECT_EQ(state->focusedAudioEntry(), AudioEntryIdentity::additional(r1));
    EXPECT_EQ(previewed, (std::vector<AdditionalTrackRef>{r1}));
    EXPECT_TRUE(list->model().additionalLook(1, false).isSelected);
    EXPECT_TRUE(list->model().additionalLook(1, false).isFocused);

    // Control toggles a single row and leaves the rest: {r1} becomes {r1, r2}, and the next click
    // takes r1 out again.
    click(2, Qt::ControlModifier);
    EXPECT_EQ(state->selectedAdditionalTracks(), (std::set<AdditionalTrackRef>{r1, r2}));
    click(1, Qt::ControlModifier);
    EXPECT_EQ(state->selectedAdditionalTracks(), (std::set<AdditionalTrackRef>{r2}));

    // Shift from the head to the next file takes the head, its tracks and that file.
    click(0);
    click(3, Qt::ShiftModifier);
    EXPECT_EQ(state->selectedAudioURLs(), (std::set<fs::path>{a, b}));
    EXPECT_EQ(state->selectedAdditionalTracks(), (std::set<AdditionalTrackRef>{r1, r2}));

    // A context click inside the selection keeps it; outside it selects the track alone.
    list->contextClickRow(2, list->mapToGlobal(centre(2)));
    EXPECT_EQ(state->selectedAdditionalTracks(), (std::set<AdditionalTrackRef>{r1, r2}));
    EXPECT_EQ(state->focusedAudioEntry(), AudioEntryIdentity::additional(r2));
    // contextClickRow returns while its menu is still open, so the menu is closed by hand before
    // the next step.
    list->openMenu()->close();
    // Moves the selection to b, so that row 2 lies outside it for the context click that follows.
    click(3);
    list->contextClickRow(2, list->mapToGlobal(centre(2)));
    EXPECT_EQ(state->selectedAdditionalTracks(), (std::set<AdditionalTrackRef>{r2}));
    EXPECT_TRUE(state->selectedAudioURLs().empty());
    QMenu* menu = list->openMenu();
    ASSERT_NE(menu, nullptr);
    // Each action carries its title key as data. Comparing the keys checks choice and order
    // without depending on the translated text.
    std::vector<std::string> keys;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) keys.push_back(action->data().toString().toStdString());
    EXPECT_EQ(keys, (std::vector<std::string>{"stackSum.makeMainTrack", "stackSum.useAsOwnAudioFile",
                                              "stackSum.removeAdditionalTrack"}));
    menu->close();
    // Adds r1 to the selected r2. With two tracks selected the last item changes from removing one
    // track to removing the selected ones.
    click(1, Qt::ControlModifier);
    // The items are worked out from the state on each call, so they can be checked without opening
    // a menu, and a later change of the state shows in the next call.
    const auto items = StackTrackMenu::items(*state, r1);
    EXPECT_EQ(items.back().titleKey, "audioSelection.removeSelectedTracks");
    EXPECT_TRUE(items.back().enabled);
    // A busy main track forbids the removal.
    state->startreservierungen.set({a});
    EXPECT_FALSE(StackTrackMenu::items(*state, r1).back().enabled);
}

TEST_F(StackRows, MenuRemovesTheSelectedTracksAsOneStep) {
    fillWithStack();
    click(1);
    click(2, Qt::ControlModifier);
    // Taken after the clicks, so the difference below counts the removal alone.
    const auto depth = state->undoStack().size();
    list->contextClickRow(2, list->mapToGlobal(centre(2)));
    QMenu* menu = list->openMenu();
    ASSERT_NE(menu, nullptr);
    // The removal is the last entry of the menu. Its text is checked before it is triggered, so a
    // changed order fails here and does not run another action.
    QAction* remove = menu->actions().back();
    EXPECT_EQ(remove->text().toStdString(), localized("audioSelection.removeSelectedTracks"));
    remove->trigger();
    menu->close();
    EXPECT_TRUE(stackOf(a).empty());
    // Two tracks went, yet one step was added; the single undo below therefore brings both back,
    // in their old order.
    EXPECT_EQ(state->undoStack().size(), depth + 1);
    EXPECT_EQ(list->model().rowCount(), 3);
    state->undo();
    EXPECT_EQ(stackOf(a), (std::vector<fs::path>{s1, s2}));
    EXPECT_EQ(list->model().rowCount(), 5);
}

TEST_F(StackRows, StackActionsMoveATrackOutOrToTheHead) {
    testing::TempDir dir;
    const fs::path m = dir / "mix.wav", t1 = dir / "dialog.wav", t2 = dir / "music.wav";
    // Real files this time: a track that becomes a main row is loaded from disk, and the test
    // waits for that to end.
    for (const auto& file : {m, t1, t2}) testing::makeMediaFixture(file, testing::FixtureRecipe{});
    state->audioFiles.set({listedFile(m)});
    StackSumStore stacks;
    stacks.stacks[m] = {t1, t2};
    state->stackSum.set(stacks);
    // A new row is listed at once and filled in later. It counts as loaded when it is in the list
    // and its isLoading flag is off.
    auto loaded = [&](const fs::path& url) {
        const auto& files = state->audioFiles();
        return std::any_of(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == url && !f.isLoading; });
    };

    // Only one row of an unprocessed stack offers them.
    auto enabled = [&](const AdditionalTrackRef& ref) {
        const auto items = StackTrackMenu::items(*state, ref);
        return std::pair{items[0].enabled, items[1].enabled};
    };
    EXPECT_EQ(enabled({m, t1}), std::pair(true, true));
    // A processed main file locks its stack: both actions are off although nothing else changed.
    // Emptying the set makes sure that the next refusal comes from the two selected rows.
    state->processedAudioURLs.set({m});
    EXPECT_EQ(enabled({m, t1}), std::pair(false, false));
    state->processedAudioURLs.set({});
    click(1);
    click(2, Qt::ControlModifier);
    EXPECT_EQ(enabled({m, t1}), std::pair(false, false));

    // Its own file: right after its main track, selected alone, loaded; one undo step.
    const auto depth = state->undoStack().size();
    state->useAdditionalTrackAsOwnAudioFile({m, t1});
    ASSERT_EQ(state->audioFiles().size(), 2u);
    EXPECT_EQ(state->audioFiles()[1].url(), t1);
    EXPECT_EQ(stackOf(m), (std::vector<fs::path>{t2}));
    EXPECT_EQ(state->selectedAudioEntries(), (std::set<AudioEntryIdentity>{AudioEntryIdentity::main(t1)}));
    EXPECT_EQ(state->undoStack().size(), depth + 1);
    // The load is waited for before the list is replaced further down, so it cannot still be
    // running then.
    ASSERT_TRUE(testing::spinUntil([&] { return loaded(t1); }, 30s));
    // A listed file cannot come out again.
    state->stackSum.modify([&](StackSumStore& st) { st.stacks[m].push_back(t1); });
    state->useAdditionalTrackAsOwnAudioFile({m, t1});
    // The refusal is told through the notice.
    ASSERT_TRUE(state->notice());
    EXPECT_EQ(state->notice()->toStdString(), localized("stackSum.promote.error.alreadyVisible"));
    // Back to the start, m with t1 and t2, so the next action is checked on its own.
    state->stackSum.set(stacks);
    state->audioFiles.set({listedFile(m)});

    // The head: the track takes the main row, the old main track leads the rest.
    state->promoteAdditionalTrack({m, t2});
    ASSERT_EQ(state->audioFiles().size(), 1u);
    EXPECT_EQ(state->audioFiles()[0].url(), t2);
    // The stack moves to a new key: {t1, t2} under m becomes {m, t1} under t2, and m no longer has
    // a stack.
    EXPECT_EQ(stackOf(t2), (std::vector<fs::path>{m, t1}));
    EXPECT_TRUE(stackOf(m).empty());
    ASSERT_TRUE(testing::spinUntil([&] { return loaded(t2); }, 30s));
    state->undo();
    ASSERT_EQ(state->audioFiles().size(), 1u);
    EXPECT_EQ(state->audioFiles()[0].url(), m);
    EXPECT_EQ(stackOf(m), (std::vector<fs::path>{t1, t2}));
}

TEST_F(StackRows, DeleteKeyInTheWindowRemovesATrackAndUndoRestoresIt) {
    // This test runs the whole program with a state of its own. The fixture's state, list and
    // helpers such as click and stackOf refer to another state and are not used here.
    auto app = std::make_unique<TarvelloApp>();
    app->openLaunchWindows();
    auto* window = qobject_cast<QMainWindow*>(app->scenes().window(SceneID::main));
    ASSERT_NE(window, nullptr);
    auto* content = window->findChild<ContentView*>();
    ASSERT_NE(content, nullptr);
    // Key presses reach the window's shortcuts only while it is active, so the test stops here if
    // it cannot become so.
    ASSERT_TRUE(testing::becomesActive(window));
    AppState& appState = app->appState();
    AudioListView* audioList = content->dropZone()->audioList();
    appState.audioFiles.set({listedFile(a), listedFile(b)});
    StackSumStore stacks;
    stacks.stacks[a] = {s1, s2};
    appState.stackSum.set(stacks);
    ASSERT_EQ(audioList->model().rowCount(), 4);

    QTest::mouseClick(audioList->listView()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      audioList->rowRect(1).center());
    ASSERT_EQ(appState.selectedAdditionalTracks(), (std::set<AdditionalTrackRef>{{a, s1}}));
    const auto depth = appState.undoStack().size();
    // The key goes to the window, not to the list, so the whole way from the shortcut to the
    // selected track is covered.
    QTest::keyClick(window, Qt::Key_Delete);
    // at() throws for a missing key, so count() is asked first; the entry may be absent at any
    // moment of the wait.
    ASSERT_TRUE(testing::spinUntil([&] { return appState.stackSum().stacks.count(a) && appState.stackSum().stacks.at(a).size() == 1; }, 10s));
    EXPECT_EQ(appState.stackSum().stacks.at(a), (std::vector<fs::path>{s2}));
    EXPECT_EQ(appState.audioFiles().size(), 2u);  // the main rows stay
    EXPECT_EQ(appState.undoStack().size(), depth + 1);
    EXPECT_EQ(audioList->model().rowCount(), 3);
    QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(testing::spinUntil([&] { return appState.stackSum().stacks.count(a) && appState.stackSum().stacks.at(a).size() == 2; }, 10s));
    EXPECT_EQ(appState.stackSum().stacks.at(a), (std::vector<fs::path>{s1, s2}));
    EXPECT_EQ(audioList->model().rowCount(), 4);

    // The content (and the frame it is shown in) goes before the state it shows.
    delete window->takeCentralWidget();
    app.reset();
}

// ---- The dwell drop.

TEST_F(StackRows, ARowArmsAfterTheDwellAndTakesTheDropIntoItsStack) {
    state->audioFiles.set({listedFile(a), listedFile(b), listedFile(c)});
    auto data = files({s1});
    // Started before the drag, so the time measured can be longer than the dwell but not shorter.
    // Only the lower bound is checked below, which a slow machine cannot break.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(dragOver(0, *data));
    // The row is the target from the first move, while arming needs the time to pass.
    EXPECT_EQ(list->stackDrop().target(), a);
    EXPECT_FALSE(list->stackDrop().isArmed());
    ASSERT_TRUE(testing::spinUntil([&] { return list->stackDrop().isArmed(); }, 5s));
    EXPECT_GE(clock.elapsed(), 600);
    ASSERT_TRUE(list->stackDrop().hoverPill());
    EXPECT_EQ(list->stackDrop().hoverPill()->toStdString(), localized("stackSum.pill.addAdditionalTrack"));
    ASSERT_NE(list->stackDrop().visiblePill(), nullptr);
    EXPECT_EQ(list->stackDrop().visiblePill()->message(), *list->stackDrop().hoverPill());
    EXPECT_TRUE(list->stackDrop().feedback()->isReady());

    const auto depth = state->undoStack().size();
    // The drop is accepted and the row disarmed at once; the track arrives in the stack later,
    // hence the wait.
    EXPECT_TRUE(dropOn(0, *data));
    EXPECT_FALSE(list->stackDrop().isArmed());
    ASSERT_TRUE(testing::spinUntil([&] { return stackOf(a) == std::vector<fs::path>{s1}; }, 5s));
    EXPECT_EQ(state->undoStack().size(), depth + 1);
    // Counts successful drops: this is the first one of this list. A refusal leaves the number as
    // it is.
    EXPECT_EQ(list->stackDrop().successPulse(), 1);
    // The highlight flashes once over the row.
    EXPECT_TRUE(testing::spinUntil([&] { return list->stackDrop().feedback()->successGlow(); }, 2s));
    EXPECT_EQ(list->stackDrop().feedback()->parentWidget()->geometry().top(), list->rowRect(0).top());
    EXPECT_FALSE(list->stackDrop().resultPill());
    EXPECT_EQ(list->stackDrop().visiblePill(), nullptr);
    EXPECT_EQ(list->model().rowCount(), 4);  // the new track's row under a
    state->undo();
    EXPECT_TRUE(stackOf(a).empty());

    // Leaving a row before the dwell never arms it.
    ASSERT_TRUE(dragOver(1, *data));
    QDragLeaveEvent leave;
    QApplication::sendEvent(viewport(), &leave);
    EXPECT_FALSE(list->stackDrop().target());
    // Nothing is expected to happen, so there is no condition to wait for. The loop runs for 800
    // ms, longer than the 600 ms after which a resting row arms.
    QEventLoop loop;
    QTimer::singleShot(800, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(list->stackDrop().isArmed());

    // With two main rows selected and the drag over one of them, the drop goes into both stacks.
    click(0);
    click(1, Qt::ControlModifier);
    ASSERT_TRUE(armOver(1, *data));
    EXPECT_EQ(list->stackDrop().hoverPill()->toStdString(), localizedFormat("stackSum.pill.addToStacksCount", {std::int64_t{2}}));
    EXPECT_TRUE(dropOn(1, *data));
    ASSERT_TRUE(testing::spinUntil([&] { return stackOf(a).size() == 1 && stackOf(b).size() == 1; }, 5s));
    // c was not selected, so it stays without a stack.
    EXPECT_TRUE(stackOf(c).empty());
}

TEST_F(StackRows, ADropBeforeTheDwellIsANewFile) {
    testing::TempDir dir;
    const fs::path wav = dir / "late cue.wav";
    testing::makeMediaFixture(wav, testing::FixtureRecipe{});
    state->audioFiles.set({listedFile(a)});
    auto data = files({wav});
    // No event loop runs between the drag and the drop, so the row cannot have armed yet.
    ASSERT_TRUE(dragOver(0, *data));
    EXPECT_TRUE(dropOn(0, *data));
    ASSERT_TRUE(testing::spinUntil([&] { return state->audioFiles().size() == 2; }, 30s));
    EXPECT_EQ(state->audioFiles()[1].url(), wav);
    EXPECT_TRUE(state->stackSum().stacks.empty());

    // A row of the list is never taken before the dwell.
    auto row = payload("tarvello.match.audio|file:///media/b.wav");
    ASSERT_TRUE(dragOver(0, *row));
    // The drag over the row is accepted, since it could still arm; the early drop is what gets
    // refused. Files from outside differ, as their early drop adds a new entry.
    EXPECT_FALSE(dropOn(0, *row));
    // Plain text is no drop for a row; a web link is no file.
    auto text = payload("hello");
    EXPECT_FALSE(dragOver(0, *text));
    auto web = std::make_unique<QMimeData>();
    web->setUrls({QUrl(QStringLiteral("https://example.com/a.wav"))});
    EXPECT_FALSE(dragOver(0, *web));
}

TEST_F(StackRows, RowsDraggedOntoAnArmedRowLeaveTheListForItsStack) {
    state->audioFiles.set({listedFile(a), listedFile(b), listedFile(c)});
    StackSumStore stacks;
    stacks.stacks[b] = {s1};
    state->stackSum.set(stacks);
    // Made the way a dragged row would be, through a file URL, so the path goes through the same
    // encoding.
    auto row = payload("tarvello.match.audio|" + QUrl::fromLocalFile(QString::fromStdString(b.string())).toString().toStdString());
    // b's track has a row too, so c is at 3 and not at 2: a, b, s1, c.
    const int cRow = list->model().indexOfAudio(c);
    ASSERT_TRUE(armOver(cRow, *row));
    const auto depth = state->undoStack().size();
    EXPECT_TRUE(dropOn(cRow, *row));
    // b brings its own track along.
    ASSERT_TRUE(testing::spinUntil([&] { return stackOf(c) == std::vector<fs::path>{b, s1}; }, 5s));
    EXPECT_TRUE(stackOf(b).empty());
    // b gave up its row to become a track, which leaves a and c. The list and both stacks change
    // in one step, and the one undo below restores all of it.
    ASSERT_EQ(state->audioFiles().size(), 2u);
    EXPECT_EQ(state->audioFiles()[1].url(), c);
    EXPECT_EQ(state->undoStack().size(), depth + 1);
    state->undo();
    EXPECT_EQ(state->audioFiles().size(), 3u);
    EXPECT_EQ(stackOf(b), (std::vector<fs::path>{s1}));
    EXPECT_TRUE(stackOf(c).empty());
}

// The row payload's text can come from any program: files the workspace does
// not list come in as a new drop, through the intake that refuses pipes and
// missing files, and never join a stack as rows.
TEST_F(StackRows, AForeignRowPayloadIsANewDropNeverAStackTrack) {
    testing::TempDir dir;
    const fs::path wav = dir / "elsewhere.wav";
    testing::makeMediaFixture(wav, testing::FixtureRecipe{});
    const fs::path pipe = dir / "pipe.wav";
    // A pipe has a valid name and exists, but opening it for reading would block until something
    // writes to it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto textOf = [](const char* kind, const fs::path& path) {
        return std::string("tarvello.match.") + kind + "|" +
               QUrl::fromLocalFile(QString::fromStdString(path.string())).toString().toStdString();
    };
    state->audioFiles.set({listedFile(a), listedFile(b)});
    // One good and one bad file in the same payload: the good one has to come in although the
    // other is refused, and the message has to name the refused one.
    auto audio = payload(textOf("audio", wav) + "\n" + textOf("audio", pipe));
    ASSERT_TRUE(armOver(0, *audio));
    EXPECT_TRUE(dropOn(0, *audio));
    ASSERT_TRUE(testing::spinUntil([&] { return state->audioFiles().size() == 3 && !state->audioFiles()[2].isLoading; }, 30s));
    EXPECT_EQ(state->audioFiles()[2].url(), wav);
    EXPECT_TRUE(state->stackSum().stacks.empty());
    EXPECT_EQ(state->errorMessage(), QString::fromStdString(localizedFormat("error.unsupportedFile", {std::string("pipe.wav")})));

    // Cleared so that the wait below sees the message of the next drop and not the one of the
    // pipe.
    state->errorMessage.set(std::nullopt);
    // The path is never created, so this one fails as missing. The local name hides the function
    // picture() for the rest of the test.
    auto picture = payload(textOf("video", dir / "elsewhere.mov"));
    ASSERT_TRUE(armOver(0, *picture));
    EXPECT_TRUE(dropOn(0, *picture));
    ASSERT_TRUE(testing::spinUntil([&] { return state->errorMessage().has_value(); }, 10s));
    EXPECT_EQ(state->errorMessage(), QString::fromStdString(localizedFormat("error.sourceMissing", {std::string("elsewhere.mov")})));
    // The condition is never true, so this simply runs the event loop for 200 ms and gives a late
    // change of the stack time to show up.
    testing::spinUntil([] { return false; }, 200ms);
    EXPECT_TRUE(state->stackSum().stacks.empty());
    EXPECT_FALSE(list->stackDrop().resultPill());
}

// The state itself takes only rows of the list, whoever calls it.
TEST_F(StackRows, OnlyListedRowsMoveIntoAStack) {
    const fs::path elsewhere = "/elsewhere/x.wav";
    state->audioFiles.set({listedFile(a), listedFile(b)});
    // With no listed row among the paths nothing happens at all. In the mixed call below the
    // unlisted path is dropped silently and b alone moves, which still counts as a success.
    EXPECT_EQ(state->addAudioRowsToStack({elsewhere}, a), StackSumStore::AddResult::noop);
    EXPECT_TRUE(state->stackSum().stacks.empty());
    EXPECT_EQ(state->addAudioRowsToStack({elsewhere, b}, a), StackSumStore::AddResult::success);
    EXPECT_EQ(stackOf(a), std::vector<fs::path>{b});
    ASSERT_EQ(state->audioFiles().size(), 1u);
    EXPECT_EQ(state->audioFiles()[0].url(), a);
}

TEST_F(StackRows, RefusalsShowTheirMessageForTheirTime) {
    // One refusal: how the state is set up for it, what is dropped on a, and the text that has to
    // appear.
    struct Case {
        const char* name;
        std::function<void(AppState&)> prepare;
        std::vector<fs::path> dropped;
        std::string message;
    };
    const fs::path extra = "/media/extra.wav";
    const std::vector<Case> cases = {
        {"nested", [](AppState& s) { s.stackSum.modify([](StackSumStore& st) { st.stacks[b] = {s2}; }); }, {b},
         localized("stackSum.error.nested")},
        {"duplicate", [](AppState& s) { s.stackSum.modify([](StackSumStore& st) { st.stacks[a] = {s1}; }); }, {s1},
         localized("stackSum.error.duplicate")},
        {"capacity",
         [](AppState& s) {
             // Fills the stack to its limit of 32, so that the one extra file would be the 33rd.
             std::vector<fs::path> full;
             for (int i = 0; i < 32; ++i) full.push_back("/stems/t" + std::to_string(i) + ".wav");
             s.stackSum.modify([&](StackSumStore& st) { st.stacks[a] = full; });
         },
         {extra}, localizedFormat("stackSum.error.capacity", {std::int64_t{32}})},
        {"locked", [](AppState& s) { s.processedAudioURLs.set({a}); }, {extra},
         localized("stackSum.video.error.targetLocked")},
    };
    // The loop goes by reference because the pill time is chosen by comparing addresses with the
    // first case; a copy would never match.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Every refusal holds its pill for the one pill time: the program's own
        // for the first, a short one for the rest.
        const auto pillTime = &test == &cases.front() ? StackDwellDropModifier::resultPillTime : 400ms;
        // The first time is the dwell, cut to 20 ms so each case arms quickly; the second is how
        // long a result stays.
        list->stackDrop().setTimes(20ms, pillTime);
        // The cases share one state, so what the last one left, such as the full stack, is cleared
        // before the next is prepared.
        state->stackSum.set({});
        state->processedAudioURLs.set({});
        state->audioFiles.set({listedFile(a), listedFile(b)});
        test.prepare(*state);
        // Taken after the preparation, so the comparison below shows that the refused drop itself
        // changed nothing.
        const auto before = state->stackSum();
        auto data = files(test.dropped);
        const int row = list->model().indexOfAudio(a);
        ASSERT_TRUE(armOver(row, *data));
        const auto pulses = list->stackDrop().successPulse();
        // A refused drop is still accepted as an event; the refusal shows in the pill alone.
        EXPECT_TRUE(dropOn(row, *data));
        ASSERT_TRUE(testing::spinUntil([&] { return list->stackDrop().resultPill().has_value(); }, 5s));
        EXPECT_EQ(list->stackDrop().resultPill()->toStdString(), test.message);
        ASSERT_NE(list->stackDrop().visiblePill(), nullptr);
        EXPECT_EQ(list->stackDrop().visiblePill()->message().toStdString(), test.message);
        EXPECT_EQ(list->stackDrop().successPulse(), pulses);
        EXPECT_EQ(state->stackSum(), before);
        // The clock starts when the test notices the pill, a little after it appeared, so 100 ms
        // are allowed for: a 400 ms pill has to be seen for at least 300.
        QElapsedTimer shown;
        shown.start();
        ASSERT_TRUE(testing::spinUntil([&] { return !list->stackDrop().resultPill(); }, 5s));
        EXPECT_GE(shown.elapsed(), (pillTime - 100ms).count());
        EXPECT_EQ(list->stackDrop().visiblePill(), nullptr);
    }
}

TEST_F(StackRows, ANewerRefusalKeepsItsFullTime) {
    // Pills last 600 ms here. The second comes at least 200 ms after the first, so the first one's
    // time runs out while the second has some 400 ms or less of its own elapsed. Cleared by the
    // wrong timer it would be gone by then, well short of the 550 checked below.
    list->stackDrop().setTimes(20ms, 600ms);
    state->audioFiles.set({listedFile(a), listedFile(b)});
    StackSumStore stacks;
    stacks.stacks[a] = {s1};
    stacks.stacks[b] = {s2};
    state->stackSum.set(stacks);
    auto duplicate = files({s1});
    ASSERT_TRUE(armOver(0, *duplicate));
    EXPECT_TRUE(dropOn(0, *duplicate));
    ASSERT_TRUE(testing::spinUntil([&] { return list->stackDrop().resultPill().has_value(); }, 5s));
    QElapsedTimer first;
    first.start();
    // A second, different refusal a little later replaces the first.
    auto nested = files({b});
    ASSERT_TRUE(armOver(0, *nested));
    ASSERT_TRUE(testing::spinUntil([&] { return first.elapsed() >= 200; }, 5s));
    EXPECT_TRUE(dropOn(0, *nested));
    const std::string second = localized("stackSum.error.nested");
    // A pill is already showing, so its presence proves nothing; the wait compares the text to
    // know that the second has replaced the first.
    ASSERT_TRUE(testing::spinUntil([&] { return list->stackDrop().resultPill() && list->stackDrop().resultPill()->toStdString() == second; }, 5s));
    QElapsedTimer shown;
    shown.start();
    // The first message's timer passes without clearing the second.
    ASSERT_TRUE(testing::spinUntil([&] { return !list->stackDrop().resultPill(); }, 5s));
    EXPECT_GE(shown.elapsed(), 550);
    EXPECT_GE(first.elapsed(), 750);
}

TEST_F(StackRows, TwoSelectedPicturesAreRefusedInThePillAndTheResult) {
    list->stackDrop().setTimes(20ms, 200ms);
    state->audioFiles.set({listedFile(a)});
    state->extraVideos.set({picture("/media/p1.mov"), picture("/media/p2.mov")});
    // The payload below names p1 alone. It is the selection of two pictures that makes the drop
    // one of several.
    state->selectedVideoURLs.set({"/media/p1.mov", "/media/p2.mov"});
    auto video = payload("tarvello.match.video|file:///media/p1.mov");
    ASSERT_TRUE(armOver(0, *video));
    EXPECT_EQ(list->stackDrop().hoverPill()->toStdString(), localized("stackSum.pill.singleVideoOnly"));
    EXPECT_TRUE(dropOn(0, *video));
    ASSERT_TRUE(testing::spinUntil([&] { return list->stackDrop().resultPill().has_value(); }, 5s));
    EXPECT_EQ(list->stackDrop().resultPill()->toStdString(), localized("stackSum.pill.singleVideoOnly"));
    ASSERT_TRUE(testing::spinUntil([&] { return !list->stackDrop().resultPill(); }, 5s));

    // Mixed audio and picture payloads change nothing.
    auto mixed = payload("tarvello.match.video|file:///media/p1.mov\ntarvello.match.audio|file:///media/b.wav");
    // The row arms for a mixed payload as for any other, and the drop is accepted. It ends without
    // a stack change and without a message, which is why a short fixed wait follows.
    ASSERT_TRUE(armOver(0, *mixed));
    EXPECT_TRUE(dropOn(0, *mixed));
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(list->stackDrop().resultPill());
    EXPECT_TRUE(state->stackSum().stacks.empty());
}

// ---- Matching facts on rows.

TEST_F(StackRows, MatchingRecordsShowTierLinkAndSibling) {
    state->audioFiles.set({listedFile(a), listedFile(b)});
    const fs::path p = "/media/p.mov";
    // The facts are keyed by the pair of audio and picture path. a is matched with p; b is
    // recorded as a sibling left out in favour of a.
    MatchResult result;
    result.pairs = {{a, p}};
    result.pairConfidence[{a, p}] = MatchConfidence::high;
    result.pairAudioOffsets[{a, p}] = 1.5;
    result.ignoredAudioSiblings = {{b, a}};
    state->deduzEzuruResult.set(result);
    // Without pictures to match against, the records do not count.
    EXPECT_FALSE(list->model().rowView(0, false).facts.isAssignedInDeduzEzuru);

    state->deduzEzuruVideos.set({picture(p)});
    // While matching, rows take pictures for assignment and no stack drops.
    auto file = files({s1});
    EXPECT_FALSE(dragOver(0, *file));
    EXPECT_FALSE(list->stackDrop().target());
    auto video = payload("tarvello.match.video|file:///media/p.mov");
    // The two kinds of drop keep separate targets: the stack drop has none here, while the row
    // that would take the picture is told by dropTargetAudioURL, which leaving clears.
    EXPECT_TRUE(dragOver(0, *video));
    EXPECT_EQ(list->dropTargetAudioURL(), a);
    QDragLeaveEvent leave;
    QApplication::sendEvent(viewport(), &leave);
    EXPECT_FALSE(list->dropTargetAudioURL());

    const MediaRowView assigned = list->model().rowView(0, false);
    EXPECT_TRUE(assigned.facts.isAssignedInDeduzEzuru);
    EXPECT_EQ(assigned.facts.deduzEzuruConfidence, MatchConfidence::high);
    EXPECT_EQ(MediaRowText::tagTier(assigned.facts), MatchConfidence::high);
    EXPECT_EQ(assigned.facts.programAudioStartOffset, 1.5);
    // The linked waveform's help is the tier.
    const QRect row0 = list->rowRect(0);
    EXPECT_EQ(list->toolTipAt(0, QPoint(row0.left() + 20, row0.center().y())).toStdString(),
              localized("match.confidence.high"));
    // The tooltip depends on the place within the row: near the left edge it is the tier, in the
    // middle of the upper part the file's path.
    EXPECT_EQ(list->toolTipAt(0, QPoint(row0.center().x(), row0.top() + 12)).toStdString(), a.string());

    const MediaRowView sibling = list->model().rowView(1, false);
    EXPECT_FALSE(sibling.facts.isAssignedInDeduzEzuru);
    EXPECT_EQ(sibling.facts.preferredTechnicalSibling, a);
    // Somewhere on the second line the badge explains itself.
    const std::string help = localizedFormat("match.technicalSibling.help", {std::string("a.wav")});
    const QRect row1 = list->rowRect(1);
    // The badge's place is not assumed. The lower half of the row is searched in steps of two
    // points until one gives the expected help.
    bool found = false;
    for (int x = row1.left(); x < row1.right() && !found; x += 2)
        for (int y = row1.center().y(); y < row1.bottom() && !found; y += 2)
            found = list->toolTipAt(1, QPoint(x, y)).toStdString() == help;
    EXPECT_TRUE(found);

    // A pair's tier is its weakest; an assignment with no tier says it is linked.
    result.pairs.push_back({a, "/media/q.mov"});
    // a now has two pairs, high with p and low with q, so its tier becomes low.
    result.pairConfidence[{a, "/media/q.mov"}] = MatchConfidence::low;
    state->deduzEzuruResult.set(result);
    EXPECT_EQ(state->deduzEzuruConfidence(a), MatchConfidence::low);
    // The pairs stay and just their tiers go, so a is still assigned.
    result.pairConfidence.clear();
    state->deduzEzuruResult.set(result);
    EXPECT_EQ(list->toolTipAt(0, QPoint(row0.left() + 20, row0.center().y())).toStdString(),
              localized("audio.linked.a11y"));
}

TEST_F(StackRows, ListWithAStackMatchesItsReference) {
    // Set before the rows are filled, so they are drawn in a fixed time mode. The key is removed
    // at the end, as TearDown does not do it.
    TarvelloTestEnvironment::defaults()->set("display.timeMode", "clock");
    fillWithStack();
    // Selection and focus are set directly, so the picture needs no click and no mouse position.
    state->selectedAdditionalTracks.set({{a, s2}});
    state->focusedAudioEntry.set(AudioEntryIdentity::additional({a, s2}));
    setAppearance(list.get(), Appearance::light);
    list->resize(520, 260);
    // Lets the pending resize and repaint events run, so the picture is taken of the settled list.
    QCoreApplication::processEvents();
    testing::expectMatchesReference(testing::renderForReference(*list, false), "audio-list-stack-light");
    TarvelloTestEnvironment::defaults()->remove("display.timeMode");
}

}  // namespace
}  // namespace tarvello
