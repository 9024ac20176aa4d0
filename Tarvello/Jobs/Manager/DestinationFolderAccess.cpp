#include "Tarvello/Jobs/Manager/DestinationFolderAccess.h"

#include <mutex>
#include <system_error>

#include <unistd.h>

#include "Platform/Files/Bookmark.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/FileURL.h"
#include "Platform/Log/Log.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"

namespace fs = std::filesystem;

namespace tarvello::DestinationFolderAccess {
namespace {

const Logger& scopeLog() {
    static const Logger logger("security-scope");
    return logger;
}

// Serializes writes of the stored bookmarks within the process.
std::mutex& bookmarkLock() {
    static std::mutex lock;
    return lock;
}

// The stored bookmarks, or nothing when any value is not data.
std::optional<std::map<std::string, std::vector<std::uint8_t>>> storedBookmarks(const Defaults& defaults) {
    const auto dictionary = defaults.dictionary(bookmarksKey);
    if (!dictionary) return std::nullopt;
    std::map<std::string, std::vector<std::uint8_t>> bookmarks;
    for (const auto& [path, value] : *dictionary) {
        const auto* data = value.get<DefaultsData>();
        if (!data) return std::nullopt;
        bookmarks.emplace(path, data->bytes);
    }
    return bookmarks;
}

// A scope for `url` when one can be started; here none ever starts.
std::shared_ptr<SecurityScopedAccess> startScope(const fs::path& url) {
    if (!Bookmark::startAccessingSecurityScopedResource(url)) return nullptr;
    return std::make_shared<SecurityScopedAccess>([] {});
}

}  // namespace

std::optional<fs::path> storedFolderBookmark(const Defaults& defaults, const fs::path& folder) {
    const auto bookmarks = storedBookmarks(defaults);
    if (!bookmarks) return std::nullopt;
    const std::string path = folder.string();
    for (const auto& [key, data] : *bookmarks) {
        if (!pathTextCovers(key, path)) continue;
        // A stale bookmark that still resolves is used as it is.
        if (auto resolved = Bookmark::resolve(data)) return resolved->path;
    }
    return std::nullopt;
}

bool writeTest(const fs::path& folder) {
    const fs::path probe = folder / (std::string(writeTestPrefix) + makeUUIDString());
    try {
        UniqueFd created = createExclusive(probe, 0600);
    } catch (const std::system_error&) {
        return false;
    }
    // A test file that cannot be deleted does not make the folder unwritable.
    ::unlink(probe.c_str());
    return true;
}

PreparedFolderAccess probeFolderWritable(const Defaults& defaults, const fs::path& folder) {
    if (auto stored = storedFolderBookmark(defaults, folder)) {
        if (auto access = startScope(*stored)) return PreparedFolderAccess{true, std::move(access), std::nullopt, std::nullopt};
    }
    return PreparedFolderAccess{writeTest(folder), nullptr, std::nullopt, std::nullopt};
}

bool chosenFolderCovers(const fs::path& chosen, const fs::path& needed) {
    return pathTextCovers(resolvedPath(chosen).string(), resolvedPath(needed).string());
}

PreparedFolderAccess checkChosenFolder(const fs::path& chosen, const fs::path& needed) {
    const fs::path c = resolvedPath(chosen);
    const fs::path n = resolvedPath(needed);
    if (!pathTextCovers(c.string(), n.string())) {
        scopeLog().error("Gewählter Ordner deckt den benötigten Zielordner nicht ab: gewählt=" + logPrivate(c.string()) +
                         ", benötigt=" + logPrivate(n.string()));
        return {};
    }
    PreparedFolderAccess prepared;
    prepared.bookmark = Bookmark::make(chosen, true);
    prepared.chosen = chosen;
    if ((prepared.access = startScope(chosen))) {
        prepared.granted = true;
    } else {
        prepared.granted = writeTest(needed);
    }
    return prepared;
}

void saveFolderBookmark(Defaults& defaults, const fs::path& chosen, const std::vector<std::uint8_t>& data) {
    std::lock_guard guard(bookmarkLock());
    DefaultsDictionary dictionary;
    if (auto stored = storedBookmarks(defaults))
        for (auto& [path, bytes] : *stored) dictionary.emplace(path, DefaultsData{std::move(bytes)});
    dictionary[chosen.string()] = DefaultsData{data};
    defaults.set(bookmarksKey, dictionary);
}

}  // namespace tarvello::DestinationFolderAccess
