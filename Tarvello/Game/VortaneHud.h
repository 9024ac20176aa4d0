#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/Game/VortaneSimulation.h"

namespace tarvello {

// The unit of the speed readouts and the range of the speed dial.
struct VortaneSpeedUnit {
    double factor = 3.6;  // metres per second to the unit
    std::string label = "km/h";
    double dialMaximum = 360;
    double tickStep = 20;
    double majorTickStep = 60;

    // Miles for the US and UK measurement systems, kilometres for every other.
    static VortaneSpeedUnit forImperial(bool imperial);
    friend bool operator==(const VortaneSpeedUnit&, const VortaneSpeedUnit&) = default;
};

// The localized head-up display texts, looked up together once per process.
class VortaneHudTexts {
public:
    static const std::vector<std::string_view>& keys();
    static const VortaneHudTexts& shared();
    // Looks every key up in the current language now.
    static VortaneHudTexts load();

    const std::string& text(std::string_view key) const;
    std::string format(std::string_view key, const std::vector<FormatArgument>& arguments) const;

private:
    std::map<std::string, std::string, std::less<>> texts_;
};

namespace VortaneHud {

// "m:ss.mmm" of a lap time; dashes for a negative or non-finite time.
std::string formatLapTime(double seconds);
// Rounded half away from zero; empty when not finite or out of the Int range.
std::optional<std::int64_t> roundedReadout(double value);
// Readouts that cannot be shown as an integer show this.
inline constexpr const char* missingReadout = "--";

// Word mark over the start of a run.
double titleWordMarkOpacity(double elapsed);
double titleWordMarkSize(double viewWidth);

// Controls hint in the top-right corner: 1 for six seconds, then fading out in 1.2 s.
double controlsHintOpacity(double elapsed);

// The status texts as they read this frame.
struct StatusTexts {
    std::string flightMode;
    std::string energy;
    std::string boost;
    std::string weapon;
    std::string objective;
    std::optional<std::string> cruiseTarget;
    std::optional<std::string> countdown;  // before the start
    std::optional<std::string> demoBanner;
    std::optional<std::string> endBanner;  // with the restart hint
};
StatusTexts statusTexts(const VortaneSimulation& simulation, std::optional<double> targetSpeed, bool demoActive,
                        const VortaneSpeedUnit& unit, const VortaneHudTexts& texts);

// Speed dial: the angle (radians, 225° at 0 down to −45° at the maximum) of a value.
double dialAngle(double value, double maximum);
struct DialTick {
    double value = 0;
    bool major = false;
};
std::vector<DialTick> dialTicks(const VortaneSpeedUnit& unit);
// The vertices' values of one arc from `from` to `to`.
std::vector<double> dialArcValues(double from, double to, double maximum);

// Mini-map
double miniMapSide(double viewWidth);
// Index of the ring whose centre is nearest (the first of equals); -1 without rings.
std::int64_t nearestRingIndex(const std::vector<VortaneRouteRing>& rings, const VortaneVector& position);

// What the lap panel shows; the game state fills it, the records add their best lap.
struct VortaneLapPanelData {
    bool raceStarted = false;
    double raceTime = 0;
    std::int64_t lapsCompleted = 0;
    std::optional<double> bestLap;
    std::vector<double> sectorTimes;
    std::vector<double> bestLapSectorTimes;
    std::int64_t sectorCount = 1;

    // `storedBestLap` is the best lap the records keep, when there is one.
    static VortaneLapPanelData from(const VortaneSimulation& simulation, std::optional<double> storedBestLap);
};

struct SectorChip {
    enum class Tone { gain, loss, time, pending };
    std::string label;
    Tone tone = Tone::pending;
};
std::vector<SectorChip> sectorChips(const VortaneLapPanelData& data);

// Where the lap panel's lines and chips sit below a map of `side` at (mapX, mapBottom).
struct LapPanelLayout {
    double timeY = 0;    // lap time, or the no-lap text before the start
    std::optional<double> recordY;
    double chipY = 0;
    double chipPitch = 0;
    double chipWidth = 0;
    double chipX(std::size_t index, double mapX) const { return mapX - 4 + chipPitch * static_cast<double>(index); }
};
LapPanelLayout lapPanelLayout(const VortaneLapPanelData& data, double side, double mapBottom);

// Help overlay content.
struct HelpRow {
    std::vector<std::string> keys;
    std::string text;
    bool symbol = false;
};
struct HelpSection {
    std::string title;
    std::vector<HelpRow> rows;
};
std::vector<HelpSection> makeHelpSections();
const std::vector<HelpSection>& helpSections();
const std::string& helpTitle();
const std::string& helpPausedText();
std::string helpAccessibilityText();

}  // namespace VortaneHud

}  // namespace tarvello
