#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvello {

// The absolute text of a file URL for an absolute path: "file://" and the path
// with every byte outside the URL path characters percent-encoded; a folder
// ends with "/".
std::string fileURLString(const std::filesystem::path& absolutePath, bool isDirectory = false);

// The path of a "file://" URL (with an empty or "localhost" host), percent
// escapes decoded and a trailing "/" dropped. Nothing for any other text, a
// relative path or an encoded NUL.
std::optional<std::filesystem::path> pathFromFileURL(std::string_view url);

// Whether `path` is `folder` or lies inside it, by their text: "/a/b" covers
// "/a/b/c" but not "/a/bc".
bool pathTextCovers(std::string_view folder, std::string_view path);

}  // namespace tarvello
