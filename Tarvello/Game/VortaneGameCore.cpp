/*
 * Runs the game from host events: key and mouse handlers record held keys and steering, and each
 * tick turns them into one input, steps the simulation, then updates the camera, lap aids and
 * lighting. A tick first settles which situation holds (leaving, paused, unfocused, resuming, too
 * long a gap, or playing) and then whether to draw at all. A frame signature and a count of
 * lighting results let it skip a picture equal to the one on screen. Situations that stop play
 * also drop leftover simulation time, so the game does not jump ahead when play resumes.
 */
#include "Tarvello/Game/VortaneGameCore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/PlainNumbers.h"

namespace tarvello {

namespace {

bool gameCoreLetterHeld(const std::set<char32_t>& letters, char32_t c) { return letters.count(c) > 0; }

// Opposite keys held together cancel out to 0.
double gameCoreAxis(bool positive, bool negative) { return (positive ? 1.0 : 0.0) - (negative ? 1.0 : 0.0); }

}  // namespace

// Tries the given track first; a null track, or one that create refuses, leads to the built-in
// track. That fallback also installs the built-in track globally, so later calls of
// VortaneTrack::current() see it too.
VortaneSimulation VortaneGameCore::newSimulation(std::shared_ptr<const VortaneTrack::Snapshot> track,
                                                 const VortaneBalance& balance) {
    if (track)
        if (auto made = VortaneSimulation::create(track, balance)) return std::move(*made);
    // A track the simulation cannot fly: the built-in one always can.
    VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true);
    return std::move(*VortaneSimulation::create(VortaneTrack::current(), balance));
}

// Resets every control to its default. The weapon is a lasting choice rather than a held key, so
// callers that merely interrupt play keep it, while leaving the game drops it.
void VortaneGameCore::clearInput(VortaneInput& input, bool keepWeapon) {
    const VortaneWeapon weapon = input.weapon;
    input = VortaneInput{};
    if (keepWeapon) input.weapon = weapon;
}

VortaneGameCore::VortaneGameCore(std::function<void()> onExit, VortaneGameHost host)
    : onExit_(std::move(onExit)), host_(std::move(host)) {
    // A view made on the built-in track starts on a library track when the host has one.
    const auto current = VortaneTrack::current();
    // Must come before the simulation is made, which reads whichever track is current at that
    // moment.
    if (current && current->layoutName == VortaneTrack::builtInLayoutName && host_.pickLibraryTrack)
        host_.pickLibraryTrack();
    simulation = newSimulation(VortaneTrack::current(), VortaneBalance::standard());
    // Sized by the number of enemies, so the simulation has to exist first.
    if (host_.rayLighting)
        rayLighting = trackDerivedCache()->makeRayLighting(static_cast<std::int64_t>(simulation.enemies.size()));
    updateAccessibilityStatus(false);
}

VortaneGameCore::~VortaneGameCore() = default;

