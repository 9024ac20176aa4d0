#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello {

// The ideal path through the tunnel with its speed profile, one point per ring.
struct VortaneRacingLine {
    enum class State { accelerate = 0, limit = 1, brake = 2 };

    struct Point {
        VortaneVector position;
        VortaneVector tangent;
        double lateral = 0;
        double vertical = 0;
        double curvature = 0;
        double cornerSpeed = 0;
        double speed = 0;
        State state = State::accelerate;
    };

    std::vector<Point> points;
    std::string layoutName;
    double idealLapTime = 0;
    double length = 0;
    std::vector<double> arcLength;
    std::vector<double> timeAtPoint;

    // The default boost target speed plus its engine headroom.
    static constexpr double topSpeed = 94.30555555555556;

    static const std::map<std::string, double>& calibrationTable();
    // The line of the current track, rebuilt when the track or its calibration changes.
    static VortaneRacingLine current();
    // The same line, not copied: for readers on every frame.
    static std::shared_ptr<const VortaneRacingLine> shared();
    static VortaneRacingLine build(const VortaneTrack::Snapshot& snapshot, double calibration);
    static VortaneVector ringPoint(std::int64_t i, const std::vector<VortaneRouteRing>& rings,
                                   const std::vector<double>& lateral, const std::vector<double>& vertical);

    std::optional<Point> point(std::int64_t index) const;
    double speed(std::int64_t index) const;
    double distance(std::int64_t from, std::int64_t to) const;
    State state(std::int64_t target, std::int64_t current, double speed) const;
};

}  // namespace tarvello
