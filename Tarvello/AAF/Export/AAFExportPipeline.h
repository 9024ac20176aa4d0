#pragma once

#include <stdexcept>
#include <string>

#include "Tarvello/Foundation/Output/AAFExportPipeline.h"

// A namespace, so the run's Outcome (declared with the output publication) and
// these failures are one name wherever both are seen.
namespace tarvello::AAFExportPipeline {

enum class FailureCase { invalidBudget, planTooLarge, writerRejected };

// what() is the case name; a writer's refusal carries the writer's code.
class Failure : public std::runtime_error {
public:
    explicit Failure(FailureCase failureCase, std::string writerCode = "");
    static Failure writerRejected(std::string code) { return Failure(FailureCase::writerRejected, std::move(code)); }
    FailureCase failureCase() const { return case_; }
    const std::string& writerCode() const { return writerCode_; }

private:
    FailureCase case_;
    std::string writerCode_;
};

}  // namespace tarvello::AAFExportPipeline
