#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello {

class VortaneRayLighting;

// What the game view derives once per track generation: the wall quads, a coarse grid
// over them for line-of-sight tests, the mini-map outline and the tunnel's route lights.
struct VortaneTrackCache {
    static constexpr double visibilityCellSize = 20.0;

    // Cubes of 20 units (the track's own index uses 32).
    using Cell = VortaneTrack::SpatialCell;
    using CellHash = VortaneTrack::SpatialCellHash;
    struct RouteLight {
        VortaneVector position;
        float intensity = 0;
        double length = 0;
    };
    struct MapPoint {
        double x = 0;
        double y = 0;
    };
    struct Rect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
    };

    // Where a wall quad's corners lie along a normal of its own: every point of the quad
    // lies within that band, so a segment wholly on one side of it is passed without
    // reading the corners. Any band holds; a degenerate quad gets an unbounded one.
    struct OcclusionSlab {
        VortaneVector normal;
        double low = 0;
        double high = 0;
    };

    std::uint64_t generation = 0;
    std::vector<VortaneWallPanel> wallQuads;
    std::unordered_map<Cell, std::vector<std::int64_t>, CellHash> visibilityIndex;
    // One per wall quad, or none (the query then reads every quad it meets).
    std::vector<OcclusionSlab> occlusionSlabs;
    std::vector<MapPoint> mapPoints;
    double mapAspect = 1;
    double mapOriginX = 0;
    double mapOriginZ = 0;
    double mapSpan = 1;
    std::vector<RouteLight> routeLights;

    static Cell cellOf(const VortaneVector& p);
    static std::unordered_map<Cell, std::vector<std::int64_t>, CellHash> buildVisibilityIndex(
        const std::vector<VortaneWallPanel>& panels);
    static std::vector<RouteLight> buildRouteLights(const std::vector<VortaneRouteRing>& rings);
    static std::vector<OcclusionSlab> buildOcclusionSlabs(const std::vector<VortaneWallPanel>& panels);
    static std::shared_ptr<const VortaneTrackCache> build(const VortaneTrack::Snapshot& snapshot);

    // The cache of the current track store; rebuilt when its generation changed.
    static std::shared_ptr<const VortaneTrackCache> current();

    MapPoint miniMapPoint(const VortaneVector& position, const Rect& rect) const;

    // The lighting object over the four-cornered wall quads, with room for the drones' and
    // the reactor's faces; none when the quads give nothing to trace.
    std::unique_ptr<VortaneRayLighting> makeRayLighting(std::int64_t enemyCount) const;
};

// Segment-versus-walls test with per-query visit marks, so a quad lying in several cells
// is tested once. Marks are owned by the caller (the view) and resized lazily.
class VortaneOcclusionQuery {
public:
    // True when a four-cornered wall quad cuts the segment strictly between the fractions.
    bool isSegmentBlocked(const VortaneTrackCache& cache, const VortaneVector& from, const VortaneVector& to,
                          double minFraction, double maxFraction);
    std::uint64_t quadTests() const { return quadTests_; }

private:
    std::vector<std::uint32_t> marks_;
    std::uint32_t serial_ = 0;
    std::uint64_t quadTests_ = 0;
};

}  // namespace tarvello
