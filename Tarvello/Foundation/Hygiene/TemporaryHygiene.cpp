/*
 * Runs the cleanup of the temporary base: owned workspaces first, then the work folders of AAF
 * imports. Both sweeps ask the same recovery store, which reloads its state beforehand. An
 * exception ends the run quietly, since cleanup must not disturb the launch.
 */
#include "Tarvello/Foundation/Hygiene/TemporaryHygiene.h"

#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Tarvello/Foundation/Hygiene/AAFImportEngineSweep.h"
#include "Tarvello/Foundation/Hygiene/RecoveryProtection.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Foundation/Workspace/WorkspaceCustody.h"

namespace tarvello::TarvelloTemporaryWorkspace {
namespace fs = std::filesystem;

void runHygiene(std::chrono::system_clock::time_point now, const std::optional<fs::path>& base) {
    try {
        runHygiene(now, base, RecoveryProtection::shared());
    } catch (...) {
        // The store could not be made: nothing may be removed without it.
    }
}

HygieneResult runHygiene(std::chrono::system_clock::time_point now, const std::optional<fs::path>& base,
                         RecoveryProtection& recovery) noexcept {
    // Declared outside the try, so that a failure in the second sweep still reports what the first
    // one removed.
    HygieneResult result;
    try {
        fs::path folder = base ? *base : TarvelloAuditIsolation::temporaryDirectory();
        // Protection answers from what reconciliation loads, so it comes first.
        recovery.reconcile();
        // The helper check runs only for workspaces that the recovery store does not protect.
        result.workspacesRemoved = OwnedTemporaryWorkspace::sweep(folder, now, [&](const fs::path& workspace) {
            return recovery.isProtected(workspace) || helperProtection(workspace, helperHasEnded);
        });
        if (result.workspacesRemoved > 0)
            Logger("app").info("Temp-Hygiene: " + std::to_string(result.workspacesRemoved) +
                               " qualifizierte verwaiste Ablagen entfernt.");
        result.importFoldersRemoved =
            AAFImportEngine::sweepWorkDirectories(folder / std::string(AAFImportEngine::rootFolderName), recovery);
    } catch (...) {
    }
    return result;
}

bool startLaunchHygiene() {
    if (currentProcessIsTestHost()) return false;
    // On Linux the nice value belongs to a single thread, so passing the thread id slows only this
    // one and not the whole process.
    std::thread([] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        runHygiene(std::chrono::system_clock::now());
    }).detach();
    return true;
}

}  // namespace tarvello::TarvelloTemporaryWorkspace
