#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/MediaFixtures.h"

namespace tarvello::testing {

// The independent AAF implementations beside the checkout (shared/peers),
// run as outside programs and never copied into it. Found as the samples are
// (support/AAFSamples.h); TARVELLO_AAF_PEERS names another. None where
// they are absent: a test then skips and says so.
std::optional<std::filesystem::path> aafPeersFolder();

// LibAAF's aaftool, built from the peers once per test program into a folder
// of the program's own; the reason in `failure` when there is no tool.
struct AAFPeerTool {
    std::optional<std::filesystem::path> program;
    std::string failure;
};
const AAFPeerTool& aaftool();

// pyaaf2's source folder, for PYTHONPATH.
std::optional<std::filesystem::path> pyaaf2Source();
// Runs a Python script (arguments in sys.argv[1:]) with pyaaf2 from `folder` importable.
ToolRun runWithPyAAF2(const std::filesystem::path& folder, const std::string& script,
                      const std::vector<std::string>& arguments);

}  // namespace tarvello::testing
