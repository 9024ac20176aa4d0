#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Game/VortaneAccessibilityStateTracker.h"
#include "Tarvello/Game/VortaneCamera.h"
#include "Tarvello/Game/VortaneControl.h"
#include "Tarvello/Game/VortanePilot.h"
#include "Tarvello/Game/VortaneRacingLine.h"
#include "Tarvello/Game/VortaneRayLighting.h"
#include "Tarvello/Game/VortaneSimulation.h"
#include "Tarvello/Game/VortaneTrackCache.h"

namespace tarvello {

// An sRGB colour with alpha, 0...1 per component. Blending mixes every component.
struct VortaneColor {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 1;

    static VortaneColor rgb(unsigned hex);
    VortaneColor blended(const VortaneColor& toward, double fraction) const;
    VortaneColor withAlpha(double alpha) const { return {r, g, b, alpha}; }
    std::array<float, 4> rgba() const;
    // Stable text of the components (part of cache keys).
    std::string description() const;
    friend bool operator==(const VortaneColor&, const VortaneColor&) = default;
};

// The game's colours for one appearance.
struct VortaneGamePalette {
    bool dark = false;
    VortaneColor background;
    VortaneColor surface;
    VortaneColor ink;
    VortaneColor amber;
    static VortaneGamePalette forAppearance(bool dark);
};

struct VortaneWorldVertex {
    std::array<float, 4> position{};
    std::array<float, 4> normal{};
    std::array<float, 4> albedo{};
    std::array<float, 4> shade{};
};
static_assert(sizeof(VortaneWorldVertex) == 64);

struct VortaneWorldLight {
    std::array<float, 4> position{};
    std::array<float, 4> color{};
};
static_assert(sizeof(VortaneWorldLight) == 32);

// The 192-byte frame block: twelve 4-float words.
using VortaneFrameUniforms = std::array<float, 48>;

// Everything the world renderer needs for one frame; the vectors belong to the caller.
struct VortaneWorldFrame {
    const std::vector<VortaneWorldVertex>* dynamicVertices = nullptr;
    const std::vector<VortaneWorldVertex>* wallVertices = nullptr;
    std::uint64_t wallVersion = 0;
    const std::vector<VortaneRayLighting::Factor>* wallLighting = nullptr;
    std::int64_t staticWallSampleCount = 0;
    std::vector<VortaneWorldLight> lights;
    VortaneFrameUniforms uniforms{};
    std::array<float, 4> clearColor{};
    double scale = 1;
};

// Key codes as the toolkit's key values (letters travel as letters).
namespace VortaneKeys {
inline constexpr int escape = 0x01000000;
inline constexpr int returnKey = 0x01000004;
inline constexpr int enter = 0x01000005;
inline constexpr int left = 0x01000012;
inline constexpr int up = 0x01000013;
inline constexpr int right = 0x01000014;
inline constexpr int down = 0x01000015;
inline constexpr int space = 0x20;
inline constexpr int one = 0x31;
inline constexpr int two = 0x32;
}  // namespace VortaneKeys

struct VortaneKeyEvent {
    int key = 0;
    std::optional<char32_t> letter;  // lower case, layout-mapped
    bool autoRepeat = false;
    bool command = false;
};

// What the platform view supplies. Every member is optional; the defaults describe a
// focused view in a window without a world renderer.
struct VortaneGameHost {
    std::function<bool()> hasWindow;
    std::function<bool()> isGameplayFocused;
    std::function<bool()> reduceMotion;
    // Monotonic seconds, for the lighting's pacing and the performance log.
    std::function<double()> uptime;
    std::function<void()> markOverlayDirty;
    std::function<void(std::function<void()>)> postToMainQueue;
    // Absent: no renderer. Otherwise whether a frame was committed.
    std::function<bool(const VortaneWorldFrame&)> renderWorld;
    // The accessibility value changed in a way assistive technology should announce.
    std::function<void()> accessibilityStatusChanged;
    std::function<void(const std::string&)> performanceLog;
    std::function<void(bool levelChange)> haptic;
    // Whether the walls get ray lighting at all.
    bool rayLighting = true;
    // Installs a randomly chosen library track; false when there is none.
    std::function<bool()> pickLibraryTrack;
};

struct VortaneProjectedPoint {
    double x = 0;
    double y = 0;
    double depth = 0;
};

// The game view's state and behaviour without a toolkit: setup, the frame loop, input,
// render preparation and the screen helpers of the overlay. Main thread only.
class VortaneGameCore {
public:
    static constexpr double tooLongFrame = 0.30000000000099997;
    static constexpr double entrySeconds = 0.46;
    static constexpr double exitSeconds = 0.34;
    static constexpr double nearPlane = 0.18;
    static constexpr std::size_t maximumLights = 24;
    static constexpr int performanceWindow = 600;

