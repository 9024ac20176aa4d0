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

std::optional<std::filesystem::path> pyaaf2Folder() {
    const auto samples = aafSamplesFolder();
    if (!samples) return std::nullopt;
    const auto folder = samples->parent_path() / "peers" / "pyaaf2" / "src";
    std::error_code error;
    if (!std::filesystem::is_directory(folder / "aaf2", error)) return std::nullopt;
    return folder;
}

ToolRun runWithPyAAF2(const std::filesystem::path& folder, const std::string& script,
                      const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/env", "PYTHONPATH=" + folder.string(), "/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runTool(argv, std::chrono::seconds(60));
}

}  // namespace tarvello::testing
