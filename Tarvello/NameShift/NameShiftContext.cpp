/*
 * Fills a naming context with the time and display settings, and turns a token into text drawn
 * from such a context. The builders here leave names, sequence and media facts to the caller; a
 * token whose fact is absent yields nothing instead of a placeholder. Date texts come from three
 * shared formatters behind one lock, while times of day are worked out from the local clock time
 * as seconds since midnight. Lengths have their own rounding, and the timecode form picks its
 * frame rate from the media, the display mode or the common rate.
 */
#include "Tarvello/NameShift/NameShiftContext.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Text/PlainNumbers.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/CommonVideoFrameRate.h"
#include "Tarvello/Media/TimeDisplayMode.h"
#include "Tarvello/Media/ValueFormatting.h"
#include "Tarvello/NameShift/NameShiftText.h"
#include "Tarvello/NameShift/NameShiftToken.h"

namespace tarvello {
namespace {

// The three date formats, made once: Gregorian, "en_US_POSIX", and the time
// zone of the moment they were made. ICU's formatters are not safe to share
// between threads, so one lock covers them.
struct NameShiftDateFormats {
    std::mutex lock;
    std::unique_ptr<icu::SimpleDateFormat> compact, iso, dots;

    // A pattern ICU refuses leaves its pointer null, which text turns into an empty string, so
    // construction goes on with the other formats.
    NameShiftDateFormats() {
        const icu::Locale posix("en_US_POSIX");
        auto make = [&](const char* pattern) {
            UErrorCode status = U_ZERO_ERROR;
            auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern), posix, status);
            if (U_FAILURE(status)) return std::unique_ptr<icu::SimpleDateFormat>();
            // The formatter takes ownership of the zone createDefault allocates.
            format->adoptTimeZone(icu::TimeZone::createDefault());
            return format;
        };
        compact = make("yyMMdd");
        iso = make("yyyy-MM-dd");
        dots = make("dd.MM.yyyy");
    }

    std::string text(icu::SimpleDateFormat* format, std::chrono::system_clock::time_point date) {
        if (!format) return {};
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch());
        icu::UnicodeString formatted;
        {
            // Held for the ICU call alone; the conversion to UTF-8 works on a local string.
            std::lock_guard guard(lock);
            format->format(static_cast<UDate>(milliseconds.count()), formatted);
        }
        std::string out;
        return formatted.toUTF8String(out);
    }
};

NameShiftDateFormats& nameShiftDateFormats() {
    static NameShiftDateFormats formats;
    return formats;
}

// Formats twice: the first pass only measures, the second writes. The buffer has one char more for
// the terminating NUL, which is then dropped: "%02d" with 7 needs 2, allocates 3 and returns "07".
std::string printfText(const char* format, auto... values) {
    const int needed = plainSnprintf(nullptr, 0, format, values...);
    if (needed <= 0) return {};
    std::string out(static_cast<std::size_t>(needed) + 1, '\0');
    plainSnprintf(out.data(), out.size(), format, values...);
    out.pop_back();
    return out;
}

// A decimal integer (optionally signed) whose value is 0, such as "00".
bool isZeroTimecodePart(const std::string& part) {
    // A sign counts only when something follows it, so a lone "-" is no zero; an empty part fails
    // the next test.
    const std::size_t digits = part.size() > 1 && (part[0] == '+' || part[0] == '-') ? 1 : 0;
    if (digits == part.size()) return false;
    for (std::size_t at = digits; at < part.size(); ++at)
        if (part[at] != '0') return false;
    return true;
}

}  // namespace

// A store that cannot be opened and a store without the entry both end at the fallback, so naming
// goes on without settings.
std::string NameShiftContext::currentTimeDisplayModeID() {
    try {
        const auto store = TarvelloTestEnvironment::defaults();
        if (auto mode = store->string(TimeDisplayMode::defaultsKey)) return *mode;
    } catch (const std::exception&) {
        // No settings store: the default mode.
    }
    return "adaptive";
}

std::string NameShiftContext::currentRegionCode() {
    const char* country = icu::Locale::getDefault().getCountry();
    if (!country || !*country) return "DE";
    return country;
}

