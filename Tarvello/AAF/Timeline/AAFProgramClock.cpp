/*
 * Converts between timeline seconds, running frame counts and hh:mm:ss:ff labels. A time
 * multiplied by the exact rate gives a frame offset, the clock's zero label adds its own frame
 * count, and the sum is turned back into a label using the nominal rate. Drop-frame rates skip
 * label numbers, not frames, so places are compared and added as frame counts rather than by label
 * fields. JSON decoding fills the fields directly, without the range checks of the constructors.
 */
#include "Tarvello/AAF/Timeline/AAFProgramClock.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello {
namespace {

// Frame arithmetic in 64 bits. Validated timelines never overflow it; what
// comes from elsewhere is a programming error and stops here, not in UB.
std::int64_t checkedMultiplyAdd(std::int64_t a, std::int64_t b, std::int64_t c) {
    std::int64_t product = 0, sum = 0;
    // The sum is formed only once the product is known to fit, because an overflowed product holds
    // a wrapped value.
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum))
        throw std::overflow_error("timecode frame count beyond 64 bits");
    return sum;
}

// The rate's fields are public and decoding fills them unchecked, so the check is repeated before
// a conversion that divides by the nominal rate.
void requireUsableRate(const AAFTimecodeRate& rate) {
    if (rate.nominalFramesPerSecond < 1) throw std::invalid_argument("timecode rate needs at least one frame per second");
}

}  // namespace

AAFTimecodeRate::AAFTimecodeRate(AAFRational exact, std::int64_t nominal, bool drop)
    : exactRate(exact), nominalFramesPerSecond(nominal), dropFrame(drop) {
    requireUsableRate(*this);
    if (drop && !dropFrameExists(nominal)) throw std::invalid_argument("drop-frame exists only at 30, 60 and 120");
}

AAFTimecodeRate AAFTimecodeRate::fps24() { return {AAFRational(24), 24}; }
AAFTimecodeRate AAFTimecodeRate::fps25() { return {AAFRational(25), 25}; }
// Exact and nominal rates differ here: 24 labels make a timecode second while 24000/1001 frames
// pass in a real one, so an hour of labels (86400 frames) lasts 3603.6 seconds.
AAFTimecodeRate AAFTimecodeRate::fps23976() { return {AAFRational(24000, 1001), 24}; }
// Dropping labels keeps timecode close to real time: an hour of labels is 107892 frames, which
// last 3599.9964 seconds at 30000/1001.
AAFTimecodeRate AAFTimecodeRate::fps2997DF() { return {AAFRational(30000, 1001), 30, true}; }
AAFTimecodeRate AAFTimecodeRate::fps5994DF() { return {AAFRational(60000, 1001), 60, true}; }

std::int64_t AAFTimecodeRate::droppedFramesPerMinute() const {
    if (!dropFrame) return 0;
    // Grows with the nominal rate, so a minute that drops loses one label in 900: 2 of 1800, 4 of
    // 3600 or 8 of 7200.
    return nominalFramesPerSecond == 120 ? 8 : nominalFramesPerSecond == 60 ? 4 : 2;
}

bool AAFTimecodeRate::dropFrameExists(std::int64_t nominal) { return nominal == 30 || nominal == 60 || nominal == 120; }

bool AAFTimecodeAddress::isValidLabel(std::int64_t h, std::int64_t m, std::int64_t s, std::int64_t f,
                                      const AAFTimecodeRate& rate) {
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59 || f < 0 || f >= rate.nominalFramesPerSecond)
        return false;
    // Dropped labels open the minutes not divisible by ten: at nominal 30, 00:01:00;00 and
    // 00:01:00;01 do not exist, while 00:01:00;02 and 00:10:00;00 do.
    return !(rate.dropFrame && s == 0 && m % 10 != 0 && f < rate.droppedFramesPerMinute());
}

AAFTimecodeAddress::AAFTimecodeAddress(std::int64_t h, std::int64_t m, std::int64_t s, std::int64_t f,
                                       AAFTimecodeRate r)
    : hours(h), minutes(m), seconds(s), frames(f), rate(r) {
    if (!isValidLabel(h, m, s, f, r)) throw std::invalid_argument("timecode label does not exist at its rate");
}