// Seconds from the host's clock, or from the steady clock without one. The starting point is
// arbitrary, so only differences between two readings mean anything.
double VortaneGameCore::uptime() const {
    if (host_.uptime) return host_.uptime();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double VortaneGameCore::smoothTransition() const {
    const double t = std::clamp(transitionProgress, 0.0, 1.0);
    // Eases in and out with zero slope at both ends: t = 0.25 gives 0.0625 x 2.5 = 0.156, and t =
    // 0.5 stays 0.5.
    return t * t * (3 - 2 * t);
}

void VortaneGameCore::clearHeld() {
    keysDown.clear();
    letterKeysDown.clear();
}

void VortaneGameCore::stopGameLoop() {
    // Without a last timestamp, the next tick of a game still running draws once and measures no
    // interval, so the stopped time is not counted as a frame.
    lastTimestamp.reset();
    clearHeld();
    clearInput(input, false);
    throttle.targetSpeed.reset();
    dragAnchor.reset();
}

// Only marks the exit; advanceTransition runs the progress down from wherever it stands and
// finishes the job. Repeated calls do nothing.
void VortaneGameCore::beginExit() {
    if (isExiting || didCompleteExit) return;
    isExiting = true;
    clearHeld();
    clearInput(input, false);
    dragAnchor.reset();
}

void VortaneGameCore::setAccessibilityPaused(bool paused) {
    if (paused == accessibilityPaused) return;
    accessibilityPaused = paused;
    pausedFrameDirty = true;
    clearHeld();
    throttle.targetSpeed.reset();
    clearInput(input, true);
    // Drops time not yet simulated, so that play does not continue with a burst of owed steps.
    simulation.accumulator = 0;
    simulation.cosmeticAccumulator = 0;
    updateAccessibilityStatus(true);
    renderFrame();
}

void VortaneGameCore::restartRun(bool keepRecords, bool releaseControls) {
    // Built in full before the old simulation is replaced, since it takes its track, balance and
    // possibly its records from there.
    VortaneSimulation fresh = newSimulation(simulation.trackSnapshot, simulation.balance);
    if (keepRecords) {
        fresh.bestRaceTime = simulation.bestRaceTime;
        fresh.bestLapSectorTimes = simulation.bestLapSectorTimes;
    }
    simulation = std::move(fresh);
    camera = VortaneCamera{};
    throttle.targetSpeed.reset();
    // Without release, keys still held keep steering the new run.
    if (!releaseControls) return;
    clearInput(input, true);
    clearHeld();
}

void VortaneGameCore::restartFromAccessibility() {
    // Best times carry over only from a run still in progress, not after game over or an escape.
    restartRun(!(simulation.gameOver || simulation.escaped), true);
    // Returns at once when the game was not paused, so the status update and the drawing below are
    // still needed.
    setAccessibilityPaused(false);
    updateAccessibilityStatus(true);
    renderFrame();
}

// Moves the progress toward 1 on entry and toward 0 on exit; a frame of half entrySeconds adds
// 0.5. With reduced motion it jumps straight to the end. Only an exit that has reached its end
// goes past the returns.
void VortaneGameCore::advanceTransition(double dt) {
    if (reduceMotion()) {
        transitionProgress = isExiting ? 0 : 1;
        if (!isExiting) return;
    } else {
        transitionProgress += isExiting ? -dt / exitSeconds : dt / entrySeconds;
        transitionProgress = std::clamp(transitionProgress, 0.0, 1.0);
        if (!isExiting || transitionProgress > 1e-4) return;
    }
    if (didCompleteExit) return;
    // Set before the callback runs, so that it is started at most once even if it leads back here.
    didCompleteExit = true;
    stopGameLoop();
    // A copy, so that a posted call does not depend on the member still being there when it runs.
    auto exit = onExit_;
    if (!exit) return;
    if (host_.postToMainQueue) host_.postToMainQueue(exit);
    else exit();
}

// Ends a running demo and hands control back with a clean input. Handlers call it before applying
// their own event, as clearing afterwards would wipe that event out. The flag stays set until the
// next autopilotInput reads it.
void VortaneGameCore::notePlayerInput() {
    playerActedThisFrame = true;
    if (!demoActive) return;
    demoActive = false;
    demoFlight.reset();
    clearInput(input, true);
    throttle.targetSpeed.reset();
    simulation.autopilotEngaged = false;
}

void VortaneGameCore::useEngineDemoPilot() {
    // The callback holds a pointer to this object, so it must not outlive it. The flight is made
    // on first use, so resetting demoFlight is enough to start the next demo afresh.
    demoPilot = [this](const VortaneSimulation& flown, double dt) -> std::optional<VortaneInput> {
        if (!demoFlight) demoFlight = VortanePilot::demo();
        return demoFlight->update(flown, dt);
    };
}

// Returns the demo's input while the demo flies, and nothing when the player's own input should
// count. Starting and ending the demo both happen here, on the change of the gate's answer.
std::optional<VortaneInput> VortaneGameCore::autopilotInput(double dt) {
    const bool blocked = trackMenuVisible || flightHelpVisible || simulation.gameOver || simulation.escaped;
    // The gate stands first in the condition so that its update gets this frame's time even when
    // no pilot is set.
    const bool run = demoGate.update(playerActedThisFrame, blocked, dt) && bool(demoPilot);
    playerActedThisFrame = false;
    if (run) {
        if (!demoActive) {
            demoActive = true;
            demoFlight.reset();
            // A lap partly flown by the demo must not count as a record. Ending the demo below
            // does not lift this.
            simulation.currentLapExcludedFromRecords = true;
            simulation.autopilotEngaged = true;
        }
        return demoPilot(simulation, dt);
    }
    if (demoActive) {
        demoActive = false;
        demoFlight.reset();
        simulation.autopilotEngaged = false;
    }
    return std::nullopt;
}

// Speed along the nose, which is +z in the craft's frame; negative when drifting backward.
double VortaneGameCore::forwardSpeed() const { return dot(simulation.velocity, rotate({0, 0, 1}, simulation.orientation)); }

// Takes the time in seconds on the caller's clock. The branches below are ordered by priority:
// leaving the game outranks a pause, a pause outranks lost focus, and only the last branch steps
// the simulation.
void VortaneGameCore::tick(double t) {
    // A finished game draws nothing, should ticks come again.
    lastTickWasIdle = false;
    lastTickUnchanged = false;
    if (didCompleteExit) {
        lastTimestamp = t;
        lastTickWasIdle = true;
        return;
    }
    // The first tick has no earlier time to measure from, so it only draws and stores its own.
    if (!lastTimestamp) {
        renderFrame();
        lastTimestamp = t;
        return;
    }
    const double raw = t - *lastTimestamp;
    // A clock that runs backward or yields NaN counts as no time passed: 10.0 after 10.5 gives 0,
    // not -0.5. Infinity passes through and is caught as too long.
    const double dt = (raw < 0 || std::isnan(raw)) ? 0 : raw;
    const bool tooLong = dt > tooLongFrame || std::isinf(dt);
    // Looked up once and then kept, so the setting is not read on each frame.
    if (!perfLogging) perfLogging = migratedBool("VortanePerfLog", "FlightPerfLog");
    const double start = *perfLogging ? uptime() : 0;
    // Has to run before the branches, since it may complete the exit, which the first branch then
    // checks.
    advanceTransition(dt);

    enum class Next { render, skip, whenChanged };
    Next next = Next::render;
    bool steppedThisTick = false;
    // A paused picture is drawn once after a change, and on every tick while the entry transition
    // is still running.
    const auto pausedRule = [&] {
        if (pausedFrameDirty || transitionProgress < 1) {
            pausedFrameDirty = false;
            return Next::render;
        }
        return Next::skip;
    };
    if (didCompleteExit) {
        next = Next::skip;
    } else if (isExiting) {
        // Repeated on each tick because key events may still arrive during the exit. The frame is
        // still drawn, so the transition shows.
        clearHeld();
        clearInput(input, false);
    } else if (accessibilityPaused || flightHelpVisible) {
        simulation.accumulator = 0;
        simulation.cosmeticAccumulator = 0;
        next = pausedRule();
    } else {
        // A host that supplies neither callback counts as having a focused window.
        const bool window = !host_.hasWindow || host_.hasWindow();
        const bool focused = window && (!host_.isGameplayFocused || host_.isGameplayFocused());
        if (!focused) {
            clearHeld();
            throttle.targetSpeed.reset();
            clearInput(input, true);
            simulation.accumulator = 0;
            simulation.cosmeticAccumulator = 0;
            // Only the first unfocused tick asks for a new picture; the following ones can then be
            // skipped.
            if (!gameplaySuspendedForLifecycle) pausedFrameDirty = true;
            gameplaySuspendedForLifecycle = true;
            next = pausedRule();
        } else if (gameplaySuspendedForLifecycle) {
            // The first tick with focus back only resumes. It does not step, so the time since the
            // last tick is dropped and play starts with the next one.
            gameplaySuspendedForLifecycle = false;
            simulation.accumulator = 0;
            simulation.cosmeticAccumulator = 0;
            next = Next::whenChanged;
        } else if (tooLong) {
            // A long gap, such as a stall, is dropped rather than simulated.
            simulation.accumulator = 0;
            simulation.cosmeticAccumulator = 0;
            next = Next::whenChanged;
        } else {
            const bool drift = gameCoreLetterHeld(letterKeysDown, U'x');
            const bool w = gameCoreLetterHeld(letterKeysDown, U'w');
            const bool s = gameCoreLetterHeld(letterKeysDown, U's');
            input.drift = drift;
            // Any manual thrust or drift switches cruise off, so it does not take over again when
            // the key is released.
            if (w || s || drift) throttle.targetSpeed.reset();
            // Cruise thrust grows with the missing speed: with a target of 40 and a speed of 38 it
            // is 2 x 0.28 = 0.56, and it reaches full thrust at a gap of about 3.6. W and S
            // together give 0, as the target was just reset.
            if (w && !s) input.forward = 1;
            else if (s && !w) input.forward = -1;
            else if (!throttle.targetSpeed) input.forward = 0;
            else
                input.forward = std::clamp(
                    (std::min(simulation.balance.cruiseTargetSpeed, *throttle.targetSpeed) - forwardSpeed()) * 0.28,
                    -1.0, 1.0);
            const auto autopilot = autopilotInput(dt);
            // The demo's input replaces the player's as a whole; the two are not mixed.
            simulation.step(autopilot ? *autopilot : input, dt);
            steppedThisTick = true;
            updateAccessibilityStatus(true);
            const double motion = (comfortableCamera || reduceMotion()) ? 0 : 1;
            const VortaneSimulation& stepped = simulation;
            camera.update(stepped, dt, motion);
            updateLapCoach();
            updateGhostLap();
            // Compared as a serial, so several pulses within one step still give one haptic call.
            if (simulation.hapticPulseSerial != lastHapticPulseSerial) {
                lastHapticPulseSerial = simulation.hapticPulseSerial;
                ++hapticPulses;
                if (host_.haptic) host_.haptic(simulation.playerDamagePulse > 0.25);
            }
            next = Next::whenChanged;
        }
    }
    if (next == Next::render) {
        renderFrame();
        // Forgets the signature, so the next tick that compares pictures is sure to draw.
        drawnFrameSignature.reset();
    } else if (next == Next::whenChanged) {
        // A running game's picture equal to the one on screen is not drawn again, and its
        // light, once settled after the last change, is not traced again.
        const std::uint64_t signature = frameSignature();
        const bool changed = pausedFrameDirty || drawnFrameSignature != signature;
        if (changed) lightingPassesSinceChange = 0;
        // feedLighting runs only after a step and while passes are left, and only a pass it really
        // started is counted.
        if (steppedThisTick && lightingPassesSinceChange < lightingPassesAfterChange && feedLighting())
            ++lightingPassesSinceChange;
        // The last pass of a settling light is taken in even when no further one starts.
        if (rayLighting && rayLighting->inFlight()) rayLighting->collectCompletedResults();
        const std::uint64_t results = rayLighting ? rayLighting->resultsTaken : 0;
        // New light can change the picture while the scene stands still, so the count of results
        // is compared along with the signature.
        if (changed || results != drawnLightingResults) {
            renderFrame();
            drawnFrameSignature = signature;
            drawnLightingResults = results;
            pausedFrameDirty = false;
        } else {
            lastTickUnchanged = true;
        }
    }
    lastTickWasIdle = next == Next::skip;
    // Measured after drawing, so the time covers the whole tick. It gets the raw interval, not the
    // corrected one.
    if (*perfLogging) recordPerformance(raw, start);
    lastTimestamp = t;
}

// Lists triangles as three consecutive points, for whole faces of living drones and for the
// reactor while it stands. The list shrinks as faces break, unlike the fixed slots of
// lightingSurfaces.
std::vector<VortaneRayLighting::Float3> VortaneGameCore::lightingOccluderPoints() const {
    std::vector<VortaneRayLighting::Float3> points;
    const auto f3 = [](const VortaneVector& v) {
        return VortaneRayLighting::Float3{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    };
    const auto& hull = VortaneEnemyHull::vertices();
    const auto& faces = VortaneEnemyHull::faces();
    for (const auto& e : simulation.enemies) {
        // Written as a negation so that a NaN health also counts as dead.
        if (!(e.health > 0)) continue;
        const auto [pos, q] = presentedPose(e);
        for (std::size_t j = 0; j < faces.size(); ++j) {
            if (e.brokenFaceMask & (1u << j)) continue;
            for (int k : faces[j]) points.push_back(f3(pos + rotate(hull[static_cast<std::size_t>(k)] * e.radius, q)));
        }
    }
    if (!simulation.reactorDestroyed) {
        const auto& rv = VortaneSimulation::reactorVertices();
        const VortaneQuaternion q = simulation.reactorOrientation();
        for (const auto& face : VortaneSimulation::reactorFaces())
            for (int k : face) points.push_back(f3(simulation.reactorPosition + rotate(rv[static_cast<std::size_t>(k)], q)));
    }
    return points;
}

// Gives each face a fixed slot: drone i, face j at 12 x i + j, then eight slots for the reactor.
// With three drones there are 44 slots, drone 2's face 5 sits at 29 and the reactor starts at 36.
// Dead drones and broken faces keep the placeholder, so the other faces do not move. The reactor
// must not have more than eight faces, or its writes pass the end.
std::vector<VortaneRayLighting::Sample> VortaneGameCore::lightingSurfaces() const {
    const std::size_t enemyCount = simulation.enemies.size();
    std::vector<VortaneRayLighting::Sample> slots(12 * enemyCount + 8, VortaneRayLighting::placeholder());
    const auto fill = [](VortaneRayLighting::Sample& slot, const VortaneVector& a, const VortaneVector& b,
                         const VortaneVector& c, const VortaneVector& centre, std::size_t part) {
        const VortaneVector centroid = (a + b + c) / 3.0;
        VortaneVector n = normalized(cross(b - a, c - a));
        // The hull's winding yields normals that point inward, so a normal facing the body's
        // centre is turned around.
        if (dot(centroid - centre, n) < 0) n = -n;
        slot = {{static_cast<float>(centroid.x), static_cast<float>(centroid.y), static_cast<float>(centroid.z),
                 static_cast<float>(part % 4)},
                {static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(n.z), 1.0f}};
    };
    const auto& hull = VortaneEnemyHull::vertices();
    const auto& faces = VortaneEnemyHull::faces();
    for (std::size_t i = 0; i < enemyCount; ++i) {
        const auto& e = simulation.enemies[i];
        if (!(e.health > 0)) continue;
        const auto [pos, q] = presentedPose(e);
        for (std::size_t j = 0; j < faces.size(); ++j) {
            if (e.brokenFaceMask & (1u << j)) continue;
            const auto p = [&](int k) { return pos + rotate(hull[static_cast<std::size_t>(k)] * e.radius, q); };
            fill(slots[12 * i + j], p(faces[j][0]), p(faces[j][1]), p(faces[j][2]), pos, j);
        }
    }
    if (!simulation.reactorDestroyed) {
        const auto& rv = VortaneSimulation::reactorVertices();
        const VortaneQuaternion q = simulation.reactorOrientation();
        const auto& rf = VortaneSimulation::reactorFaces();
        for (std::size_t j = 0; j < rf.size(); ++j) {
            const auto p = [&](int k) { return simulation.reactorPosition + rotate(rv[static_cast<std::size_t>(k)], q); };
            fill(slots[12 * enemyCount + j], p(rf[j][0]), p(rf[j][1]), p(rf[j][2]), simulation.reactorPosition, j);
        }
    }
    return slots;
}

// Gathers the lights and starts one lighting pass; true only when a pass was started. It does
// nothing while the lighting is disabled, still setting up or busy, and starts at most one pass
// per 1/60 second.
bool VortaneGameCore::feedLighting() {
    if (!rayLighting || rayLighting->sessionDisabled) return false;
    if (!rayLighting->isBootstrapComplete()) return false;
    // Taken in before the in-flight check, so finished results are picked up even when no new pass
    // may start.
    rayLighting->collectCompletedResults();
    const double now = uptime();
    if (rayLighting->inFlight() || now - rayLighting->lastSubmissionTime < 1.0 / 60) return false;
    std::vector<VortaneRayLighting::Float4> lights;
    // At most six route lights, three explosions and one checkpoint light are sent, ten in all.
    for (std::size_t i = 0; i < visibleRouteLights.size() && i < 6; ++i) {
        const auto& l = visibleRouteLights[i];
        lights.push_back({static_cast<float>(l.position.x), static_cast<float>(l.position.y),
                          static_cast<float>(l.position.z), l.intensity});
    }
    std::vector<const VortaneExplosion*> explosions;
    for (const auto& e : simulation.explosions) explosions.push_back(&e);
    // Nearest to the craft first, so the limit of three drops the farthest. The stable sort keeps
    // equally distant ones in their original order.
    std::stable_sort(explosions.begin(), explosions.end(), [&](const VortaneExplosion* a, const VortaneExplosion* b) {
        return lengthSquared(a->position - simulation.position) < lengthSquared(b->position - simulation.position);
    });
    for (std::size_t i = 0; i < explosions.size() && i < 3; ++i) {
        const auto* e = explosions[i];
        lights.push_back({static_cast<float>(e->position.x), static_cast<float>(e->position.y),
                          static_cast<float>(e->position.z),
                          static_cast<float>(6.6 * std::max(e->life / std::max(e->maxLife, 0.001), 0.0))});
    }
    const auto& track = simulation.trackSnapshot;
    // The next checkpoint is lit only during the first lap. Both the checkpoint number and the
    // ring it leads to are checked against their lists before use.
    if (track && simulation.lapsCompleted < 1 && simulation.nextRaceCheckpoint >= 0 &&
        simulation.nextRaceCheckpoint < static_cast<std::int64_t>(track->checkpointNodeIndices.size())) {
        const std::int64_t ring = track->checkpointNodeIndices[static_cast<std::size_t>(simulation.nextRaceCheckpoint)];
        if (ring >= 0 && ring < static_cast<std::int64_t>(track->rings.size())) {
            const VortaneVector c = track->rings[static_cast<std::size_t>(ring)].center;
            lights.push_back({static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.z), 2.8f});
        }
    }
    return rayLighting->dispatch(!simulation.reactorDestroyed, lights, lightingOccluderPoints(), lightingSurfaces(),
                                 simulation.position, rotate({0, 0, 1}, simulation.orientation),
                                 simulation.reactorPosition, simulation.muzzleFlash, now);
}

void VortaneGameCore::recordPerformance(double interval, double cpuStart) {
    const double cpu = uptime() - cpuStart;
    ++perfFrameCount;
    frameIntervals.push_back(interval);
    cpuIntervals.push_back(cpu);
    perfIntervalSum += interval;
    perfIntervalMax = std::max(perfIntervalMax, interval);
    perfBodySum += cpu;
    perfBodyMax = std::max(perfBodyMax, cpu);
    // A hitch is relative, not a fixed time: with an average of 16.7 ms, a frame counts above
    // about 26.7 ms. The first 30 frames are left out, as their average is still unsteady.
    if (perfFrameCount > 30 && interval > 1.6 * perfIntervalSum / perfFrameCount) ++perfHitches;
    if (perfFrameCount < performanceWindow) return;
    const double averageMs = perfIntervalSum / perfFrameCount * 1000;
    char text[512];
    plainSnprintf(text, sizeof text,
                  "VORTANE-PERF frames=%d fps=%.1f avgInterval=%.2fms maxInterval=%.2fms hitches>12ms=%d cpuFrame "
                  "avg=%.2fms max=%.2fms",
                  perfFrameCount, 1000 / std::max(averageMs, 0.001), averageMs, perfIntervalMax * 1000, perfHitches,
                  perfBodySum / perfFrameCount * 1000, perfBodyMax * 1000);
    // Sorting loses the frame order, which no longer matters because both lists are cleared below.
    std::sort(frameIntervals.begin(), frameIntervals.end());
    std::sort(cpuIntervals.begin(), cpuIntervals.end());
    // Picks the sorted value at the truncated rank: for 600 values and 0.95, 599 x 0.95 = 569.05
    // gives index 569. The lists hold at least the frame just added, so size() - 1 does not wrap.
    const auto at = [](const std::vector<double>& v, double q) {
        return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * q)] * 1000;
    };
    char line[768];
    plainSnprintf(line, sizeof line, "%s callbackP95=%.2fms callbackP99=%.2fms cpuP99=%.2fms", text,
                  at(frameIntervals, 0.95), at(frameIntervals, 0.99), at(cpuIntervals, 0.99));
    if (host_.performanceLog) host_.performanceLog(line);
    else Logger("Vortane.Rendering").notice(line);
    frameIntervals.clear();
    cpuIntervals.clear();
    perfFrameCount = 0;
    perfHitches = 0;
    perfIntervalSum = perfIntervalMax = perfBodySum = perfBodyMax = 0;
}

