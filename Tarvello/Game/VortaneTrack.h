#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Tarvello/Game/VortaneVector.h"

namespace tarvello {

// An authored control point of a track's centre line.
struct VortaneRouteNode {
    VortaneVector position;
    double halfWidth = 0;
    double halfHeight = 0;
    double bank = 0;

    friend bool operator==(const VortaneRouteNode&, const VortaneRouteNode&) = default;
};

// One cross-section frame of the tunnel.
struct VortaneRouteRing {
    VortaneVector center;
    VortaneVector right;
    VortaneVector up;
    VortaneVector tangent;
    double halfWidth = 0;
    double halfHeight = 0;

    friend bool operator==(const VortaneRouteRing&, const VortaneRouteRing&) = default;

    // Corners 0...3: floor left, floor right, ceiling right, ceiling left.
    std::array<VortaneVector, 4> corners() const;
};

namespace VortaneTrack {
struct TunnelFrame;
}

// The straight piece between two consecutive rings.
struct VortaneTunnel {
    VortaneRouteRing startRing;
    VortaneRouteRing endRing;

    friend bool operator==(const VortaneTunnel&, const VortaneTunnel&) = default;

    VortaneVector direction() const;
    double length() const;
    // The frame of a point between the two ring planes (0.05 of slack), if any.
    std::optional<VortaneTrack::TunnelFrame> frame(const VortaneVector& point) const;
};

struct VortaneWallPanel {
    std::vector<VortaneVector> corners;
    VortaneVector center;
    VortaneVector normal;  // away from the tunnel's axis
    std::int64_t tone = 0;

    friend bool operator==(const VortaneWallPanel&, const VortaneWallPanel&) = default;
};

namespace VortaneTrack {

inline constexpr double cellSize = 32.0;

struct SpatialCell {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;

