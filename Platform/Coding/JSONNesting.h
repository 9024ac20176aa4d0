#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

// How deep arrays and objects may nest in stored JSON (settings values, preset
// lists, recovery records): far beyond any record we write, and shallow enough
// for the decoders, which walk a document recursively, on any thread's stack.
inline constexpr int storedJSONNestingLimit = 256;

// Whether no array or object in the JSON text nests deeper than `limit`
// levels. A linear scan before parsing: text that is no JSON may pass, and the
// parser then refuses it.
bool jsonNestingWithin(std::string_view text, int limit = storedJSONNestingLimit);

// The same for a parsed value, walked without recursion: copying, comparing or
// writing a value nested too deep would overflow the stack.
bool jsonValueNestingWithin(const nlohmann::json& value, int limit = storedJSONNestingLimit);

}  // namespace tarvello
