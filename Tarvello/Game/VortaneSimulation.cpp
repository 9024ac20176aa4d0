/*
 * Turns irregular frame times into fixed steps of 1/240 s and sets the order of work inside one
 * step. A caller gets a value from create, which checks the track and places the reactor, exit and
 * entities, and then feeds step, which banks the time and calls advanceFixedStep. That method ages
 * the timers, runs effects and ghost recording, and, while the run is live, goes from input
 * through flight commands and physics to weapons, enemies, contacts and bolts. The passes share
 * their results through the members, so their order matters.
 */
#include "Tarvello/Game/VortaneSimulation.h"

#include <algorithm>
#include <cmath>

namespace tarvello {
namespace {

// Lowers a timer or fading value without letting it pass below zero, so later tests such as
// cooldown <= 0 stay simple.
double decayed(double value, double amount) {
    const double v = value - amount;
    return v > 0 ? v : 0;  // NaN becomes 0 as well
}

}  // namespace

std::optional<VortaneSimulation> VortaneSimulation::create(std::shared_ptr<const VortaneTrack::Snapshot> track,
                                                           const VortaneBalance& balance) {
    if (!track || track->tunnels.empty() || track->rings.empty() || track->startLineRingIndex < 0)
        return std::nullopt;
    std::shared_ptr<VortanePhysicsWorld> world = VortanePhysicsWorld::create(*track);
    if (!world) return std::nullopt;

    VortaneSimulation s;
    s.balance = balance;
    s.trackSnapshot = std::move(track);
    s.physicsWorld = std::move(world);
    const auto& tunnels = s.trackSnapshot->tunnels;
    // Picks the 23rd tunnel, or the last one on a shorter track: 40 tunnels give index 22, 10 give
    // index 9. The check for empty tunnels above keeps the subtraction from wrapping around.
    const std::size_t k = std::min<std::size_t>(tunnels.size(), 23) - 1;
    s.reactorPosition = (tunnels[k].startRing.center + tunnels[k].endRing.center) * 0.5;
    const auto& rings = s.trackSnapshot->rings;
    const std::size_t exitRing =
        std::min(static_cast<std::size_t>(s.trackSnapshot->startLineRingIndex), rings.size() - 1);
    s.exitPosition = rings[exitRing].center;
    s.reactorHealth = balance.reactorHealth;
    // Placements are relative to the authored route nodes; a layout given as rings alone has none.
    if (s.trackSnapshot->nodes.size() >= 2) {
        s.enemies = makeInitialEnemies(balance, *s.trackSnapshot);
        s.driftBodies = makeInitialDriftBodies(*s.trackSnapshot);
    }
    s.physicsWorld->resetPlayer({}, VortaneQuaternion::identity(), {}, {});
    // Read after the reset, so whatever the reset did to the serial is already included and does
    // not look like use by another copy.
    s.physicsSerial = s.physicsWorld->mutationSerial;
    return s;
}

std::int64_t VortaneSimulation::aliveEnemyCount() const {
    return std::count_if(enemies.begin(), enemies.end(), [](const VortaneEnemy& e) { return e.health > 0; });
}

// Computes the pose from elapsed alone, so equal times give equal poses: 0.46 rad/s about y,
// combined with 0.61 of that rate about x. The halves are the half angles a quaternion needs.
VortaneQuaternion VortaneSimulation::reactorOrientation() const {
    const double a = 0.46 * elapsed;
    const VortaneQuaternion qy{0, std::sin(a / 2), 0, std::cos(a / 2)};
    const VortaneQuaternion qx{std::sin(0.61 * a / 2), 0, 0, std::cos(0.61 * a / 2)};
    return VortaneQuaternion::product(qy, qx).normalized();
}

VortaneVector VortaneSimulation::presentationPosition() const {
    // Share of the next step already banked: 1/480 s gives 0.5, halfway between the last two
    // positions. The clamp matters when step stops at its cap and leaves more than one step in the
    // accumulator.
    double alpha = accumulator / fixedStep;
    alpha = std::isnan(alpha) ? 0.0 : std::clamp(alpha, 0.0, 1.0);
    return previousPresentationPosition + (position - previousPresentationPosition) * alpha;
}

void VortaneSimulation::applyMouseSteering(double dx, double dy) {
    if (!isLive()) return;
    // A NaN drag is no drag.
    if (std::isfinite(dy)) intent.mousePitchRaw = std::clamp(intent.mousePitchRaw - 0.0175 * dy, -1.0, 1.0);
    if (std::isfinite(dx)) intent.mouseYawRaw = std::clamp(intent.mouseYawRaw + 0.0185 * dx, -1.0, 1.0);
}

const std::array<VortaneVector, 6>& VortaneSimulation::reactorVertices() {
    static const std::array<VortaneVector, 6> v = {
        {{2.2, 0, 0}, {-2.2, 0, 0}, {0, 2.2, 0}, {0, -2.2, 0}, {0, 0, 2.2}, {0, 0, -2.2}}};
    return v;
}

const std::array<std::array<int, 3>, 8>& VortaneSimulation::reactorFaces() {
    // Each face is wound counterclockwise seen from outside, so cross(b - a, c - a) points
    // outward. resolveReactorContact relies on this for its fallback normal.
    static const std::array<std::array<int, 3>, 8> f = {
        {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}}};
    return f;
}

