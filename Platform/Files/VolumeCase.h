#pragma once

#include <filesystem>
#include <optional>

namespace tarvello {

// Whether names in `folder` are told apart by case: not on FAT, exFAT, NTFS or
// SMB volumes, nor in an ext4 or f2fs folder with the casefold flag; every other
// volume counts as case-sensitive. None when the folder cannot be read.
std::optional<bool> volumeSupportsCaseSensitiveNames(const std::filesystem::path& folder);

}  // namespace tarvello
