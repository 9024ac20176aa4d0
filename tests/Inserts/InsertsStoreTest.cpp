/*
 * Drives an InsertsStore through its operations and checks what reaches a settings suite and comes
 * back from it, which edits reach the undo owner, and what the store reports about channels and
 * blind comparison. In the persistence tests a second store built on the same suite stands for a
 * restart. In the undo tests a RecordingHistory set as historyOwner collects the steps, which are
 * then replayed through applyHistoryWorkspace with the flag they were recorded with. Those tests
 * reset historyOwner before they return, because the recorder is declared after the store and is
 * therefore destroyed before it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsPersistence.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "support/KeyChangeRefusal.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using Variant = InsertsVariant;

// A suite of its own for one test: the UUID keeps tests and repeated runs from reading each
// other's values. The name is kept because storedBySqlite builds the path of the database from it.
struct StoreSuite {
    std::string name = "de.morvane.Tarvello.tests.store." + makeUUIDString();
    // Has to stay declared after name, since members are initialised in declaration order and this
    // one reads name.
    std::shared_ptr<Defaults> defaults = Defaults::suite(name);
};

// The gain goes into the serialized state, so gainSlot(1) and gainSlot(2) differ in stateData
// while component and name are the same. Tests tell by it whose state a slot holds.
AudioEffectSlotConfig gainSlot(double gain) {
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{fourCharCode("aufx"), fourCharCode("gain"), fourCharCode("test")};
    slot.name = "Gain";
    slot.stateData = serializeAudioUnitState(AudioUnitStateDictionary{{"ports", {{"gain", gain}}}});
    return slot;
}

// Counts the undo steps, keeping the workspaces they hold.
struct RecordingHistory : InsertsHistoryOwner {
    // Each workspace is copied into its step, so it still shows the chains before the edit once
    // the store has moved on. The flag belongs to the step: true lets an undo keep the plugin
    // states of the moment, false brings the recorded ones back.
    std::vector<std::pair<InsertsWorkspace, bool>> steps;
    int removals = 0;
    void recordInsertsChange(const InsertsWorkspace& before, bool keeps) override { steps.emplace_back(before, keeps); }
    void removeInsertsUndoEntries() override { ++removals; }
    void purgeNonAppleUnitsFromHistory() override {}
};

// What the sqlite3 command-line tool reads under a key of the suite, decoded.
nlohmann::json storedBySqlite(const StoreSuite& suite, const std::string& key) {
    testing::TempDir out;
    const auto file = out / "value.txt";
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildProcess::Options options;
    options.arguments = {(Defaults::storageDirectory() / (suite.name + ".sqlite")).string(),
                         "SELECT value FROM kv WHERE key = '" + key + "'"};
    options.standardOutput = descriptor;
    const auto exit = ChildProcess::launch("/usr/bin/sqlite3", options)->wait(std::chrono::seconds(20));
    ::close(descriptor);
    // An empty result, a signal and a non-zero status all count as failure. The expectation does
    // not end the function, so the parsing below has to cope with an empty file.
    EXPECT_TRUE(exit && !exit->signalled && exit->value == 0);
    std::ifstream read(file);
    // With exceptions turned off, text that is not JSON gives a discarded value. That is no
    // object, so the next line turns it into null.
    const auto value = nlohmann::json::parse(read, nullptr, false);
    if (!value.is_object() || !value.contains("d")) return nullptr;
    const std::string hex = value["d"];
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return nlohmann::json::parse(bytes, nullptr, false);
}

TEST(InsertsStore, KeepsTheABWorkspaceAcrossARestart) {
    StoreSuite suite;
    InsertsWorkspace saved;
    {
        InsertsStore store(suite.defaults);
        EXPECT_FALSE(store.workspace.a.enabled);
        EXPECT_FALSE(store.persistedRevision());
        EXPECT_EQ(store.workspace.a.slots.size(), InsertsConfig::slotCount);
        // The last argument says whether the restore is recorded as an undo step; the undo tests
        // below count on false adding none.
        store.restoreWorkspace(true, std::vector{gainSlot(2)}, false);
        store.setAdvancedEnabled(true);
        store.createComparison();
        ASSERT_TRUE(store.workspace.b);
        EXPECT_EQ(store.workspace.selected, Variant::b);
        // createComparison has left B selected. Going back to A makes the restart prove that the
        // later selection is brought back, not the one made with the comparison.
        store.selectVariant(Variant::a, true);
        saved = store.workspace;
    }
    // Another process reads the database, so the value must have reached the file and not just the
    // memory of this one. The key is spelled out here, which makes a changed configKey fail the
    // test instead of passing unnoticed.
    const auto envelope = storedBySqlite(suite, "insert.config");
    ASSERT_TRUE(envelope.is_object());
    EXPECT_EQ(envelope["comparison"]["aID"], saved.aID);
    EXPECT_EQ(envelope["comparison"]["bID"], saved.bID);

    InsertsStore restarted(suite.defaults);
    EXPECT_EQ(restarted.workspace, saved);
    EXPECT_TRUE(restarted.advancedEnabled());
    EXPECT_EQ(restarted.deliberateVariant, Variant::a);
    // Nothing changed, so nothing is written again.
    const auto revision = restarted.persistedRevision();
    // Two empty revisions would compare equal below, so an absent one has to fail first.
    ASSERT_TRUE(revision);
    restarted.persist();
    EXPECT_EQ(restarted.persistedRevision(), revision);
}

TEST(InsertsStore, SelectionAloneWritesOnlyTheSelectionRecord) {
    StoreSuite suite;
    InsertsStore store(suite.defaults);
    store.setAdvancedEnabled(true);
    store.restoreWorkspace(true, std::vector{gainSlot(1)}, false);
    store.createComparison();
    // Taken after createComparison, whose change to the chains is a full write, so that the
    // selection is the one thing that could alter it.
    const auto revision = store.persistedRevision();
    store.selectVariant(Variant::a, true);
    EXPECT_EQ(store.persistedRevision(), revision);
    EXPECT_TRUE(suite.defaults->data(InsertsLivePersistence::selectionKey));
    EXPECT_EQ(InsertsLivePersistence::persistedActive(*suite.defaults), store.workspace.a);
    // A full write removes the selection record again.
    store.toggleBypass(0);
    EXPECT_NE(store.persistedRevision(), revision);
    EXPECT_FALSE(suite.defaults->data(InsertsLivePersistence::selectionKey));
}

TEST(InsertsStore, AnUnreadableStoredWorkspaceIsQuarantinedNotLost) {
    StoreSuite suite;
    // Two ways to be unreadable: the first is not JSON at all, the second is valid JSON but an
    // array instead of an envelope.
    const std::string first = "{not json", second = "[1,2,3]";
    suite.defaults->set(InsertsLivePersistence::configKey, DefaultsData{{first.begin(), first.end()}});
    {
        InsertsStore store(suite.defaults);
        EXPECT_FALSE(store.workspace.a.enabled);
        EXPECT_FALSE(store.workspace.b);
        EXPECT_FALSE(store.persistedRevision());
        // The bytes are kept exactly as they were found, which they could not be if they went
        // through the parser.
        EXPECT_EQ(suite.defaults->data(InsertsStore::unreadableKey)->bytes, std::vector<std::uint8_t>(first.begin(), first.end()));
        // Gone from its key, so that the next start neither meets it nor tells of it again.
        EXPECT_FALSE(suite.defaults->hasStoredValue(InsertsLivePersistence::configKey));
        // Taking the notice clears it, so the second call gives false. A further store on the
        // suite finds nothing under configKey and has no notice to give either.
        EXPECT_TRUE(store.takeChainSetAside());
        EXPECT_FALSE(store.takeChainSetAside());
        EXPECT_FALSE(InsertsStore(suite.defaults).takeChainSetAside());
        // Setting the old value aside must not block saving: the next edit writes a readable
        // envelope under the same key.
        store.setEnabled(true);
        EXPECT_TRUE(InsertsWorkspaceEnvelope::decode(suite.defaults->data(InsertsLivePersistence::configKey)->bytes).active.enabled);
    }
    suite.defaults->set(InsertsLivePersistence::configKey, DefaultsData{{second.begin(), second.end()}});
    InsertsStore again(suite.defaults);
    // An occupied unreadableKey is not overwritten by the second value. The earliest bytes stay,
    // and the notice is given all the same.
    EXPECT_EQ(suite.defaults->data(InsertsStore::unreadableKey)->bytes, std::vector<std::uint8_t>(first.begin(), first.end()));
    EXPECT_TRUE(again.takeChainSetAside());

    // One too large to read goes aside unread, with the same notice.
    suite.defaults->set(InsertsLivePersistence::configKey,
                        DefaultsData{std::vector<std::uint8_t>(Defaults::storedValueSizeLimit / 2, '[')});
    // Bytes are stored as two hex digits each inside a JSON object, as storedBySqlite shows. Half
    // the limit in bytes thus fills it with digits, and the wrapping around them carries the value
    // over it.
    InsertsStore large(suite.defaults);
    EXPECT_FALSE(large.workspace.a.enabled);
    EXPECT_TRUE(large.takeChainSetAside());
    EXPECT_FALSE(suite.defaults->hasStoredValue(InsertsLivePersistence::configKey));
    EXPECT_EQ(suite.defaults->data(InsertsStore::unreadableKey), std::nullopt) << "never read";
}

// An unreadable workspace the settings store will not move aside stays whole
// under its key; the start goes on with the chain off, and neither the log nor
// the notice tells of it as set aside. The next start, with the store writable
// again, sets it aside.
TEST(InsertsStore, AnUnreadableWorkspaceThatCannotGoAsideStaysUnderItsKey) {
    StoreSuite suite;
    const std::string unreadable = "{not json";
    suite.defaults->set(InsertsLivePersistence::configKey, DefaultsData{{unreadable.begin(), unreadable.end()}});
    testing::KeyChangeRefusal refusal(*suite.defaults);
    // Measured before any store starts, to compare with afterwards. A key without a value gives
    // -1, so the check for more than 0 keeps two absent values from passing as unchanged.
    const long long length = refusal.storedLength(InsertsLivePersistence::configKey);
    ASSERT_GT(length, 0);
    {
        ::testing::internal::CaptureStderr();
        std::unique_ptr<InsertsStore> store;
        EXPECT_NO_THROW(store = std::make_unique<InsertsStore>(suite.defaults));
        // The capture ends before the first fatal assertion, which would otherwise return with
        // stderr still redirected.
        const std::string logged = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(store);
        EXPECT_FALSE(store->workspace.a.enabled);
        EXPECT_FALSE(store->takeChainSetAside()) << "told as set aside";
        // The log is in German: "gesichert" (saved) would claim that the value was moved, while
        // "bleibt unter" (stays under) says where it still is.
        EXPECT_EQ(logged.find("gesichert"), std::string::npos) << logged;
        EXPECT_NE(logged.find("bleibt unter insert.config,"), std::string::npos) << logged;
    }
    EXPECT_EQ(refusal.storedLength(InsertsLivePersistence::configKey), length) << "the value left its key";
    EXPECT_EQ(refusal.storedLength(InsertsStore::unreadableKey), -1);

    refusal.lift();
    // The temporary store stands for the next start. It can set the value aside now, so this time
    // the notice is due.
    EXPECT_TRUE(InsertsStore(suite.defaults).takeChainSetAside());
    EXPECT_EQ(suite.defaults->data(InsertsStore::unreadableKey)->bytes,
              std::vector<std::uint8_t>(unreadable.begin(), unreadable.end()));
    EXPECT_FALSE(suite.defaults->hasStoredValue(InsertsLivePersistence::configKey));
}

TEST(InsertsStore, SlotsThatCannotTakeTheListedChannelsAreNamed) {
    InsertsStore store;
    const auto unit = [](std::uint32_t code, const char* name, bool bypassed = false) {
        AudioEffectSlotConfig slot = gainSlot(1);
        // gainSlot always fills in component, so it can be dereferenced here. The subtype is what
        // the lookup below goes by.
        slot.component->subType = code;
        slot.name = name;
        slot.bypassed = bypassed;
        return slot;
    };
    store.restoreWorkspace(true, std::vector{unit(fourCharCode("mono"), "Amp"), unit(fourCharCode("ster"), "Delay"),
                                             unit(fourCharCode("unkn"), "Unknown"),
                                             unit(fourCharCode("mono"), "Bypassed", true)}, false);
    const std::map<std::uint32_t, std::uint32_t> installed = {{fourCharCode("mono"), 1}, {fourCharCode("ster"), 2}};
    // A unit that is not in the map gives no channel count. The store does not take this as a
    // refusal: "Unknown" is not named for one or two channels.
    store.unitChannels = [&](const AudioUnitID& id) -> std::optional<std::uint32_t> {
        const auto found = installed.find(id.subType);
        return found == installed.end() ? std::nullopt : std::optional(found->second);
    };
    using Problems = std::vector<std::pair<std::string, std::int64_t>>;
    const auto problems = [&](const std::vector<std::int64_t>& material) {
        Problems named;
        for (const auto& problem : store.channelLayoutProblems(material)) {
            EXPECT_FALSE(problem.slotID.empty());
            named.emplace_back(problem.name, problem.materialChannels);
        }
        return named;
    };
    EXPECT_EQ(problems({}), Problems{}) << "nothing listed";
    // "Delay" takes two channels and so refuses mono, while "Amp" takes one and accepts it.
    // "Bypassed" is a mono unit like "Amp" but is not named in any of these cases.
    EXPECT_EQ(problems({1}), (Problems{{"Delay", 1}}));
    EXPECT_EQ(problems({2}), (Problems{{"Amp", 2}}));
    // "Amp" fails at the first entry, 2. "Delay" accepts 2 and fails at 1, so each is named with
    // the count it refused.
    EXPECT_EQ(problems({2, 1}), (Problems{{"Amp", 2}, {"Delay", 1}})) << "each slot once, its first refusal";
    EXPECT_EQ(problems({6}), (Problems{{"Amp", 6}, {"Delay", 6}, {"Unknown", 6}})) << "only mono and stereo are hosted";

    // The listed material comes from the application.
    store.listedMaterialChannels = [] { return std::vector<std::int64_t>{2}; };
    ASSERT_EQ(store.channelLayoutProblems().size(), 1u);
    EXPECT_EQ(store.channelLayoutProblems()[0].slotID, store.config().slots[0].id);
    // With "Amp" bypassed nothing is left to refuse two channels: "Delay" takes them and "Unknown"
    // has no known count.
    store.toggleBypass(0);
    EXPECT_TRUE(store.channelLayoutProblems().empty()) << "a bypassed unit does not run";
    store.toggleBypass(0);
    store.setEnabled(false);
    EXPECT_TRUE(store.channelLayoutProblems().empty()) << "nor does a chain that is off";
    // The slots show it all the same, so that switching the chain on holds no surprise.
    ASSERT_EQ(store.slotChannelLayoutProblems().size(), 2u);
    EXPECT_EQ(store.slotChannelLayoutProblems()[0].name, "Amp");
    EXPECT_EQ(store.slotChannelLayoutProblems()[1].name, "Bypassed");
}

TEST(InsertsStore, EveryChainEditIsOneUndoStep) {
    InsertsStore store;
    RecordingHistory history;
    store.historyOwner = &history;
    store.restoreWorkspace(true, std::vector{gainSlot(1), gainSlot(2), AudioEffectSlotConfig::emptySlot(), gainSlot(3)}, false);
    // Follows the empty slot by its identity through the moves and clears; at the end it must be
    // there exactly once, neither lost nor doubled.
    const auto emptyID = store.config().slots[2].id;
    // The cases build on each other, so their order matters: "bypass all again" changes nothing
    // because the case before it did the work. A move's target is a position counted before the
    // slot is taken out. With six slots, moving 0 to 6 lands at index 5, from where the next case
    // fetches it back, and moving 2 to 3 leaves it in place.
    struct Case {
        const char* edit;
        std::function<void()> apply;
        bool recorded;
    } cases[] = {
        {"switch to its own value", [&] { store.setEnabled(true); }, false},
        {"switch", [&] { store.setEnabled(false); }, true},
        {"bypass past the end", [&] { store.toggleBypass(6); }, false},
        {"bypass", [&] { store.toggleBypass(1); }, true},
        {"move onto itself", [&] { EXPECT_FALSE(store.moveSlot(2, 3, true)); }, false},
        {"move to the end", [&] { EXPECT_TRUE(store.moveSlot(0, 6, true)); }, true},
        {"move without undo", [&] { EXPECT_TRUE(store.moveSlot(5, 0, false)); }, false},
        {"bypass all", [&] { store.bypassAll(); }, true},
        {"bypass all again", [&] { store.bypassAll(); }, false},
        {"clear", [&] { store.clearSlot(0); }, true},
        {"clear all", [&] { store.clearAllSlots(); }, true},
        {"clear all of nothing", [&] { store.clearAllSlots(); }, false},
    };
    for (const auto& test : cases) {
        const auto before = store.workspace;
        const std::size_t steps = history.steps.size();
        test.apply();
        EXPECT_EQ(history.steps.size(), steps + (test.recorded ? 1 : 0)) << test.edit;
        if (test.recorded) {
            // The step must hold the workspace from before the edit, and its flag must let an undo
            // of a chain edit keep the plugin states.
            EXPECT_EQ(history.steps.back().first, before) << test.edit;
            EXPECT_TRUE(history.steps.back().second) << test.edit;
        }
    }
    EXPECT_EQ(std::count_if(store.config().slots.begin(), store.config().slots.end(),
                            [&](const auto& slot) { return slot.id == emptyID; }),
              1);
    store.historyOwner = nullptr;
}

// A run of parameter changes to one slot is one undo step, which brings the
// slot's state from before the run back; the editors' live states of other
// slots are what the step holds for them.
TEST(InsertsStore, ParameterChangesAreOneUndoStepPerRunOfOneSlot) {
    InsertsStore store;
    RecordingHistory history;
    store.historyOwner = &history;
    store.restoreWorkspace(true, std::vector{gainSlot(1), gainSlot(2)}, false);
    const auto first = store.workspace.a.slots[0].id, second = store.workspace.a.slots[1].id;
    const auto stored = store.workspace.a.slots[0].stateData;
    const auto live = serializeAudioUnitState(AudioUnitStateDictionary{{"ports", {{"gain", 7.0}}}});
    // The editors hold newer states than the store for both slots.
    store.editorStates = [&](InsertsWorkspace& w) {
        for (auto& slot : w.a.slots) slot.stateData = live;
    };
    store.noteParameterChange(first);
    store.noteParameterChange(first);
    ASSERT_EQ(history.steps.size(), 1u) << "one step for the run";
    EXPECT_FALSE(history.steps.back().second) << "undo brings the state back";
    // The changed slot keeps its stored gain of 1, since its editor already holds the state after
    // the change. The other slot takes the live gain of 7, so that undoing this run does not set
    // it back as well.
    EXPECT_EQ(history.steps.back().first.a.slots[0].stateData, stored);
    EXPECT_EQ(history.steps.back().first.a.slots[1].stateData, live);
    store.noteParameterChange(second);
    EXPECT_EQ(history.steps.size(), 2u) << "another slot: another step";
    store.toggleBypass(0);
    store.noteParameterChange(second);
    // The bypass is step 3 and ends the run, so the same slot opens step 4.
    EXPECT_EQ(history.steps.size(), 4u) << "after another edit, a new run";
    // Applying a step records none itself: the count goes from 4 to 5 through the parameter change
    // that follows.
    store.applyHistoryWorkspace(history.steps.back().first, history.steps.back().second);
    store.noteParameterChange(second);
    EXPECT_EQ(history.steps.size(), 5u) << "after an undo, a new run";
    store.noteParameterChange("no such slot");
    store.noteParameterChange(std::nullopt);
    EXPECT_EQ(history.steps.size(), 5u);
    store.editorStates = nullptr;
    store.historyOwner = nullptr;
}

TEST(InsertsStore, UndoKeepsLaterPluginStatesAndRenewsChangedChainIDs) {
    InsertsStore store;
    RecordingHistory history;
    store.historyOwner = &history;
    store.restoreWorkspace(true, std::vector{gainSlot(1)}, false);
    store.setAdvancedEnabled(true);
    const auto aID = store.workspace.aID;
    store.createComparison();
    // Neither the restore without undo nor setAdvancedEnabled has added a step, so the front one
    // belongs to createComparison.
    ASSERT_EQ(history.steps.size(), 1u);
    // A tweak in A after the comparison was made.
    store.selectVariant(Variant::a, true);
    const auto tweaked = serializeAudioUnitState(AudioUnitStateDictionary{{"ports", {{"gain", 5.0}}}});
    store.updateStateData(tweaked, store.workspace.a.slots[0].id);
    store.noteParameterChange(store.workspace.a.slots[0].id);
    EXPECT_EQ(store.parameterRevisions.at(aID), store.postInsertsPlayerParameterRevision);

    // A copy of the step, so it does not depend on the vector, which may reallocate when further
    // steps are added.
    const auto [before, keeps] = history.steps.front();  // the comparison's step
    const auto epoch = store.configurationEpoch;
    store.applyHistoryWorkspace(before, keeps);
    EXPECT_FALSE(store.workspace.b);
    // The step was recorded with a gain of 1, yet the later 5 stays: undoing the comparison
    // removes B without losing the tweak.
    EXPECT_EQ(store.workspace.a.slots[0].stateData, tweaked);
    EXPECT_EQ(store.configurationEpoch, epoch + 1);
    // Chain A's content is unchanged, so it keeps its identity; B went away.
    EXPECT_EQ(store.workspace.aID, aID);
    EXPECT_FALSE(store.isRestoringState());

    // A preset restore is undone with the states it replaced.
    store.restoreWorkspace(true, std::vector{gainSlot(9)}, true);
    // Here the flag is false, because the preset brought its own states. The undo has to return
    // from gain 9 to the tweaked 5.
    EXPECT_FALSE(history.steps.back().second);
    store.applyHistoryWorkspace(history.steps.back().first, history.steps.back().second);
    EXPECT_EQ(store.workspace.a.slots[0].stateData, tweaked);
    store.historyOwner = nullptr;
}

TEST(InsertsStore, BlindComparisonNeedsAReadyPlayerAndHidesTheLabels) {
    InsertsStore store;
    store.setAdvancedEnabled(true);
    store.restoreWorkspace(true, std::vector{gainSlot(1)}, false);
    store.createComparison();
    // Without an isComparisonReady hook the player does not count as ready, and the call has no
    // effect.
    store.startBlindComparison();
    EXPECT_FALSE(store.isBlind);
    store.isComparisonReady = [] { return true; };
    store.startBlindComparison();
    ASSERT_TRUE(store.isBlind);
    EXPECT_NE(store.displayLabel(Variant::a), store.displayLabel(Variant::b));
    // Which of the two letters A gets is left open, so the test accepts either.
    EXPECT_TRUE(store.displayLabel(Variant::a) == "X" || store.displayLabel(Variant::a) == "Y");
    // Nothing that changes the chains happens meanwhile.
    const auto during = store.workspace;
    store.copySelectedToOther();
    store.createComparison();
    EXPECT_EQ(store.workspace, during);
    // Read from the store, since the test does not presume which side is selected during the blind
    // comparison. Ending it makes that side the deliberate choice.
    const auto heard = store.workspace.selected;
    store.endBlindComparison();
    EXPECT_FALSE(store.isBlind);
    EXPECT_EQ(store.deliberateVariant, heard);
    EXPECT_EQ(store.displayLabel(Variant::b), "B");
    // Keeping B also ends the comparison, so workspace.b is empty afterwards even though B was the
    // side chosen.
    store.keepVariant(Variant::b);
    EXPECT_FALSE(store.workspace.b);
}

}  // namespace
}  // namespace tarvello
