/*
 * Turns pilot intent into ship motion: turn rates, boost charge, a target velocity and the contact
 * results that follow. commandAngularVelocity shapes body-axis rates from input and flight
 * assistance, while stepPlayerPhysics sums accelerations into a target velocity for physicsWorld
 * and copies the returned body state back. Angular velocity is held in body axes here and
 * converted to world axes whenever it goes to physicsWorld. The hold timers set while turning also
 * weaken the damping in the physics step. After each change made to physicsWorld from here,
 * physicsSerial must be refreshed, or markDivergence would count that change as foreign.
 */
#include <algorithm>
#include <cmath>

#include "Tarvello/Game/VortaneSimulation.h"

namespace tarvello {
namespace {

double smoothstep(double t) {
    // NaN has to be replaced before the clamp, because clamp passes it through and it would spread
    // into the turn rates.
    t = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

double zeroIfNaN(double v) { return std::isnan(v) ? 0.0 : v; }

// 1 - min(x, 1), and 1 for a negative x.
double fade(double x) { return x < 0 ? 1.0 : 1 - std::min(x, 1.0); }

// Piecewise linear thrust multiplier over speed divided by the cruise limit. It peaks in the
// middle of the range and is held flat beyond both ends of the table.
double thrustCurve(double r) {
    static constexpr double points[][2] = {{0, 0.62},   {0.12, 0.88}, {0.3, 1.24},  {0.5, 1.26},
                                           {0.7, 1.12}, {0.85, 0.88}, {1.0, 0.64}, {1.3, 0.48}};
    // The negated test also sends NaN to the standstill value.
    if (!(r > 0)) return 0.62;
    if (r > 1.3) return 0.48;
    for (std::size_t i = 1; i < std::size(points); ++i) {
        if (r <= points[i][0]) {
            const double width = std::max(points[i][0] - points[i - 1][0], 1e-9);
            // For r = 0.21 the segment runs from 0.12 to 0.3, so f is 0.5 and the result is 0.88 +
            // 0.36 * 0.5 = 1.06.
            const double f = (r - points[i - 1][0]) / width;
            return points[i - 1][1] + (points[i][1] - points[i - 1][1]) * f;
        }
    }
    return 0.48;
}

}  // namespace

// Components are x about right, y about up and z about forward, which is the pitch, yaw, roll
// order used by commandAngularVelocity.
VortaneVector VortaneSimulation::worldAngularVelocity(const VortaneVector& w) const {
    return right() * w.x + up() * w.y + forward() * w.z;
}

VortaneVector VortaneSimulation::bodyAngularVelocity(const VortaneVector& w) const {
    return {dot(w, right()), dot(w, up()), dot(w, forward())};
}

// A serial that differs from the one last stored means something else changed physicsWorld. The
// flag latches: nothing here clears it. Call this before a mutation made here, since storing the
// new serial afterwards would hide the earlier foreign change.
void VortaneSimulation::markDivergence() {
    if (physicsWorld->mutationSerial != physicsSerial && !physicsWorldDiverged) physicsWorldDiverged = true;
}

// Runs the boost charge, nominally 0 to 1, through burning, empty, recharging and ready. Draining
// it completely sets a lock that holds until the charge climbs back to boostRestartThreshold, so a
// held button cannot stutter on tiny amounts of charge.
void VortaneSimulation::updateBoost(bool requested, double dt, double forwardDemand) {
    const VortaneBalance& b = balance;
    // Checked before the request so that a charge already at the threshold can fire in this same
    // step.
    if (boostRestartLocked && boostCharge >= b.boostRestartThreshold) boostRestartLocked = false;
    const bool wasActive = boostActive;
    if (requested && !boostRestartLocked && forwardDemand > b.boostForwardDemandThreshold && boostCharge > 0) {
        boostActive = true;
        boostState = VortaneBoostState::burning;
        boostCharge = std::max(boostCharge - dt * b.boostDrainRate, 0.0);
        // Running dry clears boostActive at once, so the next step sees wasActive as false. The
        // recharge delay therefore has to be started here and not left to the release path below.
        if (boostCharge <= 1e-9) {
            boostCharge = 0;
            boostActive = false;
            boostState = VortaneBoostState::empty;
            boostRestartLocked = true;
            boostRechargeDelayRemaining = b.boostRechargeDelay;
        }
        return;
    }
    boostActive = false;
    // Releasing the boost restarts the full delay; otherwise the delay counts down and stops at
    // zero.
    boostRechargeDelayRemaining =
        wasActive ? b.boostRechargeDelay : std::max(boostRechargeDelayRemaining - dt, 0.0);
    // No charge is gained while the delay runs; only the displayed state is chosen. A locked boost
    // shows empty even though its delay has already begun.
    if (boostRechargeDelayRemaining > 0) {
        boostState = boostRestartLocked   ? VortaneBoostState::empty
                     : boostCharge < 0.999 ? VortaneBoostState::recharging
                                           : VortaneBoostState::ready;
        return;
    }
    if (boostCharge >= 1) {
        boostCharge = 1;
        boostState = VortaneBoostState::ready;
    } else {
        boostCharge = std::min(boostCharge + dt * b.boostRegenRate, 1.0);
        boostState = VortaneBoostState::recharging;
    }
    // Repeated after charging so that the lock opens in the step that reaches the threshold.
    if (boostRestartLocked && boostCharge >= b.boostRestartThreshold) boostRestartLocked = false;
}

// Extra acceleration along the last contact normal to help a ship that stays against a wall. It is
// zero for contacts of 0.1 s or less and when no usable normal is stored.
VortaneVector VortaneSimulation::wallRecoveryAcceleration(const VortaneVector& thrustDirection) const {
    if (!(wallContactDuration > 0.1) || !(length(lastContactNormal) > 1e-9)) return {};
    const VortaneVector& n = lastContactNormal;
    const double e = dot(thrustDirection, n);
    // Thrust with a part along the normal is amplified, ramping in between 0.1 and 0.3 s of
    // contact. At 0.2 s with e = 0.5 the push is 0.5 * 6.5 * 0.5 = 1.625.
    if (e > 1e-6) return n * (std::clamp((wallContactDuration - 0.1) / 0.2, 0.0, 1.0) * 6.5 * std::min(e, 1.0));
    // Without such thrust, a constant nudge starts after 0.45 s, and only while the ship is hardly
    // moving along the normal.
    if (wallContactDuration > 0.45 && dot(velocity, n) < 0.35) return n * 1.4;
    return {};
}

// Advances the ship by dt. The accelerations give a target velocity, physicsWorld resolves it
// against obstacles, and contact handling and the reactor collision then work on the returned
// state. The command parameter holds the wanted body-axis turn rates.
void VortaneSimulation::stepPlayerPhysics(double dt, const VortaneVector& command) {
    const VortaneBalance& b = balance;
    impactEvent.reset();
    const VortaneVector v = velocity;
    const double speed = length(v);
    const VortaneVector t3 = intent.translation().command;
    const double s = t3.x, u = t3.y, f = t3.z;
    const VortaneVector fwd = forward(), rgt = right(), upv = up();

    // Forward thrust with the headroom fade below the engine's limit.
    double k = 1;
    // Negative throttle blends from the reverse factor to the brake factor as forward speed rises
    // to 3, so 1.5 lies halfway. This case comes before boost, so an active boost does not
    // strengthen braking.
    if (f < 0)
        k = b.reverseAccelerationFactor +
            (b.brakeAccelerationFactor - b.reverseAccelerationFactor) * std::clamp(dot(v, fwd) / 3, 0.0, 1.0);
    else if (boostActive)
        k = b.boostAccelerationFactor;
    const double limit = boostActive ? b.boostTargetSpeed + b.boostEngineHeadroom
                                     : b.cruiseTargetSpeed + b.cruiseEngineHeadroom;
    const double range = boostActive ? b.boostThrustFadeRange : b.cruiseThrustFadeRange;
    const double along = f >= 0 ? dot(v, fwd) : -dot(v, fwd);
    // Headroom runs from 1 down to 0 at the limit. When already moving the way the throttle
    // points, total speed is used, so sideways motion consumes headroom too; when moving against
    // it, the negative value leaves more headroom.
    const double h =
        std::abs(f) > 1e-6 ? std::clamp((limit - (along > 0 ? speed : along)) / std::max(range, 1e-6), 0.0, 1.0) : 1.0;
    const double af = b.forwardAcceleration * f * k * h;

    double c = 1;
    // The curve scales strafe and vertical thrust as well as forward thrust, but is skipped when
    // reversing. A cruise limit below 1 is not used as a divisor.
    if (f >= 0) {
        const double cruiseLimit = b.cruiseTargetSpeed + b.cruiseEngineHeadroom;
        c = thrustCurve(cruiseLimit < 1 ? speed : speed / cruiseLimit);
    }
    // Strafe and vertical thrust are stronger at low speed: 1.45 times at rest, 1.225 at speed 6,
    // and unchanged from 12 up.
    const double agility = speed < 12 ? 1 + 0.45 * (1 - speed / 12) : 1.0;
    const VortaneVector thrust = (rgt * (agility * b.strafeAcceleration * s) + upv * (agility * b.verticalAcceleration * u) +
                                  fwd * af) *
                                 c;

    const double hold = std::max(weathervanePitchHold, weathervaneYawHold);
    // Recent pitch or yaw input weakens the damping to 0.35 while the timer is at its full 0.28 s,
    // then lets it recover. At 0.14 s left the factor is 0.675.
    const double holdFactor = hold < 0 ? 1.0 : 0.35 + 0.65 * (1 - std::min(hold / 0.28, 1.0));
    // Assisted damping grows with speed up to a cap at 50 and fades out over the first 0.12 s of
    // wall contact.
    const double authority = stabilizationAuthority * std::min(0.022 * speed, 1.1) *
                             std::clamp(1 - wallContactDuration / 0.12, 0.0, 1.0) * holdFactor;
    // Full input on an axis removes the assisted damping there, leaving just the small constant
    // added below, so the assist does not fight a deliberate slide. NaN counts as no input.
    const auto commandFactor = [](double a) { return std::isnan(a) ? 1.0 : 1 - std::min(std::abs(a), 1.0); };
    const double dl = commandFactor(s) * authority + 0.075;
    const double dv = commandFactor(u) * authority + 0.07;
    const VortaneVector damping = rgt * (-dl * dot(v, rgt)) - upv * (dv * dot(v, upv)) - fwd * (0.018 * dot(v, fwd));
    const VortaneVector drag = speed > 1e-8 ? v * (-0.00032 * speed) : VortaneVector{};

    // Must precede the avoidance and tightness calculations, which read hullSamples and
    // hullMinimumClearance.
    sampleHullProximity();
    const double thrustLength = length(thrust);
    const VortaneVector thrustDirection = thrustLength > 1e-12 ? thrust / thrustLength : VortaneVector{};
    const VortaneVector assistance =
        VortaneHullProximity::avoidance(hullSamples, thrustDirection, v) * stabilizationAuthority;
    const VortaneVector recovery = wallRecoveryAcceleration(thrustDirection);
    // The summed terms are accelerations, so multiplying by dt yields a velocity change. Position
    // is left to physicsWorld.
    VortaneVector target = v + (thrust + damping + drag + assistance + recovery) * dt;

    const auto frame = trackSnapshot->bestTunnelFrame(position);
    // Distance from the hull sphere to the nearest tunnel side, negative when it pokes through.
    // With no tunnel frame, 7 is used, which makes the tightness below zero.
    const double clearance =
        frame ? std::min(frame->halfWidth - std::abs(frame->lateral), frame->halfHeight - std::abs(frame->vertical)) -
                    playerRadius
              : 7.0;
    const double closenessClearance = hullSamples.empty() ? clearance : hullMinimumClearance;
    // A clearance of 7 or more gives 0, 4.6 gives 0.5, and 2.2 or less gives 1. Hull samples take
    // precedence over the tunnel estimate.
    const double tightness = std::clamp((7 - closenessClearance) / 4.8, 0.0, 1.0);
    const VortaneVector unaligned = target;
    target = VortaneFlightAssist::alignVelocity(target, fwd, f * stabilizationAuthority, tightness, dt);

    const double boostLimit = b.boostTargetSpeed + b.boostEngineHeadroom;
    double targetSpeed = length(target);
    // Speed above the boost limit bleeds off with a 1.5 s time constant instead of being cut: an
    // excess of 10 is about 3.7 after 1.5 s. safetyMaxSpeed below is the hard cap.
    if (targetSpeed > boostLimit) {
        const double reduced = boostLimit + std::exp(-dt / 1.5) * (targetSpeed - boostLimit);
        target = target * (reduced / targetSpeed);
        targetSpeed = length(target);
    }
    if (targetSpeed > b.safetyMaxSpeed) target = target * (b.safetyMaxSpeed / targetSpeed);

    if (debugCaptureEnabled) {
        debug.desiredThrust = thrust;
        debug.assistance = assistance;
        debug.recovery = recovery;
        debug.alignmentDelta = target - unaligned;
        debug.clearance = clearance;
        debug.tightness = std::clamp((7 - clearance) / 4.8, 0.0, 1.0);
        debug.alignmentRate =
            VortaneFlightAssist::alignmentRate(unaligned, fwd, f * stabilizationAuthority, debug.tightness);
        const double targetLength = length(target);
        debug.driftAngle =
            targetLength > 0.5 ? std::acos(std::clamp(dot(target / targetLength, fwd), -1.0, 1.0)) : 0.0;
        if (const auto impact = predictedHullImpact(1.0); impact && impact->time <= 1) {
            debug.predictedImpact = impact->point;
            debug.predictedImpactTime = impact->time;
        } else {
            debug.predictedImpact.reset();
            debug.predictedImpactTime = 0;
        }
    }

    // Has to run before the step, whose own changes are absorbed when physicsSerial is stored
    // after it.
    markDivergence();
    const double spin = std::max(length(angularVelocity), length(command));
    // Faster turning gets more substeps. At dt = 1/60 and spin 1 the raw value is 3.67, rounded up
    // to 4. The cap at 8 is applied before the integer cast, so a huge value cannot overflow it,
    // and a non-finite value takes 8.
    const double rawSubsteps = std::ceil(dt * spin * 2.2 / 0.01);
    const std::int64_t substeps =
        std::isfinite(rawSubsteps) ? std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min(rawSubsteps, 8.0)), 1, 8)
                                   : 8;
    const VortaneVector targetAngular = worldAngularVelocity(command);
    const auto result = physicsWorld->step(substeps, dt, target, targetAngular);
    physicsSerial = physicsWorld->mutationSerial;

