/*
 * Turns numbers, frame rates, durations and length differences into the text the user reads.
 * Timecodes are made by first rounding the time to a whole count of frames and then splitting that
 * count into fields, so that no field can overflow by rounding. Callers choose between plain, NTSC
 * and fractional counting by how close a rate lies to n x 1000 / 1001 and by
 * LengthDifferenceEvaluation::snappedRate. Length differences are counted in quarter frames, and
 * durationText picks the format from the user's display mode.
 */
#include "Tarvello/Media/ValueFormatting.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Media/LengthDifferenceEvaluation.h"

namespace tarvello {
namespace {

// Up to this size a double holds every whole number exactly, and the result fits std::int64_t;
// converting a larger double without the clamp could be undefined.
constexpr double frameLimit = 0x1p52;
constexpr double maximumRate = 1'000'000;

// Rounds half away from zero within ±2^52; NaN counts as 0.
std::int64_t clampedRound(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<std::int64_t>(std::round(std::clamp(value, -frameLimit, frameLimit)));
}

std::int64_t clampedFloor(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<std::int64_t>(std::floor(std::clamp(value, -frameLimit, frameLimit)));
}

// round(rate) within 0...1,000,000; +inf gives the top, other non-finite rates 0.
std::int64_t nominalOf(double rate) {
    if (std::isinf(rate) && rate > 0) return static_cast<std::int64_t>(maximumRate);
    if (!std::isfinite(rate)) return 0;
    return static_cast<std::int64_t>(std::clamp(std::round(rate), 0.0, maximumRate));
}

double ntscRate(std::int64_t n) { return static_cast<double>(n) * 1000.0 / 1001.0; }

// Written so that NaN and the infinities fail. A rate of exactly 1 is refused as well.
bool isValidRate(double rate) { return std::isfinite(rate) && rate > 1 && rate <= maximumRate; }

// The values must have the types the format names, which is why the calls cast to int and long.
std::string formatC(const char* format, auto... values) {
    char buffer[128];
    plainSnprintf(buffer, sizeof buffer, format, values...);
    return buffer;
}

std::string decimalSeparator() { return currentLanguage() == "de" ? "," : "."; }

// A number with up to `maxFraction` digits (trailing zeros dropped unless
// `fixed`), no grouping, in the interface language's decimal separator.
std::string localizedNumber(double value, int maxFraction, bool fixed) {
    std::string text = formatC("%.*f", maxFraction, value);
    auto dot = text.find('.');
    // The check for a point keeps the zeros of a whole number: without it, 100 with no fraction
    // digits would become "1". With three digits, 44.1 goes from "44.100" to "44.1" and 48 from
    // "48.000" to "48".
    if (!fixed && dot != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    // Looked for again, as the stripping may have removed the point.
    dot = text.find('.');
    if (dot != std::string::npos) text.replace(dot, 1, decimalSeparator());
    // A tiny negative such as -0.0001 is stripped from "-0.000" to "-0", which would show a sign
    // without a value.
    if (text == "-0") text = "0";
    return text;
}

// `n` is the whole number of frame labels in a second and must be at least 1, as it is a divisor.
// At n = 25, 90061 frames are one hour (90000) and 61 frames, so 01:00:02:11. Hours are not
// wrapped at 24.
std::string hhmmssff(std::int64_t frames, std::int64_t n) {
    const std::int64_t hours = frames / (n * 3600);
    std::int64_t rest = frames % (n * 3600);
    const std::int64_t minutes = rest / (n * 60);
    rest %= n * 60;
    return formatC("%02ld:%02d:%02d:%02d", static_cast<long>(hours), static_cast<int>(minutes),
                  static_cast<int>(rest / n), static_cast<int>(rest % n));
}

std::string clock(double seconds, const char* shortFormat) {
    if (std::isnan(seconds) || (std::isinf(seconds) && seconds < 0)) return formatC(shortFormat, 0, 0);
    // Rounded before it is split, so 59.6 s becomes 01:00 and not 00:60, and 3599.5 s already
    // takes the form with hours. Negative times show as zero.
    const std::int64_t total = std::max<std::int64_t>(0, clampedRound(seconds));
    if (total < 3600) return formatC(shortFormat, static_cast<int>(total / 60), static_cast<int>(total % 60));
    return formatC("%ld:%02d:%02d", static_cast<long>(total / 3600), static_cast<int>(total % 3600 / 60),
                  static_cast<int>(total % 60));
}

}  // namespace

std::string formatBitDepth(std::int64_t bits) {
    return localizedFormat("audio.bitDepth.value", {bits});
}

std::string formatSampleRateKilohertz(double hertz) {
    return localizedFormat("audio.sampleRate.kilohertz", {localizedNumber(hertz / 1000.0, 3, false)});
}

std::string formatDecimal(double value) { return localizedNumber(value, 3, false); }

std::string formatFixed(double value, int fractionDigits) { return localizedNumber(value, fractionDigits, true); }

std::string formatLUFS(double lufs) {
    return localizedNumber(lufs, 1, true) + " " + localized("loudness.unit.lufs");
}

std::string formatTimecode(double seconds, double fps) {
    // An unusable rate is read as 25, so the text is a timecode in any case.
    const double rate = isValidRate(fps) ? fps : 25.0;
    const std::int64_t n = std::clamp<std::int64_t>(nominalOf(rate), 1, static_cast<std::int64_t>(maximumRate));
    // NaN fails the comparison too and becomes 0.
    const double duration = seconds > 0 ? seconds : 0.0;
    std::int64_t frames = 0;
    if (std::fabs(rate - ntscRate(n)) < 0.01) {
        // Frames pass at the NTSC rate but are labelled n to the second, without drop frame. One
        // hour at 29.97 is 107892 frames, shown as 00:59:56:12.
        frames = clampedRound(duration * ntscRate(n));
    } else {
        const double snapped = LengthDifferenceEvaluation::snappedRate(rate);
        if (snapped != static_cast<double>(n)) {
            // A fractional rate: whole seconds, and the frames counted within the second.
            frames = clampedRound(duration * snapped);
            // With a snapped rate of 12.5, 2.3 s is 29 frames: 29 / 12.5 gives second 2, whose
            // first frame is ceil(25) = 25, so the text ends in 02:04. Second 1 starts at frame
            // 13, the first one not before it. The 1e-9 keeps a frame lying right on a second from
            // slipping into the one before.
            const std::int64_t whole = clampedFloor(static_cast<double>(frames) / snapped + 1e-9);
            const std::int64_t ff = std::max<std::int64_t>(
                0, frames - static_cast<std::int64_t>(std::ceil(snapped * static_cast<double>(whole))));
            return formatC("%02ld:%02ld:%02ld:%02ld", static_cast<long>(whole / 3600),
                          static_cast<long>(whole % 3600 / 60), static_cast<long>(whole % 60), static_cast<long>(ff));
        }
        frames = clampedRound(duration * rate);
    }
    return hhmmssff(frames, n);
}

std::string formatDropFrameTimecode(double seconds, std::int64_t nominal) {
    if (nominal <= 0) return formatTimecode(seconds, 25);
    nominal = std::min<std::int64_t>(nominal, static_cast<std::int64_t>(maximumRate));
    const std::int64_t frames = clampedRound(std::max(seconds, 0.0) * ntscRate(nominal));
    // The count of labels skipped at the start of each minute, except each tenth. Labels are left
    // out, never frames.
    const std::int64_t drop = nominal == 60 ? 4 : 2;
    // Real frames in ten minutes: 18000 - 18 = 17982 at nominal 30. `perMinute` counts labels
    // instead, 1800 in a full minute.
    const std::int64_t per10Minutes = nominal * 600 - 9 * drop;
    const std::int64_t perMinute = nominal * 60;
    const std::int64_t tens = frames / per10Minutes;
    const std::int64_t rest = frames - tens * per10Minutes;
    // Turns the frame count into the number of its label by adding back the labels skipped, 18 for
    // each full ten minutes at nominal 30. Frame 17982 becomes 18000, which reads 00:10:00;00.
    std::int64_t label = frames + 9 * drop * tens;
    // The first minute of the ten skips nothing, the others are `drop` frames shorter, hence the
    // subtraction before the division. At nominal 30, frame 1799 keeps its number and reads
    // 00:00:59;29; frame 1800 gains 1798 / 1798 x 2 and reads 00:01:00;02.
    if (rest > drop) label += ((rest - drop) / (perMinute - drop)) * drop;
    // The hours wrap at 24 here, and the semicolon marks drop frame.
    return formatC("%02d:%02d:%02d;%02d", static_cast<int>(label / (nominal * 3600) % 24),
                  static_cast<int>(label / perMinute % 60), static_cast<int>(label / nominal % 60),
                  static_cast<int>(label % nominal));
}

std::string timecodeText(double seconds, double frameRate) {
    const std::int64_t n = nominalOf(frameRate);
    // The tolerance takes in rounded rates such as 29.97, yet keeps 24 apart from 23.976, which
    // lies 0.024 away. Near 30 and 60 the NTSC rate gets drop frame labels, the others plain ones.
    if (std::fabs(frameRate - ntscRate(n)) < 0.02) {
        if (n == 30 || n == 60) return formatDropFrameTimecode(seconds, n);
        return formatTimecode(seconds, ntscRate(n));
    }
    // Any other rate is rounded to a whole one here, so 24.9 is shown as 25.
    return formatTimecode(seconds, static_cast<double>(n));
}

std::string timecodeTextForFrames(std::int64_t frames, double frameRate) {
    const std::int64_t n = nominalOf(frameRate);
    const double count = static_cast<double>(frames);
    // The count is divided by the very rate formatTimecode multiplies by, so its rounding gives
    // the same count back. Drop frame is not used for counts, not even at 29.97.
    if (std::fabs(frameRate - ntscRate(n)) < 0.02) return formatTimecode(count / ntscRate(n), ntscRate(n));
    const double snapped = LengthDifferenceEvaluation::snappedRate(frameRate);
    if (isValidRate(snapped) && snapped != static_cast<double>(n)) return formatTimecode(count / snapped, snapped);
    return formatTimecode(count / static_cast<double>(std::max<std::int64_t>(n, 1)), static_cast<double>(n));
}

// The two differ below one hour only: 65 s is "01:05" here and "1:05" in the compact form. From an
// hour on both read like "1:01:05".
std::string clockText(double seconds) { return clock(seconds, "%02d:%02d"); }
std::string compactClockText(double seconds) { return clock(seconds, "%d:%02d"); }

std::string frameRateText(double rate) {
    const std::int64_t n = nominalOf(rate);
    // The familiar short names are fixed for 24, 30 and 60; another NTSC rate such as 47.952 is
    // written with three digits. The point stays a point in every language.
    if (std::fabs(rate - ntscRate(n)) < 0.02) {
        if (n == 24) return "23.976";
        if (n == 30) return "29.97";
        if (n == 60) return "59.94";
        return formatC("%.3f", rate);
    }
    const double snapped = LengthDifferenceEvaluation::snappedRate(rate);
    // A whole or unusable snapped rate is shown as the nominal number; otherwise the digits are
    // trimmed, 12.500 to 12.5.
    if (!std::isfinite(snapped) || snapped <= 1 || snapped == std::round(snapped)) return std::to_string(n);
    std::string text = formatC("%.3f", snapped);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

std::string frameRateDescription(double rate) {
    if (!std::isfinite(rate) || rate <= 0) return {};
    const std::int64_t n = nominalOf(rate);
    // Near these three NTSC rates the short name is used, so 29.97003 reads "29.97 fps". Other
    // rates keep up to six significant digits.
    if (std::round(rate) < maximumRate && (n == 24 || n == 30 || n == 60) && std::fabs(rate - ntscRate(n)) < 0.02)
        return frameRateText(rate) + " fps";
    return formatC("%.6g fps", rate);
}

double quarterFrameDuration(std::optional<double> fps) {
    const double rate = LengthDifferenceEvaluation::snappedRate(fps.value_or(25.0));
    // The fallback of 0.01 s is a quarter frame at 25 fps, the rate also assumed when none is
    // given.
    return isValidRate(rate) ? 1.0 / (4.0 * rate) : 0.01;
}

std::int64_t quarterFrames(double seconds, std::optional<double> fps) {
    // Negated so that NaN gives 0 as well.
    if (!(seconds > 1e-9)) return 0;
    // A begun quarter frame counts as a whole one: with 0.01 s each, 0.021 s gives 3. Taking off
    // 1e-9 keeps an exact multiple like 0.03 s at 3 when the division comes out a hair above.
    const double count = std::ceil(seconds / quarterFrameDuration(fps) - 1e-9);
    if (!(count < frameLimit)) return static_cast<std::int64_t>(frameLimit);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(count));
}

std::string formatQuarterFrames(std::int64_t count) { return localizedFormat("unit.quarterFrames", {count}); }
std::string formatQuarterFramesTitle(std::int64_t count) { return localizedFormat("unit.quarterFrames.title", {count}); }

std::string lengthDifferenceText(std::optional<double> frameRate, const TimeDisplayMode& mode, double first,
                                 double second) {
    // The sign is carried by `shorter` from here on, and the count decides whether there is a
    // difference at all: below one quarter frame the lengths are called equal.
    const std::int64_t q = LengthDifferenceEvaluation::quarterFrames(frameRate, first - second);
    if (q < 1) return localized("match.note.exactLength");
    const bool shorter = first <= second;
    const std::string quarters = formatQuarterFrames(q);
    switch (mode.kind) {
    case TimeDisplayMode::Case::adaptive:
    case TimeDisplayMode::Case::timecodeAdaptive:
        // The timecode takes the whole frames, 2 for a count of 10, while the text also names the
        // full count of quarter frames. Without a usable rate the difference is told in seconds.
        if (frameRate && *frameRate > 1)
            return lengthDifferenceTimecodeText(timecodeTextForFrames(q / 4, *frameRate), shorter, quarters);
        [[fallthrough]];
    case TimeDisplayMode::Case::clock:
        return lengthDifferenceSecondsText(shorter, quarters, first, second);
    case TimeDisplayMode::Case::fps: break;
    }
    const double rate = mode.effectiveRate();
    // Converts the difference from the file's frames to those of the chosen mode: 10 quarter
    // frames at 25 fps last 0.1 s, which is 3 frames at 30. The 1e-9 keeps such a product from
    // being floored to 2.
    const std::int64_t frames =
        clampedFloor(quarterFrameDuration(frameRate) * static_cast<double>(q) * rate + 1e-9);
    return lengthDifferenceTimecodeText(formatTimecode(static_cast<double>(frames) / rate, rate), shorter, quarters);
}

std::string lengthDifferenceTimecodeText(const std::string& timecode, bool shorter, const std::string& quarterFrames) {
    return localizedFormat(shorter ? "match.difference.shorter.timecode" : "match.difference.longer.timecode",
                           {timecode, quarterFrames});
}

std::string lengthDifferenceSecondsText(bool shorter, const std::string& quarterFrames, double first, double second) {
    // The difference loses its sign here, since the chosen message already says shorter or longer.
    std::string seconds = formatC("%.1f", std::fabs(first - second));
    if (auto dot = seconds.find('.'); dot != std::string::npos)
        seconds.replace(dot, 1, localized("loudness.decimalSeparator"));
    return localizedFormat(shorter ? "match.difference.shorter.seconds" : "match.difference.longer.seconds",
                           {seconds, quarterFrames});
}

std::string overrunText(std::int64_t quarterFrames, double frameRate) {
    // Less than one whole frame would give a timecode of zero, so the quarter frames stand alone,
    // and a negative count shows as 0. From 4 on, a count of 9 gives a timecode of 2 frames and
    // still names all 9.
    if (quarterFrames < 4) return formatQuarterFrames(std::max<std::int64_t>(quarterFrames, 0));
    return localizedFormat("unit.overrun.withTimecode", {timecodeTextForFrames(quarterFrames / 4, frameRate),
                                                         frameRateText(frameRate), formatQuarterFrames(quarterFrames)});
}

bool isNTSCRegion(const std::string& regionCode) {
    static const std::set<std::string> regions{"US", "CA", "MX", "BR", "CL", "CO",
                                               "PE", "EC", "VE", "JP", "KR", "PH"};
    return regions.count(ascii::uppercased(regionCode)) > 0;
}

std::string currentRegionCode() {
    // The first variable that is set and not empty decides, even where it names no region: "C"
    // gives "DE" without a look at the next.
    for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string locale = value;
        // language_REGION.codeset@modifier
        auto underscore = locale.find('_');
        if (underscore == std::string::npos) return "DE";
        auto end = locale.find_first_of(".@", underscore);
        // "en_US.UTF-8" gives "US"; without a codeset or modifier, as in "de_AT", the rest of the
        // text is the region.
        std::string region = locale.substr(underscore + 1, end == std::string::npos ? end : end - underscore - 1);
        return region.empty() ? "DE" : region;
    }
    return "DE";
}

std::string durationText(double seconds, std::optional<double> frameRate, const TimeDisplayMode& mode,
                         const std::string& regionCode) {
    switch (mode.kind) {
    case TimeDisplayMode::Case::adaptive:
        // A known frame rate gives a timecode, sound without one a clock time; `timecodeAdaptive`
        // differs only when no rate is known.
        return frameRate ? timecodeText(seconds, *frameRate) : clockText(seconds);
    case TimeDisplayMode::Case::clock:
        return clockText(seconds);
    case TimeDisplayMode::Case::timecodeAdaptive:
        if (frameRate) return timecodeText(seconds, *frameRate);
        // With no rate to go by, the region chooses between 29.97 drop frame and 25.
        return isNTSCRegion(regionCode) ? formatDropFrameTimecode(seconds, 30) : formatTimecode(seconds, 25);
    case TimeDisplayMode::Case::fps:
        break;
    }
    // Takes the nominal rate, as the drop frame routine works out the NTSC rate itself; the other
    // modes pass the rate already converted.
    if (mode.dropFrame) return formatDropFrameTimecode(seconds, mode.nominal);
    return formatTimecode(seconds, mode.effectiveRate());
}

std::string durationText(double seconds, std::optional<double> frameRate) {
    return durationText(seconds, frameRate, TimeDisplayMode::current(), currentRegionCode());
}

}  // namespace tarvello