    VortaneGameCore(std::function<void()> onExit, VortaneGameHost host);
    ~VortaneGameCore();

    // Game
    VortaneSimulation simulation;
    VortaneThrottleController throttle;
    VortaneCamera camera;
    VortaneInput input;
    // Demo
    VortaneDemoGate demoGate;
    bool demoActive = false;
    bool playerActedThisFrame = false;
    // Makes the demo's autopilot input for a frame; none installed, no demo flies.
    std::function<std::optional<VortaneInput>(const VortaneSimulation&, double dt)> demoPilot;
    // The engine's demo pilot while the demo flies: made fresh when it starts, dropped when it ends.
    std::optional<VortanePilot> demoFlight;
    // Frame loop
    std::optional<double> lastTimestamp;
    bool gameplaySuspendedForLifecycle = false;
    bool pausedFrameDirty = true;
    std::uint64_t lastHapticPulseSerial = 0;
    std::uint64_t hapticPulses = 0;
    // Exit
    double transitionProgress = 0;
    bool isExiting = false;
    bool didCompleteExit = false;
    // Modes
    bool flightHelpVisible = false;
    bool comfortableCamera = false;
    bool racingLineVisible = false;
    bool trackMenuVisible = false;
    bool accessibilityPaused = false;
    // Input
    std::set<int> keysDown;
    std::set<char32_t> letterKeysDown;
    std::optional<std::array<double, 2>> dragAnchor;
    // Ghost of the best lap, when one is loaded
    std::optional<VortaneGhostLap> ghostLap;
    // Records, ghost, lap coach, brake gate, track menu and accessibility status
    struct TrackMenuEntry {
        std::string name;
        std::string source;
    };
    std::int64_t trackMenuIndex = 0;
    std::vector<TrackMenuEntry> trackMenuEntries;
    std::string ghostLoadedLayout;
    std::uint64_t lastSeenCompletedLapSerial = 0;
    std::map<std::string, std::vector<double>> coachBest;
    double coachSectorStart = 0;
    std::int64_t coachCheckpoint = 0;
    std::int64_t coachLapCount = 0;
    std::vector<double> coachTimes;
    std::vector<std::int64_t> coachContacts;
    std::vector<double> coachOverspeedShare;
    std::int64_t coachSectorContacts = 0;
    std::int64_t coachSectorOverspeed = 0;
    std::int64_t coachSectorFrames = 0;
    bool coachContactActive = false;
    std::string coachingText;
    double coachingExpiry = 0;
    std::int64_t lastNearestLineIndex = 0;
    std::optional<std::int64_t> activeBrakeGate;
    std::optional<double> lastGateArcDistance;
    VortaneAccessibilityStateTracker accessibilityState;
    std::string accessibilityValue;
    // Rendering
    std::unique_ptr<VortaneRayLighting> rayLighting;
    bool metalWorldRenderedThisFrame = false;
    bool metalWorldEverRendered = false;
    double worldLayerOpacity = 0;
    std::vector<VortaneTrackCache::RouteLight> visibleRouteLights;
    VortaneVector lightSelectionPosition{std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::infinity()};
    std::string lightSelectionLayout;
    std::vector<VortaneWorldVertex> wallVertexCache;
    std::string wallVertexCacheKey;
    std::uint64_t wallVertexCacheVersion = 0;
    std::uint64_t renderedFrames = 0;
    // The last tick neither stepped nor drew: paused, suspended or finished with nothing to redraw.
    bool lastTickWasIdle = false;
    // The last tick stepped the game but drew nothing: the picture would have been the one
    // on screen. The view then ticks less often until something changes or input arrives.
    bool lastTickUnchanged = false;
    // Of the last frame a running tick drew: the picture's inputs and the lighting results
    // taken in by then. None makes the next running tick draw.
    std::optional<std::uint64_t> drawnFrameSignature;
    std::uint64_t drawnLightingResults = 0;
    // Lighting passes started since the picture last changed: once the light has settled
    // after a change (0.58^10: within 0.5 % of its end), a still picture needs no further pass.
    static constexpr std::int64_t lightingPassesAfterChange = 10;
    std::int64_t lightingPassesSinceChange = 0;
    // Where a shot of the chosen weapon would hit now, for the shot marker.
    std::optional<VortaneSimulation::ShotHit> frameShotPrediction;
    // Performance
    std::optional<bool> perfLogging;
    std::vector<double> frameIntervals;
    std::vector<double> cpuIntervals;
    int perfFrameCount = 0;
    int perfHitches = 0;
    double perfIntervalSum = 0;
    double perfIntervalMax = 0;
    double perfBodySum = 0;
    double perfBodyMax = 0;
    // The view
    double width = 0;
    double height = 0;
    double backingScale = 1;
    bool dark = false;