    // Kept for the debug record as it stood before handleContact runs below.
    const double contactDuration = wallContactDuration;
    // With no result, position, orientation and both velocities stay as they were, and
    // handleContact still runs.
    if (result) {
        position = result->position;
        orientation = result->orientation;
        velocity = result->linearVelocity;
        // The conversion uses the ship's axes, so the new orientation must be stored first.
        angularVelocity = bodyAngularVelocity(result->angularVelocity);
        if (result->updateErrors != 0) ++physicsUpdateErrorSteps;
        if (debugCaptureEnabled) {
            const double after = length(result->linearVelocity);
            debug.appliedForce = result->appliedForce;
            debug.appliedTorque = result->appliedTorque;
            debug.contactNormal = length(result->contactNormal) > 1e-9 ? result->contactNormal : VortaneVector{};
            debug.contactPoint = result->contactPoint;
            debug.contactImpactSpeed = result->contactImpactSpeed;
            debug.contactSlideSpeed = result->contactSlideSpeed;
            debug.contactTouching = result->contactTouching;
            debug.contactPenetration = result->contactPenetration;
            debug.contactCount = result->contactCount;
            debug.updateErrors = result->updateErrors;
            debug.estimatedNormalImpulse = result->estimatedNormalImpulse;
            debug.contactRegion =
                vortaneFighterRegionFromRaw(result->contactRegion).value_or(VortaneFighterRegion::unknown);
            debug.physicsStepSeconds = result->physicsStepSeconds;
            debug.contactDuration = contactDuration;
            debug.targetVelocity = target;
            debug.targetAngularVelocity = command;
            debug.substeps = substeps;
            debug.contactSpeedLoss = std::max(speed - after, 0.0);
            // Share of kinetic energy lost over the step, floored at zero if the ship sped up.
            // Slowing from 20 to 10 gives 0.75.
            debug.contactEnergyLoss = speed > 1e-6 ? std::max(1 - after * after / (speed * speed), 0.0) : 0.0;
        }
    } else if (debugCaptureEnabled) {
        debug.substeps = substeps;
        debug.contactPoint = position;
        debug.contactNormal = {};
        debug.contactImpactSpeed = 0;
        debug.contactSlideSpeed = 0;
        debug.contactTouching = false;
        debug.contactPenetration = 0;
        debug.contactCount = 0;
        debug.estimatedNormalImpulse = 0;
        debug.contactSpeedLoss = 0;
        debug.contactEnergyLoss = 0;
    }

