#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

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

// Device and inode of a file system item. The device is 64-bit, as Linux reports it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Identity of the item at `path`; a symlink is not followed unless asked.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path, bool followSymlinks = false);
std::optional<FileIdentity> fileIdentity(int fd);

// Birth time of an item (seconds since 1970), where the file system records it.
std::optional<double> fileBirthTime(const std::filesystem::path& path);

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

// Renames without ever replacing what is at `to`. Throws std::system_error
// (EEXIST when `to` exists). Where the file system lacks the no-replace rename,
// a file is linked and unlinked; a folder is refused.
void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes all bytes, retrying short writes. Throws std::system_error.
void writeAll(int fd, std::span<const std::byte> bytes);
void writeAll(int fd, std::string_view text);

// Flushes a file's data and metadata to the disk; throws std::system_error.
void syncFile(int fd);
// Flushes a folder's entries (after a create or rename inside it).
void syncDirectory(const std::filesystem::path& directory);

// Writes `contents` to a temporary file beside `path`, syncs it, renames it over
// `path` (or, with noReplace, only when nothing is there) and syncs the folder.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode = 0644, bool noReplace = false);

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

// A private folder for this user: created 0700 when missing; refused (throws
// std::system_error) when it is a symlink, not a folder, not ours or open to others.
void ensurePrivateDirectory(const std::filesystem::path& path);

// An open-file-description lock (fcntl F_OFD_SETLK) on a file, released when this
// object goes. A second claim in the same process conflicts like one from elsewhere.
class FileLock {
public:
    enum class Kind { shared, exclusive };

    // Opens (creating with `mode` if needed) and locks without waiting; nullopt
    // when another holder has a conflicting lock. Throws std::system_error when
    // the file cannot be opened.
    static std::optional<FileLock> tryLock(const std::filesystem::path& path, Kind kind, mode_t mode = 0600,
                                           bool create = true);
    // Locks an already open descriptor (taken over by the lock).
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
