/*
 * Defines the computer pilot as three pieces: a profile of tuning values, a sensor sample holding
 * one frame's view, and the pilot that carries state between frames. Callers use update once per
 * frame; it calls sense and, when the decision timer runs out, decide. The wanted command and the
 * applied inputs are kept apart, since key timing or slew separates them. Each pilot holds its own
 * profile, route and generator.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Tarvello/Game/VortaneInput.h"
#include "Tarvello/Game/VortaneLab.h"
#include "Tarvello/Game/VortaneRacingLine.h"
#include "Tarvello/Game/VortaneVector.h"

namespace tarvello {

// The simulation is used here by reference only, so a forward declaration is enough.
struct VortaneSimulation;

// How the computer pilot flies; `aerobatic` is the demo's.
struct VortanePilotProfile {
    std::string id;
    std::string label;
    // Seconds between sensing and perceiving; 0 makes the pilot act on the current sample.
    double reactionDelay = 0;
    double decisionInterval = 1.0 / 240;
    // Change per second on each axis; it matters only when binaryInputs is false.
    double inputSlewRate = 18;
    double steeringGain = 3.4;
    double steeringDamping = 0.46;
    double lookaheadSeconds = 0.82;
    double strafeUsage = 0.9;
    // Divided by curvature it gives the square of the corner speed, so four times the budget
    // doubles that speed.
    double corneringBudget = 19.5;
    double brakeAnticipation = 1.35;
    double speedAmbition = 1.0;
    // At 0 the noise block is skipped, tremor included.
    double noiseAmplitude = 0;
    double tremorAmplitude = 0;
    double overcorrection = 0;
    // Compared with one random draw per decision, so it is not a rate per second.
    double mistakeRate = 0;
    // Below this clearance the target speed is cut to 0.62; at half of it a pilot with enough
    // overcorrection also brakes.
    double cautionClearance = 0;
    double bankUsage = 1;
    // Share of the way from the ring centre to the racing line: 0 flies the centre, 1 the line.
    double racingLine = 1;
    bool railMode = false;
    bool aggressiveBoost = false;
    // Adds the cross-track correction and turns off the extra bias towards the inside of bends.
    bool exactLine = true;
    double crossTrackGain = 0.4;
    double planningHorizonSeconds = 1.5;
    double feedForward = 0.85;
    double bankAnticipation = 0.12;
    bool binaryInputs = true;
    // Time between key changes when binaryInputs is set; the keys hold in between.
    double keyTickSeconds = 0.11;

    static const VortanePilotProfile& aerobatic();
};

// What the pilot sees of the ship and the tunnel in one frame.
struct VortaneSensorSample {
    // Default for distances and times, meaning nothing found, so comparisons need no separate
    // flag.
    static constexpr double inf = std::numeric_limits<double>::infinity();
    double time = 0;
    VortaneVector position;
    VortaneVector velocity;
    VortaneVector acceleration;
    VortaneVector forward;
    VortaneVector right;
    VortaneVector up;
    VortaneVector angularVelocity;
    VortaneVector angularAcceleration;
    double speed = 0;
    double driftAngle = 0;
    std::int64_t ringIndex = 0;
    // Stays -1 when the ring belongs to no segment.
    std::int64_t segmentIndex = -1;
    double halfWidth = 0;
    double halfHeight = 0;
    double lateralOffset = 0;
    double verticalOffset = 0;
    double clearanceRight = 0;
    double clearanceLeft = 0;
    double clearanceUp = 0;
    double clearanceDown = 0;
    double minimumClearance = 0;
    double hullClearance = inf;
    double clearanceApproximationError = 0;
    double hullWarningTime = inf;
    // Left at 0 for a nearly still ship while timeToContact stays infinite, so read the two
    // together.
    double forwardClearance = 0;
    double timeToContact = inf;
    double upcomingCurvature = 0;
    VortaneVector tunnelTangent;
    VortaneVector tunnelUp;
    VortaneVector tunnelRight;
    double obstacleLateral = 0;
    double obstacleVertical = 0;
    double obstacleDistance = inf;
    double obstacleRadius = 0;
    VortaneVector desiredAngularVelocity;
    double assistance = 0;
    double recovery = 0;
    double alignmentRate = 0;
    std::int64_t substeps = 1;
    double contactImpactSpeed = 0;
    double contactSlideSpeed = 0;
    double contactSpeedLoss = 0;
    double contactEnergyLoss = 0;
    double wallImpact = 0;
    double energy = 100;
    double boostCharge = 1;
};

// The computer pilot: senses the ship every frame, decides at an interval, and answers with
// the same input record the keyboard produces.
struct VortanePilot {
    // Rounding remainder per axis, carried from one key tick to the next so that small commands
    // still add up to presses.
    struct KeyResidual {
        double pitch = 0;
        double yaw = 0;
        double roll = 0;
        double strafe = 0;
        double vertical = 0;
        double forward = 0;
    };

    VortanePilotProfile profile;
    VortaneRoute route;
    VortaneLabRandom rng;
    // Samples from oldest to newest; update trims the front and leaves at least one.
    std::vector<VortaneSensorSample> delayLine;
    double decisionTimer = 0;
    VortaneInput command;
    VortaneInput applied;
    VortaneVector noise;
    double mistakeTimer = 0;
    VortaneVector mistakeCommand;
    // Ring found in the last frame, where the next search starts.
    std::int64_t ringHint = 0;
    VortaneSensorSample lastSample;
    double perceivedSampleTime = 0;
    std::int64_t progressRing = 0;
    double targetSpeed = 0;
    std::int64_t counterInputs = 0;
    VortaneVector previousSteering;
    double smoothedRollError = 0;
    std::int64_t targetRing = 0;
    // Scales the racing line's speed on top of the profile's speedAmbition; the route's cap still
    // applies.
    double ambition = 1;
    double keyTimer = 0;
    KeyResidual keyResidual;
    // 1 flies towards rising ring indices, -1 towards falling ones; decide multiplies its ring
    // steps by it.
    std::int64_t legDirection = 1;

    VortanePilot(VortanePilotProfile profile, VortaneRoute route, std::uint64_t seed);

    // The demo's pilot on the current track: hot lap of the demo seed, heading for its second waypoint.
    static VortanePilot demo();

    // Advances the timers, the delay line and the random state, so call it once per frame with
    // that frame's time step.
    VortaneInput update(const VortaneSimulation& simulation, double deltaTime);
    static VortaneSensorSample sense(const VortaneSimulation& simulation, const VortaneSensorSample* previous,
                                     std::int64_t ringHint, double deltaTime);
    // Overwrites command and leaves applied alone; update carries the result over.
    void decide(const VortaneSensorSample& sample, double interval);
    // The same with the racing line and ring spacing given (the plain form reads the current track's).
    void decide(const VortaneSensorSample& sample, double interval, const std::vector<VortaneRouteRing>& rings,
                const VortaneRacingLine& line, double ringSpacing);
};

}  // namespace tarvello
