/*
 * Turns hits on drones into scorch marks, shoves, broken faces and chained explosions. Control
 * runs from damageEnemy to breakEnemyFace when a face gives way, and to destroyEnemy when health
 * reaches zero. destroyEnemy sends its blast to the player and to the neighbours, and the
 * neighbour pass calls damageEnemy again, so one kill can set off others within the same call.
 * That recursion ends because a drone's health is zero before its blast starts and drones without
 * health are skipped. Scatter comes from indices, loop counters and elapsed time, not from a
 * random generator.
 */
#include <algorithm>
#include <cmath>

#include "Tarvello/Game/VortaneSimulation.h"
#include "Tarvello/Game/VortaneSimulationMath.h"

namespace tarvello {
namespace {

using vortane_math::inverseRotate;
using vortane_math::keepNewestOf;
using vortane_math::unitOr;

// In radians, about 137.5 degrees. Multiples of it keep falling into the widest gaps around a
// circle, so any number of pieces spreads out without forming spokes.
constexpr double debrisGoldenAngle = 2.399963229728653;

}  // namespace

// Möller-Trumbore test of the segment p0 to p1 against one triangle, accepting either side of it.
// The corners must be relative to the hull centre, because the normal is turned outward by
// comparing it with the centroid seen from the origin.
std::optional<VortaneTriangleHit> hullTriangleHit(const VortaneVector& p0, const VortaneVector& p1,
                                                  const VortaneVector& a, const VortaneVector& b,
                                                  const VortaneVector& c) {
    // d keeps its full length, so t is a fraction of the segment: 0 at p0, 1 at p1.
    const VortaneVector d = p1 - p0;
    const VortaneVector e1 = b - a;
    const VortaneVector e2 = c - a;
    const VortaneVector pv = cross(d, e2);
    const double det = dot(e1, pv);
    // A near-zero determinant means the segment runs parallel to the triangle or the triangle has
    // no area. Written as a negated comparison, so NaN is rejected too, as in the range tests
    // below.
    if (!(std::abs(det) > 1e-10)) return std::nullopt;
    const double inv = 1 / det;
    const VortaneVector tv = p0 - a;
    const double u = dot(tv, pv) * inv;
    // The small slack on u, v and t lets a segment through a shared edge hit at least one of the
    // two triangles instead of slipping between them.
    if (!(u >= -1e-9 && u <= 1.000000001)) return std::nullopt;
    const VortaneVector qv = cross(tv, e1);
    const double v = dot(d, qv) * inv;
    if (!(v >= -1e-9 && u + v <= 1.000000001)) return std::nullopt;
    const double t = dot(e2, qv) * inv;
    if (!(t >= -1e-9 && t <= 1.000000001)) return std::nullopt;
    const double fraction = std::clamp(t, 0.0, 1.0);
    VortaneVector normal = normalized(cross(e1, e2));
    if (dot(normal, (a + b + c) / 3.0) < 0) normal = -normal;
    return VortaneTriangleHit{fraction, p0 + d * fraction, normal};
}

// Applies one hit in a fixed order: mark, push, health loss, sparks, face break, destruction. The
// direction is normalized for the push, but its length is passed on unchanged and scales how fast
// the debris flies.
void VortaneSimulation::damageEnemy(std::int64_t index, double amount, const VortaneVector& at,
                                    const VortaneVector& direction, double impulse) {
    if (index < 0 || index >= static_cast<std::int64_t>(enemies.size())) return;
    VortaneEnemy& e = enemies[static_cast<std::size_t>(index)];
    // Ignoring drones with no health keeps a second hit in the same blast chain from destroying
    // one twice. A NaN amount is rejected as well.
    if (!(e.health > 0) || !(amount > 0)) return;
    const double a = amount;
    const double r = e.radius;
    // The hit is taken into the drone's own frame, so marks stay in place on the hull as it turns
    // and moves.
    const VortaneVector L = inverseRotate(at - e.position, e.orientation);
    const VortaneEnemy::SurfaceHit h = e.surfaceHit(L, r);
    const VortaneVector W = rotate(h.point, e.orientation);
    const VortaneVector N = unitOr(rotate(h.normal, e.orientation), 1e-12);
    const VortaneVector H = e.position + W;

    // Scorch mark: a hit near an old one deepens it.
    const double markRadius = std::min(0.055 * a, 0.3) + 0.15;
    // An amount of 2 gives severity 0.32 + 0.18 = 0.5 and mark radius 0.11 + 0.15 = 0.26.
    const double severity = std::min(0.16 * a + 0.18, 1.0);
    VortaneDamageMark* nearest = nullptr;
    double nearestDistance = std::numeric_limits<double>::infinity();
    for (auto& mark : e.damageMarks) {
        const double dist = length(mark.localPosition - h.point);
        if (dist < nearestDistance) {
            nearestDistance = dist;
            nearest = &mark;
        }
    }
    // A merged mark keeps its old position, so repeated hits deepen one spot rather than dragging
    // it across the hull.
    if (nearest && nearestDistance < 0.33 * r) {
        nearest->severity = std::min(severity + nearest->severity, 1.6);
        nearest->radius = std::min(nearest->radius + 0.28 * markRadius, 0.48 * r);
        nearest->localNormal = h.normal;
    } else {
        e.damageMarks.push_back({h.point, h.normal, severity, markRadius, 0});
        keepNewestOf(e.damageMarks, 14);
    }

    // Without a usable direction the push goes straight into the hull, against the surface normal.
    const VortaneVector u = length(direction) > 1e-8 ? normalized(direction, 0) : -N;
    // Amount 1 with impulse 1 gives 3.8 + 2.2 = 6. The cap of 24 and the mass floor below limit
    // how far a light drone can be thrown.
    const double J = std::min((3.8 * a + 2.2) * std::max(impulse, 0.0), 24.0);
    e.velocity += u * (J / std::max(e.mass, 0.35));
    // The cross product of hit offset and push gives the spin axis, and its length is the lever
    // arm. A push through the centre has no lever and adds no spin, and the check also avoids
    // dividing by zero.
    const VortaneVector A = cross(W, u);
    const double lever = length(A);
    if (lever > 1e-8)
        e.angularVelocity += (A / lever) * std::min(lever * J / std::max(0.18 * e.mass * r * r, 0.55), 2.8);
    e.health = std::max(e.health - a, 0.0);
    emitSparks(H, N, std::min(0.16 * a + 0.42, 1.0), true);

    // A hit is light when it is small and leaves at least 58% health, unless it lands near a deep
    // mark. The mark just updated counts: two hits of 2 on one spot add up to severity 1.0, above
    // 0.82, so the second can break the face.
    bool light = a < 2.35 && e.health / std::max(e.maxHealth, 1e-9) >= 0.58;
    if (light)
        for (const auto& mark : e.damageMarks)
            if (mark.severity > 0.82 && length(mark.localPosition - h.point) < 0.36 * r) light = false;
    // One bit per face, so a face sheds its pieces once. Face numbers must stay within 0 to 15 to
    // fit the mask.
    const auto bit = static_cast<std::uint16_t>(1u << h.face);
    if (!light && (e.brokenFaceMask & bit) == 0) {
        e.brokenFaceMask = static_cast<std::uint16_t>(e.brokenFaceMask | bit);
        breakEnemyFace(index, a >= 3 ? 4 : 2, H, N, direction);
    }
    if (e.health <= 0) destroyEnemy(index, direction);
}

// Throws pieces outward from a broken face on top of 78% of the drone's velocity. At least one
// piece is made even if fewer are asked for.
void VortaneSimulation::breakEnemyFace(std::int64_t index, int pieces, const VortaneVector& at,
                                       const VortaneVector& normal, const VortaneVector& direction) {
    if (index < 0 || index >= static_cast<std::int64_t>(enemies.size())) return;
    const VortaneEnemy& e = enemies[static_cast<std::size_t>(index)];
    const int n = std::max(pieces, 1);
    const VortaneVector N = length(normal) > 1e-8 ? normalized(normal, 0) : rotate({0, 0, 1}, e.orientation);
    // The helper axis must not be nearly parallel to N, or the cross products that build the two
    // tangents would collapse to zero.
    const VortaneVector G = std::abs(N.y) < 0.85 ? VortaneVector{0, 1, 0} : VortaneVector{1, 0, 0};
    const VortaneVector T1 = normalized(cross(N, G));
    const VortaneVector T2 = normalized(cross(N, T1));
    // Here the length of the direction matters: the blast pass sends length 18, which adds 0.81 to
    // the speed of each piece.
    const VortaneVector B = direction * 0.045 + e.velocity * 0.78;
    const VortaneVector S = at + N * 0.04;
    const double seed = 1.91 * static_cast<double>(index) + 3.7 * elapsed;
    for (int i = 0; i < n; ++i) {
        const double alpha = seed + 2.17 * i;
        const double out = 2.8 + 0.9 * (i % 3);
        const double spread = 1.7 + 0.18 * i;
        const double life = 1.25 + 0.22 * (i % 4);
        debris.push_back({S,
                          B + N * out + (T1 * (0.75 * std::sin(alpha)) + T2 * (0.75 * std::cos(1.31 * alpha))) * spread,
                          e.orientation,
                          {2 * std::sin(alpha) + 1.4, 2.2 * std::cos(0.71 * alpha) - 1.6, 2.4 * std::sin(1.37 * alpha) + 1.1},
                          0.16 + 0.075 * (i % 3),
                          life,
                          life,
                          true});
    }
    keepNewestOf(debris, maximumDebris);
}

// Sets health to zero and marks every face broken first, then applies the blast, and only then
// adds debris, smoke and sparks.
void VortaneSimulation::destroyEnemy(std::int64_t index, const VortaneVector& direction) {
    if (index < 0 || index >= static_cast<std::int64_t>(enemies.size())) return;
    VortaneEnemy& e = enemies[static_cast<std::size_t>(index)];
    e.health = 0;
    e.brokenFaceMask = VortaneEnemyHull::allFacesBroken;
    const VortaneVector X = e.position;
    const double r = e.radius;
    const VortaneVector V = e.velocity;
    const VortaneQuaternion q = e.orientation;
    explosions.push_back({X, 0.72, 0.72, 6.4, true});
    keepNewestOf(explosions, maximumExplosions);
    applyBlastToPlayer(true, X, 6.4, 46, 12.5);
    // Runs before this drone's debris is added below, so those pieces fly at their own speeds and
    // are not pushed by the blast that made them.
    applyBlastToNeighbours(index, X, 6.4);

    const double k = static_cast<double>(index);
    for (int i = 0; i < 18; ++i) {
        const double beta = 0.71 * k + debrisGoldenAngle * i;
        const VortaneVector c = normalized({std::cos(beta), 0.27 * (i % 7) - 0.82, std::sin(beta)});
        // Since 7 and 9 share no factor, (7 * i) % 9 steps through all nine speeds from 3.8 to
        // 7.96 in a shuffled order, and 18 pieces use each speed twice.
        const double speed = 3.8 + 0.52 * ((7 * i) % 9);
        const double life = 1.45 + 0.2 * (i % 5);
        debris.push_back({X + c * (0.32 * r),
                          direction * 0.025 + V * 0.62 + c * speed,
                          q,
                          {4.2 * std::sin(1.7 * beta), 4.0 * std::cos(1.31 * beta), 4.4 * std::sin(0.83 * beta + 0.6)},
                          0.16 + 0.085 * (i % 4),
                          life,
                          life,
                          true});
    }
    keepNewestOf(debris, maximumDebris);
    for (int i = 0; i < 10; ++i) {
        const double gamma = 0.49 * k + debrisGoldenAngle * i;
        const VortaneVector c = normalized({std::cos(gamma), 0.35 * std::sin(0.73 * gamma) + 0.25, std::sin(gamma)});
        const double life = 1.35 + 0.22 * (i % 4);
        smoke.push_back({X + c * (0.18 * r), V * 0.42 + c * (0.7 + 0.24 * (i % 3)), 0.46 + 0.16 * (i % 3), life, life,
                         true});
    }
    emitSparks(X, unitOr(position - X, 1e-12), 1, true);
    const double distance = length(position - X);
    // 14.08 is 2.2 * 6.4 written out, so the two must change together. Strength is 1.0 at the
    // centre, 0.71 at distance 7.04, and nears 0.42 at the edge.
    if (distance < 2.2 * 6.4) requestHapticPulse(std::min(0.42 + 0.58 * (1 - distance / 14.08), 1.0));
}

// Returns the damage handed to applyPlayerDamage, or 0 when the craft is out of range or a wall
// blocks the line from the centre.
double VortaneSimulation::applyBlastToPlayer(bool checkLineOfSight, const VortaneVector& center, double radius,
                                             double damage, double push) {
    if (!(radius > 0) || !(damage > 0)) return 0;
    const double m = length(position - center);
    // Distance is measured to the craft's contact sphere, not its centre, so a negative gap means
    // the blast began inside it and counts as full strength.
    const double gap = m - craftContactRadius;
    if (!(gap < radius)) return 0;
    if (checkLineOfSight) {
        std::vector<std::int64_t> visited;
        if (trackSnapshot->firstWallHit(center, position, visited)) return 0;
    }
    const double t = gap < 0 ? 0 : std::clamp(gap / radius, 0.0, 1.0);
    const double s = 1 - t;
    // Smoothstep falloff, flat at both ends. Halfway out the weight is 0.5, so a 46 damage, 12.5
    // push blast gives 23 and 6.25.
    const double w = s * s * (3 - 2 * s);
    const VortaneVector u = m > 1e-8 ? (position - center) / m : -forward();
    applyPlayerDamage(true, damage * w);
    velocity += u * (push * w);
    // Both feedback values are only raised here, so a weak blast can't cut short a stronger one
    // still showing.
    wallImpact = std::max(wallImpact, std::min(0.58 * w + 0.42, 1.0));
    playerDamagePulse = std::max(playerDamagePulse, std::min(0.5 * w + 0.5, 1.0));
    if (w > 0.32) spawnImpactDebris(position - u * (craftContactRadius * 0.72), -u, 8 * w + 5);
    return damage * w;
}

// Pushes debris, drift bodies and other drones that have a clear line to the centre, each with its
// own reach and falloff. Debris goes first, so pieces from drift bodies broken in the second loop
// are not pushed as well.
void VortaneSimulation::applyBlastToNeighbours(std::int64_t source, const VortaneVector& center, double radius) {
    std::vector<std::int64_t> visited;
    const auto clear = [&](const VortaneVector& to) { return !trackSnapshot->firstWallHit(center, to, visited); };
    const double t = elapsed;
    const std::size_t pieces = debris.size();
    for (std::size_t i = 0; i < pieces; ++i) {
        VortaneDebris& piece = debris[i];
        const double delta = length(piece.position - center);
        if (!(delta > 1e-8 && delta < 1.55 * radius) || !clear(piece.position)) continue;
        const double g = std::pow(1 - std::min(delta / (1.55 * radius), 1.0), 2);
        const double x = static_cast<double>(i);
        piece.velocity += (piece.position - center) / delta * (10.5 * g);
        piece.angularVelocity +=
            VortaneVector{3.2 * std::sin(1.17 * x + t), 3.0 * std::cos(0.91 * x + t), 3.4 * std::sin(1.53 * x + t)} * g;
    }
    for (std::size_t i = 0; i < driftBodies.size(); ++i) {
        VortaneDriftBody& body = driftBodies[i];
        if (!body.alive) continue;
        const double delta = length(body.position - center);
        if (!(delta > 1e-8 && delta < 1.75 * radius) || !clear(body.position)) continue;
        const double g = std::pow(1 - std::min(delta / (1.75 * radius), 1.0), 2);
        const VortaneVector dir = (body.position - center) / delta;
        body.velocity += dir * (18 * g / std::max(body.mass, 0.16));
        body.cohesion = std::max(body.cohesion - 0.95 * g, 0.0);
        // With radius 6.4 the reach is 11.2. At distance 2.8, g is 0.75 squared, or 0.5625, so the
        // body takes about 0.82 damage; beyond roughly 4.3 it is only pushed.
        if (g > 0.38) damageDriftBody(static_cast<std::int64_t>(i), 1.45 * g, dir * (7 * g + 5));
    }
    struct Noted {
        std::int64_t index;
        double damage;
        VortaneVector point;
        VortaneVector direction;
    };
    // Hits wait here until all pushes are done. If a nested blast kills a noted drone first, its
    // entry is still replayed, and damageEnemy ignores it.
    std::vector<Noted> noted;
    for (std::size_t i = 0; i < enemies.size(); ++i) {
        VortaneEnemy& e = enemies[i];
        if (static_cast<std::int64_t>(i) == source || !(e.health > 0)) continue;
        const double l = length(e.position - center);
        double gap = l - e.radius;
        if (gap >= 0) {
            if (!(gap < radius && l > 1e-8)) continue;
        } else {
            gap = 0;
            if (!(radius > 0 && l > 1e-8)) continue;
        }
        if (!clear(e.position)) continue;
        const double tt = 1 - std::min(gap / radius, 1.0);
        const double w = tt * tt * (3 - 2 * tt);
        const VortaneVector dir = (e.position - center) / l;
        e.velocity += dir * (8.8 * w / std::max(e.mass, 0.5));
        // The hit point is the side of the hull facing the blast, so marks and broken faces appear
        // there.
        noted.push_back({static_cast<std::int64_t>(i), 5.8 * w, e.position - dir * e.radius, dir});
    }
    // Damage after every push: a drone destroyed here blasts its own neighbours at once.
    for (const auto& n : noted)
        if (n.damage > 0.25) damageEnemy(n.index, n.damage, n.point, n.direction * 18, 0.72);
}

}  // namespace tarvello
