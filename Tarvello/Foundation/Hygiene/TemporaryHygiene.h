#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace tarvello {

class RecoveryProtection;

namespace TarvelloTemporaryWorkspace {

struct HygieneResult {
    int workspacesRemoved = 0;
    long importFoldersRemoved = 0;
};

// Removes what crashed runs left in the temporary base (`base`, else the process's
// temporary base): owned workspaces nobody holds, older than a day, needed by no
// recoverable job and no live helper; and AAF import folders of ended processes.
// Never throws.
void runHygiene(std::chrono::system_clock::time_point now, const std::optional<std::filesystem::path>& base = {});
// The same with a given recovery store; reports what it removed.
HygieneResult runHygiene(std::chrono::system_clock::time_point now, const std::optional<std::filesystem::path>& base,
                         RecoveryProtection& recovery) noexcept;

// Starts the run once, at launch, on a detached background thread. A unit-test
// host does not run it: it returns false then.
bool startLaunchHygiene();

}  // namespace TarvelloTemporaryWorkspace
}  // namespace tarvello
