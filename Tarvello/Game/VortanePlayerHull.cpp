#include "Tarvello/Game/VortanePlayerHull.h"

#include <algorithm>
#include <limits>

namespace tarvello::VortanePlayerHull {
namespace {

using R = VortaneFighterRegion;

struct PodRecord {
    double z, inner, outer, y0, y1;
};

constexpr PodRecord podRecords[4] = {
    {0.75, 0.66, 0.78, 0.02, -0.1},
    {-0.4, 0.6, 0.92, 0.06, -0.36},
    {-1.3, 0.6, 0.92, 0.06, -0.34},
    {-1.95, 0.62, 0.86, 0.04, -0.22},
};

// A point list where ±x stands for -x then +x.
std::vector<VortaneVector> mirroredPairs(std::initializer_list<VortaneVector> points) {
    std::vector<VortaneVector> out;
    for (const VortaneVector& p : points) {
        if (p.x == 0) {
            out.push_back(p);
        } else {
            out.push_back({-p.x, p.y, p.z});
            out.push_back(p);
        }
    }
    return out;
}

std::vector<VortaneVector> profileAt(std::initializer_list<Point2> profile, double z) {
    std::vector<VortaneVector> out;
    for (const Point2& p : profile) out.push_back({p.x, p.y, z});
    return out;
}

void append(std::vector<VortaneVector>& to, const std::vector<VortaneVector>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

std::vector<VortaneVector> rectangle(double x0, double x1, double y0, double y1, double z) {
    return profileAt({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, z);
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

const std::vector<Station>& stations() {
    static const std::vector<Station> s = {
        {2.195, {0.05, 0.04}, {0.06, 0}, {0.05, -0.04}},  {1.6, {0.12, 0.19}, {0.34, 0.06}, {0.18, -0.14}},
        {0.85, {0.24, 0.3}, {0.6, 0.02}, {0.4, -0.32}},   {0.05, {0.2, 0.36}, {0.42, -0.04}, {0.34, -0.4}},
        {-0.8, {0.14, 0.32}, {0.26, -0.08}, {0.2, -0.38}}, {-1.55, {0.18, 0.26}, {0.38, -0.04}, {0.3, -0.22}},
        {-2, {0.16, 0.16}, {0.3, 0.02}, {0.22, -0.08}},
    };
    return s;
}

std::vector<VortaneVector> stationRing(const Station& s) {
    return {{-s.top.x, s.top.y, s.z},       {s.top.x, s.top.y, s.z},       {s.chine.x, s.chine.y, s.z},
            {s.bottom.x, s.bottom.y, s.z}, {-s.bottom.x, s.bottom.y, s.z}, {-s.chine.x, s.chine.y, s.z}};
}

std::vector<VortaneVector> podRing(std::size_t record, bool left) {
    const PodRecord& r = podRecords[record];
    const double h = (r.y0 + r.y1) / 2;
    std::vector<VortaneVector> ring = {{r.inner, r.y0, r.z},        {r.outer - 0.04, r.y0, r.z}, {r.outer, h, r.z},
                                       {r.outer - 0.04, r.y1, r.z}, {r.inner, r.y1, r.z},        {r.inner - 0.03, h, r.z}};
    if (left)
        for (VortaneVector& p : ring) p.x = -p.x;
    return ring;
}

const std::vector<Part>& detailParts() {
    static const std::vector<Part> d = [] {
        std::vector<Part> out;
        out.push_back({"canopy", R::forwardFuselage,
                       mirroredPairs({{0, 0.21, 1.58}, {0.15, 0.27, 1.1}, {0.22, 0.31, 0.6}, {0.18, 0.36, 0.05},
                                      {0, 0.4, 1.3}, {0.1, 0.5, 0.85}, {0.11, 0.49, 0.45}, {0.08, 0.42, 0.05}})});
        {
            const auto hexagon = {Point2{0.46, -0.02}, Point2{0.43, 0.032},  Point2{0.37, 0.032},
                                  Point2{0.34, -0.02}, Point2{0.37, -0.072}, Point2{0.43, -0.072}};
            std::vector<VortaneVector> v = profileAt(hexagon, 1.15);
            append(v, profileAt(hexagon, 1.72));
            out.push_back({"muzzleRight", R::forwardFuselage, v});
        }
        {
            std::vector<VortaneVector> v = rectangle(0.21, 0.39, 0.01, 0.19, 1.19);
            append(v, rectangle(0.21, 0.39, 0.01, 0.19, 1.37));
            append(v, {{0.421, 0.1, 1.28}, {0.3, 0.222, 1.28}, {0.3, -0.021, 1.28}});
            out.push_back({"rcsFrontRight", R::forwardFuselage, v});
        }
        out.push_back({"wingRight", R::rightWing,
                       {{0.28, 0.05, 1.7}, {0.36, 0.05, 1.62}, {1, 0.02, -0.35}, {1, 0.02, -0.55}, {1, 0, -1.05},
                        {0.5, 0.02, -1.5}, {0.28, -0.09, 1.7}, {0.36, -0.09, 1.62}, {1, -0.08, -0.35},
                        {1, -0.08, -0.55}, {1, -0.04, -1.05}, {0.5, -0.06, -1.5}}});
        {
            std::vector<VortaneVector> v = rectangle(0.99, 1.03, -0.06, 0.03, 0.02);
            append(v, rectangle(0.97, 1.065, -0.1, 0.07, -0.12));
            append(v, rectangle(0.97, 1.065, -0.1, 0.07, -0.3));
            append(v, rectangle(0.99, 1.02, -0.06, 0.03, -0.48));
            out.push_back({"skidRight", R::rightWing, v});
        }
        {
            std::vector<VortaneVector> v = rectangle(0.67, 0.85, -0.19, -0.01, -1.87);
            append(v, rectangle(0.67, 0.85, -0.19, -0.01, -1.69));
            append(v, {{0.881, -0.1, -1.78}, {0.76, 0.021, -1.78}, {0.76, -0.222, -1.78}});
            out.push_back({"rcsRearRight", R::rearFuselage, v});
        }
        {
            std::vector<VortaneVector> v =
                profileAt({{0.252, 0.008}, {0.198, 0.062}, {0.122, 0.062}, {0.068, 0.008}, {0.068, -0.068},
                           {0.122, -0.122}, {0.198, -0.122}, {0.252, -0.068}},
                          -1.95);
            append(v, profileAt({{0.299, 0.027}, {0.217, 0.109}, {0.103, 0.109}, {0.021, 0.027}, {0.021, -0.087},
                                 {0.103, -0.169}, {0.217, -0.169}, {0.299, -0.087}},
                                -2.195));
            out.push_back({"nozzleRight", R::rearFuselage, v});
        }
        out.push_back({"rearWing", R::rearFuselage,
                       mirroredPairs({{0.66, 0.3, -1.82}, {0.66, 0.33, -1.82}, {0.66, 0.31, -1.96},
                                      {0.66, 0.4, -1.96}, {0.66, 0.32, -2.1}, {0.66, 0.34, -2.1}})});
        out.push_back({"finRight", R::tail,
                       {{0.62, 0.04, -1.05}, {0.7, 0.04, -1.05}, {0.62, 0.02, -2.08}, {0.7, 0.02, -2.08},
                        {0.66, 0.42, -1.72}, {0.72, 0.42, -1.72}, {0.66, 0.42, -2.1}, {0.72, 0.42, -2.1}}});
        return out;
    }();
    return d;
}

Part mirrored(const Part& part) {
    Part out;
    out.name = endsWith(part.name, "Right") ? part.name.substr(0, part.name.size() - 5) + "Left" : part.name + "Left";
    out.region = part.region == R::rightWing ? R::leftWing : part.region;
    out.vertices = part.vertices;
    for (VortaneVector& v : out.vertices) v.x = -v.x;
    return out;
}

const std::vector<Part>& parts() {
    static const std::vector<Part> all = [] {
        static constexpr struct {
            const char* name;
            R region;
        } segments[6] = {{"nose", R::nose},
                         {"forwardFuselage", R::forwardFuselage},
                         {"mainFuselage", R::mainFuselage},
                         {"waist", R::mainFuselage},
                         {"rearFuselage", R::rearFuselage},
                         {"tailCone", R::rearFuselage}};
        std::vector<Part> out;
        const auto& st = stations();
        for (std::size_t i = 0; i < 6; ++i) {
            std::vector<VortaneVector> v = stationRing(st[i]);
            append(v, stationRing(st[i + 1]));
            out.push_back({segments[i].name, segments[i].region, v});
        }
        for (const Part& p : detailParts())
            if (!endsWith(p.name, "Right")) out.push_back(p);
        for (const Part& p : detailParts()) {
            if (!endsWith(p.name, "Right")) continue;
            out.push_back(p);
            out.push_back(mirrored(p));
        }
        for (std::size_t j = 0; j < 3; ++j) {
            std::vector<VortaneVector> right = podRing(j, false);
            append(right, podRing(j + 1, false));
            out.push_back({"podRight" + std::to_string(j), R::rearFuselage, right});
            std::vector<VortaneVector> left = podRing(j, true);
            append(left, podRing(j + 1, true));
            out.push_back({"podLeft" + std::to_string(j), R::rearFuselage, left});
        }
        return out;
    }();
    return all;
}

const std::set<std::string>& loftedPartNames() {
    static const std::set<std::string> names = {"nose",     "forwardFuselage", "mainFuselage", "waist",
                                                "rearFuselage", "tailCone",    "podRight0",    "podLeft0",
                                                "podRight1", "podLeft1",       "podRight2",    "podLeft2"};
    return names;
}

namespace {
struct Bounds {
    VortaneVector lo{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::max()};
    VortaneVector hi{-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                     -std::numeric_limits<double>::max()};
};
const Bounds& bounds() {
    static const Bounds b = [] {
        Bounds out;
        for (const Part& p : parts())
            for (const VortaneVector& v : p.vertices) {
                out.lo = {std::min(out.lo.x, v.x), std::min(out.lo.y, v.y), std::min(out.lo.z, v.z)};
                out.hi = {std::max(out.hi.x, v.x), std::max(out.hi.y, v.y), std::max(out.hi.z, v.z)};
            }
        return out;
    }();
    return b;
}
}  // namespace

const VortaneVector& boundsMinimum() { return bounds().lo; }
const VortaneVector& boundsMaximum() { return bounds().hi; }

const PhysicsDescription& physicsDescription() {
    static const PhysicsDescription d = [] {
        PhysicsDescription out;
        std::uint32_t total = 0;
        for (const Part& p : parts()) {
            out.starts.push_back(total);
            out.counts.push_back(static_cast<std::uint32_t>(p.vertices.size()));
            out.regions.push_back(static_cast<std::uint32_t>(p.region));
            for (const VortaneVector& v : p.vertices) {
                out.points.push_back(v.x);
                out.points.push_back(v.y);
                out.points.push_back(v.z);
            }
            total += static_cast<std::uint32_t>(p.vertices.size());
        }
        return out;
    }();
    return d;
}

}  // namespace tarvello::VortanePlayerHull
