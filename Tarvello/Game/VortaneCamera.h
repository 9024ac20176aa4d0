#pragma once

#include "Tarvello/Game/VortaneQuaternion.h"

namespace tarvello {

struct VortaneSimulation;

// The chase camera: an eye fixed to the ship, softened and enlivened by a few filters
// that all scale with the motion amount (0 for a calm camera).
struct VortaneCamera {
    static constexpr VortaneVector eyeOffset{0, 0.27, 0.87};

    VortaneVector position;
    VortaneQuaternion orientation;
    double focalFactor = 0.8;
    VortaneVector offset;
    VortaneQuaternion laggedOrientation;
    bool initialized = false;
    VortaneVector lastVelocity;
    double lastSimulationTime = 0;
    VortaneVector curveLook;  // yaw (x), pitch (y), roll (z)

    friend bool operator==(const VortaneCamera&, const VortaneCamera&) = default;

    void update(const VortaneSimulation& simulation, double dt, double motion);
    VortaneVector cameraSpacePoint(const VortaneVector& world) const;
    static VortaneQuaternion blendOrientation(const VortaneQuaternion& a, const VortaneQuaternion& b, double t);
};

}  // namespace tarvello
