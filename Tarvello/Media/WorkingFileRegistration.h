#pragma once

#include <filesystem>

namespace tarvello::WorkingFileRegistration {

// Records a hidden working file in the working-file register of the run's
// settings, so that a crash leaves it to the start-up cleanup. Never throws.
void registerIfWorkingFile(const std::filesystem::path& path) noexcept;
void unregisterWorkingFile(const std::filesystem::path& path) noexcept;

}  // namespace tarvello::WorkingFileRegistration
