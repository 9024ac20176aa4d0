#pragma once

#include <cstdint>
#include <optional>

namespace tarvello {

// How an audio duration compares with a picture's; none means they agree
// within the tolerance.
enum class LengthMismatchKind {
    shorter,         // shorter by more than the tolerance
    slightlyLonger,  // longer by more than the tolerance, by at most one frame
    longer,          // longer by five quarter frames or more, or by the long-difference threshold
};

// How far a picture and its audio differ in length, counted in quarter frames
// of the picture and judged against the user's tolerance.
struct LengthDifferenceEvaluation {
    double videoDuration = 0;
    double audioDuration = 0;
    std::optional<double> frameRate;  // absent: 25
    // As read from the setting; used clamped to 0...999.
    std::int64_t toleranceQuarterFrames = 0;

    friend bool operator==(const LengthDifferenceEvaluation&, const LengthDifferenceEvaluation&) = default;

    std::optional<LengthMismatchKind> mismatchKind() const;
    // Half the picture's duration, clamped to 10...60 seconds: audio longer by
    // this much is always `longer`, whatever the tolerance.
    static double longDifferenceThreshold(double videoDuration);

    // Quarter frames in |difference| at the rate (25 when absent), rounded up;
    // 0 below one quarter frame. At most 2^52.
    static std::int64_t quarterFrames(std::optional<double> frameRate, double differenceSeconds);

    // A finite rate above 1 within 0.001 of an integer or of an NTSC rate
    // (integer x 1000 / 1001) becomes that rate; any other rate stays.
    static double snappedRate(double rate);
};

}  // namespace tarvello
