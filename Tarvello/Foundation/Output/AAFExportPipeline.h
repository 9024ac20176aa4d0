#pragma once

#include <optional>

#include "Tarvello/Foundation/Output/AAFExportVerification.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"

namespace tarvello::AAFExportPipeline {

// The stage a progress report belongs to, in the order they occur.
enum class Phase { writing, verifying, publishing };

// What an export leaves for the job that ran it.
struct Outcome {
    AAFExportVerification::Summary verification;
    // Published, but the commit failed: the work folder is left to the start-up cleanup.
    bool cleanupDeferred = false;
    // Set when the caller asked for it, so the job can still commit or roll it back.
    std::optional<OutputTransaction::AAFPublication> publication;
};

}  // namespace tarvello::AAFExportPipeline
