#include "Tarvello/Game/VortaneQuaternion.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

VortaneQuaternion VortaneQuaternion::fromAxisAngle(const VortaneVector& axis, double angle) {
    const double n = length(axis);
    const double s = std::sin(angle / 2);
    const VortaneVector unit = n > 1e-12 ? axis / n : VortaneVector{};
    return {unit.x * s, unit.y * s, unit.z * s, std::cos(angle / 2)};
}

VortaneQuaternion VortaneQuaternion::product(const VortaneQuaternion& a, const VortaneQuaternion& b) {
    return {
        a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
        a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
        a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
        a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
    };
}

VortaneQuaternion VortaneQuaternion::normalized() const {
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    if (!(n > 1e-15)) return identity();
    return {x / n, y / n, z / n, w / n};
}

VortaneQuaternion VortaneQuaternion::slerp(const VortaneQuaternion& a, const VortaneQuaternion& bIn, double t) {
    t = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
    VortaneQuaternion b = bIn;
    double d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    if (d < 0) {
        b = {-b.x, -b.y, -b.z, -b.w};
        d = -d;
    }
    if (d > 0.9995) {
        return VortaneQuaternion{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z),
                                 a.w + t * (b.w - a.w)}
            .normalized();
    }
    const double theta = std::acos(std::clamp(d, -1.0, 1.0));
    const double s = std::sin(theta);
    if (!(s > 1e-9)) return a;
    const double wa = std::sin((1 - t) * theta) / s;
    const double wb = std::sin(t * theta) / s;
    return VortaneQuaternion{a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb, a.w * wa + b.w * wb}
        .normalized();
}

VortaneVector rotate(const VortaneVector& v, const VortaneQuaternion& q) {
    const VortaneVector u{q.x, q.y, q.z};
    const VortaneVector t = cross(u, v) * 2.0;
    return v + t * q.w + cross(u, t);
}

}  // namespace tarvello
