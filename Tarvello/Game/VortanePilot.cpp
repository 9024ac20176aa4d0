/*
 * Flies the ship by computer: each update turns the simulation into a sensor sample, delays it,
 * lets decide turn the delayed sample into a desired command, and converts that command into the
 * inputs handed back. Sensing needs no pilot state beyond the previous sample and a ring hint,
 * while decide keeps smoothing, noise and mistake state between calls. The command persists
 * between decisions, so an update without a new decision still steers by the last one. Random
 * draws come from one seeded generator, which ties the flight to the order of the draws.
 */
#include "Tarvello/Game/VortanePilot.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Tarvello/Game/VortaneSimulation.h"

namespace tarvello {
namespace {

// Taken off each half extent, so clearances count from the hull and not from the ship's centre.
// The aim code in decide writes the same 0.66 as a literal, so a change here does not reach it.
constexpr double pilotHullMargin = 0.66;

// A probe point is free when a tunnel listed in its 32 m cell holds it with the hull margin.
bool probeIsFree(const VortaneTrack::Snapshot& track, const VortaneVector& p) {
    // A point without a cell, or in a cell that lists no tunnel, counts as blocked.
    const auto cell = VortaneTrack::spatialCell(p);
    if (!cell) return false;
    const auto found = track.tunnelSpatialIndex.find(*cell);
    if (found == track.tunnelSpatialIndex.end()) return false;
    // When the tunnel is narrower than the margin the room is negative, and then just the exact
    // centre line passes.
    const auto within = [](double offset, double room) { return room < 0 ? offset == 0 : std::abs(offset) <= room; };
    for (const std::int64_t t : found->second) {
        // Indices outside the tunnel list are skipped before they are used.
        if (t < 0 || t >= static_cast<std::int64_t>(track.tunnels.size())) continue;
        const auto f = track.tunnels[static_cast<std::size_t>(t)].frame(p);
        if (f && f->t >= 0 && f->t <= 1 && within(f->lateral, f->halfWidth - pilotHullMargin) &&
            within(f->vertical, f->halfHeight - pilotHullMargin))
            return true;
    }
    return false;
}

double pilotRoundHalfAway(double x) { return std::round(x); }

// With n = 0 this returns 0, which is no valid ring, so callers must rule out an empty list first.
std::int64_t pilotClampRing(std::int64_t i, std::int64_t n) { return std::clamp<std::int64_t>(i, 0, std::max<std::int64_t>(n - 1, 0)); }

// The second modulo handles negative indices: -1 on 5 rings gives (-1 + 5) % 5 = 4.
std::int64_t pilotWrapRing(std::int64_t i, std::int64_t n) { return n > 0 ? ((i % n) + n) % n : 0; }

// Expects unit vectors. The clamp keeps a rounded product such as 1.0000000002 from making acos
// return NaN.
double pilotTangentAngle(const VortaneVector& a, const VortaneVector& b) {
    return std::acos(std::clamp(dot(a, b), -1.0, 1.0));
}

}  // namespace

const VortanePilotProfile& VortanePilotProfile::aerobatic() {
    // Built once, on first use. Only the id and label are set, so changing a default in the header
    // changes this pilot too.
    static const VortanePilotProfile p = [] {
        VortanePilotProfile out;
        out.id = "KUNSTFLIEGER";
        out.label = "Aerobatic";
        return out;
    }();
    return p;
}

// The parameters are moved from, so the body reads the members. A route without waypoints keeps
// ring 0 and a rising leg; otherwise the leg runs from the first waypoint to the last, and its
// direction is -1 only when the last has the lower index.
VortanePilot::VortanePilot(VortanePilotProfile p, VortaneRoute r, std::uint64_t seed)
    : profile(std::move(p)), route(std::move(r)), rng(seed) {
    if (!route.waypoints.empty()) {
        const std::int64_t first = route.waypoints.front();
        const std::int64_t last = route.waypoints.back();
        ringHint = progressRing = first;
        targetRing = last;
        legDirection = last < first ? -1 : 1;
    }
}

VortanePilot VortanePilot::demo() {
    VortaneRoute r = VortaneLabRoutes::route(VortaneRouteKind::hotLap, VortaneLabRoutes::demoSeed, 0);
    // The route is passed as a copy because its waypoints are read again below, where the
    // constructor's target and direction are replaced.
    VortanePilot pilot(VortanePilotProfile::aerobatic(), r, VortaneLabRoutes::demoSeed);
    pilot.targetRing = r.waypoints.size() >= 2 ? r.waypoints[1] : 0;
    pilot.legDirection = 1;
    return pilot;
}

// Builds one sample from the simulation without touching any pilot. Previous may be null, and then
// both accelerations keep their defaults. Fields whose condition fails also keep their defaults,
// which decide relies on.
VortaneSensorSample VortanePilot::sense(const VortaneSimulation& sim, const VortaneSensorSample* previous,
                                        std::int64_t hint, double) {
    VortaneSensorSample s;
    s.time = sim.elapsed;
    s.position = sim.position;
    s.velocity = sim.velocity;
    s.forward = rotate({0, 0, 1}, sim.orientation);
    s.right = rotate({1, 0, 0}, sim.orientation);
    s.up = rotate({0, 1, 0}, sim.orientation);
    s.angularVelocity = sim.angularVelocity;
    if (previous) {
        const double dt = s.time - previous->time;
        // Rates come from the difference of sample times; a repeated or earlier time would divide
        // by zero or flip the sign, so it is skipped.
        if (dt > 1e-9) {
            s.acceleration = (s.velocity - previous->velocity) / dt;
            s.angularAcceleration = (s.angularVelocity - previous->angularVelocity) / dt;
        }
    }
    s.speed = length(s.velocity);
    // Below 0.5 the direction of travel is too weak to compare with the nose, so the angle is 0.
    s.driftAngle = s.speed > 0.5 ? std::acos(std::clamp(dot(s.forward, s.velocity) / s.speed, -1.0, 1.0)) : 0;

    const VortaneTrack::Snapshot& track = *sim.trackSnapshot;
    const auto n = static_cast<std::int64_t>(track.rings.size());
    s.ringIndex = VortaneLabWorld::nearestRing(s.position, hint, track.rings);
    if (const auto seg = VortaneLabWorld::segment(s.ringIndex)) s.segmentIndex = seg->index;

    // Offsets are signed along the tunnel's right and up. With halfWidth 8 and lateral 2, right
    // clearance is 8 - 2 - 0.66 = 5.34 and left is 9.34. Without a frame all four stay 0.
    if (const auto f = track.bestTunnelFrame(s.position)) {
        s.halfWidth = f->halfWidth;
        s.halfHeight = f->halfHeight;
        s.lateralOffset = f->lateral;
        s.verticalOffset = f->vertical;
        s.clearanceRight = f->halfWidth - f->lateral - pilotHullMargin;
        s.clearanceLeft = f->halfWidth + f->lateral - pilotHullMargin;
        s.clearanceUp = f->halfHeight - f->vertical - pilotHullMargin;
        s.clearanceDown = f->halfHeight + f->vertical - pilotHullMargin;
        s.tunnelTangent = f->tangent;
        s.tunnelUp = f->up;
        s.tunnelRight = f->right;
    }
    s.minimumClearance = std::min({s.clearanceRight, s.clearanceLeft, s.clearanceUp, s.clearanceDown});
    s.hullClearance = sim.hullMinimumClearance;
    // An infinite hull clearance means no measurement, and subtracting it would give an infinite
    // error.
    s.clearanceApproximationError = std::isfinite(s.hullClearance) ? s.minimumClearance - s.hullClearance : 0;
    // Clearance over closing speed: 0.5 at 2 gives 0.25 s. A hull already past the wall gives 0,
    // and a slow approach leaves infinity.
    if (sim.hullWarning && sim.hullWarning->approach > 0.05)
        s.hullWarningTime = std::max(sim.hullWarning->clearance, 0.0) / sim.hullWarning->approach;

    // Probes along the velocity, not the nose. Range is 2.2 s of travel kept between 25 and 140,
    // in about twelve steps of at least 3: at speed 20 the range is 44 and the step 3.67. Below
    // 0.2 there is no usable direction, and timeToContact stays infinite so that the brake rule in
    // decide does not fire.
    if (s.speed > 0.2) {
        const VortaneVector dir = s.velocity / s.speed;
        double R = 2.2 * s.speed;
        double w;
        if (R < 25) {
            R = 25;
            w = 3;
        } else if (R >= 140) {
            R = 140;
            w = 140.0 / 12;
        } else {
            w = std::max(R / 12, 3.0);
        }
        double d = 0;
        while (d < R && probeIsFree(track, s.position + dir * (d + w))) d += w;
        // The coarse pass stopped early, so the blocked step is searched again in quarters; this
        // narrows the result to about w / 4.
        if (d < R - w / 2)
            for (int k = 0; k < 4 && probeIsFree(track, s.position + dir * (d + w / 4)); ++k) d += w / 4;
        s.forwardClearance = d;
        s.timeToContact = d / std::max(s.speed, 0.1);
    }

    // Total turn over up to eight rings ahead divided by the path along them: 0.2 rad over 80
    // gives 0.0025. At the last ring, or with no rings, m is not above e and the curvature stays
    // 0.
    const std::int64_t e = std::clamp<std::int64_t>(s.ringIndex, 0, std::max<std::int64_t>(n - 1, 0));
    const std::int64_t m = std::min(e + 8, n - 1);
    if (m > e) {
        double path = 0;
        for (std::int64_t k = e; k < m; ++k)
            path += length(track.rings[static_cast<std::size_t>(k + 1)].center - track.rings[static_cast<std::size_t>(k)].center);
        if (path > 0.01)
            s.upcomingCurvature =
                pilotTangentAngle(track.rings[static_cast<std::size_t>(e)].tangent, track.rings[static_cast<std::size_t>(m)].tangent) /
                path;
    }

    // Keeps the nearest body ahead, measured in the ship's own axes, if it lies within 190 and
    // inside a tube of its radius plus 9 around the nose line. The negated tests also reject NaN.
    const auto consider = [&](const VortaneVector& p, double radius) {
        const VortaneVector rel = p - s.position;
        const double along = dot(s.forward, rel);
        const double lateral = dot(s.right, rel);
        const double vertical = dot(s.up, rel);
        if (!(along > 0 && along < 190) || !(std::hypot(lateral, vertical) < radius + 9)) return;
        if (along < s.obstacleDistance) {
            s.obstacleDistance = along;
            s.obstacleLateral = lateral;
            s.obstacleVertical = vertical;
            s.obstacleRadius = radius;
        }
    };
    for (const auto& enemy : sim.enemies)
        if (enemy.health > 0) consider(enemy.position, enemy.radius);
    for (const auto& body : sim.driftBodies)
        if (body.alive) consider(body.position, body.radius);

    const VortaneDebugTelemetry& t = sim.debug;
    s.desiredAngularVelocity = t.desiredAngularVelocity;
    s.assistance = length(t.assistance);
    s.recovery = length(t.recovery);
    s.alignmentRate = t.alignmentRate;
    s.substeps = t.substeps;
    s.contactImpactSpeed = t.contactImpactSpeed;
    s.contactSlideSpeed = t.contactSlideSpeed;
    s.contactSpeedLoss = t.contactSpeedLoss;
    s.contactEnergyLoss = t.contactEnergyLoss;
    s.wallImpact = sim.wallImpact;
    s.energy = sim.energy;
    s.boostCharge = sim.boostCharge;
    return s;
}

// Order matters here: sense, delay, decide, then apply, so a decision made in this frame can reach
// the inputs in the same frame.
VortaneInput VortanePilot::update(const VortaneSimulation& sim, double dt) {
    const auto n = static_cast<std::int64_t>(sim.trackSnapshot->rings.size());
    if (n > 0) {
        // A leg planned on a longer track ends at this one's last ring.
        targetRing = std::min(targetRing, n - 1);
        ringHint = std::min(ringHint, n - 1);
        progressRing = std::min(progressRing, n - 1);
    }
    // A time of 0 marks a sample that was never taken, so the first update passes no previous one.
    const VortaneSensorSample* previous = lastSample.time > 0 ? &lastSample : nullptr;
    const VortaneSensorSample sample = sense(sim, previous, ringHint, dt);
    lastSample = sample;
    ringHint = sample.ringIndex;
    // Moves only in the direction of the leg, so drifting back does not undo progress.
    progressRing = legDirection >= 1 ? std::max(progressRing, sample.ringIndex) : std::min(progressRing, sample.ringIndex);

    // The front of the line becomes the newest sample that is at least reactionDelay old. With
    // delay 0.25 and samples at 0.5, 0.75 and 1.0, the first is dropped and 0.75 is perceived. One
    // sample always remains; with delay 0 it is the current one, and early on it is the oldest
    // available.
    delayLine.push_back(sample);
    std::size_t drop = 0;
    while (delayLine.size() - drop >= 2 && sample.time - profile.reactionDelay >= delayLine[drop + 1].time) ++drop;
    if (drop > 0) delayLine.erase(delayLine.begin(), delayLine.begin() + static_cast<std::ptrdiff_t>(drop));
    const VortaneSensorSample perceived = delayLine.front();
    perceivedSampleTime = perceived.time;

    decisionTimer -= dt;
    // Adding the interval instead of resetting keeps the remainder of the frame. At most one
    // decision is made per update, and the first update decides at once when its time step is
    // positive.
    if (decisionTimer <= 0) {
        decisionTimer += profile.decisionInterval;
        decide(perceived, profile.decisionInterval);
    }

    if (profile.binaryInputs) {
        keyTimer -= dt;
        if (keyTimer <= 0) {
            keyTimer += profile.keyTickSeconds;
            // Turns an analogue value into key presses whose average matches it. A steady 0.25
            // brings the residual to 0.25, then 0.5, which presses and leaves -0.5; the next press
            // follows four ticks later. The residual stays within -0.5 and 0.5. Between ticks the
            // last keys stay held.
            const auto quantise = [](double& residual, double value) {
                residual += std::clamp(value, -1.0, 1.0);
                if (residual >= 0.5) {
                    residual -= 1;
                    return 1.0;
                }
                if (residual <= -0.5) {
                    residual += 1;
                    return -1.0;
                }
                return 0.0;
            };
            applied.pitch = quantise(keyResidual.pitch, command.pitch);
            applied.yaw = quantise(keyResidual.yaw, command.yaw);
            applied.roll = quantise(keyResidual.roll, command.roll);
            applied.strafe = quantise(keyResidual.strafe, command.strafe);
            applied.vertical = quantise(keyResidual.vertical, command.vertical);
            applied.forward = quantise(keyResidual.forward, command.forward);
        }
    } else {
        // Analogue path: each axis moves at most s per frame towards the command. At 60 updates a
        // second and rate 18 that is 0.3, so going from 0 to 1 takes four frames.
        const double s = dt * profile.inputSlewRate;
        const auto slew = [s](double a, double c) { return std::clamp(a + std::clamp(c - a, -s, s), -1.0, 1.0); };
        applied.pitch = slew(applied.pitch, command.pitch);
        applied.yaw = slew(applied.yaw, command.yaw);
        applied.roll = slew(applied.roll, command.roll);
        applied.strafe = slew(applied.strafe, command.strafe);
        applied.vertical = slew(applied.vertical, command.vertical);
        applied.forward = slew(applied.forward, command.forward);
    }
    // Boost skips both the key timing and the slew and follows the latest decision directly.
    applied.boost = command.boost;
    applied.fire = false;
    applied.drift = false;
    applied.weapon = VortaneWeapon::pulse;
    return applied;
}

void VortanePilot::decide(const VortaneSensorSample& sample, double interval) {
    const auto track = VortaneTrack::current();
    // Stands in when there is no current track; the full form then clears the command and returns.
    static const std::vector<VortaneRouteRing> none;
    decide(sample, interval, track ? track->rings : none, *VortaneRacingLine::shared(),
           VortaneTrack::currentMeanRingSpacing());
}

// Works in stages: choose an aim point, steer and bank towards it, plan a speed, derive throttle
// and boost, then add imperfections. The aim is adjusted in sequence, with obstacle and wall
// pushes last, so that the blends towards the racing line cannot dilute them.
void VortanePilot::decide(const VortaneSensorSample& x, double interval, const std::vector<VortaneRouteRing>& rings,
                          const VortaneRacingLine& line, double spacing) {
    const VortanePilotProfile& P = profile;
    const auto n = static_cast<std::int64_t>(rings.size());
    if (n == 0) {
        command = {};
        return;
    }
    const std::int64_t e = x.ringIndex;
    const std::int64_t d = legDirection;
    const double v = x.speed;
    // The spacing is a divisor below, so a missing or negative one is replaced.
    const double s = spacing > 0 ? spacing : 10;
    const VortaneVector w = x.angularVelocity;
    const bool hasLine = !line.points.empty();
    const auto ring = [&](std::int64_t i) -> const VortaneRouteRing& { return rings[static_cast<std::size_t>(pilotClampRing(i, n))]; };

    // Aim point
    const auto k = std::max<std::int64_t>(static_cast<std::int64_t>(pilotRoundHalfAway(std::max(v * P.lookaheadSeconds, 22.0) / s)), 2);
    std::int64_t f = e + k * d;
    // The aim never passes the target ring, so the pilot heads for the end of its leg instead of
    // beyond it.
    f = d > 0 ? std::min(f, targetRing) : std::max(f, targetRing);
    f = pilotClampRing(f, n);
    VortaneVector aim = ring(f).center;
    // Infinity stands for no speed from the line; the speed plan then uses its own corner scan.
    double t = std::numeric_limits<double>::infinity();
    if (P.racingLine > 0.01 && hasLine) {
        t = line.speed(e + 3 * d);
        if (const auto lp = line.point(f)) aim += (lp->position - aim) * P.racingLine;
    }
    double bias = route.lineBias;
    if (P.racingLine > 0.01 && !P.exactLine) {
        const std::int64_t f2 = std::max<std::int64_t>(std::min(f + 6 * d, n - 1), 0);
        // Positive when the track turns to the ring's right, so the added bias moves the aim to
        // the inside of the turn.
        const double H = dot(ring(f2).tangent - ring(f).tangent, ring(f).right);
        if (std::abs(H) > 1e-5) bias += (H > 0 ? 1 : -1) * P.racingLine * std::min(std::abs(H) * 9, 1.0);
    }
    // The bias is a share of the half width left after the margins: halfWidth 8 leaves 5.14, and
    // the limit of 0.85 allows a shift of 4.37.
    if (std::abs(bias) > 1e-6)
        aim += ring(f).right * (std::clamp(bias, -0.85, 0.85) * std::max(ring(f).halfWidth - 0.66 - 2.2, 0.0));
    if (P.planningHorizonSeconds > 0.01) {
        if (const auto first = line.point(e)) {
            // Averages line points ahead, nearer ones counting more. At speed 40 and 1.5 s, H is
            // 60 and J 25.2, so a point 10 away weighs 1 / (10 / 25.2 + 1) = 0.72 against 1 for
            // the first.
            const double H = std::max(v * P.planningHorizonSeconds, 40.0);
            const double J = std::max(0.42 * H, 12.0);
            VortaneVector sum = first->position;
            double weights = 1;
            double turning = 0;
            VortaneVector previousTangent = first->tangent;
            for (std::int64_t step = 1;; ++step) {
                const double dist = s * static_cast<double>(step);
                // Stops once the line has turned about 50 degrees, because averaging across a
                // sharp bend would pull the aim through the wall.
                if (!(dist < H) || !(turning < 0.8726646259971648)) break;
                const auto p = line.point(e + step * d);
                if (!p) break;
                turning += pilotTangentAngle(previousTangent, p->tangent);
                previousTangent = p->tangent;
                const double weight = 1 / (dist / J + 1);
                sum += p->position * weight;
                weights += weight;
                if (step > 100000) break;
            }
            aim += (sum / weights - aim) * (std::clamp(P.racingLine, 0.0, 1.0) * 0.55);
        }
    }
    if (P.exactLine)
        if (const auto p = line.point(e)) {
            // Only the sideways part of the offset counts; the part along the tangent is removed.
            // A ship 2 to the right with gain 0.4 has its aim moved 0.8 to the left.
            const VortaneVector delta = x.position - p->position;
            aim -= (delta - p->tangent * dot(p->tangent, delta)) * P.crossTrackGain;
        }
    if (std::isfinite(x.obstacleDistance) && x.obstacleDistance < 120) {
        // The push grows as the body gets nearer and more central. Radius 2 gives wo = 5.66; dead
        // ahead at 60 that is 5.66 * 0.5 * 1.6 = 4.53 to the left. If the side away from the body
        // has no more than 2 of room, the ship climbs over instead.
        const double wo = x.obstacleRadius + 0.66 + 3;
        if (std::abs(x.obstacleLateral) < wo) {
            const double room = x.obstacleLateral >= 0 ? x.clearanceLeft : x.clearanceRight;
            const double depth = std::clamp((wo - std::abs(x.obstacleLateral)) / wo, 0.0, 1.0);
            const double closeness = std::clamp(1 - x.obstacleDistance / 120, 0.0, 1.0);
            if (room > 2)
                aim += x.right * (wo * closeness * depth * 1.6 * (x.obstacleLateral >= 0 ? -1 : 1));
            else
                aim += x.up * (wo * closeness * depth * 1.2);
        }
    }
    // Each wall nearer than 1.6 pushes the aim away: a right clearance of 0.6 moves it 2.2 to the
    // left. Equal clearances on opposite sides cancel, as they do when no tunnel frame was found
    // and all are 0.
    if (x.clearanceRight < 1.6) aim += x.tunnelRight * ((1.6 - x.clearanceRight) * -2.2);
    if (x.clearanceLeft < 1.6) aim += x.tunnelRight * ((1.6 - x.clearanceLeft) * 2.2);
    if (x.clearanceUp < 1.6) aim += x.tunnelUp * ((1.6 - x.clearanceUp) * -2.2);
    if (x.clearanceDown < 1.6) aim += x.tunnelUp * ((1.6 - x.clearanceDown) * 2.2);

    // Steering
    const VortaneVector a = aim - x.position;
    // An aim point on top of the ship has no direction, so the nose direction is used and no
    // division by zero occurs.
    const VortaneVector dir = length(a) > 1e-6 ? a / length(a) : x.forward;
    const double c = dot(dir, x.forward);
    const double yv = dot(dir, x.right);
    const double xv = dot(dir, x.up);
    const double L = std::sqrt(xv * xv + yv * yv);
    const double gain = 1 + P.overcorrection * std::clamp((L - 0.12) / 0.35, 0.0, 1.0);
    double pitch = -xv * P.steeringGain * gain + P.steeringDamping * w.x;
    // With the target behind, yv shrinks again towards zero, so full yaw is used to its side;
    // exactly behind turns right.
    const double Y = c >= 0 ? yv : (yv < 0 ? -1.0 : 1.0);
    double yaw = Y * P.steeringGain * gain - P.steeringDamping * w.y;
    double bend = 0;
    if ((P.feedForward > 0.01 || P.bankAnticipation > 0.01) && hasLine) {
        const auto m = std::max<std::int64_t>(static_cast<std::int64_t>(pilotRoundHalfAway(std::max(v * P.lookaheadSeconds, 18.0) / s)), 1);
        const auto t1 = line.point(e + m * d);
        const auto t2 = line.point(e + 2 * m * d);
        if (t1 && t2) {
            const VortaneVector dt = t2->tangent - t1->tangent;
            const double ru = dot(x.up, dt);
            const double rr = dot(x.right, dt);
            // Roll error that would turn the ship's up towards the coming bend, in half turns: a
            // bend to the right gives -0.5, to the left 0.5, and upwards 0.
            bend = std::abs(ru) + std::abs(rr) > 1e-4 ? std::atan2(rr, ru) / -std::numbers::pi : 0;
            if (c > 0) {
                pitch -= dot(x.up, t1->tangent) * P.steeringGain * P.feedForward;
                yaw += dot(x.right, t1->tangent) * P.steeringGain * P.feedForward;
            }
        }
    }

    // Roll and bank
    const double N = dot(x.right, x.tunnelUp);
    // Without banking the demand levels the ship's right axis against the tunnel's up.
    double demand = -N;
    if (P.bankUsage > 0.01) {
        const double B = P.bankAnticipation * std::abs(bend);
        // Banking fades in between speeds 16 and 30 and with the size of the turn; at 23 the speed
        // factor is 0.5. The remainder 1 - V goes to levelling, so the two never work at full
        // strength together.
        const double V = std::clamp((v - 16) / 14, 0.0, 1.0) * std::clamp((std::max(L, B) - 0.04) / 0.22, 0.0, 1.0) *
                         P.bankUsage;
        if (V > 0.01) {
            const double q = std::clamp(P.bankAnticipation, 0.0, 1.0);
            demand = V * (q * bend + (1 - q) * std::atan2(yv, xv) / -std::numbers::pi) - (1 - V) * N;
        }
    }
    // The exponential ties smoothing to elapsed time, so a different decision interval gives
    // nearly the same response.
    smoothedRollError += (1 - std::exp(-interval / 0.26)) * (demand - smoothedRollError);
    double roll = P.steeringGain * 0.55 * smoothedRollError - P.steeringDamping * w.z * 0.6;

    double strafe = 0;
    double vertical = 0;
    if (P.strafeUsage > 0.01) {
        // Slides towards the aim by its sideways distance: 10 gives 0.6, times a usage of 0.9 is
        // 0.54.
        strafe = std::clamp(0.06 * dot(x.tunnelRight, a), -1.0, 1.0) * P.strafeUsage;
        vertical = std::clamp(0.06 * dot(x.tunnelUp, a), -1.0, 1.0) * P.strafeUsage;
    }

    // Speed plan
    const double cap = P.speedAmbition * route.speedFraction * 94.30555555555556;
    double limit = cap;
    double D = 0;
    // A corner farther away than v * v / 127.296 cannot bring the limit below the current speed,
    // since D * 127.296 alone then exceeds v * v. The extra 45 looks somewhat further.
    const double reach = std::max(v * v / 127.296 + 45, 60.0);
    // Unlike the aim, this scan wraps past the last ring to the first, treating the track as
    // closed.
    std::int64_t i = pilotWrapRing(e, n);
    for (int steps = 0; steps < 60 && D < reach; ++steps) {
        const std::int64_t j = pilotWrapRing(i + d, n);
        const std::int64_t kk = pilotWrapRing(j + 2 * d, n);
        D += length(rings[static_cast<std::size_t>(i)].center - rings[static_cast<std::size_t>(j)].center);
        const double turn = pilotTangentAngle(rings[static_cast<std::size_t>(j)].tangent, rings[static_cast<std::size_t>(kk)].tangent);
        const double chord = length(rings[static_cast<std::size_t>(j)].center - rings[static_cast<std::size_t>(kk)].center);
        if (chord > 0.01 && turn > 1e-4) {
            // Corner speed from curvature, then the speed allowed here if braking starts now. A
            // turn of 0.2 over 20 with budget 19.5 gives sqrt(1950) = 44.2; at D = 20 the limit is
            // sqrt(2545.9 + 1950) = 67.1.
            const double corner = std::sqrt(P.corneringBudget / (turn / chord));
            limit = std::min(limit, std::sqrt(D * 127.296 + corner * corner));
        }
        i = j;
    }
    // A finite line speed takes precedence, and the scanned limit is then not used.
    double target = std::isfinite(t) ? std::min(t * P.speedAmbition * ambition, cap) : limit;
    if (x.minimumClearance < P.cautionClearance) target *= 0.62;
    // Too little time to contact caps the speed at what covers the free distance in the
    // anticipated time: 40 free at 1.35 s gives 29.6. The 0.35 floor bounds the divisor.
    if (P.brakeAnticipation > x.timeToContact) target = std::min(target, x.forwardClearance / std::max(P.brakeAnticipation, 0.35));
    targetSpeed = std::max(target, 4.0);

    // Throttle and boost
    const double T = targetSpeed > 12 && c < 0.2 ? 12 : targetSpeed;
    const double error = T - v;
    const double fv = dot(x.forward, x.velocity);
    // Sliding backwards always gets forward thrust, growing with the slide: fv = -5 gives 0.6.
    // Otherwise thrust follows the speed error and saturates at about 4.5.
    double throttle = fv < -1 ? std::max(0.35 - 0.05 * fv, 0.35) : std::max(0.22 * error, -1.0);
    throttle = std::min(throttle, 1.0);
    if (x.minimumClearance < 0.5 * P.cautionClearance && throttle > -0.35 && P.overcorrection > 0.2) throttle = -0.35;
    bool boost;
    if (P.aggressiveBoost) {
        const bool clear = std::isfinite(t) ? t > 65.69515555555554 : x.upcomingCurvature < 0.02;
        boost = x.boostCharge > 0.12 && clear && c > 0.85 && x.timeToContact > 2.5;
    } else {
        boost = error > 6 && x.boostCharge > 0.25 && x.upcomingCurvature < 0.012;
    }

    // Imperfections
    if (P.noiseAmplitude > 0) {
        // The first three draws are smoothed into slow drift, the last two stay raw as tremor. All
        // five are taken even when the tremor is 0; adding or removing one shifts every later draw
        // of the same seed.
        const double alpha = 1 - std::exp(-interval / 0.28);
        const double n1 = rng.nextNoise();
        const double n2 = rng.nextNoise();
        const double n3 = rng.nextNoise();
        const double n4 = rng.nextNoise();
        const double n5 = rng.nextNoise();
        noise.x += (P.noiseAmplitude * n1 - noise.x) * alpha;
        noise.y += (P.noiseAmplitude * n2 - noise.y) * alpha;
        noise.z += (P.noiseAmplitude * n3 - noise.z) * alpha;
        pitch += noise.x + P.tremorAmplitude * n4;
        yaw += noise.y + P.tremorAmplitude * n5;
        roll += 0.6 * noise.z;
    }
    mistakeTimer -= interval;
    // One draw per decision while no mistake is running, so a shorter decision interval means more
    // chances per second. The chosen offset then stays fixed until the timer runs out.
    if (P.mistakeRate > 0 && mistakeTimer <= 0 && rng.nextUnit() < P.mistakeRate) {
        mistakeTimer = 0.18 + 0.35 * rng.nextUnit();
        const double mx = 0.6 * rng.nextSigned();
        const double my = 0.6 * rng.nextSigned();
        const double mz = 0.4 * rng.nextSigned();
        mistakeCommand = {mx, my, mz};
    }
    if (mistakeTimer > 0) {
        pitch += mistakeCommand.x;
        yaw += mistakeCommand.y;
        roll += mistakeCommand.z;
    }
    pitch = std::clamp(pitch, -1.0, 1.0);
    yaw = std::clamp(yaw, -1.0, 1.0);
    roll = std::clamp(roll, -1.0, 1.0);

    // Counts sign reversals between decisions, ignoring small ones: 0.5 followed by -0.1 gives
    // -0.05 and counts, 0.1 followed by -0.1 does not.
    if (pitch * previousSteering.x < -0.02) ++counterInputs;
    if (yaw * previousSteering.y < -0.02) ++counterInputs;
    previousSteering = {pitch, yaw, roll};
    // Cleared first so that fields not assigned below return to their defaults.
    command = {};
    command.strafe = std::clamp(strafe, -1.0, 1.0);
    command.vertical = std::clamp(vertical, -1.0, 1.0);
    command.forward = throttle;
    command.pitch = pitch;
    command.yaw = yaw;
    command.roll = roll;
    command.boost = boost;
}

}  // namespace tarvello
