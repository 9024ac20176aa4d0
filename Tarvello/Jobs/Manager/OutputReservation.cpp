#include "Tarvello/Jobs/Manager/OutputReservation.h"

#include <mutex>

#include <unistd.h>


#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/VolumeCase.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Jobs/OutputDelivery/OutputPlanner.h"

namespace fs = std::filesystem;

namespace tarvello::OutputReservation {
namespace {

std::mutex probeLock;
CaseSensitivityProbe& installedProbe() {
    static CaseSensitivityProbe probe;
    return probe;
}

std::optional<bool> caseSensitivity(const fs::path& folder) {
    CaseSensitivityProbe probe;
    {
        std::lock_guard guard(probeLock);
        probe = installedProbe();
    }
    return probe ? probe(folder) : volumeIsCaseSensitive(folder);
}

bool entryExists(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<bool> volumeIsCaseSensitive(const fs::path& folder) { return volumeSupportsCaseSensitiveNames(folder); }

void setCaseSensitivityProbe(CaseSensitivityProbe probe) {
    std::lock_guard guard(probeLock);
    installedProbe() = std::move(probe);
}

namespace {

fs::path resolvedLocation(const fs::path& url) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(url).lexically_normal(), ec);
    if (ec) resolved = fs::absolute(url, ec).lexically_normal();
    return resolved;
}

std::string keyOfResolved(const fs::path& resolved, bool caseSensitive) {
    return caseSensitive ? unicode::decomposed(resolved.string()) : unicode::caseFoldedDecomposed(resolved.string());
}

// Keys of names in one folder: the folder is resolved and its volume asked
// once. A name that exists clashes anyway, so one that does not cannot be a link.
struct FolderKeys {
    explicit FolderKeys(const fs::path& folder)
        : resolved(resolvedLocation(folder)), caseSensitive(caseSensitivity(resolved).value_or(false)) {}
    std::string key(const fs::path& name) const { return keyOfResolved(resolved / name, caseSensitive); }

    fs::path resolved;
    bool caseSensitive;
};

}  // namespace

std::string outputPathKey(const fs::path& url) {
    const fs::path resolved = resolvedLocation(url);
    return keyOfResolved(resolved, caseSensitivity(resolved.parent_path()).value_or(false));
}

std::optional<fs::path> companionFolderURL(const fs::path& url, bool reserveCompanion, bool webSafe) {
    if (!reserveCompanion) return std::nullopt;
    // The planner's own name, so that the folder reserved is the folder it creates.
    return url.parent_path() / OutputPlanner::audioFilesFolderName(url, webSafe);
}

PreparedOutputReservation plan(const fs::path& url, bool reserveCompanion, bool webSafe,
                               const std::set<std::string>& reservedKeys, const std::function<bool()>& isCancelled,
                               std::stop_token stop) {
    if (stop.stop_requested() || (isCancelled && isCancelled())) throw CancellationError();
    const FolderKeys folder(url.parent_path());
    auto reservation = [&](const fs::path& candidate) {
        return PreparedOutputReservation{candidate, companionFolderURL(candidate, reserveCompanion, webSafe), {}};
    };
    auto clashes = [&](PreparedOutputReservation& made) {
        if (entryExists(made.url) || (made.companion && entryExists(*made.companion))) return true;
        made.keys.insert(folder.key(made.url.filename()));
        if (made.companion) made.keys.insert(folder.key(made.companion->filename()));
        return std::any_of(made.keys.begin(), made.keys.end(), [&](const auto& key) { return reservedKeys.contains(key); });
    };
    if (auto first = reservation(url); !clashes(first)) return first;

    const auto [stem, firstCounter] = OutputPlanner::splitCounter(url.stem().string());
    const std::string extension = url.extension().string();
    for (std::int64_t counter = firstCounter; counter <= 9999; ++counter) {
        if (counter % 64 == 0 && (stop.stop_requested() || (isCancelled && isCancelled()))) throw CancellationError();
        auto candidate = reservation(url.parent_path() / (stem + " " + std::to_string(counter) + extension));
        if (!clashes(candidate)) return candidate;
    }
    auto fallback = reservation(url.parent_path() / (stem + " " + makeUUIDString() + extension));
    fallback.keys.insert(outputPathKey(fallback.url));
    if (fallback.companion) fallback.keys.insert(outputPathKey(*fallback.companion));
    return fallback;
}

}  // namespace tarvello::OutputReservation