bool NameShiftContext::localeUses12HourClock() {
    // The process's locale is fixed at start, and asking ICU costs a pattern generator.
    static const bool twelveHour = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status) || !generator) return false;
        const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("j"), status);
        // A day period shows as "a" in the pattern, as in "h a" against "HH". A failure at either
        // ICU step counts as a 24-hour clock.
        return U_SUCCESS(status) && pattern.indexOf(char16_t(u'a')) >= 0;
    }();
    return twelveHour;
}

void NameShiftContext::fillDisplaySettings() {
    commonFrameRate = CommonVideoFrameRate::current();
    timeDisplayModeID = currentTimeDisplayModeID();
    regionCode = currentRegionCode();
    uses12HourClock = localeUses12HourClock();
}

NameShiftContext NameShiftContext::sample() {
    NameShiftContext context;
    context.date = std::chrono::system_clock::now();
    context.fillDisplaySettings();
    return context;
}

// Written out by hand because a defaulted comparison would tell a composed "é" from "e" plus a
// combining accent. An absent text still differs from an empty one. A new field must be added here
// too, or contexts differing only in it compare equal.
bool operator==(const NameShiftContext& a, const NameShiftContext& b) {
    using NameShiftText::canonicallyEqual;
    auto sameText = [](const std::optional<std::string>& x, const std::optional<std::string>& y) {
        return x.has_value() == y.has_value() && (!x || canonicallyEqual(*x, *y));
    };
    return a.date == b.date && sameText(a.video, b.video) && sameText(a.audio, b.audio) &&
           sameText(a.loudness, b.loudness) && canonicallyEqual(a.fileExtension, b.fileExtension) &&
           a.sequence == b.sequence && a.sourceAudio == b.sourceAudio && a.media == b.media &&
           a.commonFrameRate == b.commonFrameRate && canonicallyEqual(a.timeDisplayModeID, b.timeDisplayModeID) &&
           canonicallyEqual(a.regionCode, b.regionCode) && a.uses12HourClock == b.uses12HourClock;
}

std::optional<std::string> NameShiftToken::value(const NameShiftContext& context) const {
    // An empty name counts as missing, just like an absent one.
    auto present = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text || text->empty()) return std::nullopt;
        return text;
    };
    auto& dates = nameShiftDateFormats();
    // Points into the context, which outlives this call; null covers both missing media and media
    // without a duration.
    const double* duration = context.media && context.media->durationSeconds ? &*context.media->durationSeconds : nullptr;
    switch (kind_) {
    case date: return dates.text(dates.compact.get(), context.date);
    case dateISO: return dates.text(dates.iso.get(), context.date);
    case dateDots: return dates.text(dates.dots.get(), context.date);
    case video: return present(context.video);
    case audio: return present(context.audio);
    case loudness: return present(context.loudness);
    case format:
        if (context.fileExtension.empty()) return std::nullopt;
        return unicode::uppercased(context.fileExtension);
    case length:
        if (!duration) return std::nullopt;
        return lengthText(*duration);
    case lengthSeconds:
        if (!duration) return std::nullopt;
        return lengthSecondsText(*duration);
    case lengthTimecode:
        if (!duration) return std::nullopt;
        return lengthTimecodeText(*duration, context.media->frameRate, context);
    case channels:
        if (!context.media || !context.media->channelLabel) return std::nullopt;
        return context.media->channelLabel;
    case numbering:
        if (!context.sequence) return std::nullopt;
        return NameShiftNumbering{1, 2}.value(*context.sequence);
    // Kinds not listed above are left to timeText, which returns nothing unless the token is a
    // time of day.
    default: return timeText(context, *this, context.uses12HourClock);
    }
}

