#include "Tarvello/AAF/Export/AAFExportPipeline.h"

namespace tarvello {

namespace {
const char* caseName(AAFExportPipeline::FailureCase c) {
    switch (c) {
        case AAFExportPipeline::FailureCase::invalidBudget: return "invalidBudget";
        case AAFExportPipeline::FailureCase::planTooLarge: return "planTooLarge";
        case AAFExportPipeline::FailureCase::writerRejected: return "writerRejected";
    }
    return "writerRejected";
}
}  // namespace

AAFExportPipeline::Failure::Failure(FailureCase failureCase, std::string writerCode)
    : std::runtime_error(caseName(failureCase)), case_(failureCase), writerCode_(std::move(writerCode)) {}

}  // namespace tarvello
