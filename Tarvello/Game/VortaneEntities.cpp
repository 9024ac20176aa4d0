/*
 * Supplies small pure helpers and fixed geometry for the game's entities: state names, a checked
 * region conversion, blended draw positions and the drones' hull. The hull data is layered: face
 * normals and edges are derived from the vertex and face tables, and edge directions from the
 * edges. Each table is a function-local static, so the first call builds it, along with the tables
 * it reads, and later calls return the same object.
 */
#include "Tarvello/Game/VortaneEntities.h"

#include <algorithm>

namespace tarvello {

std::string_view vortaneBoostStateName(VortaneBoostState state) {
    switch (state) {
    case VortaneBoostState::ready: return "ready";
    case VortaneBoostState::burning: return "burning";
    case VortaneBoostState::empty: return "empty";
    case VortaneBoostState::recharging: return "recharging";
    }
    // Reached only when the state holds a value outside the enumerators, for example after a cast.
    return "ready";
}

std::optional<VortaneFighterRegion> vortaneFighterRegionFromRaw(std::int64_t raw) {
    // Tested on the full 64-bit value before the cast, so 8 or -1 gives no region.
    if (raw < 0 || raw > 7) return std::nullopt;
    return static_cast<VortaneFighterRegion>(raw);
}

VortaneVector VortaneEnemy::presentationPosition(double alpha) const {
    if (!previousPresentationPosition) return position;
    // With the previous position at 10 and the current one at 12 on one axis, alpha 0.25 gives
    // 10.5 and alpha 1.25 gives 12.5.
    return *previousPresentationPosition + (position - *previousPresentationPosition) * alpha;
}

VortaneVector VortaneDriftBody::presentationPosition(double alpha) const {
    if (!previousPresentationPosition) return position;
    return *previousPresentationPosition + (position - *previousPresentationPosition) * alpha;
}

namespace VortaneEnemyHull {

const std::array<VortaneVector, 8>& vertices() {
    static const std::array<VortaneVector, 8> v = {{{0, 0, 1},
                                                    {0, 0, -0.82},
                                                    {0, 0.46, -0.08},
                                                    {0.86, 0.14, -0.1},
                                                    {0.78, -0.27, -0.12},
                                                    {0, -0.42, -0.14},
                                                    {-0.78, -0.27, -0.12},
                                                    {-0.86, 0.14, -0.1}}};
    return v;
}

// Faces 0 to 5 fan out from vertex 0 and faces 6 to 11 from vertex 1, both around the ring of
// vertices 2 to 7. Their order matters to users: face j is bit j of brokenFaceMask.
const std::array<std::array<int, 3>, 12>& faces() {
    static const std::array<std::array<int, 3>, 12> f = {{{0, 2, 3},
                                                          {0, 3, 4},
                                                          {0, 4, 5},
                                                          {0, 5, 6},
                                                          {0, 6, 7},
                                                          {0, 7, 2},
                                                          {1, 3, 2},
                                                          {1, 4, 3},
                                                          {1, 5, 4},
                                                          {1, 6, 5},
                                                          {1, 7, 6},
                                                          {1, 2, 7}}};
    return f;
}

const std::array<VortaneVector, 12>& faceNormals() {
    static const std::array<VortaneVector, 12> n = [] {
        std::array<VortaneVector, 12> out{};
        const auto& v = vertices();
        for (std::size_t i = 0; i < faces().size(); ++i) {
            const auto& f = faces()[i];
            out[i] = normalized(cross(v[f[1]] - v[f[0]], v[f[2]] - v[f[0]]));
        }
        return out;
    }();
    return n;
}

const std::array<std::array<int, 2>, 18>& edges() {
    static const std::array<std::array<int, 2>, 18> e = [] {
        std::array<std::array<int, 2>, 18> out{};
        std::size_t count = 0;
        for (const auto& f : faces()) {
            for (int k = 0; k < 3; ++k) {
                const int a = f[k];
                const int b = f[(k + 1) % 3];
                // The smaller index goes first, so that an edge walked in opposite directions by
                // its two faces compares equal: face 0 walks 3 to 0, face 1 walks 0 to 3, and both
                // give {0, 3}.
                const std::array<int, 2> edge{std::min(a, b), std::max(a, b)};
                // Only the filled part is searched. Twelve faces with three sides, each side
                // shared by two faces, give 36 / 2 = 18 edges, which fill the array exactly.
                if (std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count), edge) ==
                        out.begin() + static_cast<std::ptrdiff_t>(count) &&
                    count < out.size())
                    out[count++] = edge;
            }
        }
        return out;
    }();
    return e;
}

const std::array<VortaneVector, 18>& edgeDirections() {
    // Entry i belongs to edges()[i] and points from its lower to its higher vertex index.
    static const std::array<VortaneVector, 18> d = [] {
        std::array<VortaneVector, 18> out{};
        for (std::size_t i = 0; i < edges().size(); ++i)
            out[i] = normalized(vertices()[edges()[i][1]] - vertices()[edges()[i][0]]);
        return out;
    }();
    return d;
}

}  // namespace VortaneEnemyHull
}  // namespace tarvello
