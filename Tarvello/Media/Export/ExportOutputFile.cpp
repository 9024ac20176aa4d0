/*
 * Gathers small appended blocks in memory and passes them to the kernel in large writes on one
 * POSIX descriptor. Appended bytes wait in pending_ until the next block would overfill it, a
 * patch is made or the file is closed; each of these goes through flush(), which keeps the bytes
 * in order. A descriptor of -1 marks the closed state, so closing twice does nothing. The
 * destructor swallows write errors, so a caller that must learn of a failed last write has to call
 * close() itself.
 */
#include "Tarvello/Media/Export/ExportOutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "Tarvello/Foundation/Output/FileOperationError.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {
namespace {

[[noreturn]] void throwWriteError(const std::filesystem::path& path, int error) {
    throw FileOperationError(FileOperationError::writeCodeForErrno(error), path, error);
}

}  // namespace

ExportOutputFile::ExportOutputFile(const std::filesystem::path& path) : path_(path) {
    // Unlinking replaces a symbolic link itself, never the file it points to.
    ::unlink(path.c_str());
    // O_EXCL makes the open fail if anything still stands at the path, for example after a failed
    // unlink, so existing content is not written into.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) throw AudioExportError::cannotCreateWriter();
}

ExportOutputFile::~ExportOutputFile() { closeQuietly(); }

void ExportOutputFile::writeOut(const std::uint8_t* data, std::size_t left) {
    while (left > 0) {
        ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwWriteError(path_, errno);
        }
        data += n;
        left -= std::size_t(n);
    }
}

void ExportOutputFile::write(std::span<const std::uint8_t> bytes) {
    // With 1,048,000 bytes held, a block of 4,096 would pass the 1,048,576 limit, so the held
    // bytes go out first. A block of the full size or more then skips the buffer, which is empty
    // by now, so order is kept.
    if (pending_.size() + bytes.size() > gatherBytes) flush();
    if (bytes.size() >= gatherBytes) {
        writeOut(bytes.data(), bytes.size());
        return;
    }
    if (pending_.capacity() < gatherBytes) pending_.reserve(gatherBytes);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void ExportOutputFile::flush() {
    if (pending_.empty()) return;
    // What is held counts as handed over even when writing it fails.
    std::vector<std::uint8_t> held;
    // Swapping back after the write keeps the buffer's capacity for the next blocks.
    held.swap(pending_);
    writeOut(held.data(), held.size());
    held.clear();
    pending_.swap(held);
}

void ExportOutputFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // The patched range may still be held in memory; written out later, those bytes would
    // overwrite the patch.
    flush();
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::pwrite(fd_, data, left, off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwWriteError(path_, errno);
        }
        data += n;
        left -= std::size_t(n);
        offset += std::uint64_t(n);
    }
}

void ExportOutputFile::close() {
    if (fd_ < 0) return;
    try {
        flush();
    } catch (...) {
        closeQuietly();
        throw;
    }
    // The member is cleared before the close, so that a throw here does not lead the destructor to
    // close the same number again.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throwWriteError(path_, errno);
}

void ExportOutputFile::closeQuietly() {
    if (fd_ < 0) return;
    try {
        flush();
    } catch (const std::exception&) {
        // The error that ends the writer is already on its way.
    }
    ::close(fd_);
    fd_ = -1;
}

}  // namespace tarvello
