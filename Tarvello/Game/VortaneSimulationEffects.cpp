/*
 * Ages and moves the short-lived effects, and holds the wall collision used by both debris and
 * drift bodies. runCosmeticPass steps each effect list, drops spent items, and turns hard debris
 * knocks into new sparks through emitSparks. collideWithWalls first finds a position inside the
 * track, then changes the velocity at the contacts that remain. It works in scratch lists owned by
 * the simulation, so calls must not overlap.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "Tarvello/Game/VortaneSimulation.h"

namespace tarvello {
namespace {

// Stable compaction: survivors keep their order, oldest first. A NaN life survives.
template <typename T>
void removeSpent(std::vector<T>& items) {
    std::erase_if(items, [](const T& item) { return item.life <= 0; });
}

// Relies on new items being added at the back, so the front holds the oldest.
template <typename T>
void keepNewest(std::vector<T>& items, std::size_t cap) {
    if (items.size() > cap) items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(items.size() - cap));
}

VortaneVector unitOrZero(const VortaneVector& v) {
    const double n = length(v);
    return n > 1e-12 ? v / n : VortaneVector{};
}

}  // namespace

// Sends sparks out in an even ring around n, with x setting both number and speed: 8 at 0.5 and 12
// at 1. The start angle turns with elapsed time, so successive bursts don't look identical.
void VortaneSimulation::emitSparks(const VortaneVector& p, const VortaneVector& n, double x, bool hostile) {
    const VortaneVector a = std::abs(n.y) < 0.85 ? VortaneVector{0, 1, 0} : VortaneVector{1, 0, 0};
    const VortaneVector t1 = unitOrZero(cross(n, a));
    const VortaneVector t2 = unitOrZero(cross(n, t1));
    const double raw = 8 * x + 4;
    // Non-finite input falls back to 4, and the limit is applied before the cast because
    // converting a double too large for int is undefined.
    const int count = std::isfinite(raw) ? std::max(4, static_cast<int>(std::min(raw, 4096.0))) : 4;
    for (int i = 0; i < count; ++i) {
        const double angle = 1.7 * elapsed + 2 * std::numbers::pi * i / count;
        const VortaneVector v =
            ((t1 * std::cos(angle) + t2 * std::sin(angle)) * (0.65 * x + 0.75) - n * 0.25) * (5.5 * x + 4.5);
        const double life = 0.2 + 0.035 * (i % 3);
        sparks.push_back({p, v, life, life, hostile});
    }
    keepNewest(sparks, maximumSparks);
}

// Advances everything by dtc. Items are aged before they are removed, so nothing with a life of
// zero or less remains in a list after its turn.
void VortaneSimulation::runCosmeticPass(double dtc) {
    for (auto& impact : impacts) impact.life -= dtc;
    removeSpent(impacts);

    const double sparkDamping = std::exp(-5.8 * dtc);
    for (auto& spark : sparks) {
        spark.life -= dtc;
        spark.position += spark.velocity * dtc;
        spark.velocity *= sparkDamping;
    }
    removeSpent(sparks);

    playerDamagePulse = std::max(playerDamagePulse - 2.6 * fixedStep, 0.0);

    for (auto& enemy : enemies)
        for (auto& mark : enemy.damageMarks) mark.age += dtc;

    struct Burst {
        VortaneVector position;
        VortaneVector normal;
        double intensity;
        bool hostile;
    };
    // Sparks from debris knocks are collected and emitted after the spark step above, so they
    // start with full life and first move on the next pass.
    std::vector<Burst> bursts;
    const double debrisDamping = std::exp(-0.34 * dtc);
    for (auto& piece : debris) {
        VortaneVector v = piece.velocity;
        const WallCollision outcome = collideWithWalls(piece.position, piece.position + piece.velocity * dtc,
                                                       std::max(0.42 * piece.size, 0.03), 0.38, 0.22, v);
        if (outcome.impactSpeed > 0.4) {
            // The small offset gives a spin axis even when a piece leaves straight along the
            // normal, where the cross product would otherwise usually be zero.
            const VortaneVector axis = unitOrZero(cross(outcome.normal, v + VortaneVector{0.001, 0, 0}));
            piece.angularVelocity += axis * std::min(0.34 * outcome.impactSpeed, 4.2);
            bursts.push_back({outcome.position, outcome.normal, std::min(outcome.impactSpeed / 14 + 0.2, 1.0),
                              piece.hostile});
        }
        const double w = length(piece.angularVelocity);
        if (w * dtc > 1e-8) {
            const VortaneVector axis = w > 1e-12 ? piece.angularVelocity / w : VortaneVector{};
            // Renormalizing each step stops rounding errors from building up and distorting the
            // rotation.
            piece.orientation =
                VortaneQuaternion::product(VortaneQuaternion::fromAxisAngle(axis, w * dtc), piece.orientation)
                    .normalized();
        }
        piece.position = outcome.position;
        piece.velocity = v * debrisDamping;
        piece.life -= dtc;
    }
    for (const Burst& b : bursts) emitSparks(b.position, b.normal, b.intensity, b.hostile);
    removeSpent(debris);

    for (auto& explosion : explosions) explosion.life -= dtc;
    removeSpent(explosions);

    const double smokeDamping = std::exp(-0.46 * dtc);
    for (std::size_t i = 0; i < smoke.size(); ++i) {
        VortaneSmoke& puff = smoke[i];
        puff.life -= dtc;
        // The phase depends on the puff's place in the list, so neighbouring puffs drift
        // differently.
        const double p = 0.57 * elapsed + 0.83 * static_cast<double>(i);
        puff.velocity += VortaneVector{0.045 * std::sin(p), 0.032, 0.038 * std::cos(0.77 * p)} * dtc;
        const VortaneVector candidate = puff.position + puff.velocity * dtc;
        // Smoke has no wall bounce: a puff that would leave the track stays where it is and loses
        // most of its speed.
        if (trackSnapshot->contains(candidate, 0.015))
            puff.position = candidate;
        else
            puff.velocity *= 0.42;
        puff.velocity *= smokeDamping;
        puff.size += 0.58 * dtc;
    }
    removeSpent(smoke);
    // destroyEnemy adds smoke without trimming, so the cap is enforced here.
    keepNewest(smoke, maximumSmoke);
}

// Moves a sphere of radius r from s toward eIn and returns where it ends up. k is the restitution
// and mu the friction; v is changed in place. The returned normal points into the wall, opposite
// to the push.
VortaneSimulation::WallCollision VortaneSimulation::collideWithWalls(const VortaneVector& s, const VortaneVector& eIn,
                                                                     double r, double k, double mu,
                                                                     VortaneVector& v) {
    const VortaneTrack::Snapshot& track = *trackSnapshot;
    // A target well clear of every wall is accepted at once, with the velocity untouched.
    if (track.contains(eIn, r + 0.035 + 0.015)) return {eIn, 0, 0, {}, false};
    // If the target lies outside the track, work restarts from an interior point found from s, so
    // a fast mover does not end up beyond the wall.
    VortaneVector p = track.contains(eIn, 0.02) ? eIn : track.interiorPoint(s, eIn);

    // Pushing out of one panel can press into another, as in a corner, so this repeats up to six
    // times or until the deepest overlap is negligible.
    for (int pass = 0; pass < 6; ++pass) {
        track.wallContacts(p, r, 0, wallContactScratch, wallVisitedScratch);
        if (wallContactScratch.empty()) break;
        double deepest = 0;
        for (const auto& c : wallContactScratch) deepest = std::max(deepest, c.depth);
        if (!(deepest > 0.0015)) break;
        for (const auto& contact : wallContactScratch) {
            if (contact.panelIndex < 0 || contact.panelIndex >= static_cast<std::int64_t>(track.wallPanels.size()))
                continue;
            const VortaneWallPanel& panel = track.wallPanels[static_cast<std::size_t>(contact.panelIndex)];
            if (panel.corners.size() != 4) continue;
            const auto& c = panel.corners;
            // Each panel is treated as two triangles sharing the diagonal c[0] to c[2]. The
            // closest point is found again for each panel because p has moved since the contacts
            // were gathered.
            const VortaneVector q1 = VortaneTrack::closestPointOnTriangle(p, c[0], c[1], c[2]);
            const VortaneVector q2 = VortaneTrack::closestPointOnTriangle(p, c[0], c[2], c[3]);
            const double d1 = length(p - q1);
            const double d2 = length(p - q2);
            const VortaneVector q = d2 < d1 ? q2 : q1;
            const double d = std::min(d1, d2);
            const VortaneVector& n = panel.normal;
            VortaneVector u;
            double overlap;
            // Panel normals point out of the track. On the inner side p is pushed away from the
            // closest point; behind the panel it is brought back through, so with r 0.5 and 0.1
            // beyond, the overlap is 0.6.
            if (d > 1e-9 && dot(n, p - q) <= 1e-12) {
                u = (p - q) / d;
                overlap = r - d;
            } else if (d > 1e-9) {
                if (d > r + 0.3) continue;
                u = -n;
                overlap = r + d;
            } else {
                u = -n;
                overlap = r;
            }
            if (overlap > 0) p += u * (overlap + 0.006);
        }
    }

    VortaneVector fallback;
    if (!track.contains(p, 0.02)) {
        if (const auto push = track.pushInside(p, r)) {
            const VortaneVector toward = push->target - p;
            const double distance = length(toward);
            // Limited to 0.35 per call to avoid a visible jump; if that is not enough,
            // interiorPoint settles it.
            if (distance > 0) p += toward * (std::min(distance, 0.35) / distance);
            fallback = push->direction;
        }
    }
    if (!track.contains(p, 0.02)) p = track.interiorPoint(s, p);

    // The 0.035 margin is wider than the 0.006 clearance left above, so a body just pushed free
    // still registers the wall it touched.
    track.wallContacts(p, r, 0.035, wallContactScratch, wallVisitedScratch);
    WallCollision out{p, 0, 0, {}, !wallContactScratch.empty()};

    // Runs once per contact on the current velocity, so in a corner the second wall acts on what
    // the first left. The hardest hit supplies the reported impact speed and normal.
    const auto respond = [&](const VortaneVector& m) {
        const double vn = dot(v, m);
        if (vn < 0) {
            const double speedIn = -vn;
            if (speedIn > out.impactSpeed) {
                out.impactSpeed = speedIn;
                out.normal = -m;
            }
            VortaneVector vb = v - m * ((1 + k) * vn);
            const VortaneVector t = vb - m * dot(vb, m);
            const double ts = length(t);
            out.slideSpeed = std::max(out.slideSpeed, ts);
            // Friction is capped at the sliding speed, so it can stop a slide but not reverse it.
            if (mu > 0 && ts > 1e-9) vb -= (t / ts) * std::min(mu * speedIn, ts);
            const double s0 = length(v);
            // A glancing hit gets some speed back along the wall, at most what it lost. At speed
            // 10 with 1.7 into the wall, k 0.55 and mu 0.05, the bonus is 0.47 but only about 0.19
            // was lost, so 0.19 is returned.
            if (s0 > 1e-6 && ts > 1e-9 && speedIn / s0 < 0.34) {
                const double bonus = (1 - (speedIn / s0) / 0.34) * 0.55 * speedIn;
                const double lost = s0 - length(vb);
                if (lost >= 0 && std::min(bonus, lost) > 0) vb += (t / ts) * std::min(bonus, lost);
            }
            v = vb;
        } else {
            out.slideSpeed = std::max(out.slideSpeed, length(v - m * vn));
            // A contact already moving away supplies a normal only if none is set, so it can't
            // replace that of a real impact.
            if (length(out.normal) < 1e-12) out.normal = -m;
        }
    };
    for (const auto& contact : wallContactScratch) respond(contact.freeNormal);
    if (length(fallback) > 1e-9) {
        respond(fallback);
        out.touching = true;
    }
    return out;
}

}  // namespace tarvello
