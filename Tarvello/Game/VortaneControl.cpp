#include "Tarvello/Game/VortaneControl.h"

#include <algorithm>
#include <cmath>

#include "Tarvello/Game/VortanePlayerHull.h"
#include "Tarvello/Game/VortaneQuaternion.h"

namespace tarvello {

double vortaneResponseCurve(double v) {
    constexpr double d = 0.045;
    const double a = std::abs(v);
    if (!(a > d)) return 0;
    const double t = std::min((a - d) / (1 - d), 1.0);
    const double shaped = 0.45 * t + 0.55 * t * t * t;
    return v < 0 ? -shaped : shaped;
}

double VortaneIntent::approach(double a, double b, double dt) {
    b = std::clamp(b, -1.0, 1.0);
    double tau;
    if (std::abs(b) < 1e-9)
        tau = 0.01;
    else if ((a > 0 && b < 0) || (a < 0 && b > 0))
        tau = 0.032;
    else if (std::abs(a) < std::abs(b))
        tau = 0.082;
    else
        tau = 0.043;
    return a + (b - a) * (1 - std::exp(-dt / tau));
}

void VortaneIntent::update(const VortaneInput& input, double dt) {
    VortaneVector t{vortaneResponseCurve(input.strafe), vortaneResponseCurve(input.vertical),
                    vortaneResponseCurve(input.forward)};
    const double n = length(t);
    if (n > 1) t = t / n;
    strafe = approach(strafe, t.x, dt);
    vertical = approach(vertical, t.y, dt);
    forward = approach(forward, t.z, dt);

    const auto turn = [dt](double current, double raw) {
        const double target = std::clamp(raw, -1.0, 1.0);
        const double tau = std::abs(current) < std::abs(raw) ? 0.065 : 0.01;
        return current + (target - current) * (1 - std::exp(-dt / tau));
    };
    pitch = turn(pitch, vortaneResponseCurve(input.pitch));
    yaw = turn(yaw, vortaneResponseCurve(input.yaw));
    roll = turn(roll, vortaneResponseCurve(input.roll));

    const double decay = std::exp(-dt / 0.085);
    mousePitchRaw *= decay;
    mouseYawRaw *= decay;
    if (!(std::abs(mousePitchRaw) >= 1e-6)) mousePitchRaw = 0;
    if (!(std::abs(mouseYawRaw) >= 1e-6)) mouseYawRaw = 0;
}

VortaneIntent::Translation VortaneIntent::translation() const {
    const VortaneVector t{strafe, vertical, forward};
    const double n = length(t);
    return {n > 1 ? t / n : t, n};
}

VortaneIntent::Rotation VortaneIntent::rotation() const {
    return {std::clamp(pitch + vortaneResponseCurve(mousePitchRaw), -1.0, 1.0),
            std::clamp(yaw + vortaneResponseCurve(mouseYawRaw), -1.0, 1.0), std::clamp(roll, -1.0, 1.0)};
}

namespace VortaneFlightAssist {
namespace {

double timeConstant(double speed, double closeness) {
    const double tau = (0.4 + (0.24 - 0.4) * closeness) * (1 + 0.35 * std::min(speed / 52, 1.0));
    return std::max(tau, 1e-6);
}

}  // namespace

VortaneVector alignVelocity(const VortaneVector& v, const VortaneVector& forward, double e, double c, double dt) {
    const double speed = length(v);
    if (!(speed > 3) || std::isnan(e)) return v;
    const double s = std::min(std::abs(e), 1.0);
    if (!(s > 1e-6)) return v;
    const VortaneVector axisTarget = (dot(v, forward) < 0 && e < 0) ? -forward : forward;
    const VortaneVector u = v / speed;
    const double angle = std::acos(std::clamp(dot(u, axisTarget), -1.0, 1.0));
    if (!(angle > 1e-5)) return v;
    const double tau = timeConstant(speed, c);
    const double step = std::min(dt * s * std::min(angle / tau, 1.8), angle);
    const VortaneVector axis = cross(u, axisTarget);
    if (!(step > 1e-9) || !(length(axis) >= 1e-9)) return v;
    return rotate(u, VortaneQuaternion::fromAxisAngle(normalized(axis, 0), step)) * speed;
}

double alignmentRate(const VortaneVector& v, const VortaneVector& forward, double e, double c) {
    const double speed = length(v);
    if (!(speed > 3) || std::isnan(e) || e == 0) return 0;
    const double s = std::min(std::abs(e), 1.0);
    const double angle = std::acos(std::clamp(dot(v / speed, forward), -1.0, 1.0));
    return s * std::min(angle / timeConstant(speed, c), 1.8);
}

}  // namespace VortaneFlightAssist

namespace VortaneHullProximity {

const std::vector<VortaneVector>& hullPoints() {
    static const std::vector<VortaneVector> points = [] {
        std::vector<VortaneVector> out;
        for (const auto& part : VortanePlayerHull::parts())
            out.insert(out.end(), part.vertices.begin(), part.vertices.end());
        return out;
    }();
    return points;
}

double radiusOf(const std::vector<VortaneVector>& points) {
    if (points.empty()) return 2.3;
    double r = 0;
    for (const auto& p : points) r = std::max(r, length(p));
    return r;
}

double hullRadius() {
    static const double r = radiusOf(hullPoints());
    return r;
}

VortaneVector supportPoint(const VortaneVector& d, const std::vector<VortaneVector>& points) {
    if (points.empty()) return {};
    // Runs for every wall contact of every step: the dot product is spelt out (the same
    // sum in the same order) so that no build makes it a call per point.
    std::size_t best = 0;
    double bestDot = dot(points.front(), d);
    const VortaneVector* p = points.data();
    for (std::size_t i = 1, n = points.size(); i < n; ++i) {
        const double k = p[i].x * d.x + p[i].y * d.y + p[i].z * d.z;
        if (k > bestDot) {
            bestDot = k;
            best = i;
        }
    }
    return points[best];
}

VortaneVector supportPoint(const VortaneVector& d) {
    // Neighbouring parts share their station rings: a later copy of a point never wins
    // (the first strictly greater one does), so the search over each point once is the same.
    static const std::vector<VortaneVector> distinct = [] {
        std::vector<VortaneVector> out;
        for (const VortaneVector& p : hullPoints())
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        return out;
    }();
    return supportPoint(d, distinct);
}

VortaneVector avoidance(const std::vector<Sample>& samples, const VortaneVector& u, const VortaneVector& v) {
    const double reach = std::min(2.4 + 0.05 * length(v), 4.4);
    VortaneVector total;
    for (const Sample& sample : samples) {
        const VortaneVector& n = sample.normal;
        const double a = dot(v, n);
        if (!(a < -0.05)) continue;
        const double predicted = std::max(sample.clearance + a * 0.3 * 0.35, 0.0);
        const double t = std::clamp(1 - predicted / reach, 0.0, 1.0);
        const double w = t * t * (3 - 2 * t);
        const double un = dot(u, n);
        const double k = un <= 0 ? 1 + 0.86 * un : 1;
        const double want = std::min(-2.55 * a * w * k, 13.0);
        const double add = std::max(want - dot(total, n), 0.0);
        total += n * add;
    }
    const double m = length(total);
    if (m > 13) total = total * (13 / m);
    return total;
}

}  // namespace VortaneHullProximity

bool VortaneDemoGate::update(bool playerActed, bool suspended, double dt) {
    if (playerActed) {
        idle = 0;
        isDemoRunning = false;
        return false;
    }
    const double step = dt > 0 ? dt : 0;  // NaN counts as no time
    idle += step;
    if (suspended) {
        isDemoRunning = false;
        return false;
    }
    if (idle >= idleSeconds) isDemoRunning = true;
    return isDemoRunning;
}

}  // namespace tarvello
