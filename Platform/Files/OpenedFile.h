#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <sys/stat.h>
#include <sys/types.h>

#include "Platform/Files/FileOps.h"

namespace tarvello {

// A regular file opened once for every reader of one road: its facts, its
// header, its decoders. Each reads at positions of its own, so that none
// moves another, and all read the file that was opened, whatever is renamed
// over its path meanwhile.
class OpenedFile {
public:
    // The opening of the file at `path`: one that a reader of this process
    // still holds when the path names that same file, unchanged since it was
    // opened (device, inode, size and times), so that the steps of a road
    // share the road's opening; else a new one.
    // Throws std::system_error as openRegularFileForReading does: a FIFO,
    // device or folder is refused unread (isNotRegularFileError).
    static std::shared_ptr<const OpenedFile> open(const std::filesystem::path& path);
    // Always a new opening.
    static std::shared_ptr<const OpenedFile> openAnew(const std::filesystem::path& path);
    // An opening of its own over a descriptor a reader opened itself (a
    // duplicate of it, which it keeps); nothing when it cannot be had.
    static std::shared_ptr<const OpenedFile> duplicate(int fd, const std::filesystem::path& path) noexcept;

    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // The file as it was when opened.
    const struct stat& status() const { return status_; }
    // The file as it is now (its size and times change when it is written
    // in place); its status when opened where it cannot be learned.
    struct stat currentStatus() const;
    // The size the file has now: a file still being written grows.
    std::uint64_t currentSize() const;

    // Reads up to `count` bytes at `offset`: the bytes read, fewer only at the
    // end of the file; -1 with errno on a failure.
    ssize_t readAt(void* into, std::size_t count, std::uint64_t offset) const;

private:
    // Whether the file named so is this opening's, as it was opened.
    bool sameAsOpened(const struct stat& named) const;

    OpenedFile(std::filesystem::path path, UniqueFd fd, const struct stat& status)
        : path_(std::move(path)), fd_(std::move(fd)), status_(status) {}

    std::filesystem::path path_;
    UniqueFd fd_;
    struct stat status_ {};
};

using OpenedFilePtr = std::shared_ptr<const OpenedFile>;

}  // namespace tarvello
