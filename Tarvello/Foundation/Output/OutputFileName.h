#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tarvello::OutputPlanner {

// The text made safe as a file name: "/", "\", ":" and NUL become "-"; full
// stops and white space (line breaks included) are taken off the front until
// neither leads, so that no name comes out hidden; white space is trimmed from
// the end. The result may be empty. Any thread; never fails.
std::string sanitizedFileName(std::string_view text);

// The last path component without its extension, and the extension without its
// dot. A leading dot starts a name, not an extension, and text with a space
// after the last dot ("Mix 5.1 Final") is no extension either.
std::pair<std::string, std::string> baseNameAndExtension(const std::filesystem::path& url);

}  // namespace tarvello::OutputPlanner
