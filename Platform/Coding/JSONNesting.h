#pragma once

#include <string_view>

namespace tarvello {

// How deep arrays and objects may nest in stored JSON (settings values, preset
// lists): far beyond any record we write, and shallow enough for the decoders,
// which walk a document recursively, on any thread's stack.
inline constexpr int storedJSONNestingLimit = 256;

// Whether no array or object in the JSON text nests deeper than `limit`
// levels. A linear scan before parsing: text that is no JSON may pass, and the
// parser then refuses it.
bool jsonNestingWithin(std::string_view text, int limit = storedJSONNestingLimit);

}  // namespace tarvello
