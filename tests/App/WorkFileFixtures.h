#pragma once

#include <filesystem>

#include <unistd.h>

#include "Platform/Files/FileIdentity.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// Whether anything, a dangling link included, is at the path.
inline bool present(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// A short mono WAV, with its folders.
inline void writeWav(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    writeSineWav(path, 8000, 1, 80, -12, 440);
}

// A prepared project folder in the store's default root: its marker, its
// manifest and one media file.
inline AAFPreparedProjectReference makePreparedProject() {
    namespace fs = std::filesystem;
    const fs::path root = AAFPreparedProjectStore::defaultRoot();
    fs::create_directories(root);
    AAFPreparedProjectReference reference;
    reference.id = makeUUIDString();
    reference.directory = root / reference.id;
    fs::create_directory(reference.directory);
    const auto identity = fileIdentity(reference.directory);
    reference.ownershipNonce = makeUUIDString();
    reference.directoryDevice = identity->device;
    reference.directoryInode = identity->inode;
    // Made by this process, as the import makes it: this process holds it.
    AAFPreparedProjectMarker marker{reference.id, reference.ownershipNonce, identity->device, identity->inode,
                                    static_cast<std::int32_t>(::getpid()), currentProcessIdentity()};
    writeText(reference.directory / "ownership.json", encodeAAFPreparedProjectMarker(marker).dump());
    writeText(reference.directory / "project.json", "{}");
    writeWav(reference.directory / "Media" / "dialogue.wav");
    return reference;
}

}  // namespace tarvello::testing
