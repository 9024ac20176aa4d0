/*
 * Puts a size-limited tmpfs over a folder and can turn it read-only or fill it, so that code under
 * test meets the kernel's own errors.
 */
#include "support/ScratchMount.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tarvello::testing {

std::unique_ptr<ScratchMount> ScratchMount::make(const std::filesystem::path& at, const std::string& size) {
    std::filesystem::create_directories(at);
    std::string options = "size=" + size + ",mode=0700";
    if (::mount("tarvello-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return nullptr;
    return std::unique_ptr<ScratchMount>(new ScratchMount(at));
}

// MNT_DETACH takes the volume out of the tree at once, even while files on it are still open.
ScratchMount::~ScratchMount() { ::umount2(path_.c_str(), MNT_DETACH); }

bool ScratchMount::remountReadOnly() {
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

bool ScratchMount::fill() {
    int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Kept before close(), which may change errno.
    int error = errno;
    ::close(fd);
    return error == ENOSPC;
}

}  // namespace tarvello::testing
