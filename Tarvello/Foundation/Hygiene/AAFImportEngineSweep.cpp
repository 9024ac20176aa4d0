/*
 * Creates private work folders, each with a JSON record of its maker, and deletes them again:
 * singly for the running process, or in a sweep for processes that have ended. Both ways of
 * deleting rest on readWorkOwnership, which accepts a folder only when its name, its device and
 * inode and its record agree. The identity read there goes on to removeItem, so that a folder
 * renamed into place is not taken for the one checked. Where a check fails or stays unclear, the
 * folder is left alone.
 */
#include "Tarvello/Foundation/Hygiene/AAFImportEngineSweep.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Log/Log.h"
#include "Tarvello/Foundation/Hygiene/RecoveryProtection.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello::AAFImportEngine {
namespace fs = std::filesystem;

void to_json(nlohmann::json& json, const WorkOwnership& ownership) {
    json = nlohmann::json{{"id", ownership.id},
                          {"device", ownership.device},
                          {"inode", ownership.inode},
                          {"processIdentity", ownership.processIdentity}};
}

// Throws on a missing member, a wrong type or an id that is no UUID; readWorkOwnership turns each
// of these into "no record". The id is kept in upper case, so that comparing it with the folder
// name ignores case.
void from_json(const nlohmann::json& json, WorkOwnership& ownership) {
    std::string id = json.at("id").get<std::string>();
    if (!isUUIDString(id)) throw std::invalid_argument("ownership id is not a UUID");
    ownership.id = uppercaseUUIDText(id);
    ownership.device = json.at("device").get<std::uint64_t>();
    ownership.inode = json.at("inode").get<std::uint64_t>();
    ownership.processIdentity = json.at("processIdentity").get<std::string>();
}

fs::path makeWorkDirectory() {
    using Code = FileOperationError::Code;
    // Resolved up front, because readWorkOwnership later refuses a folder whose path runs through
    // a link.
    fs::path root = resolvedPath(TarvelloAuditIsolation::temporaryDirectory() / std::string(rootFolderName));
    try {
        // The temporary base may be shared: a root that someone else made is refused.
        ensurePrivateDirectory(root);
    } catch (const std::system_error& e) {
        throw FileOperationError(Code::fileWriteNoPermission, root, e.code().value());
    }
    std::string id = makeUUIDString();
    fs::path folder = root / id;
    // mkdir fails on an existing name, so a folder that is already there is not adopted as ours.
    if (::mkdir(folder.c_str(), 0700) != 0) throw FileOperationError(Code::fileWriteUnknown, folder, errno);
    auto identity = directoryIdentity(folder);
    auto owner = currentProcessIdentity();
    if (!identity || !owner) throw FileOperationError(Code::fileWriteUnknown, folder, EIO);
    try {
        std::string encoded = nlohmann::json(WorkOwnership{id, identity->device, identity->inode, *owner}).dump();
        writeNewFile(folder / std::string(ownershipFileName), encoded);
    } catch (...) {
        // A folder without a record would stay for good: nothing could prove it ours later.
        try {
            // An error from this removal is swallowed, so that the caller gets the one that led
            // here.
            removeItem(folder, *identity);
        } catch (...) {
        }
        throw;
    }
    return folder;
}

void removeWorkDirectory(const fs::path& folder) noexcept {
    // A folder left here stays until a later start sweeps it: say why.
    auto left = [&](std::string_view why) noexcept {
        try {
            Logger("app").notice("AAF-Import: Arbeitsordner bleibt (" + std::string(why) + "): " +
                                 logPrivate(folder.string()));
        } catch (...) {
        }
    };
    try {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as present and goes on
        // to the checks below.
        if (!fs::exists(fs::symlink_status(folder, ec))) return;  // already gone
        const fs::path standard = standardizedPath(folder);
        const fs::path root =
            standardizedPath(resolvedPath(TarvelloAuditIsolation::temporaryDirectory() / std::string(rootFolderName)));
        // Only direct children of the root pass: root/X does, root/X/Y and the root itself do not.
        if (standard.parent_path() != root) return left("outside the work root");
        auto reading = readWorkOwnership(standard);
        if (!reading) return left("no readable ownership record");
        const auto own = currentProcessIdentity();
        if (!own || *own != reading->record.processIdentity) return left("another process's");
        // The folder is looked at once more right before the removal, since another may have taken
        // its name after the record was read.
        if (directoryIdentity(standard) != reading->folder) return left("replaced");
        // A tool still writing into the folder can defeat this attempt after the
        // record went: the record comes back, so that the next attempt, once the
        // tool is gone, still finds the folder provably ours.
        try {
            removeItem(standard, reading->folder);
        } catch (...) {
            // Written back only into the same folder, and only if the record is gone. The rethrow
            // then gets the reason logged.
            if (directoryIdentity(standard) == reading->folder && !fs::exists(standard / std::string(ownershipFileName)))
                writeNewFile(standard / std::string(ownershipFileName), nlohmann::json(reading->record).dump());
            throw;
        }
    } catch (const std::exception& error) {
        left(error.what());
    } catch (...) {
        left("unknown error");
    }
}

