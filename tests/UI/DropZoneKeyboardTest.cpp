// The drop zone's keyboard: Up and Down within a lane, Tab and Shift+Tab
// between the lanes and the inspector, what it selects, and the row it keeps
// when rows go away. Also the matching badge and its menu.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <QtGui/QAccessible>
#include <QtGui/QKeyEvent>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/DeduzEzuruBadge.h"
#include "Tarvello/App/MainView/DropZoneNavigation.h"
#include "Tarvello/App/MainView/DropZoneQuickLook.h"
#include "Tarvello/App/MainView/SharedPreviewPanel.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/FocusNotifications.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Item = DropZonePreviewItem;
using testing::audioMedia;
using testing::mediaFile;

// These paths stand for list entries alone: the fixture writes no such files, so tests that need a
// real file make their own in a temporary folder.
const fs::path P = "/m/P.mov", Q = "/m/Q.mov";
const fs::path A1 = "/m/A1.wav", A2 = "/m/A2.wav", A3 = "/m/A3.wav", B = "/m/B.wav", C = "/m/C.wav";

// The shared starting point: P has three mixes, Q has none, B is reported as unmatched, and C is
// listed without appearing in the result at all. Keys are sent to the responder, which has the
// quick look controller attached; the navigation then changes the selection and the state, and the
// tests read both.
struct DropZoneKeyboard : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        state = std::make_unique<AppState>();
        state->deduzEzuruVideos.set({mediaFile(P), mediaFile(Q)});
        state->audioFiles.set({audioMedia(A1), audioMedia(A2), audioMedia(A3), audioMedia(B), audioMedia(C)});
        MatchResult result;
        result.pairs = {{A1, P}, {A2, P}, {A3, P}};
        result.unmatchedAudio = {UnmatchedAudio{B, {}}};
        state->deduzEzuruResult.set(result);
        window = std::make_unique<QWidget>();
        window->resize(400, 300);
        responder = new DropZoneQuickLookResponderView(window.get());
        responder->setGeometry(window->rect());
        quickLook = std::make_unique<DropZoneQuickLookController>();
        responder->attach(quickLook.get());
        selection = std::make_unique<DropZonePreviewSelection>();
        // Built after the state, the selection and the controller, since it is handed all three by
        // reference.
        nav = std::make_unique<DropZoneNavigation>(*state, *selection, *quickLook);
        // Held modifiers are read through this callback, not from the sent event, so a test that
        // wants Shift to extend a selection sets the fixture's `modifiers` before it sends the
        // key.
        nav->currentModifiers = [this] { return modifiers; };
        nav->startKeyboardNavigation();
        window->show();
    }
    // Teardown runs against the order of use: the navigation goes before the objects it was given,
    // and the window, which owns the responder, goes before the controller attached to that
    // responder. Deferred deletes are flushed once all are gone, and the language override is
    // cleared last so it does not reach the next test.
    void TearDown() override {
        nav.reset();
        window.reset();
        quickLook.reset();
        selection.reset();
        state.reset();
        testing::flushDeletes();
        setLanguageOverride("");
    }
    // sendEvent delivers at once, so the effects of the key can be checked right after the call.
    // The result tells whether the key was consumed, which can be true even when the preview did
    // not move.
    bool key(int code, Qt::KeyboardModifiers held = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, code, held);
        QCoreApplication::sendEvent(responder, &press);
        return press.isAccepted();
    }
    std::unique_ptr<AppState> state;
    std::unique_ptr<QWidget> window;
    // Owned by the window as its child, hence a plain pointer; it is invalid once the window is
    // reset.
    DropZoneQuickLookResponderView* responder = nullptr;
    std::unique_ptr<DropZoneQuickLookController> quickLook;
    std::unique_ptr<DropZonePreviewSelection> selection;
    std::unique_ptr<DropZoneNavigation> nav;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

