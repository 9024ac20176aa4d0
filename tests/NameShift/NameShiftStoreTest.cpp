// The renaming store: what it reads back at start, what it writes, its
// profiles, and the activation snapshot it publishes.
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/NameShift/NameShiftActivation.h"
#include "Tarvello/NameShift/NameShiftStore.h"
#include "support/KeyChangeRefusal.h"
#include "support/NameShiftFixtures.h"

namespace tarvello {
namespace {

using Snapshot = NameShiftActivation::Snapshot;

// gtest builds a new fixture object for each test, so each test works in its own settings suite
// with a fresh UUID in its name, and stored values cannot pass from one test to the next. Stores
// made within one test share that suite, which is how a second makeStore() stands in for a
// restart.
class NameShiftStoreTest : public ::testing::Test {
protected:
    // The activation snapshot belongs to the process and not to the fixture, so it would reach the
    // next test if it were not cleared here. The stores a test body made as locals are already
    // gone at this point.
    void TearDown() override {
        NameShiftActivation::publish(std::nullopt);
        Defaults::removeSuite(defaults->suiteName());
    }
    // The callback takes a piece of work and drops it, so nothing handed to it ever runs in these
    // tests.
    std::unique_ptr<NameShiftStore> makeStore(bool publishes = true) {
        return std::make_unique<NameShiftStore>(defaults, publishes, [](std::function<void()>) {});
    }
    // Goes past the store and puts raw bytes under the key, so a test can plant text that the
    // store would not write itself.
    void storeText(std::string_view key, const std::string& text) {
        defaults->set(key, DefaultsData{{text.begin(), text.end()}});
    }
    // Reads both forms in use here, bytes for the JSON values and plain strings for the scope and
    // the selection. A missing value and one of another type come back as marker texts, so a
    // failed expectation shows which of the two it met.
    std::string stored(std::string_view key) const {
        const auto value = defaults->storedObject(key);
        if (!value) return "<none>";
        if (const auto* data = value->get<DefaultsData>()) return std::string(data->bytes.begin(), data->bytes.end());
        if (const auto* text = value->get<std::string>()) return *text;
        return "<other>";
    }
    std::shared_ptr<Defaults> defaults = Defaults::suite("de.morvane.Tarvello.tests.nameShift." + makeUUIDString());
};

NameShiftRules suffixRules(const std::string& suffix) {
    return testing::editRules([&](auto& r) { r.suffix = suffix; });
}

TEST_F(NameShiftStoreTest, AFirstStartHasTheDefaultsAndWritesNothing) {
    // A snapshot left from earlier is planted first; the check of current() below then proves that
    // building a publishing store clears it.
    NameShiftActivation::publish(Snapshot{suffixRules("_old"), true});
    auto store = makeStore();
    EXPECT_FALSE(store->isEnabled());
    EXPECT_EQ(store->rules(), NameShiftRules{});
    EXPECT_EQ(store->scope(), NameShiftScope::outputs);
    EXPECT_TRUE(store->profiles().empty());
    EXPECT_FALSE(store->selectedProfileID());
    EXPECT_EQ(store->existingFiles().options(), NameShiftExistingOptions{});
    EXPECT_FALSE(NameShiftActivation::current());
    EXPECT_FALSE(store->canReset());
    // Falling back to a default must not store that default, so all five keys stay absent.
    for (auto key : {NameShiftStore::rulesKey, NameShiftStore::scopeKey, NameShiftStore::profilesKey,
                     NameShiftStore::selectedProfileKey, NameShiftStore::existingOptionsKey})
        EXPECT_EQ(stored(key), "<none>") << key;
}

TEST_F(NameShiftStoreTest, ProfilesAndSettingsSurviveARestart) {
    {
        // The inner block destroys this store before the second one reads. The profile is saved
        // with "_v2" and the rules then move on to "_v3", so after the restart the selected
        // profile has to show as modified.
        auto store = makeStore();
        store->setRules(suffixRules("_v2"));
        store->setScope(NameShiftScope::existingFiles);
        store->existingFiles().setOptions({true, true, false});
        const auto profile = store->saveProfile("Deliveries");
        ASSERT_TRUE(profile);
        store->setRules(suffixRules("_v3"));
        // Switched on just before the store goes, so that finding it off after the restart means
        // something.
        store->setEnabled(true);
    }
    // Another process reading the settings file sees the values as JSON.
    const auto file = Defaults::storageDirectory() / (defaults->suiteName() + ".sqlite");
    // A separate sqlite3 process sees only what has reached the file, not what this process holds
    // in memory. ORDER BY makes the output fit for comparison as one string. If the tool cannot
    // run, keys stays empty and the comparison fails.
    const std::string command = "sqlite3 '" + file.string() + "' \"SELECT key FROM kv ORDER BY key\"";
    std::string keys;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) keys += buffer;
        ::pclose(pipe);
    }
    // Exactly five keys: the switch set above leaves none of its own.
    EXPECT_EQ(keys, "nameShift.existingOptions.v1\nnameShift.profiles.v1\nnameShift.rules.v1\n"
                    "nameShift.scope.v1\nnameShift.selectedProfile.v1\n");
    EXPECT_EQ(stored(NameShiftStore::existingOptionsKey), R"({"files":true,"folders":true,"subfolders":false})");
    EXPECT_EQ(stored(NameShiftStore::scopeKey), "existingFiles");