    friend bool operator==(const SpatialCell&, const SpatialCell&) = default;
};

struct SpatialCellHash {
    std::size_t operator()(const SpatialCell& c) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(c.x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(c.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(c.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

using SpatialIndex = std::unordered_map<SpatialCell, std::vector<std::int64_t>, SpatialCellHash>;

// A resampled centre-line point, an intermediate of the build.
struct Sample {
    VortaneVector center;
    VortaneVector tangent;
    double halfWidth = 0;
    double halfHeight = 0;
    double bank = 0;
};

struct TunnelFrame {
    double t = 0;
    VortaneVector center;
    VortaneVector right;
    VortaneVector up;
    VortaneVector tangent;
    double halfWidth = 0;
    double halfHeight = 0;
    double lateral = 0;
    double vertical = 0;
};

struct WallContact {
    VortaneVector point;
    VortaneVector freeNormal;
    double depth = 0;
    std::int64_t panelIndex = 0;
};

struct PushResult {
    VortaneVector target;
    VortaneVector direction;
};

// An installed layout. Immutable after the build; shared between readers through a
// pointer to const, so a copy is cheap.
struct Snapshot {
    std::vector<VortaneRouteNode> nodes;
    std::vector<VortaneRouteRing> rings;
    std::vector<VortaneTunnel> tunnels;
    std::vector<VortaneWallPanel> wallPanels;
    std::string layoutName;
    std::uint64_t generation = 0;
    std::int64_t subdivisions = 0;
    SpatialIndex tunnelSpatialIndex;
    SpatialIndex wallPanelSpatialIndex;
    // Per panel, the distance from its center to its farthest corner (the
    // contact query passes over far panels by it); empty where not yet made.
    std::vector<double> wallPanelReach;
    std::int64_t startLineRingIndex = 0;
    std::vector<std::int64_t> checkpointNodeIndices;
    std::vector<std::int64_t> sectorBoundaryRings;

    // Queries. None fails; scratch arrays are the caller's, emptied first, capacity kept.
    std::optional<TunnelFrame> bestTunnelFrame(const VortaneVector& point) const;
    bool contains(const VortaneVector& point, double margin) const;
    // The farthest point from p0 toward p1 still inside (margin 0.02), bisected 14 times.
    VortaneVector interiorPoint(const VortaneVector& from, const VortaneVector& toward) const;
    void wallContacts(const VortaneVector& center, double radius, double reach, std::vector<WallContact>& into,
                      std::vector<std::int64_t>& visited) const;
    std::optional<double> firstWallHit(const VortaneVector& from, const VortaneVector& to,
                                       std::vector<std::int64_t>& visited) const;
    std::int64_t nearestRingIndex(const VortaneVector& point) const;
    std::optional<PushResult> pushInside(const VortaneVector& point, double inset) const;
    std::optional<VortaneVector> outwardWallNormal(const VortaneVector& point, double radius) const;
    VortaneRouteRing routeRing(std::int64_t segment, double fraction) const;
};

// Build steps, pure and total; out-of-range inputs give empty results.
VortaneVector hermitePoint(std::int64_t segment, const std::vector<VortaneRouteNode>& nodes, double t);
VortaneVector hermiteDirection(std::int64_t segment, const std::vector<VortaneRouteNode>& nodes, double t);
std::pair<VortaneVector, VortaneVector> hermiteTangents(std::int64_t segment, const std::vector<VortaneRouteNode>& nodes);
std::vector<VortaneRouteRing> makeRings(const std::vector<VortaneRouteNode>& nodes, std::int64_t subdivisions);
std::vector<VortaneTunnel> makeTunnels(const std::vector<VortaneRouteRing>& rings);
std::vector<VortaneWallPanel> makeWallPanels(const std::vector<VortaneTunnel>& tunnels);
SpatialIndex makeTunnelSpatialIndex(const std::vector<VortaneTunnel>& tunnels);
SpatialIndex makeWallPanelSpatialIndex(const std::vector<VortaneWallPanel>& panels);
std::vector<double> wallPanelReaches(const std::vector<VortaneWallPanel>& panels);
std::int64_t startLineRingIndex(const std::vector<VortaneRouteRing>& rings);
std::vector<std::int64_t> checkpointRingIndices(const std::vector<VortaneRouteRing>& rings, std::int64_t start);
std::vector<std::int64_t> sectorBoundaryRingIndices(const std::vector<VortaneRouteRing>& rings, std::int64_t start);

// (floor(x/32), floor(y/32), floor(z/32)); none for a coordinate that is not finite
// or whose cell would not fit a 64-bit integer.
std::optional<SpatialCell> spatialCell(const VortaneVector& point);

// Every step of the build in order, for rings already made.
Snapshot assemble(std::vector<VortaneRouteNode> nodes, std::vector<VortaneRouteRing> rings, std::string layoutName,
                  std::uint64_t generation, std::int64_t subdivisions);

VortaneVector closestPointOnTriangle(const VortaneVector& p, const VortaneVector& a, const VortaneVector& b,
                                     const VortaneVector& c);
std::optional<double> segmentTriangleFraction(const VortaneVector& p0, const VortaneVector& p1, const VortaneVector& a,
                                              const VortaneVector& b, const VortaneVector& c);

// The built-in layout "VORTANE_ORIGINAL": 34 nodes.
const std::vector<VortaneRouteNode>& builtInNodes();
inline constexpr const char* builtInLayoutName = "VORTANE_ORIGINAL";

// The current track store: readers take a shared copy and work on it.
std::shared_ptr<const Snapshot> current();
// Replaces the current track with generation + 1; false (nothing changed) for fewer than
// 8 nodes, 16 rings or less, a node that is not finite, or a layout too large to build.
bool install(const std::vector<VortaneRouteNode>& nodes, const std::string& layoutName, std::int64_t subdivisions,
             bool builtIn);
double currentMeanRingSpacing();

// One point of an imported flat layout: x, y (up), z and the half width w.
struct LayoutPoint {
    double x = 0;
    double y = 0;
    double z = 0;
    double w = 0;
};

// Lifts the later branch of every near crossing by `height` and ramps it out (in place).
void liftCrossings(std::vector<LayoutPoint>& points, double minimumSeparation, double height);

}  // namespace VortaneTrack
}  // namespace tarvello
