#include "Tarvello/App/Intake/MultiMonoBatches.h"

#include <sys/stat.h>

#include "Platform/Files/FileIdentity.h"
#include "Platform/Files/ItemOps.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"

namespace tarvello {
namespace fs = std::filesystem;

std::vector<fs::path> MultiMonoPreparation::quellenInReihenfolge() const {
    std::vector<fs::path> urls;
    for (AudioKanalrolle rolle : reihenfolge) {
        if (auto it = quellen.find(rolle); it != quellen.end()) urls.push_back(it->second);
    }
    return urls;
}

namespace MultiMonoBatches {

namespace {

fs::path resolvedFolder(const fs::path& folder) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(folder, error);
    return error ? fs::path() : withoutTrailingSlash(resolved);
}

}  // namespace

bool removeBatchFolder(const fs::path& folder, const fs::path& temporaryRoot) {
    const fs::path plain = withoutTrailingSlash(folder.lexically_normal());
    const std::string name = plain.filename().string();
    if (!name.starts_with(folderPrefix) || name.size() == std::string(folderPrefix).size()) return false;
    // The root may be reached through links; the batch folder itself may not.
    const fs::path root = resolvedFolder(temporaryRoot);
    if (root.empty() || resolvedFolder(plain.parent_path()) != root) return false;
    struct stat seen {};
    if (::lstat(plain.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return false;
    try {
        return removeItem(plain, FileIdentity::fromStatus(seen));
    } catch (...) {
        return false;
    }
}

bool removeBatchFolder(const fs::path& folder) {
    try {
        return removeBatchFolder(folder, TarvelloTemporaryWorkspace::directory());
    } catch (...) {
        return false;
    }
}

}  // namespace MultiMonoBatches

}  // namespace tarvello
