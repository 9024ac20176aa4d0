#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvello::Bundle {

// The bundle's identifier, also the log subsystem.
inline constexpr std::string_view identifier = "de.morvane.Tarvello";

// The running program's executable file, also when it was started through
// the dynamic loader (whom /proc/self/exe names then).
std::filesystem::path executablePath();

// The bundle's root: the folder that holds bin/, libexec/tarvello/ and
// share/tarvello/. Found from the executable's place, never through PATH.
std::filesystem::path rootDirectory();

// share/tarvello/ of the bundle.
std::filesystem::path resourceDirectory();

// A resource below share/tarvello/, when it exists. A relative path that would
// leave the resource folder is refused.
std::optional<std::filesystem::path> resource(std::string_view relativePath);

// Where a helper tool of the bundle lives (libexec/tarvello/<name>); it may not exist.
std::filesystem::path toolPath(std::string_view name);

}  // namespace tarvello::Bundle
