// The racing game's heavy set-up and its physics step. The snapshot build and the
// world creation run on the longest bundled circuit; the step of the game's world
// runs beside a bare engine world of the same mesh, hulls and mass, stepped the same
// way, so the bridge's own cost (drive, clamps, contact capture) shows as the gap.
#include <benchmark/benchmark.h>

#include <btBulletDynamicsCommon.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "Tarvello/Game/VortanePhysicsWorld.h"
#include "Tarvello/Game/VortanePlayerHull.h"
#include "Tarvello/Game/Tracks/VortaneRacetrackLibrary.h"

namespace {

using namespace tarvello;

const VortaneRacetrackLibrary::LoadedTrack& longestTrack() {
    static const VortaneRacetrackLibrary::LoadedTrack track = [] {
        VortaneRacetrackLibrary::LoadedTrack best;
        for (const std::string& name : VortaneRacetrackLibrary::trackNames())
            if (auto t = VortaneRacetrackLibrary::loadTrack(name); t && t->length > best.length) best = *t;
        if (best.nodes.empty()) std::abort();
        return best;
    }();
    return track;
}

const VortaneTrack::Snapshot& longestSnapshot() {
    static const VortaneTrack::Snapshot s = VortaneTrack::assemble(
        longestTrack().nodes, VortaneTrack::makeRings(longestTrack().nodes, 3), longestTrack().layoutName, 1, 3);
    return s;
}

void BM_SnapshotBuild(benchmark::State& state) {
    const auto& nodes = longestTrack().nodes;
    for (auto _ : state) {
        auto s = VortaneTrack::assemble(nodes, VortaneTrack::makeRings(nodes, 3), "BENCH", 1, 3);
        benchmark::DoNotOptimize(s.wallPanels.data());
    }
    state.counters["panels"] = static_cast<double>(longestSnapshot().wallPanels.size());
}
BENCHMARK(BM_SnapshotBuild)->Unit(benchmark::kMillisecond);

// Each creation after the first finds the mesh in the cache (a restart on one track).
void BM_WorldCreation(benchmark::State& state) {
    auto keep = VortanePhysicsWorld::create(longestSnapshot());
    for (auto _ : state) {
        auto world = VortanePhysicsWorld::create(longestSnapshot());
        benchmark::DoNotOptimize(world.get());
    }
}
BENCHMARK(BM_WorldCreation)->Unit(benchmark::kMicrosecond);

void BM_GameWorldStep(benchmark::State& state) {
    auto world = VortanePhysicsWorld::create(longestSnapshot());
    const auto& ring = longestSnapshot().rings[20];
    vortane_physics_reset(world->handle(), ring.center.x, ring.center.y, ring.center.z, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0);
    for (auto _ : state) {
        auto r = world->step(1, 1.0 / 240, {0, 0, 0}, {0, 0, 0});
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_GameWorldStep)->Unit(benchmark::kMicrosecond);

// The same shapes in an engine world of the engine's defaults, stepped once per call.
void BM_BareEngineStep(benchmark::State& state) {
    const auto tris = VortanePhysicsWorld::triangles(longestSnapshot());
    btTriangleMesh mesh(true, false);
    for (std::size_t i = 0; i + 8 < tris.size(); i += 9)
        mesh.addTriangle(btVector3(float(tris[i]), float(tris[i + 1]), float(tris[i + 2])),
                         btVector3(float(tris[i + 3]), float(tris[i + 4]), float(tris[i + 5])),
                         btVector3(float(tris[i + 6]), float(tris[i + 7]), float(tris[i + 8])), false);
    btBvhTriangleMeshShape trackShape(&mesh, true);
    const auto& hull = VortanePlayerHull::physicsDescription();
    std::vector<std::unique_ptr<btConvexHullShape>> hulls;
    btCompoundShape compound;
    for (std::size_t p = 0; p < hull.starts.size(); ++p) {
        std::vector<float> pts;
        for (std::uint32_t k = 0; k < hull.counts[p]; ++k)
            for (int c = 0; c < 3; ++c) pts.push_back(float(hull.points[(hull.starts[p] + k) * 3 + c]));
        hulls.push_back(std::make_unique<btConvexHullShape>(pts.data(), int(hull.counts[p]), int(3 * sizeof(float))));
        hulls.back()->setMargin(0.015f);
        compound.addChildShape(btTransform::getIdentity(), hulls.back().get());
    }
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    btVector3 inertia;
    compound.calculateLocalInertia(940, inertia);
    btRigidBody ship(btRigidBody::btRigidBodyConstructionInfo(940, nullptr, &compound, inertia * 2));
    const auto& ring = longestSnapshot().rings[20];
    ship.setWorldTransform(btTransform(btQuaternion::getIdentity(),
                                       btVector3(float(ring.center.x), float(ring.center.y), float(ring.center.z))));
    btRigidBody track(btRigidBody::btRigidBodyConstructionInfo(0, nullptr, &trackShape));
    world.addRigidBody(&ship);
    world.addRigidBody(&track);
    ship.setGravity(btVector3(0, 0, 0));
    for (auto _ : state) {
        ship.activate(true);
        ship.applyCentralForce(btVector3(0, 0, 0));
        world.stepSimulation(1.0f / 240, 0, 1.0f / 240);
        benchmark::DoNotOptimize(ship.getWorldTransform());
    }
    world.removeRigidBody(&track);
    world.removeRigidBody(&ship);
}
BENCHMARK(BM_BareEngineStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
