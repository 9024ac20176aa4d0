#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Tarvello/AAF/Export/AAFExportPlanBuilder.h"

namespace tarvello::testing {

// The code (and event) of the plan failure `run` throws; a test failure when it throws none.
inline AAFExportPlanBuilder::Code planFailureCode(const std::function<void()>& run,
                                                  std::optional<std::string>* eventID = nullptr) {
    try {
        run();
    } catch (const AAFExportPlanBuilder::Failure& failure) {
        if (eventID) *eventID = failure.eventID();
        return failure.code();
    }
    ADD_FAILURE() << "no plan failure";
    return AAFExportPlanBuilder::Code::mediaUnavailable;
}

}  // namespace tarvello::testing
