#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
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

}  // namespace tarvello::testing
