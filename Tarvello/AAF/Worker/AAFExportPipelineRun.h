#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Process/ChildRegistry.h"
#include "Tarvello/AAF/AAFPreparedProjectReference.h"
#include "Tarvello/AAF/Export/AAFExportDocument.h"
#include "Tarvello/AAF/Export/AAFExportPipeline.h"
#include "Tarvello/AAF/Worker/AAFExportPlayback.h"

namespace tarvello {
struct AAFExportWorkerClient;
}

namespace tarvello::AAFExportPipeline {

inline constexpr std::size_t maximumPlanBytes = 67108864;

struct Run {
    AAFExportDocument document;
    // What the import played: the read-back file must play the same (not judged without).
    std::shared_ptr<const AAFExportPlayback::Played> played;
    // Read inside the blocking steps; any thread.
    std::function<bool()> isCancelled;
    // The final AAF file; its folder receives the work folder.
    std::filesystem::path destination;
    const AAFExportWorkerClient* client = nullptr;
    double maximumWorkerDuration = 0;
    std::optional<AAFPreparedProjectReference> project;
    ChildRegistry* registry = nullptr;
    // From the tools' progress threads.
    std::function<void(Phase, double)> progress;
    std::int64_t maximumReadbackBytes = 0;
    bool returnsPublication = false;
    // The caller's own cancellation; stops a running tool at once.
    std::stop_token stop;
    // The working-file register's store; the test-aware one when absent.
    std::shared_ptr<Defaults> defaults;
};

// Prepares the media, writes, reads back and compares with the plan and with
// what the import played, then publishes beside
// the destination without replacing anything. Blocking; never on the main
// thread. Any failure once the work folder exists removes it again and rolls
// back what was moved. Throws Failure, CancellationError and the errors of the
// media preparation, the tools, the verification and the publication unchanged.
Outcome run(const Run& run);

// Writes the record with rollback set and releases the owned folder, which
// moves every published object back and removes the folder. Throws on failure.
bool rollBackPublication(const OutputTransaction::AAFPublication& publication, Defaults& defaults);

}  // namespace tarvello::AAFExportPipeline
