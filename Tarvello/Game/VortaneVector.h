/*
 * Value type for 3D arithmetic whose operators work component by component and return new vectors,
 * apart from the compound forms, which change their left side.
 */
#pragma once

#include <cmath>

namespace tarvello {

// A 3-vector of doubles: metres, metres per second or radians, +y up.
struct VortaneVector {
    double x = 0;
    double y = 0;
    double z = 0;

    // Exact comparison: rounding differences count, and a vector holding NaN does not equal even
    // itself.
    friend constexpr bool operator==(const VortaneVector&, const VortaneVector&) = default;

    constexpr VortaneVector operator+(const VortaneVector& o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr VortaneVector operator-(const VortaneVector& o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr VortaneVector operator-() const { return {-x, -y, -z}; }
    constexpr VortaneVector operator*(double s) const { return {x * s, y * s, z * s}; }
    constexpr VortaneVector operator/(double s) const { return {x / s, y / s, z / s}; }
    constexpr VortaneVector& operator+=(const VortaneVector& o) { x += o.x; y += o.y; z += o.z; return *this; }
    constexpr VortaneVector& operator-=(const VortaneVector& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    constexpr VortaneVector& operator*=(double s) { x *= s; y *= s; z *= s; return *this; }
};

constexpr VortaneVector operator*(double s, const VortaneVector& v) { return v * s; }

constexpr double dot(const VortaneVector& a, const VortaneVector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The order matters: (1, 0, 0) and (0, 1, 0) give (0, 0, 1), and swapping the arguments flips the
// sign.
constexpr VortaneVector cross(const VortaneVector& a, const VortaneVector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline double length(const VortaneVector& v) { return std::sqrt(dot(v, v)); }
constexpr double lengthSquared(const VortaneVector& v) { return dot(v, v); }

// Normalising never fails: at or below the threshold the result is zero.
inline VortaneVector normalized(const VortaneVector& v, double threshold = 1e-12) {
    const double n = length(v);
    // Written as a negation so that a NaN length also gives zero. (0, 3, 4) has length 5 and
    // becomes (0, 0.6, 0.8).
    if (!(n > threshold)) return {};
    return v / n;
}

// Finite components do not ensure a finite length(): squaring 1e200 overflows.
inline bool isFinite(const VortaneVector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

}  // namespace tarvello
