/*
 * Builds the starting drones and drift bodies from fixed placement tables laid over the route,
 * answers geometric queries against a drone's hull, and advances the living drones by one step.
 * Hull queries work in the drone's own frame, where the vertices are constant, and rotate results
 * back to world space when the caller needs them there. In a step, each drone either turns,
 * thrusts and shoots at the player or drifts around its patrol point, depending on distance. Its
 * candidate position then goes through the wall resolver before it is stored, and damage effects
 * run last so that they start from the new pose.
 */
#include <algorithm>
#include <bit>
#include <cmath>

#include "Tarvello/Game/VortaneSimulation.h"
#include "Tarvello/Game/VortaneSimulationMath.h"

namespace tarvello {
namespace {

using vortane_math::inverseRotate;
using vortane_math::unitOr;

// Flight character picked by variantIndex, so drones with ids 0, 3 and 6 share the first row.
// These values apply while a drone is engaged; the patrol branch doesn't read them.
struct EnemyVariant {
    double turnGain;
    // Distance to the player at which the forward command is zero: farther away the drone
    // advances, closer in it backs off.
    double preferredDistance;
    double thrust;
    // Seconds for which the firing conditions must hold without a break before a shot leaves.
    double chargeTime;
    // Amplitude of the sideways swing, in the same units as the forward command, so 0.65 takes up
    // much of the limit of 1.
    double weave;
};

constexpr EnemyVariant enemyVariants[3] = {
    {1.15, 12, 84, 0.42, 0.12}, {0.58, 25, 48, 0.7, 0.08}, {1.0, 20, 70, 0.52, 0.65}};

struct EnemyPlacement {
    std::int64_t segment;
    double fraction;
    // Fraction of the route ring's half width, not a distance: 0.22 in a ring of half width 10
    // puts the drone 2.2 to the right of the centre. The vertical value works the same way with
    // the half height.
    double lateral;
    double vertical;
    double radius;
};

constexpr EnemyPlacement enemyPlacements[9] = {
    {2, 0.46, 0.22, 0.06, 3.2},    {6, 0.64, -0.24, -0.08, 3.42}, {9, 0.52, 0.26, 0.1, 3.3},
    {13, 0.58, -0.22, 0.13, 3.55}, {16, 0.44, 0.18, -0.12, 3.18}, {20, 0.56, -0.24, 0.08, 3.4},
    {24, 0.6, 0.24, -0.05, 3.48},  {27, 0.48, -0.2, 0.12, 3.34},  {31, 0.42, 0.2, -0.1, 3.62}};

// Signs choose the side of the ring that the cluster hugs; the distance from the centre is derived
// from the ring's size when the bodies are made.
struct DriftCluster {
    std::int64_t segment;
    double fraction;
    double lateralSign;
    double verticalSign;
};

constexpr DriftCluster driftClusters[4] = {{4, 0.64, 1, 1}, {11, 0.52, -1, 1}, {18, 0.58, 1, -1}, {26, 0.46, -1, 1}};

// Offsets along the ring's right, up and tangent axes. Apart from the centre member they come in
// opposite pairs, so a cluster stays balanced around its centre until some member is pulled
// inwards.
constexpr VortaneVector driftMemberOffsets[7] = {{0, 0, 0},         {1.35, 0, 0.18},  {-1.35, 0, -0.18},
                                                 {0, 1.3, -0.22},   {0, -1.3, 0.22},  {0.82, 0.78, 1.16},
                                                 {-0.82, -0.78, -1.16}};

// Tried in order from the mildest pull to the strongest, so a body moves no further towards the
// centre than the first factor that fits.
constexpr double driftPullIn[5] = {0.88, 0.76, 0.64, 0.52, 0.40};

// True as soon as one tunnel holds the whole body: its centre must lie between the tunnel's ends
// and at least r away from the side walls, floor and ceiling. The ends themselves get no such
// margin, since t is compared with 0 and 1 alone.
bool driftBodyFits(const VortaneTrack::Snapshot& track, const VortaneVector& p, double r) {
    // A negative room means that the body is wider than the tunnel. In that case an offset of
    // exactly zero still passes, so a centred body is accepted in a narrow tunnel.
    const auto within = [](double offset, double room) { return room < 0 ? offset == 0 : std::abs(offset) <= room; };
    for (const auto& tunnel : track.tunnels) {
        const auto f = tunnel.frame(p);
        if (f && f->t >= 0 && f->t <= 1 && within(f->lateral, f->halfWidth - r) && within(f->vertical, f->halfHeight - r))
            return true;
    }
    return false;
}

// The nose along the tangent, no roll.
VortaneQuaternion noseAlong(const VortaneVector& t) {
    // Yaw is measured from +Z towards +X. For a vertical tangent both arguments are zero and atan2
    // gives 0, so the yaw stays defined.
    const double yaw = std::atan2(t.x, t.z);
    // Rounding can leave a unit vector's y slightly above 1, for which asin would return NaN.
    const double pitch = std::asin(std::clamp(t.y, -1.0, 1.0));
    const VortaneQuaternion qYaw{0, std::sin(yaw / 2), 0, std::cos(yaw / 2)};
    // Pitch has to turn about the right axis as it stands after the yaw; using the world X axis
    // would add roll. The angle is negated because a positive turn about that axis lowers the
    // nose.
    const VortaneVector a = normalized(rotate({1, 0, 0}, qYaw));
    const VortaneQuaternion qPitch{a.x * std::sin(-pitch / 2), a.y * std::sin(-pitch / 2), a.z * std::sin(-pitch / 2),
                                   std::cos(-pitch / 2)};
    return VortaneQuaternion::product(qPitch, qYaw).normalized();
}

}  // namespace

// Ids equal the table index and so also fix the variant. Each drone starts at its patrol centre
// facing along the route, and the patrol branch later pulls it back to that same centre and
// heading.
std::vector<VortaneEnemy> VortaneSimulation::makeInitialEnemies(const VortaneBalance& balance,
                                                                const VortaneTrack::Snapshot& track) {
    std::vector<VortaneEnemy> out;
    out.reserve(9);
    for (std::int64_t i = 0; i < 9; ++i) {
        const EnemyPlacement& row = enemyPlacements[i];
        const VortaneRouteRing f = track.routeRing(row.segment, row.fraction);
        VortaneEnemy e;
        e.id = i;
        e.patrolCenter = f.center + f.right * (row.lateral * f.halfWidth) + f.up * (row.vertical * f.halfHeight);
        e.position = e.patrolCenter;
        e.patrolForward = f.tangent;
        e.orientation = noseAlong(f.tangent);
        e.radius = row.radius;
        e.mass = balance.enemyBaseMass + balance.enemyMassPerRadius * row.radius;
        e.maxHealth = e.health = balance.enemyHealth;
        // Staggers the first shots over four values, 0.72, 0.89, 1.06 and 1.23 seconds, so that
        // drones met together don't fire in unison.
        e.fireCooldown = static_cast<double>(i % 4) * 0.17 + 0.72;
        e.phase = static_cast<double>(i) * 0.67;
        out.push_back(std::move(e));
    }
    return out;
}

// Creates up to 28 bodies, seven for each cluster. The result depends on the track alone, with no
// random input, so the same track gives the same bodies.
std::vector<VortaneDriftBody> VortaneSimulation::makeInitialDriftBodies(const VortaneTrack::Snapshot& track) {
    std::vector<VortaneDriftBody> out;
    std::int64_t n = 0;
    // A track of n nodes has n - 1 segments. With no nodes this is -1, and the check below then
    // skips all clusters.
    const auto usable = static_cast<std::int64_t>(track.nodes.size()) - 1;
    for (std::int64_t cluster = 0; cluster < 4; ++cluster) {
        const DriftCluster& row = driftClusters[cluster];
        // A skipped cluster doesn't advance n, so body ids stay consecutive while clusterID keeps
        // the table index.
        if (row.segment < 0 || row.segment >= usable) continue;
        const VortaneRouteRing f = track.routeRing(row.segment, row.fraction);
        // Keeps the cluster's centre 2.85 from the side wall and 2.65 from the floor or ceiling,
        // leaving room for the members around it. With a half width of 10 the centre lies 7.15 to
        // the side; in a ring narrower than the margin it falls back to the middle.
        const VortaneVector k = f.center + f.right * (row.lateralSign * std::max(f.halfWidth - 2.85, 0.0)) +
                                f.up * (row.verticalSign * std::max(f.halfHeight - 2.65, 0.0));
        for (std::int64_t j = 0; j < 7; ++j) {
            const VortaneVector& o = driftMemberOffsets[j];
            // Cycles through the radii 0.44, 0.495 and 0.55. Cluster 1, member 4 gives 5 % 3 = 2
            // and so 0.55.
            const double r = static_cast<double>((cluster + j) % 3) * 0.055 + 0.44;
            VortaneVector p = k + f.right * o.x + f.up * o.y + f.tangent * o.z;
            if (!driftBodyFits(track, p, r)) {
                for (const double pull : driftPullIn) {
                    // Each factor scales the original offset, because p changes just before the
                    // loop ends; the pulls don't multiply up. If none of the five fits, the body
                    // keeps its first position.
                    const VortaneVector q = f.center + (p - f.center) * pull;
                    if (driftBodyFits(track, q, r)) {
                        p = q;
                        break;
                    }
                }
            }
            // The running id drives the sines below, which gives each body its own slow drift and
            // spin while keeping the result repeatable.
            const double a = static_cast<double>(n);
            VortaneDriftBody b;
            b.id = n;
            b.clusterID = cluster;
            b.homePosition = b.position = p;
            b.velocity = {0.035 * std::sin(0.71 * a), 0.03 * std::cos(0.53 * a), 0.028 * std::sin(0.37 * a)};
            const double m = static_cast<double>(n % 3) + 0.35;
            // The y component of 1 keeps the axis from being zero whatever m is.
            b.orientation = VortaneQuaternion::fromAxisAngle({m, 1, 0.52}, static_cast<double>(n % 7) * 0.29);
            b.angularVelocity = {0.18 * std::sin(0.43 * a), 0.16 * std::cos(0.37 * a), 0.2 * std::sin(0.29 * a)};
            b.radius = r;
            b.mass = r * 0.16 + 0.22;
            b.health = 2.4;
            b.cohesion = static_cast<double>(j % 2) * 0.1 + 0.82;
            b.phase = 0.43 * a;
            b.alive = true;
            out.push_back(std::move(b));
            ++n;
        }
    }
    return out;
}

// Hull geometry of a drone

std::int64_t VortaneEnemy::variantIndex() const {
    // The remainder takes the sign of id, so a negative id gives 0, -1 or -2. Flipping the sign
    // keeps the result usable as an index into the variant table: -4 gives -1 and then 1.
    const std::int64_t v = id % 3;
    return v < 0 ? -v : v;
}

// Combines lost health and broken faces into one value from 0 to 1, which weakens steering and
// thrust, adds wobble and drives sparks and smoke.
double VortaneEnemy::damageLevel() const {
    // The floor on maxHealth avoids a division by zero, and the clamp keeps negative health or
    // health above the maximum from leaving the range.
    const double h = std::clamp(health / std::max(maxHealth, 1e-9), 0.0, 1.0);
    const double faces = static_cast<double>(std::popcount(brokenFaceMask));
    // Half health and three broken faces give 0.36 + 0.18 = 0.54. Both parts together can reach
    // 1.44, so the clamp on the return is needed.
    const double level = 0.72 * (1 - h) + 0.72 * faces / 12;
    return std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
}

// Vertices in the drone's own frame, neither rotated nor moved. Callers pass the radius as the
// scale and transform the points, or bring their query into this frame instead.
std::array<VortaneVector, 8> VortaneEnemy::hullPoints(double scale) {
    std::array<VortaneVector, 8> out{};
    const auto& v = VortaneEnemyHull::vertices();
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] * (scale * VortaneEnemyHull::scale);
    return out;
}

