#pragma once

#include <optional>

namespace tarvello {

// What a finished media output must satisfy before it is published.
struct MediaValidationContract {
    bool requiresAudio = false;
    bool requiresVideo = false;
    std::optional<double> expectedDuration;      // seconds
    std::optional<double> minimumAudioDuration;  // seconds the sound must reach
    std::optional<double> minimumVideoDuration;  // seconds the pictures must reach
    double durationTolerance = 0;                // allowed deviation in seconds
    // How far the pictures may fall short of minimumVideoDuration; durationTolerance when none.
    std::optional<double> videoDurationTolerance;
    bool allowsLongerDuration = false;

    // Finite, positive and within the expected duration plus or minus the
    // tolerance (both bounds inclusive; no lower bound when it would be negative).
    bool acceptsDuration(double duration) const;
    double videoTolerance() const { return videoDurationTolerance.value_or(durationTolerance); }

    bool operator==(const MediaValidationContract&) const = default;
};

}  // namespace tarvello
