#pragma once

#include <cstdint>
#include <optional>

namespace tarvello {

// How far a picture and its audio differ in length, counted in quarter frames.
struct LengthDifferenceEvaluation {
    // Quarter frames in |difference| at the rate (25 when absent), rounded up;
    // 0 below one quarter frame. At most 2^52.
    static std::int64_t quarterFrames(std::optional<double> frameRate, double differenceSeconds);

    // A finite rate above 1 within 0.001 of an integer or of an NTSC rate
    // (integer x 1000 / 1001) becomes that rate; any other rate stays.
    static double snappedRate(double rate);
};

}  // namespace tarvello
