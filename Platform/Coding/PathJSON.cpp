/*
 * Derives a sibling key by suffix, so "file" gives "fileBytes".
 */
#include "Platform/Coding/PathJSON.h"

namespace tarvello::PathJSON {

std::string bytesKey(std::string_view key) { return std::string(key) + "Bytes"; }

}  // namespace tarvello::PathJSON
