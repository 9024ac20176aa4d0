#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"

namespace tarvello::AAFExportVerification {

enum class FailureCase {
    invalidDocument,
    unsupportedContent,
    timecode,
    trackCoverage,
    trackLayers,
    markers,
    eventCoverage,
    sourceOffset,
    mediaContent,
    clipLayers,
    fade,
    outputChanged,
};

class Failure : public LocalizedError {
public:
    explicit Failure(FailureCase failureCase)
        : LocalizedError("aaf.exportVerification." + std::string(failureCase == FailureCase::outputChanged
                                                                        ? "outputChanged"
                                                                        : "failed")),
          case_(failureCase) {}
    FailureCase failureCase() const { return case_; }

private:
    FailureCase case_;
};

// The written file holds what its plan asked for, but prepared and played as an
// import plays it, it does not sound as the import did: from `place` (a timecode)
// on the track the import named `track`.
class PlaybackFailure : public LocalizedError {
public:
    PlaybackFailure(std::string place, std::string track)
        : LocalizedError("aaf.export.error.playback", {std::move(place), std::move(track)}) {}
};

// What a read-back proved.
struct Summary {
    std::int64_t trackCount = 0;
    std::int64_t clipCount = 0;
    std::int64_t channelEventCount = 0;
    std::int64_t sourceEventCount = 0;
    std::int64_t mediaCount = 0;
    friend bool operator==(const Summary&, const Summary&) = default;
};

// An AAF file inside the owned export folder, as it was when it passed verification.
struct VerifiedOutput {
    std::filesystem::path url;
    AAFMediaVersion::FileState fileState;
    std::string summary;
};

}  // namespace tarvello::AAFExportVerification