// Input

void VortaneGameCore::updateInputFromHeldKeys() {
    const auto l = [&](char32_t c) { return gameCoreLetterHeld(letterKeysDown, c); };
    const auto k = [&](int code) { return keysDown.count(code) > 0; };
    input.strafe = gameCoreAxis(l(U'd'), l(U'a'));
    input.vertical = gameCoreAxis(l(U'r'), l(U'f'));
    input.forward = gameCoreAxis(l(U'w'), l(U's'));
    input.pitch = gameCoreAxis(k(VortaneKeys::up), k(VortaneKeys::down));
    input.yaw = gameCoreAxis(k(VortaneKeys::right), k(VortaneKeys::left));
    input.roll = gameCoreAxis(l(U'q'), l(U'e'));
    input.drift = l(U'x');
    input.fire = k(VortaneKeys::space);
}

// Showing and hiding both release all controls and drop leftover time, so a key held across the
// change does not go on acting.
void VortaneGameCore::setFlightHelpVisible(bool visible) {
    flightHelpVisible = visible;
    pausedFrameDirty = true;
    clearHeld();
    dragAnchor.reset();
    clearInput(input, true);
    throttle.targetSpeed.reset();
    simulation.accumulator = 0;
    simulation.cosmeticAccumulator = 0;
    updateAccessibilityStatus(true);
    renderFrame();
}

