/*
 * Checks what the core prepares for a frame before anything reaches the screen: the
 * view-projection matrix, the shot prediction, clipping and shading, wall and moving geometry,
 * lights, and the choice between world renderer and overlay. The tests write straight into the
 * simulation and camera, then call the preparing functions or renderFrame. Several steps build on
 * state left by earlier ones in the same test, so their order matters.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "GameView/GameCoreFixture.h"

namespace tarvello::testing {
namespace {

// The clip-space point of a world point under the frame's view-projection, divided by w.
std::array<double, 3> ndc(const std::array<float, 16>& m, const VortaneVector& p) {
    // The matrix is stored column by column: element 4 * column + row, with the point taken as (x,
    // y, z, 1).
    double out[4];
    for (int row = 0; row < 4; ++row)
        out[row] = m[static_cast<std::size_t>(row)] * p.x + m[static_cast<std::size_t>(4 + row)] * p.y +
                   m[static_cast<std::size_t>(8 + row)] * p.z + m[static_cast<std::size_t>(12 + row)];
    // There is no guard against w being 0; the callers here pass points in front of the camera.
    return {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
}

TEST(VortaneRenderPreparation, TheWorldProjectionLinesUpWithTheOverlay) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    rig.tickAfter(0);
    for (int i = 0; i < 10; ++i) rig.tickAfter(1.0 / 60);
    // Set after the ticks, so that no simulation step can alter the values before both projections
    // read them.
    core.simulation.playerDamagePulse = 0.8;  // with the shake
    core.simulation.elapsed = 1.3;
    const auto m = core.viewProjection();
    // The offsets are in camera space: to one side and up, to the other side and down, and far
    // away. Rotating by the orientation and adding the camera position turns them into world
    // points.
    for (const VortaneVector offset : {VortaneVector{3, 1, 20}, VortaneVector{-5, -2, 7}, VortaneVector{0.5, 0.2, 300}}) {
        const VortaneVector world = core.camera.position + rotate(offset, core.camera.orientation);
        const auto p = core.project(core.cameraSpace(world));
        ASSERT_TRUE(p);
        const auto n = ndc(m, world);
        // Clip x runs from -1 to 1 and maps to 0 to width, so 0 lands on width / 2. Clip y points
        // up while screen y points down, hence 1 - y. The matrix holds floats, so a hundredth of a
        // pixel is allowed.
        EXPECT_NEAR((n[0] + 1) / 2 * core.width, p->x, 1e-2);
        EXPECT_NEAR((1 - n[1]) / 2 * core.height, p->y, 1e-2);
        EXPECT_GT(n[2], 0);
        EXPECT_LT(n[2], 1);
    }
    // Depth 0 at the near plane.
    const auto near = ndc(m, core.camera.position + rotate({0, 0, 0.18}, core.camera.orientation));
    EXPECT_NEAR(near[2], 0, 1e-4);
}

TEST(VortaneRenderPreparation, EveryDrawnFrameRefreshesTheShotPrediction) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    ASSERT_FALSE(core.simulation.enemies.empty());
    rig.tickAfter(0);  // the first tick only draws, and predicts
    ASSERT_TRUE(core.frameShotPrediction);
    EXPECT_EQ(core.frameShotPrediction, core.simulation.predictShot(core.input.weapon));

    // A drone parked on the nose line takes the shot, with the chosen weapon.
    VortaneEnemy& drone = core.simulation.enemies.front();
    drone.position = core.simulation.position + core.simulation.forward() * 12;
    drone.velocity = {};
    // Drops the position remembered from before the drone was moved by hand.
    drone.previousPresentationPosition.reset();
    for (const VortaneWeapon weapon : {VortaneWeapon::pulse, VortaneWeapon::heavy}) {
        // Only the weapon changes and no step is run, so a fresh prediction can come from
        // renderFrame alone.
        core.input.weapon = weapon;
        core.renderFrame();
        ASSERT_TRUE(core.frameShotPrediction);
        EXPECT_EQ(core.frameShotPrediction->target, VortaneSimulation::ShotTarget::enemy(0));
        // The predicted point need not be the drone's centre, so anything within two radii passes.
        EXPECT_LT(length(core.frameShotPrediction->point - drone.position), drone.radius * 2);
        EXPECT_EQ(core.frameShotPrediction, core.simulation.predictShot(weapon));
    }
    // Once it is down the old hit does not linger.
    drone.health = 0;
    core.renderFrame();
    // Either no prediction or one with another target is fine, since something else may lie behind
    // the drone on the nose line.
    EXPECT_FALSE(core.frameShotPrediction && core.frameShotPrediction->target == VortaneSimulation::ShotTarget::enemy(0));
    EXPECT_EQ(core.frameShotPrediction, core.simulation.predictShot(core.input.weapon));
}

TEST(VortaneRenderPreparation, ProjectionClippingAndShading) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    // The near plane itself is excluded: a depth of 0.18 gives no point, 0.1801 does.
    EXPECT_FALSE(core.project({0, 0, 0.18}));
    EXPECT_TRUE(core.project({0, 0, 0.1801}));
    core.simulation.playerDamagePulse = 1;
    core.simulation.elapsed = 0.01;
    const auto shaken = core.project({0, 0, 10});
    // The same point is projected with and without the comfortable camera, so the difference in x
    // is the shake. The flag stays on, which lets the edge check below expect the exact centre.
    core.comfortableCamera = true;
    const auto calm = core.project({0, 0, 10});
    EXPECT_NE(shaken->x, calm->x);
    EXPECT_DOUBLE_EQ(calm->x, core.width / 2);

    // Straight behind: clamped below the centre on the inset border.
    const auto [off, at] = core.edgeClampedPoint({0, 0, -5}, 20);
    EXPECT_TRUE(off);
    EXPECT_DOUBLE_EQ(at[0], core.width / 2);
    EXPECT_DOUBLE_EQ(at[1], core.height - 20);

    // A triangle with one corner behind the near plane clips to a quadrilateral.
    core.camera = VortaneCamera{};
    // The corner depths 5, -1 and 5 are cut at 0.18. The two corners in front stay and the two cut
    // edges add a point each, which makes four.
    const auto quad = core.clipToNearPlane({{0, 0, 5}, {1, 0, -1}, {0, 1, 5}});
    EXPECT_EQ(quad.size(), 4u);
    // A depth of 0.1 is in front of the eye but still nearer than 0.18, so no corner survives.
    EXPECT_TRUE(core.clipToNearPlane({{0, 0, -1}, {1, 0, -1}, {0, 1, 0.1}}).empty());

    EXPECT_EQ(core.litBrightness(0, 0, 0.4f), 0.4f) << "no lighting: the base light";
    const VortaneColor base = VortaneColor::rgb(0x808080), ink = VortaneColor::rgb(0x000000);
    // 28 and 10 are distances; equal colours show that the fog has not begun at 28.
    EXPECT_EQ(core.wallFillColor(1, base, ink, 0.5f, 28), core.wallFillColor(1, base, ink, 0.5f, 10)) << "no fog near";
    // With a light of 0.5 the blend towards ink is 0.31 + 0.018 - 0.11 = 0.218. At distance 500
    // the result is then blended 0.24 of the way back to the base colour.
    const VortaneColor c1 = base.blended(ink, 0.31 + 0.018 - 0.22 * 0.5);
    EXPECT_EQ(core.wallFillColor(1, base, ink, 0.5f, 500), c1.blended(base, 0.24));
}

TEST(VortaneRenderPreparation, WallVerticesAreCachedPerTrackColoursAndLightingSize) {
    GameCoreRig rig(false, true);
    VortaneGameCore& core = *rig.core;
    const auto light = VortaneGamePalette::forAppearance(false), dark = VortaneGamePalette::forAppearance(true);
    const auto& first = core.wallVertices(light.surface, light.ink);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.size() % 6, 0u);
    const auto version = core.wallVertexCacheVersion;
    core.wallVertices(light.surface, light.ink);
    // The version goes up with a rebuild, so an unchanged number means the cached vertices were
    // used again.
    EXPECT_EQ(core.wallVertexCacheVersion, version);
    core.wallVertices(dark.surface, dark.ink);
    EXPECT_EQ(core.wallVertexCacheVersion, version + 1) << "an appearance change rebuilds";
    // Walls take (1, 0.78) until the lighting has factors; a first result rebuilds once.
    VortaneGameHost noLighting;
    // This core is made without ray lighting, so no lighting result can replace the default shade
    // pair before it is read.
    noLighting.rayLighting = false;
    VortaneGameCore bare([] {}, noLighting);
    const auto& walls = bare.wallVertices(light.surface, light.ink);
    EXPECT_EQ(walls[0].shade[0], 1.0f);
    EXPECT_EQ(walls[0].shade[1], 0.78f);
    EXPECT_EQ(walls[0].position[3], 1.0f);
}

TEST(VortaneRenderPreparation, DynamicGeometryAndLights) {
    GameCoreRig rig;
    VortaneGameCore& core = *rig.core;
    const auto colours = VortaneGamePalette::forAppearance(false);
    auto& sim = core.simulation;
    // Drones and bodies are cleared so that the first count holds the reactor alone: 8 faces of 3
    // vertices are 24.
    sim.enemies.clear();
    sim.driftBodies.clear();
    sim.reactorDestroyed = false;
    core.camera.position = sim.reactorPosition + VortaneVector{0, 0, -20};
    const auto reactorOnly = core.dynamicVertices(colours.surface, colours.ink);
    EXPECT_EQ(reactorOnly.size(), 24u) << "eight reactor faces";
    for (const auto& v : reactorOnly) {
        const VortaneVector n{v.normal[0], v.normal[1], v.normal[2]};
        const VortaneVector p{v.position[0], v.position[1], v.position[2]};
        // The normal must not point towards the reactor's centre; the small negative margin
        // absorbs float rounding.
        EXPECT_GE(dot(n, p - sim.reactorPosition), -1e-4) << "faces point away from the reactor";
    }

    VortaneEnemy drone;
    drone.id = 4;
    drone.position = core.camera.position + VortaneVector{0, 0, 5};
    drone.radius = 1;
    drone.health = drone.maxHealth = 10;
    // Bit 0 marks face 0 as broken, which leaves it out of the geometry.
    drone.brokenFaceMask = 1;
    sim.enemies.push_back(drone);
    VortaneDriftBody body;
    body.position = core.camera.position + VortaneVector{2, 0, 5};
    body.radius = 1;
    body.health = 0;
    sim.driftBodies.push_back(body);
    const auto all = core.dynamicVertices(colours.surface, colours.ink);
    // 33 vertices for the drone's 11 remaining faces, 24 for the reactor and 24 for the body make
    // 81. The checks below rely on the drone coming first and the body last.
    ASSERT_EQ(all.size(), 11u * 3 + 24 + 24);
    const auto enemyColour = colours.surface.blended(colours.ink, 0.52);
    // Face 1 (shade 1.0) leads: face 0 is broken; face 5 has 0.86 and face 6 0.72.
    EXPECT_FLOAT_EQ(all[0].albedo[0], static_cast<float>(enemyColour.r));
    // 4 * 3 is the first vertex of the fifth face drawn, which is face 5 because face 0 is
    // skipped.
    EXPECT_FLOAT_EQ(all[4 * 3].albedo[0], static_cast<float>(enemyColour.r * 0.86));
    EXPECT_FLOAT_EQ(all[5 * 3].albedo[0], static_cast<float>(enemyColour.r * 0.72));
    EXPECT_FLOAT_EQ(all.back().albedo[0], static_cast<float>(colours.surface.blended(colours.ink, 0.30).r))
        << "a body without health blends by 0.30";

    // Reactor light 1.35 while drones live, 3.1 after; at most 24 lights.
    auto lights = core.frameLights();
    // Finds the reactor's light by its fourth colour component and returns the fourth position
    // component. The -1 for no match equals neither expected value, so a missing light fails the
    // check.
    const auto reactorLight = [&](const std::vector<VortaneWorldLight>& ls) {
        for (const auto& l : ls)
            if (l.color[3] == 2.4f) return l.position[3];
        return -1.0f;
    };
    EXPECT_FLOAT_EQ(reactorLight(lights), 1.35f);
    // The drone stays in the list with no health, so the brighter light depends on health and not
    // on the list being empty.
    sim.enemies[0].health = 0;
    EXPECT_FLOAT_EQ(reactorLight(core.frameLights()), 3.1f);
    for (int i = 0; i < 30; ++i) sim.bolts.push_back({});
    for (int i = 0; i < 30; ++i) sim.explosions.push_back({{}, 1, 1, 1, false});
    core.visibleRouteLights.assign(40, {});
    sim.muzzleFlash = 1;
    // The 100 bolts, explosions and route lights are cut down: the sum is 20, plus 1 while no lap
    // has been completed.
    EXPECT_EQ(core.frameLights().size(), 10u + 4 + 1 + 1 + 4 + (sim.lapsCompleted < 1 ? 1 : 0));
}

TEST(VortaneRenderPreparation, RendererAbsentOrFailingLeavesTheWorldToTheOverlay) {
    struct Case {
        bool renderer;
        std::vector<bool> results;
        std::vector<bool> overlayDrawsWorld;
    };
    // The lists run frame by frame. With a renderer, the first failure leaves the world to the
    // overlay, while the failure after a success does not.
    for (const Case& c : {Case{false, {false, false}, {true, true}},
                          Case{true, {false, true, false}, {true, false, false}}}) {
        GameCoreRig rig(c.renderer);
        // Declared outside the loop because the renderer callback captures it by reference to pick
        // the result for the current frame.
        std::size_t frame = 0;
        rig.renderer = [&](const VortaneWorldFrame& f) {
            EXPECT_FALSE(f.wallVertices->empty());
            EXPECT_EQ(f.uniforms[40], 60.0f);
            return c.results[frame];
        };
        for (frame = 0; frame < c.results.size(); ++frame) {
            rig.core->renderFrame();
            EXPECT_EQ(!rig.core->metalWorldRenderedThisFrame, c.overlayDrawsWorld[frame]) << frame;
        }
        EXPECT_EQ(rig.core->worldRendererPresent(), c.renderer);
    }
}

}  // namespace
}  // namespace tarvello::testing
