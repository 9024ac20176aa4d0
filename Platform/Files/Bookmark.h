#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tarvello {

class HeldFiles;

// A bookmark names a file so that it can be found again later: its absolute
// path and its identity when the bookmark was made. There is no sandbox here,
// so "security scope" only travels in the bytes and starting access never
// succeeds; callers treat the file as reachable through its path.
namespace Bookmark {

// Bytes for an existing item (links followed); nothing when it cannot be examined.
std::optional<std::vector<std::uint8_t>> make(const std::filesystem::path& path, bool securityScope = true);

struct Resolved {
    std::filesystem::path path;
    // The item at the path is no longer the one that was bookmarked.
    bool stale = false;
};

// The item a bookmark names; nothing when the bytes are damaged or nothing is
// at its path any more.
std::optional<Resolved> resolve(std::span<const std::uint8_t> bytes);

// The item a bookmark names only when it is the very file that was
// bookmarked: found through the descriptor `held` keeps under `key`, else at
// the bookmark's path. A regular file of another identity is refused.
std::optional<std::filesystem::path> resolveSameFile(std::span<const std::uint8_t> bytes, const HeldFiles* held,
                                                     const std::filesystem::path& key);

// Always false: no sandbox grants access here.
bool startAccessingSecurityScopedResource(const std::filesystem::path& path);

}  // namespace Bookmark
}  // namespace tarvello