    handleContact(result, dt);
    // The reactor is collided separately, after the physics result has been taken. These
    // corrections change only the ship state here, not physicsWorld; reconcilePhysicsBody is the
    // method that can pass such differences on.
    if (!reactorDestroyed) {
        const VortaneVector previousVelocity = velocity;
        const ReactorContact contact = resolveReactorContact(position, velocity, playerRadius);
        if (contact.hit) {
            position = contact.position;
            velocity = contact.velocity;
            emitSparks(contact.contactPoint, contact.normal, 0.58, false);
            // Uses the velocity from before the collision response, as the resolved one no longer
            // shows how hard the ship hit.
            const double approach = std::max(-dot(previousVelocity, contact.normal), 0.0);
            if (approach > 3.8) {
                // Damage rises with the square of approach speed: 5 gives (117.5 - 67) / 20 =
                // 2.525, while 10 gives 20.15 and is capped at 18.
                applyPlayerDamage(false, std::clamp((4.7 * approach * approach - 67) / 20, 0.0, 18.0));
                spawnImpactDebris(contact.contactPoint, contact.normal, approach);
            }
        }
    }
}

// Carries changes made to the ship state since the saved values over to the physics body. A moved
// position needs a full reset, which also delivers the velocity; a velocity change alone is sent
// as an impulse.
void VortaneSimulation::reconcilePhysicsBody(const VortaneVector& savedPosition, const VortaneVector& savedVelocity) {
    if (length(position - savedPosition) > 1e-8) {
        markDivergence();
        physicsWorld->resetPlayer(position, orientation, velocity, worldAngularVelocity(angularVelocity));
        physicsSerial = physicsWorld->mutationSerial;
    } else if (length(velocity - savedVelocity) > 1e-10) {
        markDivergence();
        // Mass times velocity change is the impulse that produces that change. The body's state is
        // then read back, so both sides agree.
        const auto body = physicsWorld->applyImpulse((velocity - savedVelocity) * VortanePhysicsWorld::shipMass);
        physicsSerial = physicsWorld->mutationSerial;
        if (body) {
            position = body->position;
            orientation = body->orientation;
            velocity = body->linearVelocity;
            angularVelocity = bodyAngularVelocity(body->angularVelocity);
        }
    }
}

