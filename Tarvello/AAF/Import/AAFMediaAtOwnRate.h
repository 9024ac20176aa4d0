#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "Tarvello/AAF/Import/AAFEssenceResolution.h"
#include "Tarvello/AAF/Import/AAFImportResult.h"

namespace tarvello::AAFImportEngine {

// What an audio file holds; none when it does not read as audio.
struct FoundMediaFacts {
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    std::int64_t frames = 0;
};
std::optional<FoundMediaFacts> foundMediaFacts(const std::filesystem::path& file);

// The source positions of the essence's events counted at `rate` instead of
// the rate the project declares, and the essence at that rate. A project's
// positions are edit units, that is time: media found at another rate is read
// at its own rate from the same times, to the nearest sample.
void countSourcePositionsAt(AAFTimeline& timeline, std::size_t essenceIndex, std::int64_t rate);
// The frames the audible events play of the essence when counted at `rate`
// (0 when none plays it, or when the positions cannot be counted).
std::int64_t requiredFramesAt(const AAFTimeline& timeline, std::size_t essenceIndex, std::int64_t rate);

// Among `candidates`, the one file at another rate than the essence declares
// that passes every other check at its own rate, with that rate; none and
// `ambiguous` when several do. A chosen file's refusal at the declared rate
// leaves the candidate messages.
std::optional<std::pair<std::filesystem::path, std::int64_t>> chooseAtOwnRate(
    const std::vector<std::filesystem::path>& candidates, const AAFTimeline& timeline, std::size_t essenceIndex,
    EssenceResolution& resolution, bool& ambiguous);

// Why a file found under the essence's name is not used: what it holds, and
// what the project needs of it at the file's own rate.
AAFUnusedMedium unusedMedium(const std::filesystem::path& file, const AAFTimeline& timeline, std::size_t essenceIndex);

}  // namespace tarvello::AAFImportEngine
