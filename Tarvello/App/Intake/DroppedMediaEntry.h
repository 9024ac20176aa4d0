#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarvello/Media/MediaFile.h"

namespace tarvello {

// One dropped or opened file after inspection; the intake classifies by these fields.
struct DroppedMediaEntry {
    std::filesystem::path url;          // as dropped, or as the folder listing found it
    std::filesystem::path resolvedURL;  // standard, links resolved: files are compared by this
    bool insideFolder = false;
    std::optional<MediaKind> kind;      // absent for project files and unsupported names
    bool exists = false;
    bool needsCloudMaterialization = false;
    bool isAAF = false;

    friend bool operator==(const DroppedMediaEntry&, const DroppedMediaEntry&) = default;
};

struct DroppedURL {
    std::filesystem::path url;
    bool insideFolder = false;
};

// The file-system side of a drop: these read only the file system, report no
// error and throw nothing.
namespace DroppedMedia {

const std::set<std::string>& videoExtensions();
const std::set<std::string>& audioExtensions();
const std::set<std::string>& projectExtensions();

// The text after the last dot of the last path component, lowercased; empty without a dot.
std::string lowercasedExtension(const std::filesystem::path& url);

std::optional<MediaKind> mediaKindForExtensionOf(const std::filesystem::path& url);

// Dot and dot-dot removed first, then the links of the path resolved as far as it exists.
std::filesystem::path resolvedURL(const std::filesystem::path& url);

// A folder, or a link to one.
bool isDirectoryURL(const std::filesystem::path& url);

// True for a non-empty drop of project files only (no folders).
bool isProjectOnlyDrop(const std::vector<std::filesystem::path>& urls);

// Media and project files below a dropped folder, by resolved path, in localized
// standard order. Names beginning with a dot and "__MACOSX" are skipped, links
// are not followed, only regular files are listed, and a folder that cannot be
// read contributes nothing. Any thread.
std::vector<std::filesystem::path> enumerateDroppedFolder(const std::filesystem::path& folder);

// One entry per input, in input order, duplicates kept. Any thread.
std::vector<DroppedMediaEntry> makeDroppedMediaEntries(const std::vector<DroppedURL>& urls);

namespace detail {
// The listing with a hook called after the names of each folder were read and
// before they are examined, so that a test can change the tree in between.
std::vector<std::filesystem::path> enumerateDroppedFolder(
    const std::filesystem::path& folder, const std::function<void(const std::filesystem::path&)>& afterReadingNames);
}  // namespace detail

}  // namespace DroppedMedia

}  // namespace tarvello
