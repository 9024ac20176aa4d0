#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Tarvello/Jobs/Output/OutputTransaction.h"

namespace tarvello::OutputTransaction {
namespace {

// Inode numbers are reused at once after a delete, so a file the user put in
// place of an output can carry the output's device and inode; its birth time
// tells it apart where the file system records one.
struct PublishedOutput {
    FileIdentity identity;
    std::optional<double> birthTime;
};

struct PublishedOutputs {
    std::mutex mutex;
    std::map<std::string, PublishedOutput> map;
};

PublishedOutputs& publishedOutputs() {
    static PublishedOutputs outputs;
    return outputs;
}

// Identity and birth time of an item, from one status call.
std::optional<PublishedOutput> currentState(const fs::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
    PublishedOutput state{{static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino}, {}};
    if (sx.stx_mask & STATX_BTIME)
        state.birthTime = static_cast<double>(sx.stx_btime.tv_sec) + sx.stx_btime.tv_nsec / 1e9;
    return state;
}

[[noreturn]] void throwExists(const fs::path& destination) {
    throw FileOperationError(FileOperationError::Code::fileWriteFileExists, destination, EEXIST);
}

}  // namespace

void moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    if (error == EEXIST) throwExists(to);
    if (error != EINVAL && error != ENOTSUP && error != ENOSYS)
        throw FileOperationError(FileOperationError::Code::fileWriteUnknown, to, error);

    // No exclusive rename here: a hard link fails on a taken name just the same.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return;
    }
    if (errno == EEXIST) throwExists(to);
    struct stat destination {};
    if (::lstat(to.c_str(), &destination) == 0) {
        // Only the source itself may carry the destination name already.
        struct stat source {};
        if (::lstat(from.c_str(), &source) != 0 ||
            FileIdentity::fromStatus(source) != FileIdentity::fromStatus(destination))
            throwExists(to);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) throw FileOperationError(FileOperationError::writeCodeForErrno(ec.value()), to, ec.value());
}

void recordPublishedOutput(const fs::path& destination, const FileIdentity& identity) {
    std::optional<double> birthTime;
    if (auto state = currentState(destination); state && state->identity == identity) birthTime = state->birthTime;
    auto& outputs = publishedOutputs();
    std::lock_guard lock(outputs.mutex);
    outputs.map[destination.string()] = {identity, birthTime};
}

void forgetPublishedOutput(const fs::path& destination) {
    auto& outputs = publishedOutputs();
    std::lock_guard lock(outputs.mutex);
    outputs.map.erase(destination.string());
}

std::optional<FileIdentity> publishedOutputIdentity(const fs::path& destination) {
    auto& outputs = publishedOutputs();
    std::lock_guard lock(outputs.mutex);
    auto it = outputs.map.find(destination.string());
    if (it == outputs.map.end()) return std::nullopt;
    return it->second.identity;
}

bool removePublishedOutputIfUnchanged(const fs::path& destination) {
    std::optional<PublishedOutput> recorded;
    {
        auto& outputs = publishedOutputs();
        std::lock_guard lock(outputs.mutex);
        if (auto it = outputs.map.find(destination.string()); it != outputs.map.end()) recorded = it->second;
    }
    if (!recorded) return false;
    bool removed = false;
    auto state = currentState(destination);
    if (state && state->identity == recorded->identity &&
        (!recorded->birthTime || state->birthTime == recorded->birthTime)) {
        std::error_code ec;
        fs::remove_all(destination, ec);
        removed = !ec;
    }
    forgetPublishedOutput(destination);
    return removed;
}

void publishWorkingFile(const fs::path& workingFile, const fs::path& destination,
                        const std::function<bool()>& isCancelled, Defaults& defaults) {
    if (isCancelled && isCancelled()) throw CancellationError();
    struct stat status {};
    if (::lstat(workingFile.c_str(), &status) != 0)
        throw FileOperationError(FileOperationError::Code::fileNoSuchFile, workingFile, errno);
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        throw FileOperationError(FileOperationError::Code::fileWriteNoPermission, workingFile);
    FileIdentity identity = FileIdentity::fromStatus(status);
    if (isCancelled && isCancelled()) throw CancellationError();
    moveWithoutReplacing(workingFile, destination);
    recordPublishedOutput(destination, identity);
    unregisterWorkingFile(workingFile, defaults);
}

}  // namespace tarvello::OutputTransaction
