#pragma once

#include "Tarvello/Game/VortaneVector.h"

namespace tarvello {

// Orientation as x, y, z (vector part) and w (scalar part).
struct VortaneQuaternion {
    double x = 0;
    double y = 0;
    double z = 0;
    double w = 1;

    friend constexpr bool operator==(const VortaneQuaternion&, const VortaneQuaternion&) = default;

    static constexpr VortaneQuaternion identity() { return {0, 0, 0, 1}; }

    // (sin(angle/2) * axis/|axis|, cos(angle/2)); no vector part for an axis of length 1e-12 or less.
    static VortaneQuaternion fromAxisAngle(const VortaneVector& axis, double angle);

    // Hamilton product a*b: rotating by it rotates by b first, then by a. Not normalised.
    static VortaneQuaternion product(const VortaneQuaternion& a, const VortaneQuaternion& b);

    // Spherical blend along the shorter arc, t clamped to 0...1 (NaN counts as 0).
    static VortaneQuaternion slerp(const VortaneQuaternion& from, const VortaneQuaternion& to, double t);

    VortaneQuaternion multiplied(const VortaneQuaternion& by) const { return product(*this, by); }

    // Unit length, or the identity when the norm is 1e-15 or less.
    VortaneQuaternion normalized() const;
};

// v + w t + u x t with t = 2 (u x v): the vector turned by the quaternion.
VortaneVector rotate(const VortaneVector& v, const VortaneQuaternion& q);

}  // namespace tarvello