// Picks the face whose centre reaches farthest along the given direction in the drone's frame.
// This compares centres and casts no ray, so it gives an answer even where a ray would hit
// nothing. Equal scores keep the lower index.
int VortaneEnemy::faceIndex(const VortaneVector& toward) {
    const VortaneVector u = normalized(toward);
    // Written as a negated comparison so that a NaN length also takes this exit.
    if (!(length(u) > 1e-10)) return 0;
    const auto& v = VortaneEnemyHull::vertices();
    int best = 0;
    double bestScore = -std::numeric_limits<double>::infinity();
    for (int k = 0; k < 12; ++k) {
        const auto& f = VortaneEnemyHull::faces()[static_cast<std::size_t>(k)];
        const VortaneVector centre = (v[f[0]] + v[f[1]] + v[f[2]]) / 3.0;
        const double score = dot(centre, u);
        if (score > bestScore) {
            bestScore = score;
            best = k;
        }
    }
    return best;
}

// Finds where a ray from the hull's centre leaves through the surface. Both the direction passed
// in and the result are in the drone's own frame.
VortaneEnemy::SurfaceHit VortaneEnemy::surfaceHit(const VortaneVector& toward, double r) const {
    VortaneVector u = normalized(toward);
    if (length(u) < 1e-10) u = {0, 0, 1};
    const auto hull = hullPoints(r);
    std::optional<VortaneTriangleHit> best;
    int bestFace = 0;
    for (int k = 0; k < 12; ++k) {
        const auto& f = VortaneEnemyHull::faces()[static_cast<std::size_t>(k)];
        const auto h = hullTriangleHit({}, u * (2.2 * r), hull[f[0]], hull[f[1]], hull[f[2]]);
        // Hits at the very start of the ray are ignored, since they would give a point at the
        // centre. Of the rest, the smallest fraction is the nearest face.
        if (h && h->fraction > 1e-8 && (!best || h->fraction < best->fraction)) {
            best = h;
            bestFace = k;
        }
    }
    if (best) return {best->point, best->normal, bestFace};
    // With no face hit, the point is placed on a sphere of the hull's scaled radius, so callers
    // get a usable point and normal in any case.
    return {u * (VortaneEnemyHull::scale * r), u, faceIndex(u)};
}