    auto store = makeStore();
    EXPECT_FALSE(store->isEnabled()) << "the switch is never stored";
    EXPECT_EQ(store->rules(), suffixRules("_v3"));
    EXPECT_EQ(store->scope(), NameShiftScope::existingFiles);
    EXPECT_EQ(store->existingFiles().options(), (NameShiftExistingOptions{true, true, false}));
    ASSERT_EQ(store->profiles().size(), 1u);
    EXPECT_EQ(store->profiles()[0].name, "Deliveries");
    EXPECT_EQ(store->profiles()[0].rules, suffixRules("_v2"));
    ASSERT_TRUE(store->selectedProfile());
    EXPECT_TRUE(store->isSelectedProfileModified());
    // With the scope on existing files, the rules count as in effect and can be previewed although
    // the switch is off, while activeRules() stays empty.
    EXPECT_TRUE(store->isInEffect());
    EXPECT_EQ(store->previewRules(), suffixRules("_v3"));
    EXPECT_FALSE(store->activeRules());
}

TEST_F(NameShiftStoreTest, UnreadableValuesFallBackAndGoAsideOnce) {
    storeText(NameShiftStore::rulesKey, "{not json");
    // The one entry lacks a name, which makes the whole list unreadable.
    storeText(NameShiftStore::profilesKey, R"([{"id":"2F1A9C0E-6B7D-4C3A-9E8F-1A2B3C4D5E6F","rules":{}}])");
    // This value is well formed. It merely names a profile that cannot be found while the list is
    // unreadable, so it must stay under its key.
    defaults->set(NameShiftStore::selectedProfileKey, "2f1a9c0e-6b7d-4c3a-9e8f-1a2b3c4d5e6f");
    // Scope names are matched with their case, so this one falls back to outputs. It is not among
    // the keys told as set aside below.
    defaults->set(NameShiftStore::scopeKey, "ExistingFiles");
    // One of three fields is not enough: the object counts as unreadable as a whole and its full
    // text goes aside.
    storeText(NameShiftStore::existingOptionsKey, R"({"files":true})");
    auto store = makeStore();
    EXPECT_EQ(store->rules(), NameShiftRules{});
    EXPECT_TRUE(store->profiles().empty());
    EXPECT_FALSE(store->selectedProfileID());
    EXPECT_EQ(store->scope(), NameShiftScope::outputs);
    EXPECT_EQ(store->existingFiles().options(), NameShiftExistingOptions{});
    // Moved aside, so that the next start neither falls back nor tells of it again.
    EXPECT_EQ(stored(NameShiftStore::rulesKey), "<none>");
    EXPECT_EQ(stored(NameShiftStore::selectedProfileKey), "2f1a9c0e-6b7d-4c3a-9e8f-1a2b3c4d5e6f");
    EXPECT_EQ(stored(std::string(NameShiftStore::rulesKey) + ".unreadable"), "{not json");
    EXPECT_EQ(stored(std::string(NameShiftStore::existingOptionsKey) + ".unreadable"), R"({"files":true})");
    // The keys come in the order rules, profiles, options, and taking them empties the list, so a
    // notice built on it appears once.
    EXPECT_EQ(store->takeSetAsideKeys(),
              (std::vector<std::string>{std::string(NameShiftStore::rulesKey), std::string(NameShiftStore::profilesKey),
                                        std::string(NameShiftStore::existingOptionsKey)}));
    EXPECT_TRUE(store->takeSetAsideKeys().empty());
    EXPECT_TRUE(makeStore()->takeSetAsideKeys().empty());

    // A selection in lower case names its profile once the list reads.
    storeText(NameShiftStore::profilesKey,
              nlohmann::json::array({{{"id", "2F1A9C0E-6B7D-4C3A-9E8F-1A2B3C4D5E6F"}, {"name", "Mix"},
                                      {"rules", suffixRules("_m").toJSON()}}})
                  .dump());
    // The selection was left in place above in lower case, and the list now holds the same id in
    // upper case. Finding "Mix" shows that the ids are matched ignoring case.
    auto again = makeStore();
    ASSERT_TRUE(again->selectedProfile());
    EXPECT_EQ(again->selectedProfile()->name, "Mix");
}

