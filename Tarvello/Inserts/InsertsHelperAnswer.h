#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvello {

// What an answer of a plug-in helper (render or editor) may be. The helpers run
// third-party plug-in code, so their answers are bounded before anything
// decodes them: the deepest legitimate answer (a state in its reply) nests a
// handful of levels, the largest carries a plug-in's state properties.
inline constexpr std::size_t insertsHelperAnswerBytes = 64 * 1024 * 1024;
inline constexpr int insertsHelperAnswerNesting = 32;
inline constexpr std::size_t insertsHelperAnswerItems = 1 << 20;

// The answer as a value; none when it is over the bounds or no CBOR, which the
// caller treats alike: the helper is ended.
std::optional<nlohmann::json> decodeInsertsHelperAnswer(const std::vector<std::uint8_t>& message);

}  // namespace tarvello
