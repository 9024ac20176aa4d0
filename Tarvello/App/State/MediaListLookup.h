#pragma once

#include <algorithm>
#include <filesystem>
#include <vector>

#include "Tarvello/Media/MediaFile.h"

namespace tarvello {

// Whether an entry of `files` has exactly this URL (not the resolved file).
inline bool listsURL(const std::vector<MediaFile>& files, const std::filesystem::path& url) {
    return std::any_of(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == url; });
}

}  // namespace tarvello