// An unreadable value the settings store will not move aside stays whole under
// its key, and neither the log nor the notice tells of it as set aside.
TEST_F(NameShiftStoreTest, AnUnreadableValueThatCannotGoAsideStaysAndIsNotToldAsSetAside) {
    storeText(NameShiftStore::rulesKey, "{not json");
    // While this object is in force the move to the ".unreadable" key fails, so the store has to
    // cope with a value it can neither read nor put away.
    testing::KeyChangeRefusal refusal(*defaults);
    ::testing::internal::CaptureStderr();
    // Reading and logging both happen in the constructor, so the capture of stderr has to surround
    // just this line.
    auto store = makeStore();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store->rules(), NameShiftRules{});
    EXPECT_EQ(stored(NameShiftStore::rulesKey), "{not json");
    EXPECT_EQ(stored(std::string(NameShiftStore::rulesKey) + ".unreadable"), "<none>");
    EXPECT_TRUE(store->takeSetAsideKeys().empty());
    EXPECT_EQ(logged.find("beiseitegelegt unter"), std::string::npos) << logged;
    EXPECT_NE(logged.find("bleibt unter " + std::string(NameShiftStore::rulesKey)), std::string::npos) << logged;

    // The next start, with the store writable again, sets it aside.
    refusal.lift();
    EXPECT_EQ(makeStore()->takeSetAsideKeys(), std::vector<std::string>{std::string(NameShiftStore::rulesKey)});
    EXPECT_EQ(stored(std::string(NameShiftStore::rulesKey) + ".unreadable"), "{not json");
}

// A value nested far deeper than any the store writes is refused before it is
// parsed; copying or comparing it would overflow the stack.
TEST_F(NameShiftStoreTest, DeeplyNestedValuesAreSetAsideWithoutReadingThem) {
    // 120000 characters of well-formed JSON whose only trouble is a depth of 60000 levels.
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    // For the rules the depth sits below a field of an ordinary object, so looking at the
    // outermost value alone would not find it.
    const std::string deepInRules = R"({"remove":)" + deep + "}";
    for (auto key : {NameShiftStore::rulesKey, NameShiftStore::profilesKey, NameShiftStore::existingOptionsKey})
        storeText(key, key == NameShiftStore::rulesKey ? deepInRules : deep);
    auto store = makeStore();
    EXPECT_EQ(store->rules(), NameShiftRules{});
    EXPECT_TRUE(store->profiles().empty());
    EXPECT_EQ(store->takeSetAsideKeys().size(), 3u);
    EXPECT_EQ(stored(std::string(NameShiftStore::rulesKey) + ".unreadable"), deepInRules);
    // The reset of all preferences reaches the same store and works.
    store->resetRulesAndSelection();
    EXPECT_EQ(store->rules(), NameShiftRules{});
}

