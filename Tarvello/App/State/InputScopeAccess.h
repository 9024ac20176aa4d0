#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Files/Bookmark.h"

namespace tarvello {

// The platform calls behind the state's registry of started input accesses.
// Kept replaceable: here access never starts, so the registry's rules can only
// be exercised with an access call that grants it.
struct InputScopeAccess {
    std::function<bool(const std::filesystem::path&)> start;
    std::function<void(const std::filesystem::path&)> stop;
    std::function<std::optional<std::vector<std::uint8_t>>(const std::filesystem::path&)> makeBookmark;
    std::function<std::optional<Bookmark::Resolved>(std::span<const std::uint8_t>)> resolveBookmark;

    static InputScopeAccess platform();
};

// How a stored bookmark is to be resolved.
struct BookmarkResolutionOptions {
    bool withSecurityScope = false;
};

// The absolute, normalized path with its symbolic links resolved: one key for
// every path form and link that names the same file.
std::string inputScopeKey(const std::filesystem::path& url);

// Whether an access registered under `entryKey` reaches the file of `key`:
// the same file, or a folder that contains it ("/a/b" does not hold "/a/bc").
bool inputScopeCovers(const std::string& entryKey, const std::string& key);

}  // namespace tarvello
