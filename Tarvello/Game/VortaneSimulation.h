/*
 * Declares the state of one run as plain members, along with the methods that advance it. create
 * yields a ready value or nothing, step feeds frame time into advanceFixedStep, and the flight,
 * damage, enemy and race methods work on the same members. The small nested structs carry the
 * outcome of a query back to its caller. Cooldowns hold the seconds left and stop at zero, while
 * the scrape and smoke accumulators hold the fraction of a particle still due. The haptic and
 * near-miss serials go up by one for each event, so a reader can spot a new one by comparing with
 * the last value seen.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Tarvello/Game/VortaneBalance.h"
#include "Tarvello/Game/VortaneControl.h"
#include "Tarvello/Game/VortaneEntities.h"
#include "Tarvello/Game/VortaneGhostLap.h"
#include "Tarvello/Game/VortaneInput.h"
#include "Tarvello/Game/VortanePhysicsWorld.h"
#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello {

// A tunnel ring's plane crossed from behind to on or in front of it, inside 92 % of the ring.
bool vortaneRingIsCrossed(const VortaneRouteRing& ring, const VortaneVector& from, const VortaneVector& to);

// The whole state of one game run as one value. Copies share the physics world,
// and notice through its mutation serial when another copy has used it.
struct VortaneSimulation {
    // The cosmetic and ghost periods below are whole multiples of this step, 2 and 8 steps, so a
    // change here shifts how evenly they fall.
    static constexpr double fixedStep = 1.0 / 240;
    // Limits the work of one call to 0.3 s of game time. Time beyond that stays in accumulator.
    static constexpr int maximumStepsPerCall = 72;
    static constexpr double cosmeticPeriod = 1.0 / 120;
    static constexpr double ghostSampleInterval = 1.0 / 30;
    // Also the radius handleContact uses when it has to ask the track for a wall direction.
    static constexpr double playerRadius = 0.66;
    // New sparks are appended, so spawnScrapeSpark keeps to this limit by erasing from the front,
    // where the oldest are. spawnImpactDebris does the same with maximumDebris.
    static constexpr std::size_t maximumSparks = 180;
    static constexpr std::size_t maximumSmoke = 140;
    static constexpr std::size_t maximumDebris = 100;
    static constexpr std::size_t maximumExplosions = 18;
    static constexpr double enemyEngageDistance = 58;
    static constexpr double craftContactRadius = 0.66;
    static constexpr double craftContactMass = 9.4;

    // Integer key of enemySpatialGrid. Equality compares all three coordinates, as the hash map
    // needs to tell apart cells that share a bucket.
    struct DynamicCell {
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::int64_t z = 0;
        friend bool operator==(const DynamicCell&, const DynamicCell&) = default;
    };
    struct DynamicCellHash {
        // Reuses the track's cell hash on the same three coordinates, so equal cells get equal
        // hashes.
        std::size_t operator()(const DynamicCell& c) const noexcept {
            return VortaneTrack::SpatialCellHash{}({c.x, c.y, c.z});
        }
    };

    // What a shot hit: a drifting body or a drone by index, a wall or the reactor.
    struct ShotTarget {
        enum class Kind : std::uint8_t { drift, enemy, wall, reactor };
        Kind kind = Kind::wall;
        std::int64_t index = 0;  // only for drift and enemy

        static ShotTarget drift(std::int64_t i) { return {Kind::drift, i}; }
        static ShotTarget enemy(std::int64_t i) { return {Kind::enemy, i}; }
        static ShotTarget wall() { return {Kind::wall, 0}; }
        static ShotTarget reactor() { return {Kind::reactor, 0}; }

        // The index counts only for drift and enemy. Two wall targets are equal even with indices
        // 0 and 5, while drift 2 and enemy 2 differ by kind.
        friend bool operator==(const ShotTarget& a, const ShotTarget& b) {
            if (a.kind != b.kind) return false;
            return (a.kind != Kind::drift && a.kind != Kind::enemy) || a.index == b.index;
        }
    };

    struct ShotHit {
        ShotTarget target;
        VortaneVector point;
        VortaneVector normal;
        double fraction = 0;  // 0...1 along the shot segment

        // Compares the target by the rule above, so a stray wall index makes no difference, but
        // point, normal and fraction must match exactly.
        friend bool operator==(const ShotHit&, const ShotHit&) = default;
    };

    // Holds no velocity, since collideWithWalls takes that by reference and can change it in
    // place.
    struct WallCollision {
        VortaneVector position;
        double impactSpeed = 0;
        double slideSpeed = 0;
        VortaneVector normal;  // into the wall
        bool touching = false;
    };

    // On a miss, position and velocity are the values passed in and hit is false, so a caller may
    // copy both back without a test. The contact point and normal have meaning only when hit is
    // true.
    struct ReactorContact {
        VortaneVector position;
        VortaneVector velocity;
        bool hit = false;
        VortaneVector contactPoint;
        VortaneVector normal;
    };

    struct EnemyWallOutcome {
        VortaneVector position;
        VortaneVector normal;  // into the wall; zero without a push
        VortaneVector contactPoint;
        bool hit = false;
    };

    struct DriftBodyHit {
        std::int64_t index = 0;
        VortaneVector point;
    };

    struct ReactorSegmentHit {
        VortaneVector point;
        VortaneVector normal;
    };

    struct HullImpactPrediction {
        VortaneVector point;
        double time = 0;
    };

    struct WeathervaneRates {
        double pitch = 0;
        double yaw = 0;
    };

    // Configuration and world
    VortaneBalance balance;
    // Shared and read-only, so copies of the simulation refer to one track. create refuses a null
    // pointer, and the contact code dereferences this without checking again.
    std::shared_ptr<const VortaneTrack::Snapshot> trackSnapshot;
    std::shared_ptr<VortanePhysicsWorld> physicsWorld;
    // The world's mutation serial as this value last recorded it. A different serial in the world
    // means something else has changed it since.
    std::uint64_t physicsSerial = 0;
    bool physicsWorldDiverged = false;
    std::int64_t physicsUpdateErrorSteps = 0;

    // Player craft
    VortaneVector position;
    // Pose at the start of the latest fixed step. presentationPosition blends from here to
    // position, so drawing trails the simulation by up to one step.
    VortaneVector previousPresentationPosition;
    VortaneVector velocity;
    VortaneQuaternion orientation;
    VortaneQuaternion previousPresentationOrientation;
    VortaneVector angularVelocity;  // body axes: x pitch, y yaw, z roll
    // Damage floors this at 0, which sets gameOver. Below 62 the craft begins to smoke, and lower
    // energy also softens each further hit.
    double energy = 100;
    double boostCharge = 1;
    bool boostActive = false;
    VortaneBoostState boostState = VortaneBoostState::ready;
    double boostRechargeDelayRemaining = 0;
    bool boostRestartLocked = false;
    VortaneWeapon selectedWeapon = VortaneWeapon::pulse;

    // Entities
    std::vector<VortaneEnemy> enemies;
    std::vector<VortaneBolt> bolts;
    std::vector<VortaneImpact> impacts;
    std::vector<VortaneSpark> sparks;
    std::vector<VortaneDebris> debris;
    std::vector<VortaneExplosion> explosions;
    std::vector<VortaneSmoke> smoke;
    std::vector<VortaneDriftBody> driftBodies;

    // Combat and feedback
    double muzzleFlash = 0;
    // A hit raises this to between 0.34 and 1 and does not lower a stronger pulse that is still
    // showing.
    double playerDamagePulse = 0;
    double reactorHealth = 0;
    bool reactorDestroyed = false;
    bool escaped = false;
    bool gameOver = false;
    // Kept within 0 to 1 by wall contact and fades by 4 per second. Damage lifts it to at least
    // 0.48, which takes 0.12 s to fade.
    double wallImpact = 0;
    std::uint64_t hapticPulseSerial = 0;
    std::uint64_t nearMissSerial = 0;
    // Counted down in handleContact, not with the other cooldowns at the start of a fixed step.
    double nearMissCooldown = 0;
    // Simulation time, which also runs on after the run has ended. The reactor's rotation and the
    // variation in sparks and debris are computed from it, so no random generator is involved
    // there.
    double elapsed = 0;

    // Race, laps and sectors
    bool raceStarted = false;
    std::uint64_t lapGeneration = 0;
    std::int64_t lapsCompleted = 0;
    std::vector<double> sectorTimes;
    std::vector<double> bestLapSectorTimes;
    std::int64_t lastSectorIndex = -1;
    std::optional<double> lastSectorDelta;
    std::uint64_t sectorSerial = 0;
    double sectorStartTime = 0;
    std::int64_t nextSectorBoundary = 0;
    double lastLapTime = 0;
    std::vector<VortaneGhostSample> ghostTrace;
    // Reduced by one interval per sample instead of being cleared, so a remainder carries over and
    // the sampling rate does not drift.
    double ghostSampleClock = 0;
    bool currentLapExcludedFromRecords = false;
    bool autopilotEngaged = false;
    std::optional<VortaneGhostLap> lastCompletedLap;
    std::uint64_t completedLapSerial = 0;
    bool lastLapWasRecordEligible = false;
    double countdownSeconds = std::numeric_limits<double>::infinity();
    double distanceToStartLine = 0;
    double raceTime = 0;
    std::optional<double> bestRaceTime;
    std::int64_t nextRaceCheckpoint = 0;

    // Timing
    double accumulator = 0;
    double cosmeticAccumulator = 0;
    double playerFireCooldown = 0;
    // While above zero, applyPlayerDamage ignores a hit unless the caller bypasses it. A normal
    // hit sets 0.22 s, a mercy save 0.62 s.
    double damageInvulnerability = 0;
    // Spaces out damage from wall impacts by 0.5 s, separately from damageInvulnerability, which
    // covers other damage passing through applyPlayerDamage too.
    double wallDamageCooldown = 0;
    double hapticCooldown = 0;
    // Sparks owed by wall contact. Whole units are spawned at once and the fraction waits; without
    // contact it drains by 5 per second.
    double playerScrapeAccumulator = 0;
    // Smoke puffs owed, handled the same way, draining by 2 per second once energy is 62 or more.
    double playerSmokeAccumulator = 0;

    // Flight control
    bool debugCaptureEnabled = false;
    VortaneDebugTelemetry debug;
    // handleContact fills this on contact and acts on any event it finds here, but does not clear
    // it.
    std::optional<VortaneImpactEvent> impactEvent;
    VortaneIntent intent;
    // Seconds of unbroken contact. A single step without touching sets it back to zero.
    double wallContactDuration = 0;
    // Drops to 0 at once when drifting starts and eases back toward 1 afterwards, so steering aid
    // returns without a jerk.
    double stabilizationAuthority = 1;
    bool drifting = false;
    // The impact worth showing from a burst: within 0.2 s a weaker event does not replace a
    // stronger one.
    std::optional<VortaneImpactEvent> lastImpactEvent;
    // Starts well before time zero, so an impact in the first moments already counts as more than
    // 0.2 s after the previous one.
    double lastImpactTime = -10;
    // The sample that would touch soonest, if that is less than 0.8 s away. It is empty when
    // nothing is closing in that fast.
    std::optional<VortaneHullProximity::Sample> hullWarning;
    // Infinity means no wall sample was in range, which also keeps the near-miss test from
    // passing.
    double hullMinimumClearance = std::numeric_limits<double>::infinity();
    // Passed to the track query together with hullVisited and kept between calls, so their storage
    // can be reused.
    std::vector<VortaneTrack::WallContact> hullContacts;
    std::vector<std::int64_t> hullVisited;
    std::vector<VortaneHullProximity::Sample> hullSamples;
    double weathervanePitchHold = 0;
    double weathervaneYawHold = 0;
    double weathervaneSlideHold = 0;
    // applyPlayerDamage grants at most two saves, and in the code that spends them the count only
    // rises.
    std::int64_t mercySavesUsed = 0;
    // Zero when the craft touches nothing or the reported normal is too short to use, so test its
    // length before relying on a direction.
    VortaneVector lastContactNormal;

    // Query scratch and points of interest
    std::vector<VortaneTrack::WallContact> wallContactScratch;
    std::vector<std::int64_t> wallVisitedScratch;
    std::vector<std::int64_t> projectileWallVisitedScratch;
    std::unordered_map<DynamicCell, std::vector<std::int64_t>, DynamicCellHash> enemySpatialGrid;
    std::vector<std::int64_t> enemyCandidateScratch;
    // Set once by create as the midpoint of a tunnel. The contact test turns the reactor about
    // this point.
    VortaneVector reactorPosition;
    VortaneVector exitPosition;

    // None when the track has no tunnel or ring, or no physics world can be built for it.
    static std::optional<VortaneSimulation> create(std::shared_ptr<const VortaneTrack::Snapshot> track,
                                                   const VortaneBalance& balance = VortaneBalance::standard());

    // Real frame time in; fixed steps of 1/240 s out, at most 72 per call.
    void step(const VortaneInput& input, double dt);
    // Runs one step directly and leaves accumulator alone, so presentationPosition does not
    // account for a call made outside step.
    void advanceFixedStep(const VortaneInput& input, double dt);

    // Either flag ends the run. advanceFixedStep tests this before reading input, so a flag raised
    // in mid-step takes effect from the next one.
    bool isLive() const { return !gameOver && !escaped; }
    std::int64_t aliveEnemyCount() const;
    VortaneQuaternion reactorOrientation() const;
    VortaneVector presentationPosition() const;
    void applyMouseSteering(double dx, double dy);

    // Body axes turned into world space: x is right, y is up and z is forward.
    VortaneVector right() const { return rotate({1, 0, 0}, orientation); }
    VortaneVector up() const { return rotate({0, 1, 0}, orientation); }
    VortaneVector forward() const { return rotate({0, 0, 1}, orientation); }

    // Reactor octahedron in its own frame.
    static const std::array<VortaneVector, 6>& reactorVertices();
    static const std::array<std::array<int, 3>, 8>& reactorFaces();
    static const std::array<std::array<int, 2>, 12>& reactorEdges();

    // Cosmetic effects and loose-body collision
    void runCosmeticPass(double dtc);
    void emitSparks(const VortaneVector& at, const VortaneVector& normal, double intensity, bool hostile);
    WallCollision collideWithWalls(const VortaneVector& from, const VortaneVector& to, double radius,
                                   double restitution, double friction, VortaneVector& velocity);

    // Flight model
    void updateBoost(bool requested, double dt, double forwardDemand);
    void stepPlayerPhysics(double dt, const VortaneVector& commandedAngularVelocity);
    // Belongs at the end of a fixed step, after the passes that may still move the craft, and
    // takes the values saved right after physics.
    void reconcilePhysicsBody(const VortaneVector& savedPosition, const VortaneVector& savedVelocity);
    VortaneVector wallRecoveryAcceleration(const VortaneVector& thrustDirection) const;

    // Rotation control
    void commandAngularVelocity(double dt);
    double rollLevelingRate() const;
    double bankTurnYawRate() const;
    WeathervaneRates weathervaneRates(const VortaneIntent::Rotation& rotation, const VortaneVector& translation) const;

    // Prediction
    static std::optional<double> interceptTime(const VortaneVector& offset, const VortaneVector& velocity,
                                               double speed);
    std::optional<HullImpactPrediction> predictedHullImpact(double horizon) const;

    // Walls, impacts and damage
    void sampleHullProximity();
    void handleContact(const std::optional<VortanePhysicsWorld::StepResult>& result, double dt);
    // The bypass skips only the invulnerability test. The hit is still scaled by energy and still
    // opens a new window.
    void applyPlayerDamage(bool bypassInvulnerability, double amount);
    void requestHapticPulse(double intensity);
    void spawnImpactDebris(const VortaneVector& point, const VortaneVector& direction, double speed);
    void spawnScrapeSpark(bool hostile, const VortaneVector& point, const VortaneVector& direction,
                          const VortaneVector& velocity, double time);
    // Changes nothing in the simulation and takes position, velocity and radius as arguments, so
    // it is up to the caller to apply the result.
    ReactorContact resolveReactorContact(const VortaneVector& position, const VortaneVector& velocity,
                                         double radius) const;
    void emitDamageSmoke(double dt);

    // Initial drones and drifting bodies, fixed relative to the authored route nodes.
    static std::vector<VortaneEnemy> makeInitialEnemies(const VortaneBalance& balance,
                                                        const VortaneTrack::Snapshot& track);
    static std::vector<VortaneDriftBody> makeInitialDriftBodies(const VortaneTrack::Snapshot& track);

    // Player weapon and shots
    void firePlayerWeapon(const VortaneInput& input);
    VortaneBolt makePlayerBolt(VortaneWeapon weapon) const;
    std::optional<ShotHit> castShot(const VortaneVector& from, const VortaneVector& to, double dt) const;
    std::optional<ShotHit> predictShot(VortaneWeapon weapon) const;
    std::optional<ReactorSegmentHit> reactorSegmentHit(const VortaneVector& from, const VortaneVector& to) const;

    // Bolts of both sides
    void updateBolts(double dt);
    VortaneVector clipToTunnel(const VortaneVector& from, const VortaneVector& to) const;

    // Drones
    void updateEnemies(double dt);
    EnemyWallOutcome resolveEnemyAgainstWalls(const VortaneEnemy& enemy, const VortaneVector& from,
                                              const VortaneVector& to);
    void updateEnemyDamageEffects(std::int64_t index, double dt);

    // Drone damage and destruction
    void damageEnemy(std::int64_t index, double amount, const VortaneVector& at, const VortaneVector& direction,
                     double impulse);
    void breakEnemyFace(std::int64_t index, int pieces, const VortaneVector& at, const VortaneVector& normal,
                        const VortaneVector& direction);
    void destroyEnemy(std::int64_t index, const VortaneVector& direction);
    double applyBlastToPlayer(bool checkLineOfSight, const VortaneVector& center, double radius, double damage,
                              double push);
    void applyBlastToNeighbours(std::int64_t sourceIndex, const VortaneVector& center, double radius);

    // Drone contacts
    void resolveEnemyContacts();
    void rebuildEnemySpatialGrid();
    static DynamicCell enemyGridCell(const VortaneVector& point);
    // Normal from the drone toward the craft.
    std::optional<VortaneEnemyContact> playerContact(const VortaneEnemy& enemy) const;
    VortaneVector clipPlayerPush(const VortaneVector& displacement);
    // Normal from the reactor toward the drone.
    std::optional<VortaneEnemyContact> reactorContact(const VortaneEnemy& enemy) const;

    // Drifting bodies
    void updateDriftBodies(double dt);
    void resolveDriftBodyContacts();
    void damageDriftBody(std::int64_t index, double amount, const VortaneVector& impulse);
    std::optional<DriftBodyHit> driftBodyHit(const VortaneVector& from, const VortaneVector& to) const;

    // Race progress
    void updateRaceProgress(const VortaneVector& from, const VortaneVector& to);
    void recordSectorSplit(double time);
    void restartGhostTrace();
    void checkEscape();

private:
    // angularVelocity is kept in body axes, so it has to be converted before it is combined with
    // world-space offsets, as sampleHullProximity does.
    VortaneVector worldAngularVelocity(const VortaneVector& body) const;
    VortaneVector bodyAngularVelocity(const VortaneVector& world) const;
    void markDivergence();
    // The one place where the haptic serial and its cooldown change together, so a pulse cannot be
    // counted without starting the wait.
    void pulseHaptic(double cooldown);
};

}  // namespace tarvello
