/*
 * Checks the geometry of the player's ship, from the hand-placed corner points of its parts to the
 * faces, triangles and edges built from them. The same parts also feed a flat array for physics
 * and the overall bounds, so their counts and order are fixed here. Separate checks cover the
 * smooth lofts, which join cross-section rings into closed bodies that must stay inside the tested
 * limits of those bounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Tarvello/Game/VortanePlayerHull.h"

namespace tarvello::testing {
namespace {

namespace H = VortanePlayerHull;

// The reference points into the list returned by H::parts(), so nothing is copied.
const H::Part& partNamed(const std::string& name) {
    const auto& parts = H::parts();
    const auto it = std::find_if(parts.begin(), parts.end(), [&](const H::Part& p) { return p.name == name; });
    EXPECT_NE(it, parts.end()) << name;
    return *it;
}

TEST(VortanePlayerHullTest, PartsRegionsBoundsAndPhysicsDescription) {
    const auto& parts = H::parts();
    ASSERT_EQ(parts.size(), 28u);
    EXPECT_EQ(parts.front().name, "nose");
    EXPECT_EQ(parts.front().vertices.size(), 12u);
    EXPECT_EQ(parts.back().name, "podLeft2");
    EXPECT_EQ(parts.back().vertices.size(), 12u);
    EXPECT_EQ(parts[6].name, "canopy");
    EXPECT_EQ(parts[7].name, "rearWing");
    EXPECT_EQ(parts[8].name, "muzzleRight");
    EXPECT_EQ(parts[9].name, "muzzleLeft");
    const auto& wingLeft = partNamed("wingLeft");
    EXPECT_EQ(wingLeft.region, VortaneFighterRegion::leftWing);
    // Left is negative x.
    EXPECT_EQ(wingLeft.vertices.front(), (VortaneVector{-0.28, 0.05, 1.7}));
    EXPECT_EQ(partNamed("finLeft").region, VortaneFighterRegion::tail);
    EXPECT_EQ(partNamed("canopy").vertices.size(), 14u);
    EXPECT_EQ(partNamed("rearWing").vertices.size(), 12u);

    const auto& d = H::physicsDescription();
    ASSERT_EQ(d.starts.size(), 28u);
    EXPECT_EQ(d.starts[0], 0u);
    // Starts count vertices, not coordinates: part 0 has 12 vertices, so part 1 begins at 12. The
    // points array holds three numbers per vertex, which puts that start at index 36.
    EXPECT_EQ(d.starts[1], 12u);
    std::size_t total = 0;
    for (const auto& p : parts) total += p.vertices.size();
    EXPECT_EQ(d.points.size(), 3 * total);
    EXPECT_EQ(d.regions[0], 1u);

    EXPECT_EQ(H::boundsMinimum(), (VortaneVector{-1.065, -0.4, -2.195}));
    EXPECT_EQ(H::boundsMaximum(), (VortaneVector{1.065, 0.5, 2.195}));
    EXPECT_EQ(H::loftedPartNames().size(), 12u);
}

TEST(VortanePlayerHullTest, BuiltPartsFaceOutwardCounterClockwise) {
    H::Part box{"box", VortaneFighterRegion::unknown, {}};
    // The three low bits of i choose the signs of x, y and z: i = 5 gives (1, -1, 1).
    for (int i = 0; i < 8; ++i) box.vertices.push_back({i & 1 ? 1.0 : -1.0, i & 2 ? 1.0 : -1.0, i & 4 ? 1.0 : -1.0});
    const auto built = H::builtPart(box);
    ASSERT_EQ(built.faces.size(), 6u);
    for (const auto& f : built.faces) EXPECT_EQ(f.indices.size(), 4u);
    // Each square face is split into two triangles. The diagonals are not listed as edges, and an
    // edge shared by two faces appears once.
    EXPECT_EQ(built.triangles.size(), 12u);
    EXPECT_EQ(built.edges.size(), 12u);
    EXPECT_TRUE(std::is_sorted(built.edges.begin(), built.edges.end()));

    H::Part flat{"flat", VortaneFighterRegion::unknown, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}}};
    const auto flatBuilt = H::builtPart(flat);
    ASSERT_FALSE(flatBuilt.faces.empty());
    for (const auto& f : flatBuilt.faces) EXPECT_EQ(f.indices.size(), 4u);  // the repeated corner drops out
    // Three points cannot enclose a volume, so no faces are built.
    EXPECT_TRUE(H::builtPart({"few", VortaneFighterRegion::unknown, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}).faces.empty());

    ASSERT_EQ(H::builtParts().size(), 28u);
    for (const auto& part : H::builtParts()) {
        // A closed solid with flat faces has at least four, as a tetrahedron does.
        ASSERT_GE(part.faces.size(), 4u) << part.part.name;
        for (const auto& f : part.faces) {
            const auto& v = part.part.vertices;
            // Counter-clockwise seen from outside: the polygon's winding agrees with the normal.
            VortaneVector area;
            // Summing the cross products of neighbouring corners gives twice the polygon's area as
            // a vector, wherever the origin lies. The modulo closes the loop from the last corner
            // to the first.
            for (std::size_t k = 0; k < f.indices.size(); ++k)
                area += cross(v[static_cast<std::size_t>(f.indices[k])],
                              v[static_cast<std::size_t>(f.indices[(k + 1) % f.indices.size()])]);
            EXPECT_GT(dot(area, f.normal), 0) << part.part.name;
            // The normal must also point away from the part's centre; without this, a winding and
            // a normal that are both reversed would pass.
            EXPECT_GT(dot(f.normal, v[static_cast<std::size_t>(f.indices[0])] - part.center), 0) << part.part.name;
        }
    }
}

TEST(VortanePlayerHullTest, LoftsHaveTheirRingsCapsAndOutlines) {
    EXPECT_EQ(H::fuselageLoft().rings.size(), 19u);
    // 19 rings of 12 points; the pods' 120 make 10 rings.
    EXPECT_EQ(H::fuselageLoft().vertices.size(), 228u);
    EXPECT_EQ(H::rightPodLoft().vertices.size(), 120u);
    EXPECT_EQ(H::leftPodLoft().vertices.size(), 120u);
    EXPECT_EQ(H::leftPodLoft().vertices[0].x, -H::rightPodLoft().vertices[0].x);

    const auto two = H::loft({H::stationRing(H::stations()[2]), H::stationRing(H::stations()[3])});
    EXPECT_EQ(two.rings.size(), 4u);
    // Four rings form three bands of 12 quads, 3 * 12 * 2 = 72 triangles. Each end cap of 12
    // corners adds 12 - 2 = 10.
    EXPECT_EQ(two.triangles.size(), 72u + 20u);
    EXPECT_EQ(two.edges.size(), 24u + 18u);  // outlines of rings 0 and 3, six lengthwise lines of 3
    for (const auto& p : H::fuselageLoft().vertices) {
        EXPECT_GE(p.x, H::boundsMinimum().x);
        EXPECT_LE(p.z, H::boundsMaximum().z);
    }
    // One ring has nothing to be joined to, so the loft is empty.
    EXPECT_TRUE(H::loft({H::stationRing(H::stations()[0])}).vertices.empty());
    EXPECT_EQ(H::chamfered(H::stationRing(H::stations()[1])).size(), 12u);
    const VortaneVector a{0, 0, 0}, b{1, 0, 0}, c{2, 0, 0}, d{3, 0, 0};
    // The curve runs from the second point to the third, while the outer two only shape it.
    // Meeting both ends exactly keeps neighbouring spans joined.
    EXPECT_EQ(H::catmullRom(a, b, c, d, 0), b);
    EXPECT_EQ(H::catmullRom(a, b, c, d, 1), c);
}

}  // namespace
}  // namespace tarvello::testing
