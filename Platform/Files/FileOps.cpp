/*
 * Wraps the POSIX calls for opening, reading, writing, syncing and locking files and for creating
 * folders, and makes UUID text. Failures are reported in two ways: whatever goes through
 * throwErrno raises std::system_error with the errno, while positioned access, readAll, readFile
 * and lockDescriptor answer through their return value. Open descriptors are handed to UniqueFd,
 * so a throw midway still closes them. FileLock combines these parts: it opens the file, locks it
 * through lockDescriptor and keeps the descriptor, since closing it ends the lock.
 */
#include "Platform/Files/FileOps.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

namespace tarvello {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void throwErrno(const std::string& what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}
}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // release() empties `other` before the old descriptor is closed, so the new one has a single
    // owner throughout.
    if (this != &other) reset(other.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

const std::error_category& fileCheckCategory() {
    // Error categories compare by address, so there must be exactly one instance; the static local
    // provides it.
    static const struct Category final : std::error_category {
        const char* name() const noexcept override { return "tarvello.file"; }
        std::string message(int value) const override {
            return value == static_cast<int>(FileCheckError::notRegularFile) ? "not a regular file" : "file check failed";
        }
    } category;
    return category;
}

std::error_code make_error_code(FileCheckError error) { return {static_cast<int>(error), fileCheckCategory()}; }

UniqueFd openRegularFileForReading(const fs::path& path) {
    // O_NONBLOCK keeps the open of a FIFO without writer from waiting forever.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) throwErrno("open " + path.string());
    struct stat info {};
    // The check is made on the open descriptor, not on the path, so it concerns the very file that
    // will be read.
    if (::fstat(fd.get(), &info) != 0) throwErrno("fstat " + path.string());
    if (!S_ISREG(info.st_mode))
        throw std::system_error(make_error_code(FileCheckError::notRegularFile), path.string());
    // O_NONBLOCK was needed only for the open; readers get a descriptor in ordinary blocking mode.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool isNotRegularFileError(const std::system_error& error) {
    // Category and value must both match: the value 1 in the generic category is EPERM and does
    // not count.
    return error.code() == make_error_code(FileCheckError::notRegularFile);
}

UniqueFd createExclusive(const fs::path& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throwErrno("create " + path.string());
    return UniqueFd(fd);
}

void writeAll(int fd, std::span<const std::byte> bytes) {
    const std::byte* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write");
        }
        // A write may take fewer bytes than asked: of 100 bytes with 60 written, the next round
        // sends the remaining 40.
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Uses pread, so the descriptor's own file position stays where it was. A size of 0 succeeds
// without a call.
bool readFullyAt(int fd, std::uint8_t* into, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, into, size, at);
        if (n < 0 && errno == EINTR) continue;
        // 0 means the file ended early. errno is not set in that case, and `into` may already be
        // partly filled.
        if (n <= 0) return false;
        into += n;
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

bool writeFullyAt(int fd, const std::uint8_t* from, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, from, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        from += n;
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

void writeAll(int fd, std::string_view text) {
    writeAll(fd, std::as_bytes(std::span(text.data(), text.size())));
}

void syncFile(int fd) {
    if (::fsync(fd) != 0) throwErrno("fsync");
}

void syncDirectory(const fs::path& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno("open " + directory.string());
    UniqueFd guard(fd);
    // EINVAL is how a file system says that it cannot sync a folder; this is accepted as done.
    if (::fsync(fd) != 0 && errno != EINVAL) throwErrno("fsync " + directory.string());
}

std::optional<std::string> readAll(int fd, std::size_t limit, int* error) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        // Tested before appending, so the text never grows past the limit. With a limit of 100000,
        // chunks of 65536 and 34464 bytes pass, and one byte more returns nothing.
        if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::optional<std::string> readFile(const fs::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd guard(fd);
    return readAll(fd, limit);
}

std::string makeUUIDString() {
    unsigned char b[16];
    // The kernel's generator in one call: the library's device costs tens of
    // microseconds a word on some virtual machines, and every dropped file takes one.
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes or be interrupted, so the loop goes on from `filled`;
    // other errors leave it for the fallback.
    while (filled < sizeof b) {
        const ssize_t n = ::getrandom(b + filled, sizeof b - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) break;
    }
    // The fallback writes all 16 bytes anew, four from each 32-bit word, whatever was filled
    // before.
    if (filled < sizeof b) {
        static thread_local std::random_device device;
        for (int i = 0; i < 16; i += 4) {
            unsigned v = device();
            b[i] = v & 0xff;
            b[i + 1] = (v >> 8) & 0xff;
            b[i + 2] = (v >> 16) & 0xff;
            b[i + 3] = (v >> 24) & 0xff;
        }
    }
    // Sets the version (4, random) and the variant bits of the UUID: 0xAB in byte 6 becomes 0x4B,
    // 0xFF in byte 8 becomes 0xBF.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    // 36 characters and the terminating zero.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// Checks only the form, 8-4-4-4-12 hex digits with hyphens; version and variant bits are not
// looked at.
bool isUUIDString(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

void createDirectoryExclusive(const fs::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) throwErrno("mkdir " + path.string());
    // mkdir honours the umask; the mode asked for is what the folder gets.
    if (::chmod(path.c_str(), mode) != 0) throwErrno("chmod " + path.string());
}

void createOutputDirectoryExclusive(const fs::path& path) {
    // No chmod follows, unlike above, so the user's umask counts: 022 leaves 0755.
    if (::mkdir(path.c_str(), 0777) != 0) throwErrno("mkdir " + path.string());
}

void ensurePrivateDirectory(const fs::path& path) {
    // An existing item is no error yet; it has to pass the same checks as a new folder.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir " + path.string());
    struct stat st {};
    // lstat shows a symlink as the link itself, which then fails the folder test.
    if (::lstat(path.c_str(), &st) != 0) throwErrno("stat " + path.string());
    if (!S_ISDIR(st.st_mode)) throwErrno("not a private folder: " + path.string(), ENOTDIR);
    if (st.st_uid != ::geteuid()) throwErrno("folder of another user: " + path.string(), EPERM);
    // Any permission for group or others refuses the folder: 0750 leaves 0050, 0700 leaves 0.
    if ((st.st_mode & 0077) != 0) throwErrno("folder open to others: " + path.string(), EPERM);
}

bool lockDescriptor(int fd, LockKind kind, bool wait) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    if (S_ISDIR(status.st_mode)) {
        int operation = (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
        while (::flock(fd, operation) != 0) {
            if (errno != EINTR || !wait) return false;
        }
        return true;
    }
    // The zeroed start and length cover the whole file, including what is appended later; OFD
    // locks also require l_pid to be 0.
    struct flock lock {};
    lock.l_type = kind == LockKind::exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        // A conflict may be reported as EACCES or EAGAIN. On Linux EWOULDBLOCK equals EAGAIN, so
        // callers need to test just one value.
        if (errno == EACCES) errno = EWOULDBLOCK;
        if (errno != EINTR || !wait) return false;
    }
    return true;
}

void unlockDescriptor(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    // Must make the same choice between flock and fcntl as lockDescriptor, because one does not
    // release the other's lock.
    if (S_ISDIR(status.st_mode)) {
        ::flock(fd, LOCK_UN);
        return;
    }
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &lock);
}

std::optional<FileLock> FileLock::tryLock(const fs::path& path, Kind kind, mode_t mode, bool create) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    int fd = ::open(path.c_str(), flags, mode);
    // A file that may be read but not written can still take a shared lock, which needs only read
    // access.
    if (fd < 0 && !create && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throwErrno("open " + path.string());
    return tryLock(UniqueFd(fd), kind);
}

std::optional<FileLock> FileLock::tryLock(UniqueFd fd, Kind kind) {
    // On failure `fd` goes out of scope and closes the descriptor, so the caller does not get it
    // back.
    if (!lockDescriptor(fd.get(), kind)) return std::nullopt;
    return FileLock(std::move(fd), kind);
}

}  // namespace tarvello
