/*
 * Declares the plain value types the game simulation is made of, from drones, bolts and drift
 * bodies to short-lived effects and contact telemetry, along with the hull geometry the drones
 * share. The entities hold their state in public fields, with defaulted equality that compares
 * field by field, so whole states can be copied and compared. Moving entities keep an optional
 * earlier pose beside the current one, from which a drawn pose between two steps can be blended. A
 * drone refers to the shared hull by face number, both in its hit results and in its mask of
 * broken faces.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Tarvello/Game/VortaneInput.h"
#include "Tarvello/Game/VortaneQuaternion.h"

namespace tarvello {

enum class VortaneBoostState : std::uint8_t { ready, burning, empty, recharging };
std::string_view vortaneBoostStateName(VortaneBoostState state);

// No region for raw values outside 0...7.
std::optional<VortaneFighterRegion> vortaneFighterRegionFromRaw(std::int64_t raw);

// Equality covers every field, so a single NaN in one of them makes a record differ even from its
// own copy.
struct VortaneDebugTelemetry {
    VortaneVector desiredAngularVelocity;
    VortaneVector targetVelocity;
    VortaneVector targetAngularVelocity;
    VortaneVector appliedForce;
    VortaneVector appliedTorque;
    VortaneVector desiredThrust;
    VortaneVector assistance;
    VortaneVector recovery;
    VortaneVector alignmentDelta;
    VortaneVector contactNormal;
    VortaneVector contactPoint;
    double contactImpactSpeed = 0;
    double contactSlideSpeed = 0;
    bool contactTouching = false;
    double contactPenetration = 0;
    std::int64_t contactCount = 0;
    std::uint32_t updateErrors = 0;
    double estimatedNormalImpulse = 0;
    // Starts as unknown, so a default record does not name a part of the craft.
    VortaneFighterRegion contactRegion = VortaneFighterRegion::unknown;
    double physicsStepSeconds = 0;
    double contactDuration = 0;
    double collisionTorque = 0;
    // Empty means no prediction. The time below defaults to 0 and cannot by itself tell a missing
    // prediction from an immediate one.
    std::optional<VortaneVector> predictedImpact;
    double predictedImpactTime = 0;
    double clearance = 0;
    double tightness = 0;
    // Starts at 1, unlike the other counters here, so a default record already counts one step.
    std::int64_t substeps = 1;
    double alignmentRate = 0;
    double driftAngle = 0;
    double contactSpeedLoss = 0;
    double contactEnergyLoss = 0;

    friend bool operator==(const VortaneDebugTelemetry&, const VortaneDebugTelemetry&) = default;
};

struct VortaneImpactEvent {
    VortaneVector point;
    VortaneVector freeNormal;
    VortaneFighterRegion region = VortaneFighterRegion::unknown;
    double normalSpeed = 0;
    double tangentialSpeed = 0;
    double estimatedNormalImpulse = 0;
    VortaneVector angularVelocity;
    double severity = 0;
    bool isScrape = false;

    friend bool operator==(const VortaneImpactEvent&, const VortaneImpactEvent&) = default;
};

struct VortaneDamageMark {
    VortaneVector localPosition;
    VortaneVector localNormal;
    double severity = 0;
    double radius = 0;
    double age = 0;

    friend bool operator==(const VortaneDamageMark&, const VortaneDamageMark&) = default;
};

// A touch between a drone and the craft, another drone or the reactor.
struct VortaneEnemyContact {
    VortaneVector normal;
    double depth = 0;
    VortaneVector point;
};

struct VortaneEnemy {
    std::int64_t id = 0;
    VortaneVector patrolCenter;
    VortaneVector patrolForward;
    VortaneVector position;
    // Empty until a first earlier position is stored; presentationPosition then returns the
    // current position whatever alpha is, so a new drone is not drawn sliding in from the origin.
    std::optional<VortaneVector> previousPresentationPosition;
    VortaneVector velocity;
    VortaneQuaternion orientation;
    std::optional<VortaneQuaternion> previousPresentationOrientation;
    VortaneVector angularVelocity;
    // Scales the unit hull: the lighting code multiplies each hull vertex by it before rotating
    // and moving the vertex into the world.
    double radius = 0;
    double mass = 0;
    double maxHealth = 0;
    // The lighting code leaves a drone out unless this is above 0, though the drone keeps its
    // place in the list.
    double health = 0;
    double fireCooldown = 0;
    double attackCharge = 0;
    double phase = 0;
    double scrapeAccumulator = 0;
    double damageSparksAccumulator = 0;
    double smokeAccumulator = 0;
    // Equality compares the marks in order, so the same marks stored in another order make two
    // drones unequal.
    std::vector<VortaneDamageMark> damageMarks;
    // Bit j stands for face j of VortaneEnemyHull::faces(). A value of 8 has only bit 3 set, which
    // takes face {0, 5, 6} out of the lighting. Twelve of the sixteen bits are used.
    std::uint16_t brokenFaceMask = 0;

    // Not clamped: drawing may extrapolate a little.
    VortaneVector presentationPosition(double alpha) const;

    // Given in the drone's own frame, so the point and normal need its orientation, and the point
    // also its position, before use in the world.
    struct SurfaceHit {
        VortaneVector point;   // drone frame
        VortaneVector normal;  // out of the hull, drone frame
        int face = 0;
    };
    struct SegmentHit {
        VortaneVector point;
        VortaneVector normal;
        int face = 0;
    };

    // 0, 1 or 2: selects turn gain, preferred distance, thrust, charge time and weave.
    std::int64_t variantIndex() const;
    // 0...1 from lost health and broken faces.
    double damageLevel() const;
    // The hull points at a scale, in the drone frame (each times scale x 0.985).
    static std::array<VortaneVector, 8> hullPoints(double scale);
    // The face looking most in a drone-frame direction; 0 for no direction.
    static int faceIndex(const VortaneVector& toward);
    SurfaceHit surfaceHit(const VortaneVector& toward, double hullRadius) const;
    std::optional<SegmentHit> segmentHit(const VortaneVector& from, const VortaneVector& to) const;
    std::array<VortaneVector, 8> worldHullPoints() const;
    std::pair<double, double> hullInterval(const VortaneVector& axis) const;
    bool collisionBoxesOverlap(const VortaneEnemy& other) const;
    // Normal from this drone toward the other.
    std::optional<VortaneEnemyContact> contact(const VortaneEnemy& other) const;

    friend bool operator==(const VortaneEnemy&, const VortaneEnemy&) = default;
};

struct VortaneBolt {
    VortaneVector position;
    // There is no presentationPosition on this type, so whoever blends a bolt's position must
    // handle the empty case.
    std::optional<VortaneVector> previousPresentationPosition;
    VortaneVector velocity;
    double life = 0;
    bool hostile = false;
    double damage = 0;
    double impulseStrength = 0;
    double visualScale = 0;

    friend bool operator==(const VortaneBolt&, const VortaneBolt&) = default;
};

struct VortaneImpact {
    VortaneVector position;
    double life = 0;
    bool hostile = false;

    friend bool operator==(const VortaneImpact&, const VortaneImpact&) = default;
};

struct VortaneDriftBody {
    std::int64_t id = 0;
    std::int64_t clusterID = 0;
    VortaneVector homePosition;
    VortaneVector position;
    std::optional<VortaneVector> previousPresentationPosition;
    VortaneVector velocity;
    VortaneQuaternion orientation;
    std::optional<VortaneQuaternion> previousPresentationOrientation;
    VortaneVector angularVelocity;
    double radius = 0;
    double mass = 0;
    double health = 0;
    double cohesion = 0;
    double phase = 0;
    // Independent of health: setting health to 0 does not clear this flag, so code that ends a
    // body has to set both.
    bool alive = true;

    VortaneVector presentationPosition(double alpha) const;

    friend bool operator==(const VortaneDriftBody&, const VortaneDriftBody&) = default;
};

struct VortaneSpark {
    VortaneVector position;
    VortaneVector velocity;
    double life = 0;
    double maxLife = 0;
    bool hostile = false;

    friend bool operator==(const VortaneSpark&, const VortaneSpark&) = default;
};

struct VortaneDebris {
    VortaneVector position;
    VortaneVector velocity;
    VortaneQuaternion orientation;
    VortaneVector angularVelocity;
    double size = 0;
    double life = 0;
    double maxLife = 0;
    bool hostile = false;

    friend bool operator==(const VortaneDebris&, const VortaneDebris&) = default;
};

struct VortaneExplosion {
    VortaneVector position;
    // The lighting code reads life / maxLife as the share of brightness left: 0.5 of 2 gives 6.6 x
    // 0.25 = 1.65. It raises maxLife to at least 0.001 first, as the default of 0 would divide by
    // zero.
    double life = 0;
    double maxLife = 0;
    double radius = 0;
    bool hostile = false;

    friend bool operator==(const VortaneExplosion&, const VortaneExplosion&) = default;
};

struct VortaneSmoke {
    VortaneVector position;
    VortaneVector velocity;
    double size = 0;
    double life = 0;
    double maxLife = 0;
    bool hostile = false;

    friend bool operator==(const VortaneSmoke&, const VortaneSmoke&) = default;
};

// The first point of a segment inside a sphere (the entry point, or the start when it starts inside).
std::optional<VortaneVector> segmentSphereHit(const VortaneVector& from, const VortaneVector& to,
                                              const VortaneVector& center, double radius);

struct VortaneTriangleHit {
    double fraction = 0;
    VortaneVector point;
    VortaneVector normal;  // away from the origin the hull is built around
};
std::optional<VortaneTriangleHit> hullTriangleHit(const VortaneVector& from, const VortaneVector& to,
                                                  const VortaneVector& a, const VortaneVector& b,
                                                  const VortaneVector& c);

// The drones' shared hull at unit scale; built once, never changed.
namespace VortaneEnemyHull {
// These functions return references to objects that last until the program ends, so callers may
// keep them. The index order is part of the contract: normals follow the faces, and directions
// follow the edges.
const std::array<VortaneVector, 8>& vertices();
const std::array<std::array<int, 3>, 12>& faces();
// (b - a) x (c - a) normalised: with this winding they point into the hull.
const std::array<VortaneVector, 12>& faceNormals();
const std::array<std::array<int, 2>, 18>& edges();
const std::array<VortaneVector, 18>& edgeDirections();
// Shrinks the hull points slightly within the given scale: at scale 1 the front vertex at z = 1
// comes to z = 0.985.
inline constexpr double scale = 0.985;
// The middle of the vertex bounds: y runs from -0.42 to 0.46, middle 0.02, and z from -0.82 to 1,
// middle 0.09. The sides are symmetric, so x is 0.
inline constexpr VortaneVector collisionBoxOffset{0, 0.02, 0.09};
// Half the span of the same bounds: x 1.72 / 2, y 0.88 / 2 and z 1.82 / 2. Change it together with
// the offset whenever a vertex moves, or the box no longer encloses the hull.
inline constexpr VortaneVector collisionBoxHalfExtents{0.86, 0.44, 0.91};
// The twelve low bits set, 2^12 - 1, one for each face.
inline constexpr std::uint16_t allFacesBroken = 4095;
}  // namespace VortaneEnemyHull

}  // namespace tarvello
