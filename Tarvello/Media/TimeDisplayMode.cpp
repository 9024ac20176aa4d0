/*
 * Translates the chosen time display between its stored text, its title key and its frame rate.
 * The list of modes is the authority for reading: stored text is matched against the raw value of
 * each listed mode, and a mode outside the list can be written but reads back as adaptive. The
 * current choice is looked up in the defaults on each call. The loudness measure has a similar
 * pair of conversions at the end.
 */
#include "Tarvello/Media/TimeDisplayMode.h"

#include <algorithm>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

const std::vector<TimeDisplayMode>& TimeDisplayMode::allModes() {
    static const std::vector<TimeDisplayMode> modes{
        adaptive(),          clock(),           timecodeAdaptive(),  fps(24, true, false), fps(24, false, false),
        fps(25, false, false), fps(30, true, true), fps(30, true, false), fps(30, false, false),
        fps(48, true, false), fps(48, false, false), fps(50, false, false), fps(60, true, true),
        fps(60, true, false), fps(60, false, false), fps(100, false, false), fps(120, false, false),
    };
    return modes;
}

TimeDisplayMode TimeDisplayMode::fromRawValue(std::string_view raw) {
    const auto& modes = allModes();
    // Compares with the text rawValue() builds, so writing and reading cannot drift apart.
    // "fps.30.int.df" is well formed but matches no listed mode, and gives adaptive.
    auto it = std::find_if(modes.begin(), modes.end(), [&](const TimeDisplayMode& m) { return m.rawValue() == raw; });
    return it == modes.end() ? adaptive() : *it;
}

std::string TimeDisplayMode::rawValue() const {
    switch (kind) {
    case Case::adaptive: return "adaptive";
    case Case::clock: return "clock";
    case Case::timecodeAdaptive: return "timecodeAdaptive";
    case Case::fps: break;
    }
    // 30 NTSC with drop frame gives "fps.30.1001.df", plain 25 gives "fps.25.int.ndf". Stored
    // choices are found by this text, so a change to it turns them into adaptive.
    return "fps." + std::to_string(nominal) + (ntsc ? ".1001" : ".int") + (dropFrame ? ".df" : ".ndf");
}

std::string TimeDisplayMode::titleKey() const {
    switch (kind) {
    case Case::adaptive: return "time.mode.adaptive";
    case Case::clock: return "time.mode.clock";
    case Case::timecodeAdaptive: return "time.mode.timecodeAdaptive";
    case Case::fps: break;
    }
    // Drop frame has titles of its own at 30 and 60 only; at 24 and 48 the flag does not change
    // the title.
    if (ntsc) {
        switch (nominal) {
        case 24: return "time.mode.fps2398";
        case 30: return dropFrame ? "time.mode.fps2997df" : "time.mode.fps2997ndf";
        case 48: return "time.mode.fps4795";
        case 60: return dropFrame ? "time.mode.fps5994df" : "time.mode.fps5994ndf";
        default: break;
        }
    }
    // NTSC variants of 25, 50, 100 and 120 share the integer mode's title.
    static const std::int64_t integerRates[] = {24, 25, 30, 48, 50, 60, 100, 120};
    const bool integerTitle = ntsc ? (nominal == 25 || nominal == 50 || nominal == 100 || nominal == 120)
                                   : std::find(std::begin(integerRates), std::end(integerRates), nominal) !=
                                         std::end(integerRates);
    if (integerTitle) return "time.mode.fps" + std::to_string(nominal);
    return "time.mode.adaptive";
}

double TimeDisplayMode::effectiveRate() const {
    // The floor of 1 covers modes that are not `fps`, whose nominal is 0, and keeps the result
    // above zero for callers that divide by it. 30 NTSC gives about 29.97003.
    const double n = static_cast<double>(std::max<std::int64_t>(nominal, 1));
    return ntsc ? n * 1000.0 / 1001.0 : n;
}

TimeDisplayMode TimeDisplayMode::current(const Defaults& defaults) {
    auto raw = defaults.string(defaultsKey);
    return raw ? fromRawValue(*raw) : adaptive();
}

TimeDisplayMode TimeDisplayMode::current() {
    // Defaults that cannot be reached cost the user's choice, not the display.
    try {
        return current(*TarvelloTestEnvironment::defaults());
    } catch (const std::exception&) {
        return adaptive();
    }
}

std::optional<LoudnessDisplayMeasure> loudnessDisplayMeasure(std::string_view raw) {
    // The match is exact, case included. "none" is a choice of its own, while an empty optional
    // means that the text is no known measure.
    if (raw == "lufs") return LoudnessDisplayMeasure::lufs;
    if (raw == "rms") return LoudnessDisplayMeasure::rms;
    if (raw == "none") return LoudnessDisplayMeasure::none;
    return std::nullopt;
}

std::string_view rawValue(LoudnessDisplayMeasure measure) {
    switch (measure) {
    case LoudnessDisplayMeasure::lufs: return "lufs";
    case LoudnessDisplayMeasure::rms: return "rms";
    case LoudnessDisplayMeasure::none: return "none";
    }
    return "lufs";
}

}  // namespace tarvello
