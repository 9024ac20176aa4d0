#pragma once

#include <memory>

#include "Game/TrackFixtures.h"
#include "Tarvello/Game/VortaneSimulation.h"

namespace tarvello::testing {

// A box tunnel along +z, 312 m long, walls at x = +-6 and y = +-5.
inline std::shared_ptr<const VortaneTrack::Snapshot> simulationCorridor() {
    static const auto track = std::make_shared<const VortaneTrack::Snapshot>(straightTunnel(40, 8, 6, 5));
    return track;
}

// The built-in layout, built here so that no other test's installed track can change it.
inline std::shared_ptr<const VortaneTrack::Snapshot> builtInTrack() {
    static const auto track = std::make_shared<const VortaneTrack::Snapshot>(VortaneTrack::assemble(
        VortaneTrack::builtInNodes(), VortaneTrack::makeRings(VortaneTrack::builtInNodes(), 12),
        VortaneTrack::builtInLayoutName, 0, 12));
    return track;
}

inline VortaneSimulation makeSimulation(std::shared_ptr<const VortaneTrack::Snapshot> track = simulationCorridor()) {
    auto sim = VortaneSimulation::create(std::move(track));
    if (!sim) throw std::runtime_error("no simulation");
    return std::move(*sim);
}

// Puts the craft somewhere, in the state and in the physics world alike.
inline void placeCraft(VortaneSimulation& sim, const VortaneVector& position, const VortaneVector& velocity = {},
                       const VortaneQuaternion& orientation = VortaneQuaternion::identity()) {
    sim.position = sim.previousPresentationPosition = position;
    sim.velocity = velocity;
    sim.orientation = sim.previousPresentationOrientation = orientation;
    sim.angularVelocity = {};
    sim.physicsWorld->resetPlayer(position, orientation, velocity, {});
    sim.physicsSerial = sim.physicsWorld->mutationSerial;
}

}  // namespace tarvello::testing
