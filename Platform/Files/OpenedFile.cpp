/*
 * Lets readers of one path share an opened file while it is unchanged. OpenedFile::open looks for
 * a live opening in a process-wide table and checks it with sameAsOpened, or else calls openAnew
 * and records the result. Reads go through pread, so they share no file position.
 */
#include "Platform/Files/OpenedFile.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tarvello {

namespace {

// The openings readers hold now, by the path they were opened by.
struct HeldOpenings {
    std::mutex mutex;
    // Weak pointers keep the table from holding files open: a descriptor closes with its last
    // reader, and open sweeps out expired entries when it adds one.
    std::unordered_map<std::string, std::weak_ptr<const OpenedFile>> byPath;
};

HeldOpenings& heldOpenings() {
    static HeldOpenings held;
    return held;
}

}  // namespace

std::shared_ptr<const OpenedFile> OpenedFile::openAnew(const std::filesystem::path& path) {
    UniqueFd fd = openRegularFileForReading(path);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        throw std::system_error(errno, std::generic_category(), "fstat " + path.string());
    return std::shared_ptr<const OpenedFile>(new OpenedFile(path, std::move(fd), status));
}

std::shared_ptr<const OpenedFile> OpenedFile::duplicate(int fd, const std::filesystem::path& path) noexcept {
    try {
        // The copy has its own lifetime, so the caller still owns fd and may close it. The two
        // share one file position, which readAt neither uses nor moves.
        UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        struct stat status {};
        if (!copy.valid() || ::fstat(copy.get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
        return std::shared_ptr<const OpenedFile>(new OpenedFile(path, std::move(copy), status));
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<const OpenedFile> OpenedFile::open(const std::filesystem::path& path) {
    HeldOpenings& held = heldOpenings();
    const std::string key = path.string();
    struct stat now {};
    // The path looked at, not opened: a file renamed over it since is another file.
    const bool named = ::stat(path.c_str(), &now) == 0;
    if (named && S_ISREG(now.st_mode)) {
        const std::lock_guard lock(held.mutex);
        if (const auto found = held.byPath.find(key); found != held.byPath.end())
            if (auto opening = found->second.lock(); opening && opening->sameAsOpened(now)) return opening;
    }
    // The file is opened without the lock, so a slow open does not hold up other paths. Two
    // threads may both open the same path; the later one takes the table entry, and both openings
    // stay valid.
    auto opening = openAnew(path);
    const std::lock_guard lock(held.mutex);
    std::erase_if(held.byPath, [](const auto& entry) { return entry.second.expired(); });
    held.byPath.insert_or_assign(key, opening);
    return opening;
}

bool OpenedFile::sameAsOpened(const struct stat& named) const {
    const struct stat held = currentStatus();
    const auto same = [](const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    };
    // The first comparison notices another file at the path, the second a change to the held file.
    // Since the change time counts too, even a chmod leads to a new opening.
    return same(named, status_) && same(held, status_);
}

struct stat OpenedFile::currentStatus() const {
    struct stat now {};
    if (::fstat(fd_.get(), &now) != 0) return status_;
    return now;
}

std::uint64_t OpenedFile::currentSize() const { return std::uint64_t(currentStatus().st_size); }

ssize_t OpenedFile::readAt(void* into, std::size_t count, std::uint64_t offset) const {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd_.get(), bytes + done, count - done, off_t(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            // After a partial read, the bytes already obtained are returned; -1 is given only when
            // nothing was read.
            return done > 0 ? ssize_t(done) : -1;
        }
        // Zero bytes means the end of the file; a short read alone does not, so the loop goes on
        // until then.
        if (got == 0) break;
        done += std::size_t(got);
    }
    return ssize_t(done);
}

}  // namespace tarvello
