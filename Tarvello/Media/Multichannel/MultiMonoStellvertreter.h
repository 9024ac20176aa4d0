#pragma once

#include <filesystem>
#include <map>
#include <vector>

namespace tarvello {

// Which source file each interleaved multi-mono work file stands for, so that
// outputs land beside the sources and carry their names. One per process.
namespace MultiMonoStellvertreter {

// Records the first source for the proxy; an empty list does nothing.
// ("register" is a reserved word in C++.)
void registrieren(const std::filesystem::path& proxy, const std::vector<std::filesystem::path>& quellen);
// The recorded source, or the path itself when it is no proxy (exact match).
std::filesystem::path sourceURL(const std::filesystem::path& url);
void unregister(const std::filesystem::path& proxy);
void reset();
std::map<std::filesystem::path, std::filesystem::path> snapshot();

}  // namespace MultiMonoStellvertreter

}  // namespace tarvello