const std::array<std::array<int, 2>, 12>& VortaneSimulation::reactorEdges() {
    static const std::array<std::array<int, 2>, 12> e = {
        {{0, 2}, {2, 4}, {0, 4}, {1, 2}, {1, 4}, {1, 3}, {3, 4}, {0, 3}, {0, 5}, {2, 5}, {1, 5}, {3, 5}}};
    return e;
}

void VortaneSimulation::step(const VortaneInput& input, double dt) {
    if (!std::isfinite(dt) || !(dt > 0)) return;
    accumulator += dt;
    // A 1/60 s frame runs 4 steps. A 0.5 s frame owes 120, runs 72 and leaves 48 for later calls.
    // The small tolerance stops rounding from delaying a step that is due.
    for (int n = 0; n < maximumStepsPerCall && accumulator + 1e-12 >= fixedStep; ++n) {
        advanceFixedStep(input, fixedStep);
        accumulator -= fixedStep;
    }
}

void VortaneSimulation::advanceFixedStep(const VortaneInput& input, double dt) {
    previousPresentationPosition = position;
    previousPresentationOrientation = orientation;

    elapsed += dt;
    wallImpact = decayed(wallImpact, 4 * dt);
    muzzleFlash = decayed(muzzleFlash, 13.5 * dt);
    damageInvulnerability = decayed(damageInvulnerability, dt);
    wallDamageCooldown = decayed(wallDamageCooldown, dt);
    hapticCooldown = decayed(hapticCooldown, dt);
    playerFireCooldown = decayed(playerFireCooldown, dt);

    cosmeticAccumulator += dt;
    if (cosmeticAccumulator + 1e-12 >= cosmeticPeriod) {
        const double dtc = cosmeticAccumulator;
        // Cleared rather than reduced by the period, because the pass has just been given the
        // whole accumulated time.
        cosmeticAccumulator = 0;
        if (dtc > 0) runCosmeticPass(dtc);
    }

    if (raceStarted) {
        raceTime += dt;
        if (isLive()) {
            ghostSampleClock += dt;
            if (ghostSampleClock + 1e-9 >= ghostSampleInterval) {
                ghostSampleClock -= ghostSampleInterval;
                ghostTrace.push_back({raceTime, position, {orientation.x, orientation.y, orientation.z, orientation.w}});
            }
        }
    }
    // After the end of a run the timers and cosmetic pass above go on, while input, physics and
    // combat below stand still.
    if (!isLive()) return;

    selectedWeapon = input.weapon;
    intent.update(input, dt);
    drifting = input.drift;
    if (drifting)
        stabilizationAuthority = 0;
    else
        stabilizationAuthority += (1 - std::exp(-dt / 0.22)) * (1 - stabilizationAuthority);

    updateBoost(input.boost, dt, intent.forward);
    // commandAngularVelocity writes into the members. Its result is taken out as the command and
    // the old rotation is put back, so the physics step starts from the real state.
    const VortaneQuaternion heldOrientation = orientation;
    const VortaneVector heldAngularVelocity = angularVelocity;
    commandAngularVelocity(dt);
    const VortaneVector command = angularVelocity;
    orientation = heldOrientation;
    angularVelocity = heldAngularVelocity;
    const VortaneVector before = position;
    stepPlayerPhysics(dt, command);
    // Copied before contacts and bolts run, so the closing reconcile receives the values as they
    // were straight after physics.
    const VortaneVector savedPosition = position;
    const VortaneVector savedVelocity = velocity;

    updateRaceProgress(before, position);
    emitDamageSmoke(dt);
    firePlayerWeapon(input);
    updateDriftBodies(dt);
    updateEnemies(dt);
    resolveEnemyContacts();
    resolveDriftBodyContacts();
    updateBolts(dt);
    checkEscape();
    reconcilePhysicsBody(savedPosition, savedVelocity);
}

}  // namespace tarvello
