#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Tarvello/Jobs/Output/OutputTransaction.h"

namespace tarvello::OutputTransaction {
namespace {

struct PublishedOutputs {
    std::mutex mutex;
    std::map<std::string, FileIdentity> map;
};

PublishedOutputs& publishedOutputs() {
    static PublishedOutputs outputs;
    return outputs;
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
    auto& outputs = publishedOutputs();
    std::lock_guard lock(outputs.mutex);
    outputs.map[destination.string()] = identity;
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
    return it->second;
}

bool removePublishedOutputIfUnchanged(const fs::path& destination) {
    auto recorded = publishedOutputIdentity(destination);
    if (!recorded) return false;
    bool removed = false;
    try {
        if (FileIdentity::ofItem(destination) == *recorded) {
            std::error_code ec;
            fs::remove_all(destination, ec);
            removed = !ec;
        }
    } catch (const FileOperationError&) {
    }
    forgetPublishedOutput(destination);
    return removed;
}

}  // namespace tarvello::OutputTransaction
