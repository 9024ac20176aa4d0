/*
 * Turns closeness and contact with walls and the reactor into warnings, damage, haptic pulses and
 * particles. sampleHullProximity measures the gap to nearby panels, and handleContact uses the
 * smallest gap for near misses and the physics result for impacts, which it passes on to
 * applyPlayerDamage and the spawn methods. resolveReactorContact stands apart: it only computes a
 * corrected position and velocity. Particle variation comes from elapsed and indices, so the same
 * state gives the same effects.
 */
#include <algorithm>
#include <cmath>

#include "Tarvello/Game/VortaneSimulation.h"

namespace tarvello {
namespace {

// Yields a zero vector for input too short to have a direction, and for NaN, because the
// comparison is then false.
VortaneVector contactUnit(const VortaneVector& v, double threshold) {
    const double n = length(v);
    return n > threshold ? v / n : VortaneVector{};
}

// Conjugate divided by the squared length, which is the true inverse even if the quaternion has
// drifted from unit length. One near zero has no inverse, so the vector comes back unchanged.
VortaneVector inverseRotate(const VortaneVector& v, const VortaneQuaternion& q) {
    const double n2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (!(n2 > 1e-15)) return v;
    return rotate(v, VortaneQuaternion{-q.x / n2, -q.y / n2, -q.z / n2, q.w / n2});
}

}  // namespace

// For each nearby panel, takes the hull point facing it and records its gap and closing speed.
// Panel normals point into the wall here, so a point 0.5 short of the surface gets a clearance of
// 0.5, and one past it a negative value.
void VortaneSimulation::sampleHullProximity() {
    const VortaneTrack::Snapshot& track = *trackSnapshot;
    track.wallContacts(position, VortaneHullProximity::hullRadius(), 4.4, hullContacts, hullVisited);
    std::vector<VortaneHullProximity::Sample> samples;
    samples.reserve(hullContacts.size());
    const VortaneVector w = worldAngularVelocity(angularVelocity);
    for (const auto& contact : hullContacts) {
        if (contact.panelIndex < 0 || contact.panelIndex >= static_cast<std::int64_t>(track.wallPanels.size()))
            continue;
        const VortaneVector n = track.wallPanels[static_cast<std::size_t>(contact.panelIndex)].normal;
        const VortaneVector d = inverseRotate(n, orientation);
        const VortaneVector r = rotate(VortaneHullProximity::supportPoint(d), orientation);
        const VortaneVector p = position + r;
        // Adds the speed due to rotation, so a wing or tail swinging toward a wall counts as
        // approaching even if the craft's centre does not.
        const VortaneVector vp = velocity + cross(w, r);
        samples.push_back({dot(p - contact.point, -n), p, -n, std::max(dot(vp, n), 0.0)});
    }
    hullSamples = std::move(samples);

    hullMinimumClearance = std::numeric_limits<double>::infinity();
    hullWarning.reset();
    double bestTime = std::numeric_limits<double>::infinity();
    for (const auto& s : hullSamples) {
        hullMinimumClearance = std::min(hullMinimumClearance, s.clearance);
        // Skips points that are receding or barely moving, which also keeps the division below
        // away from zero.
        if (s.approach > 0.05) {
            // Time to touch: a gap of 0.4 closing at 2 gives 0.2 s. A point already past the
            // surface counts as 0, the most urgent.
            const double t = std::max(s.clearance, 0.0) / s.approach;
            if (t < 0.8 && t < bestTime) {
                bestTime = t;
                hullWarning = s;
            }
        }
    }
}

void VortaneSimulation::pulseHaptic(double cooldown) {
    if (hapticCooldown <= 0) {
        ++hapticPulseSerial;
        hapticCooldown = cooldown;
    }
}

void VortaneSimulation::requestHapticPulse(double intensity) {
    // Written so that NaN is rejected too. Stronger pulses get the shorter cooldown and may repeat
    // sooner.
    if (!(intensity > 0.34)) return;
    pulseHaptic(intensity > 0.72 ? 0.075 : 0.115);
}

// Works in two stages: first it records the contact, or looks for a near miss if there is none,
// then it applies the consequences of impactEvent. The near-miss test reads hullMinimumClearance,
// so that must be current.
void VortaneSimulation::handleContact(const std::optional<VortanePhysicsWorld::StepResult>& result, double dt) {
    if (result && result->contactTouching) {
        wallContactDuration += dt;
        lastContactNormal = length(result->contactNormal) > 1e-9 ? result->contactNormal : VortaneVector{};
        const double impact = result->contactImpactSpeed;
        const double slide = result->contactSlideSpeed;
        const double a = std::clamp(impact / 12, 0.0, 1.0);
        const double b = std::clamp(result->estimatedNormalImpulse / 11280, 0.0, 1.0);
        // Gentle touches count as scrapes, and so do harder ones at a shallow angle: sliding at
        // 40, an impact below 4.2 still qualifies.
        const bool candidate = impact < 2 || (slide >= 20 && impact < 0.105 * slide);
        const bool scrape = candidate && slide > 0.5;
        // Scrapes are capped at 0.08 so that they stay far below real hits. A direct impact at 6
        // with an impulse of 5640 gives 0.65 * 0.5 + 0.35 * 0.5 = 0.5.
        const double severity = scrape ? std::min(0.08 * std::clamp(slide / 80, 0.0, 1.0) + 0.02 * a, 0.08)
                                       : std::clamp(0.65 * a + 0.35 * b, 0.0, 1.0);
        const VortaneImpactEvent event{
            result->contactPoint,
            lastContactNormal,
            vortaneFighterRegionFromRaw(result->contactRegion).value_or(VortaneFighterRegion::unknown),
            impact,
            slide,
            result->estimatedNormalImpulse,
            angularVelocity,
            severity,
            scrape};
        impactEvent = event;
        // Lets a new event in when the old one is over 0.2 s old, missing, or no more severe.
        if (elapsed - lastImpactTime > 0.2 || !lastImpactEvent || lastImpactEvent->severity <= severity) {
            lastImpactEvent = event;
            lastImpactTime = elapsed;
        }
        nearMissCooldown = std::max(nearMissCooldown - dt, 0.0);
    } else {
        wallContactDuration = 0;
        lastContactNormal = {};
        nearMissCooldown = std::max(nearMissCooldown - dt, 0.0);
        // The exact comparison with zero works because the line above clamps the cooldown to 0.0.
        if (length(velocity) > 25 && nearMissCooldown == 0 && hullMinimumClearance > 0 &&
            hullMinimumClearance < 0.9) {
            nearMissCooldown = 1.1;
            ++nearMissSerial;
            pulseHaptic(0.115);
        }
    }

    if (impactEvent && (impactEvent->normalSpeed > 0.02 || impactEvent->tangentialSpeed > 0.5)) {
        const VortaneImpactEvent event = *impactEvent;
        VortaneVector into;
        // Needs a direction into the wall: the reversed contact normal, else the track's own wall
        // normal, else straight behind the craft, so the effects below have a usable one.
        if (length(event.freeNormal) > 1e-9)
            into = -event.freeNormal;
        else if (const auto n = trackSnapshot->outwardWallNormal(position, playerRadius))
            into = *n;
        else
            into = -forward();
        const double vn = event.normalSpeed;
        const double vt = event.tangentialSpeed;
        // Harder impacts add more: a normal speed of 9 without sliding adds 0.02 + 0.455 = 0.475.
        wallImpact = std::min(wallImpact + 0.02 + (0.05 + 0.045 * vn) * std::min(vn / 9 + 0.1 + vt / 34, 1.0), 1.0);
        if (vn > 5 && !event.isScrape && wallDamageCooldown <= 0) {
            const double damage = VortaneBalance::impactDamage(9.4, vn, vt);
            if (damage > 0) {
                wallDamageCooldown = 0.5;
                applyPlayerDamage(false, damage);
                if (vn > 7.3) spawnImpactDebris(event.point, into, vn);
            }
        }
        const double q = std::min(vn / 10 + vt / 22, 1.0);
        // The base of 0.36 is already above the threshold for a pulse, so every contact handled
        // here asks for one. The short cooldown applies once q exceeds 0.72.
        requestHapticPulse(0.5 * q + 0.36);
        // At full strength this is 72 sparks per second, or 0.3 per fixed step, so one appears
        // every three or four steps.
        playerScrapeAccumulator += dt * q * 72;
        while (playerScrapeAccumulator >= 1) {
            playerScrapeAccumulator -= 1;
            // The remaining fraction shifts the time passed on, so several sparks from one step do
            // not come out identical.
            spawnScrapeSpark(false, event.point, into, velocity, elapsed + playerScrapeAccumulator);
        }
    } else {
        playerScrapeAccumulator = std::max(playerScrapeAccumulator - 5 * dt, 0.0);
    }
}

void VortaneSimulation::applyPlayerDamage(bool bypass, double amount) {
    if (!(amount > 0)) return;
    if (!bypass && damageInvulnerability > 0) return;
    // Softens hits as energy falls: full damage at 100, 0.8 of it at 50 and close to 0.6 near
    // zero.
    amount *= energy < 0 ? 0.6 : 1 - 0.4 * (1 - std::min(energy / 100, 1.0));
    damageInvulnerability = 0.22;
    // A fatal hit taken at 22 or more leaves 9 energy, at most twice. At energy 30, a hit of 60
    // scales to 43.2 and would kill, so the save applies. As 9 is below 22, the next fatal hit is
    // not caught.
    if (energy >= 22 && energy - amount <= 0 && mercySavesUsed <= 1) {
        ++mercySavesUsed;
        energy = 9;
        damageInvulnerability = 0.62;
    } else {
        energy = std::max(energy - amount, 0.0);
    }
    wallImpact = std::max(wallImpact, 0.48);
    playerDamagePulse = std::max(playerDamagePulse, std::min(amount / 24 + 0.34, 1.0));
    const double h = amount / 18 + 0.48;
    if (h >= 1)
        pulseHaptic(0.075);
    else
        requestHapticPulse(h);
    if (energy <= 0) gameOver = true;
}

void VortaneSimulation::spawnImpactDebris(const VortaneVector& point, const VortaneVector& direction, double speed) {
    const VortaneVector d = length(direction) > 1e-8 ? normalized(direction, 0) : -forward();
    const double rawCount = speed / 3.2;
    // Speed 10 gives 3 pieces. The value is limited before the cast because converting an
    // out-of-range double to int is undefined, and the outer clamp guarantees at least one piece.
    const int count = std::isfinite(rawCount) ? std::clamp(static_cast<int>(std::clamp(rawCount, 0.0, 5.0)), 1, 5) : 1;
    // Chooses an axis that is not nearly parallel to d, since the cross product would otherwise
    // shrink toward zero and leave no sideways direction.
    const VortaneVector ref = std::abs(d.y) >= 0.85 ? VortaneVector{1, 0, 0} : VortaneVector{0, 1, 0};
    const VortaneVector t = contactUnit(cross(d, ref), 1e-12);
    const VortaneVector b = contactUnit(cross(d, t), 1e-12);
    for (int i = 0; i < count; ++i) {
        const double n = 4.1 * elapsed + 2.39 * i;
        const double life = 0.9 + 0.18 * (i % 3);
        debris.push_back({point,
                          velocity * 0.72 + d * (0.55 * i + 2.1) + (t * std::sin(n) + b * std::cos(1.23 * n)) * 1.25,
                          orientation,
                          {i + 1.7, std::sin(n) - 2, std::cos(n) + 1.3},
                          0.12 + (i % 2 == 1 ? 0.07 : 0.0),
                          life,
                          life,
                          false});
    }
    // New pieces sit at the back, so this removes the oldest.
    if (debris.size() > maximumDebris)
        debris.erase(debris.begin(), debris.begin() + static_cast<std::ptrdiff_t>(debris.size() - maximumDebris));
}

void VortaneSimulation::spawnScrapeSpark(bool hostile, const VortaneVector& point, const VortaneVector& d,
                                         const VortaneVector& v, double tau) {
    // Keeps the part of the velocity that runs along the wall, which needs d to be of unit length.
    // With almost no sliding, the craft's right axis stands in.
    VortaneVector m = v - d * dot(v, d);
    m = length(m) > 0.01 ? normalized(m, 0) : right();
    const VortaneVector side = normalized(cross(d, m));
    const double u = 0.72 + 0.18 * std::cos(19.1 * tau);
    const double k = 0.55 * std::sin(31.7 * tau);
    // Launch scale grows with speed from 3.8 up to 11.3; at speed 10 it is 8.
    const double h = std::min(0.42 * length(v), 7.5) + 3.8;
    const double life = 0.34 + 0.12 * (0.5 + 0.5 * std::sin(23.3 * tau));
    sparks.push_back({point, (m * -u - d * 0.22 + side * k) * h, life, life, hostile});
    if (sparks.size() > maximumSparks)
        sparks.erase(sparks.begin(), sparks.begin() + static_cast<std::ptrdiff_t>(sparks.size() - maximumSparks));
}

// Tests a sphere against the turning octahedron in the reactor's own frame, then turns the result
// back into world space.
VortaneSimulation::ReactorContact VortaneSimulation::resolveReactorContact(const VortaneVector& p,
                                                                           const VortaneVector& v,
                                                                           double radius) const {
    ReactorContact out{p, v, false, {}, {}};
    const VortaneQuaternion q = reactorOrientation();
    const VortaneVector local = inverseRotate(p - reactorPosition, q);
    // Cheap rejection with a sphere slightly larger than the corner distance of 2.2. NaN input
    // also ends here as a miss.
    if (!(length(local) < radius + 2.244)) return out;

    const auto& vertices = reactorVertices();
    double bestDistance = std::numeric_limits<double>::infinity();
    VortaneVector closest;
    VortaneVector normal;
    for (const auto& face : reactorFaces()) {
        const VortaneVector& a = vertices[face[0]];
        const VortaneVector& b = vertices[face[1]];
        const VortaneVector& c = vertices[face[2]];
        const VortaneVector point = VortaneTrack::closestPointOnTriangle(local, a, b, c);
        const double distance = length(local - point);
        if (distance < bestDistance) {
            bestDistance = distance;
            closest = point;
            // With the centre practically on the face there is no offset to normalise, so the
            // outward face winding supplies the normal.
            normal = distance > 1e-8 ? (local - point) / distance : normalized(cross(b - a, c - a));
        }
    }
    double push;
    const double sum = std::abs(local.x) + std::abs(local.y) + std::abs(local.z);
    // The octahedron is the set where the absolute coordinates sum to at most 2.2. A centre at
    // (0.5, 0.5, 0.2) sums to 1.2, lies 0.577 deep, and with radius 0.66 is pushed out by 1.237.
    if (sum < 2.2) {
        const double depth = (2.2 - sum) / std::sqrt(3.0);
        // Zero counts as positive, so a centre at the very middle still gets a definite way out.
        const auto sign = [](double x) { return x < 0 ? -1.0 : 1.0; };
        normal = VortaneVector{sign(local.x), sign(local.y), sign(local.z)} / std::sqrt(3.0);
        push = radius + std::max(depth, 0.0);
    } else if (radius > bestDistance) {
        push = radius - bestDistance;
    } else {
        return out;
    }
    const VortaneVector n = normalized(rotate(normal, q));
    out.position = p + n * push;
    const double vn = dot(v, n);
    // Cancels the approach and returns 6 % of it: -10 along the normal becomes 0.6 before the
    // slight damping below. Motion away from the reactor is not reflected.
    if (vn < 0) out.velocity = v - n * (1.06 * vn);
    out.velocity *= 0.992;
    out.hit = true;
    out.contactPoint = reactorPosition + rotate(closest, q);
    out.normal = n;
    return out;
}

void VortaneSimulation::emitDamageSmoke(double dt) {
    const double b = energy < 0 ? 1.0 : 1 - energy / 100;
    if (energy >= 62) {
        playerSmokeAccumulator = std::max(playerSmokeAccumulator - 2 * dt, 0.0);
        return;
    }
    // Puffs per second rise with damage: 3.6 at energy 50 and 6.2 at 0. The loop then emits whole
    // puffs and keeps the rest for later steps.
    playerSmokeAccumulator += dt * (5.2 * b + 1);
    while (playerSmokeAccumulator >= 1) {
        playerSmokeAccumulator -= 1;
        const double life = 0.95 * b + 0.85;
        smoke.push_back({position - forward() * 0.62 + up() * 0.08,
                         velocity * 0.72 - forward() * (0.9 * b + 0.55) + up() * 0.22, 0.34 * b + 0.28, life, life,
                         false});
    }
}

}  // namespace tarvello
