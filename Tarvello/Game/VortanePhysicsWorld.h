/*
 * Declares the interface between the game and one world in the physics bridge. A world comes out
 * of the static create, which hands it over in a unique_ptr and may return none; after that step
 * and applyImpulse drive the body and report the new motion as optionals that callers must check.
 * The track geometry goes in as flat doubles: 10 panels give 20 triangles and 180 values.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Tarvello/Bridges/Physics/VortanePhysicsBridge.h"
#include "Tarvello/Game/VortaneQuaternion.h"
#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello {

// The game's owner of one physics world: the track's walls and the ship's hull.
class VortanePhysicsWorld {
public:
    // Passed to the constructor with the handle and afterwards exposed through a const reference;
    // the zero mass is just the default before it is filled.
    struct BodyProperties {
        double mass = 0;
        VortaneVector localCenterOfMass;
        VortaneVector principalInertia;
        VortaneVector bodyAxisInertia;
        VortaneVector localBoundsMinimum;
        VortaneVector localBoundsMaximum;
        VortaneQuaternion inertiaRotation;
    };

    // Motion and contact data from one step call. The contact fields default to zero and false, so
    // an untouched result reads as no contact.
    struct StepResult {
        VortaneVector position;
        VortaneQuaternion orientation;
        VortaneVector linearVelocity;
        VortaneVector angularVelocity;
        VortaneVector contactPoint;
        VortaneVector contactNormal;
        VortaneVector appliedForce;
        VortaneVector appliedTorque;
        double contactImpactSpeed = 0;
        double contactSlideSpeed = 0;
        double contactPenetration = 0;
        double physicsStepSeconds = 0;
        double estimatedNormalImpulse = 0;
        std::uint32_t contactRegion = 0;
        std::uint32_t contactCount = 0;
        bool contactTouching = false;
        std::uint32_t updateErrors = 0;
    };

    // The same four motion fields that begin StepResult, without the contact data.
    struct BodyState {
        VortaneVector position;
        VortaneQuaternion orientation;
        VortaneVector linearVelocity;
        VortaneVector angularVelocity;
    };

    // Compile-time values shared by all worlds; they can be read without an instance and are
    // separate from the per-world BodyProperties.
    static constexpr double shipMass = 940;
    static constexpr double inertiaMultiplier = 2;
    static constexpr double maxAngularVelocity = 4.2;
    static constexpr double maxLinearAcceleration = 82;
    static constexpr double maxAngularAcceleration = 38;
    static constexpr double contactNormalBlend = 0.35;

    // None when the bridge refuses the track or the hull.
    static std::unique_ptr<VortanePhysicsWorld> create(const VortaneTrack::Snapshot& snapshot);
    // Declaring a destructor and deleting the copies also leaves the class without a move, so a
    // world stays at one address and travels by pointer.
    ~VortanePhysicsWorld();
    VortanePhysicsWorld(const VortanePhysicsWorld&) = delete;
    VortanePhysicsWorld& operator=(const VortanePhysicsWorld&) = delete;

    // An empty optional is a possible answer, so test it before reading any field.
    std::optional<StepResult> step(std::int64_t collisionSteps, double deltaTime, const VortaneVector& targetVelocity,
                                   const VortaneVector& targetAngularVelocity);
    std::optional<BodyState> applyImpulse(const VortaneVector& impulse);
    // Places the ship body; a refusal of the engine only counts in rejectedResets.
    void resetPlayer(const VortaneVector& position, const VortaneQuaternion& orientation,
                     const VortaneVector& velocity, const VortaneVector& angularVelocity);

    // Two triangles (c0, c2, c1) and (c0, c3, c2) per four-corner panel, 9 doubles each.
    static std::vector<double> triangles(const VortaneTrack::Snapshot& snapshot);

    // Callable on a const world, yet it returns a mutable pointer: const here protects the pointer
    // and not the physics behind it.
    VortanePhysicsBridgeWorld* handle() const { return handle_; }
    // The reference points into this object and must not outlive it.
    const BodyProperties& bodyProperties() const { return bodyProperties_; }
    std::uint64_t mutationSerial = 0;
    std::int64_t rejectedResets = 0;

private:
    // Private so that outside code has to go through create. It stores both arguments unchecked.
    VortanePhysicsWorld(VortanePhysicsBridgeWorld* handle, const BodyProperties& properties)
        : handle_(handle), bodyProperties_(properties) {}

    VortanePhysicsBridgeWorld* handle_;
    BodyProperties bodyProperties_;
};

}  // namespace tarvello
