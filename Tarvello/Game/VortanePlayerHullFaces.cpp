#include <algorithm>
#include <cmath>

#include "Tarvello/Game/VortanePlayerHull.h"

namespace tarvello::VortanePlayerHull {
namespace {

struct Plane {
    VortaneVector n;
    double d;
};

double turn(const Planar& a, const Planar& b, const Planar& p) {
    return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

std::vector<Planar> chain(const std::vector<Planar>& points) {
    std::vector<Planar> out;
    for (const Planar& p : points) {
        while (out.size() >= 2 && turn(out[out.size() - 2], out[out.size() - 1], p) <= 1e-12) out.pop_back();
        out.push_back(p);
    }
    return out;
}

}  // namespace

BuiltPart builtPart(const Part& part) {
    BuiltPart out;
    out.part = part;
    const auto& v = part.vertices;
    const std::size_t m = v.size();
    VortaneVector sum;
    for (const VortaneVector& p : v) sum += p;
    out.center = sum / static_cast<double>(std::max<std::size_t>(m, 1));
    if (m < 4) return out;

    std::vector<Plane> planes;
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = a + 1; b < m; ++b)
            for (std::size_t c = b + 1; c < m; ++c) {
                VortaneVector n = cross(v[b] - v[a], v[c] - v[a]);
                const double n2 = lengthSquared(n);
                if (!(n2 > 1e-12)) continue;
                n = n / std::sqrt(n2);
                double d = dot(n, v[a]);
                bool above = false;
                bool below = false;
                for (const VortaneVector& p : v) {
                    const double s = dot(n, p) - d;
                    above = above || s > 1e-6;
                    below = below || s < -1e-6;
                }
                if (above && below) continue;
                if (above) {
                    n = -n;
                    d = -d;
                }
                const bool known = std::any_of(planes.begin(), planes.end(), [&](const Plane& q) {
                    return std::fabs(q.n.x - n.x) <= 1e-4 && std::fabs(q.n.y - n.y) <= 1e-4 &&
                           std::fabs(q.n.z - n.z) <= 1e-4 && std::fabs(q.d - d) <= 1e-4;
                });
                if (!known) planes.push_back({n, d});
            }

