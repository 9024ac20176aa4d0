#pragma once

// The game's rigid-body world behind a plain C interface: a static track mesh and
// the ship, a compound of convex hulls. Doubles cross the interface; the engine
// computes in single precision. Success is 1, failure 0.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VortanePhysicsBridgeWorld VortanePhysicsBridgeWorld;

typedef struct VortanePhysicsBodyState {
    double position[3];
    double orientation[4];  // x, y, z, w
    double linearVelocity[3];
    double angularVelocity[3];  // world axes, rad/s
} VortanePhysicsBodyState;

typedef struct VortanePhysicsMassProperties {
    double mass;
    double localCenterOfMass[3];
    double principalInertia[3];
    double bodyAxisInertia[3];
    double localBoundsMinimum[3];
    double localBoundsMaximum[3];
    double inertiaRotation[4];
} VortanePhysicsMassProperties;

typedef struct VortanePhysicsStepReport {
    double position[3];
    double orientation[4];
    double linearVelocity[3];
    double angularVelocity[3];
    double contactPoint[3];
    double contactNormal[3];  // from the wall toward the ship
    double appliedForce[3];
    double appliedTorque[3];
    double contactImpactSpeed;
    double contactSlideSpeed;
    double contactPenetration;
    double stepSeconds;
    double estimatedNormalImpulse;
    uint32_t contactRegion;
    uint32_t contactCallbackCount;
    uint8_t contactTouching;
    uint32_t updateErrors;
} VortanePhysicsStepReport;

// triangles: 9 doubles each; points: 3 doubles each, indexed by the parts' starts and counts.
VortanePhysicsBridgeWorld* vortane_physics_create(const double* triangles, uint64_t triangleCount, const double* points,
                                                  const uint32_t* partStarts, const uint32_t* partCounts,
                                                  const uint32_t* partRegions, uint64_t partCount, double mass,
                                                  double inertiaMultiplier, double maxAngularVelocity);
void vortane_physics_destroy(VortanePhysicsBridgeWorld* world);
int vortane_physics_reset(VortanePhysicsBridgeWorld* world, double px, double py, double pz, double qx, double qy,
                          double qz, double qw, double vx, double vy, double vz, double wx, double wy, double wz);
int vortane_physics_step(VortanePhysicsBridgeWorld* world, uint32_t collisionSteps, VortanePhysicsStepReport* report,
                         double deltaTime, double targetVx, double targetVy, double targetVz, double targetWx,
                         double targetWy, double targetWz, double maxLinearAcceleration, double maxAngularAcceleration,
                         double normalBlend);
int vortane_physics_mass_properties(VortanePhysicsBridgeWorld* world, VortanePhysicsMassProperties* out);
int vortane_physics_apply_impulse(VortanePhysicsBridgeWorld* world, VortanePhysicsBodyState* out, double ix, double iy,
                                  double iz);
// The engine's version and the digest of the engine build the bridge was compiled against.
const char* vortane_physics_version(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace tarvello::VortanePhysicsBridgeInspection {
// The track mesh a world collides with: worlds of one track share it.
const void* trackShape(const VortanePhysicsBridgeWorld* world);
}  // namespace tarvello::VortanePhysicsBridgeInspection
#endif
