/*
 * Turns the loudness settings into the target the export works with. Typed entries pass through
 * one parser, which trims, unifies signs, takes off a unit and accepts only a plain decimal within
 * the range; the validity checks use the same parser, so they agree with what is later built.
 * Preset options take level and ceiling from the target table instead. Both ways end in a unit
 * rule, which sets the measuring mode, the kind of peak and the unit in the name token.
 */
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Media/Options/LoudnessTargetTable.h"

namespace tarvello {
namespace {

// Covers line feed to carriage return, next line, and the Unicode line and paragraph separators.
bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Unicode white space (tab, space, no-break and the other spaces), with or
// without the line breaks, trimmed from both ends of UTF-8 text.
std::string_view trim(std::string_view text, bool lineBreaksToo) {
    // The U8 macros give a negative code point for malformed UTF-8, so trimming stops there and
    // leaves the bytes in place. The result is a view into the caller's text, which must outlive
    // it.
    auto drop = [lineBreaksToo](UChar32 c) {
        return c >= 0 && u_isUWhiteSpace(c) && (lineBreaksToo || !isLineBreak(c));
    };
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;  // no typed entry is that long
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!drop(c)) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c;
        // Passing start as the lower limit keeps the backward walk out of what the forward walk
        // has dropped.
        U8_PREV(bytes, start, previous, c);
        if (!drop(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// U+2212 minus, U+2013 en dash and U+2012 figure dash become "-", "," becomes ".".
std::string normalizeSigns(std::string_view text) {
    // Each dash takes several bytes in UTF-8, so whole sequences are compared; bytes that match
    // none are copied singly, which leaves other characters intact.
    static constexpr std::array<std::string_view, 3> dashes{"\u2212", "\u2013", "\u2012"};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (auto dash : dashes) {
            if (text.substr(i, dash.size()) == dash) {
                out += '-';
                i += dash.size();
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        out += text[i] == ',' ? '.' : text[i];
        ++i;
    }
    return out;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    auto tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(tail[i]) != lower(suffix[i])) return false;
    }
    return true;
}

// What a unit implies for a target: RMS levels go with a sample peak, LUFS and LKFS with a true
// peak.
struct UnitRule {
    std::string_view unit;
    LoudnessTarget::Mode mode;
    bool peakIsSamplePeak;
};

UnitRule ruleFor(LoudnessUnitFamily family) {
    switch (family) {
        case LoudnessUnitFamily::lkfs: return {"LKFS", LoudnessTarget::Mode::integratedLUFS, false};
        case LoudnessUnitFamily::rms: return {"RMS", LoudnessTarget::Mode::rmsDBFS, true};
        case LoudnessUnitFamily::lufs: break;
    }
    return {"LUFS", LoudnessTarget::Mode::integratedLUFS, false};
}

}  // namespace

// Traced for "−23,0 LUFS": the signs become "-23.0 LUFS", the unit and the space before it go, and
// -23 is returned if it is in range. Both bounds are themselves accepted.
std::optional<double> parseLoudnessValue(std::string_view input, double minimum, double maximum) {
    std::string text = normalizeSigns(trim(input, true));
    std::string_view rest = text;
    for (std::string_view suffix : {"dBTP", "dBFS", "LUFS", "LKFS", "dB"}) {
        if (endsWithIgnoringCase(rest, suffix)) {
            // Only one unit is removed, and line breaks before it stay, so "-23 LUFS dB" or a
            // number and unit on separate lines fail the character check below.
            rest = trim(rest.substr(0, rest.size() - suffix.size()), false);
            break;
        }
    }
    if (rest.empty()) return std::nullopt;
    // Keeps out "inf", "nan" and exponents such as "-1e1", which from_chars would otherwise read
    // as numbers.
    for (char c : rest) {
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')) return std::nullopt;
    }
    // from_chars takes no leading "+"; one is allowed only before a digit or point.
    std::string_view number = rest;
    if (number.front() == '+') {
        number.remove_prefix(1);
        if (number.empty() || number.front() == '+' || number.front() == '-') return std::nullopt;
    }
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars stops at the first character it cannot use, so the end must be checked: "1,234.5"
    // has become "1.234.5" and would otherwise pass as 1.234.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    if (!std::isfinite(value) || value < minimum || value > maximum) return std::nullopt;
    return value;
}

std::string loudnessToken(double level, std::string_view unit) {
    std::string number;
    // Whole levels lose their decimals: -23 gives "-23", while -22.96 goes the other way and is
    // rounded to "-23.0". The size limit keeps the cast within the range of long long.
    if (std::isfinite(level) && level == std::round(level) && std::abs(level) < 1e15) {
        number = std::to_string(static_cast<long long>(level));
    } else {
        char buffer[64];
        plainSnprintf(buffer, sizeof buffer, "%.1f", level);
        number = buffer;
        for (char& c : number) {
            if (c == ',') c = '.';
        }
    }
    return number + std::string(unit);
}

bool isInvalidCustomLevel(std::string_view text) { return !parseLoudnessValue(text, -70, 0); }

bool isInvalidCustomCeiling(std::string_view text) {
    // An entry of nothing but white space counts as left empty, which is valid and means no
    // ceiling.
    auto ceiling = trim(text, true);
    return !ceiling.empty() && !parseLoudnessValue(ceiling, -70, 0);
}

bool hasInvalidCustomLoudness(const LoudnessChoice& choice) {
    if (choice.loudness != LoudnessOption::custom) return false;
    return isInvalidCustomLevel(choice.customLUFSText) || isInvalidCustomCeiling(choice.customTruePeakText);
}

std::optional<LoudnessTarget> makeLoudnessTarget(const LoudnessChoice& choice, bool hotTargets) {
    double level = 0;
    std::optional<double> ceiling;
    UnitRule rule;
    bool limited = false;
    if (choice.loudness == LoudnessOption::off) return std::nullopt;
    if (choice.loudness == LoudnessOption::custom) {
        // Needed before parsing: an unusable ceiling also parses to none and would otherwise pass
        // for a target without a ceiling.
        if (hasInvalidCustomLoudness(choice)) return std::nullopt;
        auto parsed = parseLoudnessValue(choice.customLUFSText, -70, 0);
        if (!parsed) return std::nullopt;
        level = *parsed;
        ceiling = parseLoudnessValue(choice.customTruePeakText, -70, 0);
        rule = ruleFor(choice.customUsesRMS ? LoudnessUnitFamily::rms : LoudnessUnitFamily::lufs);
    } else {
        auto levels = target(choice.loudness, hotTargets);
        if (!levels) return std::nullopt;
        level = levels->level;
        ceiling = levels->ceiling;
        rule = ruleFor(unitFamily(choice.loudness));
        // Of all choices only this one asks for the limiter; custom targets stay unlimited.
        limited = choice.loudness == LoudnessOption::musicHighEnergy;
    }
    return LoudnessTarget{rule.mode, level, ceiling, rule.peakIsSamplePeak, limited, loudnessToken(level, rule.unit)};
}

}  // namespace tarvello
