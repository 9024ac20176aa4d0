/*
 * Checks the editing rules of the stack store, a map from a main track to its ordered additional
 * tracks, and the coding of the routing flags. The rules keep a track from being a main track and
 * standing in a stack at once, which add, moveStack, promote and removeMainTrack respect in their
 * own ways. Refused edits leave the map as it was, and a stack that loses its last track loses its
 * key. Routing flags are strict when decoded from JSON but default to false when read from the
 * settings.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Media/Export/RecordDecoding.h"
#include "Tarvello/StackSum/StackSumRouting.h"
#include "Tarvello/StackSum/StackSumStore.h"

namespace tarvello {
namespace {

using P = StackSumStore::Path;
using Added = StackSumStore::AddResult;
using Stacks = std::map<P, std::vector<P>>;

StackSumStore storeOf(Stacks stacks) { return StackSumStore{std::move(stacks)}; }

std::vector<P> numbered(const std::string& prefix, int count) {
    std::vector<P> out;
    for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// One call of add on a given map. For results other than success the test expects the map from
// before, so a refusal may not leave half an edit behind.
struct AddCase {
    const char* name;
    Stacks before;
    std::vector<P> tracks;
    std::vector<P> targets;
    Added result;
    Stacks after;  // only read on success
};

TEST(StackSumStoreAdd, FollowsTheEditRules) {
    // Nested is judged ahead of duplicate, as the last row shows: c is already in m, but n heads a
    // stack of its own. Adding m to itself counts as success yet creates no empty stack.
    const std::vector<AddCase> cases = {
        {"no tracks", {}, {}, {"m"}, Added::noop, {}},
        {"no target", {}, {"a"}, {}, Added::noop, {}},
        {"repeats collapse", {}, {"a", "a", "b"}, {"m"}, Added::success, {{"m", {"a", "b"}}}},
        {"target into itself", {}, {"m"}, {"m"}, Added::success, {}},
        {"duplicate stops the new track too", {{"m", {"c"}}}, {"c", "d"}, {"m"}, Added::duplicate, {}},
        {"main track added elsewhere", {{"a", {"x"}}}, {"a"}, {"m"}, Added::nested, {}},
        {"one track to two targets", {}, {"t"}, {"m1", "m2"}, Added::success, {{"m1", {"t"}}, {"m2", {"t"}}}},
        {"target standing in a stack", {{"m", {"a"}}}, {"x"}, {"a"}, Added::nested, {}},
        {"targets into each other", {}, {"a", "b"}, {"a", "b"}, Added::nested, {}},
        {"nested wins over duplicate", {{"m", {"c"}}, {"n", {"z"}}}, {"c", "n"}, {"m"}, Added::nested, {}},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        StackSumStore store = storeOf(c.before);
        EXPECT_EQ(store.add(c.tracks, c.targets), c.result);
        EXPECT_EQ(store.stacks, c.result == Added::success ? c.after : c.before);
    }
}

TEST(StackSumStoreAdd, CapacityCountsOnlyNewTracksAndLosesToDuplicate) {
    StackSumStore store = storeOf({{"m", numbered("s", 30)}});
    // 30 + 3 would pass the limit of 32, so none of the three is taken; 30 + 2 just fits.
    EXPECT_EQ(store.add(numbered("n", 3), {"m"}), Added::capacityExceeded);
    EXPECT_EQ(store.stacks.at("m").size(), 30u);
    EXPECT_EQ(store.add(numbered("n", 2), {"m"}), Added::success);
    EXPECT_EQ(store.stacks.at("m").size(), 32u);

    StackSumStore full = storeOf({{"m", numbered("s", 32)}});
    // Both refusals apply here, s0 being present and n0 being the 33rd; the duplicate is the one
    // reported.
    EXPECT_EQ(full.add(std::vector<P>{"s0", "n0"}, {"m"}), Added::duplicate);
}

TEST(StackSumStoreEdits, RemoveMoveAndPromote) {
    StackSumStore store = storeOf({{"m", {"a", "b"}}});
    store.removeAdditionalTrack("zz", "m");
    EXPECT_EQ(store.stacks.at("m"), (std::vector<P>{"a", "b"}));
    store.removeAdditionalTrack("a", "m");
    store.removeAdditionalTrack("b", "m");
    // Removing the last track took the key with it, so removeStack finds nothing and returns an
    // empty list.
    EXPECT_TRUE(store.stacks.empty());
    EXPECT_TRUE(store.removeStack("m").empty());

    StackSumStore moving = storeOf({{"m", {"a"}}, {"n", {"b"}}, {"e", {}}});
    const StackSumStore before = moving;
    EXPECT_FALSE(moving.moveStack("m", "b"));  // stands in a stack
    EXPECT_FALSE(moving.moveStack("m", "e"));  // a key, even an empty one
    EXPECT_FALSE(moving.moveStack("m", "m"));
    // Here the source is at fault: q has no stack to move.
    EXPECT_FALSE(moving.moveStack("q", "r"));
    EXPECT_EQ(moving, before);
    EXPECT_TRUE(moving.moveStack("m", "r"));
    EXPECT_EQ(moving.stacks.at("r"), (std::vector<P>{"a"}));
    EXPECT_FALSE(moving.stacks.contains("m"));

    StackSumStore promoting = storeOf({{"m", {"a", "b", "c"}}, {"o", {"a"}}});
    // Track a also stands in the stack of o, so as a main track it would be in both roles.
    EXPECT_EQ(promoting.promote("a", "m"), StackSumStore::PromoteOutcome::shared);
    EXPECT_EQ(promoting.promote("x", "m"), StackSumStore::PromoteOutcome::notInStack);
    EXPECT_EQ(promoting.promote("b", "q"), StackSumStore::PromoteOutcome::notInStack);
    EXPECT_EQ(promoting.promote("b", "m"), StackSumStore::PromoteOutcome::promoted);
    // The former main track takes the first place, and the rest keep their order.
    EXPECT_EQ(promoting.stacks, (Stacks{{"b", {"m", "a", "c"}}, {"o", {"a"}}}));
}

TEST(StackSumStoreEdits, RemovingAMainTrackHandsTheStackOn) {
    StackSumStore store = storeOf({{"m", {"a", "b", "c"}}, {"o", {"a"}}});
    // Track a comes first but is still used by o, so b is the first one free to take over. Unlike
    // in promote, m does not stay in the stack.
    EXPECT_EQ(store.removeMainTrack("m"), P("b"));
    EXPECT_EQ(store.stacks, (Stacks{{"b", {"a", "c"}}, {"o", {"a"}}}));

    StackSumStore allTaken = storeOf({{"m", {"a", "n"}}, {"n", {"x"}}, {"o", {"a"}}});
    // No heir is left: a stands in another stack and n heads one. The whole stack of m goes.
    EXPECT_EQ(allTaken.removeMainTrack("m"), std::nullopt);
    EXPECT_EQ(allTaken.stacks, (Stacks{{"n", {"x"}}, {"o", {"a"}}}));

    StackSumStore single = storeOf({{"m", {"a"}}});
    // The heir is named even though it has no tracks left to head, so no entry is stored for it.
    EXPECT_EQ(single.removeMainTrack("m"), P("a"));
    EXPECT_TRUE(single.stacks.empty());
    EXPECT_EQ(single.removeMainTrack("zz"), std::nullopt);
}

TEST(StackSumRoutingCoding, RoundTripsAndNeedsBothKeys) {
    const StackSumRouting routing{true, false};
    const nlohmann::ordered_json coded = encodeStackSumRouting(routing);
    // The text is compared as a whole, so the order of the keys counts too.
    EXPECT_EQ(coded.dump(), R"({"effectsMainOnly":true,"loudnessMainOnly":false})");
    EXPECT_EQ(decodeStackSumRouting(nlohmann::json::parse(coded.dump())), routing);
    EXPECT_THROW(decodeStackSumRouting(nlohmann::json{{"effectsMainOnly", true}}), PlanDecodingError);

    // A job without a routing of its own reads the settings as they stand; missing keys read false.
    auto defaults = Defaults::suite("de.morvane.Tarvello.tests.routing." + makeUUIDString());
    EXPECT_EQ(persistedStackSumRouting(*defaults), (StackSumRouting{false, false}));
    defaults->set("routing.loudnessMainOnly", true);
    EXPECT_EQ(persistedStackSumRouting(*defaults), (StackSumRouting{false, true}));
    // The suite has a fresh UUID in its name, so runs do not see each other's values, and it has
    // to be removed here or it would stay behind.
    Defaults::removeSuite(defaults->suiteName());
}

}  // namespace
}  // namespace tarvello
