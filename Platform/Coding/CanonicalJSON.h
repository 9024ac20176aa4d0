#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

// The one byte form of a JSON value whose digest identifies it: keys sorted
// by bytes, no whitespace, UTF-8, "/" written "\/". Invalid UTF-8 throws the
// encoder's type_error.
std::string canonicalJSON(const nlohmann::json& value);

}  // namespace tarvello
