#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Matching/MatchNameEvidence.h"
#include "Tarvello/Media/LengthDifferenceEvaluation.h"
#include "Tarvello/Media/LengthResolution.h"

namespace tarvello {

// One length question put to the user by the length dialog.
struct LengthDialogItem {
    std::string id;  // canonical upper-case UUID
    std::filesystem::path audioURL;
    double audioDuration = 0;
    double videoDuration = 0;
    std::string videoName;
    LengthMismatchKind kind = LengthMismatchKind::shorter;
    // Further questions waiting behind this one.
    std::int64_t remainingCount = 0;
    double videoFrameRate = 25;
    std::optional<double> neededBoostLU;
    std::optional<std::string> boostTargetLabel;

    friend bool operator==(const LengthDialogItem&, const LengthDialogItem&) = default;

    // Only a `longer` difference below the long-difference threshold, that the
    // tolerance setting (at most 999) can hold, can be adopted as the tolerance.
    bool canAdoptAsTolerance() const;
};

// The picture nearest in length to an audio file that has no match.
struct NearestCandidateSuggestion {
    std::filesystem::path videoURL;
    std::string videoName;
    double videoDuration = 0;
    double audioDuration = 0;
    std::optional<double> videoFrameRate;
    LengthDifferenceEvaluation evaluation;
    MatchNameEvidence nameEvidence;

    friend bool operator==(const NearestCandidateSuggestion&, const NearestCandidateSuggestion&) = default;
};

namespace LengthToleranceSetting {

inline constexpr std::string_view key = "check.lengthDifferenceTolerance.quarterFrames";
inline constexpr std::string_view formerKey = "check.lengthTrim.quarterFrames";

// Moves the tolerance from its former key once: a value already stored under
// the new key stays; otherwise the former value is read as a number (an integer,
// a real or numeric text; 0 when it is none of these), clamped to 0...999 and
// stored. The former key is removed either way. A registered default of the new
// key does not count as stored.
void migrate(Defaults& defaults);

}  // namespace LengthToleranceSetting
}  // namespace tarvello
