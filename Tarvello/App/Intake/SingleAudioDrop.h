#pragma once

#include <filesystem>
#include <vector>

namespace tarvello {

// Whether dropped files make up exactly one audio item: one audio file, or one
// complete set of split mono channel files. Folders, pictures, project files
// and unknown names fail at once.
bool isSingleAudioItemDrop(const std::vector<std::filesystem::path>& urls);

}  // namespace tarvello