std::optional<std::string> NameShiftToken::timeText(const NameShiftContext& context, NameShiftToken token,
                                                    bool uses12HourClock) {
    if (!token.isTimeOfDay()) return std::nullopt;
    // Flooring first fixes the direction of the conversion: a fraction of .9 cannot push the time
    // into the next second.
    const time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(context.date));
    struct tm local{};
    std::int64_t t = 0;
    // If the local time cannot be had, t stays 0 and the token reads as midnight.
    if (localtime_r(&seconds, &local)) t = std::int64_t(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec;
    // Rounds to the nearest five minutes, halves up: 14:52:40 is 53560, or 178.53 steps, giving
    // 179 * 300 = 53700, 14:55. The modulo wraps 23:58 from 86400 to 0, so the hour never reads
    // 24.
    if (token.isRoundedTime()) t = std::int64_t(std::llround(double(t) / 300.0)) * 300 % 86400;
    const int h = int(t / 3600);
    const int m = int(t % 3600 / 60);
    const int s = int(t % 60);
    // The rounding is already in t, so a rounded token is reduced to its plain kind and shares
    // that kind's layout.
    switch (token.withRounding(false)->kind()) {
    case time:
        if (!uses12HourClock) return printfText("%dh%02d", h, m);
        // Hours 0 and 12 both show as 12, and noon (43200) starts PM: 00:05 gives "12-05AM", 13:05
        // gives "1-05PM".
        return printfText("%d-%02d%s", h % 12 == 0 ? 12 : h % 12, m, t < 43200 ? "AM" : "PM");
    case timeCompact: return printfText("%02d%02d", h, m);
    case timeDash: return printfText("%02d-%02d", h, m);
    case timeDots: return printfText("%02d.%02d", h, m);
    default: return printfText("%02d%02d%02d", h, m, s);
    }
}

std::string NameShiftToken::lengthText(double seconds) {
    const double rounded = std::round(seconds * 100) / 100;
    // Two decimals are printed first and then trimmed: 12.50 gives "12.5s". The point stops the
    // trimming, so 100.00 becomes "100s" and not "1s".
    std::string text = printfText("%.2f", rounded);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + "s";
}

std::string NameShiftToken::lengthSecondsText(double seconds) {
    const double whole = std::round(std::max(seconds, 0.0));
    // Negative lengths were raised to 0 above, but NaN and infinity pass through max and round,
    // and are caught here.
    if (!std::isfinite(whole)) return "0s";
    // Printed as a double, so a huge length cannot overflow an integer type.
    return printfText("%.0f", whole) + "s";
}

std::string NameShiftToken::lengthTimecodeText(double seconds, std::optional<double> frameRate,
                                               const NameShiftContext& context) {
    // The comparison is false for NaN as well, so that becomes 0 along with negative lengths.
    const double duration = seconds > 0 ? seconds : 0;
    std::string timecode;
    // The file's own rate wins. A rate of 1 or less counts as unknown, and then a display mode
    // with a fixed rate decides; any other mode takes the common rate, or 25 when there is none.
    if (frameRate && *frameRate > 1) {
        timecode = timecodeText(duration, *frameRate);
    } else {
        const TimeDisplayMode mode = TimeDisplayMode::fromRawValue(context.timeDisplayModeID);
        if (mode.kind != TimeDisplayMode::Case::fps) {
            // Not from the region: one file is named the same on every machine.
            if (context.commonFrameRate) timecode = timecodeText(duration, *context.commonFrameRate);
            else timecode = formatTimecode(duration, 25);
        } else if (mode.dropFrame) {
            timecode = formatDropFrameTimecode(duration, mode.nominal);
        } else {
            timecode = formatTimecode(duration, mode.effectiveRate());
        }
    }
    std::vector<std::string> parts;
    std::string part;
    // The added ":" closes the last part, which would otherwise stay in the buffer. Splitting at
    // ";" as well handles both separators alike, and empty parts are skipped.
    for (char c : timecode + ":") {
        if (c == ':' || c == ';') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    // Leading zero parts go while more than two remain: "00:01:05:12" becomes "01-05-12", and
    // "00:00:00:12" stops at "00-12". Zeros after the first nonzero part stay.
    std::size_t first = 0;
    while (parts.size() - first > 2 && isZeroTimecodePart(parts[first])) ++first;
    std::string joined;
    for (std::size_t i = first; i < parts.size(); ++i) joined += (i > first ? "-" : "") + parts[i];
    return joined;
}

}  // namespace tarvello
