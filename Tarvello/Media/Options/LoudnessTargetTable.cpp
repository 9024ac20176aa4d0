/*
 * Maps each loudness option to its levels, unit family and localized label. The table in row() is
 * the single source of the numbers: target() picks the normal or hot level from it, and label()
 * joins that result with unitFamily(), nameKey() and the localized name. The options off and
 * custom have no row, so label() answers them before it asks for levels.
 */
#include "Tarvello/Media/Options/LoudnessTargetTable.h"

#include <cmath>
#include <cstdio>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/PlainNumbers.h"

namespace tarvello {
namespace {

using L = LoudnessOption;

struct Row {
    double level;
    double hotLevel;
    std::optional<double> ceiling;
};

// Each entry is level, hot level, ceiling. Where the first two are equal, as for web (-16, -16),
// the hot flag changes nothing. An empty ceiling means the label leaves the peak part out.
std::optional<Row> row(LoudnessOption option) {
    switch (option) {
        case L::off:
        case L::custom: return std::nullopt;
        case L::musicHighEnergy: return Row{-9, -9, -0.25};
        case L::euBroadcast: return Row{-23, -22.6, -1};
        case L::internationalExchange: return Row{-24, -22.5, std::nullopt};
        case L::atscBroadcast: return Row{-24, -22.5, -2};
        case L::usBroadcast: return Row{-24, -22.5, -6};
        case L::euCTV: return Row{-23, -22.3, -6};
        case L::japanBroadcast: return Row{-24, -23.2, -1};
        case L::australiaBroadcast: return Row{-24, -23.2, -2};
        case L::chinaBroadcast: return Row{-24, -22.5, -2};
        case L::aes77Interstitial: return Row{-18, -17.9, -1};
        case L::web: return Row{-16, -16, -1};
        case L::social: return Row{-14, -14, -1};
        case L::spotifyAds: return Row{-16, -14.8, -2};
        case L::amazonAds: return Row{-14, -14, -0.2};
        case L::podcast: return Row{-16, -15.2, -1};
    }
    // The switch has no default, so this line only serves a value outside the enumerators.
    return std::nullopt;
}

bool isWhole(double x) { return x == std::round(x); }

std::string printed(const char* format, double value) {
    char buffer[64];
    plainSnprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

std::optional<LoudnessLevels> target(LoudnessOption option, bool hot) {
    auto r = row(option);
    if (!r) return std::nullopt;
    // The hot flag swaps the level alone; the ceiling is the same either way.
    return LoudnessLevels{hot ? r->hotLevel : r->level, r->ceiling};
}

LoudnessUnitFamily unitFamily(LoudnessOption option) {
    switch (option) {
        case L::internationalExchange:
        case L::atscBroadcast:
        case L::usBroadcast:
        case L::japanBroadcast:
        case L::australiaBroadcast:
        case L::chinaBroadcast:
        case L::podcast: return LoudnessUnitFamily::lkfs;
        case L::amazonAds: return LoudnessUnitFamily::rms;
        // Also covers off and custom, whose labels return before the unit is asked for.
        default: return LoudnessUnitFamily::lufs;
    }
}

std::string nameKey(LoudnessOption option) {
    if (option == L::off || option == L::custom) return "";
    return "loudness.name." + std::string(rawValue(option));
}

// Uses the fewest decimals that fit, up to two: 24 gives "24", 22.5 gives "22.5" because 225 is
// whole, and 0.25 gives "0.25" because 2.5 is not.
std::string formatLoudnessNumber(double value) {
    std::string text;
    if (isWhole(value)) {
        text = std::to_string(static_cast<long long>(std::round(value)));
    } else if (isWhole(value * 10)) {
        text = printed("%.1f", value);
    } else {
        text = printed("%.2f", value);
    }
    std::string separator = localized("loudness.decimalSeparator");
    std::string result;
    for (char c : text) {
        // printf may already have used a locale's comma.
        if (c == '.' || c == ',') {
            result += separator;
        } else {
            result += c;
        }
    }
    return result;
}

std::string label(LoudnessOption option, bool hot) {
    if (option == L::off) return localized("loudness.off");
    if (option == L::custom) return localized("loudness.custom");
    // From here on levels is dereferenced unchecked, so every option other than off and custom
    // needs a row in the table.
    auto levels = target(option, hot);
    std::string name = localized(nameKey(option));
    const std::string dash = "\u2013";
    const std::string separator = " \u2014 ";
    // The sign is dropped and an en dash stands in for the minus. With a point as separator, hot
    // atscBroadcast starts "–22.5 LKFS, TP≤–2 dBTP".
    std::string text = dash + formatLoudnessNumber(std::abs(levels->level));
    if (unitFamily(option) == LoudnessUnitFamily::rms) {
        // The fallback 0 would matter only for an RMS row without a ceiling; amazonAds, the one
        // RMS option, has -0.2.
        return text + " dBFS RMS, P\u2264" + dash + formatLoudnessNumber(std::abs(levels->ceiling.value_or(0))) +
               " dBFS" + separator + name;
    }
    text += unitFamily(option) == LoudnessUnitFamily::lkfs ? " LKFS" : " LUFS-I";
    if (levels->ceiling) text += ", TP\u2264" + dash + formatLoudnessNumber(std::abs(*levels->ceiling)) + " dBTP";
    return text + separator + name;
}

}  // namespace tarvello
