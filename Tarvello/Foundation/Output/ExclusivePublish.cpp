#include <mutex>

#include <sys/stat.h>

#include "Tarvello/Foundation/Output/OutputTransaction.h"

namespace tarvello::OutputTransaction {
namespace {

// What was published, as it was when it was recorded. A take-back needs more than
// the identity: the user may have edited the output in place (same inode, other
// size or modification time), and inode numbers are reused at once after a
// delete, which the birth time tells apart where the file system records one.
struct PublishedOutput {
    FileIdentity identity;
    std::optional<FileSnapshot> snapshot;
};

struct PublishedOutputs {
    std::mutex mutex;
    std::map<std::string, PublishedOutput> map;
};

PublishedOutputs& publishedOutputs() {
    static PublishedOutputs outputs;
    return outputs;
}

}  // namespace

void recordPublishedOutput(const fs::path& destination, const FileIdentity& identity) {
    std::optional<FileSnapshot> snapshot = fileSnapshot(destination);
    if (snapshot && snapshot->identity != identity) snapshot.reset();
    auto& outputs = publishedOutputs();
    std::lock_guard lock(outputs.mutex);
    outputs.map[destination.string()] = {identity, snapshot};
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
    // Without a snapshot from publishing nothing proves the output unchanged.
    if (recorded->snapshot && fileSnapshot(destination) == recorded->snapshot) {
        try {
            removed = removeItem(destination, recorded->identity);
        } catch (const std::exception&) {
        }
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
    unregisterPublishedWorkingFile(workingFile, defaults);
}

}  // namespace tarvello::OutputTransaction