TEST_F(DropZoneKeyboard, LanesListEveryAssignedAudioAndEveryStackRow) {
    // Lane order is each picture followed by its own mixes in pair order. Q has no mix and so adds
    // a single row, which makes five rows in all.
    EXPECT_EQ(nav->videoLanePreviewItems(),
              (std::vector<Item>{Item::video(P), Item::assignedAudio(P, A1), Item::assignedAudio(P, A2),
                                 Item::assignedAudio(P, A3), Item::video(Q)}));
    // One card per audio; the first audio lives in the picture's own card.
    const auto lists = state->deduzEzuruAudioURLLists();
    // Four cards for five rows: A1 has no card of its own, so the keyboard can rest on a row for
    // which there is no separate entry to scroll to.
    EXPECT_EQ(DropZoneLanes::videoLaneEntryIDs({P, Q}, lists),
              (std::vector<Item>{Item::video(P), Item::assignedAudio(P, A2), Item::assignedAudio(P, A3), Item::video(Q)}));
    // The row without a card scrolls to its picture instead. The same file as a row of the audio
    // lane is a different item and stays its own target, as the third check shows.
    EXPECT_EQ(DropZoneLanes::scrollTarget(Item::assignedAudio(P, A1), lists), Item::video(P));
    EXPECT_EQ(DropZoneLanes::scrollTarget(Item::assignedAudio(P, A2), lists), Item::assignedAudio(P, A2));
    EXPECT_EQ(DropZoneLanes::scrollTarget(Item::audio(A1), lists), Item::audio(A1));

    // A query of blanks filters nothing. The next one is trimmed and compared without regard to
    // case, so a lower-case q between a space and a tab still finds Q.mov. It also empties the
    // audio lane, where no name contains that letter.
    state->dropZoneSearchQuery.set(QStringLiteral("   "));
    EXPECT_EQ(nav->visibleVideoFiles(), (std::vector<fs::path>{P, Q}));
    state->dropZoneSearchQuery.set(QStringLiteral(" q\t"));
    EXPECT_EQ(nav->visibleVideoFiles(), std::vector<fs::path>{Q});
    EXPECT_EQ(nav->audioLanePreviewItems(), std::vector<Item>{});

    // One remembered row per lane. An assigned audio counts for the picture lane and an additional
    // track for the audio lane, so each call replaces one memory and leaves the other: after all
    // three, B has given way to the B and C item while A2 under P remains.
    DropZoneLanes::LastPreviewItems last;
    last.remember(Item::audio(B));
    last.remember(Item::assignedAudio(P, A2));
    EXPECT_EQ(last.audio, Item::audio(B));
    last.remember(Item::additional({B, C}));
    EXPECT_EQ(last.video, Item::assignedAudio(P, A2));
    EXPECT_EQ(last.audio, Item::additional({B, C}));
}

