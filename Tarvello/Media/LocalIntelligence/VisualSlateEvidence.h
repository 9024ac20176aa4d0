#pragma once

#include <optional>
#include <set>
#include <string>

namespace tarvello {

// What the slate recognition read from a picture's first frames.
struct VisualSlateEvidence {
    std::set<std::string> tokens;
    double confidence = 0;
    std::optional<std::string> spotLength;
    std::optional<std::string> language;
    std::optional<std::string> version;
    friend bool operator==(const VisualSlateEvidence&, const VisualSlateEvidence&) = default;
};

}  // namespace tarvello
