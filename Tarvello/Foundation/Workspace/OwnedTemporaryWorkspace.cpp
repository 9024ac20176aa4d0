/*
 * Creates, adopts and clears private work folders whose use is shown by a lock on a lease file.
 * make builds container, folder, lease and marker in that order. acquire goes through name,
 * folder, marker and lease, then looks at the folder once more, because paths can change between
 * two calls. sweep relies on acquire with an exclusive lease to find folders that nobody holds,
 * renames them and then removes them. Device and inode numbers tie these steps together, since a
 * path alone does not show that it still leads to the same folder.
 */
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"

#include <cerrno>
#include <cctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/AsciiCase.h"

namespace tarvello {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

using Code = FileOperationError::Code;

const Logger& workspaceLog() {
    static const Logger logger("app");
    return logger;
}

// A workspace that cannot be made: an input/output error on the item concerned.
FileOperationError ioError(const fs::path& path, std::string_view what) {
    workspaceLog().debug("Ablage nicht anlegbar (" + std::string(what) + "): " + logPrivate(path.string()));
    // The caller gets EIO whatever the cause was; the cause itself goes only to the debug log.
    return FileOperationError(Code::fileWriteUnknown, path, EIO);
}

// A link count of 1 means the file has no second name through which another folder could share the
// same record or lease.
bool isOwnSingleLinkFile(const struct statx& sx) {
    return S_ISREG(sx.stx_mode) && sx.stx_uid == ::geteuid() && sx.stx_nlink == 1;
}

}  // namespace

