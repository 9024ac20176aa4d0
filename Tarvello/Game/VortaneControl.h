#pragma once

#include <optional>
#include <vector>

#include "Tarvello/Game/VortaneInput.h"
#include "Tarvello/Game/VortaneVector.h"

namespace tarvello {

// Dead zone 0.045, then 0.45 t + 0.55 t^3: fine near the centre, exactly 1 at full deflection.
double vortaneResponseCurve(double value);

// The pilot's input, shaped and eased; what the flight model actually commands.
struct VortaneIntent {
    double strafe = 0;
    double vertical = 0;
    double forward = 0;
    double pitch = 0;
    double yaw = 0;
    double roll = 0;
    double mousePitchRaw = 0;
    double mouseYawRaw = 0;

    struct Translation {
        VortaneVector command;  // at most unit length
        double length = 0;      // before shortening
    };
    struct Rotation {
        double pitch = 0;
        double yaw = 0;
        double roll = 0;
    };

    void update(const VortaneInput& input, double dt);
    Translation translation() const;
    Rotation rotation() const;
    static double approach(double current, double target, double dt);

    friend bool operator==(const VortaneIntent&, const VortaneIntent&) = default;
};

namespace VortaneFlightAssist {
// The velocity turned toward the nose (or the tail when reversing with a negative assist).
VortaneVector alignVelocity(const VortaneVector& velocity, const VortaneVector& forward, double assist,
                            double closeness, double dt);
double alignmentRate(const VortaneVector& velocity, const VortaneVector& forward, double assist, double closeness);
}  // namespace VortaneFlightAssist

namespace VortaneHullProximity {

struct Sample {
    double clearance = 0;
    VortaneVector point;
    VortaneVector normal;  // from the wall into the tunnel
    double approach = 0;

    friend bool operator==(const Sample&, const Sample&) = default;
};

// Every hull part's vertices in ship space, in part order.
const std::vector<VortaneVector>& hullPoints();
// Farthest hull point from the ship origin; 2.3 without points.
double hullRadius();
VortaneVector supportPoint(const VortaneVector& direction);
VortaneVector supportPoint(const VortaneVector& direction, const std::vector<VortaneVector>& points);
double radiusOf(const std::vector<VortaneVector>& points);
// Wall-avoidance acceleration, at most 13 m/s^2.
VortaneVector avoidance(const std::vector<Sample>& samples, const VortaneVector& commandDirection,
                        const VortaneVector& velocity);

}  // namespace VortaneHullProximity

// Hands the ship to the demo pilot after the player has been idle.
struct VortaneDemoGate {
    double idleSeconds = 20.0;
    bool isDemoRunning = false;
    double idle = 0;

    bool update(bool playerActed, bool suspended, double dt);
};

// The keyboard throttle's cruise target; none means cruise control is off.
struct VortaneThrottleController {
    std::optional<double> targetSpeed;
};

}  // namespace tarvello