    // Lap and sector records (per layout, in the standard defaults) and the ghost lap
    void recordBestLap(double lapTime);
    std::optional<double> storedBestLap() const;
    static std::optional<std::vector<double>> storedBestSectors(const std::string& layoutName);
    static std::optional<std::vector<double>> doubleArray(const std::vector<DefaultsValue>& values);
    static bool migratedBool(const std::string& key, const std::string& legacyKey);
    static std::string currentLayoutName();
    void updateGhostLap();
    void installLoadedGhost(std::optional<VortaneGhostLap> lap, const std::string& layoutName);
    // Lap coach and brake gate
    void updateLapCoach();
    void resetLapCoach();
    void closeCoachSector(bool lapComplete, double time);
    void updateNearestLineIndex();
    void updateNearestLineIndex(const VortaneRacingLine& line);
    // The gate to draw this frame (a racing-line point index), after the passing check.
    std::optional<std::int64_t> advanceBrakeGate(const VortaneRacingLine& line, std::optional<std::int64_t> candidate,
                                                 std::int64_t nearestIndex);
    // The first point ahead of `nearestIndex` whose state at the craft's speed is brake.
    std::optional<std::int64_t> brakeGateCandidate(const VortaneRacingLine& line, std::int64_t nearestIndex) const;
    // The gate's eight outline points on screen, when its ring is visible and all project.
    std::optional<std::vector<VortaneProjectedPoint>> brakeGateOutline(std::int64_t pointIndex);
    double mediaTime() const { return uptime(); }
    // Track menu and switching
    void openTrackMenu();
    void trackMenuKey(const VortaneKeyEvent& event);
    bool switchTrack(const std::string& name);
    // Accessibility
    VortaneAccessibilityStateTracker::GameState accessibilityGameState() const;
    void updateAccessibilityStatus(bool announce);
    // The energy as told: clamped to 0...100 and rounded, 100 when it is not a number.
    std::int64_t accessibilityEnergy() const;
    // The keys naming the custom actions, in order: pause (resume while paused), restart, exit.
    std::vector<std::string> accessibilityActionKeys() const;
    // Runs the action of that key; false for a key that names none.
    bool performAccessibilityAction(const std::string& key);

    // Frame loop
    void tick(double timestamp);
    void advanceTransition(double dt);
    std::optional<VortaneInput> autopilotInput(double dt);
    void notePlayerInput();
    // Lets the engine's demo pilot fly the idle demo.
    void useEngineDemoPilot();
    // Starts a lighting pass when one is due; whether one started.
    bool feedLighting();
    void recordPerformance(double interval, double cpuStart);
    double smoothTransition() const;

    // Lifecycle
    void stopGameLoop();
    void beginExit();
    void restartFromAccessibility();
    void setAccessibilityPaused(bool paused);

    // Input
    void keyDown(const VortaneKeyEvent& event);
    void keyUp(const VortaneKeyEvent& event);
    void flagsChanged(bool shift, bool command);
    void mouseDown(double x, double y);
    void mouseDragged(double x, double y);
    void mouseUp();
    void updateInputFromHeldKeys();
    void setFlightHelpVisible(bool visible);
    double forwardSpeed() const;