    for (const Plane& plane : planes) {
        std::vector<std::size_t> on;
        for (std::size_t i = 0; i < m; ++i)
            if (std::fabs(dot(plane.n, v[i]) - plane.d) < 1e-4) on.push_back(i);
        if (on.size() < 3) continue;
        const VortaneVector e = std::fabs(plane.n.y) < 0.9 ? VortaneVector{0, 1, 0} : VortaneVector{1, 0, 0};
        const VortaneVector u = normalized(cross(e, plane.n));
        const VortaneVector w = cross(plane.n, u);
        VortaneVector c;
        for (std::size_t i : on) c += v[i];
        c = c / static_cast<double>(on.size());
        std::vector<Planar> planar;
        for (std::size_t i : on)
            planar.push_back({dot(v[i] - c, u), dot(v[i] - c, w), static_cast<std::int64_t>(i)});
        std::sort(planar.begin(), planar.end(),
                  [](const Planar& a, const Planar& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
        std::vector<Planar> lower = chain(planar);
        std::vector<Planar> reversed(planar.rbegin(), planar.rend());
        std::vector<Planar> upper = chain(reversed);
        std::vector<std::int64_t> polygon;
        for (std::size_t k = 0; k + 1 < lower.size(); ++k) polygon.push_back(lower[k].i);
        for (std::size_t k = 0; k + 1 < upper.size(); ++k) polygon.push_back(upper[k].i);
        if (polygon.size() < 3) continue;
        out.faces.push_back({plane.n, polygon});
    }

    for (const Face& f : out.faces)
        for (std::size_t k = 2; k < f.indices.size(); ++k)
            out.triangles.push_back({f.indices[0], f.indices[k - 1], f.indices[k]});
    for (const Face& f : out.faces)
        for (std::size_t k = 0; k < f.indices.size(); ++k) {
            const std::int64_t a = f.indices[k];
            const std::int64_t b = f.indices[(k + 1) % f.indices.size()];
            out.edges.push_back({std::min(a, b), std::max(a, b)});
        }
    std::sort(out.edges.begin(), out.edges.end());
    out.edges.erase(std::unique(out.edges.begin(), out.edges.end()), out.edges.end());
    return out;
}

std::vector<VortaneVector> chamfered(const std::vector<VortaneVector>& ring) {
    std::vector<VortaneVector> out;
    const std::size_t n = ring.size();
    out.reserve(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
        const VortaneVector& a = ring[k];
        const VortaneVector& p = ring[(k + n - 1) % n];
        const VortaneVector& q = ring[(k + 1) % n];
        out.push_back(a + (p - a) * 0.22);
        out.push_back(a + (q - a) * 0.22);
    }
    return out;
}

VortaneVector catmullRom(const VortaneVector& p0, const VortaneVector& p1, const VortaneVector& p2,
                         const VortaneVector& p3, double t) {
    const double t2 = t * t;
    const double t3 = t2 * t;
    return (p1 * 2.0 + (p2 - p0) * t + (p0 * 2.0 - p1 * 5.0 + p2 * 4.0 - p3) * t2 + (p1 * 3.0 - p0 - p2 * 3.0 + p3) * t3) *
           0.5;
}

Loft loft(const std::vector<std::vector<VortaneVector>>& input) {
    Loft out;
    if (input.size() < 2) return out;
    if (std::any_of(input.begin(), input.end(), [](const auto& r) { return r.size() != 6; })) return out;
    std::vector<std::vector<VortaneVector>> rings;
    for (const auto& r : input) rings.push_back(chamfered(r));
    const auto n = static_cast<std::int64_t>(rings.size());
    const VortaneVector lo = boundsMinimum();
    const VortaneVector hi = boundsMaximum();
    const auto clampPoint = [&](const VortaneVector& p) {
        return VortaneVector{std::clamp(p.x, lo.x, hi.x), std::clamp(p.y, lo.y, hi.y), std::clamp(p.z, lo.z, hi.z)};
    };
    for (std::int64_t i = 0; i + 1 < n; ++i) {
        const auto& r0 = rings[static_cast<std::size_t>(std::max<std::int64_t>(i - 1, 0))];
        const auto& r1 = rings[static_cast<std::size_t>(i)];
        const auto& r2 = rings[static_cast<std::size_t>(i + 1)];
        const auto& r3 = rings[static_cast<std::size_t>(std::min<std::int64_t>(i + 2, n - 1))];
        for (int s = 0; s < 3; ++s) {
            std::vector<VortaneVector> ring;
            for (std::size_t k = 0; k < r1.size(); ++k)
                ring.push_back(clampPoint(catmullRom(r0[k], r1[k], r2[k], r3[k], s / 3.0)));
            out.rings.push_back(std::move(ring));
        }
    }
    {
        std::vector<VortaneVector> last;
        for (const VortaneVector& p : rings.back()) last.push_back(clampPoint(p));
        out.rings.push_back(std::move(last));
    }
    for (const auto& r : out.rings) out.vertices.insert(out.vertices.end(), r.begin(), r.end());

    const auto count = static_cast<std::int64_t>(out.rings.size());
    for (std::int64_t r = 0; r + 1 < count; ++r)
        for (std::int64_t k = 1; k <= 12; ++k) {
            const std::int64_t h = 12 * r + k - 1;
            const std::int64_t o = 12 * r + (k % 12);
            out.triangles.push_back({h, o, o + 12});
            out.triangles.push_back({h, o + 12, h + 12});
        }
    for (std::int64_t k = 1; k <= 10; ++k) out.triangles.push_back({0, k + 1, k});
    const std::int64_t hBack = 12 * (count - 1);
    for (std::int64_t k = 1; k <= 10; ++k) out.triangles.push_back({hBack, hBack + k, hBack + k + 1});

    const auto outline = [&](std::int64_t r) {
        for (std::int64_t k = 1; k <= 12; ++k) out.edges.push_back({12 * r + k - 1, 12 * r + (k % 12)});
    };
    for (std::int64_t r = 0; r <= count - 1; r += 3) outline(r);
    if ((count - 1) % 3 != 0) outline(count - 1);
    for (std::int64_t k = 1; k <= 11; k += 2)
        for (std::int64_t r = 0; r + 1 < count; ++r) out.edges.push_back({k + 12 * r, k + 12 * r + 12});

    VortaneVector sum;
    for (const VortaneVector& p : out.vertices) sum += p;
    out.center = sum / static_cast<double>(std::max<std::size_t>(out.vertices.size(), 1));
    return out;
}

const std::vector<BuiltPart>& builtParts() {
    static const std::vector<BuiltPart> all = [] {
        std::vector<BuiltPart> out;
        for (const Part& p : parts()) out.push_back(builtPart(p));
        return out;
    }();
    return all;
}

const Loft& fuselageLoft() {
    static const Loft l = [] {
        std::vector<std::vector<VortaneVector>> rings;
        for (const Station& s : stations()) rings.push_back(stationRing(s));
        return loft(rings);
    }();
    return l;
}

namespace {
Loft podLoft(bool left) {
    std::vector<std::vector<VortaneVector>> rings;
    for (std::size_t r = 0; r < 4; ++r) rings.push_back(podRing(r, left));
    return loft(rings);
}
}  // namespace

const Loft& rightPodLoft() {
    static const Loft l = podLoft(false);
    return l;
}

const Loft& leftPodLoft() {
    static const Loft l = podLoft(true);
    return l;
}

}  // namespace tarvello::VortanePlayerHull
