#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Tarvello/Game/VortaneRayLighting.h"
#include "Tarvello/Game/VortaneTrackCache.h"

namespace tarvello::testing {
namespace {

using namespace std::chrono_literals;

// A horizontal panel at height y over x0...x1, z -5...5; `normal` is the panel's outward one.
VortaneWallPanel flatPanel(double x0, double x1, double y, VortaneVector normal) {
    VortaneWallPanel p;
    p.corners = {{x0, y, -5}, {x1, y, -5}, {x1, y, 5}, {x0, y, 5}};
    p.center = {(x0 + x1) / 2, y, 0};
    p.normal = normal;
    return p;
}

// Two floor panels lit from a lamp above the middle; the right one has a roof between it and the lamp.
struct ShadowScene {
    VortaneTrackCache cache;
    std::unique_ptr<VortaneRayLighting> lighting;
    double clock = 10;

    explicit ShadowScene(std::int64_t drones = 0) {
        cache.wallQuads = {flatPanel(-15, -5, 0, {0, -1, 0}), flatPanel(5, 15, 0, {0, -1, 0}),
                           flatPanel(4, 16, 1.5, {0, 1, 0})};
        lighting = cache.makeRayLighting(drones);
    }
    bool waitReady() {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!lighting->isBootstrapComplete()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // One pass started and taken in; false when it did not start or did not end in time.
    bool pass(const std::vector<VortaneRayLighting::Float4>& lights = {},
              const std::vector<VortaneRayLighting::Float3>& bodies = {}) {
        clock += 0.05;
        if (!lighting->dispatch(true, lights, bodies, {}, {0, 4, 0}, {0, -1, 0}, {0, 40, 0}, 0, clock)) return false;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (lighting->inFlight()) {
            lighting->collectCompletedResults();
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    float meanLight(int panel) const {
        float sum = 0;
        for (int k = 0; k < 4; ++k) sum += lighting->latestFactors[static_cast<std::size_t>(panel * 4 + k)][0];
        return sum / 4;
    }
};

TEST(VortaneRayLighting, APanelShadowedFromTheLampReadsDarker) {
    ShadowScene scene;
    ASSERT_NE(scene.lighting, nullptr);
    ASSERT_TRUE(scene.waitReady());
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(scene.pass());
    const float open = scene.meanLight(0);
    const float shadowed = scene.meanLight(1);
    EXPECT_GT(open, 0.05f);
    EXPECT_LT(shadowed, open * 0.5f) << "open " << open << " shadowed " << shadowed;
    // The roof over it also closes in the right panel's ambient light.
    EXPECT_LT(scene.lighting->latestFactors[4][1], scene.lighting->latestFactors[0][1]);
}

TEST(VortaneRayLighting, MovingBodiesShadowTheWallsLikeTheRoofDoes) {
    // 200 small faces of drones hovering over the open panel, as a roof of their own.
    std::vector<VortaneRayLighting::Float3> bodies;
    for (int i = 0; i < 10; ++i)
        for (int k = 0; k < 10; ++k) {
            const float x0 = -15.0f + i, z0 = -5.0f + k;
            for (const auto& v : {VortaneRayLighting::Float3{x0, 1.5f, z0}, {x0 + 1, 1.5f, z0}, {x0 + 1, 1.5f, z0 + 1},
                                  {x0, 1.5f, z0}, {x0 + 1, 1.5f, z0 + 1}, {x0, 1.5f, z0 + 1}})
                bodies.push_back(v);
        }
    ShadowScene scene(20);
    ASSERT_TRUE(scene.waitReady());
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(scene.pass());
    const float open = scene.meanLight(0);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(scene.pass({}, bodies));
    EXPECT_LT(scene.meanLight(0), open * 0.5f) << "open " << open << " under the bodies " << scene.meanLight(0);
}

TEST(VortaneRayLighting, AStillSceneSettlesAndAnyChangeLightsItAgain) {
    ShadowScene scene;
    ASSERT_TRUE(scene.waitReady());
    for (std::int64_t i = 0; i < VortaneRayLighting::passesToSettle; ++i) ASSERT_TRUE(scene.pass()) << i;
    const auto settled = scene.lighting->latestFactors;
    EXPECT_FALSE(scene.pass()) << "the factors have settled: no pass for the same inputs";
    EXPECT_EQ(scene.lighting->latestFactors, settled);
    // A light that comes on starts passes again, and so does the scene as it was before.
    const std::vector<VortaneRayLighting::Float4> flare{{-10, 2, 0, 4}};
    EXPECT_TRUE(scene.pass(flare));
    EXPECT_GT(scene.meanLight(0), settled[0][0]);
    EXPECT_TRUE(scene.pass());
}

TEST(VortaneRayLighting, FactorsStayInRangeWhateverTheLights) {
    ShadowScene scene;
    ASSERT_TRUE(scene.waitReady());
    std::vector<VortaneRayLighting::Float4> lights(20, {0, 0.5f, 0, 1e6f});
    lights[3] = {std::nanf(""), 0, 0, 1};
    lights[4] = {1, 1, 1, -50};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(scene.pass(lights));
    for (const auto& f : scene.lighting->latestFactors) {
        EXPECT_GE(f[0], 0.0f);
        EXPECT_LE(f[0], 1.0f);
        EXPECT_GE(f[1], 0.0f);
        EXPECT_LE(f[1], 1.0f);
    }
    // The dynamic slots were empty: they keep their first value.
    EXPECT_EQ(scene.lighting->latestFactors.back(), VortaneRayLighting::initialFactor);
}

TEST(VortaneRayLighting, ThreeFailuresInARowSwitchItOffForTheSession) {
    ShadowScene scene;
    ASSERT_TRUE(scene.waitReady());
    int pass = 0;
    // Errors in passes 1 and 2, success in 3, errors in 4, 5, 6.
    scene.lighting->passHook = [&pass] {
        ++pass;
        if (pass != 3) throw std::runtime_error("injected");
    };
    std::vector<std::string> logged;
    scene.lighting->failureLog = [&](const std::string& m) { logged.push_back(m); };
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(scene.pass()) << i;
        EXPECT_FALSE(scene.lighting->sessionDisabled) << i;
    }
    ASSERT_TRUE(scene.pass());
    EXPECT_TRUE(scene.lighting->sessionDisabled);
    EXPECT_EQ(logged.size(), 5u);
    EXPECT_FALSE(scene.pass()) << "nothing is started once switched off";
}

TEST(VortaneRayLighting, PassesArePacedAndOneIsInFlightAtATime) {
    ShadowScene scene;
    ASSERT_TRUE(scene.waitReady());
    std::atomic<bool> release{false};
    scene.lighting->passHook = [&release] {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!release && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    };
    EXPECT_TRUE(scene.lighting->dispatch(true, {}, {}, {}, {}, {0, 0, 1}, {}, 0, 20.0));
    EXPECT_FALSE(scene.lighting->dispatch(true, {}, {}, {}, {}, {0, 0, 1}, {}, 0, 21.0)) << "one in flight";
    release = true;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (scene.lighting->inFlight() && std::chrono::steady_clock::now() < end) {
        scene.lighting->collectCompletedResults();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(scene.lighting->dispatch(true, {}, {}, {}, {}, {0, 0, 1}, {}, 0, 20.010)) << "10 ms later";
    EXPECT_TRUE(scene.lighting->dispatch(true, {}, {}, {}, {}, {0, 0, 1}, {}, 0, 20.017));
}

TEST(VortaneRayLighting, InconsistentInputsMakeNoLighting) {
    using L = VortaneRayLighting;
    const std::vector<L::Float3> tri{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<L::Sample> four(4, L::placeholder());
    EXPECT_NE(L::create(tri, four, 4, 0, 0), nullptr);
    EXPECT_EQ(L::create({}, four, 4, 0, 0), nullptr);
    EXPECT_EQ(L::create({{0, 0, 0}, {1, 0, 0}}, four, 4, 0, 0), nullptr);
    EXPECT_EQ(L::create(tri, {}, 4, 0, 0), nullptr);
    EXPECT_EQ(L::create(tri, std::vector<L::Sample>(3, L::placeholder()), 4, 0, 0), nullptr);
    EXPECT_EQ(L::create(tri, four, 0, 0, 0), nullptr);
    EXPECT_EQ(L::create(tri, four, 4, -1, 0), nullptr);
    EXPECT_EQ(L::create(tri, four, 4, 0, -1), nullptr);
    EXPECT_EQ(L::create({{0, 0, 0}, {1, 0, 0}, {0, std::numeric_limits<float>::infinity(), 0}}, four, 4, 0, 0), nullptr);
}

}  // namespace
}  // namespace tarvello::testing
