/*
 * Owns one world behind the C-style physics bridge and translates between its raw doubles and the
 * game's vector types. create feeds it the track walls as triangles together with the player's
 * hull; afterwards step, applyImpulse and resetPlayer act on the same handle. Each of these three
 * raises mutationSerial before its bridge call, so the count moves even when the call fails.
 */
#include "Tarvello/Game/VortanePhysicsWorld.h"

#include <algorithm>
#include <limits>

#include "Tarvello/Game/VortanePlayerHull.h"

namespace tarvello {
namespace {

VortaneVector vec(const double* v) { return {v[0], v[1], v[2]}; }

// Reads four doubles and normalizes them, so rounding in the bridge's numbers does not carry on
// into the game.
VortaneQuaternion quat(const double* q) { return VortaneQuaternion{q[0], q[1], q[2], q[3]}.normalized(); }

}  // namespace

// Gives nine doubles per triangle and two triangles per panel, hence the 18: ten panels make 180
// doubles. Panels without exactly four corners are skipped.
std::vector<double> VortanePhysicsWorld::triangles(const VortaneTrack::Snapshot& snapshot) {
    std::vector<double> out;
    out.reserve(snapshot.wallPanels.size() * 18);
    const auto add = [&](const VortaneVector& v) { out.insert(out.end(), {v.x, v.y, v.z}); };
    for (const VortaneWallPanel& panel : snapshot.wallPanels) {
        if (panel.corners.size() != 4) continue;
        const auto& c = panel.corners;
        // Both triangles share the diagonal from corner 0 to corner 2 and run against the corner
        // order. Their winding must stay alike, or the two halves of a panel would face opposite
        // ways.
        add(c[0]);
        add(c[2]);
        add(c[1]);
        add(c[0]);
        add(c[3]);
        add(c[2]);
    }
    return out;
}

std::unique_ptr<VortanePhysicsWorld> VortanePhysicsWorld::create(const VortaneTrack::Snapshot& snapshot) {
    const std::vector<double> tris = triangles(snapshot);
    const auto& hull = VortanePlayerHull::physicsDescription();
    VortanePhysicsBridgeWorld* handle = vortane_physics_create(
        tris.data(), tris.size() / 9, hull.points.data(), hull.starts.data(), hull.counts.data(), hull.regions.data(),
        hull.starts.size(), shipMass, inertiaMultiplier, maxAngularVelocity);
    if (!handle) return nullptr;
    VortanePhysicsMassProperties m{};
    // No object owns the handle yet, so this failure path has to destroy it by hand. After
    // construction the destructor does it.
    if (!vortane_physics_mass_properties(handle, &m)) {
        vortane_physics_destroy(handle);
        return nullptr;
    }
    // Filled by position, so this order must match the members of BodyProperties.
    const BodyProperties properties{m.mass,
                                    vec(m.localCenterOfMass),
                                    vec(m.principalInertia),
                                    vec(m.bodyAxisInertia),
                                    vec(m.localBoundsMinimum),
                                    vec(m.localBoundsMaximum),
                                    quat(m.inertiaRotation)};
    return std::unique_ptr<VortanePhysicsWorld>(new VortanePhysicsWorld(handle, properties));
}

VortanePhysicsWorld::~VortanePhysicsWorld() { vortane_physics_destroy(handle_); }

std::optional<VortanePhysicsWorld::StepResult> VortanePhysicsWorld::step(std::int64_t collisionSteps, double deltaTime,
                                                                         const VortaneVector& v,
                                                                         const VortaneVector& w) {
    ++mutationSerial;
    // At least one collision step is requested, so 0 or -3 becomes 1; the upper bound keeps the
    // cast to 32 bits from wrapping.
    const std::int64_t steps =
        std::clamp<std::int64_t>(collisionSteps, 1, std::numeric_limits<std::uint32_t>::max());
    VortanePhysicsStepReport r{};
    if (!vortane_physics_step(handle_, static_cast<std::uint32_t>(steps), &r, deltaTime, v.x, v.y, v.z, w.x, w.y, w.z,
                              maxLinearAcceleration, maxAngularAcceleration, contactNormalBlend))
        return std::nullopt;
    StepResult s;
    s.position = vec(r.position);
    s.orientation = quat(r.orientation);
    s.linearVelocity = vec(r.linearVelocity);
    s.angularVelocity = vec(r.angularVelocity);
    s.contactPoint = vec(r.contactPoint);
    s.contactNormal = vec(r.contactNormal);
    s.appliedForce = vec(r.appliedForce);
    s.appliedTorque = vec(r.appliedTorque);
    s.contactImpactSpeed = r.contactImpactSpeed;
    s.contactSlideSpeed = r.contactSlideSpeed;
    s.contactPenetration = r.contactPenetration;
    s.physicsStepSeconds = r.stepSeconds;
    s.estimatedNormalImpulse = r.estimatedNormalImpulse;
    s.contactRegion = r.contactRegion;
    s.contactCount = r.contactCallbackCount;
    s.contactTouching = r.contactTouching != 0;
    // Errors can arrive inside a returned result, so a value alone does not mean that updateErrors
    // is zero.
    s.updateErrors = r.updateErrors;
    return s;
}

std::optional<VortanePhysicsWorld::BodyState> VortanePhysicsWorld::applyImpulse(const VortaneVector& impulse) {
    ++mutationSerial;
    VortanePhysicsBodyState b{};
    if (!vortane_physics_apply_impulse(handle_, &b, impulse.x, impulse.y, impulse.z)) return std::nullopt;
    return BodyState{vec(b.position), quat(b.orientation), vec(b.linearVelocity), vec(b.angularVelocity)};
}

void VortanePhysicsWorld::resetPlayer(const VortaneVector& p, const VortaneQuaternion& q, const VortaneVector& v,
                                      const VortaneVector& w) {
    ++mutationSerial;
    // Returns nothing to the caller; a refused reset shows only in rejectedResets.
    if (!vortane_physics_reset(handle_, p.x, p.y, p.z, q.x, q.y, q.z, q.w, v.x, v.y, v.z, w.x, w.y, w.z))
        ++rejectedResets;
}

}  // namespace tarvello
