/*
 * Tests the editing of the insert chain and the player window, from plain functions up to live
 * widgets. The simpler tests check drag logic, sizing, unit search, spectrum peaks, shortcuts and
 * texts by their numbers. The WindowBench tests build a view on a store and a scanner with a fixed
 * scan result, act on the view and read the outcome back from the store. PlayerContentTest runs a
 * real controller on a generated tone and a null device, so it waits with spinUntil for state that
 * changes later. Slots are followed by id, because their index changes as they move.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/AudioUnitScanner.h"
#include "Tarvello/App/Inserts/AudioEffectsRowsCard.h"
#include "Tarvello/App/Inserts/InsertsAudioUnitPicker.h"
#include "Tarvello/App/Inserts/InsertsComparisonControls.h"
#include "Tarvello/App/Inserts/InsertsLoudnessMatchControl.h"
#include "Tarvello/App/Inserts/InsertsWindowView.h"
#include "Tarvello/App/Player/PostInsertsPlayerWindow.h"
#include "Tarvello/App/Player/PostInsertsSpectrumTrail.h"
#include "App/AppStateTestFixture.h"
#include "Inserts/InsertsHostFixtures.h"
#include "Platform/Audio/NullAudioOutput.h"
#include "Tarvello/App/Player/PostInsertsPlayerController.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/PostInsertsPlayerAudition.h"
#include "support/TempDir.h"
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtGui/QAccessible>
#include <QtGui/QMouseEvent>

#include "Tarvello/App/Design/Appearance.h"
#include "Player/DiscoveredUnits.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"
#include "support/QtTestApplication.h"

namespace tarvello {
// Named: this file shares one unity batch with the controller tests.
namespace windows_test {

// The subtype is the first character of the name, so "Comp" gets 'C' and matches a scanned unit
// made with subtype 'C'. Names with the same first letter share one component; the slot's id still
// comes from emptySlot().
AudioEffectSlotConfig occupied(const std::string& name) {
    AudioEffectSlotConfig slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{0x61756678, static_cast<std::uint32_t>(name[0]), 0x54657374};
    slot.name = name;
    return slot;
}

// Leaves out the message parameter of discoveredUnit(), so a failed unit made here carries no
// reason.
DiscoveredAudioUnit unit(const std::string& name, const std::string& maker, std::uint32_t sub,
                         AudioUnitValidationStatus status = AudioUnitValidationStatus::validated) {
    return testing::discoveredUnit(name, maker, sub, status);
}

// A drag over rows 52 points apart, the frames measured from the order the store holds now.
struct DragBench {
    InsertsStore store;
    AudioEffectsDragState drag;
    // Logs each move the drag asked for as slot id, offset and undo flag, refused ones included,
    // since the callback logs before it decides.
    std::vector<std::tuple<std::string, int, bool>> moves;
    // Having a value is what refuses the next move, whatever that value is; the callback clears
    // it, so one setting refuses one move.
    std::optional<bool> refuseNext;

    // Replaces the slots of chain A, then measures, because the drag needs the draggable slots and
    // their frames before the first moveTo().
    DragBench(std::vector<AudioEffectSlotConfig> slots) {
        InsertsWorkspace workspace = store.workspace;
        workspace.a.slots = std::move(slots);
        store.applyWorkspace(workspace, false);
        measure();
    }
    const std::vector<AudioEffectSlotConfig>& slots() const { return store.config().slots; }
    // Has to run after each change to the store: updateDraggable() is where a drag ends when its
    // slot was emptied, and the frames are keyed by id but placed by index. Row 2 spans 112 to
    // 156, so its middle is 134, as middleOf(2) gives.
    void measure() {
        drag.updateDraggable(slots());
        drag.slotFrames.clear();
        for (std::size_t i = 0; i < slots().size(); ++i)
            drag.slotFrames[slots()[i].id] = QRectF(0, 8 + 52.0 * static_cast<double>(i), 400, 44);
    }
    // Plays one pointer position of a drag at a fixed x of 20. The drag names a slot by id and the
    // store wants an index, so the callback looks the id up in the current order. Its result tells
    // the drag whether the move happened, and measure() then lays the frames out in the new order.
    void moveTo(const std::string& id, double y) {
        drag.dragChanged(slots(), id, QPointF(20, y), [this](const std::string& slot, int offset, bool undo) {
            moves.emplace_back(slot, offset, undo);
            if (refuseNext) {
                refuseNext.reset();
                return false;
            }
            // Read from the store at the time of the call, as earlier moves of the same drag may
            // have shifted the slot.
            const auto& s = slots();
            const auto at = std::find_if(s.begin(), s.end(), [&](const auto& x) { return x.id == slot; }) - s.begin();
            return store.moveSlot(static_cast<std::size_t>(at), static_cast<std::size_t>(offset), undo);
        });
        measure();
    }
    double middleOf(int index) const { return 8 + 52.0 * index + 22; }
};

// The offset is an insertion point counted before the slot is taken out. Going down from row 1 to
// row 2 therefore asks for 3, while going up from row 3 to row 2 asks for 2. Just the first move
// of a drag carries the undo flag, which makes the whole drag one undo step.
TEST(InsertsSlotDrag, DownwardsAndUpwardsMoveOncePerNewTargetWithOneUndoStep) {
    DragBench down({AudioEffectSlotConfig::emptySlot(), occupied("Comp"), occupied("EQ"), AudioEffectSlotConfig::emptySlot(),
                    AudioEffectSlotConfig::emptySlot(), AudioEffectSlotConfig::emptySlot()});
    const std::string comp = down.slots()[1].id;
    down.moveTo(comp, down.middleOf(1));  // nearest to itself: nothing
    EXPECT_TRUE(down.moves.empty());
    // The pointer is at 134, the middle of row 2. The slot moves there, so the same position on
    // the next line is nearest to the slot itself.
    down.moveTo(comp, down.middleOf(2));
    down.moveTo(comp, down.middleOf(2));  // the same target again: no second move
    down.moveTo(comp, down.middleOf(3));  // an empty slot is a target too
    ASSERT_EQ(down.moves.size(), 2u);
    EXPECT_EQ(down.moves[0], std::make_tuple(comp, 3, true));
    EXPECT_EQ(down.moves[1], std::make_tuple(comp, 4, false));
    // Both moves together carried the slot from index 1 to index 3, past the occupied "EQ" and one
    // empty slot.
    EXPECT_EQ(down.slots()[3].id, comp);
    down.drag.dragEnded(comp);
    EXPECT_FALSE(down.drag.draggedSlotID);

    DragBench up({AudioEffectSlotConfig::emptySlot(), occupied("A"), occupied("B"), occupied("C"),
                  AudioEffectSlotConfig::emptySlot(), AudioEffectSlotConfig::emptySlot()});
    const std::string c = up.slots()[3].id;
    up.moveTo(c, up.middleOf(2));
    up.moveTo(c, up.middleOf(1));
    ASSERT_EQ(up.moves.size(), 2u);
    EXPECT_EQ(up.moves[0], std::make_tuple(c, 2, true));
    EXPECT_EQ(up.moves[1], std::make_tuple(c, 1, false));
    EXPECT_EQ(up.slots()[1].id, c);
}

// The undo flag must stay with the drag until a move succeeds. If the refused request used it up,
// the move that follows would change the chain without an undo step.
TEST(InsertsSlotDrag, ARefusedMoveLeavesTheUndoStepToTheNextAndEmptySlotsNeverDrag) {
    DragBench bench({occupied("A"), occupied("B"), AudioEffectSlotConfig::emptySlot(), occupied("C"),
                     AudioEffectSlotConfig::emptySlot(), AudioEffectSlotConfig::emptySlot()});
    const std::string a = bench.slots()[0].id;
    // Makes the store keep its order for the next request, so "A" is still at index 0 when the
    // second position arrives.
    bench.refuseNext = true;
    bench.moveTo(a, bench.middleOf(1));
    bench.moveTo(a, bench.middleOf(2));
    ASSERT_EQ(bench.moves.size(), 2u);
    EXPECT_TRUE(std::get<2>(bench.moves[0]));
    EXPECT_TRUE(std::get<2>(bench.moves[1]));  // the first one moved nothing

    // Another slot cannot join a drag under way; an empty one never starts one.
    const std::string empty = bench.slots()[4].id;
    // The drag of "A" was not ended, so both calls come in the middle of it. "A" now stands at
    // index 2, which leaves indexes 3 and 4 as they were set up: "C" and an empty slot.
    bench.moveTo(empty, bench.middleOf(0));
    bench.moveTo(bench.slots()[3].id, bench.middleOf(0));
    EXPECT_EQ(bench.moves.size(), 2u);

    // The dragged slot emptied (removed, or an undo step): the drag ends at once.
    const auto at = std::find_if(bench.slots().begin(), bench.slots().end(), [&](const auto& s) { return s.id == a; });
    // The index is looked up again, since "A" has left index 0. Clearing goes straight to the
    // store, behind the drag's back, and the measure() that follows is what tells the drag.
    bench.store.clearSlot(static_cast<std::size_t>(at - bench.slots().begin()));
    bench.measure();
    EXPECT_FALSE(bench.drag.draggedSlotID);
    EXPECT_FALSE(bench.drag.hoveredTargetID);
    EXPECT_FALSE(bench.drag.dragHasUndo);
}

// The slot area gets the available height less what the window needs around it, which is content
// minus viewport. It is capped at the height of the rows and held above a floor of 60, or of the
// rows when they are lower.
TEST(InsertsWindowSizing, TheSlotAreaFitsTheScreenButNeverBelowItsFloor) {
    struct Case {
        double rows, content, viewport;
        std::optional<double> available;
        double expected;
    };
    // With 300 available and 520 - 400 = 120 around the rows, 180 remain. With 100 the remainder
    // is negative, so the floor of 60 holds, and rows of 40 keep their 40. In the last case
    // content equals viewport, and the full 400 is expected although 300 are available.
    const Case cases[] = {
        {400, 520, 400, std::nullopt, 400}, {400, 520, 400, 300, 180}, {400, 520, 400, 100, 60},
        {40, 160, 40, 10, 40},              {400, 520, 400, 2000, 400}, {400, 400, 400, 300, 400},
    };
    for (const auto& c : cases) {
        InsertsWindowHeights heights{c.rows, c.content, c.viewport, c.available};
        EXPECT_DOUBLE_EQ(heights.fittedViewportHeight(), c.expected) << c.rows << " " << c.available.value_or(-1);
    }
    // A change of 0.4 from the stored 100 is ignored and one of 0.6 is taken, so small layout
    // jitter does not count as a new height. An infinite height is refused as well.
    InsertsWindowHeights heights{100, 0, 0, std::nullopt};
    EXPECT_FALSE(heights.takeRowsHeight(100.4));
    EXPECT_FALSE(heights.takeRowsHeight(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(heights.takeRowsHeight(100.6));
}

TEST(InsertsUnitPicker, SearchSectionsAndRecentList) {
    // The makers differ in case and the statuses include a disabled and a failed unit, because the
    // sections and the pickable list below depend on exactly these differences.
    const std::vector<DiscoveredAudioUnit> units = {
        unit("Résonance", "beta", 1), unit("Compressor", "Alpha", 2), unit("Gate", "GAMMA", 3),
        unit("Off", "Alpha", 4, AudioUnitValidationStatus::manuallyDisabled),
        unit("Broken", "Alpha", 5, AudioUnitValidationStatus::failed)};
    auto names = [](const std::vector<DiscoveredAudioUnit>& found) {
        std::vector<std::string> out;
        for (const auto& u : found) out.push_back(u.name);
        return out;
    };
    EXPECT_EQ(names(filterAudioUnits(units, "com")), std::vector<std::string>{"Compressor"});
    // Found through its maker "GAMMA": the search covers more than the unit's name and ignores
    // case.
    EXPECT_EQ(names(filterAudioUnits(units, "gam")), std::vector<std::string>{"Gate"});
    EXPECT_TRUE(filterAudioUnits(units, "Rese").empty());  // the accent counts
    // A single space is not the same as an empty query: it finds nothing here, while the empty
    // query returns the whole list.
    EXPECT_EQ(filterAudioUnits(units, " ").size(), 0u);
    EXPECT_EQ(filterAudioUnits(units, "").size(), units.size());
    // Words match apart, in any field and order; each must be found.
    const std::vector<DiscoveredAudioUnit> calf = {unit("Compressor", "Calf Studio Gear", 6),
                                                   unit("Mono Compressor", "Calf Studio Gear", 7),
                                                   unit("Multiband Compressor", "Calf Studio Gear", 8),
                                                   unit("Multiband Gate", "Calf Studio Gear", 9),
                                                   unit("Compressor", "x42", 10)};
    // The "Compressor" made by "x42" drops out, because "calf" is found in none of its fields.
    EXPECT_EQ(names(filterAudioUnits(calf, "calf compressor")),
              (std::vector<std::string>{"Compressor", "Mono Compressor", "Multiband Compressor"}));
    EXPECT_EQ(names(filterAudioUnits(calf, "  compressor   MULTIBAND ")),
              std::vector<std::string>{"Multiband Compressor"});
    EXPECT_TRUE(filterAudioUnits(calf, "calf limiter").empty());

    // The manually disabled unit is left out, but the one that failed validation stays, and the
    // order of the scan is kept.
    const auto pickable = pickableAudioUnits(units);
    EXPECT_EQ(names(pickable), (std::vector<std::string>{"Résonance", "Compressor", "Gate", "Broken"}));
    std::vector<std::string> makers;
    for (const auto& [maker, members] : manufacturerSections(pickable)) makers.push_back(maker);
    // Sections are sorted without regard to case; a plain byte comparison would put "GAMMA" before
    // "beta". Both pickable units from "Alpha" fall into one section.
    EXPECT_EQ(makers, (std::vector<std::string>{"Alpha", "beta", "GAMMA"}));

    // The fresh UUID gives each run a suite of its own, so a list stored by an earlier run cannot
    // change the counts below.
    auto defaults = Defaults::suite("tarvello.tests.recentUnits." + makeUUIDString());
    // Stored data that is not a recent list must load as an empty one, and recording must still
    // work afterwards.
    defaults->set(RecentAudioUnits::key, DefaultsData{{'n', 'o'}});
    EXPECT_TRUE(RecentAudioUnits::load(*defaults).empty());
    // Recording puts an identity in front and drops what exceeds the limit. After 1 to 9 the list
    // runs from 9 down to 2. Recording 7 again moves it to the front instead of adding it twice,
    // which gives 7, 9, 8, 6, 5, 4, 3, 2.
    for (std::uint32_t sub = 1; sub <= 9; ++sub) RecentAudioUnits::record(*defaults, unit("x", "y", sub).id());
    RecentAudioUnits::record(*defaults, unit("x", "y", 7).id());
    const auto recent = RecentAudioUnits::load(*defaults);
    ASSERT_EQ(recent.size(), RecentAudioUnits::limit);
    EXPECT_EQ(recent[0].subType, 7u);
    EXPECT_EQ(recent[1].subType, 9u);
    EXPECT_EQ(recent.back().subType, 2u);  // the oldest went
    // Identities without a pickable unit are skipped, not removed.
    EXPECT_EQ(names(RecentAudioUnits::units(RecentAudioUnits::load(*defaults), pickable)),
              (std::vector<std::string>{"Broken", "Gate", "Compressor"}));
    EXPECT_EQ(RecentAudioUnits::load(*defaults).size(), RecentAudioUnits::limit);
}

// Gives each test a fresh store, its own defaults suite and a scanner that reports two fixed
// units. No scan has been asked for when a test starts; a test that depends on the result calls
// scanReady() first.
struct WindowBench : ::testing::Test {
    void SetUp() override {
        // Widgets need the application object, so it has to exist before a test builds a view.
        testing::uiApplication();
        defaults = Defaults::suite("tarvello.tests.insertsWindow." + makeUUIDString());
        scanner = std::make_unique<AudioUnitScanner>(defaults);
        // Stands in for the real scan and ignores the stop token, as it returns at once. The
        // subtypes 'C' and 'L' follow the first-letter rule of occupied(), so a slot named "Comp"
        // counts as found.
        scanner->scanFunction = [](std::stop_token) {
            AudioUnitScan::ScanResult result;
            result.units = {unit("Comp", "Alpha", 'C'), unit("Limiter", "Alpha", 'L')};
            result.signature = "test";
            return result;
        };
        store = std::make_shared<InsertsStore>();
        store->applyWorkspace(store->workspace, false);  // six slots, as a loaded store has
        store->setAdvancedEnabled(true);
    }
    // Chain A switched on with these units from its first slot.
    void fillChain(const std::vector<std::string>& names) {
        // Edits a copy and applies it whole. Slots after the last name keep their contents, and
        // there must be no more names than slots, because the index is not checked.
        InsertsWorkspace workspace = store->workspace;
        workspace.a.enabled = true;
        for (std::size_t i = 0; i < names.size(); ++i) workspace.a.slots[i] = occupied(names[i]);
        store->applyWorkspace(workspace, false);
    }
    bool scanReady() {
        // Starts the scan if none has run, then waits up to ten seconds; false means that the
        // ready phase was not reached.
        scanner->loadIfNeeded();
        return testing::spinUntil([&] { return scanner->phase() == AudioUnitScanner::Phase::ready; }, std::chrono::seconds(10));
    }
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<AudioUnitScanner> scanner;
    std::shared_ptr<InsertsStore> store;
};

// A pick belongs to the chain and slot it was opened for, even if the user switches chains while
// the picker is open.
TEST_F(WindowBench, APickLandsInTheChainItWasChosenForAndMarksMissingUnitsOnceReady) {
    InsertsWindowView view(store, *scanner, nullptr, defaults);
    store->createComparison();
    ASSERT_TRUE(store->workspace.b);
    store->selectVariant(InsertsVariant::b, true);
    view.choose(3);
    ASSERT_TRUE(view.pickTarget());
    // Chain A is on show when the pick arrives; applying it must bring back B and leave slot 3 of
    // A empty.
    store->selectVariant(InsertsVariant::a, true);
    const std::string before = store->workspace.b->slots[3].id;
    view.applyPick(unit("Comp", "Alpha", 'C'), *view.pickTarget());
    EXPECT_EQ(store->workspace.selected, InsertsVariant::b);
    // Refers into the store's workspace, so it stays valid only while chain B is not replaced. The
    // pick with the bad target below must change nothing, and the reference is read again after
    // it.
    const auto& picked = store->workspace.b->slots[3];
    EXPECT_EQ(picked.name, "Comp");
    // A picked unit gives the slot a new id, so the id held before no longer finds it.
    EXPECT_NE(picked.id, before);
    EXPECT_FALSE(store->workspace.a.slots[3].component);

    // Out of the chain, or for a chain B that went: nothing changes.
    const InsertsWorkspace now = store->workspace;
    // The chain has six slots, 0 to 5, so index 6 is one past the end. Comparing whole workspaces
    // would also show a change in chain A or in the selection.
    view.applyPick(unit("Comp", "Alpha", 'C'), {makeUUIDString(), 6, InsertsVariant::b});
    EXPECT_EQ(store->workspace, now);

    // Gets the subtype 'G', which the fixed scan does not contain.
    AudioEffectSlotConfig missing = occupied("Gone");
    EXPECT_FALSE(insertsSlotUnavailable(*scanner, missing));  // not before the scan is ready
    ASSERT_TRUE(scanReady());
    EXPECT_TRUE(insertsSlotUnavailable(*scanner, missing));
    EXPECT_FALSE(insertsSlotUnavailable(*scanner, picked));
    EXPECT_FALSE(insertsSlotUnavailable(*scanner, AudioEffectSlotConfig::emptySlot()));
}

// The rows card is kept through changes within a chain and replaced when another chain is shown.
// Code that holds a card or row pointer must fetch it again after a change of variant.
TEST_F(WindowBench, TheCardFollowsTheChainAndBlindModeHidesIt) {
    InsertsWindowView view(store, *scanner, nullptr, defaults);
    ASSERT_EQ(view.card()->rows().size(), InsertsConfig::slotCount);
    AudioEffectsRowsCard* first = view.card();
    InsertsWorkspace workspace = store->workspace;
    workspace.a.enabled = true;
    workspace.a.slots[1] = occupied("Comp");
    store->applyWorkspace(workspace, false);
    EXPECT_EQ(view.card(), first);  // the same chain keeps its card
    EXPECT_TRUE(view.card()->row(workspace.a.slots[1].id)->slot().component);
    EXPECT_TRUE(view.chainToggle()->isChecked());
    // Offset 5 is an insertion point counted with the slot still in place. Taking it out of index
    // 1 shifts the later slots up by one, so it lands at index 4.
    EXPECT_TRUE(view.moveSlot(workspace.a.slots[1].id, 5, true));
    EXPECT_EQ(store->config().slots[4].name, "Comp");
    EXPECT_FALSE(view.moveSlot("no such slot", 0, true));

    store->createComparison();
    store->selectVariant(InsertsVariant::b, true);
    EXPECT_NE(view.card(), first);  // another chain, a fresh card

    store->isBlind = true;
    // The flag is set directly on the store, so this call has to follow for the open view to take
    // it up.
    store->notifyChanged();
    EXPECT_FALSE(view.chainToggle()->isEnabled());
    // isHidden() tests whether the widget itself was hidden. isVisible() would not do here, as the
    // window is never shown and nothing in it counts as visible.
    EXPECT_TRUE(view.slotsScroll()->isHidden());
    EXPECT_FALSE(view.blindPlaceholder()->isHidden());
}

// The chain holds an active, a bypassed and four empty slots, so one image covers each of these
// row states.
TEST_F(WindowBench, BothWindowsMatchTheirReferencesLightAndDark) {
    InsertsWorkspace workspace = store->workspace;
    workspace.a.enabled = true;
    workspace.a.slots[0] = occupied("Compressor");
    workspace.a.slots[1] = occupied("Equalizer");
    workspace.a.slots[1].bypassed = true;
    store->applyWorkspace(workspace, false);
    auto state = testing::makeState();
    state->insertsStore.set(store);
    // Set before the player window is built, as the loop below requires the window to have its
    // content.
    defaults->set(PostInsertsPlayerWindow::enabledKey, true);
    for (auto [appearance, suffix] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
        // Both windows are built anew for each appearance, so nothing carries over from light to
        // dark. The suffix selects the reference, for example "inserts-window-light".
        InsertsWindowView inserts(store, *scanner, nullptr, defaults);
        setAppearance(&inserts, appearance);
        testing::expectMatchesReference(testing::renderForReference(inserts), std::string("inserts-window-") + suffix);
        PostInsertsPlayerWindow player(*state, defaults);
        ASSERT_TRUE(player.content());
        // A fixed size keeps the rendered image comparable with its stored reference.
        player.resize(560, 500);
        setAppearance(&player, appearance);
        testing::expectMatchesReference(testing::renderForReference(player, false), std::string("player-window-") + suffix);
    }
}

// Builds a frame whose presentation time counts as known. Two frames with the same end time stand
// for the same moment, which is how the trail test repeats a frame.
PostInsertsSpectrumFrame spectrumFrame(std::vector<float> contour, double end, int fftSize = 4096) {
    PostInsertsSpectrumFrame frame;
    frame.contourDB = std::move(contour);
    frame.fftSize = fftSize;
    frame.presentationEnd = end;
    frame.hasPresentationTime = true;
    return frame;
}

// Time is passed in with each update, so the test moves it in exact steps of 1/30 s and can
// compare peaks, speeds and holds by value.
TEST(SpectrumTrail, PeaksHoldThenFallWithConstantAcceleration) {
    PostInsertsSpectrumTrail trail;
    const double t0 = 100, tick = 1.0 / 30.0;
    trail.update(spectrumFrame({-10, -20}, t0), t0, -90);
    ASSERT_EQ(trail.peaks(), (std::vector<float>{-10, -20}));
    EXPECT_EQ(trail.speed(), (std::vector<float>{6, 6}));
    // A new peak is held for one tick and starts with a fall speed of 6.
    EXPECT_DOUBLE_EQ(trail.holds()[0], t0 + tick);
    ASSERT_EQ(trail.entries().size(), 1u);
    EXPECT_EQ(trail.entries()[0].time, t0);

    // Point 0 drops far below; point 1 meets its peak again and is re-armed.
    trail.update(spectrumFrame({-80, -20}, t0 + tick), t0 + tick, -90);
    EXPECT_EQ(trail.peaks()[0], -10);  // the hold ends only now
    trail.update(spectrumFrame({-80, -20}, t0 + 2 * tick), t0 + 2 * tick, -90);
    // The first tick of falling: at a speed of 6 dB/s that grows by 36 dB/s each second, one tick
    // of 1/30 s gives 6/30 + 36/2/900 = 0.2 + 0.02 = 0.22 dB, and the speed rises by 36/30 = 1.2
    // to 7.2.
    EXPECT_NEAR(trail.peaks()[0], -10.22f, 1e-4);
    EXPECT_NEAR(trail.speed()[0], 7.2f, 1e-4);
    EXPECT_EQ(trail.speed()[1], 6);
    // Point 1 equals its peak at this update, so its hold runs one tick from now and its speed is
    // back at the starting 6.
    EXPECT_DOUBLE_EQ(trail.holds()[1], t0 + 2 * tick + tick);

    // No time passed: nothing falls; the same frame again adds no entry.
    const auto before = trail.peaks();
    const auto entries = trail.entries().size();
    trail.update(spectrumFrame({-80, -20}, t0 + 2 * tick), t0 + 2 * tick, -90);
    EXPECT_EQ(trail.peaks(), before);
    EXPECT_EQ(trail.entries().size(), entries);

    // Another curve length restarts the peaks and keeps the history; another size empties it.
    trail.update(spectrumFrame({-50, -50, -50}, t0 + 3 * tick), t0 + 3 * tick, -90);
    EXPECT_EQ(trail.peaks(), (std::vector<float>{-50, -50, -50}));
    EXPECT_EQ(trail.entries().size(), entries + 1);
    // The smaller transform size makes the older entries unfit for comparison, so this frame is
    // the only one left.
    trail.update(spectrumFrame({-50}, t0 + 4 * tick, 2048), t0 + 4 * tick, -90);
    EXPECT_EQ(trail.entries().size(), 1u);
    // Without a frame both the history and the peaks go, so the next frame starts afresh.
    trail.update(std::nullopt, t0 + 5 * tick, -90);
    EXPECT_TRUE(trail.entries().empty());
    EXPECT_TRUE(trail.peaks().empty());
}

TEST(SpectrumTrail, TheHistoryKeepsTheNewestEighteenInsideItsWindow) {
    PostInsertsSpectrumTrail trail;
    // The 25 frames span 0.24 s, well inside the time window, so here the length limit alone
    // decides. Eighteen stay and the first seven go, which makes frame 7, at 10.07, the oldest.
    for (int i = 0; i < 25; ++i) trail.update(spectrumFrame({-30}, 10 + i * 0.01), 10 + i * 0.01, -90);
    ASSERT_EQ(trail.entries().size(), PostInsertsSpectrumTrail::historyLength);
    EXPECT_DOUBLE_EQ(trail.entries().front().time, 10 + 7 * 0.01);
    // The newest of the old entries is from 10.24, 0.76 s before this frame, and 8/15 s is about
    // 0.53 s.
    trail.update(spectrumFrame({-30}, 11), 11, -90);  // all older than 8/15 s go
    EXPECT_EQ(trail.entries().size(), 1u);
}

// Sends mouse events straight to the rows and checks the store, which covers the way from hit
// testing in the row to the edit of the chain.
TEST_F(WindowBench, PointerGesturesOnTheRowsEditTheChain) {
    fillChain({"Comp", "EQ"});
    InsertsWindowView view(store, *scanner, nullptr, defaults);
    // Showing the window and handling its events lays the rows out; the positions below are taken
    // from their geometry.
    view.show();
    QCoreApplication::processEvents();
    auto* card = view.card();
    // The buttons argument is the state after the event: held for a press or a move, none for a
    // release.
    auto send = [](QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButtons buttons,
                   Qt::KeyboardModifiers modifiers = {}) {
        QMouseEvent event(type, QPointF(at), target->mapToGlobal(QPointF(at)), Qt::LeftButton, buttons, modifiers);
        QCoreApplication::sendEvent(target, &event);
    };
    // Finds the row by its place in the store's current order, so the same index can mean another
    // row after a drag.
    auto rowAt = [&](int index) { return card->row(store->config().slots[static_cast<std::size_t>(index)].id); };

    // The power button bypasses; an Alt-click on the name does the same.
    AudioEffectSlotRow* eq = rowAt(1);
    const QPoint power = eq->powerRect().center();
    send(eq, QEvent::MouseButtonPress, power, Qt::LeftButton);
    send(eq, QEvent::MouseButtonRelease, power, Qt::NoButton);
    EXPECT_TRUE(store->config().slots[1].bypassed);
    const QPoint name(eq->width() / 2, eq->height() / 2);
    send(eq, QEvent::MouseButtonPress, name, Qt::LeftButton, Qt::AltModifier);
    send(eq, QEvent::MouseButtonRelease, name, Qt::NoButton, Qt::AltModifier);
    EXPECT_FALSE(store->config().slots[1].bypassed);

    // Dragging the first row down past the third moves it there.
    AudioEffectSlotRow* comp = rowAt(0);
    const std::string compID = comp->slot().id;
    const QPoint start(comp->width() / 2, comp->height() / 2);
    send(comp, QEvent::MouseButtonPress, start, Qt::LeftButton);
    // Positions in the card, handed to the row where it stands now (it moves under the pointer).
    const int from = comp->geometry().center().y(), to = rowAt(2)->geometry().center().y();
    auto local = [&](int cardY) { return QPoint(start.x(), cardY - comp->geometry().top()); };
    // Steps of 6 points let the drag pass each row in turn. The last step can stop short of the
    // target, so one more move goes exactly there.
    for (int y = from; y <= to; y += 6) send(comp, QEvent::MouseMove, local(y), Qt::LeftButton);
    send(comp, QEvent::MouseMove, local(to), Qt::LeftButton);
    send(comp, QEvent::MouseButtonRelease, local(to), Qt::NoButton);
    // Index 2 was empty, so the drag passes "EQ" and takes an empty slot as its target.
    EXPECT_EQ(store->config().slots[2].id, compID);
    EXPECT_FALSE(card->dragState().draggedSlotID);

    // A click on an empty slot asks for a unit for it.
    AudioEffectSlotRow* empty = rowAt(4);
    send(empty, QEvent::MouseButtonPress, QPoint(20, 20), Qt::LeftButton);
    send(empty, QEvent::MouseButtonRelease, QPoint(20, 20), Qt::NoButton);
    ASSERT_TRUE(view.pickTarget());
    EXPECT_EQ(view.pickTarget()->index, 4);
    ASSERT_TRUE(view.picker());
    // Closing the picker without a choice must also clear the target, checked once the pending
    // events are handled.
    view.picker()->reject();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view.pickTarget());
}

// Rows are read as buttons offering their menu's actions by name, in the menu's order.
TEST_F(WindowBench, RowsReadAsButtonsWhoseNamedActionsEditTheChain) {
    // The slot starts bypassed, so its menu offers to activate it; the list of names below depends
    // on that.
    InsertsWorkspace workspace = store->workspace;
    workspace.a.enabled = true;
    workspace.a.slots[0] = occupied("Comp");
    workspace.a.slots[0].bypassed = true;
    store->applyWorkspace(workspace, false);
    InsertsWindowView view(store, *scanner, nullptr, defaults);
    view.show();
    QCoreApplication::processEvents();
    // Names are compared in their localized form, so the test does not depend on the language it
    // runs in.
    const auto text = [](const char* key) { return QString::fromStdString(localized(key)); };
    auto* comp = view.card()->row(store->config().slots[0].id);
    QAccessibleInterface* readable = QAccessible::queryAccessibleInterface(comp);
    // The query can return null for a widget it has no interface for, and the lines below use the
    // result without asking again.
    ASSERT_TRUE(readable && readable->actionInterface());
    EXPECT_EQ(readable->role(), QAccessible::Button);
    // A slot reads by where it stands, then what it holds.
    EXPECT_EQ(readable->text(QAccessible::Name).toStdString(), localizedFormat("inserts.slot.a11y", {std::int64_t{1}, std::string("Comp")}));
    EXPECT_EQ(readable->text(QAccessible::Description), text("inserts.slot.open"));
    const QString press = QAccessibleActionInterface::pressAction();
    EXPECT_EQ(readable->actionInterface()->actionNames(),
              (QStringList{press, text("inserts.slot.open"), text("inserts.slot.activate"), text("inserts.slot.replace"),
                           text("inserts.slot.remove"), text("inserts.slot.deactivateAll"), text("inserts.slot.removeAll")}));
    // Activating turns the same entry into "deactivate", which is why the names are queried afresh
    // instead of reusing the list above.
    readable->actionInterface()->doAction(text("inserts.slot.activate"));
    EXPECT_FALSE(store->config().slots[0].bypassed);
    EXPECT_TRUE(readable->actionInterface()->actionNames().contains(text("inserts.slot.deactivate")));
    readable->actionInterface()->doAction(text("inserts.slot.replace"));
    ASSERT_TRUE(view.pickTarget());
    EXPECT_EQ(view.pickTarget()->index, 0);
    view.picker()->reject();
    QCoreApplication::processEvents();

    // An empty slot is its choose button; its press asks for a unit.
    QAccessibleInterface* empty = QAccessible::queryAccessibleInterface(view.card()->row(store->config().slots[3].id));
    ASSERT_TRUE(empty && empty->actionInterface());
    EXPECT_EQ(empty->text(QAccessible::Name).toStdString(),
              localizedFormat("inserts.slot.a11y", {std::int64_t{4}, localized("inserts.slot.choose")}));
    EXPECT_EQ(empty->actionInterface()->actionNames(), (QStringList{press, text("inserts.slot.choose")}));
    // On an empty slot the press does what the choose action does. The target's index is 3 while
    // the spoken number is 4, since only the text counts from one.
    empty->actionInterface()->doAction(press);
    ASSERT_TRUE(view.pickTarget());
    EXPECT_EQ(view.pickTarget()->index, 3);
    view.picker()->reject();
    QCoreApplication::processEvents();

    // The interface still serves slot 0: both pickers were rejected, so the slot kept its id and
    // its row.
    readable->actionInterface()->doAction(text("inserts.slot.remove"));
    EXPECT_FALSE(store->config().slots[0].component);
}

// A drag lifts its row and slides the others with springs, and outlines the
// target 2 points beyond its row; with reduce motion nothing moves by degrees.
TEST_F(WindowBench, DragsAnimateUnlessMotionIsReduced) {
    // The curve starts at 0, is past 0.7 at 0.3 and has practically arrived just before 1, so an
    // animation ends without a visible jump.
    EXPECT_DOUBLE_EQ(insertsSpringProgress(0), 0);
    EXPECT_GT(insertsSpringProgress(0.3), 0.7);
    EXPECT_NEAR(insertsSpringProgress(0.999), 1, 1e-3);
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduce motion" : "motion");
        // The drag swaps the two slots, so the second pass has to put them back in their first
        // order.
        fillChain({"Comp", "EQ"});
        InsertsWindowView view(store, *scanner, nullptr, defaults);
        auto* card = view.card();
        card->setReduceMotion(reduce);
        view.show();
        QCoreApplication::processEvents();
        const std::string comp = store->config().slots[0].id, eq = store->config().slots[1].id;
        // A copy taken before the drag; the later positions are checked against it.
        const QRect eqBefore = card->row(eq)->geometry();
        // A drag on the row's own middle, in card coordinates: it starts the drag and lifts the
        // row without moving it yet.
        card->rowDragChanged(comp, QPointF(20, card->row(comp)->geometry().center().y()));
        ASSERT_EQ(card->dragState().draggedSlotID, comp);
        // With reduced motion the lift is complete at once; otherwise it cannot have reached 1
        // this soon after the start.
        EXPECT_EQ(card->row(comp)->liftProgress() == 1, reduce);  // lifting takes a moment
        // The old middle of "EQ" makes that row the target. The store changes at once, while the
        // rows may still be sliding.
        card->rowDragChanged(comp, QPointF(20, eqBefore.center().y()));
        ASSERT_EQ(store->config().slots[1].id, comp);
        EXPECT_EQ(card->rowsSliding(), !reduce);
        if (!reduce) { EXPECT_EQ(card->row(eq)->geometry(), eqBefore); }  // the slide starts where the row stood
        // The target moved up into the dragged row's place; the outline stands where it is laid out.
        EXPECT_EQ(card->dropOutline()->geometry(), eqBefore.translated(0, -52).adjusted(-2, -2, 2, 2));
        EXPECT_TRUE(card->dropOutline()->isVisible());
        EXPECT_TRUE(testing::spinUntil([&] { return !card->rowsSliding() && card->row(comp)->liftProgress() == 1; },
                                       std::chrono::seconds(5)));
        EXPECT_EQ(card->row(eq)->geometry().top(), eqBefore.top() - 52);
        card->rowDragEnded(comp);
        // Ending the drag lowers the row again in both modes, so the wait covers the animated and
        // the immediate case.
        EXPECT_TRUE(testing::spinUntil([&] { return card->row(comp)->liftProgress() == 0; }, std::chrono::seconds(5)));
    }
}

// The second argument is the range that decides the format: from 3600 on, hours are shown even for
// time 0, while 3599.5 stays with minutes. For example 3725.8 is cut to 3725 = 3600 + 2 * 60 + 5,
// "1:02:05". Negative and NaN times read as zero, and a NaN range means no hours.
TEST(PlayerTime, ReadoutsCutFractionsAndSwitchToHoursAtAnHour) {
    struct Case {
        double t, r;
        const char* expected;
    };
    const Case cases[] = {{65, 300, "1:05"},      {0, 3600, "0:00:00"},     {3725.8, 4000, "1:02:05"},
                          {-3, 10, "0:00"},       {59.9, 60, "0:59"},       {2.999, 10, "0:02"},
                          {3599.5, 3599.5, "59:59"}, {NAN, 10, "0:00"},     {5, NAN, "0:05"}};
    for (const auto& c : cases) EXPECT_EQ(formatPlayerTime(c.t, c.r).toStdString(), c.expected) << c.t;
    // Both halves take their format from the total, so a position under an hour still shows its
    // hour digit beside a total of one hour.
    EXPECT_EQ(playerTimeReadout(3599, 3600).toStdString(), "0:59:59 / 1:00:00");
    EXPECT_EQ(playerTimeReadout(0, 0).toStdString(), "0:00 / 0:00");
}

TEST(PlayerShortcuts, KeysActOnlyWithoutModifiersAndWhenTheirConditionHolds) {
    // The two states differ in what is possible at the moment, so the same key can act in one and
    // do nothing in the other. That leaves unavailable keys free for other uses.
    PlayerShortcutState ready{true, true, false, true};
    PlayerShortcutState idle{};
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        PlayerShortcutState state;
        PlayerShortcut expected;
    };
    const Case cases[] = {
        {Qt::Key_B, {}, ready, PlayerShortcut::toggleVariant},
        {Qt::Key_B, {}, idle, PlayerShortcut::none},
        {Qt::Key_B, Qt::ShiftModifier, ready, PlayerShortcut::none},
        {Qt::Key_Space, {}, ready, PlayerShortcut::togglePlayback},
        {Qt::Key_Space, {}, PlayerShortcutState{false, true, true, false}, PlayerShortcut::none},
        {Qt::Key_Space, Qt::ControlModifier, ready, PlayerShortcut::none},
        {Qt::Key_Escape, {}, ready, PlayerShortcut::removeLoop},
        {Qt::Key_Escape, {}, idle, PlayerShortcut::none},
        {Qt::Key_Slash, Qt::KeypadModifier, ready, PlayerShortcut::toggleLoop},
        {Qt::Key_Slash, {}, ready, PlayerShortcut::none},  // the main keyboard's slash is text
        {Qt::Key_A, {}, ready, PlayerShortcut::none},
    };
    for (const auto& c : cases) EXPECT_EQ(playerShortcutFor(c.key, c.modifiers, c.state), c.expected) << c.key;
    // "insert-2" is served but "inserts" is not, so a test for the bare beginning "insert" would
    // be too wide.
    EXPECT_TRUE(servesPlayerShortcuts("postInsertsPlayer"));
    EXPECT_TRUE(servesPlayerShortcuts("insert-2"));
    EXPECT_FALSE(servesPlayerShortcuts("inserts"));
    EXPECT_FALSE(servesPlayerShortcuts("main"));
}

// The idle phase shows nothing even when a count is given, and the disabled count appears in the
// text only when it is not zero.
TEST(InsertsScanStatus, CountsWithAndWithoutDisabledUnits) {
    EXPECT_TRUE(scanStatusText(AudioUnitScanner::Phase::idle, 12, 0).isEmpty());
    EXPECT_EQ(scanStatusText(AudioUnitScanner::Phase::ready, 12, 0).toStdString(),
              localizedFormat("inserts.scan.count", {std::int64_t{12}}));
    EXPECT_EQ(scanStatusText(AudioUnitScanner::Phase::ready, 12, 3).toStdString(),
              localizedFormat("inserts.scan.countWithDisabled", {std::int64_t{12}, std::int64_t{3}}));
    EXPECT_EQ(scanStatusText(AudioUnitScanner::Phase::scanning, 0, 0).toStdString(), localized("inserts.scan.loading"));
}


// Ties are rounded differently by purpose: a gain of -2.25 goes away from zero to 2.3, while
// passage seconds go to the even neighbour, 75.5 to 76 (1:16) and 2.5 to 2. A value that rounds to
// zero takes the plus sign, and a passage start below zero reads as 0:00.
TEST(LoudnessMatchTexts, SignedValuesCarryTheMinusSignAndPassagesRoundHalfToEven) {
    const QString minus(QChar(0x2212));
    EXPECT_EQ(loudnessText(-23.04), minus + "23.0 LUFS");
    EXPECT_EQ(loudnessText(0), "0.0 LUFS");
    EXPECT_EQ(gainText(1.46), "+1.5 dB");
    EXPECT_EQ(gainText(0), "+0.0 dB");
    EXPECT_EQ(gainText(-0.01), "+0.0 dB");
    EXPECT_EQ(gainText(-2.25), minus + "2.3 dB");
    EXPECT_EQ(peakText(-0.96), minus + "1.0 dBTP");
    EXPECT_EQ(passageText(12.4, 75.5), QString("0:12") + QChar(0x2013) + "1:16");
    EXPECT_EQ(passageText(-3, 2.5), QString("0:00") + QChar(0x2013) + "0:02");
}

// The player's content on a real audition to a null device: it prepares by
// itself, and its controls drive the controller.
class PlayerContentTest : public ::testing::Test {
protected:
    // The order matters: the tone, the selection and the store must be in place before the content
    // is built, because it starts preparing without being asked.
    void SetUp() override {
        testing::uiApplication();
        state_ = testing::makeState();
        const auto tone = dir_ / "content-tone.wav";
        {
            // 96000 samples at 48000 per second make two seconds, the length that the readout and
            // the loop positions in the test rely on. The block closes the file object before the
            // state refers to the file.
            InsertsOutputFile file(tone, 48000, 1);
            std::vector<float> samples(96000);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = float(0.1 * std::sin(2 * M_PI * 1000 * double(i) / 48000));
            file.write(samples);
            file.finish();
        }
        state_->audioFiles.set({testing::audioMedia(tone)});
        state_->setSelectedAudioEntries({AudioEntryIdentity::main(tone)});
        store_ = std::make_shared<InsertsStore>();
        state_->insertsStore.set(store_);
        PostInsertsPlayerController::Options options;
        // Keeps the device in the fixture as well and takes its sample rate from the audition, so
        // no sound hardware is needed.
        options.makeOutput = [this](const PostInsertsPlayerAuditionInput& input) {
            device_ = std::make_shared<NullAudioOutput>(AudioOutputFormat{input.sampleRate, 1, 256});
            return device_;
        };
        // The controller gets plain pointers to the host and the state, so both must outlive it.
        options.host = &host_;
        content_ = std::make_unique<PostInsertsPlayerContent>(
            *state_, std::make_unique<PostInsertsPlayerController>(state_.get(), options));
        content_->resize(560, 500);
        content_->show();
    }
    // Closes the player and waits until its running and retiring work is done before the content
    // is destroyed, while the state, the host and the temporary files still exist.
    void TearDown() override {
        auto& controller = content_->controller();
        controller.closePlayer();
        EXPECT_TRUE(testing::spinUntil([&] { return controller.isIdle() && controller.retirementsDone(); },
                                       std::chrono::seconds(30)));
        content_.reset();
    }
    bool ready() {
        // Ready alone is not enough: the test goes on only when no work is pending either.
        return testing::spinUntil([&] { return content_->controller().isReady() && content_->controller().isIdle(); },
                                  std::chrono::seconds(30));
    }

    // Members are destroyed in reverse order, so the environment and the temporary directory
    // outlast the state, the host and the content.
    testing::PluginHostEnvironment environment_;
    testing::TempDir dir_;
    std::unique_ptr<AppState> state_;
    std::shared_ptr<InsertsStore> store_;
    InsertsPluginWindowHost host_;
    std::shared_ptr<NullAudioOutput> device_;
    std::unique_ptr<PostInsertsPlayerContent> content_;
};

TEST_F(PlayerContentTest, PreparesByItselfThenPlaysLoopsAndTellsItsStatus) {
    ASSERT_TRUE(ready()) << content_->controller().status();
    auto& controller = content_->controller();
    EXPECT_TRUE(content_->transportButton()->isEnabled());
    EXPECT_EQ(content_->timeReadout()->text().toStdString(), "0:00 / 0:02");

    content_->transportButton()->click();
    // A click only requests the change, so the playing state is waited for instead of being read
    // at once.
    EXPECT_TRUE(testing::spinUntil([&] { return controller.isPlaying(); }, std::chrono::seconds(10)));
    content_->transportButton()->click();
    EXPECT_TRUE(testing::spinUntil([&] { return !controller.isPlaying(); }, std::chrono::seconds(10)));

    // A drag across the middle of the waveform marks a loop passage there.
    ASSERT_TRUE(testing::spinUntil([&] { return !controller.peaks().empty(); }, std::chrono::seconds(10)));
    auto* waveform = content_->waveform();
    // The width stands for the two seconds of tone, so a quarter of it is 0.5 s and three quarters
    // are 1.5 s.
    const double w = waveform->width();
    auto mouse = [&](QEvent::Type type, double x, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(x, 40), waveform->mapToGlobal(QPointF(x, 40)), Qt::LeftButton, buttons, {});
        QCoreApplication::sendEvent(waveform, &event);
    };
    mouse(QEvent::MouseButtonPress, w * 0.25, Qt::LeftButton);
    mouse(QEvent::MouseMove, w * 0.5, Qt::LeftButton);
    mouse(QEvent::MouseMove, w * 0.75, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, w * 0.75, Qt::NoButton);
    // The region can be there while the loop is still being prepared, so the wait asks for both.
    ASSERT_TRUE(testing::spinUntil([&] { return controller.loopRegion().has_value() && !controller.isLoopPreparing(); },
                                   std::chrono::seconds(30)));
    EXPECT_NEAR(controller.loopRegion()->start, 0.5, 0.1);
    EXPECT_NEAR(controller.loopRegion()->end, 1.5, 0.1);
    EXPECT_TRUE(controller.isLoopEnabled());
    EXPECT_TRUE(content_->loopToggle()->isChecked());
    // The end's grip moves the end alone, from where the drag began.
    const QPointF grip = waveform->handleRects().second.center();
    // The grip is moved by an eighth of the width, 0.25 s, which takes the end from 1.5 to 1.75
    // and leaves the start at 0.5.
    mouse(QEvent::MouseButtonPress, grip.x(), Qt::LeftButton);
    mouse(QEvent::MouseMove, grip.x() + w * 0.0625, Qt::LeftButton);
    mouse(QEvent::MouseMove, grip.x() + w * 0.125, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, grip.x() + w * 0.125, Qt::NoButton);
    // A region exists already from the first drag, so the wait also asks for an end past 1.6;
    // otherwise it could stop at the old one.
    ASSERT_TRUE(testing::spinUntil([&] { return !controller.isLoopPreparing() && controller.loopRegion() &&
                                                controller.loopRegion()->end > 1.6; },
                                   std::chrono::seconds(30)));
    EXPECT_NEAR(controller.loopRegion()->start, 0.5, 0.1);
    EXPECT_NEAR(controller.loopRegion()->end, 1.75, 0.1);
    // The strip's keys: with a modifier nothing happens; Escape removes the loop.
    EXPECT_FALSE(waveform->handleKey(Qt::Key_Escape, Qt::ShiftModifier));
    // The return value tells whether the key was used, so one without effect can be passed on.
    EXPECT_TRUE(waveform->handleKey(Qt::Key_Escape, {}));
    EXPECT_TRUE(testing::spinUntil([&] { return !controller.loopRegion(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(waveform->handleKey(Qt::Key_Delete, {}));  // no loop left to remove
    EXPECT_TRUE(waveform->handleKey(Qt::Key_Right, {}));

    // The status: a comparison error first; else the comparison's word and the bypass, joined.
    EXPECT_TRUE(content_->statusText().isEmpty());
    controller.isInsertsBypassed.set(true);
    store_->comparisonStatus = "Comparing";
    // The text is read straight after the changes with no wait in between, so it has to be put
    // together from the current values.
    EXPECT_EQ(content_->statusText().toStdString(), "Comparing · " + localized("postInsertsPlayer.bypassActive"));
    controller.comparisonError.set(std::string("broken"));
    // The comparison word and the bypass are both still set; the error replaces them instead of
    // being joined to them.
    EXPECT_EQ(content_->statusText().toStdString(), "broken");
    controller.comparisonError.set(std::nullopt);
    controller.isInsertsBypassed.set(false);
    store_->comparisonStatus.clear();
}

}  // namespace windows_test
}  // namespace tarvello
