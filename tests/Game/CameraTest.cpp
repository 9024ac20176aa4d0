/*
 * Drives the camera against a simulation that is never stepped: the tests set pose, velocity and
 * elapsed time by hand, call update and check the eye, the look and the lens. The first update
 * places the camera whatever its time step; later ones ease toward the craft. With 0 as the motion
 * argument the camera adds no sway or look of its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Game/TrackFixtures.h"
#include "Tarvello/Game/VortaneCamera.h"
#include "Tarvello/Game/VortaneSimulation.h"

namespace tarvello::testing {
namespace {

// The track is built once and shared. Current and previous position are set together, so blending
// between fixed steps gives the same point for any accumulator value.
VortaneSimulation corridorSimulation() {
    static const auto track = std::make_shared<const VortaneTrack::Snapshot>(straightTunnel(40, 8, 6, 5));
    auto sim = VortaneSimulation::create(track);
    EXPECT_TRUE(sim);
    sim->position = sim->previousPresentationPosition = {0, 0, 80};
    return std::move(*sim);
}

// Game time must advance along with the frame step, because acceleration is judged over the game
// time passed. The default 600 frames make 10 s, enough for the eased values to come to rest.
void settle(VortaneCamera& camera, VortaneSimulation& sim, double motion, int frames = 600) {
    for (int i = 0; i < frames; ++i) {
        sim.elapsed += 1.0 / 60;
        camera.update(sim, 1.0 / 60, motion);
    }
}

TEST(VortaneCameraTest, FirstUpdateAndIgnoredFrames) {
    VortaneSimulation sim = corridorSimulation();
    sim.previousPresentationPosition = {0, 0, 79};
    // Half a step left over puts the craft halfway between 79 and 80, at 79.5; the eye offset of
    // 0.27 in y and 0.87 in z is added to that.
    sim.accumulator = VortaneSimulation::fixedStep / 2;
    VortaneCamera camera;
    camera.focalFactor = 0.3;
    camera.update(sim, std::numeric_limits<double>::quiet_NaN(), 1);
    EXPECT_TRUE(camera.initialized);
    EXPECT_EQ(camera.position, (VortaneVector{0, 0.27, 79.5 + 0.87}));
    EXPECT_EQ(camera.focalFactor, 0.8);
    EXPECT_EQ(camera.cameraSpacePoint(camera.position), VortaneVector{});
    EXPECT_NEAR(camera.cameraSpacePoint(camera.position + VortaneVector{0, 0, 5}).z, 5, 1e-12);

    // Speed and time change first, so that a frame which was not ignored would show in the
    // comparison.
    sim.velocity = {0, 30, 30};
    sim.elapsed = 0.1;
    const VortaneCamera before = camera;
    for (const double dt : {0.0, -0.01, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()}) {
        camera.update(sim, dt, 1);
        EXPECT_EQ(camera, before) << dt;
    }
}

TEST(VortaneCameraTest, CalmCameraFollowsExactly) {
    VortaneSimulation sim = corridorSimulation();
    VortaneCamera camera;
    camera.update(sim, 1.0 / 60, 0);
    sim.orientation = VortaneQuaternion::fromAxisAngle({0, 1, 0}, 0.3);
    sim.previousPresentationOrientation = sim.orientation;
    sim.velocity = {0, 0, 60};
    sim.angularVelocity = {1, 1, 0};
    for (int i = 0; i < 120; ++i) {
        sim.velocity.x += 3;  // steady acceleration: no sway without motion
        sim.elapsed += 1.0 / 60;
        camera.update(sim, 1.0 / 60, 0);
        EXPECT_EQ(camera.offset, VortaneVector{});
        EXPECT_EQ(camera.orientation, camera.laggedOrientation);
    }
    EXPECT_NEAR(camera.orientation.y, sim.orientation.y, 1e-12);
    // The speed has passed 360 by now, yet without motion the lens stays at 0.8.
    EXPECT_NEAR(camera.focalFactor, 0.8, 1e-9);
}

TEST(VortaneCameraTest, SwayLookAndLens) {
    VortaneSimulation sim = corridorSimulation();
    VortaneCamera camera;
    camera.update(sim, 1.0 / 60, 1);
    // A velocity jump over more than 0.25 s of game time is no acceleration.
    camera.offset = {0.1, 0, 0};
    sim.velocity = {0, 0, 50};
    // The offset seeded with 0.1 may only decay here, so it must end between 0 and 0.1.
    sim.elapsed += 0.5;
    camera.update(sim, 1.0 / 60, 1);
    EXPECT_GT(camera.offset.x, 0);
    EXPECT_LT(camera.offset.x, 0.1);

    // Turning hard at speed: the look offsets stay inside their bounds; the tether holds.
    sim.angularVelocity = {4, -4, 0};
    sim.orientation = VortaneQuaternion::fromAxisAngle({0, 0, 1}, 0.3);
    sim.previousPresentationOrientation = sim.orientation;
    sim.velocity = {30, 0, 60};
    settle(camera, sim, 1);
    EXPECT_LE(std::abs(camera.curveLook.x), 0.044);
    EXPECT_LE(std::abs(camera.curveLook.y), 0.044);
    EXPECT_LE(std::abs(camera.curveLook.z), 0.035);
    EXPECT_GT(std::abs(camera.curveLook.z), 0.001);
    const VortaneVector eye = sim.position + rotate(VortaneCamera::eyeOffset, sim.orientation);
    EXPECT_LE(length(camera.position - eye), 0.34 + 1e-9);
    EXPECT_FALSE(camera.orientation == camera.laggedOrientation);

    // Slow: the curve look decays away.
    sim.velocity = {0, 0, 5};
    settle(camera, sim, 1);
    EXPECT_LT(length(camera.curveLook), 1e-6);

    // At the boost target speed, boosting.
    sim.velocity = {0, 0, 93.05555555555556};
    sim.boostActive = true;
    settle(camera, sim, 1);
    EXPECT_NEAR(camera.focalFactor, 0.565, 1e-9);

    // q and -q are the same rotation, but their plain average is zero and has no direction, so the
    // signs must be matched before blending. Two zero quaternions fall back to the identity.
    EXPECT_EQ(VortaneCamera::blendOrientation({0, 0, 0, 1}, {0, 0, 0, -1}, 0.5), VortaneQuaternion::identity());
    EXPECT_EQ(VortaneCamera::blendOrientation({0, 0, 0, 0}, {0, 0, 0, 0}, 0.5), VortaneQuaternion::identity());
}

}  // namespace
}  // namespace tarvello::testing
