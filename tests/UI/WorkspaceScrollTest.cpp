/*
 * Tests the scroll and motion rules as plain values, without a window or event loop.
 * survivingAnchor picks the item to hold on to when a list changes; WorkspaceScrollContinuity
 * keeps the current order and anchor and returns a repair when a new order makes the anchor move
 * or vanish. The motion policy is checked separately: it rewrites a transaction, and
 * effectiveAnimation then decides what is left to play.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Tarvello/App/Workspace/ScrollAnchor.h"
#include "Tarvello/App/Workspace/WorkspaceMotionPolicy.h"
#include "Tarvello/App/Workspace/WorkspaceScrollContinuity.h"

namespace tarvello {
namespace {

using Ids = std::vector<std::string>;
using Anchor = std::optional<std::string>;

struct AnchorCase {
    const char* name;
    Anchor anchor;
    Ids oldOrder;
    Ids newOrder;
    Anchor expected;
};

TEST(ScrollAnchor, ChoosesTheNearestSurvivorFollowingFirst) {
    // An anchor present in the new order is kept, even if the old order did not have it. Otherwise
    // the search starts at its first place in the old order, goes forward to the end and then
    // backward. With a, b, X, c, d, e becoming b, e, the search passes c and d and settles on e,
    // although b stood right beside X.
    const std::vector<AnchorCase> cases = {
        {"absent anchor", std::nullopt, {"a", "X"}, {"a", "X"}, std::nullopt},
        {"anchor survives", "X", {"a", "X", "b"}, {"b", "X"}, "X"},
        {"anchor only in the new order", "X", {"a", "b"}, {"X"}, "X"},
        {"anchor in neither order", "X", {"a", "b"}, {"a"}, std::nullopt},
        {"empty new order", "X", {"a", "X", "b"}, {}, std::nullopt},
        {"empty old order", "X", {}, {"a"}, std::nullopt},
        {"empty old order, anchor kept", "X", {}, {"X"}, "X"},
        {"anchor last", "X", {"a", "b", "c", "X"}, {"a", "b"}, "b"},
        {"anchor first", "X", {"X", "a", "b"}, {"b"}, "b"},
        {"anchor first, only new items", "X", {"X", "a", "b"}, {"n"}, std::nullopt},
        {"later survivor beats nearer earlier one", "X", {"a", "b", "X", "c", "d", "e"}, {"b", "e"}, "e"},
        {"nothing after survives", "X", {"a", "b", "X", "c"}, {"a", "b"}, "b"},
        {"first occurrence is the reference", "X", {"X", "p", "X", "r"}, {"p", "r"}, "p"},
        {"repeats in the new order", "X", {"a", "X", "c"}, {"a", "a", "c", "c"}, "c"},
    };
    for (const auto& c : cases) {
        const Ids oldOrder = c.oldOrder;
        const Ids newOrder = c.newOrder;
        EXPECT_EQ(survivingAnchor(c.anchor, oldOrder, newOrder), c.expected) << c.name;
        EXPECT_EQ(oldOrder, c.oldOrder) << c.name;
        EXPECT_EQ(newOrder, c.newOrder) << c.name;
    }
}

// Both ends are included: range(1, 5) gives five ids, and a from above to gives an empty list.
std::vector<int> range(int from, int to) {
    std::vector<int> ids;
    for (int i = from; i <= to; ++i) ids.push_back(i);
    return ids;
}

TEST(WorkspaceScrollContinuity, AnchorStaysWhileItsItemIsListed) {
    WorkspaceScrollContinuity<int> list(range(1, 5));
    list.setAnchor(3);
    // An empty result means there is nothing to repair. The new order is stored all the same, as
    // the check of order() below shows.
    EXPECT_FALSE(list.setOrder({0, 1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(list.setOrder({6, 3, 5, 0}));
    EXPECT_EQ(list.anchor(), 3);
    EXPECT_EQ(list.order(), (std::vector<int>{6, 3, 5, 0}));
}

TEST(WorkspaceScrollContinuity, WithoutAnchorNothingIsRepaired) {
    WorkspaceScrollContinuity<int> list(range(1, 5));
    // Even emptying the list yields no repair when no anchor is set.
    EXPECT_FALSE(list.setOrder({}));
    EXPECT_FALSE(list.anchor());
}

TEST(WorkspaceScrollContinuity, RemovedAnchorMovesToTheNearestSurvivorAtOnce) {
    struct Case {
        const char* name;
        int anchor;
        std::vector<int> newOrder;
        std::optional<int> expected;
    };
    // Takes the ids by value, so the caller's list stays as it was.
    auto without = [](std::vector<int> ids, std::vector<int> gone) {
        std::erase_if(ids, [&](int id) { return std::ranges::find(gone, id) != gone.end(); });
        return ids;
    };
    const std::vector<Case> cases = {
        {"item 3 of 10 removed", 3, without(range(1, 10), {3}), 4},
        {"last item removed", 10, range(1, 9), 9},
        {"anchor and all after it removed", 6, range(1, 4), 4},
        {"every item removed", 5, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        WorkspaceScrollContinuity<int> list(range(1, 10));
        list.setAnchor(c.anchor);
        const auto repair = list.setOrder(c.newOrder);
        // A repair and the anchor inside it are separate optionals. When every item is removed the
        // repair is still present, and its empty anchor tells the view that nothing is left to
        // hold on to.
        ASSERT_TRUE(repair) << c.name;
        EXPECT_EQ(repair->anchor, c.expected) << c.name;
        EXPECT_FALSE(repair->animated) << c.name;
        EXPECT_EQ(list.anchor(), c.expected) << c.name;
    }
}

TEST(WorkspaceScrollContinuity, AnchorUnknownToTheOldOrderIsCleared) {
    WorkspaceScrollContinuity<int> list(range(1, 3));
    // setAnchor accepts an id that is not in the order. The mismatch surfaces at the next
    // setOrder, which has no place to search from and so clears the anchor and reports that as a
    // repair.
    list.setAnchor(42);
    const auto repair = list.setOrder({1, 2});
    ASSERT_TRUE(repair);
    EXPECT_FALSE(repair->anchor);
    EXPECT_FALSE(list.anchor());
}

TEST(WorkspaceScrollContinuity, RepairsFollowOneAnotherFromTheLatestOrder) {
    WorkspaceScrollContinuity<int> list(range(1, 5));
    list.setAnchor(2);
    ASSERT_TRUE(list.setOrder({1, 3, 4, 5}));
    EXPECT_EQ(list.anchor(), 3);
    // The user scrolls on; the next removal is judged against the new order.
    list.setAnchor(5);
    // Judged against 1, 3, 4, 5: nothing follows 5, and going back 4 is gone too, so 3 is the
    // nearest survivor.
    ASSERT_TRUE(list.setOrder({1, 3}));
    EXPECT_EQ(list.anchor(), 3);
}

TEST(WorkspaceMotionPolicy, ReduceMotionStripsEveryAnimation) {
    using Transaction = MotionTransaction<double>;
    const std::optional<double> viewAnimation = 0.22;

    // The first value is the transaction's own animation, the second its disablesAnimations flag.
    // The implicit transaction below carries no animation of its own.
    const Transaction explicitAnimation{0.3, false};
    const Transaction implicit{};

    const auto reducedExplicit = workspaceMotionPolicy(explicitAnimation, true);
    EXPECT_FALSE(reducedExplicit.animation);
    EXPECT_TRUE(reducedExplicit.disablesAnimations);
    // Dropping the transaction's animation would not be enough, since the view's own 0.22 would
    // then take its place; the disabling flag is what prevents that.
    EXPECT_FALSE(effectiveAnimation(reducedExplicit, viewAnimation));
    EXPECT_FALSE(effectiveAnimation(workspaceMotionPolicy(implicit, true), viewAnimation));

    const auto passed = workspaceMotionPolicy(explicitAnimation, false);
    EXPECT_EQ(passed.animation, 0.3);
    EXPECT_FALSE(passed.disablesAnimations);
    // The transaction's own 0.3 wins over the view's 0.22, which is used only when the transaction
    // brings none, as in the next check.
    EXPECT_EQ(effectiveAnimation(passed, viewAnimation), 0.3);
    EXPECT_EQ(effectiveAnimation(workspaceMotionPolicy(implicit, false), viewAnimation), 0.22);
}

}  // namespace
}  // namespace tarvello
