#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <vector>

struct AVFrame;

namespace tarvello {

// 8-bit RGBA pixels, rows of width × 4 bytes, top row first.
struct RGBAImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// The rows of an RGBA frame, packed.
RGBAImage packedImage(const AVFrame& frame);

// The picture shown at `atSeconds` into the first video track (the last one
// when the track ends earlier), upright with the track's rotation applied and
// scaled to fit maxWidth × maxHeight without enlarging. The time counts from
// the track's own start. Throws MediaError; CancellationError once `stop` is requested.
RGBAImage decodeStillImage(const std::filesystem::path& path, double atSeconds, int maxWidth, int maxHeight,
                           std::stop_token stop = {});

}  // namespace tarvello
