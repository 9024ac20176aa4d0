#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

namespace tarvello {

// The kind of one separated stem. Any text is a kind: models may name kinds
// the program has no description of, and those must survive a round trip.
struct DudarEzeduStemKind {
    std::string rawValue;

    friend bool operator==(const DudarEzeduStemKind&, const DudarEzeduStemKind&) = default;
    friend auto operator<=>(const DudarEzeduStemKind&, const DudarEzeduStemKind&) = default;
};

}  // namespace tarvello

template <>
struct std::hash<tarvello::DudarEzeduStemKind> {
    std::size_t operator()(const tarvello::DudarEzeduStemKind& kind) const noexcept {
        return std::hash<std::string>{}(kind.rawValue);
    }
};
