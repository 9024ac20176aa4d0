#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tarvello {

// The descriptive tags of a file under the codec library's keys ("title",
// "artist", "album_artist", "date", "comment", …) and its attached pictures.
struct MediaMetadata {
    // The container's tags, then the sound track's, each in stored order.
    std::vector<std::pair<std::string, std::string>> items;
    // The bytes of every attached picture (cover art), in stream order.
    std::vector<std::vector<std::uint8_t>> pictures;
};

// Reads the tags and attached pictures of a file; the sound track is the best
// one, or `trackIndex`. What is not a regular file is refused before it is
// read. Throws MediaError.
MediaMetadata readMediaMetadata(const std::filesystem::path& path, int trackIndex = -1);

}  // namespace tarvello