    // Render preparation
    void renderFrame();
    const std::vector<VortaneWorldVertex>& wallVertices(const VortaneColor& surface, const VortaneColor& ink);
    std::vector<VortaneWorldVertex> dynamicVertices(const VortaneColor& surface, const VortaneColor& ink) const;
    std::vector<VortaneWorldLight> frameLights() const;
    // What the drawn picture depends on, hashed: equal values draw equal pictures. Moving
    // bodies count only while the player can see them, time only while something on
    // screen follows it.
    std::uint64_t frameSignature();
    VortaneFrameUniforms frameUniforms(const VortaneColor& surface, const VortaneColor& ink) const;
    std::array<float, 16> viewProjection() const;
    VortaneGamePalette palette() const { return VortaneGamePalette::forAppearance(dark); }
    bool worldRendererPresent() const { return bool(host_.renderWorld); }

    // Screen helpers of the overlay
    VortaneVector cameraSpace(const VortaneVector& world) const;
    double shakeAmount() const;
    std::optional<VortaneProjectedPoint> project(const VortaneVector& cameraPoint) const;
    VortaneProjectedPoint projectClipped(const VortaneVector& cameraPoint) const;
    std::pair<bool, std::array<double, 2>> edgeClampedPoint(const VortaneVector& cameraPoint, double inset) const;
    std::array<double, 2> aimPoint() const;
    std::vector<VortaneVector> clipToNearPlane(const std::vector<VortaneVector>& polygon) const;
    bool isVisibleFromPlayer(const VortaneVector& point);
    bool isSegmentBlocked(const VortaneVector& from, const VortaneVector& to, double minFraction, double maxFraction);
    float litBrightness(std::int64_t corner, std::int64_t panelBase, float base) const;
    VortaneColor wallFillColor(std::int64_t tone, const VortaneColor& base, const VortaneColor& ink, float lighting,
                               double depth) const;
    VortaneColor depthTint(const VortaneColor& color, const VortaneColor& toward, double amount) const;
    double presentationFraction() const;
    // A body's drawn pose: from its previous presentation pose toward its pose by the fraction.
    struct Pose {
        VortaneVector position;
        VortaneQuaternion orientation;
    };
    template <class Body>
    Pose presentedPose(const Body& body) const {
        const double t = presentationFraction();
        const VortaneVector& p = body.position;
        return {body.previousPresentationPosition ? *body.previousPresentationPosition + (p - *body.previousPresentationPosition) * t : p,
                VortaneQuaternion::slerp(body.previousPresentationOrientation.value_or(body.orientation), body.orientation, t)};
    }
    // A new run on the same track; the records stay when asked, the controls are released when asked.
    void restartRun(bool keepRecords, bool releaseControls);
    std::shared_ptr<const VortaneTrackCache> trackDerivedCache() const { return VortaneTrackCache::current(); }
    std::int64_t samplesPerSurface() const { return rayLighting ? rayLighting->samplesPerSurface : 4; }
    // The lighting pair at a sample index, when the ray lighting has one.
    std::optional<VortaneRayLighting::Factor> lightingFactor(std::int64_t index) const;

    // Copies of the geometry handed to the lighting.
    std::vector<VortaneRayLighting::Float3> lightingOccluderPoints() const;
    std::vector<VortaneRayLighting::Sample> lightingSurfaces() const;

    static VortaneSimulation newSimulation(std::shared_ptr<const VortaneTrack::Snapshot> track,
                                           const VortaneBalance& balance);
    static void clearInput(VortaneInput& input, bool keepWeapon);

private:
    void clearHeld();
    bool reduceMotion() const { return host_.reduceMotion && host_.reduceMotion(); }
    double uptime() const;

    std::function<void()> onExit_;
    VortaneGameHost host_;
    VortaneOcclusionQuery occlusion_;
    // Ghost loads finish on the ghost queue and wait here for the main thread; they hold it
    // weakly, so a load that ends after the game is gone is dropped.
    struct GhostInbox;
    static void deliverLoadedGhost(const std::weak_ptr<GhostInbox>& inbox, std::optional<VortaneGhostLap> lap,
                                   const std::string& layoutName);
    void installArrivedGhosts();
    std::shared_ptr<GhostInbox> ghostInbox_;
};

}  // namespace tarvello
