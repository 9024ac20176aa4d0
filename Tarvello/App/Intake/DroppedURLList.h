#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tarvello {

// The local files a "text/uri-list" names, in its order. Lines are separated by
// CR LF (a lone LF is taken too); empty lines and comment lines ("#") are
// skipped, and so is every URI that is not a file URI on this machine (other
// schemes, another host, a relative or malformed URI, a query or fragment).
// Percent escapes are decoded to the path's bytes.
std::vector<std::filesystem::path> localFilesFromURIList(std::string_view text);

}  // namespace tarvello
