#pragma once

#include <filesystem>
#include <optional>

namespace tarvello {

// Whether the first picture track of a file decodes where a player starts
// and where it ends: its first second and its last two (from the key frame
// before them), every picture handed to the decoder shown and none reported
// damaged. Pictures that lead the key frame a read begins at (an open group's)
// refer to pictures before it and are not asked for. None when they decode;
// else the time (seconds from the track's first picture) of the first picture
// that did not, 0 for a file whose pictures cannot be read at all. Never throws.
std::optional<double> undecodablePictureAt(const std::filesystem::path& path);

}  // namespace tarvello
