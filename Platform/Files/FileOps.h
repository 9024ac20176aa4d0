#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "Platform/Files/FileIdentity.h"
#include "Platform/Files/ItemOps.h"

namespace tarvello {

// An open file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Errors of our own file checks, beside the errno values of std::generic_category().
enum class FileCheckError { notRegularFile = 1 };
const std::error_category& fileCheckCategory();
std::error_code make_error_code(FileCheckError error);

// Opens an outside file for reading without ever blocking on it: a FIFO, device
// or socket is refused (FileCheckError::notRegularFile) before anything is read,
// so a named pipe dropped as "x.wav" cannot hang a reader. Symlinks are followed.
// Throws std::system_error.
UniqueFd openRegularFileForReading(const std::filesystem::path& path);

// Whether a thrown error is the refusal of a file that is not a regular file.
bool isNotRegularFileError(const std::system_error& error);

// Creates a new file that must not exist yet (O_EXCL, never through a symlink).
// Throws std::system_error (EEXIST when it exists).
UniqueFd createExclusive(const std::filesystem::path& path, mode_t mode = 0644);

// Writes all bytes, retrying short writes. Throws std::system_error.
void writeAll(int fd, std::span<const std::byte> bytes);
void writeAll(int fd, std::string_view text);

// Positioned reads and writes of exactly `size` bytes, retrying short ones;
// false when the file ends first or the call fails (errno tells).
bool readFullyAt(int fd, std::uint8_t* into, std::size_t size, off_t at);
bool writeFullyAt(int fd, const std::uint8_t* from, std::size_t size, off_t at);

// Flushes a file's data and metadata to the disk; throws std::system_error.
void syncFile(int fd);
// Flushes a folder's entries (after a create or rename inside it).
void syncDirectory(const std::filesystem::path& directory);

// Reads what is left of an open file, at most `limit` bytes. Nothing when it is
// larger (`error` left alone) or a read fails (`error` set to the errno).
std::optional<std::string> readAll(int fd, std::size_t limit, int* error = nullptr);

// Reads a whole file, at most `limit` bytes; nullopt when it cannot be read or is larger.
std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit = 64u << 20);

// A random UUID in its canonical upper-case text form.
std::string makeUUIDString();
// Whether `text` is a UUID in canonical form (either case).
bool isUUIDString(std::string_view text);

// Creates a folder that must not exist yet, with `mode`; throws std::system_error.
void createDirectoryExclusive(const std::filesystem::path& path, mode_t mode = 0700);
// The same for a folder the user receives: it gets what the umask leaves of 0777.
void createOutputDirectoryExclusive(const std::filesystem::path& path);

// A private folder for this user: created 0700 when missing; refused (throws
// std::system_error) when it is a symlink, not a folder, not ours or open to others.
void ensurePrivateDirectory(const std::filesystem::path& path);

enum class LockKind { shared, exclusive };

// Locks an open file or folder as a whole. A file takes an open-file-description
// lock (fcntl F_OFD_SETLK, or F_OFD_SETLKW when waiting), a folder a flock (an OFD
// write lock needs write access, which a folder's descriptor never has). Both
// belong to the open file description: a second open in the same process
// conflicts like another process, and the lock ends when its last descriptor
// closes. False when it cannot be had (errno EWOULDBLOCK: another holder has a
// conflicting lock); a wait is resumed after a signal.
bool lockDescriptor(int fd, LockKind kind, bool wait = false);
// Drops the lock that lockDescriptor took on this descriptor.
void unlockDescriptor(int fd);

// A lock (see lockDescriptor) that this object holds with its own descriptor,
// released when the object goes.
class FileLock {
public:
    using Kind = LockKind;

    // Opens (creating with `mode` if needed) and locks without waiting; nullopt
    // when another holder has a conflicting lock. Throws std::system_error when
    // the file cannot be opened.
    static std::optional<FileLock> tryLock(const std::filesystem::path& path, Kind kind, mode_t mode = 0600,
                                           bool create = true);
    // Locks an already open descriptor (taken over by the lock); nullopt when it
    // cannot be locked.
    static std::optional<FileLock> tryLock(UniqueFd fd, Kind kind);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    ~FileLock() = default;

    int fd() const { return fd_.get(); }
    Kind kind() const { return kind_; }

private:
    FileLock(UniqueFd fd, Kind kind) : fd_(std::move(fd)), kind_(kind) {}
    UniqueFd fd_;
    Kind kind_;
};

}  // namespace tarvello

template <>
struct std::is_error_code_enum<tarvello::FileCheckError> : std::true_type {};
