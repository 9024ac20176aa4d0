/*
 * Composes the what() text once, at construction, from the same values the accessors later return
 * singly.
 */
#include "Platform/Coding/PlanDecodingError.h"

namespace tarvello {
namespace {

std::string describe(PlanDecodingError::Kind kind, const std::string& path, const std::string& detail) {
    const char* name = kind == PlanDecodingError::Kind::keyNotFound     ? "keyNotFound"
                       : kind == PlanDecodingError::Kind::valueNotFound ? "valueNotFound"
                       : kind == PlanDecodingError::Kind::typeMismatch  ? "typeMismatch"
                                                                        : "dataCorrupted";
    return std::string(name) + " at \"" + path + "\": " + detail;
}

}  // namespace

// The base is initialised before the members, whatever order is written here, so describe reads
// both strings before the moves empty them.
PlanDecodingError::PlanDecodingError(Kind kind, std::string codingPath, std::string debugDescription)
    : std::runtime_error(describe(kind, codingPath, debugDescription)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

}  // namespace tarvello
