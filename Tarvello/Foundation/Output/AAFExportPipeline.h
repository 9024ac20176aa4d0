#pragma once

#include <optional>

#include "Tarvello/Foundation/Output/OutputTransaction.h"

namespace tarvello::AAFExportPipeline {

// What an export leaves for the job that ran it.
struct Outcome {
    // Set after a successful publish, so the job can still commit or roll it back.
    std::optional<OutputTransaction::AAFPublication> publication;
};

}  // namespace tarvello::AAFExportPipeline
