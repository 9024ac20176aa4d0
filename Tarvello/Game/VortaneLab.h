#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello {

// Small deterministic generator (xorshift) behind routes and the pilot's imperfections;
// the same on every machine.
struct VortaneLabRandom {
    static constexpr std::uint64_t defaultState = 0x4d595df4d0f33173ull;
    std::uint64_t state = defaultState;

    VortaneLabRandom() = default;
    explicit VortaneLabRandom(std::uint64_t seed) : state(seed == 0 ? defaultState : seed) {}

    std::uint64_t step();
    double nextSigned();  // -1...1
    double nextUnit();    // 0...1
    double nextNoise();   // about -1.73...1.73

    friend bool operator==(const VortaneLabRandom&, const VortaneLabRandom&) = default;
};

enum class VortaneSegmentKind : std::uint8_t {
    straight,
    sweeper,
    tightTurn,
    chicane,
    climb,
    drop,
    compression,
    opening,
    bankedTurn,
};
std::string_view vortaneSegmentKindRaw(VortaneSegmentKind kind);
std::optional<VortaneSegmentKind> vortaneSegmentKindFromRaw(std::string_view raw);

struct VortaneSegment {
    std::string id;
    std::int64_t index = 0;
    std::int64_t startRing = 0;
    std::int64_t endRing = 0;
    VortaneSegmentKind kind = VortaneSegmentKind::straight;
    double length = 0;
    double meanWidth = 0;
    double meanHeight = 0;
    double minimumWidth = 0;
    double minimumHeight = 0;
    double curvature = 0;
    double directionChange = 0;
    double heightChange = 0;
    double bankChange = 0;
    double sightline = 0;

    friend bool operator==(const VortaneSegment&, const VortaneSegment&) = default;
};

namespace VortaneLabWorld {
// The current track's segments, rebuilt once per track generation.
std::vector<VortaneSegment> segments();
std::vector<VortaneSegment> buildSegments(const VortaneTrack::Snapshot& track);
// The first segment holding the ring: a shared boundary belongs to the earlier one.
std::optional<VortaneSegment> segment(std::int64_t ring);
std::optional<VortaneSegment> segment(std::int64_t ring, const std::vector<VortaneSegment>& list);
// Searches 53 rings around the hint, all rings when the best there is over 60 m away.
std::int64_t nearestRing(const VortaneVector& point, std::int64_t hint);
std::int64_t nearestRing(const VortaneVector& point, std::int64_t hint, const std::vector<VortaneRouteRing>& rings);
}  // namespace VortaneLabWorld

enum class VortaneRouteKind : std::uint8_t {
    endurance,
    technical,
    highSpeed,
    precision,
    mixed,
    exploration,
    regression,
    reverse,
    hotLap,
};
inline constexpr VortaneRouteKind allVortaneRouteKinds[] = {
    VortaneRouteKind::endurance, VortaneRouteKind::technical,   VortaneRouteKind::highSpeed,
    VortaneRouteKind::precision, VortaneRouteKind::mixed,       VortaneRouteKind::exploration,
    VortaneRouteKind::regression, VortaneRouteKind::reverse,    VortaneRouteKind::hotLap};
std::string_view vortaneRouteKindRaw(VortaneRouteKind kind);
std::optional<VortaneRouteKind> vortaneRouteKindFromRaw(std::string_view raw);

struct VortaneRoute {
    std::string id;
    VortaneRouteKind kind = VortaneRouteKind::hotLap;
    std::vector<std::int64_t> waypoints;
    double lineBias = 0;
    double speedFraction = 1;
    std::uint64_t seed = 0;

    friend bool operator==(const VortaneRoute&, const VortaneRoute&) = default;
};

namespace VortaneLabRoutes {
inline constexpr std::uint64_t demoSeed = 20260821;
VortaneRoute route(VortaneRouteKind kind, std::uint64_t seed, std::int64_t index);
// The same on a given track snapshot and its segments (the current-track forms use these).
VortaneRoute route(VortaneRouteKind kind, std::uint64_t seed, std::int64_t index, const VortaneTrack::Snapshot& track,
                   const std::vector<VortaneSegment>& segments, std::int64_t spawnRing);
std::int64_t spawnRing();
std::vector<std::int64_t> waypoints(const std::vector<std::int64_t>& candidates, std::int64_t spawnRing,
                                    std::int64_t maxRing, std::int64_t minimumGap);
}  // namespace VortaneLabRoutes

}  // namespace tarvello
