#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/MovieSample.h"

namespace tarvello {

// Where the channels of a PCM track copied sample for sample lie: the
// positions its file names, asked of the file's facts (which read the
// container's own layout record), as a WAVE mask, and the order that puts the
// channels into the mask's where the file stores them in another. The codec
// library reads such a record as a mask alone, so a copy of its set-up would
// name the channels of a layout stored in an order of its own in the wrong
// places.
struct CopiedSoundPositions {
    std::uint64_t mask = 0;  // 0: the copy keeps the set-up as it is
    std::optional<std::vector<int>> order;
    int bytesPerSample = 0;

    // For the sound track `trackIndex` of `file`; nothing to change for
    // compressed sound, for one or two channels and for a layout that names no
    // positions.
    static CopiedSoundPositions of(const std::filesystem::path& file, int trackIndex, std::stop_token stop = {});

    // The format with the positions named. Throws std::bad_alloc.
    std::optional<StreamFormat> named(std::optional<StreamFormat> format) const;
    // The sample with its channels in the mask's order; none when memory runs out.
    std::optional<MovieSample> ordered(MovieSample sample) const;
    // For sound that is decoded on its way: the matrix that puts its channels
    // into the mask's order; none where they are in it.
    std::optional<ChannelMatrix> orderMatrix() const;
};

}  // namespace tarvello
