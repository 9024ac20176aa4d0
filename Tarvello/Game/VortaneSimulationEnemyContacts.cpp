/*
 * Finds and resolves contacts of the player with drones and of drones with each other, and
 * supplies the test between a drone and the reactor. A step first sorts the living drones into a
 * grid of cells, then handles the player against each drone, then visits nearby pairs of drones
 * once each. A contact pushes the bodies apart by mass, applies an impulse if they are closing,
 * and adds sparks and, for hard hits, damage. The player's share of a push is clipped against the
 * walls first, and the drone takes up what the player can't.
 */
#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "Tarvello/Game/VortaneSimulation.h"
#include "Tarvello/Game/VortaneSimulationMath.h"

namespace tarvello {
namespace {

using vortane_math::inverseRotate;
using vortane_math::unitOr;

std::int64_t enemyCellCoordinate(double v) {
    // Rounding down gives negative positions cells of their own: -0.5 falls in cell -1, while
    // truncation would merge it with cell 0.
    const double c = std::floor(v / 16);
    // Positions stay inside the track; a coordinate that is not finite lands in cell 0.
    if (!std::isfinite(c)) return 0;
    // The bound keeps the cast within the 64-bit range and leaves room for adding the search reach
    // to a cell later.
    return static_cast<std::int64_t>(std::clamp(c, -4.0e18, 4.0e18));
}

}  // namespace

VortaneSimulation::DynamicCell VortaneSimulation::enemyGridCell(const VortaneVector& p) {
    return {enemyCellCoordinate(p.x), enemyCellCoordinate(p.y), enemyCellCoordinate(p.z)};
}

// Lists hold indices into enemies in ascending order and leave out destroyed drones. They are
// valid until drones are added, removed or reordered.
void VortaneSimulation::rebuildEnemySpatialGrid() {
    // Cells left empty stay for the next step; a grid grown over a long race starts afresh.
    if (enemySpatialGrid.size() > 4 * enemies.size() + 16) enemySpatialGrid.clear();
    for (auto& [cell, list] : enemySpatialGrid) list.clear();
    for (std::size_t i = 0; i < enemies.size(); ++i)
        if (enemies[i].health > 0) enemySpatialGrid[enemyGridCell(enemies[i].position)].push_back(static_cast<std::int64_t>(i));
}

// Treats the player as a sphere and the drone as its remaining hull faces. The normal points from
// the drone to the player, the depth is how far the sphere reaches past the nearest face, and the
// point lies on the hull.
std::optional<VortaneEnemyContact> VortaneSimulation::playerContact(const VortaneEnemy& e) const {
    if (!(length(position - e.position) < 1.04 * e.radius + craftContactRadius)) return std::nullopt;
    const VortaneVector L = inverseRotate(position - e.position, e.orientation);
    const auto hull = VortaneEnemy::hullPoints(e.radius);
    double best = std::numeric_limits<double>::infinity();
    VortaneVector closest;
    VortaneVector direction;
    for (int k = 0; k < 12; ++k) {
        // A broken face is a hole and doesn't collide. With all twelve gone, best stays infinite
        // and there is no contact.
        if (e.brokenFaceMask & (1u << k)) continue;
        const auto& f = VortaneEnemyHull::faces()[static_cast<std::size_t>(k)];
        const VortaneVector& a = hull[f[0]];
        const VortaneVector& b = hull[f[1]];
        const VortaneVector& c = hull[f[2]];
        const VortaneVector point = VortaneTrack::closestPointOnTriangle(L, a, b, c);
        const double distance = length(L - point);
        if (distance < best) {
            best = distance;
            closest = point;
            // When the sphere's centre lies on the face itself, there is no direction to divide
            // out, so the face's own normal is used.
            direction = distance > 1e-8 ? (L - point) / distance : normalized(cross(b - a, c - a));
        }
    }
    if (!(best < craftContactRadius)) return std::nullopt;
    return VortaneEnemyContact{normalized(rotate(direction, e.orientation)), craftContactRadius - best,
                               e.position + rotate(closest, e.orientation)};
}

// Shortens a push on the player so that it doesn't drive the craft's hull into nearby walls. Parts
// of the push along or away from a wall are kept.
VortaneVector VortaneSimulation::clipPlayerPush(const VortaneVector& displacement) {
    VortaneVector d = displacement;
    if (!(length(d) > 1e-9)) return d;
    const VortaneTrack::Snapshot& track = *trackSnapshot;
    track.wallContacts(position, VortaneHullProximity::hullRadius(), 4.4, hullContacts, hullVisited);
    for (const auto& contact : hullContacts) {
        if (contact.panelIndex < 0 || contact.panelIndex >= static_cast<std::int64_t>(track.wallPanels.size()))
            continue;
        const VortaneVector n = track.wallPanels[static_cast<std::size_t>(contact.panelIndex)].normal;
        const VortaneVector g = -n;
        // The point of the craft's hull that reaches farthest towards this wall, and so the first
        // to touch it.
        const VortaneVector s =
            position + rotate(VortaneHullProximity::supportPoint(inverseRotate(n, orientation)), orientation);
        // Room left before the wall, less a gap of 0.006; it is negative when the hull is already
        // closer than that. With 0.1 of room and a push of 0.25 towards the wall, 0.15 is taken
        // back. With no room, the whole part towards the wall goes.
        const double o = dot(g, s - contact.point) - 0.006;
        const double t = dot(d, g);
        if (o >= 0 && t < -o)
            d += g * (-t - o);
        else if (o < 0 && t < 0)
            d += g * (-t);
    }
    return d;
}

// Same separating-axis search as between two drones, run on world-space corner points since the
// reactor has its own shape. Axes come from the faces of both bodies and from pairs of their
// edges.
std::optional<VortaneEnemyContact> VortaneSimulation::reactorContact(const VortaneEnemy& e) const {
    const VortaneVector between = reactorPosition - e.position;
    const double reach = VortaneEnemyHull::scale * e.radius + 2.2;
    if (!(lengthSquared(between) < reach * reach)) return std::nullopt;
    const VortaneQuaternion qr = reactorOrientation();
    std::array<VortaneVector, 6> reactor{};
    for (std::size_t i = 0; i < reactor.size(); ++i) reactor[i] = reactorPosition + rotate(reactorVertices()[i], qr);
    const auto drone = e.worldHullPoints();
    VortaneVector bestAxis = unitOr(between, 1e-12);
    double bestOverlap = std::numeric_limits<double>::infinity();
    const auto test = [&](VortaneVector axis) {
        const double n2 = lengthSquared(axis);
        if (!(n2 > 1e-10)) return true;
        axis = axis / std::sqrt(n2);
        if (dot(axis, between) < 0) axis = -axis;
        // The declarators are initialized from left to right, so both minimums start at plus
        // infinity and both maximums at minus infinity.
        double minA = std::numeric_limits<double>::infinity(), maxA = -minA, minB = minA, maxB = -minA;
        for (const auto& p : drone) {
            minA = std::min(minA, dot(p, axis));
            maxA = std::max(maxA, dot(p, axis));
        }
        for (const auto& p : reactor) {
            minB = std::min(minB, dot(p, axis));
            maxB = std::max(maxB, dot(p, axis));
        }
        const double overlap = std::min(maxA, maxB) - std::max(minA, minB);
        if (!(overlap > 0)) return false;
        if (overlap < bestOverlap) {
            bestOverlap = overlap;
            bestAxis = axis;
        }
        return true;
    };
    for (const auto& f : VortaneEnemyHull::faces())
        if (!test(cross(drone[f[1]] - drone[f[0]], drone[f[2]] - drone[f[0]]))) return std::nullopt;
    for (const auto& f : reactorFaces())
        if (!test(cross(reactor[f[1]] - reactor[f[0]], reactor[f[2]] - reactor[f[0]]))) return std::nullopt;
    for (const auto& de : VortaneEnemyHull::edges())
        for (const auto& re : reactorEdges())
            if (!test(cross(drone[de[1]] - drone[de[0]], reactor[re[1]] - reactor[re[0]]))) return std::nullopt;
    if (!std::isfinite(bestOverlap)) return std::nullopt;
    std::size_t a = 0;
    for (std::size_t i = 1; i < drone.size(); ++i)
        if (dot(drone[i], bestAxis) > dot(drone[a], bestAxis)) a = i;
    std::size_t b = 0;
    for (std::size_t i = 1; i < reactor.size(); ++i)
        if (dot(reactor[i], bestAxis) < dot(reactor[b], bestAxis)) b = i;
    // The search axis points from the drone to the reactor. It is negated so that the caller can
    // move the drone out along the normal.
    return VortaneEnemyContact{-bestAxis, bestOverlap, (drone[a] + reactor[b]) * 0.5};
}

// The grid has to be rebuilt before the pair search, because drones have moved and may have been
// destroyed since the last step.
void VortaneSimulation::resolveEnemyContacts() {
    rebuildEnemySpatialGrid();
    constexpr double m2 = craftContactMass;
    for (std::size_t i = 0; i < enemies.size(); ++i) {
        VortaneEnemy& e = enemies[i];
        if (!(e.health > 0)) continue;
        const auto c = playerContact(e);
        if (!c) continue;
        const double m = e.mass;
        const VortaneVector& n = c->normal;
        // Each side moves in proportion to the other's mass, so the lighter one gives way more.
        // The player's share is then cut back by walls.
        const VortaneVector h = clipPlayerPush(n * (c->depth * m / (m + m2)));
        position += h;
        // The drone makes up what the walls denied the player. For equal masses and a depth of
        // 0.4, each moves 0.2; if the player can't move at all, the drone moves the full 0.4.
        e.position -= n * std::max(c->depth * m2 / (m + m2), c->depth - dot(n, h));
        const double w = dot(n, velocity - e.velocity);
        if (w < 0) {
            // An impulse for a slightly elastic hit: afterwards the two part at 14 percent of
            // their closing speed. Bodies already parting get none, or they would be pulled
            // together.
            const double j = -1.14 * w / (1 / m + 1 / m2);
            velocity += n * (j / m2);
            e.velocity -= n * (j / m);
        }
        wallImpact = std::max(wallImpact, 0.62);
        const double s = std::abs(w);
        emitSparks(c->point, n, std::min(s / 10 + 0.45, 1.0), true);
        requestHapticPulse(s / 12 + 0.55);
        if (s > 2.6) {
            applyPlayerDamage(false, std::min(0.75 * s + 3, 15.0));
            damageEnemy(static_cast<std::int64_t>(i), std::min(0.28 * s + 0.7, 4.5), c->point, velocity - e.velocity,
                        0.42);
        }
    }
    if (enemies.size() < 2) return;
    // The search reach must allow for the largest living drone, since a big neighbour can touch
    // from farther away than a small one.
    double largest = 0;
    for (const auto& e : enemies)
        if (e.health > 0) largest = std::max(largest, e.radius);
    std::vector<std::pair<const DynamicCell*, const std::vector<std::int64_t>*>> nearCells;
    nearCells.reserve(enemySpatialGrid.size());
    for (std::size_t a = 0; a + 1 < enemies.size(); ++a) {
        if (!(enemies[a].health > 0)) continue;
        const DynamicCell cell = enemyGridCell(enemies[a].position);
        // Rounded up to whole cells and at least one, so neighbours across a cell border are
        // found. Radii of 3.6 and 3.6 give 7.2 / 16 and so 1, a box of 27 cells.
        const double reachCells = std::ceil((largest + enemies[a].radius) / 16);
        const std::int64_t v = std::max<std::int64_t>(
            std::isfinite(reachCells) ? static_cast<std::int64_t>(std::min(reachCells, 64.0)) : 1, 1);
        // The drones' cells within reach, in the order of a walk over the box of cells (x, then
        // y, then z): looked up cell by cell when the box is the smaller, else found by one pass
        // over the grid's cells and sorted into that order (the box is 27 cells at least).
        nearCells.clear();
        // Both ways yield the same candidates in the same order. That matters because each contact
        // moves drones, so another order would give another result.
        const std::int64_t side = 2 * v + 1;
        if (side * side * side <= static_cast<std::int64_t>(enemySpatialGrid.size())) {
            for (std::int64_t x = cell.x - v; x <= cell.x + v; ++x)
                for (std::int64_t y = cell.y - v; y <= cell.y + v; ++y)
                    for (std::int64_t z = cell.z - v; z <= cell.z + v; ++z)
                        if (const auto found = enemySpatialGrid.find({x, y, z}); found != enemySpatialGrid.end())
                            nearCells.push_back({&found->first, &found->second});
        } else {
            for (const auto& [at, list] : enemySpatialGrid)
                if (!list.empty() && at.x >= cell.x - v && at.x <= cell.x + v && at.y >= cell.y - v &&
                    at.y <= cell.y + v && at.z >= cell.z - v && at.z <= cell.z + v)
                    nearCells.push_back({&at, &list});
            std::sort(nearCells.begin(), nearCells.end(), [](const auto& l, const auto& r) {
                return std::tie(l.first->x, l.first->y, l.first->z) < std::tie(r.first->x, r.first->y, r.first->z);
            });
        }
        enemyCandidateScratch.clear();
        // Keeping just the higher indices handles each pair once and stops a drone from meeting
        // itself. The indices are copied before any contact is resolved.
        for (const auto& near : nearCells)
            for (const std::int64_t b : *near.second)
                if (b > static_cast<std::int64_t>(a)) enemyCandidateScratch.push_back(b);
        for (const std::int64_t bi : enemyCandidateScratch) {
            VortaneEnemy& A = enemies[a];
            VortaneEnemy& B = enemies[static_cast<std::size_t>(bi)];
            // An earlier contact in this loop may have destroyed either drone. If it was A, its
            // remaining pairs are dropped; if B, just this pair.
            if (!(A.health > 0)) break;
            if (!(B.health > 0)) continue;
            const auto c = A.contact(B);
            if (!c) continue;
            const double mA = A.mass;
            const double mB = B.mass;
            const VortaneVector& n = c->normal;
            A.position -= n * (c->depth * mB / (mA + mB));
            B.position += n * (c->depth * mA / (mA + mB));
            // The normal points from A to B, so a negative value means that they are closing.
            const double S = dot(n, B.velocity - A.velocity);
            VortaneVector J;
            if (S < 0) {
                J = n * (-1.16 * S / std::max(1 / mA + 1 / mB, 1e-9));
                A.velocity -= J / mA;
                B.velocity += J / mB;
                // The impulse acts at the contact point, so an off-centre hit also spins both
                // drones, in the sense of opposite pushes. The floor on the divisor limits the
                // spin of small, light ones.
                A.angularVelocity +=
                    cross(c->point - A.position, -J) / std::max(0.42 * mA * A.radius * A.radius, 0.45) * 0.72;
                B.angularVelocity +=
                    cross(c->point - B.position, J) / std::max(0.42 * mB * B.radius * B.radius, 0.45) * 0.72;
            }
            emitSparks(c->point, n, std::min(std::abs(S) / 10 + 0.36, 1.0), true);
            if (S < -3.2) {
                // The reduced mass gives the energy of the closing motion alone. Two drones of
                // mass 10 closing at 5 give 5 * 25 / 2 = 62.5, and (62.5 - 28) / 34 is about 1.01
                // damage for each, whichever is heavier.
                const double mu = mA * mB / std::max(mA + mB, 1e-9);
                const double damage = std::clamp((0.5 * mu * S * S - 28) / 34, 0.25, 3.6);
                damageEnemy(static_cast<std::int64_t>(a), damage, c->point, -J, 0.42);
                damageEnemy(bi, damage, c->point, J, 0.42);
            }
        }
    }
}

}  // namespace tarvello
