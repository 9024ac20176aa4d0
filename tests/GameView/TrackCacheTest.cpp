/*
 * Checks the cache derived from a track, partly on hand-made panels whose answers can be worked
 * out on paper and partly on installed tracks. Small caches are put together by building the index
 * and the slabs from the same quads, then asked through an occlusion query that can be used again
 * from call to call. Two tests install a track, which becomes the current one, so each of them
 * installs what it needs before it reads the current cache.
 */
#include <gtest/gtest.h>

#include <random>

#include "Game/TrackFixtures.h"
#include "Tarvello/Game/VortaneRayLighting.h"
#include "Tarvello/Game/VortaneTrackCache.h"

namespace tarvello::testing {
namespace {

// Takes the first corners of a list of five: 3 give a triangle, 4 the square, 5 add a point above
// its top edge. The count must not exceed 5, or the copy would run past the list.
VortaneWallPanel squarePanel(double z, double half = 5, std::size_t corners = 4) {
    VortaneWallPanel p;
    const std::vector<VortaneVector> all{{-half, -half, z}, {half, -half, z}, {half, half, z}, {-half, half, z}, {0, half + 2, z}};
    p.corners.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(corners));
    p.center = {0, 0, z};
    p.normal = {0, 0, 1};
    return p;
}

// The quads have to be in place first, as the index and the slabs are built from them; quads added
// later are in neither.
VortaneTrackCache cacheOf(std::vector<VortaneWallPanel> panels) {
    VortaneTrackCache cache;
    cache.wallQuads = std::move(panels);
    cache.visibilityIndex = VortaneTrackCache::buildVisibilityIndex(cache.wallQuads);
    cache.occlusionSlabs = VortaneTrackCache::buildOcclusionSlabs(cache.wallQuads);
    return cache;
}

TEST(VortaneTrackCache, SegmentIsBlockedOnlyStrictlyBetweenTheFractions) {
    const auto cache = cacheOf({squarePanel(10)});
    VortaneOcclusionQuery query;
    struct Case {
        VortaneVector from, to;
        double f0, f1;
        bool blocked;
    };
    // The panel is at z = 10, so a segment from 0 to 20 meets it at fraction 0.5, and the last
    // one, from 35 to -15, at 25 / 50 = 0.5 as well.
    for (const Case& c : {Case{{1, 1, 0}, {1, 1, 20}, 0, 1, true},        // crosses at 0.5
                          Case{{1, 1, 0}, {1, 1, 20}, 0.5, 1, false},     // touches at f0 exactly
                          Case{{1, 1, 0}, {1, 1, 20}, 0, 0.5, false},     // touches at f1 exactly
                          Case{{1, 1, 0}, {1, 1, 9}, 0, 1, false},        // stops short
                          Case{{7, 1, 0}, {7, 1, 20}, 0, 1, false},       // passes beside
                          Case{{1, 1, 3}, {1, 1, 3}, 0, 1, false},        // zero length
                          Case{{1, 1, 35}, {1, 1, -15}, 0.035, 0.965, true}}) {  // from the far side, across cells
        EXPECT_EQ(query.isSegmentBlocked(cache, c.from, c.to, c.f0, c.f1), c.blocked)
            << c.from.z << " -> " << c.to.z << " in " << c.f0 << "..." << c.f1;
    }
}

TEST(VortaneTrackCache, AQuadInManyCellsIsTestedOncePerQuery) {
    // 60 wide: the panel sits in several cells along a segment that runs within its plane band.
    const auto cache = cacheOf({squarePanel(10, 30)});
    VortaneOcclusionQuery query;
    // Makes sure that the panel is spread over several cells; in a single cell it could not be met
    // twice.
    ASSERT_GT(cache.visibilityIndex.size(), 4u);
    // The segment stays at z = 5 and never reaches the panel, so no hit can end the search early
    // and a repeated test would show in the count.
    EXPECT_FALSE(query.isSegmentBlocked(cache, {-29, -29, 5}, {29, 29, 5}, 0, 1));
    EXPECT_EQ(query.quadTests(), 1u);
}

// The quads' bands only spare reading corners: on the built-in track, lines of sight
// from the tunnel to points around it, near its walls and through them, are answered
// as the corners alone answer them.
TEST(VortaneTrackCache, TheQuadBandsChangeNoAnswer) {
    ASSERT_TRUE(VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true));
    const auto banded = VortaneTrackCache::current();
    ASSERT_EQ(banded->occlusionSlabs.size(), banded->wallQuads.size());
    auto plain = *banded;
    // Without slabs the copy answers from the corners alone, while quads and index stay identical.
    plain.occlusionSlabs.clear();
    const auto& rings = VortaneTrack::current()->rings;
    ASSERT_GT(rings.size(), 10u);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(-1, 1);
    VortaneOcclusionQuery a, b;
    int blocked = 0;
    const int queries = 20000;
    for (int k = 0; k < queries; ++k) {
        const auto& from = rings[random() % rings.size()];
        const auto& to = rings[(random() % rings.size())];
        const VortaneVector start = from.center + from.right * (from.halfWidth * 0.9 * unit(random)) +
                                    from.up * (from.halfHeight * 0.9 * unit(random));
        // Up to one and a half times out from the axis: inside, on and behind the walls.
        const VortaneVector end = to.center + to.right * (to.halfWidth * 1.5 * unit(random)) +
                                  to.up * (to.halfHeight * 1.5 * unit(random));
        // Every third query uses the whole segment, the others leave out 3.5 percent at each end.
        const double f = k % 3 == 0 ? 0 : 0.035;
        const bool answer = a.isSegmentBlocked(*banded, start, end, f, 1 - f);
        ASSERT_EQ(answer, b.isSegmentBlocked(plain, start, end, f, 1 - f)) << "query " << k;
        blocked += answer;
    }
    // With at least a tenth of each answer, agreement cannot come from queries that all go the
    // same way.
    EXPECT_GT(blocked, queries / 10);
    EXPECT_LT(blocked, queries * 9 / 10);
}

