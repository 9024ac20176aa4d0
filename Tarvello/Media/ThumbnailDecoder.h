#pragma once

#include <filesystem>
#include <memory>

#include "Tarvello/Media/MediaFile.h"

namespace tarvello {

// A still frame of a file's picture at (or just after) `seconds`, turned
// upright and scaled down to fit within maxSide x maxSide. Nothing when no
// picture can be decoded. Never throws.
std::shared_ptr<const MediaImage> decodeThumbnail(const std::filesystem::path& path, double seconds = 0.1,
                                                  int maxSide = 480) noexcept;

}  // namespace tarvello
