/*
 * Turns a failure case into an exception whose what() is the case's name, with the writer's code
 * kept beside it.
 */
#include "Tarvello/AAF/Export/AAFExportPipeline.h"

namespace tarvello::AAFExportPipeline {

namespace {
const char* caseName(FailureCase c) {
    switch (c) {
        case FailureCase::invalidBudget: return "invalidBudget";
        case FailureCase::planTooLarge: return "planTooLarge";
        case FailureCase::writerRejected: return "writerRejected";
    }
    // Reached only by a value outside the enumeration.
    return "writerRejected";
}
}  // namespace

Failure::Failure(FailureCase failureCase, std::string writerCode)
    : std::runtime_error(caseName(failureCase)), case_(failureCase), writerCode_(std::move(writerCode)) {}

}  // namespace tarvello::AAFExportPipeline
