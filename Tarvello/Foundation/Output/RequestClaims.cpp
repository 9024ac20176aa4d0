/*
 * Ties each request folder to the run that uses it through a lock on its request file. A run
 * registers its open file under a shared lock, and its identity goes into the register; a later
 * claim compares the file on disk with that identity and then asks for an exclusive lock. Start-up
 * cleanup keeps the returned claims until it has removed the folder, so they must outlive the work
 * they protect.
 */
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Tarvello/Foundation/Output/OutputTransaction.h"

namespace tarvello::OutputTransaction {

using Code = FileOperationError::Code;

void registerRequest(int fd, const fs::path& requestDirectory, Defaults& defaults) {
    std::string directory = plainPath(requestDirectory);
    // The name test also accepts export folders, so the prefix test is what narrows this to
    // request folders.
    if (!fs::path(directory).filename().string().starts_with(requestDirectoryPrefix) ||
        !isOwnedDirectoryName(directory))
        throw FileOperationError(Code::fileWriteInvalidFileName, directory);
    struct stat opened {};
    struct stat named {};
    // The open file and the one named in the folder must be the same regular file; a symlink under
    // that name has its own inode and fails. The lock comes last, so only a file that passed is
    // locked.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        ::lstat((fs::path(directory) / requestFileName).c_str(), &named) != 0 ||
        FileIdentity::fromStatus(opened) != FileIdentity::fromStatus(named) || !lockDescriptor(fd, LockKind::shared))
        throw FileOperationError(Code::fileWriteNoPermission, directory);
    DefaultsData requestIdentity = encodeIdentity(FileIdentity::fromStatus(opened));
    FileIdentity directoryIdentity = FileIdentity::of(directory);

    // The folder's identity must already be recorded. Reading, adding and writing back happen
    // under one hold of the lock, so that a parallel registration is not lost.
    RegisterLock lock;
    auto directories = readIdentityMap(defaults, pendingDirectoryIdentitiesKey);
    auto it = directories.find(directory);
    if (it == directories.end() || decodeIdentity(it->second) != directoryIdentity)
        throw FileOperationError(Code::fileWriteNoPermission, directory);
    auto requests = readIdentityMap(defaults, pendingRequestIdentitiesKey);
    requests[directory] = requestIdentity;
    DefaultsDictionary dictionary;
    for (const auto& [path, data] : requests) dictionary.emplace(path, data);
    defaults.set(pendingRequestIdentitiesKey, dictionary);
}

std::vector<RequestClaim> claimRequestDirectories(const fs::path& directoryURL, Defaults& defaults) {
    std::string directory = plainPath(directoryURL);
    std::map<std::string, DefaultsData> directories;
    std::map<std::string, DefaultsData> requests;
    {
        // These copies can age once the lock is dropped: a request registered afterwards has no
        // identity here, and its file makes the claim throw.
        RegisterLock lock;
        directories = readIdentityMap(defaults, pendingDirectoryIdentitiesKey);
        requests = readIdentityMap(defaults, pendingRequestIdentitiesKey);
    }

    std::set<std::string> candidates;
    if (fs::path(directory).filename().string().starts_with(requestDirectoryPrefix)) {
        candidates.insert(directory);
    } else {
        std::error_code ec;
        for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.starts_with(requestDirectoryPrefix) && isOwnedDirectoryName(name))
                candidates.insert(plainPath(it->path()));
        }
        if (ec) throw FileOperationError(Code::fileReadUnknown, directory, ec.value());
        // A registered request whose folder has gone is a candidate too, and fails the folder
        // check below instead of being passed over.
        for (const auto& [path, data] : requests) {
            if (fs::path(path).parent_path() == fs::path(directory)) candidates.insert(path);
        }
    }

    std::vector<RequestClaim> claims;  // closing them on a throw drops every lock taken
    for (const auto& candidate : candidates) {
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            throw FileOperationError(Code::fileReadUnknown, candidate);
        auto recorded = directories.find(candidate);
        if (recorded == directories.end() || decodeIdentity(recorded->second) != FileIdentity::fromStatus(status))
            throw FileOperationError(Code::fileWriteNoPermission, candidate);

        fs::path requestFile = fs::path(candidate) / requestFileName;
        // Opened for writing only because an exclusive lock on a file needs it; nothing is written.
        int fd = ::open(requestFile.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // A folder with neither a request file nor a recorded identity has nothing to lock
            // yet; with an identity on record, the missing file is an error.
            if (errno == ENOENT && !requests.count(candidate)) continue;
            throw FileOperationError(Code::fileReadNoPermission, requestFile, errno);
        }
        // Handed over before the checks, so that each throw below also closes this descriptor.
        claims.emplace_back(fd);
        auto requestEntry = requests.find(candidate);
        std::optional<FileIdentity> requestIdentity;
        if (requestEntry != requests.end()) requestIdentity = decodeIdentity(requestEntry->second);
        struct stat opened {};
        if (!requestIdentity || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink == 0 ||
            FileIdentity::fromStatus(opened) != *requestIdentity)
            throw FileOperationError(Code::fileWriteNoPermission, requestFile);
        if (!lockDescriptor(fd, LockKind::exclusive)) throw FileOperationError(Code::fileWriteNoPermission, requestFile);
    }
    return claims;
}

}  // namespace tarvello::OutputTransaction
