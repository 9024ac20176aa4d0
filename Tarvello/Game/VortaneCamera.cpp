#include "Tarvello/Game/VortaneCamera.h"

#include <algorithm>
#include <cmath>

#include "Tarvello/Game/VortaneSimulation.h"

namespace tarvello {

VortaneQuaternion VortaneCamera::blendOrientation(const VortaneQuaternion& a, const VortaneQuaternion& bIn, double t) {
    VortaneQuaternion b = bIn;
    if (a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0) b = {-b.x, -b.y, -b.z, -b.w};
    return VortaneQuaternion{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t,
                             a.w + (b.w - a.w) * t}
        .normalized();
}

VortaneVector VortaneCamera::cameraSpacePoint(const VortaneVector& world) const {
    const VortaneQuaternion& q = orientation;
    const double n2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    const VortaneQuaternion inverse =
        n2 > 1e-15 ? VortaneQuaternion{-q.x / n2, -q.y / n2, -q.z / n2, q.w / n2} : VortaneQuaternion::identity();
    return rotate(world - position, inverse);
}

void VortaneCamera::update(const VortaneSimulation& sim, double dt, double m) {
    double alpha = sim.accumulator / VortaneSimulation::fixedStep;
    alpha = std::isnan(alpha) ? 0.0 : std::clamp(alpha, 0.0, 1.0);
    const VortaneQuaternion q = VortaneQuaternion::slerp(sim.previousPresentationOrientation, sim.orientation, alpha);
    const VortaneVector anchor = sim.presentationPosition() + rotate(eyeOffset, q);

    if (!initialized) {
        initialized = true;
        position = anchor;
        orientation = laggedOrientation = q;
        focalFactor = 0.8;
        offset = {};
        lastVelocity = sim.velocity;
        lastSimulationTime = sim.elapsed;
        return;
    }
    if (!std::isfinite(dt) || !(dt > 0)) return;
    // A motion amount that is not a number is the calm camera.
    if (std::isnan(m)) m = 0;

    const double span = sim.elapsed - lastSimulationTime;
    const VortaneVector acceleration =
        span > 1e-6 && span < 0.25 ? (sim.velocity - lastVelocity) / span : VortaneVector{};
    lastVelocity = sim.velocity;
    lastSimulationTime = sim.elapsed;

    VortaneVector sway = m < 0 ? VortaneVector{} : acceleration * (-0.005 * std::min(m, 1.0));
    if (const double n = length(sway); n > 0.34) sway = sway * (0.34 / n);
    offset += (sway - offset) * (1 - std::exp(-dt / 0.055));
    position = anchor + offset;

    const VortaneVector tether = sim.position + rotate(eyeOffset, sim.orientation);
    if (const double d = length(position - tether); d > 0.34) position = tether + (position - tether) * (0.34 / d);

    const double k = m <= 0 ? 1.0 : 1 - std::exp(-dt / 0.012);
    laggedOrientation = blendOrientation(laggedOrientation, q, k);
    orientation = laggedOrientation;

    const double yawRate = std::clamp(0.055 * sim.angularVelocity.y, -0.1, 0.1);
    const double pitchRate = std::clamp(0.055 * sim.angularVelocity.x, -0.1, 0.1);

    VortaneVector lookTarget;
    if (length(sim.velocity) > 8) {
        const VortaneVector shipForward = sim.forward();
        if (const auto ahead = sim.trackSnapshot->bestTunnelFrame(sim.position + sim.velocity * 0.4)) {
            VortaneVector t = ahead->tangent;
            if (dot(t, shipForward) < 0) t = -t;
            lookTarget.x = std::clamp(0.35 * dot(t, sim.right()), -0.044, 0.044);
            lookTarget.y = std::clamp(0.35 * dot(t, sim.up()), -0.044, 0.044);
        }
        if (const auto here = sim.trackSnapshot->bestTunnelFrame(sim.position))
            lookTarget.z = std::clamp(0.06 * dot(here->up, sim.right()), -0.035, 0.035);
    }
    curveLook += (lookTarget - curveLook) * (1 - std::exp(-dt / 0.28));

    const double yaw = (yawRate + curveLook.x) * m;
    const double pitch = (pitchRate - curveLook.y) * m;
    const double roll = m * curveLook.z;
    if (std::abs(yaw) > 1e-9 || std::abs(pitch) > 1e-9 || std::abs(curveLook.z) > 1e-9) {
        const VortaneQuaternion& l = laggedOrientation;
        const auto ryaw = VortaneQuaternion::fromAxisAngle(rotate({0, 1, 0}, l), yaw);
        const auto rpitch = VortaneQuaternion::fromAxisAngle(rotate({1, 0, 0}, l), pitch);
        const auto rroll = VortaneQuaternion::fromAxisAngle(rotate({0, 0, 1}, l), roll);
        orientation = ryaw.multiplied(rpitch).multiplied(rroll).multiplied(l).normalized();
    }

    const double s = length(sim.velocity) / 93.05555555555556;
    const double target = 0.8 - m * 0.19 * std::min(s, 1.0) - m * (sim.boostActive ? 0.045 : 0.0);
    focalFactor += (target - focalFactor) * (1 - std::exp(-dt / 0.16));
}

}  // namespace tarvello
