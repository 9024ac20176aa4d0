#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tarvello/AAF/Import/AAFImportResult.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"

namespace tarvello {

// What resolving a timeline's media found and decided, as short English lines.
struct EssenceResolution {
    std::vector<std::string> resolvedNames;
    std::int64_t viaNormalizedNameCount = 0;
    std::vector<std::string> unresolvedNames;
    std::vector<std::string> candidateMessages;
    // Embedded media that is missing or fails a check: the import fails.
    std::vector<std::string> structuralFailures;
    std::vector<std::string> notes;
    // External media used at another rate than the project declares.
    std::vector<std::string> ownRateNotes;
    // Per essence index, the files found under the names it still misses.
    std::vector<std::pair<std::size_t, AAFUnusedMedium>> unusedMedia;
};

// The verdict on one file for one essence.
struct SourceCheck {
    bool accepted = false;
    std::int64_t missingFrames = 0;
    std::string reason;  // when refused
};

// The regular files below some folders, by lowercased and by normalised name.
struct MediaIndex {
    std::map<std::string, std::vector<std::filesystem::path>> byName;
    std::map<std::string, std::vector<std::filesystem::path>> byNormalizedName;
    bool complete = true;
};

namespace AAFImportEngine {

inline constexpr std::int64_t mediaIndexFileLimit = 20000;

// Checks the essence files of a timeline, drops external files that are not
// where the project says, and searches for the missing ones by name. Sets or
// clears `fileURL` of external essences; never throws. A file the reader tool
// reports outside the search folders (external) or `extractedFolder`
// (embedded) is never opened: its essence is treated as having no file.
EssenceResolution resolveEssences(AAFTimeline& timeline, const std::vector<std::filesystem::path>& searchFolders,
                                  const std::optional<std::filesystem::path>& mediaFolder,
                                  const std::filesystem::path& extractedFolder);
// Whether `file`, with its links resolved (the last one only when
// `followFinalLink`), lies below one of the folders.
bool liesWithin(const std::filesystem::path& file, const std::vector<std::filesystem::path>& folders,
                bool followFinalLink);
// Rate, channels and length against what the essence declares. With
// `followLinks` false a symbolic link is refused ("not a regular file"): files
// the reader tool wrote are never read through a link it could have planted.
SourceCheck verifySource(const std::filesystem::path& file, const AAFSourceEssence& essence,
                         std::int64_t requiredFrames, bool allowsShortSource, bool followLinks = true);
// The one candidate that passes, or none; `ambiguous` when several pass.
std::optional<std::filesystem::path> chooseVerifiedCandidate(const std::vector<std::filesystem::path>& candidates,
                                                             const AAFSourceEssence& essence,
                                                             std::int64_t requiredFrames,
                                                             EssenceResolution& resolution, bool& ambiguous);
bool matchesOriginalPath(const std::filesystem::path& file, const AAFSourceEssence& essence,
                         const AAFTimeline& timeline);
MediaIndex buildMediaIndex(const std::vector<std::filesystem::path>& folders, EssenceResolution& resolution);
// The file name of the recorded path: "C:\Media\Take%201.wav" gives "Take 1.wav".
std::optional<std::string> originalFileName(const AAFSourceEssence& essence);
// The lowercased last component with every non-alphanumeric scalar removed.
std::string normalizedFileName(const std::string& fileName);

}  // namespace AAFImportEngine
}  // namespace tarvello
