// Lap and sector records, the ghost lap's loading and saving, the lap coach, the brake
// gate, the track menu and the accessibility status of the game core.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Game/VortaneGameCore.h"
#include "Tarvello/Game/Tracks/VortaneRacetrackLibrary.h"

namespace tarvello {

namespace {

constexpr const char* bestLapPrefix = "Vortane.maneuver2.bestLap.";
constexpr const char* sectorsPrefix = "Vortane.maneuver2.sectors.";
constexpr const char* legacyBestLapPrefix = "Vortane.maneuver2.legacy.bestLap.";
constexpr const char* legacySectorsPrefix = "Vortane.maneuver2.legacy.sectors.";

// The standard store in the program; a test process has a store of its own.
std::shared_ptr<Defaults> recordsStore() {
    try {
        return TarvelloTestEnvironment::defaults();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A stored number (not a Boolean, not text).
std::optional<double> recordNumber(const std::optional<DefaultsValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* d = value->get<double>()) return *d;
    if (const auto* i = value->get<std::int64_t>()) return static_cast<double>(*i);
    return std::nullopt;
}

// A best lap only counts when it is a real duration: above 0 and finite.
std::optional<double> usableLapTime(const std::optional<DefaultsValue>& value) {
    const auto t = recordNumber(value);
    if (!t || !std::isfinite(*t) || *t <= 0) return std::nullopt;
    return t;
}

DefaultsArray toDefaultsArray(const std::vector<double>& values) {
    DefaultsArray out;
    out.reserve(values.size());
    for (double v : values) out.emplace_back(v);
    return out;
}

void writeBestSectors(const std::string& layoutName, const std::vector<double>& times) {
    if (const auto store = recordsStore()) try {
            store->set(sectorsPrefix + layoutName, toDefaultsArray(times));
        } catch (const std::exception&) {
        }
}

}  // namespace

// Records

std::string VortaneGameCore::currentLayoutName() {
    const auto track = VortaneTrack::current();
    return track ? track->layoutName : std::string();
}

std::optional<std::vector<double>> VortaneGameCore::doubleArray(const std::vector<DefaultsValue>& values) {
    std::vector<double> out;
    out.reserve(values.size());
    for (const auto& v : values) {
        const auto number = recordNumber(v);
        if (!number || !std::isfinite(*number)) return std::nullopt;
        out.push_back(*number);
    }
    return out;
}

void VortaneGameCore::recordBestLap(double t) {
    if (demoActive) return;
    if (!simulation.lastLapWasRecordEligible || !(t > 0) || !std::isfinite(t)) return;
    const auto store = recordsStore();
    if (!store) return;
    const std::string key = bestLapPrefix + currentLayoutName();
    try {
        const auto stored = usableLapTime(store->storedObject(key));
        if (!stored || t < *stored) store->set(key, t);
    } catch (const std::exception&) {
    }
}

std::optional<double> VortaneGameCore::storedBestLap() const {
    const auto store = recordsStore();
    if (!store) return std::nullopt;
    const std::string layout = currentLayoutName();
    const std::string key = bestLapPrefix + layout;
    const std::string legacyKey = legacyBestLapPrefix + layout;
    try {
        if (!store->storedObject(key))
            if (const auto legacy = recordNumber(store->storedObject(legacyKey))) {
                store->set(key, *legacy);
                store->remove(legacyKey);
            }
        return usableLapTime(store->storedObject(key));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<double>> VortaneGameCore::storedBestSectors(const std::string& layoutName) {
    const auto store = recordsStore();
    if (!store) return std::nullopt;
    const std::string key = sectorsPrefix + layoutName;
    const std::string legacyKey = legacySectorsPrefix + layoutName;
    try {
        if (!store->storedObject(key))
            if (const auto legacy = store->storedObject(legacyKey))
                if (const auto* items = legacy->get<DefaultsArray>())
                    if (const auto values = doubleArray(*items)) {
                        store->set(key, toDefaultsArray(*values));
                        store->remove(legacyKey);
                    }
        const auto stored = store->storedObject(key);
        const auto* items = stored ? stored->get<DefaultsArray>() : nullptr;
        if (!items) return std::nullopt;
        return doubleArray(*items);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool VortaneGameCore::migratedBool(const std::string& key, const std::string& legacyKey) {
    const auto store = recordsStore();
    if (!store) return false;
    try {
        if (!store->storedObject(key))
            if (const auto legacy = store->storedObject(legacyKey); legacy && legacy->is<bool>()) {
                store->set(key, *legacy->get<bool>());
                store->remove(legacyKey);
            }
        return store->boolean(key);
    } catch (const std::exception&) {
        return false;
    }
}

// Ghost lap

struct VortaneGameCore::GhostInbox {
    std::mutex lock;
    std::vector<std::pair<std::optional<VortaneGhostLap>, std::string>> arrived;
};

void VortaneGameCore::deliverLoadedGhost(const std::weak_ptr<GhostInbox>& inbox, std::optional<VortaneGhostLap> lap,
                                         const std::string& layoutName) {
    // Runs on the ghost queue: the lap waits for the main thread's next frame.
    const auto box = inbox.lock();
    if (!box) return;
    std::lock_guard guard(box->lock);
    box->arrived.emplace_back(std::move(lap), layoutName);
}

void VortaneGameCore::installLoadedGhost(std::optional<VortaneGhostLap> lap, const std::string& layoutName) {
    if (layoutName != ghostLoadedLayout || !lap) return;
    if (!ghostLap || lap->lapTime < ghostLap->lapTime) ghostLap = std::move(lap);
}

void VortaneGameCore::installArrivedGhosts() {
    if (!ghostInbox_) return;
    std::vector<std::pair<std::optional<VortaneGhostLap>, std::string>> arrived;
    {
        std::lock_guard guard(ghostInbox_->lock);
        arrived.swap(ghostInbox_->arrived);
    }
    for (auto& [lap, layout] : arrived) installLoadedGhost(std::move(lap), layout);
}

void VortaneGameCore::updateGhostLap() {
    if (!ghostInbox_) ghostInbox_ = std::make_shared<GhostInbox>();
    installArrivedGhosts();
    const std::string layout = currentLayoutName();
    if (layout != ghostLoadedLayout) {
        ghostLoadedLayout = layout;
        ghostLap.reset();
        const auto directory = VortaneGhostLap::directory();
        const std::weak_ptr<GhostInbox> inbox = ghostInbox_;
        VortaneGhostQueue::shared().async([inbox, layout, directory] {
            VortaneGhostLap::load(layout, directory, [&](std::optional<VortaneGhostLap> lap) {
                deliverLoadedGhost(inbox, std::move(lap), layout);
            });
        });
    }
    if (simulation.completedLapSerial == lastSeenCompletedLapSerial) return;
    lastSeenCompletedLapSerial = simulation.completedLapSerial;
    if (demoActive || !simulation.lastCompletedLap) return;
    const VortaneGhostLap& lap = *simulation.lastCompletedLap;
    if (lap.layoutName != layout) return;
    if (ghostLap && ghostLap->lapTime <= lap.lapTime) return;
    ghostLap = lap;
    VortaneGhostQueue::shared().async(
        [lap, directory = VortaneGhostLap::directory()] { VortaneGhostLap::save(lap, directory); });
}

// Lap coach

void VortaneGameCore::resetLapCoach() {
    coachSectorStart = 0;
    coachCheckpoint = 0;
    coachLapCount = 0;
    coachTimes.clear();
    coachContacts.clear();
    coachOverspeedShare.clear();
    coachSectorContacts = 0;
    coachSectorOverspeed = 0;
    coachSectorFrames = 0;
}

void VortaneGameCore::updateLapCoach() {
    if (!simulation.raceStarted) return resetLapCoach();
    if (simulation.gameOver) return;
    const auto shared = VortaneRacingLine::shared();
    const VortaneRacingLine& line = *shared;
    updateNearestLineIndex(line);
    if (simulation.lapsCompleted < coachLapCount) resetLapCoach();
    const bool contact = simulation.wallImpact > 0.05;
    if (contact && !coachContactActive) ++coachSectorContacts;
    coachContactActive = contact;
    if (!line.points.empty()) {
        ++coachSectorFrames;
        if (line.state(lastNearestLineIndex, lastNearestLineIndex, length(simulation.velocity)) ==
            VortaneRacingLine::State::brake)
            ++coachSectorOverspeed;
    }
    if (coachCheckpoint < simulation.nextRaceCheckpoint) {
        coachCheckpoint = simulation.nextRaceCheckpoint;
        closeCoachSector(false, simulation.raceTime);
    }
    if (coachLapCount < simulation.lapsCompleted) {
        coachLapCount = simulation.lapsCompleted;
        closeCoachSector(true, simulation.lastLapTime);
        recordBestLap(simulation.lastLapTime);
        coachCheckpoint = 0;
        coachSectorStart = 0;
    }
}

void VortaneGameCore::closeCoachSector(bool lapComplete, double time) {
    coachTimes.push_back(std::max(time - coachSectorStart, 0.0));
    coachContacts.push_back(coachSectorContacts);
    coachOverspeedShare.push_back(coachSectorFrames > 0 ? static_cast<double>(coachSectorOverspeed) /
                                                              static_cast<double>(coachSectorFrames)
                                                        : 0.0);
    coachSectorStart = time;
    coachSectorContacts = 0;
    coachSectorOverspeed = 0;
    coachSectorFrames = 0;
    if (!lapComplete) return;
    const std::string layout = currentLayoutName();
    if (!coachBest.count(layout))
        if (const auto stored = storedBestSectors(layout); stored && stored->size() == coachTimes.size())
            coachBest[layout] = *stored;
    const bool eligible = !demoActive && simulation.lastLapWasRecordEligible;
    const auto best = coachBest.find(layout);
    if (best != coachBest.end() && best->second.size() == coachTimes.size()) {
        std::optional<std::size_t> worst;
        double maximum = 0.15;
        for (std::size_t i = 0; i < coachTimes.size(); ++i) {
            const double loss = coachTimes[i] - best->second[i];
            if (loss > maximum) {
                maximum = loss;
                worst = i;
            }
        }
        if (!worst) {
            coachingText = localized("vortane.coach.clean");
        } else {
            const char* cause = coachContacts[*worst] >= 1          ? "vortane.coach.contact"
                                : coachOverspeedShare[*worst] > 0.25 ? "vortane.coach.brake"
                                                                     : "vortane.coach.speed";
            coachingText = formatLocalized(localized("vortane.coach.sector"),
                                           {static_cast<std::int64_t>(*worst + 1), maximum, localized(cause)});
        }
        coachingExpiry = mediaTime() + 6;
        if (eligible) {
            std::vector<double> merged(coachTimes.size());
            for (std::size_t i = 0; i < merged.size(); ++i) merged[i] = std::min(coachTimes[i], best->second[i]);
            best->second = merged;
            writeBestSectors(layout, merged);
        }
    } else {
        if (eligible) {
            coachBest[layout] = coachTimes;
            writeBestSectors(layout, coachTimes);
        }
        coachingText = localized("vortane.coach.reference");
        coachingExpiry = mediaTime() + 5;
    }
    coachTimes.clear();
    coachContacts.clear();
    coachOverspeedShare.clear();
}

void VortaneGameCore::updateNearestLineIndex() { updateNearestLineIndex(*VortaneRacingLine::shared()); }

void VortaneGameCore::updateNearestLineIndex(const VortaneRacingLine& line) {
    const auto n = static_cast<std::int64_t>(line.points.size());
    if (n < 9) return;
    const auto wrapped = [n](std::int64_t i) { return ((i % n) + n) % n; };
    const std::int64_t b = lastNearestLineIndex;
    std::int64_t bestIndex = wrapped(b);
    double bestDistance = length(line.points[static_cast<std::size_t>(bestIndex)].position - simulation.position);
    const auto consider = [&](std::int64_t i) {
        const double d = length(line.points[static_cast<std::size_t>(i)].position - simulation.position);
        if (d < bestDistance) {
            bestDistance = d;
            bestIndex = i;
        }
    };
    for (std::int64_t offset = -30; offset <= 50; ++offset) consider(wrapped(b + offset));
    if (bestDistance > 60)
        for (std::int64_t i = 0; i < n; ++i) consider(i);
    lastNearestLineIndex = bestIndex;
}

// Brake gate

std::optional<std::int64_t> VortaneGameCore::brakeGateCandidate(const VortaneRacingLine& line,
                                                                std::int64_t nearestIndex) const {
    const auto n = static_cast<std::int64_t>(line.points.size());
    if (n <= 8) return std::nullopt;
    const double speed = length(simulation.velocity);
    double distance = 0;
    std::int64_t k = nearestIndex;
    // The same window the racing line is drawn over: 320 units ahead.
    for (std::int64_t steps = 0; distance < 320 && steps < n; ++steps, ++k) {
        if (line.state(k, nearestIndex, speed) == VortaneRacingLine::State::brake) return ((k % n) + n) % n;
        const auto a = line.point(k);
        const auto b = line.point(k + 1);
        distance += length(b->position - a->position);
    }
    return std::nullopt;
}

std::optional<std::int64_t> VortaneGameCore::advanceBrakeGate(const VortaneRacingLine& line,
                                                              std::optional<std::int64_t> candidate,
                                                              std::int64_t nearestIndex) {
    if (activeBrakeGate) {
        const std::int64_t g = *activeBrakeGate;
        const double d = line.distance(nearestIndex, g);
        const bool passed = lastGateArcDistance && *lastGateArcDistance < 14 && line.length > 60 && d > line.length - 28;
        if (passed) {
            const auto point = line.point(g);
            const double limit = (point ? point->cornerSpeed : 0) * 1.08;
            if (length(simulation.velocity) <= limit) {
                if (host_.haptic) host_.haptic(true);
            } else if (host_.haptic) {
                // Too fast: the generic pattern twice, now and once drawing completes.
                host_.haptic(false);
                host_.haptic(false);
            }
            activeBrakeGate.reset();
            lastGateArcDistance.reset();
        } else {
            lastGateArcDistance = d;
            if (!candidate && d > 26) {
                activeBrakeGate.reset();
                lastGateArcDistance.reset();
                return std::nullopt;
            }
            return g;
        }
    }
    if (!candidate) return std::nullopt;
    activeBrakeGate = *candidate;
    lastGateArcDistance = line.distance(nearestIndex, *candidate);
    return *candidate;
}

std::optional<std::vector<VortaneProjectedPoint>> VortaneGameCore::brakeGateOutline(std::int64_t pointIndex) {
    const auto track = simulation.trackSnapshot;
    if (!track || track->rings.empty()) return std::nullopt;
    const auto count = static_cast<std::int64_t>(track->rings.size());
    const VortaneRouteRing& ring = track->rings[static_cast<std::size_t>(((pointIndex % count) + count) % count)];
    if (!isVisibleFromPlayer(ring.center)) return std::nullopt;
    const double w = 0.86 * ring.halfWidth;
    const double h = 0.86 * ring.halfHeight;
    const std::array<std::array<double, 2>, 8> corners{
        {{-w, -h}, {0, -h}, {w, -h}, {w, 0}, {w, h}, {0, h}, {-w, h}, {-w, 0}}};
    std::vector<VortaneProjectedPoint> outline;
    for (const auto& [a, b] : corners) {
        const auto p = project(cameraSpace(ring.center + ring.right * a + ring.up * b));
        if (!p) return std::nullopt;
        outline.push_back(*p);
    }
    return outline;
}

// Track menu

void VortaneGameCore::openTrackMenu() {
    trackMenuEntries.clear();
    for (auto& [name, source] : VortaneRacetrackLibrary::menuEntries()) trackMenuEntries.push_back({name, source});
    std::stable_sort(trackMenuEntries.begin(), trackMenuEntries.end(),
                     [](const TrackMenuEntry& a, const TrackMenuEntry& b) { return a.name < b.name; });
    const std::string current = VortaneRacetrackLibrary::layoutKey(currentLayoutName());
    trackMenuIndex = 0;
    for (std::size_t i = 0; i < trackMenuEntries.size(); ++i) {
        const std::string& name = trackMenuEntries[i].name;
        if (VortaneRacetrackLibrary::layoutKey(name) == current ||
            (current == VortaneTrack::builtInLayoutName && name == "ORIGINAL")) {
            trackMenuIndex = static_cast<std::int64_t>(i);
            break;
        }
    }
    trackMenuVisible = true;
    clearHeld();
    clearInput(input, true);
    pausedFrameDirty = true;
}

void VortaneGameCore::trackMenuKey(const VortaneKeyEvent& event) {
    const std::int64_t n = std::max<std::int64_t>(static_cast<std::int64_t>(trackMenuEntries.size()), 1);
    const auto wrapped = [n](std::int64_t i) { return ((i % n) + n) % n; };
    pausedFrameDirty = true;
    if (event.key == VortaneKeys::down) {
        trackMenuIndex = wrapped(trackMenuIndex + 1);
    } else if (event.key == VortaneKeys::up) {
        trackMenuIndex = wrapped(trackMenuIndex + n - 1);
    } else if (event.key == VortaneKeys::returnKey || event.key == VortaneKeys::enter) {
        if (!trackMenuEntries.empty())
            switchTrack(trackMenuEntries[static_cast<std::size_t>(wrapped(trackMenuIndex))].name);
        trackMenuVisible = false;
    } else if (event.key == VortaneKeys::escape || event.letter == U'n') {
        trackMenuVisible = false;
    }
}

bool VortaneGameCore::switchTrack(const std::string& name) {
    const std::string upper = VortaneRacetrackLibrary::layoutKey(name);
    if (upper == "ORIGINAL" || upper == VortaneTrack::builtInLayoutName) {
        if (!VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true)) return false;
    } else {
        const auto track = VortaneRacetrackLibrary::loadTrack(name, 24.0, 5.0);
        if (!track || !VortaneTrack::install(track->nodes, track->layoutName, 3, false)) return false;
    }
    const auto snapshot = VortaneTrack::current();
    simulation = newSimulation(snapshot, VortaneBalance::standard());
    throttle.targetSpeed.reset();
    camera = VortaneCamera{};
    clearInput(input, false);
    clearHeld();
    activeBrakeGate.reset();
    lastGateArcDistance.reset();
    resetLapCoach();
    rayLighting.reset();
    if (host_.rayLighting)
        rayLighting = trackDerivedCache()->makeRayLighting(static_cast<std::int64_t>(simulation.enemies.size()));
    ghostLoadedLayout.clear();
    lastSeenCompletedLapSerial = 0;
    pausedFrameDirty = true;
    return true;
}

// Accessibility

VortaneAccessibilityStateTracker::GameState VortaneGameCore::accessibilityGameState() const {
    using State = VortaneAccessibilityStateTracker::GameState;
    if (accessibilityPaused || flightHelpVisible) return State::paused;
    if (simulation.gameOver) return State::destroyed;
    if (simulation.escaped) return State::complete;
    return State::active;
}

std::int64_t VortaneGameCore::accessibilityEnergy() const {
    const double energy = simulation.energy;
    if (std::isnan(energy)) return 100;
    return static_cast<std::int64_t>(std::round(std::clamp(energy, 0.0, 100.0)));
}

void VortaneGameCore::updateAccessibilityStatus(bool announce) {
    using State = VortaneAccessibilityStateTracker::GameState;
    const State state = accessibilityGameState();
    const char* key = state == State::paused      ? "vortane.a11y.status.paused"
                      : state == State::destroyed ? "vortane.a11y.status.destroyed"
                      : state == State::complete  ? "vortane.a11y.status.complete"
                                                  : "vortane.a11y.status.active";
    const auto change = accessibilityState.update(state, simulation.energy);
    accessibilityValue = formatLocalized(localized("vortane.a11y.value"), {localized(key), accessibilityEnergy()});
    if (announce && change != VortaneAccessibilityStateTracker::Change::nothing && host_.accessibilityStatusChanged)
        host_.accessibilityStatusChanged();
}

std::vector<std::string> VortaneGameCore::accessibilityActionKeys() const {
    return {accessibilityPaused ? "vortane.a11y.resume" : "vortane.a11y.pause", "vortane.a11y.restart",
            "vortane.a11y.exit"};
}

bool VortaneGameCore::performAccessibilityAction(const std::string& key) {
    if (key == "vortane.a11y.pause" || key == "vortane.a11y.resume") setAccessibilityPaused(key == "vortane.a11y.pause");
    else if (key == "vortane.a11y.restart") restartFromAccessibility();
    else if (key == "vortane.a11y.exit") beginExit();
    else return false;
    return true;
}

}  // namespace tarvello
