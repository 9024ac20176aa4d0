#include "Platform/Coding/CanonicalJSON.h"

#include <nlohmann/json.hpp>

namespace tarvello {

std::string canonicalJSON(const nlohmann::json& value) {
    // Objects keep their keys in a byte-ordered map, so the dump is sorted.
    std::string compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    // Outside strings JSON has no "/", so every one of them is inside a string.
    // Copied in runs between the slashes: a plan may be tens of megabytes.
    std::size_t at = compact.find('/');
    if (at == std::string::npos) return compact;
    std::string out;
    out.reserve(compact.size() + compact.size() / 16);
    std::size_t from = 0;
    for (; at != std::string::npos; at = compact.find('/', at + 1)) {
        out.append(compact, from, at - from);
        out += "\\/";
        from = at + 1;
    }
    out.append(compact, from, std::string::npos);
    return out;
}

}  // namespace tarvello