// Nearest hit of a world-space segment on the hull, for instance to learn which face it strikes.
// Point and normal are returned in world space.
std::optional<VortaneEnemy::SegmentHit> VortaneEnemy::segmentHit(const VortaneVector& from,
                                                                  const VortaneVector& to) const {
    // Cheap rejection first: a segment that misses the bounding sphere never reaches the twelve
    // triangle tests.
    if (!segmentSphereHit(from, to, position, radius)) return std::nullopt;
    // Moving the two end points into the drone's frame costs two rotations instead of eight for
    // the vertices. A rigid move leaves fractions along the segment unchanged, so they can still
    // be compared.
    const VortaneVector a = inverseRotate(from - position, orientation);
    const VortaneVector b = inverseRotate(to - position, orientation);
    const auto hull = hullPoints(radius);
    std::optional<VortaneTriangleHit> best;
    int bestFace = 0;
    for (int k = 0; k < 12; ++k) {
        const auto& f = VortaneEnemyHull::faces()[static_cast<std::size_t>(k)];
        const auto h = hullTriangleHit(a, b, hull[f[0]], hull[f[1]], hull[f[2]]);
        if (h && (!best || h->fraction < best->fraction)) {
            best = h;
            bestFace = k;
        }
    }
    if (!best) return std::nullopt;
    return SegmentHit{position + rotate(best->point, orientation), normalized(rotate(best->normal, orientation)),
                      bestFace};
}

