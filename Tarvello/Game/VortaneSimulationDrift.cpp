/*
 * Moves the floating bodies, resolves their contacts and breaks them apart. updateDriftBodies
 * integrates forces and wall hits, while resolveDriftBodyContacts separates overlaps with the
 * player, the drones and other bodies. Hard knocks go through damageDriftBody, which turns a spent
 * body into debris. Dead bodies stay in the list with alive cleared, so indices and references
 * held by running loops remain valid, and every loop here skips them.
 */
#include <algorithm>
#include <cmath>

#include "Tarvello/Game/VortaneSimulation.h"
#include "Tarvello/Game/VortaneSimulationMath.h"

namespace tarvello {

// Adds up a pull toward home, a slow sway and the player's wake, then damps and moves the body
// against the walls. Cohesion is how strongly a body holds to its home: it only falls here, and at
// 0.015 or less the pull stops for good.
void VortaneSimulation::updateDriftBodies(double dt) {
    const double playerSpeed = length(velocity);
    for (auto& b : driftBodies) {
        if (!b.alive) continue;
        // The pose is saved before anything changes, so it holds the state at the start of this
        // step.
        b.previousPresentationPosition = b.position;
        b.previousPresentationOrientation = b.orientation;
        b.phase += dt;
        b.orientation = vortane_math::spun(b.orientation, b.angularVelocity, dt);
        // Exponential damping gives the same decay over a given time however it is split into
        // steps.
        b.angularVelocity *= std::exp(-0.11 * dt);

        VortaneVector a;
        const VortaneVector home = b.homePosition - b.position;
        if (b.cohesion > 0.015 && length(home) > 0.02) a += home * (0.22 * b.cohesion);
        // The id shifts each body's phase, so bodies do not sway in unison.
        const double A = b.phase + 0.73 * static_cast<double>(b.id);
        a += VortaneVector{0.055 * std::sin(0.71 * A), 0.045 * std::cos(0.53 * A), 0.05 * std::sin(0.43 * A + 1.2)};
        const double C = length(b.position - position);
        if (C > 1e-6 && C < 6.5 && playerSpeed > 5) {
            const double I = std::pow(std::max(1 - C / 6.5, 0.0), 2);
            a += velocity * (0.075 * I) + (b.position - position) / C * (0.42 * I * playerSpeed);
            if (I > 0.24) b.cohesion = std::max(b.cohesion - 0.34 * I * dt, 0.0);
        }
        b.velocity = (b.velocity + a * dt) * std::exp(-0.16 * dt);

        // The velocity is passed by reference and comes back already bounced and slowed by
        // friction.
        const WallCollision o = collideWithWalls(b.position, b.position + b.velocity * dt, b.radius, 0.55, 0.05, b.velocity);
        b.position = o.position;
        if (o.impactSpeed > 0.15) {
            const VortaneVector T = b.velocity - o.normal * dot(b.velocity, o.normal);
            if (length(T) > 1e-6) b.angularVelocity += normalized(T, 0) * std::min(0.16 * o.impactSpeed, 2.8);
            b.cohesion *= 0.996;
        }
    }
}

// Handles the player first, then drones, then pairs of bodies. Positions are corrected as it goes,
// so later tests see the results of earlier ones.
void VortaneSimulation::resolveDriftBodyContacts() {
    constexpr double m2 = craftContactMass;
    for (std::size_t i = 0; i < driftBodies.size(); ++i) {
        VortaneDriftBody& b = driftBodies[i];
        if (!b.alive) continue;
        const double m = b.mass;
        const double C = length(b.position - position);
        const double R = b.radius + craftContactRadius;
        if (C < R) {
            const VortaneVector n = C > 1e-7 ? (b.position - position) / C : VortaneVector{0, 1, 0};
            const double p = R - std::max(C, 1e-7);
            // The player's share of the overlap grows with the body's mass. Whatever
            // clipPlayerPush removes is given to the body: with equal masses and overlap 0.2, a
            // player who cannot move leaves the full 0.2 to the body.
            const VortaneVector h = clipPlayerPush(-n * (p * m / (m + m2)));
            position += h;
            b.position += n * std::max(p + dot(n, h), p * m2 / (m + m2));
            const double w = dot(n, b.velocity - velocity);
            if (w < 0) {
                // The factor 1.42 means a restitution of 0.42, and equal and opposite impulses
                // conserve momentum.
                const double j = -1.42 * w / (1 / m + 1 / m2);
                velocity -= n * (j / m2);
                b.velocity += n * (j / m);
                b.cohesion = std::max(b.cohesion - std::min(0.055 * std::abs(w), 0.85), 0.0);
                if (std::abs(w) > 8) {
                    // Damage starts above closing speed 8; at 10 it is 3 * 0.26 = 0.78.
                    damageDriftBody(static_cast<std::int64_t>(i), std::min((std::abs(w) - 7) * 0.26, 2.8),
                                    n * (j / std::max(m, 0.12)));
                    wallImpact = std::max(wallImpact, std::min(std::abs(w) / 45, 0.28));
                }
            }
        }
        // The knock from the player may have just destroyed this body.
        if (!b.alive) continue;
        for (auto& e : enemies) {
            if (!(e.health > 0)) continue;
            const VortaneVector d = b.position - e.position;
            const double Y = length(d);
            const double reach = b.radius + e.radius;
            if (!(Y < reach)) continue;
            const VortaneVector n = Y > 1e-7 ? d / Y : VortaneVector{1, 0, 0};
            const double p = reach - std::max(Y, 1e-7);
            // Drones barely give way: the body takes 88% of the overlap and the drone 12%,
            // whatever their masses.
            b.position += n * (0.88 * p);
            e.position -= n * (0.12 * p);
            const double S = dot(n, b.velocity - e.velocity);
            if (S < 0) {
                const VortaneVector H = n * (-S);
                // The two changes add up to 1.28 times the closing speed, so a pair meeting at 10
                // parts at 2.8.
                b.velocity += H * 1.22;
                e.velocity -= H * 0.06;
                b.cohesion *= 0.72;
                if (S < -7.5) damageDriftBody(static_cast<std::int64_t>(i), std::min((-S - 6.5) * 0.24, 2.5), H);
                if (!b.alive) break;
            }
        }
    }
    for (std::size_t j = 0; j < driftBodies.size(); ++j) {
        // Starting at j + 1 visits each pair once and never tests a body against itself.
        for (std::size_t k = j + 1; k < driftBodies.size(); ++k) {
            VortaneDriftBody& a = driftBodies[j];
            VortaneDriftBody& b = driftBodies[k];
            if (!a.alive || !b.alive) continue;
            const VortaneVector d = b.position - a.position;
            const double P = length(d);
            const double reach = a.radius + b.radius;
            if (!(P < reach)) continue;
            const VortaneVector n = P > 1e-7 ? d / P : VortaneVector{1, 0, 0};
            const double p = reach - std::max(P, 1e-7);
            const double M = a.mass + b.mass;
            a.position -= n * (p * b.mass / M);
            b.position += n * (p * a.mass / M);
            const double S = dot(n, b.velocity - a.velocity);
            if (S < 0) {
                // Takes away 54% of the closing speed, shared so that the lighter body changes
                // more and momentum is kept. Bodies do not damage each other here.
                const double impulse = -0.54 * S;
                a.velocity -= n * (impulse * b.mass / M);
                b.velocity += n * (impulse * a.mass / M);
            }
        }
    }
}

// Only a tenth of the impulse is added to the velocity, on top of any push the caller already
// gave. When health runs out, five non-hostile pieces replace the body.
void VortaneSimulation::damageDriftBody(std::int64_t index, double amount, const VortaneVector& impulse) {
    if (index < 0 || index >= static_cast<std::int64_t>(driftBodies.size())) return;
    VortaneDriftBody& b = driftBodies[static_cast<std::size_t>(index)];
    if (!b.alive || !(amount > 0)) return;
    b.health -= amount;
    b.cohesion = std::max(b.cohesion - std::min(0.28 * amount, 1.0), 0.0);
    b.velocity += impulse * 0.1;
    emitSparks(b.position, length(impulse) > 1e-8 ? normalized(impulse, 0) : VortaneVector{0, 1, 0},
               std::min(0.18 * amount + 0.22, 0.72), false);
    if (b.health > 0) return;
    b.alive = false;
    for (int i = 0; i < 5; ++i) {
        const double w = 2.399963229728653 * i + 0.41 * static_cast<double>(b.id);
        const VortaneVector c = normalized({std::cos(w), std::sin(0.73 * w), std::sin(w)});
        const double life = 0.75 + 0.16 * (i % 3);
        debris.push_back({b.position + c * (0.28 * b.radius),
                          b.velocity * 0.72 + c * (2.4 + 0.35 * i),
                          VortaneQuaternion::identity(),
                          {3.2 * std::sin(w), 3.0 * std::cos(1.3 * w), 3.4 * std::sin(0.9 * w)},
                          0.07 + 0.04 * (i % 2),
                          life,
                          life,
                          false});
    }
    vortane_math::keepNewestOf(debris, maximumDebris);
}

// Returns the living body whose hit point lies closest to the start of the segment, or nothing. On
// an exact tie the lower index wins.
std::optional<VortaneSimulation::DriftBodyHit> VortaneSimulation::driftBodyHit(const VortaneVector& from,
                                                                               const VortaneVector& to) const {
    std::optional<DriftBodyHit> best;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < driftBodies.size(); ++i) {
        const VortaneDriftBody& b = driftBodies[i];
        if (!b.alive) continue;
        if (const auto p = segmentSphereHit(from, to, b.position, b.radius)) {
            const double d = length(*p - from);
            if (d < bestDistance) {
                bestDistance = d;
                best = DriftBodyHit{static_cast<std::int64_t>(i), *p};
            }
        }
    }
    return best;
}

}  // namespace tarvello
