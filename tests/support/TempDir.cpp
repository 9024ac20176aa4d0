/*
 * Gives a test its own uniquely named folder and removes it again with whatever the test left
 * inside, and writes fixture files. The destructor relies on removeFolder(), which takes error
 * codes instead of throwing filesystem errors.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "Platform/Files/FileOps.h"
#include "support/RemoveFolder.h"

namespace tarvello::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = (tmp && *tmp) ? fs::path(tmp) : fs::temp_directory_path();
    path_ = base / ("tarvello-test-" + makeUUIDString());
    fs::create_directories(path_);
}

TempDir::~TempDir() { removeFolder(path_); }

void removeFolder(const fs::path& path) {
    std::error_code ec;
    // Tests may leave read-only folders behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Entries can be removed only from a folder its owner may write and search. This happens
        // before the iterator steps into the folder. Links are passed over, since permissions()
        // would follow them and change the target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

void writeText(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // A failed open sets the stream's error state too, so this one check covers it.
    if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

}  // namespace tarvello::testing
