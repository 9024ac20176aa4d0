#pragma once

#include <stdexcept>
#include <string>

namespace tarvello {

// A stored record that cannot be read back as it was written. Carries where in
// the document it failed, so a damaged recovery record names its bad member.
class PlanDecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    PlanDecodingError(Kind kind, std::string codingPath, std::string debugDescription);

    Kind kind() const { return kind_; }
    // Dotted path of the member that failed ("" for the document itself).
    const std::string& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }

private:
    Kind kind_;
    std::string codingPath_;
    std::string debugDescription_;
};

}  // namespace tarvello
