#include "Platform/Files/FileOps.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvello {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void throwErrno(const std::string& what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}
}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::optional<FileIdentity> fileIdentity(const fs::path& path, bool followSymlinks) {
    struct statx sx {};
    int flags = followSymlinks ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_INO, &sx) != 0) return std::nullopt;
    return FileIdentity{(static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor, sx.stx_ino};
}

std::optional<FileIdentity> fileIdentity(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO, &sx) != 0) return std::nullopt;
    return FileIdentity{(static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor, sx.stx_ino};
}

std::optional<double> fileBirthTime(const fs::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return std::nullopt;
    if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
    return static_cast<double>(sx.stx_btime.tv_sec) + sx.stx_btime.tv_nsec / 1e9;
}

const std::error_category& fileCheckCategory() {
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
    if (::fstat(fd.get(), &info) != 0) throwErrno("fstat " + path.string());
    if (!S_ISREG(info.st_mode))
        throw std::system_error(make_error_code(FileCheckError::notRegularFile), path.string());
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool isNotRegularFileError(const std::system_error& error) {
    return error.code() == make_error_code(FileCheckError::notRegularFile);
}

UniqueFd createExclusive(const fs::path& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throwErrno("create " + path.string());
    return UniqueFd(fd);
}

void renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    if (error != EINVAL && error != ENOSYS) throwErrno("rename " + from.string(), error);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) throwErrno("rename " + from.string());
    if (S_ISDIR(st.st_mode)) throwErrno("rename " + from.string(), error);
    // link() fails with EEXIST rather than replacing.
    if (::link(from.c_str(), to.c_str()) != 0) throwErrno("rename " + from.string());
    if (::unlink(from.c_str()) != 0) {
        int unlinkError = errno;
        ::unlink(to.c_str());
        throwErrno("rename " + from.string(), unlinkError);
    }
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
        p += n;
        left -= static_cast<size_t>(n);
    }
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
    if (::fsync(fd) != 0 && errno != EINVAL) throwErrno("fsync " + directory.string());
}

void writeFileAtomically(const fs::path& path, std::string_view contents, mode_t mode, bool noReplace) {
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::path temp = dir / ("." + path.filename().string() + ".tmp-" + makeUUIDString());
    {
        UniqueFd fd = createExclusive(temp, mode);
        try {
            writeAll(fd.get(), contents);
            syncFile(fd.get());
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
    }
    try {
        if (noReplace) {
            renameNoReplace(temp, path);
        } else if (::rename(temp.c_str(), path.c_str()) != 0) {
            throwErrno("rename " + path.string());
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    syncDirectory(dir);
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
    static thread_local std::random_device device;
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        unsigned v = device();
        b[i] = v & 0xff;
        b[i + 1] = (v >> 8) & 0xff;
        b[i + 2] = (v >> 16) & 0xff;
        b[i + 3] = (v >> 24) & 0xff;
    }
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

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

void ensurePrivateDirectory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir " + path.string());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throwErrno("stat " + path.string());
    if (!S_ISDIR(st.st_mode)) throwErrno("not a private folder: " + path.string(), ENOTDIR);
    if (st.st_uid != ::geteuid()) throwErrno("folder of another user: " + path.string(), EPERM);
    if ((st.st_mode & 0077) != 0) throwErrno("folder open to others: " + path.string(), EPERM);
}

std::optional<FileLock> FileLock::tryLock(const fs::path& path, Kind kind, mode_t mode, bool create) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0 && !create && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throwErrno("open " + path.string());
    return tryLock(UniqueFd(fd), kind);
}

std::optional<FileLock> FileLock::tryLock(UniqueFd fd, Kind kind) {
    struct flock fl {};
    fl.l_type = kind == Kind::exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
        if (errno == EAGAIN || errno == EACCES) return std::nullopt;
        throwErrno("lock");
    }
    return FileLock(std::move(fd), kind);
}

}  // namespace tarvello
