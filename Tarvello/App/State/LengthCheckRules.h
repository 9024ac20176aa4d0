#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvello::LengthCheckRules {

// The stored tolerance as it is used: 0...999 quarter frames.
std::int64_t usableTolerance(std::int64_t stored);

// Audio at least this much longer than its picture overruns it, whatever the tolerance.
bool overrunsPicture(double audioDuration, double videoDuration);

// What an adopted tolerance stores: the request, held below the picture's overrun
// threshold (counted at `frameRate`) and within 0...999.
std::int64_t adoptedTolerance(std::int64_t requested, double videoDuration, double frameRate);

// Whether a queued question is settled by the tolerance: no overrun, and a
// difference of at most `tolerance` quarter frames.
bool settledByTolerance(double audioDuration, double videoDuration, double frameRate, std::int64_t tolerance);

// The warning that a file needs a strong gain to reach the loudness target.
struct LoudnessBoostHint {
    double neededBoostLU = 0;
    std::string boostTargetLabel;
    friend bool operator==(const LoudnessBoostHint&, const LoudnessBoostHint&) = default;
};
// None below 10 LU of boost, or without a usable measurement (unmeasured,
// not finite, or at the -70 LUFS floor).
std::optional<LoudnessBoostHint> loudnessBoostHint(double targetLUFS, std::optional<double> measuredLUFS,
                                                   const std::string& unitText, const std::string& decimalSeparator);

}  // namespace tarvello::LengthCheckRules
