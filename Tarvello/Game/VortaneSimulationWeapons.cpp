/*
 * Turns trigger input into bolts, moves those bolts and settles what they strike. A bolt is built
 * in one place, so the aim prediction and the real shot share muzzle, aim assist and speed. Player
 * shots are cast against walls, drift bodies, enemies and the reactor, and the earliest hit wins;
 * hostile bolts take a separate path that tests walls, drift bodies and the player's craft. A bolt
 * that hits gets zero life, and the sweep at the end of the update removes it.
 */
#include <algorithm>
#include <cmath>

#include "Tarvello/Game/VortaneSimulation.h"
#include "Tarvello/Game/VortaneSimulationMath.h"

namespace tarvello {
namespace {

using vortane_math::inverseRotate;
using vortane_math::unitOr;

struct WeaponShape {
    double muzzleOffset;
    double life;
    double flash;
};

// Anything other than heavy gets the pulse shape, the same split that the choice of balance values
// makes below.
WeaponShape weaponShape(VortaneWeapon w) {
    return w == VortaneWeapon::heavy ? WeaponShape{0.92, 1.95, 1.42} : WeaponShape{0.82, 1.75, 1.0};
}

// The aim assist's largest turn, 0.0593 rad.
constexpr double aimAssistTurn = 0.0593;
// Sine and cosine of half the turn, 0.02965 rad, because a quaternion holds the half angle. All
// three constants must change together.
constexpr double aimAssistSin = 0.029645655860601763;
constexpr double aimAssistCos = 0.9995604709514051;

}  // namespace

// Solves |p0 + t*d - c| = r for t and accepts roots in 0 to 1. From x = 0 to x = 10 with a sphere
// of radius 1 at x = 5: g = 100, m = 24, b = -100, disc = 400, so t1 = 0.4 and the hit is at x =
// 4.
std::optional<VortaneVector> segmentSphereHit(const VortaneVector& p0, const VortaneVector& p1,
                                              const VortaneVector& c, double r) {
    const VortaneVector d = p1 - p0;
    const VortaneVector h = p0 - c;
    const double g = lengthSquared(d);
    const double m = lengthSquared(h) - r * r;
    // Too short to divide by g, so the segment counts as a point. The negated test also sends a
    // NaN length here.
    if (!(g > 1e-12)) {
        if (r >= length(h)) return p0;
        return std::nullopt;
    }
    // A segment that starts inside meets the sphere at its start, not where it leaves.
    if (m <= 0) return p0;
    const double b = 2 * dot(d, h);
    const double disc = b * b - 4 * g * m;
    if (!(disc >= 0)) return std::nullopt;
    const double root = std::sqrt(disc);
    const double t1 = (-b - root) / (2 * g);
    const double t2 = (-b + root) / (2 * g);
    if (t1 >= 0 && t1 <= 1) return p0 + d * t1;
    if (t2 >= 0 && t2 <= 1) return p0 + d * t2;
    return std::nullopt;
}

void VortaneSimulation::firePlayerWeapon(const VortaneInput& input) {
    if (!input.fire || playerFireCooldown > 0) return;
    const bool heavy = input.weapon == VortaneWeapon::heavy;
    const VortaneWeaponBalance& w = heavy ? balance.heavy : balance.pulse;
    playerFireCooldown = w.fireInterval;
    muzzleFlash = weaponShape(input.weapon).flash;
    // The bolt is built before the recoil changes velocity, since it inherits part of that
    // velocity.
    bolts.push_back(makePlayerBolt(input.weapon));
    if (heavy) {
        velocity -= forward() * w.recoilSpeed;
        wallImpact = std::max(wallImpact, 0.18);
        pulseHaptic(0.115);
    }
}

// Changes no state, so predictShot can call it at any time without firing.
VortaneBolt VortaneSimulation::makePlayerBolt(VortaneWeapon weapon) const {
    const VortaneWeaponBalance& w = weapon == VortaneWeapon::heavy ? balance.heavy : balance.pulse;
    const WeaponShape shape = weaponShape(weapon);
    const VortaneVector nose = forward();
    const VortaneVector muzzle = position + nose * shape.muzzleOffset;
    VortaneVector chosen = nose;
    // Cosine of about 0.105 rad: enemies farther off the nose than that are ignored. Each accepted
    // enemy raises the bar, so the one closest to the nose wins.
    double best = 0.99452;
    std::vector<std::int64_t> visited;
    for (const auto& e : enemies) {
        if (!(e.health > 0) || !(length(e.position - muzzle) < 74)) continue;
        const VortaneVector offset = e.position - muzzle;
        // The bolt carries a share of the craft's velocity, so the intercept is solved with that
        // share taken off the enemy's velocity.
        const VortaneVector relative = e.velocity - velocity * w.inheritedVelocity;
        const auto t = interceptTime(offset, relative, w.projectileSpeed);
        // An intercept that comes only after the bolt would expire is no target.
        if (!t || !(*t < shape.life)) continue;
        const VortaneVector aim = normalized(offset + relative * *t);
        const double c = dot(nose, aim);
        // The wall query comes last, so it runs only for an enemy that would beat the current
        // best.
        if (c > best && !trackSnapshot->firstWallHit(muzzle, e.position, visited)) {
            chosen = aim;
            best = c;
        }
    }
    VortaneVector direction = chosen;
    // Rounding can push the dot product just past 1, where acos gives NaN, hence the clamp.
    const double angle = std::acos(std::clamp(dot(nose, chosen), -1.0, 1.0));
    // The assist turns the nose by a limited angle. A target 0.08 rad away gets a bolt turned
    // 0.0593 rad toward it; one 0.04 rad away is aimed at exactly.
    if (angle > aimAssistTurn) {
        const VortaneVector axis = normalized(cross(nose, chosen));
        direction = rotate(nose, VortaneQuaternion{axis.x * aimAssistSin, axis.y * aimAssistSin, axis.z * aimAssistSin,
                                                   aimAssistCos});
    }
    VortaneBolt bolt;
    bolt.position = muzzle;
    bolt.velocity = direction * w.projectileSpeed + velocity * w.inheritedVelocity;
    bolt.life = shape.life;
    bolt.hostile = false;
    bolt.damage = w.damage;
    bolt.impulseStrength = w.impulseStrength;
    bolt.visualScale = w.visualScale;
    return bolt;
}

std::optional<VortaneSimulation::ReactorSegmentHit> VortaneSimulation::reactorSegmentHit(const VortaneVector& from,
                                                                                         const VortaneVector& to) const {
    // Moving the segment into the hull's own frame leaves the vertices untouched. Rotation and
    // translation keep fractions along the segment, so the smallest is still the first hit.
    const VortaneQuaternion q = reactorOrientation();
    const VortaneVector a = inverseRotate(from - reactorPosition, q);
    const VortaneVector b = inverseRotate(to - reactorPosition, q);
    const auto& v = reactorVertices();
    std::optional<VortaneTriangleHit> best;
    for (const auto& f : reactorFaces()) {
        const auto h = hullTriangleHit(a, b, v[f[0]], v[f[1]], v[f[2]]);
        if (h && (!best || h->fraction < best->fraction)) best = h;
    }
    if (!best) return std::nullopt;
    // The point is rotated and shifted back to the world, while the normal, a direction, is only
    // rotated.
    return ReactorSegmentHit{reactorPosition + rotate(best->point, q), normalized(rotate(best->normal, q))};
}

std::optional<VortaneSimulation::ShotHit> VortaneSimulation::castShot(const VortaneVector& from, const VortaneVector& to,
                                                                     double dt) const {
    const VortaneVector D = to - from;
    std::optional<ShotHit> hit;
    const auto offer = [&](ShotTarget target, const VortaneVector& point, const VortaneVector& normal, double fraction) {
        if (!(fraction >= 0 && fraction <= 1)) return;
        // Strictly less, so on a tie the earlier offer stays: wall, drift body, enemy, then
        // reactor.
        if (!hit || fraction < hit->fraction) hit = ShotHit{target, point, normal, fraction};
    };
    std::vector<std::int64_t> visited;
    if (const auto x = trackSnapshot->firstWallHit(from, to, visited)) {
        const VortaneVector point = from + D * *x;
        const auto n = trackSnapshot->outwardWallNormal(point, 0.03);
        offer(ShotTarget::wall(), point, n ? *n : normalized(-D), *x);
    }
    for (std::size_t i = 0; i < driftBodies.size(); ++i) {
        const VortaneDriftBody& body = driftBodies[i];
        if (!body.alive) continue;
        // Instead of moving the body, the segment's end is shifted by the body's travel. A shot
        // from 0 to 10 at a radius 1 body at 6 moving +2 over the step ends at 8 and hits at 5.
        // The fraction 0.625 applied to D gives the world point 6.25.
        const VortaneVector end = to - body.velocity * dt;
        if (const auto p = segmentSphereHit(from, end, body.position, body.radius)) {
            const double fraction = length(*p - from) / std::max(length(end - from), 1e-9);
            offer(ShotTarget::drift(static_cast<std::int64_t>(i)), from + D * fraction, normalized(*p - body.position),
                  fraction);
        }
    }
    for (std::size_t i = 0; i < enemies.size(); ++i) {
        const VortaneEnemy& e = enemies[i];
        if (!(e.health > 0)) continue;
        const VortaneVector end = to - e.velocity * dt;
        if (const auto h = e.segmentHit(from, end)) {
            const double fraction = length(h->point - from) / std::max(length(end - from), 1e-9);
            offer(ShotTarget::enemy(static_cast<std::int64_t>(i)), from + D * fraction, h->normal, fraction);
        }
    }
    if (!reactorDestroyed)
        if (const auto h = reactorSegmentHit(from, to))
            offer(ShotTarget::reactor(), h->point, h->normal, length(h->point - from) / std::max(length(D), 1e-9));
    return hit;
}

std::optional<VortaneSimulation::ShotHit> VortaneSimulation::predictShot(VortaneWeapon weapon) const {
    const VortaneBolt bolt = makePlayerBolt(weapon);
    // The whole flight is one straight segment, with the bolt's life as the time over which
    // targets move.
    return castShot(bolt.position, bolt.position + bolt.velocity * bolt.life, bolt.life);
}

VortaneVector VortaneSimulation::clipToTunnel(const VortaneVector& s0, const VortaneVector& s1) const {
    const VortaneTrack::Snapshot& track = *trackSnapshot;
    if (!track.contains(s0, 0.08)) return s0;
    if (track.contains(s1, 0.08)) return s1;
    double lo = 0;
    double hi = 1;
    // Twelve halvings narrow the crossing to 1/4096 of the segment. lo is always a fraction found
    // inside, so the result never lies past the last point that passed.
    for (int i = 0; i < 12; ++i) {
        const double m = (lo + hi) / 2;
        if (track.contains(s0 + (s1 - s0) * m, 0.08))
            lo = m;
        else
            hi = m;
    }
    return s0 + (s1 - s0) * lo;
}

void VortaneSimulation::updateBolts(double dt) {
    for (auto& bolt : bolts) {
        // Keeps the start of this step, which the hit tests below use as the segment's start.
        bolt.previousPresentationPosition = bolt.position;
        bolt.position += bolt.velocity * dt;
        bolt.life -= dt;
    }
    const VortaneTrack::Snapshot& track = *trackSnapshot;
    const std::size_t count = bolts.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (!(bolts[i].life > 0)) continue;
        // Nothing below appends bolts, so the reference stays valid.
        VortaneBolt& bolt = bolts[i];
        const VortaneVector s0 = bolt.previousPresentationPosition.value_or(bolt.position);
        const VortaneVector s1 = bolt.position;
        if (bolt.hostile) {
            std::optional<VortaneVector> wallPoint;
            if (const auto x = track.firstWallHit(s0, s1, projectileWallVisitedScratch)) {
                // Steps back a millionth of the segment so the point lies just before the wall,
                // but never before s0.
                wallPoint = s0 + (s1 - s0) * std::max(*x - 1e-6, 0.0);
            } else if (track.contains(s1, 0.08)) {
                if (const auto body = driftBodyHit(s0, s1)) {
                    damageDriftBody(body->index, bolt.damage * 0.72,
                                    normalized(bolt.velocity) * (bolt.impulseStrength * 6));
                    bolt.position = body->point;
                    bolt.life = 0;
                    impacts.push_back({body->point, 0.2, true});
                } else if (const auto q = segmentSphereHit(s0, s1, position, craftContactRadius)) {
                    bolt.position = *q;
                    bolt.life = 0;
                    impacts.push_back({*q, 0.24, true});
                    const VortaneVector away = unitOr(*q - position, 1e-12);
                    emitSparks(*q, away, 0.62, true);
                    applyPlayerDamage(false, bolt.damage);
                    velocity += normalized(bolt.velocity) * (bolt.impulseStrength * 0.52);
                    spawnImpactDebris(*q, away, bolt.visualScale * 8.5);
                }
            } else {
                // No panel was crossed, yet the end is not inside the tunnel, so the last inside
                // point stands in for a wall hit.
                wallPoint = clipToTunnel(s0, s1);
            }
            if (wallPoint) {
                bolt.position = *wallPoint;
                bolt.life = 0;
                impacts.push_back({*wallPoint, 0.22, bolt.hostile});
                const auto outward = track.outwardWallNormal(*wallPoint, 0.03);
                emitSparks(*wallPoint, outward ? -*outward : normalized(bolt.velocity),
                           std::min(0.26 * bolt.visualScale + 0.38, 1.0), bolt.hostile);
            }
            // Hostile bolts stop here and never reach castShot, so they cannot damage enemies or
            // the reactor.
            continue;
        }
        // A zero dt tests targets where they stand now, unlike predictShot, which looks ahead.
        const auto hit = castShot(s0, s1, 0);
        if (!hit) continue;
        bolt.position = hit->point;
        bolt.life = 0;
        impacts.push_back({hit->point, 0.24, false});
        switch (hit->target.kind) {
        case ShotTarget::Kind::drift:
            damageDriftBody(hit->target.index, bolt.damage, normalized(bolt.velocity) * (bolt.impulseStrength * 6));
            break;
        case ShotTarget::Kind::enemy:
            damageEnemy(hit->target.index, bolt.damage, hit->point, bolt.velocity, bolt.impulseStrength);
            pulseHaptic(0.115);
            break;
        case ShotTarget::Kind::wall:
            emitSparks(hit->point, hit->normal, std::min(0.26 * bolt.visualScale + 0.38, 1.0), false);
            break;
        case ShotTarget::Kind::reactor:
            // The reactor loses health only when no enemy is alive, but the bolt is spent either
            // way. The count is taken anew for each bolt that hits the reactor.
            if (aliveEnemyCount() == 0) {
                reactorHealth -= bolt.damage;
                if (reactorHealth <= 0) reactorDestroyed = true;
            }
            emitSparks(hit->point, hit->normal, 0.6, false);
            break;
        }
    }
    // Removal waits until the loop is over, because erasing inside it would shift the indices and
    // break the reference.
    std::erase_if(bolts, [](const VortaneBolt& b) { return b.life <= 0; });
}

}  // namespace tarvello