TEST_F(DropZoneKeyboard, ArrowsAndTabWalkTheLanes) {
    // Entering with nothing previewed takes the first picture, selects it and asks for one reveal.
    nav->handleFocusEntered();
    EXPECT_EQ(selection->item(), Item::video(P));
    EXPECT_EQ(state->selectedVideoURLs(), std::set<fs::path>{P});
    EXPECT_EQ(selection->revealRequestID(), 1u);

    // Up on the first row keeps it but asks the lane to scroll again.
    EXPECT_TRUE(key(Qt::Key_Up));
    EXPECT_EQ(selection->item(), Item::video(P));
    // The counter, not the item, shows that a reveal was asked for: the item is P both before and
    // after this key.
    EXPECT_EQ(selection->revealRequestID(), 2u);

    // Down onto an assignment selects its audio and tells the inspector which pair.
    key(Qt::Key_Down);
    EXPECT_EQ(selection->item(), Item::assignedAudio(P, A1));
    EXPECT_EQ(state->selectedAudioURLs(), std::set<fs::path>{A1});
    EXPECT_EQ(state->activeAudioSelection(), (AudioSelectionContext{A1, P}));
    ASSERT_TRUE(state->audioSelectionIntent());
    EXPECT_EQ(quickLook->currentURL(), A1) << "an assignment previews its audio";
    // Left is consumed but moves nothing; columns are changed with Tab.
    EXPECT_TRUE(key(Qt::Key_Left));
    EXPECT_EQ(selection->item(), Item::assignedAudio(P, A1));

    // Tab: the audio lane, from its first row; Shift+Tab back to the remembered picture row.
    EXPECT_TRUE(key(Qt::Key_Tab));
    EXPECT_EQ(selection->item(), Item::audio(A1));
    // This Down moves to A2 and selects it alone. The next one is sent with Shift reported by the
    // callback, so A3 joins A2 instead of replacing it.
    key(Qt::Key_Down);
    modifiers = Qt::ShiftModifier;
    key(Qt::Key_Down);
    EXPECT_EQ(selection->item(), Item::audio(A3));
    EXPECT_EQ(state->selectedAudioURLs(), (std::set<fs::path>{A2, A3})) << "Shift extends";
    modifiers = Qt::NoModifier;
    // Qt reports Shift+Tab as its own key, Backtab, so the test sends that code and not Tab with a
    // modifier.
    EXPECT_TRUE(key(Qt::Key_Backtab, Qt::ShiftModifier));
    EXPECT_EQ(selection->item(), Item::assignedAudio(P, A1));
    EXPECT_FALSE(nav->movePreviewColumn(-1)) << "nothing before the picture lane";
    EXPECT_TRUE(key(Qt::Key_Tab));
    EXPECT_EQ(selection->item(), Item::audio(A3)) << "the remembered audio row";

    // Tab from the audio lane reaches the inspector only while it shows unmatched audio.
    EXPECT_FALSE(nav->movePreviewColumn(1));
    state->showInspector.set(true);
    // The spy must exist before the key is sent, as it records just the signals emitted after it
    // was made.
    QSignalSpy posted(&FocusNotifications::center(), &FocusNotifications::posted);
    EXPECT_TRUE(key(Qt::Key_Tab));
    ASSERT_EQ(posted.count(), 1);
    EXPECT_EQ(posted.at(0).at(0).toString(), focusDeduzEzuruCandidatesNotification);
    // Handing over to the inspector empties the audio selection, although the previewed row is
    // kept for the way back.
    EXPECT_TRUE(state->selectedAudioURLs().empty());
    EXPECT_EQ(selection->item(), Item::audio(A3)) << "the preview stays";

    // Keys with Control or Alt are never the zone's.
    EXPECT_FALSE(nav->movePreviewColumn(0));
    // A handled Down would raise this counter even at the end of a lane, so an unchanged number
    // shows that the navigation did not act on the key.
    const auto before = selection->revealRequestID();
    key(Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(selection->revealRequestID(), before);
}

// A screen reader finds the row each key reaches, by its file, as the zone's
// focused list item: the zone itself keeps the widget focus throughout.
TEST_F(DropZoneKeyboard, AScreenReaderFindsTheRowEachKeyReaches) {
    // Qt gives a widget the keyboard focus only while its window is active, so without this the
    // focus checks below would have nothing to find.
    ASSERT_TRUE(testing::becomesActive(window.get()));
    QAccessibleInterface* zone = QAccessible::queryAccessibleInterface(responder);
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->text(QAccessible::Name).toStdString(), localized("a11y.zone.dropZone"));
    EXPECT_EQ(zone->role(), QAccessible::List);
    // A row that is not marked focused, has another role or is not among the zone's children keeps
    // its name but gains a suffix. The comparison of the whole walk then fails with text that says
    // which step went wrong.
    const auto focusedRow = [&] {
        QAccessibleInterface* row = zone->focusChild();
        if (!row) return std::string("(none)");
        const bool told = row->state().focused && row->role() == QAccessible::ListItem && zone->indexOfChild(row) >= 0;
        return row->text(QAccessible::Name).toStdString() + (told ? "" : " (not told as the focused row)");
    };
    EXPECT_EQ(focusedRow(), "(none)") << "the zone does not have the keyboard yet";
    responder->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    std::vector<std::string> found{focusedRow()};
    for (const auto& [code, held] : {std::pair{Qt::Key_Down, Qt::NoModifier}, std::pair{Qt::Key_Tab, Qt::NoModifier},
                                     std::pair{Qt::Key_Down, Qt::NoModifier}, std::pair{Qt::Key_Backtab, Qt::ShiftModifier}}) {
        key(code, held);
        found.push_back(focusedRow());
    }
    // The walk is P, A1 under P, A1 in the audio lane, A2 there, and back to A1 under P. The two
    // neighbouring A1.wav entries are different rows of the same file, since a row is named by its
    // file in both lanes.
    EXPECT_EQ(found, (std::vector<std::string>{"P.mov", "A1.wav", "A1.wav", "A2.wav", "A1.wav"}));
    EXPECT_EQ(QApplication::focusWidget(), responder);
}