// Moves angularVelocity toward the rates asked for by input and assistance, within per-axis
// acceleration limits. The assistance terms scale with stabilizationAuthority.
void VortaneSimulation::commandAngularVelocity(double dt) {
    const double speed = length(velocity);
    // Turn response is 0.9 at rest, 1 at speed 22 and 0.86 from 85 up.
    const double g = speed <= 22 ? 0.9 + 0.1 * smoothstep(speed / 22) : 1 - 0.14 * smoothstep((speed - 22) / 63);
    const double fx = speed < 18 ? 1 + 0.17 * (1 - speed / 18) : 1.0;
    const double fy = speed < 12 ? 1 + 0.18 * (1 - speed / 12) : 1.0;
    const VortaneIntent::Rotation rc = intent.rotation();
    const VortaneVector tc = intent.translation().command;

    double pitch = 2.3 * rc.pitch * g * fx;
    double yaw = 1.85 * rc.yaw * g * fx * fy;
    double roll = 2.9 * rc.roll * g;
    if (std::abs(intent.roll) <= 0.02) roll += rollLevelingRate() * stabilizationAuthority;
    // Banking yaw gives way smoothly to the pilot's own yaw or strafe input and is gone at full
    // deflection of either.
    yaw += bankTurnYawRate() * stabilizationAuthority * (1 - smoothstep(std::abs(zeroIfNaN(rc.yaw)))) *
           (1 - smoothstep(std::abs(zeroIfNaN(tc.x))));

    // Input above 0.05 refills the timer to 0.28 s; otherwise it runs down. The timers are updated
    // before weathervaneRates reads them, so fresh steering silences the weathervane in the same
    // step.
    const auto holdTimer = [dt](double timer, double input) { return input > 0.05 ? 0.28 : std::max(timer - dt, 0.0); };
    weathervanePitchHold = holdTimer(weathervanePitchHold, std::abs(rc.pitch));
    weathervaneYawHold = holdTimer(weathervaneYawHold, std::abs(rc.yaw));
    weathervaneSlideHold = holdTimer(weathervaneSlideHold, std::abs(tc.x) + std::abs(tc.y));

    const WeathervaneRates vane = weathervaneRates(rc, tc);
    pitch += vane.pitch * stabilizationAuthority;
    yaw += vane.yaw * stabilizationAuthority;
    if (debugCaptureEnabled) debug.desiredAngularVelocity = {pitch, yaw, roll};

    const auto limitAxis = [dt](double c, double t, double up, double down) {
        if (std::abs(t - c) <= 1e-12) return t;
        // Slowing down or reversing gets the shorter time constant and the higher limit, so turns
        // stop more sharply than they start. At dt = 1/60, pitch from 0 toward 2 gains 0.21, while
        // from 2 toward 0 it loses 0.44.
        const bool slowing = c * t < 0 || std::abs(t) < std::abs(c);
        const double tau = slowing ? 0.024 : 0.048;
        const double lim = slowing ? down : up;
        const double rate = std::clamp((t - c) / tau, -lim, lim);
        const double next = c + dt * rate;
        // A step that would pass the target lands on it, which prevents oscillation when dt
        // exceeds tau.
        return (t - c) * (t - next) < 0 ? t : next;
    };
    const VortaneVector next{limitAxis(angularVelocity.x, pitch, 12.6, 26.4),
                             limitAxis(angularVelocity.y, yaw, 8.4, 20.0),
                             limitAxis(angularVelocity.z, roll, 14.0, 29.6)};
    // A NaN from input or assistance ends here as zero, so it cannot persist in angularVelocity.
    const auto clampAxis = [](double a) { return std::isnan(a) ? 0.0 : std::clamp(a, -4.2, 4.2); };
    angularVelocity = {clampAxis(next.x), clampAxis(next.y), clampAxis(next.z)};
}

