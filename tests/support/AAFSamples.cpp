#include "support/AAFSamples.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace tarvello::testing {

namespace {
std::mutex missingSharedMutex;
std::vector<std::string>& missingSharedList() {
    static std::vector<std::string> list;
    return list;
}
}  // namespace

void noteMissingSharedPart(std::string what) {
    const std::lock_guard lock(missingSharedMutex);
    auto& list = missingSharedList();
    if (std::find(list.begin(), list.end(), what) == list.end()) list.push_back(std::move(what));
}

std::vector<std::string> missingSharedParts() {
    const std::lock_guard lock(missingSharedMutex);
    return missingSharedList();
}

std::optional<std::filesystem::path> sharedFolder(const char* name, const char* variable,
                                                  const std::function<bool(const std::filesystem::path&)>& holds) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (const char* named = std::getenv(variable); named && *named) {
        if (holds(named)) return fs::path(named);
        noteMissingSharedPart(std::string(variable) + "=" + named);
        return std::nullopt;
    }
    // Beside the checkout is above the source tree; a build tree outside the
    // checkout has its programs elsewhere, so both are asked.
    std::vector<fs::path> starts{fs::read_symlink("/proc/self/exe", error).parent_path()};
    if (const char* source = std::getenv("TARVELLO_SOURCE_ROOT"); source && *source) starts.emplace_back(source);
    for (fs::path folder : starts) {
        for (; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
            const fs::path candidate = folder / "shared" / name;
            if (holds(candidate)) return candidate;
        }
    }
    noteMissingSharedPart(std::string("shared/") + name);
    return std::nullopt;
}

std::optional<std::filesystem::path> aafSamplesFolder() {
    return sharedFolder("aaf-samples", "TARVELLO_AAF_SAMPLES", [](const std::filesystem::path& folder) {
        std::error_code error;
        return std::filesystem::is_directory(folder / "aaf", error);
    });
}

}  // namespace tarvello::testing
