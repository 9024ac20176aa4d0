#pragma once

#include <cstdint>

#include "Platform/Media/MediaSample.h"

namespace tarvello::MuxTime {

// Rational time arithmetic as the pumps need it. Results of valid times are
// exact when the common timescale fits 32 bits, else rounded to the finer of
// the two timescales; an overflow gives an invalid time.
MediaTime add(MediaTime a, MediaTime b);
MediaTime subtract(MediaTime a, MediaTime b);
// Keeps the timescale when the product falls on a tick; otherwise a scale of
// finerTimescale() holds it, the value rounded to the nearest integer.
MediaTime multiply(MediaTime time, double factor);
// Ticks fine enough that re-timed pictures keep their own times.
inline constexpr std::int32_t fineTimescale = 90000;
// The smallest multiple of `timescale` at least fineTimescale (the scale itself when it is finer).
std::int32_t finerTimescale(std::int32_t timescale);
// -1, 0 or 1; invalid times compare as equal to everything.
int compare(MediaTime a, MediaTime b);

}  // namespace tarvello::MuxTime
