#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "Tarvello/Game/VortaneQuaternion.h"

// Small shared steps of the simulation's stages; one definition each so unity batches never clash.
namespace tarvello::vortane_math {

inline VortaneVector unitOr(const VortaneVector& v, double threshold, const VortaneVector& fallback = {}) {
    const double n = length(v);
    return n > threshold ? v / n : fallback;
}

// The conjugate over the squared norm; the vector unchanged for a degenerate quaternion.
inline VortaneVector inverseRotate(const VortaneVector& v, const VortaneQuaternion& q) {
    const double n2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (!(n2 > 1e-15)) return v;
    return rotate(v, VortaneQuaternion{-q.x / n2, -q.y / n2, -q.z / n2, q.w / n2});
}

inline VortaneQuaternion inverse(const VortaneQuaternion& q) {
    const double n2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (!(n2 > 1e-15)) return VortaneQuaternion::identity();
    return {-q.x / n2, -q.y / n2, -q.z / n2, q.w / n2};
}

// q turned further by a world rotation vector over dt; unchanged for a rate of 1e-8 or less.
inline VortaneQuaternion spun(const VortaneQuaternion& q, const VortaneVector& omega, double dt) {
    const double w = length(omega);
    if (!(w > 1e-8)) return q;
    return VortaneQuaternion::product(VortaneQuaternion::fromAxisAngle(omega / w, w * dt), q).normalized();
}

template <typename T>
void keepNewestOf(std::vector<T>& items, std::size_t cap) {
    if (items.size() > cap) items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(items.size() - cap));
}

// Counts an accumulator down by whole units; a value that is not finite is dropped.
template <typename Emit>
void drainUnits(double& accumulator, Emit&& emit) {
    if (!std::isfinite(accumulator) || accumulator > 4096) accumulator = accumulator > 4096 ? 4096 : 0;
    while (accumulator >= 1) {
        accumulator -= 1;
        emit();
    }
}

}  // namespace tarvello::vortane_math