TEST_F(DropZoneKeyboard, ARemovedRowHandsThePreviewOn) {
    responder->setFocus();
    // Whether the responder really gets the focus depends on the window being active, which this
    // test does not wait for. The answer is kept so that the checks needing the keyboard run only
    // when it was granted.
    const bool focused = quickLook->responderHasFocus();
    nav->focusLane(false);
    nav->movePreviewSelection(1);
    nav->movePreviewSelection(1);
    ASSERT_EQ(selection->item(), Item::audio(A3));
    // With the keyboard and nothing else selected: the next row of the old order, selected.
    state->selectedAudioURLs.set({});
    // A3 is gone. In the old order A1, A2, A3, B, C the row after it was B, which is still listed
    // and so takes over the preview.
    state->audioFiles.set({audioMedia(A1), audioMedia(A2), audioMedia(B), audioMedia(C)});
    nav->lanesMayHaveChanged();
    if (focused) {
        EXPECT_EQ(selection->item(), Item::audio(B));
        EXPECT_EQ(state->selectedAudioURLs(), std::set<fs::path>{B});
        // Other audio still selected: the nearest selected row, the selection untouched.
        state->selectedAudioURLs.set({A1});
        state->audioFiles.set({audioMedia(A1), audioMedia(A2), audioMedia(C)});
        nav->lanesMayHaveChanged();
        EXPECT_EQ(selection->item(), Item::audio(A1));
        EXPECT_EQ(state->selectedAudioURLs(), std::set<fs::path>{A1});
    }
    // Without the keyboard the preview goes.
    window->clearFocus();
    responder->clearFocus();
    state->audioFiles.set({audioMedia(A2), audioMedia(C)});
    nav->lanesMayHaveChanged();
    if (!quickLook->responderHasFocus()) { EXPECT_FALSE(selection->item()); }
    // The controller's list follows the preview: the two remaining rows A2 and C while something
    // is previewed, none once it is gone.
    EXPECT_EQ(quickLook->items().size(), selection->item() ? 2u : 0u);
}

TEST_F(DropZoneKeyboard, AudioLaneRequestsFromTheInspector) {
    nav->focusAudioLaneRequest(A2);
    EXPECT_EQ(selection->item(), Item::audio(A2));
    EXPECT_EQ(state->selectedAudioURLs(), std::set<fs::path>{A2});
    EXPECT_EQ(selection->revealRequestID(), 1u);

    // The search hides A2, so the request for it is answered with a notice and the preview stays
    // as it was.
    state->dropZoneSearchQuery.set(QStringLiteral("B"));
    nav->focusAudioLaneRequest(A2);
    EXPECT_EQ(state->notice(), QString::fromStdString(localized("match.evidence.audioNotVisible")));
    EXPECT_EQ(selection->item(), Item::audio(A2));

    // A request without a file takes a row from what the search leaves, here B alone.
    nav->focusAudioLaneRequest(std::nullopt);
    EXPECT_EQ(selection->item(), Item::audio(B));

    nav->clearPreview(true);
    EXPECT_FALSE(selection->item());
    EXPECT_TRUE(quickLook->items().empty());
}

