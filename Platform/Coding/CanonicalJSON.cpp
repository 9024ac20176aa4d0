#include "Platform/Coding/CanonicalJSON.h"

#include <nlohmann/json.hpp>

namespace tarvello {

std::string canonicalJSON(const nlohmann::json& value) {
    // Objects keep their keys in a byte-ordered map, so the dump is sorted.
    const std::string compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    // Outside strings JSON has no "/", so every one of them is inside a string.
    std::string out;
    out.reserve(compact.size() + compact.size() / 16);
    for (char c : compact) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace tarvello
