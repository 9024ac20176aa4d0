#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Platform/Media/StillImage.h"

namespace tarvello {

// A picture file (JPEG, PNG, …) decoded to RGBA at its own size. Throws MediaError.
RGBAImage decodeImageFile(const std::filesystem::path& path);

// The image resampled to width × height (each at least 1). Throws MediaError.
RGBAImage scaleImage(const RGBAImage& image, int width, int height);

// A baseline JPEG file of the image; quality from 0 (smallest) to 1 (best).
// Throws MediaError.
std::vector<std::uint8_t> encodeJPEG(const RGBAImage& image, double quality);

}  // namespace tarvello
