#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

namespace tarvello {

// Whether the first picture track of a file shows where a player starts and
// where it ends: the pictures of its first second and of its last two (the
// first and last two where every picture stands alone), decoded on one thread
// from the key picture before them, as ShownPictures tells what is shown and
// damaged. What it decodes is bounded whatever the groups of pictures: an end
// it could reach only through more than twelve seconds of pictures that are
// not shown there is not read. None when they show; else the time (seconds
// from the track's first picture) of the first damaged picture, 0 for a file
// whose pictures cannot be read at all. Throws CancellationError when stopped,
// nothing else.
std::optional<double> undecodablePictureAt(const std::filesystem::path& path, std::stop_token stop = {});

// The first damaged shown picture of stream `streamIndex` among those shown
// from the key picture at or before `from` until one at or after `to` (the
// stream's ticks), decoded on one thread; none when they show. For a decoder
// on frame threads, whose refusals name no picture. Never throws.
std::optional<std::int64_t> firstDamagedPictureBetween(const std::filesystem::path& path, int streamIndex,
                                                       std::int64_t from, std::int64_t to);

}  // namespace tarvello