std::optional<OwnershipReading> readWorkOwnership(const fs::path& folder) {
    try {
        fs::path standard = standardizedPath(folder);
        std::string name = standard.filename().string();
        if (!isUUIDString(name)) return std::nullopt;
        // Equality with the resolved path means that no part of the path is a link.
        if (resolvedPath(standard) != standard) return std::nullopt;
        auto identity = directoryIdentity(standard);
        if (!identity) return std::nullopt;
        auto bytes = readSmallRecord(standard, ownershipFileName, 4096);
        if (!bytes) return std::nullopt;
        WorkOwnership record = nlohmann::json::parse(*bytes).get<WorkOwnership>();
        // A record copied into another folder does not count, because that folder has its own
        // inode.
        if (record.id != uppercaseUUIDText(name) || FileIdentity{record.device, record.inode} != *identity) return std::nullopt;
        return OwnershipReading{std::move(record), *identity};
    } catch (...) {
        return std::nullopt;
    }
}

// An empty list means that nothing had to be locked; no list at all means that something is in use
// or could not be settled. The locks travel in the vector, so the caller has to keep it for as
// long as it needs them.
std::optional<std::vector<FileLock>> lockProtocolFolders(const fs::path& folder) {
    std::vector<FileLock> locks;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        if (!it->path().filename().string().starts_with(protocolFolderPrefix)) continue;
        fs::path request = it->path() / "request.json";
        // Write access: an exclusive open-file-description lock needs it.
        UniqueFd fd(::open(request.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            // A protocol folder without a request has nothing to lock. After any other failure it
            // is unknown whether a tool is at work, so the answer is none.
            if (errno == ENOENT) continue;
            return std::nullopt;
        }
        try {
            auto lock = FileLock::tryLock(std::move(fd), FileLock::Kind::exclusive);
            if (!lock) return std::nullopt;
            locks.push_back(std::move(*lock));
        } catch (...) {
            return std::nullopt;
        }
    }
    // A listing error turns the iterator into the end iterator and so ends the loop; this check
    // keeps a partial list from passing as a complete one.
    if (ec) return std::nullopt;
    return locks;
}

long sweepWorkDirectories(const fs::path& root, const RecoveryProtection& recovery) {
    long removed = 0;
    try {
        fs::path standard = resolvedPath(root);
        if (!directoryIdentity(standard)) return 0;
        // Paths are collected before the first removal, so that deleting does not disturb a
        // listing in progress. A listing error gives up the whole sweep.
        std::vector<fs::path> entries;
        std::error_code ec;
        for (fs::directory_iterator it(standard, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        if (ec) return 0;
        for (const fs::path& folder : entries) {
            try {
                if (!isUUIDString(folder.filename().string())) continue;
                auto reading = readWorkOwnership(folder);
                if (!reading) continue;
                if (!isProcessIdentityGone(reading->record.processIdentity)) continue;
                if (recovery.isProtected(folder)) continue;
                // Taken last and kept in scope through the removal, so that a reader tool cannot
                // get the lock in between.
                auto locks = lockProtocolFolders(folder);
                if (!locks) continue;
                // Only the folder whose record was read is emptied, whatever is renamed into its place.
                if (removeItem(folder, reading->folder)) ++removed;
            } catch (...) {
            }
        }
    } catch (...) {
        return removed;
    }
    if (removed > 0)
        Logger("app").info("AAF-Import: " + std::to_string(removed) + " verwaiste Arbeitsordner entfernt.");
    return removed;
}

}  // namespace tarvello::AAFImportEngine
