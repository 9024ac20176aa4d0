#include "support/AAFPeers.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "support/AAFSamples.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {

namespace fs = std::filesystem;

std::optional<fs::path> aafPeersFolder() {
    return sharedFolder("peers", "TARVELLO_AAF_PEERS", [](const fs::path& folder) {
        std::error_code error;
        return fs::is_regular_file(folder / "build-aaftool", error) && fs::is_directory(folder / "pyaaf2" / "src" / "aaf2", error);
    });
}

std::optional<fs::path> pyaaf2Source() {
    if (auto peers = aafPeersFolder()) return *peers / "pyaaf2" / "src";
    return std::nullopt;
}

ToolRun runWithPyAAF2(const fs::path& folder, const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/env", "PYTHONPATH=" + folder.string(), "/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runTool(argv, std::chrono::seconds(60));
}

const AAFPeerTool& aaftool() {
    static AAFPeerTool tool;
    static std::once_flag built;
    std::call_once(built, [] {
        const auto peers = aafPeersFolder();
        if (!peers) {
            tool.failure = "the independent AAF implementations (shared/peers) are not beside the checkout";
            return;
        }
        // Lives as long as the program; removed at its end.
        static const std::unique_ptr<TempDir> folder = std::make_unique<TempDir>();
        const auto run = runTool({"/bin/bash", (*peers / "build-aaftool").string(), (folder->path() / "libaaf").string()},
                                 std::chrono::minutes(10));
        const fs::path program = folder->path() / "libaaf" / "bin" / "aaftool";
        std::error_code error;
        if (run.exitCode != 0 || !fs::is_regular_file(program, error)) {
            tool.failure = "aaftool did not build: " + run.output;
            noteMissingSharedPart("aaftool (shared/peers/build-aaftool failed)");
        }
        else
            tool.program = program;
    });
    return tool;
}

}  // namespace tarvello::testing
