#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tarvello {

// What the slate recognition read from a picture's first frames.
struct VisualSlateEvidence {
    std::set<std::string> tokens;
    double confidence = 0;  // 0…1
    std::optional<std::string> spotLength;
    std::optional<std::string> language;
    std::optional<std::string> version;

    VisualSlateEvidence() = default;
    // The confidence is clamped into 0…1; one that is not a number becomes 0.
    VisualSlateEvidence(std::set<std::string> tokens, double confidence, std::optional<std::string> spotLength = {},
                        std::optional<std::string> language = {}, std::optional<std::string> version = {})
        : tokens(std::move(tokens)),
          confidence(std::isnan(confidence) ? 0.0 : std::clamp(confidence, 0.0, 1.0)),
          spotLength(std::move(spotLength)),
          language(std::move(language)),
          version(std::move(version)) {}

    friend bool operator==(const VisualSlateEvidence&, const VisualSlateEvidence&) = default;
};

}  // namespace tarvello
