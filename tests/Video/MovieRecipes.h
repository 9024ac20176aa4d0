#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <gtest/gtest.h>
#include <string>
#include <utility>

#include "support/MediaFixtures.h"

namespace tarvello::testing {

// The names in a folder, to show that a refused or cancelled conversion left nothing.
inline std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

inline FixtureRecipe movie(std::string codec, int width, int height, std::string rate, int frames) {
    FixtureRecipe recipe = pictureRecipe(std::move(codec));
    recipe.width = width;
    recipe.height = height;
    recipe.frameRate = std::move(rate);
    recipe.videoFrames = frames;
    return recipe;
}

inline FixtureRecipe withSound(FixtureRecipe recipe, std::string codec, std::int64_t frames) {
    recipe.audioCodec = std::move(codec);
    recipe.frames = frames;
    return recipe;
}

// Mean luma of the even and the odd rows of the first picture, as FFmpeg decodes it.
inline std::pair<double, double> rowLuma(const std::filesystem::path& path, int width, int height) {
    const auto raw = path.parent_path() / "rows.gray";
    EXPECT_TRUE(runFFmpeg({"-i", path.string(), "-frames:v", "1", "-vf", "scale=out_range=tv", "-pix_fmt",
                                    "gray", "-f", "rawvideo", raw.string()}));
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), std::size_t(width) * std::size_t(height));
    double sums[2] = {0, 0};
    for (std::size_t i = 0; i < bytes.size(); ++i) sums[(i / std::size_t(width)) % 2] += std::uint8_t(bytes[i]);
    const double perParity = double(width) * double(height) / 2;
    return {sums[0] / perParity, sums[1] / perParity};
}

// ffprobe's report of a file's streams with their packets counted, its
// complaints about a damaged file left out (probeMedia takes them for a failure).
inline nlohmann::json quietProbe(const std::filesystem::path& path) {
    const auto run = runTool({ffprobeTool().string(), "-v", "quiet", "-count_packets", "-show_streams", "-of", "json",
                              path.string()});
    return nlohmann::json::parse(run.output, nullptr, false);
}

// A QuickTime movie whose first track (the picture, in the recipes above) is
// emptied of its samples: its sample tables keep their boxes and count none.
inline void emptyFirstTrack(const std::filesystem::path& movie) {
    std::string bytes;
    {
        std::ifstream in(movie, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const char* box : {"stts", "stsc", "stsz", "stco"}) {
        const auto at = bytes.find(box);
        if (at == std::string::npos) continue;
        const std::size_t count = at + 8 + (std::string(box) == "stsz" ? 4 : 0);  // after version, flags (and size)
        for (std::size_t i = at + 8; i < count + 4 && i < bytes.size(); ++i) bytes[i] = 0;
    }
    std::ofstream(movie, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace tarvello::testing
