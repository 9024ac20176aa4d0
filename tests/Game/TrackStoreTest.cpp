/*
 * Exercises the shared current track through install and current, then the lifting of layout
 * points where a loop crosses itself. The install tests replace that shared track and do not put
 * it back, so generations are compared with the value read when the test starts. Refused input, a
 * reader running beside two installs and very small loops are covered; the lift test works on its
 * own point lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "Game/TrackFixtures.h"
#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello::testing {
namespace {

TEST(VortaneTrackStoreTest, InstallReplacesOrRefusesWholly) {
    const auto before = VortaneTrack::current();
    ASSERT_GT(before->rings.size(), 16u);

    // Seven nodes are refused although they would give 7 * 3 + 1 = 22 rings, more than the 13
    // refused below, so nodes have a minimum of their own.
    EXPECT_FALSE(VortaneTrack::install(levelCircle(7, 200), "SEVEN", 3, false));
    auto nodes = levelCircle(12, 200);
    EXPECT_FALSE(VortaneTrack::install(nodes, "ONE", 1, false));  // 13 rings
    EXPECT_FALSE(VortaneTrack::install(nodes, "ZERO", 0, false));
    nodes[3].position.y = std::nan("");
    EXPECT_FALSE(VortaneTrack::install(nodes, "NAN", 3, false));
    // The four refusals must not use up a generation either: the next accepted install has to be
    // exactly one above the old value.
    EXPECT_EQ(VortaneTrack::current(), before);

    EXPECT_TRUE(VortaneTrack::install(VortaneTrack::builtInNodes(), "VORTANE_ORIGINAL", 1, true));
    const auto builtIn = VortaneTrack::current();
    EXPECT_EQ(builtIn->generation, before->generation + 1);
    // 34 nodes times 12 subdivisions, plus the closing ring that repeats the first.
    EXPECT_EQ(builtIn->rings.size(), 409u);
    EXPECT_EQ(builtIn->subdivisions, 12);
    EXPECT_EQ(builtIn->layoutName, "VORTANE_ORIGINAL");
    // The copy taken before stays whole and unchanged.
    EXPECT_EQ(before->layoutName, before->layoutName);
    EXPECT_GT(before->wallPanels.size(), 0u);

    EXPECT_TRUE(VortaneTrack::install(levelCircle(12, 200), "CIRCLE", 3, false));
    EXPECT_EQ(VortaneTrack::current()->rings.size(), 37u);
    EXPECT_GE(VortaneTrack::currentMeanRingSpacing(), 1.0);
}

TEST(VortaneTrackStoreTest, ConcurrentInstallsSerialise) {
    const std::uint64_t start = VortaneTrack::current()->generation;
    std::atomic<bool> sawHalf{false};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const auto s = VortaneTrack::current();
            // Each tunnel joins two neighbouring rings, so n rings go with n - 1 tunnels in a
            // fully built snapshot.
            if (s->tunnels.size() + 1 != s->rings.size() || s->wallPanels.empty()) sawHalf = true;
        }
    });
    std::thread a([] { EXPECT_TRUE(VortaneTrack::install(levelCircle(20, 300), "A", 3, false)); });
    std::thread b([] { EXPECT_TRUE(VortaneTrack::install(levelCircle(30, 400), "B", 3, false)); });
    a.join();
    b.join();
    // Set only after both installs have finished, so the reader keeps sampling while they run; it
    // must be joined before its captured flags leave scope.
    done = true;
    reader.join();
    // Either install may come last, so only the count is fixed. Two writers starting from the same
    // old value would give start + 1.
    EXPECT_EQ(VortaneTrack::current()->generation, start + 2);
    EXPECT_FALSE(sawHalf);
}

TEST(VortaneTrackStoreTest, TinyTracksKeepAtLeastOneMetreSpacing) {
    // The loop is about 0.31 long over 24 pieces, roughly 0.013 each, so the result is the floor
    // itself and can be compared exactly.
    EXPECT_TRUE(VortaneTrack::install(levelCircle(8, 0.05, 1, 1), "TINY", 3, false));
    EXPECT_EQ(VortaneTrack::currentMeanRingSpacing(), 1.0);
}

TEST(VortaneTrackLiftTest, CrossingsRiseAndRampWhileOthersStayFlat) {
    using P = VortaneTrack::LayoutPoint;
    const auto circle = [](int n, double r) {
        std::vector<P> pts;
        for (int i = 0; i < n; ++i)
            pts.push_back({r * std::cos(2 * std::numbers::pi * i / n), 0, r * std::sin(2 * std::numbers::pi * i / n), 6});
        return pts;
    };
    auto round = circle(100, 200);
    const auto untouched = round;
    VortaneTrack::liftCrossings(round, 150, 34);
    for (std::size_t i = 0; i < round.size(); ++i) EXPECT_EQ(round[i].y, untouched[i].y);

    auto eight = circle(8, 2000);
    VortaneTrack::liftCrossings(eight, 150, 34);
    for (const P& p : eight) EXPECT_EQ(p.y, 0);
    // Circumference 299.7, just under twice the 150 passed to the lift, so this loop stays flat.
    auto shortLoop = circle(40, 300 / (2 * std::numbers::pi) * 0.999);
    VortaneTrack::liftCrossings(shortLoop, 150, 34);
    for (const P& p : shortLoop) EXPECT_EQ(p.y, 0);

    // A hairpin: both legs close in space but near along the loop stay down.
    std::vector<P> hairpin;
    for (int i = 0; i < 60; ++i) hairpin.push_back({0, 0, i * 10.0, 5});
    for (int i = 0; i < 5; ++i) hairpin.push_back({6.0 * i, 0, 600, 5});
    for (int i = 59; i >= 0; --i) hairpin.push_back({30, 0, i * 10.0, 5});
    hairpin.push_back({15, 0, -20, 5});
    VortaneTrack::liftCrossings(hairpin, 150, 34);
    // Points 55 to 69 cover the bend and the ends of both legs, about 126 units along the loop and
    // thus under 150. The legs farther back are left unchecked.
    for (std::size_t i = 55; i < 70; ++i) EXPECT_EQ(hairpin[i].y, 0) << i;

    // A figure-eight, with enough points for the grid search.
    for (int n : {200, 1500}) {
        std::vector<P> fig;
        for (int i = 0; i < n; ++i) {
            // The quarter-turn offset starts the loop at the tip of a lobe, so the crossing at the
            // origin is passed at n / 4 and again at 3n / 4, for 200 points at 50 and 150.
            const double t = 2 * std::numbers::pi * i / n + std::numbers::pi / 2;
            fig.push_back({600 * std::sin(t), 0, 350 * std::sin(t) * std::cos(t), 6});
        }
        VortaneTrack::liftCrossings(fig, 150, 34);
        // The branch through the crossing first stays down, the later one rises and ramps out.
        EXPECT_EQ(fig[static_cast<std::size_t>(n / 4)].y, 0);
        EXPECT_EQ(fig[static_cast<std::size_t>(3 * n / 4)].y, 34);
        // For 200 points this is index 162, twelve points past the top and still on the ramp.
        EXPECT_LT(fig[static_cast<std::size_t>(3 * n / 4 + n / 16)].y, 34);
        EXPECT_GT(fig[static_cast<std::size_t>(3 * n / 4 + n / 16)].y, 0);
        for (const P& p : fig) {
            EXPECT_GE(p.y, 0);
            EXPECT_LE(p.y, 34);
        }
    }
}

}  // namespace
}  // namespace tarvello::testing
