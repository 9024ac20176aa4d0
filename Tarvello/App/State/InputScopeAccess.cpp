#include "Tarvello/App/State/InputScopeAccess.h"

#include <system_error>

#include "Platform/Files/FileURL.h"

namespace tarvello {

namespace fs = std::filesystem;

InputScopeAccess InputScopeAccess::platform() {
    return {[](const fs::path& path) { return Bookmark::startAccessingSecurityScopedResource(path); },
            [](const fs::path&) {},
            [](const fs::path& path) { return Bookmark::make(path, true); },
            [](std::span<const std::uint8_t> bytes) { return Bookmark::resolve(bytes); }};
}

std::string inputScopeKey(const fs::path& url) {
    std::error_code error;
    fs::path absolute = fs::absolute(url, error);
    if (error) absolute = url;
    // weakly_canonical also resolves the links of a path whose tail does not exist yet.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) resolved = absolute.lexically_normal();
    std::string key = resolved.string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

bool inputScopeCovers(const std::string& entryKey, const std::string& key) { return pathTextCovers(entryKey, key); }

}  // namespace tarvello