std::string AAFTimecodeAddress::description() const {
    char text[128];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%s%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(seconds), rate.dropFrame ? ";" : ":",
                  static_cast<long long>(frames));
    return text;
}

std::int64_t AAFTimecodeAddress::absoluteFrameNumber() const {
    const std::int64_t totalMinutes = checkedMultiplyAdd(hours, 60, minutes);
    const std::int64_t totalSeconds = checkedMultiplyAdd(totalMinutes, 60, seconds);
    std::int64_t count = checkedMultiplyAdd(totalSeconds, rate.nominalFramesPerSecond, frames);
    // Minutes already passed have dropped their labels, except every tenth: 01:00:00;00 at nominal
    // 30 has 60 minutes behind it, 54 of them dropping 2, so 108000 - 108 = 107892.
    if (rate.dropFrame)
        count = checkedMultiplyAdd(-rate.droppedFramesPerMinute(), totalMinutes - totalMinutes / 10, count);
    return count;
}

AAFTimecodeAddress AAFTimecodeAddress::fromAbsoluteFrameNumber(std::int64_t f, const AAFTimecodeRate& rate) {
    if (f < 0) throw std::invalid_argument("negative frame count");
    requireUsableRate(rate);
    const std::int64_t n = rate.nominalFramesPerSecond;
    std::int64_t labelCount = 0;
    if (!rate.dropFrame) {
        // Wraps after 24 hours of labels. Without drop-frame the nominal rate has no upper bound,
        // so the length of the day is checked for overflow.
        labelCount = f % checkedMultiplyAdd(n, 86400, 0);
    } else {
        // Also bounds n to 120, which keeps the unchecked products below small.
        if (!AAFTimecodeRate::dropFrameExists(n)) throw std::invalid_argument("drop-frame exists only at 30, 60 and 120");
        const std::int64_t d = rate.droppedFramesPerMinute();
        // Wraps at a day of frames: 54 minutes of an hour drop d labels, so at nominal 30 the day
        // is 107892 * 24 = 2589408 frames.
        f %= (n * 3600 - 54 * d) * 24;
        const std::int64_t tenMinutes = n * 600 - 9 * d;
        const std::int64_t q = f / tenMinutes;
        const std::int64_t r = f - q * tenMinutes;
        // Puts back the labels dropped in the whole ten-minute blocks passed, nine minutes' worth
        // for each.
        labelCount = f + 9 * d * q;
        // The first minute of a block drops nothing and is d frames longer than the others, so d
        // comes off before dividing. At nominal 30, frame 1799 gives 1797 / 1798 = 0 and the label
        // 00:00:59;29; frame 1800 gives 1798 / 1798 = 1, hence 1802 and the label 00:01:00;02.
        if (r >= d) labelCount += d * ((r - d) / (n * 60 - d));
    }
    AAFTimecodeAddress address;
    const std::int64_t totalSeconds = labelCount / n;
    address.frames = labelCount - totalSeconds * n;
    address.hours = (totalSeconds / 3600) % 24;
    address.minutes = (totalSeconds / 60) % 60;
    address.seconds = totalSeconds % 60;
    address.rate = rate;
    return address;
}

AAFTimecodeAddress AAFTimecodeAddress::startOfCurrentTimecodeMinute() const {
    AAFTimecodeAddress start = *this;
    start.seconds = 0;
    // Frame 0 may be a dropped label: 01:01:20;05 at nominal 30 goes to 01:01:00;02, but
    // 01:10:20;05 goes to 01:10:00;00.
    start.frames = rate.dropFrame && minutes % 10 != 0 ? rate.droppedFramesPerMinute() : 0;
    return start;
}

AAFTimecodeAddress AAFProgramClock::address(const AAFRational& timelineTime) const {
    // Rounds to the nearest frame, where frameAt rounds down: 0.03 s at 24 fps is 0.72 frames, so
    // frame 1 here and frame 0 there.
    const std::int64_t k = (timelineTime * timecodeRate.exactRate).roundedInt64();
    // The zero label is counted at its own rate; the result is labelled at timecodeRate.
    const std::int64_t z = timelineZero.absoluteFrameNumber();
    std::int64_t a = 0;
    // A sum beyond 64 bits is pinned by the sign of the offset: the largest count for a late time,
    // 0 for an early one.
    if (__builtin_add_overflow(z, k, &a)) a = k >= 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    if (a < 0) a = 0;
    return AAFTimecodeAddress::fromAbsoluteFrameNumber(a, timecodeRate);
}

