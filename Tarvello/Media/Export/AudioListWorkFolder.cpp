/*
 * Keeps the audio list's work files in one folder of the temporary workspace and guards their
 * deletion. collectAudioListWorkFiles() moves a finished file into a fresh subfolder, and
 * removeIfInAudioListWorkFolder() later takes it away again. Deletion passes two gates: a lexical
 * test against folder paths cached once per process, then a comparison of resolved paths on disk.
 */
#include "Tarvello/Media/Export/AudioListWorkFolder.h"

#include <system_error>

#include <sys/stat.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

constexpr const char* folderName = "TarvelloAudioList";

// A trailing slash leaves a path without a file name, so "/tmp/a/" becomes "/tmp/a" here and
// compares equal to it. The root "/" is kept as it is.
fs::path standardized(const fs::path& path) {
    auto p = path.lexically_normal();
    if (!p.has_filename() && p != p.root_path() && p.has_parent_path()) p = p.parent_path();
    return p;
}

struct CachedFolders {
    std::string asGiven;
    std::string resolved;
};

// Fixed for the life of the process.
const CachedFolders& cachedFolders() {
    static const CachedFolders folders = [] {
        CachedFolders f;
        try {
            const fs::path root = standardized(TarvelloTemporaryWorkspace::directory());
            f.asGiven = (root / folderName).string();
            std::error_code error;
            fs::path resolved = fs::weakly_canonical(root, error);
            if (error) resolved = root;
            // The folder name is appended after the root is resolved, so a link standing in for
            // the folder itself is not followed. If the workspace lookup throws, the strings stay
            // empty and startsWithFolder() rejects an empty folder.
            f.resolved = (standardized(resolved) / folderName).string();
        } catch (...) {
        }
        return f;
    }();
    return folders;
}

bool startsWithFolder(const std::string& path, const std::string& folder) {
    // Requiring '/' right after the prefix keeps a sibling such as "TarvelloAudioListOld/x" out;
    // the size test demands at least one character behind that slash.
    return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

bool isPlainComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void removeQuietly(const fs::path& path) {
    try {
        removeItem(path);
    } catch (...) {
    }
}

// Moves a file, copying it across volumes as a move between folders would.
void moveFile(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return;
    // A rename cannot cross volumes, so this one error leads to copy and delete; others are
    // thrown.
    if (error != std::errc::cross_device_link) throw fs::filesystem_error("move", from, to, error);
    fs::copy_file(from, to, fs::copy_options::none);
    try {
        fs::remove(from);
    } catch (...) {
        // The source could not be deleted, so the copy goes instead: a failed move leaves the file
        // in its old place and not in two.
        std::error_code ignored;
        fs::remove(to, ignored);
        throw;
    }
}

}  // namespace

fs::path audioListWorkFolder() {
    const fs::path folder = TarvelloTemporaryWorkspace::directory() / folderName;
    std::error_code error;
    // symlink_status() does not follow links, so a dangling link counts as present and no
    // directory is created through it.
    if (!fs::exists(fs::symlink_status(folder, error))) fs::create_directories(folder, error);
    return folder;
}

bool isInAudioListWorkFolder(const fs::path& url) {
    if (url.empty() || !url.is_absolute()) return false;
    const std::string path = standardized(url).string();
    const auto& folders = cachedFolders();
    return startsWithFolder(path, folders.asGiven) || startsWithFolder(path, folders.resolved);
}

void removeIfInAudioListWorkFolder(const fs::path& url) {
    try {
        if (!isInAudioListWorkFolder(url)) return;
        // The origin is forgotten before the checks on disk, so it is gone even when one of them
        // ends the call without a deletion.
        ProjektHerkunft::forget(url);

        std::error_code error;
        const fs::path given = audioListWorkFolder();
        // A folder that is itself a link leads somewhere that is not ours.
        if (fs::is_symlink(fs::symlink_status(given, error)) || error) return;
        const fs::path folder = fs::canonical(given, error);
        if (error) return;
        // The item's folder with its links resolved, the item itself not
        // followed: a link in the folder is removed as a link.
        const fs::path item = standardized(url);
        const fs::path parent = fs::canonical(item.parent_path(), error);
        if (error || !item.has_filename()) return;
        const std::string parentText = parent.string();
        // With F as the folder, F/a.wav removes just that file, since its parent is F and holds
        // the other work files. F/U/a.wav removes F/U whole. A parent that resolves to somewhere
        // outside F matches neither branch and nothing is deleted.
        if (parent == folder) {
            removeQuietly(parent / item.filename());
        } else if (startsWithFolder(parentText, folder.string())) {
            removeQuietly(parent);
        }
    } catch (...) {
    }
}

fs::path collectAudioListWorkFiles(const fs::path& finished, const std::string& baseName) {
    // Stem names come from imported projects: only a plain name stays in the subfolder.
    if (!isPlainComponent(baseName))
        throw AudioExportError::failed(localizedFormat("error.export.invalidWorkFileName", {baseName}));
    const fs::path subfolder = audioListWorkFolder() / makeUUIDString();
    fs::create_directories(subfolder);
    // The extension is appended, not replaced, so a base name "Take 1.5" with a .wav file becomes
    // "Take 1.5.wav" and keeps its ".5".
    const fs::path destination = subfolder / (baseName + finished.extension().string());
    try {
        moveFile(finished, destination);
    } catch (...) {
        removeQuietly(subfolder);
        throw;
    }
    struct stat status {};
    // Checked at the destination after the move, so an empty file is deleted along with its
    // subfolder and does not return to where it came from.
    if (::stat(destination.c_str(), &status) != 0 || status.st_size <= 0) {
        removeQuietly(subfolder);
        throw AudioExportError::failed(localized("error.export.emptyWorkFileAudioList"));
    }
    return destination;
}

void removeTemporaryOutput(const fs::path& url, const bool& keep) {
    if (keep) return;
    std::error_code ignored;
    fs::remove(url, ignored);
}

}  // namespace tarvello
