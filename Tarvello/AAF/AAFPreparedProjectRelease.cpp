/*
 * Works out which processes still hold a prepared project, and adopts, releases and deletes
 * project folders accordingly. The holders are the creator named in "ownership.json" and one
 * process per custodian file; processCustody judges a single holder and projectCustody combines
 * them. Release renames a folder out of the way, discard then deletes it in the background, and
 * sweep clears folders whose holders are all gone. The methods takeCustody, release and sweep
 * obtain a directory lease before they judge custody, and that order must stay, or the verdict
 * could be outdated when it is acted on.
 */
#include <cerrno>
#include <charconv>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/ItemOps.h"
#include "Platform/System/BackgroundThreads.h"
#include "Tarvello/AAF/AAFPreparedProject.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

using Custody = AAFPreparedProjectStore::Custody;
using CustodyFailure = AAFPreparedProjectStore::Failure;

// The whole text must be one number: "12x" stops early and an out-of-range value reports an error,
// so both fail. A leading minus sign is accepted.
bool isDecimal(std::string_view text, std::int64_t& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Signal 0 delivers nothing and only probes. Only ESRCH proves absence; EPERM, for one, means that
// the process exists but belongs to someone else.
bool noSuchProcess(std::int32_t process) { return ::kill(process, 0) != 0 && errno == ESRCH; }

// "ownership.json" opened without following a link and locked without waiting.
UniqueFd lockedOwnershipFile(int directory, bool exclusive) {
    // Opening relative to the leased descriptor stays in that folder even if its path is renamed
    // meanwhile. O_NONBLOCK keeps the open from hanging should the name be a FIFO.
    UniqueFd fd(::openat(directory, "ownership.json", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) throw CustodyFailure(CustodyFailure::Case::ownershipChanged);
    int rc;
    do {
        rc = ::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw CustodyFailure(CustodyFailure::Case::projectInUse);
    return fd;
}

AAFPreparedProjectMarker decodedMarker(const fs::path& directory) {
    return decodeAAFPreparedProjectMarker(
        nlohmann::json::parse(AAFPreparedProjectStore::readRecordFile(directory / "ownership.json")));
}

}  // namespace

// Absent is returned only on evidence that the holder is gone; doubtful cases count as foreign,
// which blocks release and sweep.
Custody AAFPreparedProjectStore::processCustody(std::int32_t process, const std::optional<std::string>& identity) {
    // Must come before any probe, because kill treats zero and negative numbers as process groups.
    if (process <= 0) return Custody::foreign;
    const bool self = process == static_cast<std::int32_t>(::getpid());
    if (!identity || identity->empty()) {
        if (self) return Custody::current;
        return noSuchProcess(process) ? Custody::absent : Custody::foreign;
    }
    std::vector<std::string_view> pieces;
    std::string_view rest = *identity;
    // Splits at the dots and keeps empty pieces. For process 4242, "4242.1700000000.25" yields
    // three numbers and is accepted, while "4242.1700000000." ends in an empty piece, which
    // isDecimal refuses.
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
        pieces.push_back(rest.substr(0, dot));
    pieces.push_back(rest);
    std::int64_t pid = 0, seconds = 0, micros = 0;
    if (pieces.size() != 3 || !isDecimal(pieces[0], pid) || pid != process || !isDecimal(pieces[1], seconds) ||
        !isDecimal(pieces[2], micros))
        return Custody::foreign;
    if (const auto live = processIdentity(process)) {
        // The number is in use but by a different process than the recorded one, so the recorded
        // holder has ended and its number was reused.
        if (*live != *identity) return Custody::absent;
        return self ? Custody::current : Custody::foreign;
    }
    return noSuchProcess(process) ? Custody::absent : Custody::foreign;
}

// One foreign holder outweighs the rest, and current outweighs absent: an ended creator plus a
// custodian record of this process gives current. An unreadable custodian file throws, so a
// damaged record is never counted as absent.
Custody AAFPreparedProjectStore::projectCustody(const fs::path& directory, const Marker& marker) {
    std::vector<Custody> holders{processCustody(marker.creatingProcess, marker.processIdentity)};
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (!entry.path().filename().string().starts_with("custodian-")) continue;
        const Custodian custodian = decodeAAFPreparedProjectCustodian(nlohmann::json::parse(readRecordFile(entry.path())));
        if (custodian.project != marker.project || custodian.nonce != marker.nonce || custodian.device != marker.device ||
            custodian.inode != marker.inode)
            throw Failure(Failure::Case::ownershipChanged);
        holders.push_back(processCustody(custodian.process, custodian.processIdentity));
    }
    if (std::find(holders.begin(), holders.end(), Custody::foreign) != holders.end()) return Custody::foreign;
    if (std::find(holders.begin(), holders.end(), Custody::current) != holders.end()) return Custody::current;
    return Custody::absent;
}

std::unique_ptr<AAFPreparedProjectDirectoryLease> AAFPreparedProjectStore::takeCustody(
    const AAFPreparedProjectReference& reference) const {
    auto lease = leaseDirectory(reference);
    // The exclusive lock spans the custody check and the write of the new record. Without it two
    // processes could both find the project absent and both adopt it.
    UniqueFd ownership = lockedOwnershipFile(lease->descriptor(), true);
    const Marker marker = decodedMarker(reference.directory);
    switch (projectCustody(reference.directory, marker)) {
        // This process already holds the project, so no second custodian file is written.
        case Custody::current: return lease;
        case Custody::foreign: throw Failure(Failure::Case::projectInUse);
        case Custody::absent: break;
    }
    const std::int32_t self = static_cast<std::int32_t>(::getpid());
    const Custodian custodian{marker.project, marker.nonce, marker.device, marker.inode, self, currentProcessIdentity()};
    writeNewFile(encodeAAFPreparedProjectCustodian(custodian).dump(),
                 reference.directory / ("custodian-" + makeUUIDString() + ".json"));
    // Syncing the folder makes the new file's directory entry durable; otherwise a crash could
    // lose the claim after the caller was told it holds.
    if (::fsync(lease->descriptor()) != 0) throw Failure(Failure::Case::ownershipChanged);
    return lease;
}

bool AAFPreparedProjectStore::isInUse(const AAFPreparedProjectReference& reference) const noexcept {
    try {
        auto lease = leaseDirectory(reference);
        // A shared lock lets several checks run together. An adoption in progress holds the
        // exclusive one, so the attempt fails with projectInUse, which is answered below as in
        // use.
        UniqueFd ownership = lockedOwnershipFile(lease->descriptor(), false);
        return projectCustody(reference.directory, decodedMarker(reference.directory)) != Custody::absent;
    } catch (const Failure& failure) {
        return failure.failureCase() == Failure::Case::projectInUse;
    } catch (...) {
        // Any other failure also answers false, so false does not prove that the project is
        // intact.
        return false;
    }
}

std::optional<fs::path> AAFPreparedProjectStore::release(const AAFPreparedProjectReference& reference) const noexcept {
    try {
        if (!isOwned(reference)) return std::nullopt;
        auto lease = openDirectoryLease(reference.directory, reference.directoryDevice, reference.directoryInode, true);
        // Only a foreign holder stops the release. Current passes, which is how a process lets go
        // of its own project.
        if (projectCustody(reference.directory, decodedMarker(reference.directory)) == Custody::foreign)
            return std::nullopt;
        // The new name stays in the root and starts with the project's id, a form that sweep
        // recognises, so a deletion cut short can be finished by a later sweep.
        const fs::path released = root_ / (uppercaseUUIDText(reference.id) + ".released-" + makeUUIDString());
        moveWithoutReplacing(reference.directory, released);
        return released;
    } catch (...) {
        return std::nullopt;
    }
}

void AAFPreparedProjectStore::removeReleased(const fs::path& released, const AAFPreparedProjectReference& reference) noexcept {
    try {
        // Renaming keeps device and inode, so the folder must still match the reference. If
        // another one has taken the name, nothing is deleted.
        const FileIdentity identity = directoryIdentity(released);
        if (identity != FileIdentity{reference.directoryDevice, reference.directoryInode}) return;
        removeItem(released, identity);
    } catch (...) {
    }
}

bool AAFPreparedProjectStore::discard(const AAFPreparedProjectReference& reference) const noexcept {
    const auto released = release(reference);
    // A failed release still counts as success when the folder no longer exists, so discarding
    // twice gives true both times. Other lstat errors give false.
    if (!released) {
        struct stat st {};
        return ::lstat(reference.directory.c_str(), &st) != 0 && errno == ENOENT;
    }
    // Counted, so that the process's end waits for it.
    BackgroundThreads::start([released = *released, reference] { removeReleased(released, reference); });
    // True means that the folder has left its place, not that its contents are already deleted.
    return true;
}

void AAFPreparedProjectStore::sweep(const std::optional<std::set<fs::path>>& keep) const noexcept {
    // No set at all means that the references are unknown, so nothing may be deleted. An empty set
    // is different: it keeps nothing.
    if (!keep) return;
    try {
        std::set<fs::path> keptManifests;
        std::set<std::string> keptIDs;
        for (const fs::path& url : *keep) {
            keptManifests.insert(standardizedPath(url));
            if (url.filename() != "project.json") continue;
            const std::string folder = url.parent_path().filename().string();
            // The id is kept beside the manifest path, so that a ".pending" or ".released-" folder
            // of a kept project is spared too, although its path differs.
            if (isUUIDString(folder)) keptIDs.insert(uppercaseUUIDText(folder));
        }
        // Collected first, because removing entries during a directory iteration leaves it
        // unspecified whether the iterator sees the change.
        std::vector<fs::path> entries;
        for (const fs::directory_entry& entry : fs::directory_iterator(root_)) entries.push_back(entry.path());
        for (const fs::path& entry : entries) {
            // Caught per entry, so a folder with a missing or damaged marker is left alone and the
            // rest are still swept.
            try {
                const std::string name = entry.filename().string();
                if (name.starts_with(".")) continue;
                if (keptManifests.contains(standardizedPath(entry / "project.json"))) continue;
                const Marker marker = decodedMarker(entry);
                if (keptIDs.contains(marker.project)) continue;
                const auto identity = tarvello::directoryIdentity(entry);
                // The marker must describe the very folder it lies in. A copied project has
                // another inode and is therefore skipped.
                if (!identity || *identity != FileIdentity{marker.device, marker.inode} || marker.creatingProcess <= 0)
                    continue;
                if (name != marker.project && name != marker.project + ".pending" &&
                    !name.starts_with(marker.project + ".released-"))
                    continue;
                auto lease = openDirectoryLease(entry, marker.device, marker.inode, true);
                if (projectCustody(entry, marker) != Custody::absent) continue;
                removeItem(entry, *identity);
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

// The root argument decides which store is asked; this object's own root plays no part. The same
// holds for pruneUnreferenced, isValidReference and the two-argument release.
bool AAFPreparedProjectStore::isProjectInUse(const AAFPreparedProjectReference& reference, const fs::path& root) const {
    return AAFPreparedProjectStore(root).isInUse(reference);
}

Custody AAFPreparedProjectStore::custodyState(const fs::path& directory, const Marker& marker, const fs::path&) const {
    return projectCustody(directory, marker);
}

void AAFPreparedProjectStore::pruneUnreferenced(const std::optional<std::set<fs::path>>& keep, const fs::path& root) const {
    AAFPreparedProjectStore(root).sweep(keep);
}

bool AAFPreparedProjectStore::isValidReference(const AAFPreparedProjectReference& reference, const fs::path& root) const {
    return AAFPreparedProjectStore(root).isOwned(reference);
}

// Unlike the one-argument release, which only renames the folder, this goes through discard and so
// also deletes it.
bool AAFPreparedProjectStore::release(const AAFPreparedProjectReference& reference, const fs::path& root) const {
    return AAFPreparedProjectStore(root).discard(reference);
}

}  // namespace tarvello