// A value larger than the settings store reads goes aside undecoded, and the
// renaming window's reset removes what went aside.
TEST_F(NameShiftStoreTest, AnOversizedValueIsSetAsideUnreadAndTheResetRemovesIt) {
    // A readable value beside the unreadable one: trouble with the profiles must not cost the
    // rules.
    const std::string rulesText = suffixRules("_kept").toJSON().dump();
    storeText(NameShiftStore::rulesKey, rulesText);
    std::string huge = "[\"";
    huge.append(Defaults::storedValueSizeLimit / 2, 'x');
    huge += "\"]";
    storeText(NameShiftStore::profilesKey, huge);
    auto store = makeStore();
    EXPECT_TRUE(store->profiles().empty());
    EXPECT_EQ(store->rules(), suffixRules("_kept"));
    EXPECT_EQ(store->takeSetAsideKeys(), std::vector<std::string>{std::string(NameShiftStore::profilesKey)});
    const std::string aside = std::string(NameShiftStore::profilesKey) + ".unreadable";
    // These checks ask only whether a value is present, since stored() would have to fetch the
    // value itself.
    EXPECT_FALSE(defaults->hasStoredValue(NameShiftStore::profilesKey));
    EXPECT_TRUE(defaults->hasStoredValue(aside));
    EXPECT_TRUE(makeStore()->takeSetAsideKeys().empty());
    // The copy set aside outlives a restart, and it takes this explicit reset to remove it.
    store->reset();
    EXPECT_FALSE(defaults->hasStoredValue(aside));
}

TEST_F(NameShiftStoreTest, ProfileNamesAreUniqueIgnoringCase) {
    auto store = makeStore();
    // Names are trimmed before they are compared. "Deliveries" then becomes "Deliveries 2", and
    // "deliveries" clashes with both ignoring case, so it gets 3 and keeps its own spelling.
    EXPECT_EQ(store->saveProfile("  Deliveries ")->name, "Deliveries");
    EXPECT_EQ(store->saveProfile("Deliveries")->name, "Deliveries 2");
    EXPECT_EQ(store->saveProfile("deliveries")->name, "deliveries 3");
    const auto selected = store->selectedProfileID();
    // A name of nothing but white space is refused, and the selection does not move.
    EXPECT_FALSE(store->saveProfile(" \n\t "));
    EXPECT_EQ(store->selectedProfileID(), selected);

    const auto mix = store->saveProfile("Mix");
    store->saveProfile("Stems");
    // A profile does not clash with its own old name, so a change of case alone gets no number.
    // Index 3 is this profile, after the three named for deliveries.
    store->renameProfile(mix->id, "MIX");
    EXPECT_EQ(store->profiles()[3].name, "MIX");
    store->renameProfile(mix->id, "Stems");
    EXPECT_EQ(store->profiles()[3].name, "Stems 2");
    // Asking for a name stores nothing. The profile saved next spells its accent as a separate
    // combining mark, yet it clashes with the single-character capital form, so the comparison
    // covers both spellings of an accented letter as well as case.
    EXPECT_EQ(store->uniqueProfileName("Caf\u00e9"), "Caf\u00e9");
    store->saveProfile("Cafe\u0301");
    EXPECT_EQ(store->uniqueProfileName("CAF\u00c9"), "CAF\u00c9 2");
}

