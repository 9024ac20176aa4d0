#include "support/AAFSamples.h"

#include <cstdlib>
#include <system_error>

namespace tarvello::testing {

std::optional<std::filesystem::path> aafSamplesFolder() {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto holdsSamples = [&](const fs::path& folder) { return fs::is_directory(folder / "aaf", error); };
    if (const char* named = std::getenv("TARVELLO_AAF_SAMPLES"); named && *named) {
        if (holdsSamples(named)) return fs::path(named);
        return std::nullopt;
    }
    fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
    for (; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        const fs::path candidate = folder / "shared" / "aaf-samples";
        if (holdsSamples(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace tarvello::testing