AAFTimecodeAddress AAFProgramClock::frameAt(const AAFRational& timelineTime) const {
    const AAFRational at = timelineTime * timecodeRate.exactRate;
    std::int64_t label = at.numerator() / at.denominator();
    // Integer division truncates towards zero, so a negative time inside a frame needs one less:
    // -1/2 gives 0, then -1.
    if (at.numerator() < 0 && at.numerator() % at.denominator() != 0) --label;
    return AAFTimecodeAddress::fromAbsoluteFrameNumber(std::max<std::int64_t>(0, timelineZero.absoluteFrameNumber() + label),
                                                       timecodeRate);
}

AAFTimecodeAddress AAFProgramClock::bounceStart(const AAFRational& firstAudibleEvent,
                                                const std::optional<AAFTimecodeAddress>& explicitProgramStart) const {
    const AAFTimecodeAddress first = address(firstAudibleEvent);
    // Compared as frame counts; a first sound exactly on the explicit start keeps it. With a start
    // of 01:00:00:00, a first sound at 01:00:10:00 returns that start, and one at 00:59:58:00
    // returns 00:59:00:00.
    if (explicitProgramStart && first.absoluteFrameNumber() >= explicitProgramStart->absoluteFrameNumber())
        return *explicitProgramStart;
    return first.startOfCurrentTimecodeMinute();
}

void to_json(nlohmann::json& json, const AAFTimecodeRate& rate) {
    json = nlohmann::json{{"exactRate", rate.exactRate},
                          {"nominalFramesPerSecond", rate.nominalFramesPerSecond},
                          {"dropFrame", rate.dropFrame}};
}

void to_json(nlohmann::json& json, const AAFTimecodeAddress& address) {
    json = nlohmann::json{{"hours", address.hours},     {"minutes", address.minutes}, {"seconds", address.seconds},
                          {"frames", address.frames},   {"rate", address.rate}};
}

void to_json(nlohmann::json& json, const AAFProgramClock& clock) {
    json = nlohmann::json{
        {"editRate", clock.editRate}, {"timecodeRate", clock.timecodeRate}, {"timelineZero", clock.timelineZero}};
}

// Ranges are not checked here: the timeline's validation judges them.
AAFTimecodeRate decodeAAFTimecodeRate(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    // Starts from the default and sets fields one by one, since the checking constructor would
    // throw std::invalid_argument on a rate that validation is meant to judge.
    AAFTimecodeRate rate;
    rate.exactRate = decodeRequired(coded, "exactRate", path, decodeAAFRational);
    rate.nominalFramesPerSecond = decodeRequired(coded, "nominalFramesPerSecond", path, readInt64);
    rate.dropFrame = decodeRequired(coded, "dropFrame", path, readBool);
    return rate;
}

AAFTimecodeAddress decodeAAFTimecodeAddress(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFTimecodeAddress address;
    address.hours = decodeRequired(coded, "hours", path, readInt64);
    address.minutes = decodeRequired(coded, "minutes", path, readInt64);
    address.seconds = decodeRequired(coded, "seconds", path, readInt64);
    address.frames = decodeRequired(coded, "frames", path, readInt64);
    address.rate = decodeRequired(coded, "rate", path, decodeAAFTimecodeRate);
    return address;
}

AAFProgramClock decodeAAFProgramClock(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFProgramClock clock;
    clock.editRate = decodeRequired(coded, "editRate", path, decodeAAFRational);
    clock.timecodeRate = decodeRequired(coded, "timecodeRate", path, decodeAAFTimecodeRate);
    clock.timelineZero = decodeRequired(coded, "timelineZero", path, decodeAAFTimecodeAddress);
    return clock;
}

// The hook nlohmann::json calls for conversions; its signature has no room for a coding path.
void from_json(const nlohmann::json& json, AAFTimecodeAddress& address) { address = decodeAAFTimecodeAddress(json, ""); }

}  // namespace tarvello
