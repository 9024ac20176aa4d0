#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include "Platform/Files/FileOps.h"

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
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension;
}

}  // namespace tarvello
