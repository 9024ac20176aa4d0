/*
 * Decides whether a path is an output to show to the user, by comparing normalized path text with
 * the application's work folders and asking OutputTransaction and TarvelloTemporaryWorkspace about
 * the rest. The list filter works afresh on each call, while the single-path test keeps its
 * answers in a process-wide map behind a mutex. Separate functions tell a missing file from one
 * that merely cannot be reached.
 */
#include "Tarvello/Jobs/OutputDelivery/OutputVisibility.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <QtConcurrent/QtConcurrentRun>

#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"

namespace tarvello::Fertigmeldung {
namespace fs = std::filesystem;
namespace {

// Links are not resolved here. A trailing slash is dropped so that "/a/b/" and "/a/b" compare
// equal; the root "/" stays.
std::string standardizedPath(const fs::path& url) {
    std::error_code ec;
    fs::path absolute = fs::absolute(url, ec);
    std::string path = (ec ? url : absolute).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Strictly inside: the folder itself does not count. The slash test keeps "/tmp/ab" from passing
// as a child of "/tmp/a".
bool below(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// A work folder of the temporary namespace, as written and with its links
// resolved; computed once.
struct WorkFolder {
    std::string plain;
    std::string resolved;
};
std::optional<WorkFolder> workFolder(const char* name) {
    try {
        const fs::path directory = TarvelloTemporaryWorkspace::directory();
        WorkFolder folder{standardizedPath(directory / name), {}};
        std::error_code ec;
        // Only the parent is resolved and the name appended afterwards; if that fails, the plain
        // form serves for both.
        const fs::path real = fs::weakly_canonical(directory, ec);
        folder.resolved = ec ? folder.plain : standardizedPath(real / name);
        return folder;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct VisibilityCache {
    std::mutex lock;
    std::unordered_map<std::string, bool> values;
};
VisibilityCache& visibilityCache() {
    static VisibilityCache cache;
    return cache;
}

}  // namespace

bool isInAudioListWorkFolder(const fs::path& url) {
    // Set on the first call and kept for the process, a failure included; after one, no path
    // matches.
    static const std::optional<WorkFolder> folder = workFolder("TarvelloAudioList");
    if (!folder || url.empty()) return false;
    const std::string path = standardizedPath(url);
    return below(path, folder->plain) || below(path, folder->resolved);
}

bool isInStemWorkspace(const fs::path& url) {
    static const std::optional<WorkFolder> folder = workFolder("TarvelloDudarEzedu");
    if (!folder || url.empty()) return false;
    const std::string path = standardizedPath(url);
    // Unlike the audio-list test, the root itself matches too, and only its unresolved form is
    // compared.
    return path == folder->plain || below(path, folder->plain);
}

std::vector<fs::path> visibleOutputs(const std::vector<fs::path>& urls) {
    std::vector<fs::path> visible;
    for (const auto& url : urls) {
        if (OutputTransaction::isWorkingFile(url) || isInAudioListWorkFolder(url) ||
            TarvelloTemporaryWorkspace::contains(url) || isInStemWorkspace(url))
            continue;
        visible.push_back(url);
    }
    return visible;
}

bool isUserVisibleOutput(const fs::path& url) {
    const std::string key = standardizedPath(url);
    auto& cache = visibilityCache();
    {
        std::lock_guard guard(cache.lock);
        if (auto found = cache.values.find(key); found != cache.values.end()) return found->second;
    }
    // Worked out with the lock released, so two threads may both compute one key; the later store
    // wins.
    const bool visible = !OutputTransaction::isWorkingFile(url) && !isInAudioListWorkFolder(url) &&
                         !TarvelloTemporaryWorkspace::containsLexically(url) && !isInStemWorkspace(url);
    std::lock_guard guard(cache.lock);
    // A full cache is emptied whole: with 4096 entries held, the next store leaves just one.
    if (cache.values.size() >= visibilityCacheLimit) cache.values.clear();
    cache.values[key] = visible;
    return visible;
}

std::size_t visibilityCacheSize() {
    auto& cache = visibilityCache();
    std::lock_guard guard(cache.lock);
    return cache.values.size();
}

bool isDefinitelyMissing(const fs::path& url) {
    struct stat status {};
    if (::stat(url.c_str(), &status) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

QFuture<bool> isOutputMissing(const fs::path& url) {
    // The path is copied into the task, which may run after the caller's reference has gone.
    return QtConcurrent::run(&WorkPools::shared(), [url] { return isDefinitelyMissing(url); });
}

}  // namespace tarvello::Fertigmeldung
