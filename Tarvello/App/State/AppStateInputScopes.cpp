#include <system_error>

#include "Platform/Log/Log.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

const Logger& scopeLog() {
    static const Logger log("security-scope");
    return log;
}

bool fileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

void AppState::startInputSecurityScope(const Path& url) {
    const std::string key = inputScopeKey(url);
    if (inputSecurityScopedURLs().contains(key)) return;
    if (!inputScopeAccess.start || !inputScopeAccess.start(url)) return;
    inputSecurityScopedURLs.modify([&](auto& registry) { registry[key] = url; });
    scopeLog().debug("Input-Scope gestartet: " + logPrivate(url.string()));
}

void AppState::startForceFieldScope(const Path& url) {
    if (!inputBookmarks().contains(url) && fileExists(url) && inputScopeAccess.makeBookmark) {
        if (auto bookmark = inputScopeAccess.makeBookmark(url)) {
            inputBookmarks.modify([&](auto& bookmarks) { bookmarks[url] = std::move(*bookmark); });
        }
    }
    const std::string key = inputScopeKey(url);
    for (const auto& [entryKey, stored] : inputSecurityScopedURLs()) {
        if (inputScopeCovers(inputScopeKey(stored), key)) return;
    }
    const Path resolved(key);
    if (!inputScopeAccess.start || !inputScopeAccess.start(resolved)) return;
    inputSecurityScopedURLs.modify([&](auto& registry) { registry[key] = resolved; });
    scopeLog().debug("Force-Field-Scope gestartet: " + logPrivate(key));
}

std::optional<std::pair<AppState::Path, bool>> AppState::resolveInputBookmark(const std::vector<std::uint8_t>& data,
                                                                              BookmarkResolutionOptions) {
    // Access is granted per path here, so the scope option changes nothing about resolving.
    if (!inputScopeAccess.resolveBookmark) return std::nullopt;
    auto resolved = inputScopeAccess.resolveBookmark(data);
    if (!resolved || !fileExists(resolved->path)) return std::nullopt;
    return std::pair{resolved->path, resolved->stale};
}

void AppState::narrowScopesToForceFieldFile(const Path& retained) {
    resetSessionState();
    cloudPrep().cancelAll();

    const std::string retainedKey = inputScopeKey(retained);
    std::vector<std::string> leaving;
    for (const auto& [key, stored] : inputSecurityScopedURLs()) {
        if (!inputScopeCovers(inputScopeKey(stored), retainedKey)) leaving.push_back(key);
    }
    for (const auto& key : leaving) {
        const auto& registry = inputSecurityScopedURLs();
        auto it = registry.find(key);
        if (it == registry.end()) continue;
        const Path stored = it->second;
        if (inputScopeAccess.stop) inputScopeAccess.stop(stored);
        inputSecurityScopedURLs.modify([&](auto& entries) { entries.erase(key); });
    }

    std::optional<std::vector<std::uint8_t>> kept;
    if (auto it = inputBookmarks().find(retained); it != inputBookmarks().end()) kept = it->second;
    PathMap<std::vector<std::uint8_t>> narrowed;
    if (kept) narrowed[retained] = *kept;
    inputBookmarks.set(std::move(narrowed));

    if (!inputSecurityScopedURLs().empty()) {
        startForceFieldScope(retained);
        return;
    }
    if (kept) {
        if (auto resolved = resolveInputBookmark(*kept, {.withSecurityScope = true})) {
            startInputSecurityScope(resolved->first);
            if (resolved->second && inputScopeAccess.makeBookmark) {
                if (auto fresh = inputScopeAccess.makeBookmark(resolved->first)) {
                    inputBookmarks.modify([&](auto& bookmarks) { bookmarks[retained] = std::move(*fresh); });
                }
            }
        }
    }
    startForceFieldScope(retained);
}

}  // namespace tarvello
