#pragma once

#include <filesystem>
#include <vector>

#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/Foundation/Resources/JobResourceBudget.h"
#include "Tarvello/Jobs/OutputDelivery/MediaValidationContract.h"

namespace tarvello {

// What the scheduler knows of a job's needs once it has been profiled, and
// what its output must satisfy.
struct PreparedJobProfile {
    JobResourceDemand demand;
    MediaValidationContract validation;
    bool operator==(const PreparedJobProfile&) const = default;
};

}  // namespace tarvello
