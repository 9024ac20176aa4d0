#pragma once

#include <filesystem>
#include <optional>

namespace tarvello {

// The user's home folder: HOME when it names one, else the one the user
// database gives (a program started by a service manager or `env -i` has no
// HOME); nothing when neither does.
std::optional<std::filesystem::path> homeFolder();

// The folders the XDG variables name, each when absolute, else its usual
// place in the home folder ("~/.config", "~/.local/share"); nothing without a
// home folder.
std::optional<std::filesystem::path> configHomeFolder();
std::optional<std::filesystem::path> dataHomeFolder();

}  // namespace tarvello