TEST(VortaneTrackCache, QuadsWithoutFourCornersNeverBlockNorLight) {
    const auto cache = cacheOf({squarePanel(10, 5, 3), squarePanel(12, 5, 5)});
    VortaneOcclusionQuery query;
    EXPECT_FALSE(query.isSegmentBlocked(cache, {0, 0, 0}, {0, 0, 20}, 0, 1));
    EXPECT_EQ(cache.makeRayLighting(3), nullptr) << "nothing to trace";
    auto withOne = cache;
    // Only the quad list grows here; the index and slabs still describe the two earlier quads,
    // which is enough as no segment is asked about.
    withOne.wallQuads.push_back(squarePanel(14));
    const auto lighting = withOne.makeRayLighting(2);
    ASSERT_NE(lighting, nullptr);
    EXPECT_EQ(lighting->staticSampleCount, 4);
    EXPECT_EQ(lighting->dynamicSampleCapacity, 12 * 2 + 8);
}

TEST(VortaneTrackCache, RouteLightsEveryTwentyTwoMetresBrighterInBends) {
    EXPECT_TRUE(VortaneTrackCache::buildRouteLights(straightTunnel(3, 30, 8, 6).rings).empty());
    const auto straight = VortaneTrackCache::buildRouteLights(straightTunnel(12, 10, 8, 6).rings);
    // Sums of 10 reach 22 at every third ring: rings 3, 6, 9.
    ASSERT_EQ(straight.size(), 6u);
    EXPECT_NEAR(straight[0].position.z, 30, 1e-9);
    EXPECT_NEAR(straight[0].position.x, -0.65 * 8, 1e-9);
    EXPECT_NEAR(straight[1].position.x, 0.65 * 8, 1e-9);
    EXPECT_NEAR(straight[0].position.y, 6 - 0.48, 1e-9);
    EXPECT_FLOAT_EQ(straight[0].intensity, 1.65f);
    auto bent = straightTunnel(12, 10, 8, 6).rings;
    bent[6].tangent = normalized({1, 0, 1});
    const auto lights = VortaneTrackCache::buildRouteLights(bent);
    EXPECT_FLOAT_EQ(lights[0].intensity, 2.9f) << "ring 3 looks ahead to the bent ring 6";
}

TEST(VortaneTrackCache, MiniMapAndTheCacheFollowTheTrackGeneration) {
    auto flat = straightTunnel(10, 10, 8, 6);
    const auto cache = VortaneTrackCache::build(flat);
    EXPECT_TRUE(cache->mapPoints.empty()) << "every ring shares one x";
    // With no map points the result is the middle of the rectangle: 10 + 100 / 2 = 60 and 20 + 50
    // / 2 = 45.
    const auto centre = cache->miniMapPoint({5, 0, 5}, {10, 20, 100, 50});
    EXPECT_DOUBLE_EQ(centre.x, 60);
    EXPECT_DOUBLE_EQ(centre.y, 45);

    ASSERT_TRUE(VortaneTrack::install(levelCircle(16, 200), "CIRCLE", 3, false));
    const auto a = VortaneTrackCache::current();
    EXPECT_EQ(a, VortaneTrackCache::current()) << "same generation, same cache";
    EXPECT_EQ(a->mapPoints.size(), VortaneTrack::current()->rings.size());
    // A circle is as wide as it is deep, so its aspect is near 1; the tolerance leaves room for a
    // ring of finitely many points.
    EXPECT_NEAR(a->mapAspect, 1, 0.05);
    ASSERT_TRUE(VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true));
    EXPECT_NE(a, VortaneTrackCache::current());
}

}  // namespace
}  // namespace tarvello::testing