std::array<VortaneVector, 8> VortaneEnemy::worldHullPoints() const {
    auto points = hullPoints(radius);
    for (auto& p : points) p = position + rotate(p, orientation);
    return points;
}

// Extent of the hull along a world axis. The axis is rotated into the drone's frame, so the
// vertices can be used unrotated, and the drone's position is added at the end as one offset. The
// values are distances only if the axis has unit length.
std::pair<double, double> VortaneEnemy::hullInterval(const VortaneVector& axis) const {
    const VortaneVector a = inverseRotate(axis, orientation);
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (const auto& v : VortaneEnemyHull::vertices()) {
        const double s = VortaneEnemyHull::scale * radius * dot(v, a);
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    const double offset = dot(axis, position);
    return {lo + offset, hi + offset};
}

// Separating-axis test on two oriented boxes: three face axes of each box and the nine cross
// products of their edges. One separating axis proves that the boxes are apart; without one they
// overlap. It spares contact the far longer search over hull faces and edges.
bool VortaneEnemy::collisionBoxesOverlap(const VortaneEnemy& other) const {
    struct Box {
        VortaneVector centre;
        std::array<VortaneVector, 3> axes;
        VortaneVector half;
    };
    const auto box = [](const VortaneEnemy& e) {
        const double s = VortaneEnemyHull::scale * e.radius;
        return Box{e.position + rotate(VortaneEnemyHull::collisionBoxOffset * s, e.orientation),
                   {rotate({1, 0, 0}, e.orientation), rotate({0, 1, 0}, e.orientation), rotate({0, 0, 1}, e.orientation)},
                   VortaneEnemyHull::collisionBoxHalfExtents * s};
    };
    const Box a = box(*this);
    const Box b = box(other);
    const VortaneVector between = b.centre - a.centre;
    const auto separates = [&](const VortaneVector& l) {
        // Half the width of the box's shadow on l, summed from its three half extents. The boxes
        // are apart when the distance between centres along l exceeds both half widths.
        const double ra = std::abs(dot(l, a.axes[0])) * a.half.x + std::abs(dot(l, a.axes[1])) * a.half.y +
                          std::abs(dot(l, a.axes[2])) * a.half.z;
        const double rb = std::abs(dot(l, b.axes[0])) * b.half.x + std::abs(dot(l, b.axes[1])) * b.half.y +
                          std::abs(dot(l, b.axes[2])) * b.half.z;
        // The small margin makes boxes that nearly touch count as overlapping, so rounding here
        // can't hide a pair from the exact test.
        return ra + rb + 0.003 < std::abs(dot(l, between));
    };
    for (const auto& axis : a.axes)
        if (separates(axis)) return false;
    for (const auto& axis : b.axes)
        if (separates(axis)) return false;
    for (const auto& x : a.axes)
        for (const auto& y : b.axes) {
            const VortaneVector l = cross(x, y);
            // Nearly parallel edges have no usable cross product, and normalizing it would magnify
            // rounding noise. The face axes already cover that case.
            if (!(lengthSquared(l) > 1e-12)) continue;
            if (separates(normalized(l, 0))) return false;
        }
    return true;
}

// Overlap of two hulls, with the normal pointing from this drone towards b. Spheres and boxes
// reject cheaply; then all face normals and edge pairs are tested, and the axis of least overlap
// gives the shortest push that parts the hulls.
std::optional<VortaneEnemyContact> VortaneEnemy::contact(const VortaneEnemy& b) const {
    const VortaneVector between = b.position - position;
    const double reach = VortaneEnemyHull::scale * (radius + b.radius);
    if (!(lengthSquared(between) < reach * reach) || !collisionBoxesOverlap(b)) return std::nullopt;
    const double distance = length(between);
    // Drones at the same place have no direction between them, so this drone's right axis stands
    // in and avoids a division by zero.
    VortaneVector bestAxis = distance > 1e-10 ? between / distance : rotate({1, 0, 0}, orientation);
    double bestOverlap = std::numeric_limits<double>::infinity();
    // False once an axis separates the two hulls.
    const auto test = [&](VortaneVector axis) {
        const double n2 = lengthSquared(axis);
        // A degenerate axis proves nothing, so it counts as not separating and is passed over.
        if (!(n2 > 1e-10)) return true;
        axis = axis / std::sqrt(n2);
        // Turns the axis towards b, so the chosen normal has a fixed meaning for the caller that
        // pushes the drones apart.
        if (dot(axis, between) < 0) axis = -axis;
        const auto [minA, maxA] = hullInterval(axis);
        const auto [minB, maxB] = b.hullInterval(axis);
        // Intervals 0 to 3 and 2.5 to 6 overlap by 0.5. The axis must have unit length by now, or
        // overlaps along different axes couldn't be compared.
        const double overlap = std::min(maxA, maxB) - std::max(minA, minB);
        if (!(overlap > 0)) return false;
        if (overlap < bestOverlap) {
            bestOverlap = overlap;
            bestAxis = axis;
        }
        return true;
    };
    const auto& normals = VortaneEnemyHull::faceNormals();
    for (const auto& n : normals) {
        if (!test(rotate(n, orientation))) return std::nullopt;
        if (!test(rotate(n, b.orientation))) return std::nullopt;
    }
    const auto& edges = VortaneEnemyHull::edgeDirections();
    for (const auto& ea : edges) {
        const VortaneVector wa = rotate(ea, orientation);
        for (const auto& eb : edges)
            if (!test(cross(wa, rotate(eb, b.orientation)))) return std::nullopt;
    }
    // The overlap is still infinite if no usable axis was tested, and a push of that depth would
    // ruin both positions.
    if (!std::isfinite(bestOverlap)) return std::nullopt;
    const auto support = [](const VortaneEnemy& e, const VortaneVector& worldAxis, bool largest) {
        const VortaneVector local = inverseRotate(worldAxis, e.orientation);
        const auto& v = VortaneEnemyHull::vertices();
        std::size_t best = 0;
        for (std::size_t i = 1; i < v.size(); ++i) {
            const double s = dot(v[i], local);
            const double t = dot(v[best], local);
            if (largest ? s > t : s < t) best = i;
        }
        return e.position + rotate(v[best] * (VortaneEnemyHull::scale * e.radius), e.orientation);
    };
    // Midway between this drone's farthest vertex along the normal and b's farthest vertex against
    // it. It is one representative point, not the full area of contact.
    const VortaneVector point = (support(*this, bestAxis, true) + support(b, bestAxis, false)) * 0.5;
    return VortaneEnemyContact{bestAxis, bestOverlap, point};
}

// Per-step drone update

VortaneSimulation::EnemyWallOutcome VortaneSimulation::resolveEnemyAgainstWalls(const VortaneEnemy& enemy,
                                                                               const VortaneVector& from,
                                                                               const VortaneVector& to) {
    const VortaneTrack::Snapshot& track = *trackSnapshot;
    EnemyWallOutcome out;
    // If the whole bounding sphere fits at the target, no hull vertex needs testing. Most of the
    // work below is saved for drones in the open.
    if (track.contains(to, enemy.radius)) {
        out.position = to;
        return out;
    }
    // Start from the target if its centre is inside the track, otherwise from an interior point
    // found between the old and new positions.
    VortaneVector p = track.contains(to, 0.02) ? to : track.interiorPoint(from, to);
    const auto hull = VortaneEnemy::hullPoints(enemy.radius);
    // Each pass pushes out of the deepest contact alone, because that push may also clear or
    // create others, as in a corner. Three passes bound the cost.
    for (int pass = 0; pass < 3; ++pass) {
        std::optional<VortaneTrack::WallContact> deepest;
        for (const auto& vertex : hull) {
            track.wallContacts(p + rotate(vertex, enemy.orientation), 0.06, 0, wallContactScratch, wallVisitedScratch);
            for (const auto& c : wallContactScratch)
                if (c.depth > 0 && (!deepest || c.depth > deepest->depth)) deepest = c;
        }
        if (!deepest || !(deepest->depth > 0.0015)) break;
        // The extra 0.006 leaves a small gap, so the same vertex doesn't count as touching again
        // straight away.
        p += deepest->freeNormal * (deepest->depth + 0.006);
        // Points into the wall, so a positive dot product with the velocity means that the drone
        // is moving against it. The normal and point of the last push are the ones reported.
        out.normal = -deepest->freeNormal;
        out.contactPoint = deepest->point;
        out.hit = true;
    }
    // A push off one wall can carry the centre out through another, so the result is checked
    // again. A hit set here may come without a normal, which is why callers derive one from the
    // displacement.
    if (!track.contains(p, 0.02)) {
        p = track.interiorPoint(from, p);
        out.hit = true;
    }
    out.position = p;
    return out;
}

// Advances the living drones in index order. A reference into enemies is held across the calls to
// damageEnemy, so nothing called from this loop may add or remove drones.
void VortaneSimulation::updateEnemies(double dt) {
    const std::size_t count = enemies.size();
    for (std::size_t i = 0; i < count; ++i) {
        VortaneEnemy& e = enemies[i];
        if (!(e.health > 0)) continue;
        // Saved before anything moves, so the pose at the start of the step remains available
        // beside the new one.
        e.previousPresentationPosition = e.position;
        e.previousPresentationOrientation = e.orientation;
        e.fireCooldown -= dt;
        e.phase += dt;
        const double d = length(position - e.position);
        // The direction to the player is divided by d further down. A drone at the player's very
        // position, or with a NaN distance, skips the rest of its step.
        if (!(d > 0.001)) continue;

        const EnemyVariant& variant = enemyVariants[e.variantIndex()];
        const double D = e.damageLevel();
        const double id = static_cast<double>(e.id);
        const VortaneVector R = rotate({1, 0, 0}, e.orientation);
        const VortaneVector U = rotate({0, 1, 0}, e.orientation);
        const VortaneVector F = rotate({0, 0, 1}, e.orientation);
        const auto index = static_cast<std::int64_t>(i);

        if (d < enemyEngageDistance) {
            const double I = std::max(0.16 * e.mass * e.radius * e.radius, 1.0);
            const VortaneVector T = (position - e.position) / d;
            // The cross product is the axis that turns the nose towards the player, with the sine
            // of the angle as its length. The pitch term saturates at 15 / 30 = 0.5, about 30
            // degrees off target; beyond that the drone turns at full strength.
            const VortaneVector C = cross(F, T);
            const double pitchTerm = std::clamp(30 * dot(C, R), -15.0, 15.0) * variant.turnGain;
            const double yawTerm = std::clamp(33 * dot(C, U), -17.0, 17.0) * variant.turnGain;
            const double ph = e.phase;
            const double pitchWobble = 5.4 * D * std::sin(5.3 * ph + 0.73 * id);
            const double yawWobble = 4.8 * D * std::cos(4.7 * ph + 1.17 * id);
            const double rollWobble = 6.2 * D * std::sin(6.1 * ph + 0.41 * id);
            const double slowRoll = 2.2 * variant.turnGain * std::sin(0.7 * ph + id);
            const double k = 4.55 - 1.1 * D;
            // In this branch the components are rates about the drone's own right, up and nose
            // axes, matching the three rotations made from them below.
            VortaneVector& w = e.angularVelocity;
            w.x += dt * ((pitchTerm + pitchWobble) / I - k * w.x);
            w.y += dt * ((yawTerm + yawWobble) / I - k * w.y);
            w.z += dt * ((rollWobble + slowRoll) / I - k * w.z);
            // Damaged drones may tumble faster, up to 3.0 at full damage against 2.45 when intact.
            // Scaling the whole vector slows the spin without changing its axis.
            const double limit = 2.45 + 0.55 * D;
            const double rate = length(w);
            if (rate > limit) w *= limit / rate;

            const VortaneQuaternion qR = VortaneQuaternion::fromAxisAngle(R, w.x * dt);
            const VortaneQuaternion qU = VortaneQuaternion::fromAxisAngle(U, w.y * dt);
            const VortaneQuaternion qF = VortaneQuaternion::fromAxisAngle(F, w.z * dt);
            // All three axes were taken before the turn, so they are applied on the left of the
            // old orientation. Normalizing each step keeps rounding errors from building up in the
            // quaternion.
            e.orientation = VortaneQuaternion::product(
                                VortaneQuaternion::product(VortaneQuaternion::product(qU, qR), qF), e.orientation)
                                .normalized();

            const double p = e.phase;
            // With a preferred distance of 12, the command is 0.5 at distance 19.5, 0 at 12, and
            // at most 0.46 in reverse from 5.1 inwards. Damage weakens it by up to a fifth.
            double a = (1 - 0.2 * D) * std::clamp((d - variant.preferredDistance) / 15, -0.46, 1.0);
            double x = 0.24 * D * std::sin(3.8 * p + id) + variant.weave * std::sin((0.037 * id + 0.74) * p);
            double y = 0.22 * std::cos(0.61 * p + id) + 0.2 * D * std::cos(4.35 * p + 0.7 * id);
            // Limiting the combined length, not each axis, stops a drone from gaining extra thrust
            // by moving diagonally.
            const double command = std::sqrt(x * x + y * y + a * a);
            if (command > 1) {
                x /= command;
                y /= command;
                a /= command;
            }

            // The axes are taken again because thrust must follow the nose as it points after this
            // step's turn. The shot below uses them too.
            const VortaneVector R2 = rotate({1, 0, 0}, e.orientation);
            const VortaneVector U2 = rotate({0, 1, 0}, e.orientation);
            const VortaneVector F2 = rotate({0, 0, 1}, e.orientation);
            const VortaneVector v = e.velocity;
            const VortaneVector thrust =
                R2 * (variant.thrust * 0.78 * x) + U2 * (variant.thrust * 0.78 * y) + F2 * (variant.thrust * a);
            // Sideways and vertical motion is damped about twice as hard as motion along the nose,
            // so the drone flies where it points instead of sliding. The drag terms carry the
            // mass, which cancels in the division below: heavier drones accelerate less but coast
            // alike.
            VortaneVector drag = F2 * (-e.mass * dot(v, F2) * std::max(0.32 - 0.08 * D, 0.18)) +
                                 R2 * (-0.62 * e.mass * dot(v, R2)) + U2 * (-0.58 * e.mass * dot(v, U2));
            const double speed = length(v);
            if (speed > 1e-8) drag += v * (-0.0018 * e.mass * speed);
            e.velocity += (thrust + drag) / e.mass * dt;

            const VortaneVector candidate = e.position + e.velocity * dt;
            const EnemyWallOutcome o = resolveEnemyAgainstWalls(e, e.position, candidate);
            if (o.hit) {
                VortaneVector n = o.normal;
                if (!(length(n) > 1e-8)) n = unitOr(candidate - o.position, 1e-12);
                const double s = dot(n, e.velocity);
                if (s >= 0) {
                    // Removing slightly more than the whole speed into the wall leaves a weak
                    // rebound: at s = 5 the drone leaves at 0.3.
                    if (s > 0) e.velocity -= n * (1.06 * s);
                    // Damage grows with impact energy above a threshold. Mass 12 at s = 5 gives
                    // (150 - 70) / 68, about 1.18; the clamp bounds light and very hard hits.
                    if (s > 3.6)
                        damageEnemy(index, std::clamp((0.5 * e.mass * s * s - 70) / 68, 0.35, 5.2), o.contactPoint,
                                    e.velocity, 0.42);
                    if (s > 0.4) {
                        // An off-centre hit also spins the drone. The kick is capped at 1.4, so a
                        // small, light drone isn't sent whirling by one impact.
                        const VortaneVector lever = cross(n, o.contactPoint - o.position);
                        if (length(lever) > 1e-8)
                            e.angularVelocity += normalized(lever, 0) *
                                                 std::min(0.04 * s * e.mass /
                                                              std::max(0.18 * e.mass * e.radius * e.radius, 0.55),
                                                          1.4);
                    }
                }
                // Feeds the scrape sparks at a rate that grows with speed and levels off at 62 per
                // second from a speed of 12.8. Away from walls the remainder runs down again.
                e.scrapeAccumulator += dt * 62 * std::min(0.0625 * length(e.velocity) + 0.2, 1.0);
                vortane_math::drainUnits(e.scrapeAccumulator, [&] {
                    spawnScrapeSpark(true, o.contactPoint, n, e.velocity, e.phase + e.scrapeAccumulator);
                });
            } else {
                e.scrapeAccumulator = std::max(e.scrapeAccumulator - 4 * dt, 0.0);
            }
            e.position = o.position;

            if (!reactorDestroyed) {
                // The normal points from the reactor to the drone, so a negative speed along it
                // means approach. The incoming velocity is kept for the damage call, because the
                // rebound has replaced it by then.
                if (const auto c = reactorContact(e)) {
                    e.position += c->normal * (c->depth + 0.002);
                    const VortaneVector before = e.velocity;
                    const double s = dot(c->normal, before);
                    e.velocity = (s < 0 ? before - c->normal * (1.06 * s) : before) * 0.992;
                    emitSparks(c->point, c->normal, 0.46, true);
                    const double impact = std::max(-s, 0.0);
                    if (impact > 3.4)
                        damageEnemy(index, std::clamp((0.5 * e.mass * impact * impact - 55) / 32, 0.25, 3.8), c->point,
                                    before, 0.42);
                }
            }

            // A collision above may have destroyed the drone during this step, and it must not
            // fire afterwards.
            if (e.health > 0) {
                // Aims at where the player will be in 0.115 seconds at the present velocity.
                const VortaneVector aim = position + velocity * 0.115;
                const VortaneVector L = unitOr(aim - e.position, 1e-12);
                // Needs range, a finished cooldown and the nose within about 19 degrees of the
                // aim. The wall query comes last since it is the costly part.
                bool holds = d < 34 && e.fireCooldown <= 0 && dot(L, F2) > 0.945;
                if (holds) {
                    std::vector<std::int64_t> visited;
                    visited.reserve(32);
                    holds = !trackSnapshot->firstWallHit(e.position, aim, visited);
                }
                if (!holds) {
                    // Losing range, aim or sight for one step discards the whole charge, so
                    // breaking cover briefly doesn't count towards the next shot.
                    e.attackCharge = 0;
                } else {
                    e.attackCharge = std::min(e.attackCharge + dt, variant.chargeTime);
                    if (e.attackCharge >= variant.chargeTime) {
                        e.attackCharge = 0;
                        const double E = energy / 100;
                        // Drones fire more slowly at a player low on energy: the factor is 1 at
                        // full energy, 1.175 at half and 1.35 at zero. Negative or NaN energy also
                        // gives 1.35.
                        const double f = E >= 0 ? 1 + 0.35 * (1 - std::min(E, 1.0)) : 1.35;
                        e.fireCooldown = (balance.enemyFireCooldownBase +
                                          balance.enemyFireCooldownVariation * static_cast<double>(e.variantIndex())) *
                                         f;
                        const VortaneVector j = VortaneBalance::enemyAimJitter(e.id, e.phase, E);
                        VortaneBolt bolt;
                        // Starts ahead of the nose, just beyond the drone's own radius. The shot
                        // follows the nose plus jitter, not the exact aim, so the alignment
                        // allowed above shows up as a miss.
                        bolt.position = e.position + F2 * (1.04 * e.radius);
                        bolt.velocity = unitOr(F2 + j, 1e-12) * balance.enemyProjectileSpeed + e.velocity * 0.44;
                        bolt.life = 2.25;
                        bolt.hostile = true;
                        bolt.damage = balance.enemyWeaponDamage;
                        bolt.impulseStrength = 0.82;
                        bolt.visualScale = 0.9;
                        bolts.push_back(bolt);
                        e.velocity -= F2 * (0.22 / std::max(e.mass / 10, 0.55));
                    }
                }
            }
        } else {
            e.attackCharge = 0;
            const double a = (0.025 * static_cast<double>(e.variantIndex()) + 0.37) * e.phase;
            // A slowly wandering target within 1.6 sideways and 0.9 vertically of the patrol
            // centre. A spring pulls the drone towards it, so the drone also finds its way back
            // after a chase.
            const VortaneVector W = e.patrolCenter + R * (1.6 * std::sin(a)) + U * (0.9 * std::cos(0.83 * a));
            // The pull per unit of mass is 0.32 up to a mass of 16.25; above that the cap makes
            // heavier drones respond more slowly.
            const double k = std::min(0.32 * e.mass, 5.2);
            e.velocity = (e.velocity + (W - e.position) * (k / e.mass * dt)) * std::exp(-0.065 * dt);

            VortaneVector& w = e.angularVelocity;
            w += cross(F, e.patrolForward) * (0.72 * dt);
            if (D > 0.001) {
                w.z += dt * 1.78 * D * std::sin(6.1 * e.phase + 0.41 * id);
                w.x += dt * D * 1.55 * std::sin(5.3 * e.phase + 0.73 * id);
                w.y += dt * D * 1.38 * std::cos(4.7 * e.phase + 1.17 * id);
            }
            // Exponential decay shrinks the spin without reversing it, whatever the step length.
            // Damage weakens the decay, so the wobble lasts longer.
            w *= std::exp(-(0.38 - 0.16 * D) * dt);
            e.orientation = vortane_math::spun(e.orientation, w, dt);

            const VortaneVector candidate = e.position + e.velocity * dt;
            const EnemyWallOutcome o = resolveEnemyAgainstWalls(e, e.position, candidate);
            if (o.hit) {
                VortaneVector n = o.normal;
                if (!(length(n) > 1e-8)) n = unitOr(candidate - o.position, 1e-12);
                const double s = dot(n, e.velocity);
                // Patrol contacts rebound weakly but cause no damage, sparks or spin, unlike those
                // of an engaged drone.
                if (s > 0) e.velocity -= n * (1.08 * s);
            }
            e.position = o.position;
        }
        updateEnemyDamageEffects(index, dt);
    }
}

// Repeats the index and health checks because the drone may have been destroyed earlier in its own
// step.
void VortaneSimulation::updateEnemyDamageEffects(std::int64_t index, double dt) {
    if (index < 0 || index >= static_cast<std::int64_t>(enemies.size())) return;
    VortaneEnemy& e = enemies[static_cast<std::size_t>(index)];
    if (!(e.health > 0)) return;
    const double D = e.damageLevel();
    // Light damage shows no effects. The accumulators run down towards zero, so an old remainder
    // doesn't set off a burst when damage later passes the threshold.
    if (!(D > 0.22)) {
        e.damageSparksAccumulator = std::max(e.damageSparksAccumulator - dt, 0.0);
        e.smokeAccumulator = std::max(e.smokeAccumulator - 0.5 * dt, 0.0);
        return;
    }
    // With no damage marks, the effects come from the tail. Otherwise they come from the most
    // severe mark, the earliest one on a tie.
    VortaneVector localPosition{0, 0, -0.55 * e.radius};
    VortaneVector localNormal{0, 0, -1};
    const VortaneDamageMark* source = nullptr;
    for (const auto& mark : e.damageMarks)
        if (!source || mark.severity > source->severity) source = &mark;
    if (source) {
        localPosition = source->localPosition;
        localNormal = source->localNormal;
    }
    const VortaneVector S = e.position + rotate(localPosition, e.orientation);
    const VortaneVector N = unitOr(rotate(localNormal, e.orientation), 1e-12);
    const VortaneVector X = cross(rotate({0, 0, 1}, e.orientation), N);
    // The damaged spot acts like a small jet and keeps turning the drone. If its normal lies along
    // the nose, there is no axis to turn about and the push is skipped.
    if (length(X) > 1e-8) e.angularVelocity += normalized(X, 0) * (dt * D * (0.95 * D + 0.82));

    // At a damage level of 0.5 this adds 4 per second for sparks, and the smoke accumulator below
    // gains 2.8.
    e.damageSparksAccumulator += dt * (6.4 * D + 0.8);
    vortane_math::drainUnits(e.damageSparksAccumulator, [&] {
        spawnScrapeSpark(true, S, N, e.velocity + N * 2, e.phase + 0.37 * static_cast<double>(e.id));
    });
    e.smokeAccumulator += dt * (4.5 * D + 0.55);
    vortane_math::drainUnits(e.smokeAccumulator, [&] {
        const double life = 1.05 * D + 1.05;
        smoke.push_back({S + N * 0.06, N * (0.42 * D + 0.28) + e.velocity * 0.66, 0.42 * D + 0.34, life, life, true});
    });
}

}  // namespace tarvello