TEST_F(DropZoneKeyboard, BadgeStatesAndMenu) {
    DeduzEzuruBadge badge(*state);
    EXPECT_TRUE(badge.look().shown);
    EXPECT_EQ(badge.look().subtitle, localized("match.badge.subtitle"));
    // The arguments are the paused flag and the number still loading. Paused wins over a count, as
    // the call with true and 3 shows.
    EXPECT_EQ(DeduzEzuruBadgeLook::subtitleFor(false, 1), localizedFormat("match.badge.cloudLoading", {std::int64_t{1}}));
    // The comparison above formats both sides alike and would pass even if the text dropped its
    // number, so the digit is looked for on its own.
    EXPECT_NE(DeduzEzuruBadgeLook::subtitleFor(false, 1).find('1'), std::string::npos);
    EXPECT_EQ(DeduzEzuruBadgeLook::subtitleFor(true, 3), localized("match.badge.paused"));

    auto keys = [&] {
        // The menu has no parent, so the pointer must own it. It is built anew on each call and
        // therefore shows the state of that moment.
        std::unique_ptr<QMenu> menu(badge.makeMenu(nullptr));
        std::vector<std::pair<QString, bool>> items;
        for (QAction* action : menu->actions()) items.emplace_back(action->isSeparator() ? "-" : action->text(), action->isEnabled());
        return items;
    };
    const auto t = [](const char* key) { return QString::fromStdString(localized(key)); };
    EXPECT_EQ(keys(), (std::vector<std::pair<QString, bool>>{{t("match.action.pause"), true}, {"-", true},
                                                             {t("match.action.unassignAll"), true},
                                                             {t("match.action.end"), true}}));
    state->pauseDeduzEzuru();
    EXPECT_TRUE(badge.look().paused);
    EXPECT_DOUBLE_EQ(badge.look().opacity, 0.58);
    EXPECT_FALSE(badge.look().spinner);
    EXPECT_EQ(keys().front().first, t("match.action.resume"));

    // Every pair processed: nothing to unassign.
    state->deduzEzuruProcessedPairs.set({{A1, P}, {A2, P}, {A3, P}});
    // Index 2 is the unassign action: the separator takes index 1.
    EXPECT_FALSE(keys()[2].second);

    // Ending hides it; one undo brings it back as it was.
    badge.endAutomation();
    EXPECT_FALSE(badge.look().shown);
    EXPECT_TRUE(badge.isHidden());
    // The number of undo steps is noted after the first ending, so the second one can be shown to
    // add none. Otherwise the single undo below would not bring the badge back.
    const auto steps = state->undoStack().size();
    badge.endAutomation();
    EXPECT_EQ(state->undoStack().size(), steps) << "already ended: no step";
    state->undo();
    EXPECT_TRUE(badge.look().shown);
    EXPECT_TRUE(badge.look().paused);

    // One picture: no choice, no badge.
    state->deduzEzuruVideos.set({mediaFile(P)});
    EXPECT_FALSE(badge.look().shown);
}