// Slow roll back to level with the tunnel. It needs speed above 6, a tunnel frame and a bank
// measure t below 0.45, so steep banks are left alone.
double VortaneSimulation::rollLevelingRate() const {
    if (!(length(velocity) > 6)) return 0;
    const auto frame = trackSnapshot->bestTunnelFrame(position);
    if (!frame) return 0;
    const double t = dot(frame->up, right());
    if (!(std::abs(t) < 0.45)) return 0;
    // Fades in as the nose lines up with the tunnel, from 0.35 to 0.7; the absolute value makes
    // either travel direction count.
    const double a = smoothstep((std::abs(dot(frame->tangent, forward())) - 0.35) / 0.35);
    // The pull opposes t and fades to zero again at the 0.45 cutoff, so there is no jump there. It
    // is strongest, about 0.083, at t = 0.225.
    return std::clamp((t / -1.35) * (1 - std::abs(t) / 0.45) * a, -0.32, 0.32);
}

// Yaw that follows from banking, using the same bank measure as rollLevelingRate but without its
// cutoff. With t = 0.5, good alignment and speed 26 or more, the rate is -0.36.
double VortaneSimulation::bankTurnYawRate() const {
    const auto frame = trackSnapshot->bestTunnelFrame(position);
    if (!frame) return 0;
    const double a = smoothstep((std::abs(dot(frame->tangent, forward())) - 0.35) / 0.35);
    const double s = std::clamp(length(velocity) / 26, 0.0, 1.0);
    return dot(frame->up, right()) * -0.72 * s * a;
}