// lexically_normal keeps a trailing slash, and "/a/b/" would then have an empty filename().
// Stripping it gives "/a/b", whose filename is "b"; the root "/" stays as it is.
fs::path standardizedPath(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

fs::path resolvedPath(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    // When resolving fails, the path is used as given, so the caller gets a result and no error.
    return standardizedPath(ec ? path : resolved);
}

std::string uppercaseUUIDText(std::string_view text) {
    return ascii::uppercased(text);
}

FileOperationError workspaceRefusal(const fs::path& path, std::string_view why) {
    workspaceLog().debug("Keine nutzbare Ablage (" + std::string(why) + "): " + logPrivate(path.string()));
    return FileOperationError(Code::fileReadNoPermission, path, EACCES);
}

std::optional<std::string> readSmallRecord(const fs::path& directory, std::string_view name, std::uint64_t limit,
                                           int* error) {
    fs::path path = directory / std::string(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file type check below
    // then refuses it. O_NOFOLLOW covers the last path component only.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct statx sx {};
    // Asks the open descriptor, not the path, so the checks apply to the very file that is read
    // next.
    if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return std::nullopt;
    if (!isOwnSingleLinkFile(sx) || sx.stx_size < 1 || sx.stx_size > limit) return std::nullopt;
    auto data = readAll(fd.get(), static_cast<size_t>(limit), error);
    // A file that grew or shrank while read is a record being written: not trusted.
    if (!data || data->empty() || data->size() != sx.stx_size) return std::nullopt;
    return data;
}

void to_json(nlohmann::json& json, const OwnedTemporaryWorkspace::Marker& marker) {
    json = nlohmann::json{{"nonce", marker.nonce},
                          {"directoryDevice", marker.directoryDevice},
                          {"directoryInode", marker.directoryInode},
                          {"leaseDevice", marker.leaseDevice},
                          {"leaseInode", marker.leaseInode}};
}

// at() throws for a missing key, and acquire turns whatever is thrown here into
// fileReadCorruptFile. The nonce is put in upper case because acquire compares it with the result
// of identifier, which is upper case as well.
void from_json(const nlohmann::json& json, OwnedTemporaryWorkspace::Marker& marker) {
    std::string nonce = json.at("nonce").get<std::string>();
    if (!isUUIDString(nonce)) throw std::invalid_argument("marker nonce is not a UUID");
    marker.nonce = uppercaseUUIDText(nonce);
    marker.directoryDevice = json.at("directoryDevice").get<std::uint64_t>();
    marker.directoryInode = json.at("directoryInode").get<std::uint64_t>();
    marker.leaseDevice = json.at("leaseDevice").get<std::uint64_t>();
    marker.leaseInode = json.at("leaseInode").get<std::uint64_t>();
}

OwnedTemporaryWorkspace::DirectoryStatus OwnedTemporaryWorkspace::directoryStat(const fs::path& directory) {
    if (directory.empty() || !directory.is_absolute()) throw workspaceRefusal(directory, "not an absolute path");
    fs::path standard = standardizedPath(directory);
    std::error_code ec;
    // A link in any component makes the resolved path differ from the given one: if /tmp/link
    // points to /data, then /tmp/link/x resolves to /data/x and is refused. Callers that accept a
    // linked base must resolve it first, as make and sweep do.
    fs::path resolved = fs::canonical(standard, ec);
    if (ec || standardizedPath(resolved) != standard) throw workspaceRefusal(directory, "path through a link");
    struct statx sx {};
    if (::statx(AT_FDCWD, standard.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0)
        throw workspaceRefusal(directory, "cannot be read");
    if (!S_ISDIR(sx.stx_mode)) throw workspaceRefusal(directory, "not a folder");
    if (sx.stx_uid != ::geteuid()) throw workspaceRefusal(directory, "folder of another user");
    DirectoryStatus status;
    // Device and inode stay the same when a folder is renamed within its file system, so sweep can
    // recognise it under its new name.
    status.identity = FileIdentity::fromStatus(sx);
    status.owner = sx.stx_uid;
    status.mode = sx.stx_mode;
    status.modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(sx.stx_mtime.tv_sec) + std::chrono::nanoseconds(sx.stx_mtime.tv_nsec)));
    return status;
}

OwnedTemporaryWorkspace::Ptr OwnedTemporaryWorkspace::make(const fs::path& base) {
    std::error_code ec;
    fs::path resolvedBase = fs::canonical(base, ec);
    if (ec) throw ioError(base, "the temporary folder is missing");
    fs::path container = standardizedPath(resolvedBase) / std::string(containerName);
    // The base may be shared with others: the container must be ours and closed.
    try {
        ensurePrivateDirectory(container);
    } catch (const std::system_error& e) {
        throw ioError(container, e.what());
    }
    directoryStat(container);

    std::string nonce = makeUUIDString();
    fs::path folder = container / nonce;
    try {
        // Exclusive creation fails on an existing name, so a folder that somebody else put there
        // is not adopted.
        createDirectoryExclusive(folder, 0700);
    } catch (const std::system_error& e) {
        throw ioError(folder, e.what());
    }
    DirectoryStatus status = directoryStat(folder);

    fs::path leasePath = folder / std::string(leaseFileName);
    // O_EXCL ensures that the lease file is new, so nobody can hold an earlier lock on it.
    UniqueFd leaseFd(::open(leasePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!leaseFd.valid()) throw ioError(leasePath, "lease file");
    // The identity has to be read before the descriptor is moved into the lock.
    auto leaseIdentity = fileIdentity(leaseFd.get());
    if (!leaseIdentity) throw ioError(leasePath, "lease file status");
    std::optional<FileLock> lease;
    try {
        lease = FileLock::tryLock(std::move(leaseFd), FileLock::Kind::shared);
    } catch (const std::exception&) {
    }
    // A lock that is refused and one that throws end here alike.
    if (!lease) throw ioError(leasePath, "lease lock");

    Marker marker{nonce, status.identity.device, status.identity.inode, leaseIdentity->device, leaseIdentity->inode};
    std::string encoded = nlohmann::json(marker).dump();
    // The marker comes last, once the lease is held. Until it exists acquire refuses the folder,
    // so a concurrent sweep cannot take a workspace that is still being made.
    writeNewFile(folder / std::string(markerFileName), encoded);
    // The constructor is private and out of reach for std::make_shared, hence the plain new.
    return Ptr(new OwnedTemporaryWorkspace(folder, std::move(*lease), std::move(marker)));
}

OwnedTemporaryWorkspace::Ptr OwnedTemporaryWorkspace::acquire(const fs::path& directory, bool exclusive) {
    fs::path folder = standardizedPath(directory);
    // Only the parent's name is compared, so a workspace can be adopted below any base.
    if (folder.parent_path().filename() != containerName) throw workspaceRefusal(folder, "not in " + std::string(containerName));
    auto id = identifier(folder);
    if (!id) throw workspaceRefusal(folder, "name is no workspace identity");
    DirectoryStatus before = directoryStat(folder);

    // Stays 0 when the marker is missing, cannot be opened or has an unfit size, which leads to
    // the refusal; a nonzero errno means that reading itself failed.
    int readError = 0;
    auto bytes = readSmallRecord(folder, markerFileName, maximumMarkerBytes, &readError);
    if (!bytes) {
        if (readError != 0)
            throw FileOperationError(Code::fileReadUnknown, folder / std::string(markerFileName), readError);
        throw workspaceRefusal(folder, "marker missing or malformed");
    }
    Marker marker;
    try {
        marker = nlohmann::json::parse(*bytes).get<Marker>();
    } catch (const std::exception&) {
        throw FileOperationError(Code::fileReadCorruptFile, folder / std::string(markerFileName));
    }
    if (marker.nonce != *id) throw workspaceRefusal(folder, "marker of another workspace");
    // A copied folder carries the same marker but has another inode, so the copy is refused.
    if (FileIdentity{marker.directoryDevice, marker.directoryInode} != before.identity)
        throw workspaceRefusal(folder, "folder was replaced");

    fs::path leasePath = folder / std::string(leaseFileName);
    // Without O_CREAT a missing lease file is a refusal. A newly made one would say nothing about
    // processes that still lock the old one.
    UniqueFd leaseFd(::open(leasePath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!leaseFd.valid()) throw workspaceRefusal(folder, "lease file cannot be opened");
    struct statx sx {};
    if (::statx(leaseFd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0 || !isOwnSingleLinkFile(sx) ||
        FileIdentity::fromStatus(sx) != FileIdentity{marker.leaseDevice, marker.leaseInode})
        throw workspaceRefusal(folder, "lease file does not match the marker");
    std::optional<FileLock> lease;
    try {
        // Shared leases can coexist, while an exclusive one is granted only when nobody else holds
        // any, which is what sweep needs to know.
        lease = FileLock::tryLock(std::move(leaseFd), exclusive ? FileLock::Kind::exclusive : FileLock::Kind::shared);
    } catch (const std::exception&) {
    }
    if (!lease) throw workspaceRefusal(folder, "in use");

    // The folder may have been swapped while the lease was being taken.
    DirectoryStatus after = directoryStat(folder);
    if (after.identity != before.identity) throw workspaceRefusal(folder, "folder was replaced");
    return Ptr(new OwnedTemporaryWorkspace(folder, std::move(*lease), std::move(marker)));
}

std::optional<std::string> OwnedTemporaryWorkspace::identifier(const fs::path& directory) {
    std::string name = standardizedPath(directory).filename().string();
    if (isUUIDString(name)) return uppercaseUUIDText(name);
    constexpr size_t uuidLength = 36;
    // The retired form has 9 + 36 + 1 + 36 = 82 characters. The two UUIDs are cut from either end,
    // so the dash between them is verified only by the comparison with the rebuilt name.
    if (name.size() == retiredPrefix.size() + 2 * uuidLength + 1 && name.starts_with(retiredPrefix)) {
        std::string_view a = std::string_view(name).substr(retiredPrefix.size(), uuidLength);
        std::string_view b = std::string_view(name).substr(name.size() - uuidLength);
        if (!isUUIDString(a) || !isUUIDString(b)) return std::nullopt;
        // Only the exact upper-case form that the sweep writes counts.
        if (name != std::string(retiredPrefix) + uppercaseUUIDText(a) + "-" + uppercaseUUIDText(b)) return std::nullopt;
        return uppercaseUUIDText(a);
    }
    return std::nullopt;
}

int OwnedTemporaryWorkspace::sweep(const fs::path& base, Clock::time_point now, const Protects& protects) {
    int removed = 0;
    try {
        std::error_code ec;
        fs::path resolvedBase = fs::canonical(base, ec);
        if (ec) return 0;
        fs::path container = standardizedPath(resolvedBase) / std::string(containerName);
        // A missing or refused container throws here, and the outer catch makes that a result of
        // 0.
        directoryStat(container);
        // The names are collected first because the loop below renames and removes entries of the
        // folder being listed.
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(container, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        if (ec) return 0;

        const auto oneDay = std::chrono::seconds(86400);
        for (const fs::path& entry : entries) {
            try {
                if (protects && protects(entry)) continue;
                struct statx sx {};
                if (::statx(AT_FDCWD, entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME, &sx) != 0) continue;
                auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                    std::chrono::seconds(sx.stx_mtime.tv_sec) + std::chrono::nanoseconds(sx.stx_mtime.tv_nsec)));
                // A folder exactly one day old stays, and so does one dated in the future, whose
                // age is negative. A folder's modification time moves when entries are added,
                // removed or renamed in it, not when an existing file is written.
                if (now - modified <= oneDay) continue;

                // Throws for folders in use and for entries that are no workspace, which skips
                // them. The exclusive lease lasts until the end of this pass, so it covers both
                // renaming and removal.
                Ptr held = acquire(entry, true);
                const FileIdentity recorded{held->marker().directoryDevice, held->marker().directoryInode};
                // The name keeps the nonce as its first UUID, so acquire still accepts the folder
                // if removal fails and a later sweep finds it. The fresh second UUID keeps
                // repeated attempts apart.
                fs::path retired =
                    container / (std::string(retiredPrefix) + held->marker().nonce + "-" + makeUUIDString());
                if (directoryStat(entry).identity != recorded) continue;
                // Asked again because protection may have begun while the lease was being taken.
                if (protects && protects(entry)) continue;
                moveWithoutReplacing(entry, retired);
                // A retired folder that is not the one renamed stays for a later sweep,
                // and only the folder checked here is emptied.
                if (directoryStat(retired).identity != recorded) continue;
                if (removeItem(retired, recorded)) ++removed;
            } catch (...) {
                // A failed step leaves the entry as found.
            }
        }
    } catch (...) {
    }
    return removed;
}

}  // namespace tarvello
