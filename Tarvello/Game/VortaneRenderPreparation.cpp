/*
 * Turns the simulation's state into what a frame shows: triangles, lights, uniforms and screen
 * points. renderFrame refreshes the route lights near the ship, then fills a VortaneWorldFrame and
 * hands it to the host's renderWorld. Wall vertices come from a cache, while those of moving
 * bodies are rebuilt for each frame; both look up traced light by sample index and use fixed
 * factors where there is none. The projection helpers use the focal length and shake of the
 * view-projection matrix, so overlay points fall on the drawn world. frameSignature draws nothing
 * and hashes the state the picture depends on.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Game/VortaneGameCore.h"

namespace tarvello {

namespace {

std::array<float, 4> renderPrepFloat4(const VortaneVector& v, double w) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z), static_cast<float>(w)};
}

// Outward unit normal of a triangle: away from the body's centre; zero when degenerate.
VortaneVector renderPrepOutwardNormal(const VortaneVector& a, const VortaneVector& b, const VortaneVector& c,
                                      const VortaneVector& centre) {
    // The winding of a, b and c does not matter: a normal that points toward the centre is
    // flipped, so the face tables need no consistent order.
    VortaneVector n = normalized(cross(b - a, c - a));
    if (dot((a + b + c) / 3.0 - centre, n) < 0) n = -n;
    return n;
}

// Unit octahedron, in the order +x, -x, +y, -y, +z, -z. The face table indexes into this order,
// and dynamicVertices scales the points by the body's radius.
const std::array<VortaneVector, 6>& driftBodyVertices() {
    static const std::array<VortaneVector, 6> v{{{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    return v;
}
// Each face takes one vertex from each axis, so the eight faces cover the eight sign combinations;
// {2, 0, 4} is the +y, +x, +z one.
const std::array<std::array<int, 3>, 8>& driftBodyFaces() {
    static const std::array<std::array<int, 3>, 8> f{
        {{2, 0, 4}, {2, 4, 1}, {2, 1, 5}, {2, 5, 0}, {3, 4, 0}, {3, 1, 4}, {3, 5, 1}, {3, 0, 5}}};
    return f;
}

}  // namespace

// Reads 0xRRGGBB and ignores higher bits; alpha is 1. For 0xD8A072 the red byte is 216, which
// gives 216 / 255 = 0.847.
VortaneColor VortaneColor::rgb(unsigned hex) {
    return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, 1};
}

// Moves linearly from this colour (f = 0) to the other one (f = 1), alpha included. Values outside
// that range are clamped, so the result does not overshoot either colour.
VortaneColor VortaneColor::blended(const VortaneColor& to, double f) const {
    // std::clamp lets NaN through, which would spoil all four channels. Infinity also returns this
    // colour, not the far end.
    if (!std::isfinite(f)) return *this;
    const double t = std::clamp(f, 0.0, 1.0);
    return {r + (to.r - r) * t, g + (to.g - g) * t, b + (to.b - b) * t, a + (to.a - a) * t};
}

std::array<float, 4> VortaneColor::rgba() const {
    return {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), static_cast<float>(a)};
}

// Besides being readable, this text is part of the key of the wall vertex cache: colours that
// agree to six decimals count as the same there.
std::string VortaneColor::description() const {
    char text[96];
    plainSnprintf(text, sizeof text, "sRGB %.6f %.6f %.6f %.6f", r, g, b, a);
    return text;
}

VortaneGamePalette VortaneGamePalette::forAppearance(bool dark) {
    VortaneGamePalette p;
    p.dark = dark;
    p.background = VortaneColor::rgb(dark ? 0x20222F : 0xF8EBD0);
    p.surface = VortaneColor::rgb(dark ? 0x232A3A : 0xE9EDF7);
    p.ink = VortaneColor::rgb(dark ? 0xB9C1D9 : 0x626677);
    p.amber = VortaneColor::rgb(dark ? 0xD8A072 : 0xB86830);
    return p;
}

// How far the time left in the accumulator reaches into the next fixed step: a quarter of a step
// gives 0.25. The clamp keeps it at 1 when more than a whole step is waiting.
double VortaneGameCore::presentationFraction() const {
    return std::clamp(simulation.accumulator / VortaneSimulation::fixedStep, 0.0, 1.0);
}

// Returns nothing without ray lighting or for an index outside latestFactors, so callers may ask
// for a sample that has no slot and then choose their own fallback.
std::optional<VortaneRayLighting::Factor> VortaneGameCore::lightingFactor(std::int64_t index) const {
    if (!rayLighting || index < 0 || index >= static_cast<std::int64_t>(rayLighting->latestFactors.size()))
        return std::nullopt;
    return rayLighting->latestFactors[static_cast<std::size_t>(index)];
}

void VortaneGameCore::renderFrame() {
    ++renderedFrames;
    const auto cache = trackDerivedCache();
    const auto current = VortaneTrack::current();
    const std::string layout = current ? current->layoutName : std::string();
    // The selection is kept until the layout changes or the ship is more than 8 units from where
    // it was last made, which saves the search and sort on most small moves. The negated
    // comparison also refreshes when the distance is NaN.
    if (lightSelectionLayout != layout || !(length(simulation.position - lightSelectionPosition) <= 8)) {
        lightSelectionPosition = simulation.position;
        lightSelectionLayout = layout;
        std::vector<std::pair<double, const VortaneTrackCache::RouteLight*>> near;
        for (const auto& l : cache->routeLights) {
            const double d = length(l.position - simulation.position);
            if (d < 240) near.emplace_back(d, &l);
        }
        // Nearest first, because frameLights takes only the first ten. The sort is stable, so
        // lights at equal distance keep the cache's order and do not swap places between
        // selections.
        std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        visibleRouteLights.clear();
        // The chosen lights are copied, so nothing points into the track cache once this block
        // ends.
        for (std::size_t i = 0; i < near.size() && i < 40; ++i) visibleRouteLights.push_back(*near[i].second);
    }
    frameShotPrediction = simulation.predictShot(input.weapon);
    const double s = smoothTransition();
    if (host_.renderWorld) {
        const VortaneGamePalette colours = palette();
        VortaneWorldFrame frame;
        frame.wallVertices = &wallVertices(colours.surface, colours.ink);
        // This list lives only until the end of the block, and the frame holds a plain pointer to
        // it. The host may therefore read it during renderWorld but must not keep the pointer.
        const std::vector<VortaneWorldVertex> dynamic = dynamicVertices(colours.surface, colours.ink);
        frame.dynamicVertices = &dynamic;
        // Must be read after the wallVertices call above, which raises the version when it
        // rebuilds the cache.
        frame.wallVersion = wallVertexCacheVersion;
        // A static empty list gives wallLighting a valid address when there is no ray lighting, so
        // the pointer is never null.
        static const std::vector<VortaneRayLighting::Factor> noFactors;
        frame.wallLighting = rayLighting ? &rayLighting->latestFactors : &noFactors;
        std::int64_t quads = 0;
        // Counts the same quads that wallVertices turns into triangles; those without exactly four
        // corners are left out in both places.
        for (const auto& q : cache->wallQuads) quads += q.corners.size() == 4 ? 1 : 0;
        frame.staticWallSampleCount = 4 * quads;
        frame.lights = frameLights();
        frame.uniforms = frameUniforms(colours.surface, colours.ink);
        frame.clearColor = colours.surface.rgba();
        frame.scale = backingScale;
        const bool rendered = host_.renderWorld(frame);
        if (rendered) metalWorldEverRendered = true;
        // The world layer stays at 0 until a first world frame succeeds. From then on it follows
        // the transition, even through a frame that fails.
        worldLayerOpacity = metalWorldEverRendered ? s : 0;
        if (rendered) {
            metalWorldRenderedThisFrame = true;
            if (host_.markOverlayDirty) host_.markOverlayDirty();
            return;
        }
    }
    // Reached when there is no world renderer or it failed. An earlier success still counts here,
    // so the flag stays true and the overlay is marked dirty only as long as no world frame has
    // ever succeeded.
    metalWorldRenderedThisFrame = metalWorldEverRendered;
    if (!metalWorldRenderedThisFrame && host_.markOverlayDirty) host_.markOverlayDirty();
}

// Returns a reference to the member cache, valid until the next rebuild. Two triangles are made
// per quad, with the light factors as they stood at the time of the build.
const std::vector<VortaneWorldVertex>& VortaneGameCore::wallVertices(const VortaneColor& surface,
                                                                   const VortaneColor& ink) {
    const auto current = VortaneTrack::current();
    const std::size_t factorCount = rayLighting ? rayLighting->latestFactors.size() : 0;
    // The key holds the number of light factors, not their values. A finished lighting pass of the
    // same size therefore rebuilds nothing; its values reach the host through wallLighting in the
    // frame.
    const std::string key = std::to_string(current ? current->generation : 0) + "|" + surface.description() + "|" +
                            ink.description() + "|" + std::to_string(factorCount);
    // An empty cache is never taken as a hit, so a track without usable quads runs the build again
    // on each call.
    if (key == wallVertexCacheKey && !wallVertexCache.empty()) return wallVertexCache;
    std::array<std::array<float, 4>, 4> tones;
    // Four wall tones with ink shares of 0.03, 0.047, 0.064 and 0.081, picked below by the low two
    // bits of the quad's tone.
    for (int i = 0; i < 4; ++i) tones[static_cast<std::size_t>(i)] = surface.blended(ink, 0.03 + 0.017 * i).rgba();
    const std::int64_t per = samplesPerSurface();
    const auto cache = trackDerivedCache();
    std::vector<VortaneWorldVertex> out;
    out.reserve(cache->wallQuads.size() * 6);
    for (std::size_t v = 0; v < cache->wallQuads.size(); ++v) {
        const auto& q = cache->wallQuads[v];
        if (q.corners.size() != 4) continue;
        const auto k = static_cast<std::size_t>(q.tone & 3);
        std::array<VortaneWorldVertex, 4> corner;
        for (std::int64_t i = 0; i < 4; ++i) {
            // The index counts all quads, including skipped ones. With 4 samples per surface,
            // corner 2 of quad 5 reads sample 22. With 1 sample, the min makes all four corners
            // share it.
            const auto factor = lightingFactor(static_cast<std::int64_t>(v) * per + std::min<std::int64_t>(i, per - 1))
                                    .value_or(VortaneRayLighting::Factor{1.0f, 0.78f});
            corner[static_cast<std::size_t>(i)] = {renderPrepFloat4(q.corners[static_cast<std::size_t>(i)], 1),
                                                   renderPrepFloat4(-q.normal, 0), tones[k],
                                                   {factor[0], factor[1], static_cast<float>(k), 0}};
        }
        // Splits the quad along the diagonal from corner 0 to corner 2. The six vertices match the
        // reserve above.
        for (int i : {0, 1, 2, 0, 2, 3}) out.push_back(corner[static_cast<std::size_t>(i)]);
    }
    wallVertexCache = std::move(out);
    wallVertexCacheKey = key;
    // Rises with each rebuild, so the receiver of the frame can tell new vertices from old ones by
    // comparing a number.
    ++wallVertexCacheVersion;
    return wallVertexCache;
}

// Builds flat-shaded triangles in world space for drones, reactor and drifting bodies. Vertices
// are not shared between faces, since each face has its own normal, light factor and glow; the
// glow travels in the normal's w.
std::vector<VortaneWorldVertex> VortaneGameCore::dynamicVertices(const VortaneColor& surface,
                                                                 const VortaneColor& ink) const {
    std::vector<VortaneWorldVertex> out;
    out.reserve(2400);
    const VortaneVector eye = camera.position;
    // The samples of moving bodies follow the static ones: 12 slots for each enemy, then the
    // reactor's faces. Dead enemies keep their slots, so this layout must match the order in which
    // the dynamic samples are supplied.
    const std::int64_t base = rayLighting ? rayLighting->staticSampleCount : 0;

    const VortaneColor enemyColour = surface.blended(ink, 0.52);
    const auto& hull = VortaneEnemyHull::vertices();
    const auto& faces = VortaneEnemyHull::faces();
    for (std::size_t i = 0; i < simulation.enemies.size(); ++i) {
        const auto& e = simulation.enemies[i];
        if (!(e.health > 0)) continue;
        const auto [pos, q] = presentedPose(e);
        // 67600 is 260 squared, so drones more than 260 units from the camera are left out without
        // taking a square root.
        if (lengthSquared(pos - eye) > 67600) continue;
        // Lost health and broken faces both add wear. Half health and three broken faces give 0.5
        // * 0.72 + 3 / 12 * 0.72 = 0.54. The lower bound on maxHealth avoids a division by zero.
        const double wear =
            std::clamp((1 - std::clamp(e.health / std::max(e.maxHealth, 1e-9), 0.0, 1.0)) * 0.72 +
                           std::popcount(static_cast<unsigned>(e.brokenFaceMask)) / 12.0 * 0.72,
                       0.0, 1.0);
        for (std::size_t k = 0; k < faces.size(); ++k) {
            // A set bit leaves this face out, so the hull shows a hole there. The remaining faces
            // keep their index and with it their light sample.
            if (e.brokenFaceMask & (1u << k)) continue;
            const auto factor =
                lightingFactor(base + 12 * static_cast<std::int64_t>(i) + static_cast<std::int64_t>(k))
                    .value_or(VortaneRayLighting::Factor{1.0f, 0.82f});
            const VortaneVector la = hull[static_cast<std::size_t>(faces[k][0])] * e.radius;
            const VortaneVector lb = hull[static_cast<std::size_t>(faces[k][1])] * e.radius;
            const VortaneVector lc = hull[static_cast<std::size_t>(faces[k][2])] * e.radius;
            const VortaneVector localCentroid = (la + lb + lc) / 3.0;
            double damageGlow = 0;
            for (const auto& mark : e.damageMarks) {
                const double d = length(mark.localPosition - localCentroid);
                // The strongest mark wins; marks do not add up. Each fades linearly to nothing at
                // half a radius: at a quarter radius a mark of severity 0.8 gives 0.4, which
                // becomes 0.168 after the scaling below.
                if (d < 0.5 * e.radius) damageGlow = std::max(damageGlow, (1 - d / (0.5 * e.radius)) * mark.severity);
            }
            damageGlow *= 0.42;
            // Wear adds a pulse that the face index and enemy id shift in phase, so faces and
            // drones do not flicker together. At wear 0.54 it peaks at about 0.076. Because it
            // follows elapsed time, frameSignature treats a worn drone as changing.
            const double glow = std::clamp(
                damageGlow + wear * 0.14 * (std::sin(1.7 * static_cast<double>(k) + 9 * simulation.elapsed +
                                                     static_cast<double>(e.id)) * 0.5 + 0.5),
                0.0, 1.1);
            // Shading goes by position in the face table: 0 to 3 full, 4 and 5 at 0.86, the rest
            // at 0.72. Reordering the hull's faces would change its look.
            const double shade = k < 4 ? 1.0 : (k < 6 ? 0.86 : 0.72);
            const VortaneVector a = pos + rotate(la, q), b = pos + rotate(lb, q), c = pos + rotate(lc, q);
            const VortaneVector n = renderPrepOutwardNormal(a, b, c, pos);
            const std::array<float, 4> albedo{static_cast<float>(enemyColour.r * shade),
                                              static_cast<float>(enemyColour.g * shade),
                                              static_cast<float>(enemyColour.b * shade),
                                              static_cast<float>(enemyColour.a)};
            for (const auto& p : {a, b, c})
                out.push_back({renderPrepFloat4(p, 1), renderPrepFloat4(n, glow), albedo,
                               {factor[0], factor[1], static_cast<float>(k % 4), 0}});
        }
    }

    if (!simulation.reactorDestroyed) {
        const auto& rv = VortaneSimulation::reactorVertices();
        const auto& rf = VortaneSimulation::reactorFaces();
        const VortaneQuaternion q = simulation.reactorOrientation();
        const VortaneColor colour = surface.blended(ink, 0.34);
        const double pulse = std::sin(5.2 * simulation.elapsed) * 0.5 + 0.5;
        // The pulse runs from 0.1 to 0.15 while enemies live and from 0.24 to 0.44 once none are
        // left, so the reactor brightens when the last one falls.
        const double glow = simulation.aliveEnemyCount() > 0 ? pulse * 0.05 + 0.1 : pulse * 0.2 + 0.24;
        for (std::size_t k = 0; k < rf.size(); ++k) {
            const auto factor =
                lightingFactor(base + 12 * static_cast<std::int64_t>(simulation.enemies.size()) +
                               static_cast<std::int64_t>(k))
                    .value_or(VortaneRayLighting::Factor{1.0f, 0.85f});
            const auto p = [&](int i) { return simulation.reactorPosition + rotate(rv[static_cast<std::size_t>(i)], q); };
            const VortaneVector a = p(rf[k][0]), b = p(rf[k][1]), c = p(rf[k][2]);
            const VortaneVector n = renderPrepOutwardNormal(a, b, c, simulation.reactorPosition);
            for (const auto& v : {a, b, c})
                out.push_back({renderPrepFloat4(v, 1), renderPrepFloat4(n, glow), colour.rgba(),
                               {factor[0], factor[1], static_cast<float>(k % 4), 0}});
        }
    }

    for (const auto& body : simulation.driftBodies) {
        if (!body.alive) continue;
        const auto [pos, q] = presentedPose(body);
        // 52900 is 230 squared: drifting bodies disappear at a shorter distance than drones.
        if (lengthSquared(pos - eye) > 52900) continue;
        const double h = body.health / 2.4;
        // The ink share grows from 0.16 at a health of 2.4 or more to 0.30 at zero; a health of
        // 1.2 gives 0.23.
        const VortaneColor colour = surface.blended(ink, h < 1 ? (1 - std::max(h, 0.0)) * 0.14 + 0.16 : 0.16);
        const auto& dv = driftBodyVertices();
        for (const auto& face : driftBodyFaces()) {
            const auto p = [&](int i) { return pos + rotate(dv[static_cast<std::size_t>(i)] * body.radius, q); };
            const VortaneVector a = p(face[0]), b = p(face[1]), c = p(face[2]);
            const VortaneVector n = renderPrepOutwardNormal(a, b, c, pos);
            for (const auto& v : {a, b, c})
                out.push_back({renderPrepFloat4(v, 1), renderPrepFloat4(n, 0), colour.rgba(), {1.0f, 0.82f, 0, 0}});
        }
    }
    return out;
}

// The order is the priority: once maximumLights is reached, further lights are dropped. Up to 21
// may be offered (ten route lights, four explosions, one each for checkpoint, reactor and muzzle
// flash, four bolts), so bolts are the first to go.
std::vector<VortaneWorldLight> VortaneGameCore::frameLights() const {
    std::vector<VortaneWorldLight> lights;
    const auto add = [&](const VortaneVector& p, double intensity, double w) {
        if (lights.size() < maximumLights) lights.push_back({renderPrepFloat4(p, intensity), {1, 1, 1, static_cast<float>(w)}});
    };
    for (std::size_t i = 0; i < visibleRouteLights.size() && i < 10; ++i)
        add(visibleRouteLights[i].position, visibleRouteLights[i].intensity, 1.0);
    for (std::size_t i = 0; i < simulation.explosions.size() && i < 4; ++i) {
        const auto& e = simulation.explosions[i];
        // Fades with the remaining life, so an explosion halfway through has intensity 3.3. The
        // bounds keep a zero maxLife from dividing by zero and a negative life from giving
        // negative light.
        add(e.position, std::max(e.life / std::max(e.maxLife, 0.001), 0.0) * 6.6, 2.2);
    }
    const auto& track = simulation.trackSnapshot;
    // The next checkpoint is lit only until the first lap is complete. Both the checkpoint number
    // and the ring it names are checked before they are used as indices.
    if (track && simulation.lapsCompleted < 1 && simulation.nextRaceCheckpoint >= 0 &&
        simulation.nextRaceCheckpoint < static_cast<std::int64_t>(track->checkpointNodeIndices.size())) {
        const std::int64_t ring = track->checkpointNodeIndices[static_cast<std::size_t>(simulation.nextRaceCheckpoint)];
        if (ring >= 0 && ring < static_cast<std::int64_t>(track->rings.size()))
            add(track->rings[static_cast<std::size_t>(ring)].center, 2.8, 1.6);
    }
    if (!simulation.reactorDestroyed)
        add(simulation.reactorPosition, simulation.aliveEnemyCount() > 0 ? 1.35 : 3.1, 2.4);
    const VortaneVector forward = rotate({0, 0, 1}, simulation.orientation);
    if (simulation.muzzleFlash > 0.02)
        add(simulation.position + forward * 0.84, std::min(simulation.muzzleFlash, 1.4) * 5.6, 0.7);
    // Sorts pointers, so the simulation's own bolt order stays as it is. The four bolts nearest
    // the ship get a light.
    std::vector<const VortaneBolt*> bolts;
    for (const auto& b : simulation.bolts) bolts.push_back(&b);
    std::stable_sort(bolts.begin(), bolts.end(), [&](const VortaneBolt* a, const VortaneBolt* b) {
        return lengthSquared(a->position - simulation.position) < lengthSquared(b->position - simulation.position);
    });
    for (std::size_t i = 0; i < bolts.size() && i < 4; ++i)
        add(bolts[i]->position, bolts[i]->hostile ? 0.85 : bolts[i]->visualScale * 1.1, 0.5);
    return lights;
}

// Builds projection times view in double precision and narrows only the final values. Clip w is
// the camera-space depth, so dividing by it gives the perspective.
std::array<float, 16> VortaneGameCore::viewProjection() const {
    const double w = std::max(width, 1.0), h = std::max(height, 1.0);
    const double focal = std::max(std::min(w, h), 1.0) * camera.focalFactor;
    const VortaneVector r = rotate({1, 0, 0}, camera.orientation);
    const VortaneVector u = rotate({0, 1, 0}, camera.orientation);
    const VortaneVector f = rotate({0, 0, 1}, camera.orientation);
    const double a = shakeAmount();
    // The shake sits in the depth column, so the division by w turns it into the same shift at
    // every distance. The factor 2 / w converts pixels to clip units; the minus sign in sy matches
    // projectClipped, where y grows downward.
    const double sx = 2 * 2.8 * a * std::sin(91 * simulation.elapsed) / w;
    const double sy = -2 * 2.1 * a * std::cos(73 * simulation.elapsed) / h;
    // Depth comes out as k * (z - nearPlane) / z: 0 at the near plane and 1 at about 4222 times
    // nearPlane.
    constexpr double k = 1.0002368982127345;
    // Rows of the clip matrix over camera space (x, y, z, 1).
    const double p[4][4] = {{2 * focal / w, 0, sx, 0}, {0, 2 * focal / h, sy, 0}, {0, 0, k, -k * nearPlane}, {0, 0, 1, 0}};
    // Camera space from world: rows right, up, forward; translation -R^T c.
    const VortaneVector c = camera.position;
    const double v[4][4] = {{r.x, r.y, r.z, -dot(r, c)},
                            {u.x, u.y, u.z, -dot(u, c)},
                            {f.x, f.y, f.z, -dot(f, c)},
                            {0, 0, 0, 1}};
    std::array<float, 16> m{};
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
            double sum = 0;
            for (int i = 0; i < 4; ++i) sum += p[row][i] * v[i][col];
            // Stored column by column: the element of row 1 and column 3 is at index 13.
            m[static_cast<std::size_t>(col * 4 + row)] = static_cast<float>(sum);
        }
    return m;
}

VortaneFrameUniforms VortaneGameCore::frameUniforms(const VortaneColor& surface, const VortaneColor& ink) const {
    VortaneFrameUniforms u{};
    const auto m = viewProjection();
    std::copy(m.begin(), m.end(), u.begin());
    // A word is four floats. The matrix fills words 0 to 3, so the first free one is 4, which
    // starts at float 16. The word numbers are a layout shared with whatever reads the uniforms.
    const auto put = [&](int word, const std::array<float, 4>& v) {
        std::copy(v.begin(), v.end(), u.begin() + word * 4);
    };
    put(4, renderPrepFloat4(simulation.position, 0.55));
    put(5, renderPrepFloat4(rotate({0, 0, 1}, simulation.orientation), simulation.elapsed));
    const VortaneColor black{0, 0, 0, 1};
    // Words 6 and 7 switch roles with the appearance: dark mixes ink into the first and black into
    // the second, light keeps the surface colour in the first and mixes ink into the second.
    if (dark) {
        put(6, surface.blended(ink, 0.44).rgba());
        put(7, surface.blended(black, 0.3).rgba());
    } else {
        put(6, surface.rgba());
        put(7, surface.blended(ink, 0.46).rgba());
    }
    put(8, ink.rgba());
    put(9, surface.rgba());
    put(10, {60.0f, 600.0f, 0.34f, 0.0f});
    return u;
}

// Screen helpers

VortaneVector VortaneGameCore::cameraSpace(const VortaneVector& world) const { return camera.cameraSpacePoint(world); }

double VortaneGameCore::shakeAmount() const {
    if (comfortableCamera || reduceMotion()) return 0;
    return simulation.playerDamagePulse * 0.22;
}

// Takes a point in camera space and raises its depth to at least nearPlane, which keeps the
// division finite. It suits points already clipped; project is the variant that rejects points at
// or behind the plane.
VortaneProjectedPoint VortaneGameCore::projectClipped(const VortaneVector& p) const {
    const double scale = std::max(std::min(width, height), 1.0) * camera.focalFactor;
    const double s = shakeAmount();
    const double z = std::max(p.z, nearPlane);
    return {width / 2 + scale * p.x / z + s * std::sin(simulation.elapsed * 91) * 2.8,
            height / 2 - scale * p.y / z + s * std::cos(simulation.elapsed * 73) * 2.1, z};
}

std::optional<VortaneProjectedPoint> VortaneGameCore::project(const VortaneVector& p) const {
    if (!(p.z > nearPlane) || !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return std::nullopt;
    return projectClipped(p);
}

// The flag tells whether the point had to be moved to the edge. If it projects inside the inset
// frame it is returned as it is; otherwise its direction from the centre is followed to the
// border, which also works for points behind the camera.
std::pair<bool, std::array<double, 2>> VortaneGameCore::edgeClampedPoint(const VortaneVector& p, double inset) const {
    if (const auto pp = project(p)) {
        if (pp->x >= inset && pp->x < width - inset && pp->y >= inset && pp->y < height - inset)
            return {false, {pp->x, pp->y}};
    }
    // A point on the view axis has no sideways direction, so straight down is used and a target
    // directly behind shows at the bottom centre.
    const bool degenerate = std::abs(p.x) + std::abs(p.y) < 1e-8;
    const double x = degenerate ? 0 : p.x;
    const double y = degenerate ? 1 : -p.y;
    const double hx = std::max(width / 2 - inset, 1.0), hy = std::max(height / 2 - inset, 1.0);
    // The border hit first decides. In an 800 by 600 view with inset 20, the camera-space point
    // (3, 1, -5) gives k = min(380 / 3, 280 / 1) = 126.7 and lands at (780, 173.3).
    const double k = std::min(hx / std::max(std::abs(x), 1e-8), hy / std::max(std::abs(y), 1e-8));
    return {true, {width / 2 + x * k, height / 2 + y * k}};
}

// Projects a point 60 units ahead of the ship's nose, so the mark follows the craft and not the
// camera. The centre of the view stands in when that point cannot be projected.
std::array<double, 2> VortaneGameCore::aimPoint() const {
    const VortaneVector target = simulation.position + rotate({0, 0, 1}, simulation.orientation) * 60;
    if (const auto p = project(camera.cameraSpacePoint(target))) return {p->x, p->y};
    return {width / 2, height / 2};
}

// Returns camera-space points, unlike its world-space input, and an empty list when the whole
// polygon is behind the plane. New corners lie on the plane itself, so they belong in
// projectClipped; project requires a depth beyond it.
std::vector<VortaneVector> VortaneGameCore::clipToNearPlane(const std::vector<VortaneVector>& polygon) const {
    std::vector<VortaneVector> out;
    const std::size_t n = polygon.size();
    if (n == 0) return out;
    std::vector<VortaneVector> cam(n);
    for (std::size_t i = 0; i < n; ++i) cam[i] = camera.cameraSpacePoint(polygon[i]);
    for (std::size_t i = 0; i < n; ++i) {
        const VortaneVector& p = cam[i];
        const VortaneVector& q = cam[(i + 1) % n];
        const bool inP = p.z > nearPlane, inQ = q.z > nearPlane;
        if (inP) out.push_back(p);
        // An edge that crosses the plane adds its crossing point. If nearPlane were 1, an edge
        // from z = 3 to z = -1 would be cut at (1 - 3) / (-1 - 3) = 0.5.
        if (inP != inQ && std::abs(q.z - p.z) > 1e-12) out.push_back(p + (q - p) * ((nearPlane - p.z) / (q.z - p.z)));
    }
    return out;
}

bool VortaneGameCore::isSegmentBlocked(const VortaneVector& from, const VortaneVector& to, double minFraction,
                                       double maxFraction) {
    return occlusion_.isSegmentBlocked(*trackDerivedCache(), from, to, minFraction, maxFraction);
}

bool VortaneGameCore::isVisibleFromPlayer(const VortaneVector& q) {
    const double d = length(q - simulation.position);
    if (d <= 0.001) return true;
    // Leaves out a stretch at both ends, so that surfaces touching the ship or the target do not
    // count as cover. Beyond about 2.3 units it is 0.08 units long (fraction 0.008 at distance
    // 10); closer in it is 3.5 percent of the way.
    const double f = d <= 0.08 ? 0.035 : std::min(0.08 / d, 0.035);
    return !isSegmentBlocked(simulation.position, q, f, 1 - f);
}

float VortaneGameCore::litBrightness(std::int64_t corner, std::int64_t panelBase, float base) const {
    const auto factor = lightingFactor(corner + panelBase);
    if (!factor) return base;
    // Even in full shadow 35 percent of the base remains, and the ambient factor is added on top.
    // Base 0.6 with factors 0.5 and 0.8 gives 0.6 * 0.675 + 0.176 = 0.581.
    return std::min(base * (0.65f * (*factor)[0] + 0.35f) + 0.22f * (*factor)[1], 1.0f);
}

// Lighting works in opposite directions: in dark mode more light adds ink, in light mode it takes
// ink away. Tone 2 at full light has an ink share of 0.401 in dark and 0.126 in light.
VortaneColor VortaneGameCore::wallFillColor(std::int64_t tone, const VortaneColor& base, const VortaneColor& ink,
                                            float lighting, double depth) const {
    const double toneTerm = tone < 0 ? 0 : (tone >= 3 ? 0.054 : static_cast<double>(tone) * 0.018);
    const double g = std::clamp(static_cast<double>(lighting), 0.0, 1.0);
    double limit, f;
    if (dark) {
        limit = 0.42;
        f = toneTerm + g * 0.3 + 0.065;
    } else {
        limit = 0.38;
        f = std::max(toneTerm + 0.31 - 0.22 * g, 0.045);
    }
    const VortaneColor c1 = base.blended(ink, std::min(f, limit));
    // From depth 28 to 148 the wall fades back toward the base colour, by 24 percent at most;
    // depth 88 gives 12 percent.
    const double k = (depth - 28) / 120;
    return c1.blended(base, k < 0 ? 0 : std::min(k, 1.0) * 0.24);
}

VortaneColor VortaneGameCore::depthTint(const VortaneColor& color, const VortaneColor& toward, double amount) const {
    const double a = std::clamp(amount, 0.0, 1.0);
    // The share of the second colour rises with the amount in dark mode, from 0.1 to 0.68, and
    // falls in light mode, from 0.68 to 0.16.
    const double fraction = dark ? std::min(a * 0.58 + 0.1, 0.72) : std::max(0.68 - 0.52 * a, 0.1);
    return color.blended(toward, fraction);
}

}  // namespace tarvello

namespace tarvello {

namespace {

// FNV-1a over the bytes of the values the picture is drawn from.
struct FrameSignatureHash {
    std::uint64_t value = 1469598103934665603ull;
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) value = (value ^ p[i]) * 1099511628211ull;
    }
    // Hashes the bit pattern, so the smallest change counts, and 0.0 and -0.0 differ although they
    // compare equal.
    void add(double v) { bytes(&v, sizeof v); }
    void add(bool v) { add(v ? 1.0 : 0.0); }
    void add(std::int64_t v) { bytes(&v, sizeof v); }
    void add(std::uint64_t v) { bytes(&v, sizeof v); }
    void add(const VortaneVector& v) {
        add(v.x);
        add(v.y);
        add(v.z);
    }
    void add(const VortaneQuaternion& q) {
        add(q.x);
        add(q.y);
        add(q.z);
        add(q.w);
    }
    void add(const std::optional<double>& v) {
        // The presence flag goes in first, so an empty optional differs from one that holds 0.
        add(v.has_value());
        if (v) add(*v);
    }
    void add(const std::vector<double>& v) {
        // The length goes in before the elements, so neighbouring lists cannot run together: {1}
        // then {2, 3} hashes differently from {1, 2} then {3}.
        add(static_cast<std::uint64_t>(v.size()));
        for (double x : v) add(x);
    }
    void add(const std::string& s) {
        add(static_cast<std::uint64_t>(s.size()));
        bytes(s.data(), s.size());
    }
};

}  // namespace

// Two calls with the same result mean, barring a hash collision, that none of the values read here
// changed. Anything new that the display depends on has to be added here, or its changes go
// unnoticed.
std::uint64_t VortaneGameCore::frameSignature() {
    FrameSignatureHash h;
    const VortaneSimulation& sim = simulation;
    // The view, the modes and the controls the display shows.
    h.add(width);
    h.add(height);
    h.add(backingScale);
    h.add(dark);
    h.add(transitionProgress);
    h.add(isExiting);
    h.add(flightHelpVisible);
    h.add(trackMenuVisible);
    h.add(trackMenuIndex);
    h.add(static_cast<std::uint64_t>(trackMenuEntries.size()));
    h.add(racingLineVisible);
    h.add(comfortableCamera);
    h.add(accessibilityPaused);
    h.add(demoActive);
    h.add(throttle.targetSpeed);
    h.add(static_cast<std::int64_t>(input.weapon));
    h.add(input.boost);
    h.add(input.fire);
    h.add(ghostLap.has_value());
    h.add(activeBrakeGate ? *activeBrakeGate : -1);
    // Whether the text is still showing is hashed apart from the text itself, so its expiry
    // changes the signature although the string stays the same.
    h.add(!coachingText.empty() && mediaTime() < coachingExpiry);
    h.add(coachingText);
    const auto track = VortaneTrack::current();
    h.add(track ? track->generation : 0);
    // The camera and the craft.
    h.add(camera.position);
    h.add(camera.orientation);
    h.add(camera.focalFactor);
    h.add(sim.position);
    h.add(sim.presentationPosition());
    h.add(sim.orientation);
    h.add(sim.velocity);
    h.add(sim.angularVelocity);
    // What the head-up display reads.
    h.add(sim.energy);
    h.add(sim.boostCharge);
    h.add(sim.boostActive);
    h.add(static_cast<std::int64_t>(sim.boostState));
    h.add(static_cast<std::int64_t>(sim.selectedWeapon));
    h.add(sim.reactorHealth);
    h.add(sim.reactorDestroyed);
    h.add(sim.escaped);
    h.add(sim.gameOver);
    h.add(sim.raceStarted);
    h.add(sim.raceTime);
    h.add(sim.bestRaceTime);
    h.add(sim.sectorTimes);
    h.add(sim.bestLapSectorTimes);
    h.add(sim.lastSectorDelta);
    h.add(sim.lastLapTime);
    h.add(sim.lapsCompleted);
    h.add(sim.nextRaceCheckpoint);
    h.add(sim.countdownSeconds);
    h.add(sim.distanceToStartLine);
    h.add(sim.drifting);
    h.add(sim.autopilotEngaged);
    h.add(sim.lastImpactTime);
    h.add(sim.hullWarning.has_value());
    if (sim.hullWarning) h.bytes(&*sim.hullWarning, sizeof *sim.hullWarning);
    h.add(sim.aliveEnemyCount());
    // Time itself, while anything on screen follows it: the title and hints fading out, a
    // running race clock, particles, flashes, pulses, the reactor turning in sight, the
    // animated racing line, a finished run's banners.
    bool timed = sim.elapsed < 8.5 || (sim.raceStarted && !sim.gameOver && !sim.escaped) || sim.gameOver ||
                 sim.escaped || !sim.smoke.empty() || !sim.sparks.empty() || !sim.debris.empty() ||
                 !sim.bolts.empty() || !sim.impacts.empty() || !sim.explosions.empty() || sim.muzzleFlash > 0 ||
                 sim.playerDamagePulse > 0 || sim.wallImpact > 0 || sim.elapsed - sim.lastImpactTime < 3 ||
                 racingLineVisible || transitionProgress < 1 || isExiting ||
                 (!sim.reactorDestroyed && isVisibleFromPlayer(sim.reactorPosition));
    // The drones and drifting bodies the player can see.
    for (std::size_t i = 0; i < sim.enemies.size(); ++i) {
        const auto& e = sim.enemies[i];
        if (!(e.health > 0)) continue;
        const Pose pose = presentedPose(e);
        // A drone behind walls adds nothing, so its movement leaves the signature alone. Coming
        // into view or leaving it changes the set of hashed values.
        if (!isVisibleFromPlayer(pose.position)) continue;
        // The index ties the values to one particular drone, so two drones that trade places do
        // not look like the same scene.
        h.add(static_cast<std::uint64_t>(i));
        h.add(pose.position);
        h.add(pose.orientation);
        h.add(e.health);
        h.add(e.attackCharge);
        h.add(static_cast<std::uint64_t>(e.brokenFaceMask));
        for (const auto& mark : e.damageMarks) h.bytes(&mark, sizeof mark);
        // A worn hull glows with time.
        if (e.health < e.maxHealth || e.brokenFaceMask != 0 || !e.damageMarks.empty()) timed = true;
    }
    for (std::size_t i = 0; i < sim.driftBodies.size(); ++i) {
        const auto& b = sim.driftBodies[i];
        if (!b.alive) continue;
        const Pose pose = presentedPose(b);
        if (!isVisibleFromPlayer(pose.position)) continue;
        h.add(static_cast<std::uint64_t>(i));
        h.add(pose.position);
        h.add(pose.orientation);
        h.add(b.health);
    }
    // Elapsed time goes in only when something visible follows it. Adding it unconditionally would
    // change the signature with every advance of the clock, even for a scene that stands still.
    if (timed) h.add(sim.elapsed);
    return h.value;
}

}  // namespace tarvello