VortaneSimulation::WeathervaneRates VortaneSimulation::weathervaneRates(const VortaneIntent::Rotation& rc,
                                                                        const VortaneVector& tc) const {
    const double speed = length(velocity);
    if (!(speed > 5)) return {};
    const VortaneVector v = velocity / speed;
    const double w0 = std::min(speed / 30, 1.0);
    const double w = w0 * w0;
    const double rawPitch = std::clamp(-dot(v, up()) / 0.85 * w, -0.9, 0.9);
    const double rawYaw = std::clamp(dot(v, right()) / 0.85 * w, -0.9, 0.9);
    const double slide = fade(std::abs(tc.x) + std::abs(tc.y)) * fade(weathervaneSlideHold / 0.28);
    const double throttle = 1 - 0.5 * smoothstep(std::abs(zeroIfNaN(tc.z)));
    // Each axis is muted by its own input from 0.15 up and by its hold timer, then returns
    // gradually. Strafe or vertical input mutes both axes, and full throttle halves them.
    return {rawPitch * fade(std::abs(rc.pitch) / 0.15) * fade(weathervanePitchHold / 0.28) * slide * throttle,
            rawYaw * fade(std::abs(rc.yaw) / 0.15) * fade(weathervaneYawHold / 0.28) * slide * throttle};
}

