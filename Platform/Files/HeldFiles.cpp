/*
 * Holds path-only descriptors of regular files so that a file can be found again after a rename.
 * HeldFiles keeps each HeldFile under a path key; locate compares the identity and then asks
 * HeldFile::location, which reads the descriptor's link under /proc and confirms the result
 * through regularFileIdentity. One mutex guards the map and the change counter, which goes up only
 * when a call alters the held entries.
 */
#include "Platform/Files/HeldFiles.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvello {
namespace fs = std::filesystem;

std::optional<HeldFile> HeldFile::open(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    // Type and identity are taken from the descriptor, not the path, so they describe the file
    // that is held even if the path is replaced meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return HeldFile(fd, FileIdentity::fromStatus(status));
}

// The source is left with -1, which its destructor skips, so that the descriptor is closed once.
HeldFile::HeldFile(HeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), identity_(other.identity_) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        identity_ = other.identity_;
    }
    return *this;
}

HeldFile::~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<fs::path> HeldFile::location() const {
    struct stat status {};
    // A file without links is deleted: its last path names nothing any more.
    if (fd_ < 0 || ::fstat(fd_, &status) != 0 || status.st_nlink == 0) return std::nullopt;
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd_);
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    // readlink cuts a long target without an error, so a length that fills the buffer may be
    // incomplete and is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    fs::path where(std::string(target.data(), static_cast<std::size_t>(length)));
    if (!where.is_absolute()) return std::nullopt;
    // The path must lead to this very file now, not to one put in its place.
    if (regularFileIdentity(where) != identity_) return std::nullopt;
    return where;
}

std::size_t HeldFiles::capacityWithinLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return defaultCapacity;
    const auto open = std::size_t(limit.rlim_cur);
    // Returning here also keeps the unsigned subtraction below from wrapping. A limit of 1024
    // gives (1024 - 128) / 2 = 448, capped at 256; a limit of 256 gives 64. With a capacity of 0,
    // keep refuses every file.
    if (open <= ownDescriptors) return 0;
    return std::min(defaultCapacity, (open - ownDescriptors) / 2);
}

bool HeldFiles::keep(const fs::path& key, HeldFile file) {
    std::lock_guard lock(mutex_);
    if (files_.size() >= capacity_ || files_.contains(key)) return false;
    files_.emplace(key, std::move(file));
    ++changes_;
    return true;
}

void HeldFiles::release(const fs::path& key) {
    std::lock_guard lock(mutex_);
    if (files_.erase(key) > 0) ++changes_;
}

std::uint64_t HeldFiles::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

void HeldFiles::releaseUnless(const std::function<bool(const fs::path&)>& keepKey) {
    // keepKey runs with the mutex held, and the mutex is not recursive: it must not call back into
    // this object.
    std::lock_guard lock(mutex_);
    if (std::erase_if(files_, [&](const auto& entry) { return !keepKey(entry.first); }) > 0) ++changes_;
}

void HeldFiles::move(const fs::path& from, const fs::path& to) {
    std::lock_guard lock(mutex_);
    auto node = files_.extract(from);
    if (node.empty() || from == to) {
        if (!node.empty()) files_.insert(std::move(node));
        return;
    }
    // The target goes first, because inserting a node whose key is taken would leave it in the
    // handle, and its descriptor would be closed with it. A missing source has returned above,
    // with the target untouched.
    files_.erase(to);
    node.key() = to;
    files_.insert(std::move(node));
    ++changes_;
}

bool HeldFiles::holds(const fs::path& key) const {
    std::lock_guard lock(mutex_);
    return files_.contains(key);
}

std::size_t HeldFiles::size() const {
    std::lock_guard lock(mutex_);
    return files_.size();
}

std::optional<fs::path> HeldFiles::locate(const fs::path& key, const FileIdentity& identity) const {
    std::lock_guard lock(mutex_);  // the descriptor stays open while its link is read
    auto it = files_.find(key);
    // The key may by now hold a different file from the one the caller means, so the identity
    // decides.
    if (it == files_.end() || it->second.identity() != identity) return std::nullopt;
    return it->second.location();
}

std::optional<FileIdentity> regularFileIdentity(const fs::path& path) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return FileIdentity::fromStatus(status);
}

bool regularFileExists(const fs::path& path) { return regularFileIdentity(path).has_value(); }

}  // namespace tarvello