void VortaneGameCore::keyDown(const VortaneKeyEvent& event) {
    notePlayerInput();
    const int key = event.key;
    const auto letter = event.letter;
    const bool arrow = key == VortaneKeys::up || key == VortaneKeys::down;
    // Auto-repeat counts only for moving through the track menu; elsewhere it would flip toggles
    // back and forth while a key is held.
    if (event.autoRepeat && !(trackMenuVisible && arrow)) return;
    if (event.command) return;
    if (flightHelpVisible) {
        if (key == VortaneKeys::escape || letter == U'h') setFlightHelpVisible(false);
        return;
    }
    if (trackMenuVisible) return trackMenuKey(event);
    if (letter == U'h') return setFlightHelpVisible(true);
    if (letter == U'n') return openTrackMenu();
    if (key == VortaneKeys::escape) return beginExit();
    // Returns before the key is noted as held, so the Space that restarts does not also fire.
    if ((simulation.gameOver || simulation.escaped) && (key == VortaneKeys::returnKey || key == VortaneKeys::space))
        return restartRun(false, false);
    if (key == VortaneKeys::one) {
        input.weapon = VortaneWeapon::pulse;
        return;
    }
    if (key == VortaneKeys::two) {
        input.weapon = VortaneWeapon::heavy;
        return;
    }
    if (letter == U'l') {
        racingLineVisible = !racingLineVisible;
        return;
    }
    if (letter == U't') return restartRun(true, true);
    if (letter == U'c') {
        const auto l = [&](char32_t c) { return gameCoreLetterHeld(letterKeysDown, c); };
        // With thrust or drift held, the next step would cancel the cruise target at once.
        if (l(U'w') || l(U's') || l(U'x')) return;
        if (throttle.targetSpeed) throttle.targetSpeed.reset();
        else if (const double speed = forwardSpeed(); speed > 0.5)
            throttle.targetSpeed = std::min(speed, simulation.balance.cruiseTargetSpeed);
        return;
    }
    if (letter == U'v') {
        comfortableCamera = !comfortableCamera;
        return;
    }
    // Only keys not handled above are remembered as held.
    keysDown.insert(key);
    if (letter) letterKeysDown.insert(*letter);
    updateInputFromHeldKeys();
}