TEST_F(NameShiftStoreTest, ApplyUpdateDeleteAndReset) {
    auto store = makeStore();
    int changes = 0;
    store->setObserver([&] { ++changes; });
    store->setRules(suffixRules("_a"));
    const auto a = store->saveProfile("A");
    store->setRules(suffixRules("_b"));
    const auto b = store->saveProfile("B");
    // Saving also selects the new profile, whose rules equal the current ones at that moment.
    EXPECT_FALSE(store->isSelectedProfileModified());

    store->applyProfile(a->id);
    EXPECT_EQ(store->rules(), suffixRules("_a"));
    EXPECT_EQ(stored(NameShiftStore::selectedProfileKey), a->id);
    store->setRules(suffixRules("_c"));
    EXPECT_TRUE(store->isSelectedProfileModified());
    // Writes the current rules back into the selected profile, which keeps its place in the list.
    store->updateSelectedProfile();
    EXPECT_FALSE(store->isSelectedProfileModified());
    EXPECT_EQ(store->profiles()[0].rules, suffixRules("_c"));

    // Deleting a profile that is not selected leaves the selection alone. Deleting the selected
    // one clears it and removes its key, but the rules in use stay as they were.
    store->deleteProfile(b->id);
    EXPECT_EQ(store->selectedProfileID(), a->id);
    store->deleteProfile(a->id);
    EXPECT_FALSE(store->selectedProfileID());
    EXPECT_EQ(stored(NameShiftStore::selectedProfileKey), "<none>");
    EXPECT_EQ(store->rules(), suffixRules("_c"));
    // An emptied list is stored as an empty array; its key is not removed.
    EXPECT_EQ(stored(NameShiftStore::profilesKey), "[]");

    // Equal rules write nothing and tell nobody.
    const int before = changes;
    // The key is removed behind the store's back while its rules in memory are still "_c". If
    // setRules wrote equal rules, the key would come back.
    defaults->remove(NameShiftStore::rulesKey);
    store->setRules(suffixRules("_c"));
    EXPECT_EQ(changes, before);
    EXPECT_EQ(stored(NameShiftStore::rulesKey), "<none>");

    store->saveProfile("Kept");
    store->setScope(NameShiftScope::outputsAndSources);
    store->setEnabled(true);
    // Resetting restores the rules and turns the switch off but keeps the scope and the profiles,
    // so canReset() turns false even though neither of those is at its default.
    store->reset();
    EXPECT_EQ(store->rules(), NameShiftRules{});
    EXPECT_FALSE(store->isEnabled());
    EXPECT_EQ(store->scope(), NameShiftScope::outputsAndSources);
    EXPECT_EQ(store->profiles().size(), 1u);
    EXPECT_FALSE(store->canReset());
}

TEST_F(NameShiftStoreTest, TheSnapshotFollowsSwitchScopeAndRules) {
    auto store = makeStore();
    struct Case {
        bool enabled;
        NameShiftScope scope;
        std::optional<Snapshot> snapshot;
    };
    const auto rules = suffixRules("_x");
    store->setRules(rules);
    // All cases run on one store, so each starts from the state the last one left. The snapshot's
    // second field is true only when sources are in scope, and the existing-files scope publishes
    // nothing even with the switch on.
    for (const Case& c : {Case{false, NameShiftScope::outputs, std::nullopt},
                          Case{true, NameShiftScope::outputs, Snapshot{rules, false}},
                          Case{true, NameShiftScope::outputsAndSources, Snapshot{rules, true}},
                          Case{true, NameShiftScope::existingFiles, std::nullopt},
                          Case{false, NameShiftScope::outputsAndSources, std::nullopt}}) {
        store->setScope(c.scope);
        store->setEnabled(c.enabled);
        EXPECT_EQ(NameShiftActivation::current(), c.snapshot) << rawValue(c.scope) << " " << c.enabled;
    }
    // Setting the switch to what it is publishes again.
    store->setScope(NameShiftScope::outputs);
    store->setEnabled(true);
    // Wiped from outside, so only a fresh publish by the repeated setEnabled(true) can bring the
    // snapshot back.
    NameShiftActivation::publish(std::nullopt);
    store->setEnabled(true);
    EXPECT_EQ(NameShiftActivation::current(), (Snapshot{rules, false}));

    // A store made not to publish leaves the snapshot alone when it is built, switched on and
    // given other rules.
    auto quiet = makeStore(false);
    quiet->setEnabled(true);
    quiet->setRules(suffixRules("_other"));
    EXPECT_EQ(NameShiftActivation::current(), (Snapshot{rules, false}));
}

}  // namespace
}  // namespace tarvello