TEST_F(DropZoneKeyboard, BadgeStatesMatchTheirReferences) {
    DeduzEzuruBadge badge(*state);
    ASSERT_FALSE(badge.look().spinner) << "a spinner would move under the picture";
    for (const char* phase : {"running", "paused"}) {
        // The pause is not taken back between rounds, so the running pictures must be made first.
        if (std::string(phase) == "paused") state->pauseDeduzEzuru();
        for (const auto& [appearance, shade] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
            setAppearance(&badge, appearance);
            badge.resize(420, badge.sizeHint().height());
            testing::useReferenceStyle();
            badge.setFont(QFont(QStringLiteral("DejaVu Sans")));
            // On the zone's surface, where the badge is seen.
            QImage image(badge.size(), QImage::Format_ARGB32);
            // A new QImage holds undefined pixels, and rendering with DrawChildren alone leaves
            // out the window background, so the surface colour has to be filled in beforehand.
            image.fill(DesignSystem::surface().resolved(appearance));
            badge.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            testing::expectMatchesReference(image, std::string("badge-") + phase + "-" + shade);
        }
    }
}

// A previewed mix replaced by a pipe: the panel says so and never opens it.
TEST_F(DropZoneKeyboard, APreviewedFileReplacedByAPipeIsNeverOpened) {
    testing::ShortTempFolder folder;
    const fs::path mix = folder.path / "A1.wav";
    { std::ofstream(mix) << "x"; }
    state->audioFiles.set({audioMedia(mix), audioMedia(B)});
    MatchResult result;
    result.pairs = {{mix, P}};
    state->deduzEzuruResult.set(result);
    QCoreApplication::processEvents();
    nav->handleFocusEntered();
    key(Qt::Key_Down);
    ASSERT_EQ(quickLook->currentURL(), mix);
    // mkfifo fails when the path already exists, so the regular file must be removed first.
    // Opening a pipe for reading can block until a writer appears, and none ever does here.
    fs::remove(mix);
    ASSERT_EQ(::mkfifo(mix.c_str(), 0600), 0);
    quickLook->togglePreview();
    // The file is checked off the main thread first; the panel opens after.
    EXPECT_TRUE(testing::spinUntil(
        [&] {
            // The panel and its content may not exist yet while this is polled, so each is tested
            // before it is used.
            const SharedPreviewPanel* panel = SharedPreviewPanel::existing();
            return panel && panel->shownFile() == mix && panel->content() &&
                   panel->content()->facts == localized("preview.facts.notAFile");
        },
        std::chrono::seconds(10)));
    // A window left to the application's destructor outlives Qt's thread storage.
    delete SharedPreviewPanel::existing();
}

// Two hundred pictures with three mixes each: every assignment is walked to and previewed.
TEST_F(DropZoneKeyboard, TwoHundredPicturesWithThreeMixesEach) {
    std::vector<MediaFile> pictures, audio;
    MatchResult result;
    for (int i = 0; i < 200; ++i) {
        const fs::path picture = "/many/P" + std::to_string(i) + ".mov";
        pictures.push_back(mediaFile(picture));
        for (int k = 0; k < 3; ++k) {
            const fs::path mix = "/many/P" + std::to_string(i) + "-" + std::to_string(k) + ".wav";
            audio.push_back(audioMedia(mix));
            // Pairs are added picture by picture, which fixes the lane order: P0, its mixes 0 to
            // 2, then P1, and so on.
            result.pairs.push_back({mix, picture});
        }
    }
    state->deduzEzuruVideos.set(pictures);
    state->audioFiles.set(audio);
    state->deduzEzuruResult.set(result);
    QCoreApplication::processEvents();
    nav->handleFocusEntered();
    EXPECT_EQ(selection->item(), Item::video("/many/P0.mov"));
    // Each picture takes four rows, itself and three mixes, so the lane has 800. The first is
    // already previewed, and 799 steps down end on the last mix of the last picture.
    for (int i = 0; i < 4 * 200 - 1; ++i) key(Qt::Key_Down);
    EXPECT_EQ(selection->item(), Item::assignedAudio("/many/P199.mov", "/many/P199-2.wav"));
    EXPECT_EQ(quickLook->currentURL(), fs::path("/many/P199-2.wav"));
}

}  // namespace
}  // namespace tarvello