// Runs in every state, even with the help open, so a release is not missed. Erasing a key that was
// not noted does nothing.
void VortaneGameCore::keyUp(const VortaneKeyEvent& event) {
    keysDown.erase(event.key);
    if (event.letter) letterKeysDown.erase(*event.letter);
    updateInputFromHeldKeys();
}

void VortaneGameCore::flagsChanged(bool shift, bool command) {
    input.boost = shift;
    // Releases everything when Command goes down, as a key whose release is not reported would
    // otherwise stay held.
    if (command && (!keysDown.empty() || !letterKeysDown.empty())) {
        clearHeld();
        updateInputFromHeldKeys();
    }
}

void VortaneGameCore::mouseDown(double x, double y) {
    notePlayerInput();
    // With the help open no anchor is set, so a drag begun there does not steer.
    if (!flightHelpVisible) dragAnchor = std::array<double, 2>{x, y};
}

void VortaneGameCore::mouseDragged(double x, double y) {
    if (flightHelpVisible) return;
    notePlayerInput();
    // Steers by the distance since the last event, not since the press: from (100, 50) to (104,
    // 47) passes 4 and -3. A drag without an anchor only sets one.
    if (dragAnchor) simulation.applyMouseSteering(x - (*dragAnchor)[0], y - (*dragAnchor)[1]);
    dragAnchor = std::array<double, 2>{x, y};
}

// Without this, the next drag could be measured from the old point and the craft would jerk.
void VortaneGameCore::mouseUp() { dragAnchor.reset(); }

}  // namespace tarvello
