/*
 * Checks the rules for a pair of effect chains, A and an optional B: how they are normalized,
 * kept, copied, purged, stored and read back. The helpers at the top build small chains by hand,
 * and the tests compare the results by slot ids as well as names, because a copied chain has to
 * differ from its source in its ids alone. The persistence tests push a workspace through its
 * encoded bytes, and then through a defaults store where the selection is saved apart from the
 * chains.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Inserts/InsertsPersistence.h"
#include "Tarvello/Inserts/InsertsWorkspace.h"

namespace tarvello {
namespace {

// The two state bytes give the slot something to lose, so a copy that dropped the state would show
// up in a comparison.
AudioEffectSlotConfig unitSlot(const std::string& name, std::uint32_t maker = 0x41424344, const std::string& makerName = "") {
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{0x61756678, 0x31323334, maker};
    slot.name = name;
    slot.manufacturerName = makerName;
    slot.stateData = std::vector<std::uint8_t>{1, 2};
    return slot;
}

// Pads a short list with empty slots up to six, the length normalization settles on. A longer list
// is left as it is.
InsertsConfig sixSlots(std::vector<AudioEffectSlotConfig> leading) {
    InsertsConfig chain{true, std::move(leading)};
    while (chain.slots.size() < 6) chain.slots.push_back(AudioEffectSlotConfig::emptySlot());
    return chain;
}

// B is the selected chain here, so code that simply took A would give the wrong name.
InsertsWorkspace comparison() {
    InsertsWorkspace w;
    w.a = sixSlots({unitSlot("EQ")});
    w.b = sixSlots({unitSlot("Comp")});
    w.selected = InsertsVariant::b;
    w.aID = makeUUIDString();
    w.bID = makeUUIDString();
    return w;
}

TEST(InsertsWorkspaceRules, Normalization) {
    InsertsWorkspace w;
    // Four slots with an empty one in the middle: normalizing adds two at the end and must not
    // close the gap.
    w.a = InsertsConfig{true, {unitSlot("EQ"), unitSlot("Comp"), AudioEffectSlotConfig::emptySlot(), unitSlot("X")}};
    w.selected = InsertsVariant::b;
    // Both chains share one id on purpose. A keeps it and B has to get another.
    w.aID = w.bID = makeUUIDString();
    auto n = w.normalized();
    EXPECT_EQ(n.selected, InsertsVariant::a) << "no B";
    EXPECT_EQ(n.a.slots.size(), 6u);
    EXPECT_EQ(n.aID, w.aID);
    EXPECT_NE(n.bID, w.aID);
    EXPECT_EQ(n.normalized(), n) << "normalizing again changes nothing";

    // B an exact copy of A, and eight slots long: B renumbered and cut.
    w.b = w.a;
    // With these four, B has eight slots: the copies of A at 0 to 3, then "7", "8", "9" and "10".
    // Cutting to six drops the last two, which leaves "8" at index 5.
    w.b->slots.push_back(unitSlot("7"));
    w.b->slots.push_back(unitSlot("8"));
    w.b->slots.push_back(unitSlot("9"));
    w.b->slots.push_back(unitSlot("10"));
    n = w.normalized();
    ASSERT_TRUE(n.b);
    EXPECT_EQ(n.b->slots.size(), 6u);
    // Index 2 is the empty slot, so empty slots are renumbered in the copy too.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(n.a.slots[i].id, w.a.slots[i].id);
        EXPECT_NE(n.b->slots[i].id, w.a.slots[i].id);
        EXPECT_EQ(n.b->slots[i].name, w.a.slots[i].name);
    }
    EXPECT_EQ(n.b->slots[5].name, "8");
}

TEST(InsertsWorkspaceRules, KeepCopyAndPurge) {
    const auto w = comparison();
    // The kept chain moves into A together with its id, and the vacated B side gets a new id.
    const auto keptB = w.keepOnly(InsertsVariant::b);
    EXPECT_EQ(keptB.a, *w.b);
    EXPECT_EQ(keptB.aID, w.bID);
    EXPECT_NE(keptB.bID, w.bID);
    EXPECT_FALSE(keptB.b);
    EXPECT_EQ(keptB.selected, InsertsVariant::a);
    EXPECT_EQ(keptB.keepOnly(InsertsVariant::b), keptB) << "keeping B without B changes nothing";

    auto aSelected = w;
    aSelected.selected = InsertsVariant::a;
    const auto copied = aSelected.copySelectedToOther();
    EXPECT_EQ(copied.a, w.a);
    EXPECT_EQ(copied.aID, w.aID);
    EXPECT_NE(copied.bID, w.bID);
    ASSERT_TRUE(copied.b);
    EXPECT_EQ(copied.b->slots[0].name, "EQ");
    EXPECT_EQ(copied.b->slots[0].stateData, w.a.slots[0].stateData);
    EXPECT_NE(copied.b->slots[0].id, w.a.slots[0].id);

    // The same foreign unit in both chains is named once; a nameless slot by its maker; own units stay.
    InsertsWorkspace mixed = w;
    // A now holds EQ, Comp, a nameless unit, Delay and two empty slots, while B holds Comp. Going
    // through B first gives Comp, then A adds EQ and Maker. The second Comp is skipped, and Delay
    // stays because of its maker.
    mixed.a.slots[1] = unitSlot("Comp");
    mixed.a.slots[2] = unitSlot("", 0x41424344, "Maker");
    mixed.a.slots[3] = unitSlot("Delay", InsertsWorkspace::systemManufacturer);
    const auto [purged, names] = mixed.purgeNonAppleUnits();
    EXPECT_EQ(names, (std::vector<std::string>{"Comp", "EQ", "Maker"})) << "the selected chain B first";
    EXPECT_FALSE(purged.a.slots[1].component);
    // The emptied slot takes a new id, while the chain around it keeps its own.
    EXPECT_NE(purged.a.slots[1].id, mixed.a.slots[1].id);
    EXPECT_TRUE(purged.a.slots[3].component);
    EXPECT_EQ(purged.aID, mixed.aID);
    InsertsWorkspace own;
    own.a = sixSlots({unitSlot("Delay", InsertsWorkspace::systemManufacturer)});
    const auto untouched = own.purgeNonAppleUnits();
    EXPECT_TRUE(untouched.second.empty());
    EXPECT_EQ(untouched.first, own);
}

TEST(InsertsPersistedWorkspace, EnvelopesRoundTrip) {
    auto single = comparison();
    single.b.reset();
    single.selected = InsertsVariant::a;
    auto envelope = InsertsWorkspaceEnvelope::of(single);
    EXPECT_FALSE(envelope.comparison);
    EXPECT_EQ(envelope.singleID, single.aID);
    auto back = workspaceFromEnvelope(InsertsWorkspaceEnvelope::decode(envelope.encoded()));
    EXPECT_EQ(back.a, single.a);
    EXPECT_EQ(back.aID, single.aID);

    const auto w = comparison();
    const std::string revision = makeUUIDString();
    envelope = InsertsWorkspaceEnvelope::of(w, revision);
    const auto bytes = envelope.encoded();
    const auto text = nlohmann::json::parse(bytes.begin(), bytes.end());
    EXPECT_EQ(text["comparison"]["selected"], "b");
    EXPECT_EQ(text["slots"][0]["name"], "Comp") << "the chain in use stands inline";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).rfind("{\"comparison\":{\"aID\"", 0), 0u) << "sorted and compact";
    back = workspaceFromEnvelope(InsertsWorkspaceEnvelope::decode(bytes));
    EXPECT_EQ(back, w);

    // A bare chain is an envelope; a comparison without "bID" is not.
    const std::string bare = R"({"enabled": false, "slots": []})";
    EXPECT_EQ(workspaceFromEnvelope(InsertsWorkspaceEnvelope::decode({bare.begin(), bare.end()})).a.slots.size(), 6u);
    const std::string broken =
        R"({"enabled": true, "comparison": {"other": {}, "selected": "a", "aID": "7A1E5E1C-0D5B-4E55-9C54-6E3C3F7B7A11"}})";
    EXPECT_ANY_THROW(InsertsWorkspaceEnvelope::decode({broken.begin(), broken.end()}));
}

TEST(InsertsPersistedWorkspace, RenderTimeReadAppliesOnlyItsOwnSelection) {
    // The random suffix gives each run its own store, so values left by another run cannot be read
    // here.
    auto defaults = Defaults::suite("de.morvane.Tarvello.tests.inserts." + makeUUIDString());
    // Nothing stored: the one default chain, with the same slot ids on every read.
    EXPECT_EQ(InsertsLivePersistence::persistedActive(*defaults), InsertsConfig::defaultChain());
    EXPECT_FALSE(InsertsConfig::defaultChain().enabled);
    EXPECT_EQ(InsertsConfig::defaultChain().slots.size(), 6u);

    auto w = comparison();
    w.selected = InsertsVariant::a;
    const std::string revision = makeUUIDString();
    defaults->set(InsertsLivePersistence::configKey, DefaultsData{InsertsWorkspaceEnvelope::of(w, revision).encoded()});
    EXPECT_EQ(InsertsLivePersistence::persistedActive(*defaults).slots[0].name, "EQ");
    // Two reads agree, ids included, so the ids come from the stored bytes and are not made anew
    // while decoding.
    EXPECT_EQ(InsertsLivePersistence::persistedActive(*defaults), InsertsLivePersistence::persistedActive(*defaults));
    // The selection is stored beside the envelope with the revision it belongs to. It overrides
    // the envelope's own choice of A while the two revisions match.
    InsertsLivePersistence::saveSelection(InsertsVariant::b, revision, *defaults);
    EXPECT_EQ(InsertsLivePersistence::persistedActive(*defaults).slots[0].name, "Comp");
    // The revision differs from the envelope's, so the read falls back to the selection inside the
    // envelope, which is A.
    InsertsLivePersistence::saveSelection(InsertsVariant::b, makeUUIDString(), *defaults);
    EXPECT_EQ(InsertsLivePersistence::persistedActive(*defaults).slots[0].name, "EQ") << "a dead selection";

    const std::string junk = "not json";
    defaults->set(InsertsLivePersistence::configKey, DefaultsData{{junk.begin(), junk.end()}});
    EXPECT_EQ(InsertsLivePersistence::persistedActive(*defaults), InsertsConfig::defaultChain());
    EXPECT_TRUE(defaults->data(InsertsLivePersistence::configKey)) << "the bytes stay";
    Defaults::removeSuite(defaults->suiteName());
}

}  // namespace
}  // namespace tarvello
