#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Tarvello/Game/VortaneInput.h"
#include "Tarvello/Game/VortaneVector.h"

namespace tarvello::VortanePlayerHull {

struct Point2 {
    double x = 0;
    double y = 0;
};

// A fuselage cross-section: half width (x) and height (y) at three levels.
struct Station {
    double z = 0;
    Point2 top;
    Point2 chine;
    Point2 bottom;
};

struct Part {
    std::string name;
    VortaneFighterRegion region = VortaneFighterRegion::unknown;
    std::vector<VortaneVector> vertices;
};

// What the physics bridge takes: xyz per vertex, and per part its first vertex,
// its vertex count and its region ordinal.
struct PhysicsDescription {
    std::vector<double> points;
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> regions;
};

struct Planar {
    double x = 0;
    double y = 0;
    std::int64_t i = 0;
};

struct Face {
    VortaneVector normal;
    std::vector<std::int64_t> indices;  // counter-clockwise seen from outside
};

struct BuiltPart {
    Part part;
    std::vector<Face> faces;
    std::vector<std::array<std::int64_t, 3>> triangles;
    std::vector<std::array<std::int64_t, 2>> edges;
    VortaneVector center;
};

struct Loft {
    std::vector<std::vector<VortaneVector>> rings;
    std::vector<VortaneVector> vertices;
    std::vector<std::array<std::int64_t, 3>> triangles;
    std::vector<std::array<std::int64_t, 2>> edges;
    VortaneVector center;
};

const std::vector<Station>& stations();
const std::vector<Part>& detailParts();
const std::vector<Part>& parts();
const std::set<std::string>& loftedPartNames();
const VortaneVector& boundsMinimum();
const VortaneVector& boundsMaximum();
const PhysicsDescription& physicsDescription();

// A right-side part turned into its left twin.
Part mirrored(const Part& part);
std::vector<VortaneVector> stationRing(const Station& station);
std::vector<VortaneVector> podRing(std::size_t record, bool left);

BuiltPart builtPart(const Part& part);
Loft loft(const std::vector<std::vector<VortaneVector>>& rings);
std::vector<VortaneVector> chamfered(const std::vector<VortaneVector>& ring);
VortaneVector catmullRom(const VortaneVector& p0, const VortaneVector& p1, const VortaneVector& p2,
                         const VortaneVector& p3, double t);

const std::vector<BuiltPart>& builtParts();
const Loft& fuselageLoft();
const Loft& rightPodLoft();
const Loft& leftPodLoft();

}  // namespace tarvello::VortanePlayerHull
