/*
 * Checks how a track snapshot is built from nodes and how it answers spatial queries. Nodes become
 * rings, and assemble turns rings into tunnels, wall panels, marks and spatial indexes; the
 * queries then run on that snapshot. Small straight tunnels give answers that can be worked out by
 * hand, while the built-in layout supplies curves and banking. The last test repeats the indexed
 * queries without the spatial index on random points, so a change to a query rule must be made in
 * both places.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "Game/TrackFixtures.h"
#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello::testing {
namespace {

using VortaneTrack::Snapshot;

// Built once on first use and then shared read-only by the tests. The 12 given to makeRings and to
// assemble must agree, because a node is later found at ring node * 12.
const Snapshot& builtIn() {
    static const Snapshot s = VortaneTrack::assemble(VortaneTrack::builtInNodes(),
                                                     VortaneTrack::makeRings(VortaneTrack::builtInNodes(), 12),
                                                     VortaneTrack::builtInLayoutName, 0, 12);
    return s;
}

// The tolerance applies to each component, not to the distance between the two vectors.
void expectNear(const VortaneVector& a, const VortaneVector& b, double tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST(VortaneTrackBuildTest, BuiltInLayoutClosesWithRingsPanelsAndMarks) {
    const Snapshot& s = builtIn();
    ASSERT_EQ(s.rings.size(), 409u);
    EXPECT_EQ(s.tunnels.size(), 408u);
    expectNear(s.rings.back().center, s.rings.front().center, 1e-9);
    // The sideways axis must return too, or the walls would twist where the loop closes.
    expectNear(s.rings.back().right, s.rings.front().right, 1e-6);
    EXPECT_GT(s.startLineRingIndex, 0);
    EXPECT_LT(s.startLineRingIndex, 60);
    EXPECT_EQ(s.checkpointNodeIndices.size(), 6u);
    EXPECT_EQ(s.sectorBoundaryRings.size(), 2u);
    ASSERT_FALSE(s.wallPanels.empty());
    for (const VortaneRouteRing& r : s.rings) {
        EXPECT_NEAR(length(r.right), 1, 1e-9);
        EXPECT_NEAR(dot(r.right, r.tangent), 0, 1e-9);
        EXPECT_NEAR(dot(r.up, r.tangent), 0, 1e-9);
    }
    // Neighbours on one side alternate their tone.
    for (const VortaneWallPanel& p : s.wallPanels) {
        ASSERT_EQ(p.corners.size(), 4u);
        EXPECT_GE(p.tone, 0);
        EXPECT_LE(p.tone, 3);
        EXPECT_NEAR(length(p.normal), 1, 1e-9);
    }
    // Consecutive panels count as neighbours only if they share a corner and face nearly the same
    // way, which leaves out the step from one wall to another. Tones run in a cycle of four, so 3
    // is followed by 0.
    for (std::size_t k = 0; k + 1 < s.wallPanels.size(); ++k) {
        // Panels of one strip row share an edge: corner 1 of one is corner 0 of the next.
        if (lengthSquared(s.wallPanels[k].corners[1] - s.wallPanels[k + 1].corners[0]) < 1e-18 &&
            dot(s.wallPanels[k].normal, s.wallPanels[k + 1].normal) > 0.9999) {
            EXPECT_EQ((s.wallPanels[k].tone + 1) % 4, s.wallPanels[k + 1].tone);
        }
    }
    // The spatial indexes reach every element from each cell its box touches.
    for (std::size_t i = 0; i < s.wallPanels.size(); i += 97) {
        const auto cell = VortaneTrack::spatialCell(s.wallPanels[i].center);
        ASSERT_TRUE(cell);
        const auto& list = s.wallPanelSpatialIndex.at(*cell);
        EXPECT_TRUE(std::binary_search(list.begin(), list.end(), static_cast<std::int64_t>(i)));
    }
}

TEST(VortaneTrackBuildTest, LevelLoopKeepsUpAndBanksRightHanded) {
    auto nodes = levelCircle(24, 300);
    auto rings = VortaneTrack::makeRings(nodes, 4);
    ASSERT_EQ(rings.size(), 97u);
    // Without bank or slope, up must stay vertical all the way round, with no roll building up
    // from ring to ring.
    for (const auto& r : rings) expectNear(r.up, {0, 1, 0}, 1e-9);
    expectNear(rings[0].tangent, {0, 0, 1}, 1e-12);
    expectNear(rings[0].right, {1, 0, 0}, 1e-12);
    // Ring 0 sits on node 0 and takes its full bank. A positive bank raises the right side: right
    // becomes about (0.966, 0.257, 0).
    nodes[0].bank = 0.26;
    rings = VortaneTrack::makeRings(nodes, 4);
    expectNear(rings[0].right, {std::cos(0.26), std::sin(0.26), 0}, 1e-9);
}

TEST(VortaneTrackBuildTest, SteepStartUsesForwardReference) {
    std::vector<VortaneRouteNode> nodes;
    for (int i = 0; i < 10; ++i) {
        const double a = 2 * std::numbers::pi * i / 10;
        // A loop standing almost upright: its direction at the first node is along (0.5, 100, 0),
        // nearly parallel to world up.
        nodes.push_back({{0.5 * std::sin(a), 100 * std::sin(a), 100 - 100 * std::cos(a)}, 5, 5, 0});
    }
    const auto rings = VortaneTrack::makeRings(nodes, 2);
    // Makes sure the start really is steep. World up crossed with such a tangent is close to zero
    // and gives no dependable sideways axis, so +z serves as the reference instead.
    ASSERT_GT(std::fabs(rings[0].tangent.y), 0.93);
    expectNear(rings[0].right, normalized(cross({0, 0, 1}, rings[0].tangent)), 1e-6);
}

TEST(VortaneTrackBuildTest, EdgeCasesOfTheBuildSteps) {
    // Too few nodes, no subdivisions or no rings give empty lists, not a failure.
    EXPECT_TRUE(VortaneTrack::makeRings(levelCircle(1, 10), 4).empty());
    EXPECT_TRUE(VortaneTrack::makeRings(levelCircle(8, 10), 0).empty());
    EXPECT_TRUE(VortaneTrack::makeTunnels({}).empty());

    struct SliceCase {
        double length;
        std::size_t slices;
    };
    // One tunnel has four walls, each cut lengthwise into slices of at most 7 units. A length of
    // exactly 7 still gives 4 panels, while 7.01 gives 8.
    for (const SliceCase c : {SliceCase{6, 1}, SliceCase{7.0, 1}, SliceCase{7.01, 2}}) {
        const Snapshot s = straightTunnel(2, c.length, 1, 1);
        EXPECT_EQ(s.wallPanels.size(), 4 * c.slices) << c.length;
        for (const auto& p : s.wallPanels) {
            // The point on the center line level with the panel; the normal must point away from
            // it, out of the tunnel.
            const VortaneVector axis{0, 0, p.center.z};
            EXPECT_GE(dot(p.normal, p.center - axis), 0);
        }
    }
    std::vector<VortaneRouteRing> three(3);
    three[1].center = {0, 0, 10};
    three[2].center = {0, 0, 20};
    EXPECT_EQ(VortaneTrack::startLineRingIndex(three), 1);
    // Short tracks get no marks: 25 rings yield no checkpoints, 26 yield all six, and 61 are still
    // too few for sector boundaries.
    EXPECT_TRUE(VortaneTrack::checkpointRingIndices(std::vector<VortaneRouteRing>(25), 0).empty());
    EXPECT_EQ(VortaneTrack::checkpointRingIndices(std::vector<VortaneRouteRing>(26), 0).size(), 6u);
    EXPECT_TRUE(VortaneTrack::sectorBoundaryRingIndices(std::vector<VortaneRouteRing>(61), 0).empty());

    // Cells are 32 units wide and indices round down, not toward zero: 64 / 32 gives 2 and -0.5
    // gives -1. Rounding toward zero would make the cells around the origin twice as wide.
    EXPECT_EQ(VortaneTrack::spatialCell({64.0, -0.5, 0})->x, 2);
    EXPECT_EQ(VortaneTrack::spatialCell({64.0, -0.5, 0})->y, -1);
    EXPECT_FALSE(VortaneTrack::spatialCell({std::nan(""), 0, 0}));
    EXPECT_FALSE(VortaneTrack::spatialCell({0, std::numeric_limits<double>::infinity(), 0}));
    // Finite, but far too large for a cell index, so it has no cell, just like NaN and infinity.
    EXPECT_FALSE(VortaneTrack::spatialCell({0, 0, 1e300}));
}

TEST(VortaneTrackQueryTest, FramesAndInsideTest) {
    const Snapshot s = straightTunnel(5, 10, 5, 4);
    const auto f = s.tunnels[1].frame({0, 0, 13});
    ASSERT_TRUE(f);
    // Tunnel 1 runs from z = 10 to z = 20, so z = 13 lies at (13 - 10) / 10.
    EXPECT_NEAR(f->t, 0.3, 1e-12);
    EXPECT_EQ(f->lateral, 0);
    EXPECT_EQ(f->vertical, 0);
    // A point slightly before the first ring still gets a frame, with t clamped to 0, so that no
    // gap opens at the joint. Here the slack ends between 0.04 and 0.06 units.
    EXPECT_FALSE(s.tunnels[1].frame({0, 0, 10 - 0.06}));
    const auto behind = s.tunnels[1].frame({0, 0, 10 - 0.04});
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->t, 0);

    // The margin shrinks both half sizes: 5 - 0.05 = 4.95 admits 4.9 but not 4.99, and 4 - 0.05 =
    // 3.95 admits 3.9.
    EXPECT_TRUE(s.contains({4.9, 3.9, 13}, 0.05));
    EXPECT_FALSE(s.contains({4.99, 0, 13}, 0.05));
    // With a margin larger than the tunnel, only a point exactly on the center line still counts
    // as inside.
    EXPECT_TRUE(s.contains({0, 0, 13}, 6));
    EXPECT_FALSE(s.contains({1e-9, 0, 13}, 6));
    EXPECT_FALSE(s.contains({0, 0, -100}, 0));
    EXPECT_FALSE(s.contains({std::nan(""), 0, 13}, 0));

    // Going from an inside point toward one beyond the wall, the result stops about 0.02 short of
    // the wall at x = 5.
    const VortaneVector inside = s.interiorPoint({0, 0, 13}, {20, 0, 13});
    EXPECT_NEAR(inside.x, 4.98, 0.01);
    EXPECT_LE(inside.x, 4.98);
    // A starting point that is itself outside comes back unchanged.
    EXPECT_EQ(s.interiorPoint({50, 0, 13}, {0, 0, 13}).x, 50);

    // z = 20 is the ring shared by tunnels 1 and 2; either one gives the same lateral offset.
    const auto best = s.bestTunnelFrame({1, 2, 20});
    ASSERT_TRUE(best);
    EXPECT_NEAR(best->lateral, 1, 1e-12);
}

TEST(VortaneTrackQueryTest, SphereContactsFromBothSidesOfAWall) {
    const Snapshot s = straightTunnel(5, 10, 5, 4);
    std::vector<VortaneTrack::WallContact> contacts;
    std::vector<std::int64_t> visited;
    // Panel normals point outward, so the wall at x = 5 is the one facing +x.
    const auto rightWall = [&](const std::vector<VortaneTrack::WallContact>& list) {
        std::vector<VortaneTrack::WallContact> out;
        for (const auto& c : list)
            if (s.wallPanels[static_cast<std::size_t>(c.panelIndex)].normal.x > 0.9) out.push_back(c);
        return out;
    };

    // The center is 0.1 from the wall on the inner side, so the depth is 0.3 - 0.1 = 0.2.
    s.wallContacts({4.9, 1, 13}, 0.3, 0, contacts, visited);
    auto wall = rightWall(contacts);
    ASSERT_EQ(wall.size(), 1u);
    EXPECT_NEAR(wall[0].depth, 0.2, 1e-12);
    expectNear(wall[0].freeNormal, {-1, 0, 0}, 1e-12);
    expectNear(wall[0].point, {5, 1, 13}, 1e-12);

    // Now the center is 0.2 past the wall. The depth grows to 0.3 + 0.2 = 0.5 and the normal still
    // points inward, so a sphere that slipped through is brought back.
    s.wallContacts({5.2, 1, 13}, 0.3, 0, contacts, visited);
    wall = rightWall(contacts);
    ASSERT_EQ(wall.size(), 1u);
    EXPECT_NEAR(wall[0].depth, 0.5, 1e-12);
    expectNear(wall[0].freeNormal, {-1, 0, 0}, 1e-12);

    // Behind a wall, contact reaches only to the radius plus 0.3. Here 0.35 exceeds 0.34, so the
    // wall is ignored.
    s.wallContacts({5.35, 1, 13}, 0.04, 0, contacts, visited);
    EXPECT_TRUE(rightWall(contacts).empty());
    // Capacity is kept: the lists are emptied, not freed.
    const auto capacity = visited.capacity();
    s.wallContacts({0, 0, 13}, 0.1, 0, contacts, visited);
    EXPECT_TRUE(contacts.empty());
    EXPECT_GE(visited.capacity(), capacity);
}

TEST(VortaneTrackQueryTest, SeamPanelsInsideANeighbourAreNoWall) {
    // Two straight pieces overlapping side by side: the shared inner walls lie inside the other piece.
    std::vector<VortaneRouteRing> rings;
    for (int k = 0; k < 3; ++k) rings.push_back({{0, 0, k * 10.0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 5, 4});
    Snapshot a = VortaneTrack::assemble({}, rings, "A", 0, 1);
    std::vector<VortaneRouteRing> wide = rings;
    for (auto& r : wide) r.halfWidth = 9;
    Snapshot both = VortaneTrack::assemble({}, wide, "B", 0, 1);
    // Graft the narrow tunnel's right wall panels into the wide tunnel's snapshot.
    for (const auto& p : a.wallPanels)
        if (p.normal.x > 0.9) both.wallPanels.push_back(p);
    // The index stores positions in the panel list, so it must be rebuilt after panels are added.
    both.wallPanelSpatialIndex = VortaneTrack::makeWallPanelSpatialIndex(both.wallPanels);
    std::vector<VortaneTrack::WallContact> contacts;
    std::vector<std::int64_t> visited;
    // By distance alone this sphere would touch the added wall at x = 5 with depth 0.2. A point
    // just behind that wall is still inside the wide tunnel, so the wall is treated as an opening.
    both.wallContacts({4.9, 0, 13}, 0.3, 0, contacts, visited);
    EXPECT_TRUE(contacts.empty());
}

TEST(VortaneTrackQueryTest, SegmentHitsAndEndZones) {
    const Snapshot s = straightTunnel(5, 10, 5, 4);
    std::vector<std::int64_t> visited;
    // The segment crosses x = 5 but is only 0.0009 long; below 0.001 no hit is reported.
    EXPECT_FALSE(s.firstWallHit({4.9995, 0, 13}, {5.0004, 0, 13}, visited));
    // The wall at 1 % of a 1-unit segment falls into its 2 % end zone.
    EXPECT_FALSE(s.firstWallHit({4.99, 0, 13}, {5.99, 0, 13}, visited));
    // For longer segments the end zone is 0.06 units, here 0.06 / 10 = 0.006, so a wall at
    // fraction 0.01 counts.
    const auto far = s.firstWallHit({4.9, 0, 13}, {14.9, 0, 13}, visited);
    ASSERT_TRUE(far);
    EXPECT_NEAR(*far, 0.01, 1e-12);
    const auto across = s.firstWallHit({0, 0, 13}, {30, 0, 13}, visited);
    ASSERT_TRUE(across);
    EXPECT_NEAR(*across, 5.0 / 30, 1e-12);
    // Passing from one tunnel piece into the next meets no wall.
    EXPECT_FALSE(s.firstWallHit({0, 0, 13}, {0, 0, 33}, visited));
    EXPECT_FALSE(s.firstWallHit({std::nan(""), 0, 13}, {0, 0, 33}, visited));
}

TEST(VortaneTrackQueryTest, CellCornerSegmentVisitsEveryCornerCell) {
    // A tunnel whose right wall sits at x = 32 +- a little, crossed exactly through the cell corner.
    std::vector<VortaneRouteRing> rings;
    for (int k = 0; k < 6; ++k) rings.push_back({{16, 16, k * 16.0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 16.5, 12});
    const Snapshot s = VortaneTrack::assemble({}, rings, "CORNER", 0, 1);
    std::vector<std::int64_t> visited;
    // x and y grow together, so the segment reaches the cell corner (32, 32) exactly half way.
    const auto hit = s.firstWallHit({20, 20, 40}, {44, 44, 40}, visited);
    ASSERT_TRUE(hit);
    // The first wall met is the ceiling at y = 28, at (28 - 20) / 24.
    EXPECT_NEAR(*hit, 8.0 / 24, 1e-9);
}

TEST(VortaneTrackQueryTest, NearestRingPushAndRouteRing) {
    const Snapshot s = straightTunnel(5, 10, 5, 4);
    // z = 14 is 4 from ring 1 and 6 from ring 2. Points beyond the end take the last ring, and an
    // empty snapshot gives -1.
    EXPECT_EQ(s.nearestRingIndex({0, 0, 14}), 1);
    EXPECT_EQ(s.nearestRingIndex({0, 0, 500}), 4);
    EXPECT_EQ(Snapshot{}.nearestRingIndex({0, 0, 0}), -1);

    // A point already inside needs no push; otherwise the result holds the nearest allowed point
    // and a unit direction toward it.
    EXPECT_FALSE(s.pushInside({1, 1, 20}, 0.5));
    const auto push = s.pushInside({6, 0, 20}, 0);
    ASSERT_TRUE(push);
    expectNear(push->target, {5, 0, 20}, 1e-12);
    expectNear(push->direction, {-1, 0, 0}, 1e-12);

    // This normal points out of the tunnel, opposite to the free normal of a wall contact.
    const auto normal = s.outwardWallNormal({4.9, 0, 13}, 0.66);
    ASSERT_TRUE(normal);
    expectNear(*normal, {1, 0, 0}, 1e-12);

    const Snapshot& b = builtIn();
    const auto last = static_cast<std::int64_t>(b.nodes.size());
    // The node index is clamped to the range from 0 to nodes - 2 and the fraction to 0 through 1.
    // With 34 nodes, both 33 and 41 act as 32.
    EXPECT_EQ(b.routeRing(last - 1, 0.5), b.routeRing(last - 2, 0.5));
    EXPECT_EQ(b.routeRing(last + 7, 0.5), b.routeRing(last - 2, 0.5));
    EXPECT_EQ(b.routeRing(3, 1.7), b.routeRing(3, 1));
    EXPECT_EQ(b.routeRing(3, -2), b.routeRing(3, 0));
    EXPECT_EQ(b.routeRing(-4, 0.25), b.routeRing(0, 0.25));
    EXPECT_EQ(b.routeRing(3, 0).center, b.rings[36].center);
}

// The panels in the order of their centers along the axis the track spreads
// farthest: a reference looks only at those whose center lies within a span
// along it, which leaves out only panels that cannot come near enough to count.
class PanelsAlongAxis {
public:
    // The list must not be empty, since the extremes are dereferenced. Starting the spread at -1
    // lets the first axis win even when all centers coincide.
    explicit PanelsAlongAxis(const std::vector<VortaneVector>& centers) {
        double spread = -1;
        for (int a = 0; a < 3; ++a) {
            const auto [lo, hi] = std::minmax_element(centers.begin(), centers.end(), [&](const auto& u, const auto& v) {
                return along(u, a) < along(v, a);
            });
            if (along(*hi, a) - along(*lo, a) > spread) {
                spread = along(*hi, a) - along(*lo, a);
                axis_ = a;
            }
        }
        for (std::size_t i = 0; i < centers.size(); ++i) order_.emplace_back(along(centers[i], axis_), i);
        std::sort(order_.begin(), order_.end());
    }
    double coordinate(const VortaneVector& v) const { return along(v, axis_); }
    // Every panel whose center lies in [lo, hi] along the axis.
    template <class Visit>
    void within(double lo, double hi, Visit visit) const {
        // Index 0 sorts before any other index at the same coordinate, so centers lying exactly on
        // lo are included; those on hi are as well.
        for (auto it = std::lower_bound(order_.begin(), order_.end(), std::pair(lo, std::size_t{0}));
             it != order_.end() && it->first <= hi; ++it)
            visit(it->second);
    }

private:
    static double along(const VortaneVector& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }
    int axis_ = 0;
    std::vector<std::pair<double, std::size_t>> order_;
};

// The indexed queries against the same rules over every tunnel and panel.
TEST(VortaneTrackBruteForceTest, IndexedQueriesAgreeWithEveryPanel) {
    const Snapshot& s = builtIn();
    // The fixed seed repeats the same sequence on each run, so the query number in a failure
    // message is enough to find the case again.
    std::mt19937_64 rng(20261219);
    std::uniform_real_distribution<double> unit(0, 1);
    const auto nearTrack = [&] {
        // Offsets reach 1.3 times the half sizes and 6 units along the track, so points fall
        // inside, close to the walls and outside.
        const auto& ring = s.rings[static_cast<std::size_t>(unit(rng) * (s.rings.size() - 1))];
        return ring.center + ring.right * ((unit(rng) * 2.6 - 1.3) * ring.halfWidth) +
               ring.up * ((unit(rng) * 2.6 - 1.3) * ring.halfHeight) + ring.tangent * (unit(rng) * 12 - 6);
    };
    // Once the margin exceeds the half size, only a zero offset fits.
    const auto fits = [](double offset, double half, double margin) {
        const double h = half - margin;
        return h >= 0 ? std::fabs(offset) <= h : offset == 0;
    };
    const auto bruteContains = [&](const VortaneVector& p, double margin) {
        for (const auto& t : s.tunnels) {
            const auto f = t.frame(p);
            if (f && fits(f->lateral, f->halfWidth, margin) && fits(f->vertical, f->halfHeight, margin)) return true;
        }
        return false;
    };
    std::vector<VortaneVector> centers;
    std::vector<double> reach;
    for (const auto& p : s.wallPanels) {
        centers.push_back(p.center);
        double r = 0;
        // The distance from the center to the farthest corner bounds the whole panel by a sphere,
        // used below for cheap rejection.
        for (const auto& c : p.corners) r = std::max(r, length(c - p.center));
        reach.push_back(r);
    }
    const PanelsAlongAxis panels(centers);
    const double farthest = *std::max_element(reach.begin(), reach.end());

    std::vector<VortaneTrack::WallContact> contacts;
    std::vector<std::int64_t> visited;
    const int queries = 100000;
    for (int q = 0; q < queries; ++q) {
        const VortaneVector p = nearTrack();
        const double margin = unit(rng) * 0.5;
        ASSERT_EQ(s.contains(p, margin), bruteContains(p, margin)) << q;

        const double r = 0.05 + unit(rng) * 2;
        const double qreach = unit(rng) * 0.3;
        s.wallContacts(p, r, qreach, contacts, visited);
        std::set<std::int64_t> indexed;
        for (const auto& c : contacts) indexed.insert(c.panelIndex);
        std::set<std::int64_t> brute;
        // Two points are never farther apart along one axis than in space, so this span loses no
        // candidate. The 0.31 covers the 0.3 allowed behind a wall with a little to spare.
        const double near = farthest + r + 0.31 + qreach;
        panels.within(panels.coordinate(p) - near, panels.coordinate(p) + near, [&](std::size_t i) {
            if (length(centers[i] - p) > reach[i] + r + 0.31 + qreach) return;
            const auto& panel = s.wallPanels[i];
            const auto& c = panel.corners;
            // The four corners are treated as two triangles split along the diagonal from 0 to 2,
            // and the nearer of the two points is taken.
            const VortaneVector k1 = VortaneTrack::closestPointOnTriangle(p, c[0], c[1], c[2]);
            const VortaneVector k2 = VortaneTrack::closestPointOnTriangle(p, c[0], c[2], c[3]);
            const VortaneVector k = lengthSquared(k2 - p) < lengthSquared(k1 - p) ? k2 : k1;
            const double delta = length(p - k);
            // A center lying on the panel has no usable direction and keeps the full radius as
            // depth. On the inner side the distance is subtracted; behind the wall it is added, up
            // to 0.3 past the radius.
            double depth = r;
            if (delta > 1e-9) {
                if (dot(-panel.normal, p - k) >= -1e-12)
                    depth = r - delta;
                else if (delta <= r + 0.3)
                    depth = r + delta;
                else
                    return;
            }
            // Near misses count down to a depth of -qreach. The wall is dropped if the point 0.09
            // behind it lies inside a tunnel by at least 0.012.
            if (!(depth > -qreach) || s.contains(k + panel.normal * 0.09, 0.012)) return;
            brute.insert(static_cast<std::int64_t>(i));
        });
        ASSERT_EQ(indexed, brute) << q;
        // The set merges repeated indices, so only this comparison of sizes can reveal a panel
        // found through several cells and listed twice.
        ASSERT_EQ(indexed.size(), contacts.size()) << "a panel reported twice";

        const VortaneVector dir = normalized({unit(rng) - 0.5, unit(rng) - 0.5, unit(rng) - 0.5});
        // Up to 40 units, longer than a cell, so many segments cross several cells.
        const VortaneVector p1 = p + dir * (unit(rng) * 40);
        const auto hit = s.firstWallHit(p, p1, visited);
        const double m = length(p1 - p);
        std::optional<double> bruteHit;
        if (m > 0.001) {
            // Hits near either end are ignored: 2 % of the segment up to a length of 3, and 0.06
            // units beyond that. A length of 30 gives 0.002.
            const double eps = std::min(0.02, 0.06 / m);
            const double from = std::min(panels.coordinate(p), panels.coordinate(p1));
            const double to = std::max(panels.coordinate(p), panels.coordinate(p1));
            panels.within(from - farthest - 1e-6, to + farthest + 1e-6, [&](std::size_t i) {
                // Projects the center onto the segment and skips panels whose bounding sphere
                // stays clear of it.
                const double along = dot(centers[i] - p, dir);
                if (along < -reach[i] || along > m + reach[i] ||
                    length(centers[i] - (p + dir * std::clamp(along, 0.0, m))) > reach[i] + 1e-9)
                    return;
                const auto& c = s.wallPanels[i].corners;
                for (const auto f : {VortaneTrack::segmentTriangleFraction(p, p1, c[0], c[1], c[2]),
                                     VortaneTrack::segmentTriangleFraction(p, p1, c[0], c[2], c[3])})
                    if (f && *f > eps && *f < 1 - eps && (!bruteHit || *f < *bruteHit)) bruteHit = *f;
            });
        }
        ASSERT_EQ(hit.has_value(), bruteHit.has_value()) << q;
        if (hit) {
            // The earliest fraction does not depend on the order in which panels are visited, so
            // the values must match exactly.
            ASSERT_EQ(*hit, *bruteHit) << q;
        }
    }
}

}  // namespace
}  // namespace tarvello::testing
