/*
 * Turns simulation state into what a head-up display shows: status texts, dial geometry, lap panel
 * data and layout, sector chips, fades and the help card. The functions draw nothing; they return
 * strings, numbers and small structs. Fixed wording is localized once and kept in function-local
 * statics, while the status texts are built afresh from the simulation on each call. Numeric
 * readouts pass through roundedReadout, so a value that cannot be shown becomes a placeholder. For
 * the lap panel, VortaneLapPanelData::from comes first, and its result feeds both sectorChips and
 * lapPanelLayout.
 */
#include "Tarvello/Game/VortaneHud.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/PlainNumbers.h"

namespace tarvello {

// The factors convert metres per second: 100 m/s is 360 km/h, or about 223.7 mph. Keep the major
// step a multiple of the tick step, since dialTicks marks major ticks only among the ticks it
// generates.
VortaneSpeedUnit VortaneSpeedUnit::forImperial(bool imperial) {
    if (imperial) return {2.23694, "mph", 240, 20, 40};
    return {3.6, "km/h", 360, 20, 60};
}

// This is the set that load puts in the table. A key passed to text or format has to be listed
// here, or it yields an empty string; keys passed straight to localized need no entry.
const std::vector<std::string_view>& VortaneHudTexts::keys() {
    static const std::vector<std::string_view> all{
        "vortane.energy",       "vortane.boost",         "vortane.weapon",          "vortane.weapon.heavy",
        "vortane.weapon.pulse", "vortane.hud.record",    "vortane.hud.lap",         "vortane.hud.lap.none",
        "vortane.hud.target",   "vortane.hud.countdown", "vortane.hud.rolling",     "vortane.tracks.title",
        "vortane.tracks.hint",  "vortane.tracks.source", "vortane.coach.reference", "vortane.coach.clean",
        "vortane.coach.sector", "vortane.coach.contact", "vortane.coach.brake",     "vortane.coach.speed",
        "vortane.demo.banner"};
    return all;
}

VortaneHudTexts VortaneHudTexts::load() {
    VortaneHudTexts table;
    for (const auto key : keys()) table.texts_.emplace(std::string(key), localized(key));
    return table;
}

// The table is filled on first use and then kept, so a language change after that does not reach
// it.
const VortaneHudTexts& VortaneHudTexts::shared() {
    static const VortaneHudTexts table = load();
    return table;
}

// Returns a reference, so an unknown key needs an empty string with static lifetime to refer to.
const std::string& VortaneHudTexts::text(std::string_view key) const {
    if (const auto it = texts_.find(key); it != texts_.end()) return it->second;
    static const std::string none;
    return none;
}

std::string VortaneHudTexts::format(std::string_view key, const std::vector<FormatArgument>& arguments) const {
    return formatLocalized(text(key), arguments);
}

namespace VortaneHud {

// Rounds to whole milliseconds before splitting, so the carry reaches the minutes: 59.9996 gives
// 60000 ms and reads 1:00.000, not 0:60.000. Likewise 83.4567 reads 1:23.457. Negative, non-finite
// and huge times show dashes.
std::string formatLapTime(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e12) return "\u2014:\u2014.---";
    const auto ms = static_cast<std::int64_t>(std::llround(seconds * 1000));
    char text[48];
    std::snprintf(text, sizeof text, "%d:%02d.%03d", static_cast<int>(ms / 60000), static_cast<int>((ms % 60000) / 1000),
                  static_cast<int>(ms % 1000));
    return text;
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The range is tested before the cast
// because converting an out-of-range double to an integer is undefined. The lower bound itself is
// allowed, as -2^63 does fit.
std::optional<std::int64_t> roundedReadout(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double r = std::round(value);
    // 2^63 itself does not fit.
    if (r >= 9.2233720368547758e18 || r < -9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

// Fully opaque for two seconds, then a linear fade over one second: 2.25 gives 0.75. The cutoff
// also turns the negative values after three seconds into an exact 0.
double titleWordMarkOpacity(double elapsed) {
    const double a = elapsed <= 2 ? 1 : 1 - (elapsed - 2);
    return a <= 0.001 ? 0 : a;
}

// 10.5 percent of the width, held between 52 and 88: a width of 600 gives 63, while 400 stops at
// 52 and 1000 at 88.
double titleWordMarkSize(double viewWidth) { return std::min(std::max(viewWidth * 0.105, 52.0), 88.0); }

// Opaque up to six seconds, then gone within 1.2: at 6.6 the result is 0.5, and from just before
// 7.2 onwards it is 0.
double controlsHintOpacity(double elapsed) {
    const double h = elapsed < 6 ? 1 : 1 - (elapsed - 6) / 1.2;
    return h <= 0.01 ? 0 : h;
}

namespace {

// The type of the result carries the outcome: an integer when the value can be shown, a string
// when it cannot. readoutText branches on that.
FormatArgument readoutArgument(double value) {
    if (const auto r = roundedReadout(value)) return *r;
    return std::string(missingReadout);
}

// An integer readout whose value cannot be shown: the format's integer slot takes the dashes.
std::string readoutText(std::string format, double value) {
    const auto argument = readoutArgument(value);
    if (std::holds_alternative<std::string>(argument))
        for (const std::string_view integer : {"%lld", "%ld", "%d"})
            if (const auto at = format.find(integer); at != std::string::npos) {
                // The argument is now a string, so the slot must take one: "E %lld" becomes "E
                // %@". Only the first integer slot found is changed, and format is a by-value
                // copy, so the shared text stays intact.
                format.replace(at, integer.size(), "%@");
                break;
            }
    return formatLocalized(format, {argument});
}

}  // namespace

// Each field is decided independently, and one whose condition does not hold keeps its default.
// Drifting takes precedence over cruise when a target speed is also set.
StatusTexts statusTexts(const VortaneSimulation& sim, std::optional<double> targetSpeed, bool demoActive,
                        const VortaneSpeedUnit& unit, const VortaneHudTexts& texts) {
    StatusTexts out;
    if (sim.drifting) out.flightMode = localized("vortane.flight.drift");
    else if (targetSpeed) out.flightMode = localized("vortane.flight.cruise");
    out.energy = readoutText(texts.text("vortane.energy"), sim.energy);
    // The charge is a fraction shown as a percentage: 0.42 reads 42.
    out.boost = readoutText(texts.text("vortane.boost"), sim.boostCharge * 100);
    out.weapon = texts.format("vortane.weapon", {texts.text(sim.selectedWeapon == VortaneWeapon::heavy
                                                                 ? "vortane.weapon.heavy"
                                                                 : "vortane.weapon.pulse")});
    // The order sets the priority: outcome first, then remaining drones, then the reactor, then
    // the exit. Reactor health is rounded up so that 0.2 reads 1 rather than 0 while it still
    // stands, and negative health reads 0. A non-finite value skips the rounding and clamping so
    // that readoutText can show dashes.
    if (sim.escaped) out.objective = localized("vortane.complete");
    else if (sim.gameOver) out.objective = localized("vortane.destroyed");
    else if (const auto alive = sim.aliveEnemyCount(); alive > 0)
        out.objective = localizedFormat("vortane.drones", {alive});
    else if (!sim.reactorDestroyed)
        out.objective = readoutText(localized("vortane.reactor"), std::isfinite(sim.reactorHealth)
                                                                 ? std::max(std::ceil(sim.reactorHealth), 0.0)
                                                                 : sim.reactorHealth);
    else out.objective = localized("vortane.exit");
    // The target speed is held in the simulation's unit and converted here, so the number always
    // agrees with the label beside it.
    if (targetSpeed) out.cruiseTarget = texts.format("vortane.hud.target", {unit.factor * *targetSpeed, unit.label});
    if (!sim.raceStarted) {
        // Before the start, the countdown replaces the distance to the line once it falls below
        // 9.5 seconds. A non-finite countdown keeps the distance showing, and a negative one is
        // held at 0.
        if (std::isfinite(sim.countdownSeconds) && sim.countdownSeconds < 9.5)
            out.countdown = texts.format("vortane.hud.countdown", {std::max(sim.countdownSeconds, 0.0)});
        else out.countdown = texts.format("vortane.hud.rolling", {sim.distanceToStartLine});
    }
    if (demoActive) out.demoBanner = texts.text("vortane.demo.banner");
    // Escaping wins over gameOver when both are set, in agreement with the objective above.
    if (sim.gameOver) out.endBanner = localized(sim.escaped ? "vortane.complete" : "vortane.destroyed");
    else if (sim.escaped) out.endBanner = localized("vortane.complete");
    return out;
}

// The angle falls from 225 degrees at zero to -45 at the maximum, in radians. Half scale, such as
// 180 of 360, gives 225 - 135 = 90 degrees. Negative and NaN ratios rest at the start, and
// readings above the maximum stop at the end.
double dialAngle(double value, double maximum) {
    constexpr double start = 225 * std::numbers::pi / 180, sweep = 270 * std::numbers::pi / 180;
    const double f = value / maximum;
    if (!(f > 0)) return start;
    return start - sweep * std::min(f, 1.0);
}

std::vector<DialTick> dialTicks(const VortaneSpeedUnit& unit) {
    std::vector<DialTick> ticks;
    if (!(unit.tickStep > 0) || !std::isfinite(unit.dialMaximum)) return ticks;
    for (std::int64_t i = 0;; ++i) {
        // Multiplying by the index keeps rounding errors from adding up from tick to tick. A
        // maximum of 360 with steps of 20 and 60 gives 19 ticks, 7 of them major. The small
        // tolerance keeps the tick at the maximum, and the index limit bounds the list when the
        // step is tiny.
        const double v = unit.tickStep * static_cast<double>(i);
        if (v > unit.dialMaximum + 1e-9 || i > 10000) break;
        const bool major = unit.majorTickStep > 0 && std::abs(std::fmod(v, unit.majorTickStep)) < 1e-9;
        ticks.push_back({v, major});
    }
    return ticks;
}

// A full dial gets 54 segments, 5 degrees each on the 270 degree sweep, and short arcs get at
// least 6 so they still look round. From 0 to 120 of 360 gives 18 segments and 19 points, both
// ends included. When to lies below from, there are 6 segments and the points run downwards.
std::vector<double> dialArcValues(double from, double to, double maximum) {
    double count = (to - from) / maximum * 54;
    // The clamp has to precede the cast, since a double beyond the range of int cannot be
    // converted. A zero maximum makes count non-finite, which falls back to 6.
    const int n = std::isfinite(count) ? std::max(static_cast<int>(std::clamp(count, -1e6, 1e6)), 6) : 6;
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(n) + 1);
    for (int j = 0; j <= n; ++j) values.push_back(from + (to - from) * j / n);
    return values;
}

// 18 percent of the width, held between 120 and 190: a width of 800 gives 144.
double miniMapSide(double viewWidth) { return std::min(std::max(viewWidth * 0.18, 120.0), 190.0); }

// Scans every ring. An empty list gives -1, which callers must test before indexing; otherwise the
// first ring is taken unconditionally as the starting candidate, and a tie keeps the lower index.
std::int64_t nearestRingIndex(const std::vector<VortaneRouteRing>& rings, const VortaneVector& position) {
    std::int64_t best = -1;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const double d = length(rings[i].center - position);
        if (best < 0 || d < bestDistance) {
            best = static_cast<std::int64_t>(i);
            bestDistance = d;
        }
    }
    return best;
}

// Takes the faster of this session's best and the stored one, or whichever exists. Boundaries
// split a lap into one more sector than their number, so two give three sectors, and a missing
// track snapshot gives one.
VortaneLapPanelData VortaneLapPanelData::from(const VortaneSimulation& sim, std::optional<double> storedBestLap) {
    VortaneLapPanelData data;
    data.raceStarted = sim.raceStarted;
    data.raceTime = sim.raceTime;
    data.lapsCompleted = sim.lapsCompleted;
    if (sim.bestRaceTime && storedBestLap) data.bestLap = std::min(*sim.bestRaceTime, *storedBestLap);
    else data.bestLap = sim.bestRaceTime ? sim.bestRaceTime : storedBestLap;
    data.sectorTimes = sim.sectorTimes;
    data.bestLapSectorTimes = sim.bestLapSectorTimes;
    data.sectorCount = (sim.trackSnapshot ? static_cast<std::int64_t>(sim.trackSnapshot->sectorBoundaryRings.size()) : 0) + 1;
    return data;
}

// A sector with both a current and a best time shows the difference: 20.10 against 20.35 reads
// "-0.25" as a gain, and a tie also counts as a gain. With no best to compare, the plain time is
// shown, and a sector not yet timed shows its number, counted from 1.
std::vector<SectorChip> sectorChips(const VortaneLapPanelData& data) {
    std::vector<SectorChip> chips;
    const auto k = static_cast<std::size_t>(std::max<std::int64_t>(data.sectorCount, 1));
    char text[64];
    for (std::size_t j = 0; j < k; ++j) {
        if (j < data.sectorTimes.size() && j < data.bestLapSectorTimes.size()) {
            const double d = data.sectorTimes[j] - data.bestLapSectorTimes[j];
            plainSnprintf(text, sizeof text, "%+.2f", d);
            chips.push_back({text, d <= 0 ? SectorChip::Tone::gain : SectorChip::Tone::loss});
        } else if (j < data.sectorTimes.size()) {
            plainSnprintf(text, sizeof text, "%.1f", data.sectorTimes[j]);
            chips.push_back({text, SectorChip::Tone::time});
        } else {
            chips.push_back({"S" + std::to_string(j + 1), SectorChip::Tone::pending});
        }
    }
    return chips;
}

// Stacks the rows by advancing y. With mapBottom 200, a started race and a best lap, the time sits
// at 212, the record at 233 and the chips at 247; without a best lap the chips move up to 233 and
// recordY keeps its default.
LapPanelLayout lapPanelLayout(const VortaneLapPanelData& data, double side, double mapBottom) {
    LapPanelLayout layout;
    double y = mapBottom + 12;
    layout.timeY = y;
    y += data.raceStarted ? 21 : 16;
    if (data.bestLap) {
        layout.recordY = y;
        y += 14;
    }
    layout.chipY = y;
    // Three sectors under a side of 144 get a pitch of 152 / 3, about 50.7, with 3 of that left as
    // the gap. The lower limit of 1 avoids dividing by zero.
    layout.chipPitch = (side + 8) / static_cast<double>(std::max<std::int64_t>(data.sectorCount, 1));
    layout.chipWidth = layout.chipPitch - 3;
    return layout;
}

// The order here is also the order in which helpAccessibilityText reads the sections out. The last
// argument of row marks entries whose key is a display symbol rather than something to press.
std::vector<HelpSection> makeHelpSections() {
    const auto row = [](std::vector<std::string> keys, const char* text, bool symbol = false) {
        return HelpRow{std::move(keys), localized(text), symbol};
    };
    return {
        {localized("vortane.help.section.flight"),
         {row({"W", "S"}, "vortane.help.row.thrust"), row({"A", "D"}, "vortane.help.row.strafe"),
          row({"R", "F"}, "vortane.help.row.vertical"), row({"\u2191", "\u2193"}, "vortane.help.row.pitch"),
          row({"\u2190", "\u2192"}, "vortane.help.row.yaw"), row({"Q", "E"}, "vortane.help.row.roll"),
          row({localized("vortane.help.key.mouse")}, "vortane.help.row.mouse")}},
        {localized("vortane.help.section.speed"),
         {row({"\u21e7"}, "vortane.help.row.boost"), row({"C"}, "vortane.help.row.cruise"),
          row({"X"}, "vortane.help.row.drift")}},
        {localized("vortane.help.section.combat"),
         {row({localized("vortane.help.key.space")}, "vortane.help.row.fire"),
          row({"1", "2"}, "vortane.help.row.weapons")}},
        {localized("vortane.help.section.hud"),
         {row({"\u25c7"}, "vortane.help.row.hitMarker", true), row({"\u25cb"}, "vortane.help.row.flightPath", true)}},
        {localized("vortane.help.section.view"),
         {row({"L"}, "vortane.help.row.racingLine"), row({"V"}, "vortane.help.row.camera")}},
        {localized("vortane.help.section.game"),
         {row({"N"}, "vortane.help.row.track"), row({"T"}, "vortane.help.row.restart"), row({"H"}, "vortane.help.row.help"),
          row({"esc"}, "vortane.help.row.escape")}},
    };
}

// Built on first call and then kept, so the returned reference stays valid and the wording stays
// in the language of that moment.
const std::vector<HelpSection>& helpSections() {
    static const std::vector<HelpSection> sections = makeHelpSections();
    return sections;
}

const std::string& helpTitle() {
    static const std::string title = localized("vortane.help.title");
    return title;
}

const std::string& helpPausedText() {
    static const std::string paused = localized("vortane.help.paused");
    return paused;
}

// Puts each section on one line, in the form "Title: W / S – text. A / D – text", and ends with
// the paused notice on a line of its own. Separators go before every item but the first, so none
// is left trailing.
std::string helpAccessibilityText() {
    std::string out;
    const auto& sections = helpSections();
    for (std::size_t s = 0; s < sections.size(); ++s) {
        if (s) out += "\n";
        out += sections[s].title + ": ";
        for (std::size_t r = 0; r < sections[s].rows.size(); ++r) {
            const auto& row = sections[s].rows[r];
            if (r) out += ". ";
            for (std::size_t k = 0; k < row.keys.size(); ++k) out += (k ? " / " : "") + row.keys[k];
            out += " \u2013 " + row.text;
        }
    }
    return out + "\n" + helpPausedText();
}

}  // namespace VortaneHud

}  // namespace tarvello
