#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Media/MediaFile.h"

namespace tarvello {

// One picture file taking part in duplicate detection by content hash.
struct ContentHashCandidate {
    std::filesystem::path url;
    std::int64_t size = 0;
    std::optional<std::string> prefingerprint;
    std::optional<std::string> fullHash;
    friend bool operator==(const ContentHashCandidate&, const ContentHashCandidate&) = default;
};

struct ContentHashWork {
    std::vector<std::filesystem::path> prefingerprintURLs;
    std::vector<std::filesystem::path> fullHashURLs;
    friend bool operator==(const ContentHashWork&, const ContentHashWork&) = default;
};

namespace ContentHashing {

// Below this a file is hashed whole at once; from it on only after its
// prefingerprint collides with another large file's.
inline constexpr std::int64_t largeFileSize = 4 * 1024 * 1024;

// Pictures that are probed and have a known size, grouped by size; one group per
// size shared by two or more files, in the order of first appearance, files in
// list order.
std::vector<std::vector<ContentHashCandidate>> candidateGroups(const std::vector<MediaFile>& videos);

// Which files still need a prefingerprint and which a full hash. Small files
// come before large ones in `fullHashURLs`.
ContentHashWork contentHashWork(const std::vector<ContentHashCandidate>& candidates);

}  // namespace ContentHashing

}  // namespace tarvello