// Smallest positive t at which |p + v * t| equals s * t, where p and v are the target's relative
// position and velocity. For p at distance 10, v zero and s = 5, the roots are 2 and -2, so the
// answer is 2.
std::optional<double> VortaneSimulation::interceptTime(const VortaneVector& p, const VortaneVector& v, double s) {
    const double a = lengthSquared(v) - s * s;
    const double b = 2 * dot(p, v);
    const double c = lengthSquared(p);
    // With nearly equal speeds the quadratic term vanishes and dividing by it would blow up. The
    // linear solution is positive only if the target is closing.
    if (std::abs(a) < 1e-9) {
        if (b < -1e-9) return -c / b;
        return std::nullopt;
    }
    const double d = b * b - 4 * a * c;
    if (!(d >= 0)) return std::nullopt;
    std::optional<double> best;
    // The sign of a decides which root is larger, so both are compared.
    for (const double root : {(-b - std::sqrt(d)) / (2 * a), (std::sqrt(d) - b) / (2 * a)})
        if (root > 0 && (!best || root < *best)) best = root;
    return best;
}

// Time to impact is clearance over approach speed: 3 at 6 gives 0.5 s. A negative clearance means
// contact now. Returns nothing without a warning, at an approach of 0.05 or less, or beyond the
// horizon.
std::optional<VortaneSimulation::HullImpactPrediction> VortaneSimulation::predictedHullImpact(double horizon) const {
    if (!hullWarning) return std::nullopt;
    const double c = hullWarning->clearance;
    const double v = hullWarning->approach;
    if (!(v > 0.05)) return std::nullopt;
    const double tau = c >= 0 ? c / v : 0.0;
    if (!(tau <= horizon)) return std::nullopt;
    return HullImpactPrediction{hullWarning->point + velocity * tau, tau};
}

}  // namespace tarvello
