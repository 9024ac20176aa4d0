#pragma once

#include <string>
#include <string_view>

namespace tarvello {

// The string made of the scalars of `text` that are letters, marks or numbers
// (of every script), in order; every other scalar is dropped.
std::string alphanumericScalars(std::string_view text);

}  // namespace tarvello
