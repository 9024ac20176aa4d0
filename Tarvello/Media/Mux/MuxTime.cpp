/*
 * Adds, subtracts, scales and compares times held as whole ticks of a timescale. Sums go through
 * combine, which brings both operands to one scale with rescale; only multiply uses floating
 * point, for its factor. Invalid input or an overflow gives an invalid time instead of a wrapped
 * one.
 */
#include "Tarvello/Media/Mux/MuxTime.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace tarvello::MuxTime {

namespace {

// `time` in ticks of `timescale`, rounded to nearest; false on overflow.
bool rescale(MediaTime time, std::int32_t timescale, std::int64_t& out) {
    // A 64-bit value times a 32-bit scale fits 128 bits, so only the quotient needs a range check.
    const __int128 scaled = __int128(time.value) * timescale;
    const __int128 half = time.timescale / 2;
    // Halves round away from zero, alike on both sides: 1/2 on scale 1 gives 1, -1/2 gives -1.
    __int128 q = scaled >= 0 ? (scaled + half) / time.timescale : -((-scaled + half) / time.timescale);
    if (q > std::numeric_limits<std::int64_t>::max() || q < std::numeric_limits<std::int64_t>::min()) return false;
    out = std::int64_t(q);
    return true;
}

MediaTime combine(MediaTime a, MediaTime b, int sign) {
    if (!a.valid || !b.valid) return MediaTime::invalid();
    // 1/25 + 1/30 meet on scale 150 as 6 + 5, giving 11/150.
    const std::int64_t lcm = std::lcm(std::int64_t(a.timescale), std::int64_t(b.timescale));
    const auto timescale = std::int32_t(lcm <= std::numeric_limits<std::int32_t>::max() ? lcm
                                                                                         : std::max(a.timescale, b.timescale));
    std::int64_t x = 0, y = 0, sum = 0;
    if (!rescale(a, timescale, x) || !rescale(b, timescale, y)) return MediaTime::invalid();
    if (sign > 0 ? __builtin_add_overflow(x, y, &sum) : __builtin_sub_overflow(x, y, &sum)) return MediaTime::invalid();
    return MediaTime::make(sum, timescale);
}

}  // namespace

MediaTime add(MediaTime a, MediaTime b) { return combine(a, b, 1); }
MediaTime subtract(MediaTime a, MediaTime b) { return combine(a, b, -1); }

MediaTime multiply(MediaTime time, double factor) {
    if (!time.valid || !std::isfinite(factor)) return MediaTime::invalid();
    double exact = double(time.value) * factor;
    std::int32_t timescale = time.timescale;
    // On a coarse scale, products that fall between ticks would round onto a
    // neighbour's tick (1/25 s × 0.9, twice, meets 1/25 s × 0.9 × 3): they move to
    // a finer scale that is a multiple of the old one.
    if (exact != std::nearbyint(exact)) {
        // 1/25 × 0.9 moves from scale 25 to 90000: 0.9 × 3600 = 3240 ticks. The division is exact
        // because the finer scale is a multiple.
        const std::int32_t finer = finerTimescale(timescale);
        exact *= double(finer / timescale);
        timescale = finer;
    }
    const double value = std::nearbyint(exact);
    // Keeps the cast below within 64 bits; an infinite product fails here too.
    if (!(std::abs(value) < 9.2e18)) return MediaTime::invalid();
    return MediaTime::make(std::int64_t(value), timescale);
}

std::int32_t finerTimescale(std::int32_t timescale) {
    if (timescale <= 0 || timescale >= fineTimescale) return timescale;
    // Rounds the multiplier up: 24000 needs 4 and gives 96000. The result stays below twice
    // fineTimescale, so it cannot overflow.
    return timescale * ((fineTimescale + timescale - 1) / timescale);
}

int compare(MediaTime a, MediaTime b) {
    if (!a.valid || !b.valid) return 0;
    // Cross-multiplying avoids rounding: 1/25 and 3600/90000 both give 90000 and are equal.
    const __int128 x = __int128(a.value) * b.timescale;
    const __int128 y = __int128(b.value) * a.timescale;
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace tarvello::MuxTime
