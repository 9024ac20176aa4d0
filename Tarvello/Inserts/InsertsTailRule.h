#pragma once

#include <cmath>
#include <cstdint>

namespace tarvello {

// How the tail a chain rings after the programme is kept, alike where it is
// written and where it is played: followed until it has stayed within -90
// dBFS (or twice what the chain gives of its own) for five seconds, longer
// than the gap between two echoes of a long delay, and cut after its last
// louder frame; a tail still louder after 30 seconds is faded out over its
// last second instead of stopping with a step.
namespace insertsTail {
inline constexpr float threshold = 3.1622777e-5f;  // -90 dBFS
inline constexpr double quietSeconds = 5.0;
inline constexpr double limitSeconds = 30.0;
inline constexpr double fadeSeconds = 1.0;

inline std::int64_t frames(double seconds, double rate) { return std::int64_t(std::llround(rate * seconds)); }

// The raised cosine's gain for frame `k` of a fade `length` frames long.
inline float fadeGain(std::int64_t k, std::int64_t length) {
    return float(0.5 * (1 + std::cos(M_PI * double(k + 1) / double(length))));
}
}  // namespace insertsTail

}  // namespace tarvello
