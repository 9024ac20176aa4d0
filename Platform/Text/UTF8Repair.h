#pragma once

#include <string>
#include <string_view>

namespace tarvello {

// Whether the bytes are UTF-8 (RFC 3629: no overlong forms, no surrogates),
// as JSON text and the string tables need them.
bool isValidUTF8(std::string_view bytes);
// The bytes as UTF-8: each byte that starts no valid sequence becomes U+FFFD.
std::string repairedUTF8(std::string_view bytes);

}  // namespace tarvello
