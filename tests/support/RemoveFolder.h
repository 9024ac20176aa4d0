#pragma once

#include <filesystem>

namespace tarvello::testing {

// Removes a folder and all in it, read-only folders too; never throws.
void removeFolder(const std::filesystem::path& path);

}  // namespace tarvello::testing
