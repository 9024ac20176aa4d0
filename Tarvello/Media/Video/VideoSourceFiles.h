#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/Files/FileOps.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/MovieFile.h"
#include "Platform/Text/AsciiCase.h"

namespace tarvello {

// The bridge opens files by path; what is not a regular file (a FIFO that would
// block its open or read forever) never reaches it.
inline bool isRegularInputFile(const std::filesystem::path& path) {
    try {
        openRegularFileForReading(path);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The extension without its dot, in lower case ("MXF" and "mxf" alike).
inline std::string lowercaseExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return ascii::lowercased(extension);
}

// The shape of the first picture's pixels as its container states it
// (width, height); none when square, unstated or unreadable.
inline std::optional<std::pair<int, int>> statedPixelAspect(const std::filesystem::path& source) {
    try {
        for (const auto& track : MediaAsset::probe(source).tracks)
            if (track.kind == TrackKind::video)
                return track.pixelAspectNum > 0 && track.pixelAspectDen > 0 && track.pixelAspectNum != track.pixelAspectDen
                           ? std::optional{std::pair{track.pixelAspectNum, track.pixelAspectDen}}
                           : std::nullopt;
    } catch (const MediaError&) {
    }
    return std::nullopt;
}

// The first picture's format as its container states it: its mastering
// display and light levels, its clean aperture (which its frames do not
// carry); none when unreadable.
inline std::optional<StreamFormat> statedPictureFormat(const std::filesystem::path& source, std::stop_token stop = {}) {
    try {
        const auto movie = MovieFile::open(source, std::move(stop));
        const auto pictures = movie->tracksOf(TrackKind::video);
        if (!pictures.empty()) return movie->format(pictures.front()->index);
    } catch (const MediaError&) {
    }
    return std::nullopt;
}

}  // namespace tarvello
