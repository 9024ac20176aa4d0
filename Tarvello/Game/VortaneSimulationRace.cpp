/*
 * Tracks a lap as the ship moves between two positions: start line, sector splits, checkpoints in
 * order, then the finish. updateRaceProgress tests each movement segment against the next expected
 * rings and, on a finished lap, updates the records and the ghost trace. Lap state is reset only
 * after the finished lap has been stored, because records and ghost are built from it.
 */
#include <algorithm>
#include <cmath>

#include "Tarvello/Game/VortaneSimulation.h"

namespace tarvello {

// True only for a crossing along the ring's tangent. Landing exactly on the plane counts, and
// starting from it does not, so consecutive segments cannot count one crossing twice.
bool vortaneRingIsCrossed(const VortaneRouteRing& ring, const VortaneVector& a, const VortaneVector& b) {
    const double r = dot(a - ring.center, ring.tangent);
    const double s = dot(b - ring.center, ring.tangent);
    if (!(r < 0) || !(s >= 0) || !(std::abs(s - r) > 1e-10)) return false;
    // Fraction of the segment at the plane: distances -1 and 3 give 0.25. The point there must lie
    // within 92 percent of the half sizes.
    const double f = std::clamp(-r / (s - r), 0.0, 1.0);
    const VortaneVector p = a + (b - a) * f - ring.center;
    return std::abs(dot(p, ring.right)) <= 0.92 * ring.halfWidth && std::abs(dot(p, ring.up)) <= 0.92 * ring.halfHeight;
}

void VortaneSimulation::restartGhostTrace() {
    ghostTrace.clear();
    ghostTrace.push_back({0, position, {orientation.x, orientation.y, orientation.z, orientation.w}});
    ghostSampleClock = 0;
    // Engaging the autopilot at the start of a lap keeps that lap out of the records.
    currentLapExcludedFromRecords = autopilotEngaged;
}

void VortaneSimulation::recordSectorSplit(double t) {
    const double split = std::max(t - sectorStartTime, 0.0);
    // Splits of 0.05 s or less are dropped without moving sectorStartTime, so their time goes to
    // the next split.
    if (!(split > 0.05)) return;
    const std::size_t i = sectorTimes.size();
    sectorTimes.push_back(split);
    sectorStartTime = t;
    lastSectorIndex = static_cast<std::int64_t>(i);
    if (i < bestLapSectorTimes.size())
        lastSectorDelta = split - bestLapSectorTimes[i];
    else
        lastSectorDelta.reset();
    ++sectorSerial;
}

void VortaneSimulation::updateRaceProgress(const VortaneVector& from, const VortaneVector& to) {
    const VortaneTrack::Snapshot& track = *trackSnapshot;
    const auto ringAt = [&](std::int64_t index) -> const VortaneRouteRing* {
        if (index < 0 || index >= static_cast<std::int64_t>(track.rings.size())) return nullptr;
        return &track.rings[static_cast<std::size_t>(index)];
    };
    const VortaneRouteRing* start = ringAt(track.startLineRingIndex);
    if (!start) return;

    if (!raceStarted) {
        const double d = dot(to - start->center, start->tangent);
        distanceToStartLine = d <= 0 ? -d : 0;
        // The 0.5 floor keeps the estimate finite for a ship that is stopped or flying away. A
        // distance of 10 at speed 20 gives 0.5 s.
        countdownSeconds = d < 0 ? -d / std::max(dot(velocity, start->tangent), 0.5) : 0;
        if (vortaneRingIsCrossed(*start, from, to)) {
            raceStarted = true;
            raceTime = 0;
            nextRaceCheckpoint = 0;
            sectorTimes.clear();
            lastSectorDelta.reset();
            sectorStartTime = 0;
            nextSectorBoundary = 0;
            lastSectorIndex = -1;
            lapGeneration = track.generation;
            countdownSeconds = 0;
            restartGhostTrace();
            pulseHaptic(0.115);
        }
        return;
    }

    const auto& boundaries = track.sectorBoundaryRings;
    if (nextSectorBoundary < static_cast<std::int64_t>(boundaries.size())) {
        const VortaneRouteRing* ring = ringAt(boundaries[static_cast<std::size_t>(nextSectorBoundary)]);
        if (ring && vortaneRingIsCrossed(*ring, from, to)) {
            recordSectorSplit(raceTime);
            ++nextSectorBoundary;
        }
    }

    const auto& checkpoints = track.checkpointNodeIndices;
    if (nextRaceCheckpoint < static_cast<std::int64_t>(checkpoints.size())) {
        const VortaneRouteRing* ring = ringAt(checkpoints[static_cast<std::size_t>(nextRaceCheckpoint)]);
        if (ring && vortaneRingIsCrossed(*ring, from, to)) {
            ++nextRaceCheckpoint;
            pulseHaptic(0.115);
        }
        // The finish is not tested until every checkpoint is passed, nor in the step that passes
        // the last one.
        return;
    }

    if (!vortaneRingIsCrossed(*start, from, to)) return;
    // A lap counts only if the track generation is the one it began on; otherwise timing simply
    // starts over.
    if (track.generation == lapGeneration) {
        ++lapsCompleted;
        // Must come before the best splits are replaced, so the delta compares against the earlier
        // best lap.
        recordSectorSplit(raceTime);
        lastLapWasRecordEligible = !currentLapExcludedFromRecords;
        if (lastLapWasRecordEligible) {
            if (!bestRaceTime || raceTime < *bestRaceTime) {
                bestRaceTime = raceTime;
                // A missed boundary does not block the finish, so the splits may be incomplete.
                // Two boundaries require three splits.
                if (sectorTimes.size() == boundaries.size() + 1) bestLapSectorTimes = sectorTimes;
            }
            // Checked before the finish sample is added, so a trace holding nothing else is not
            // stored as a ghost.
            const bool hadSamples = !ghostTrace.empty();
            ghostTrace.push_back({raceTime, to, {orientation.x, orientation.y, orientation.z, orientation.w}});
            if (hadSamples) {
                lastCompletedLap = VortaneGhostLap{VortaneGhostLap::currentVersion, track.layoutName, raceTime,
                                                   vortaneReferenceDateNow(), ghostTrace};
                ++completedLapSerial;
            }
        }
        lastLapTime = raceTime;
    } else {
        lastLapWasRecordEligible = false;
    }
    restartGhostTrace();
    sectorTimes.clear();
    sectorStartTime = 0;
    nextSectorBoundary = 0;
    lapGeneration = track.generation;
    raceTime = 0;
    nextRaceCheckpoint = 0;
    pulseHaptic(0.075);
}

void VortaneSimulation::checkEscape() {
    // Escape needs the reactor destroyed first. Ship motion and boost are then stopped.
    if (reactorDestroyed && length(position - exitPosition) < 3.2) {
        escaped = true;
        velocity = {};
        angularVelocity = {};
        boostActive = false;
    }
}

}  // namespace tarvello
