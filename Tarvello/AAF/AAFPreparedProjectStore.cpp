#include "Tarvello/AAF/AAFPreparedProjectStore.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

const char* failureKey(AAFPreparedProjectStore::Failure::Case failureCase) {
    using Case = AAFPreparedProjectStore::Failure::Case;
    switch (failureCase) {
        case Case::invalidManifest: return "aaf.preparedProject.error.invalidManifest";
        case Case::ownershipChanged: return "aaf.preparedProject.error.ownershipChanged";
        case Case::missingAudibleVersion: return "aaf.preparedProject.error.missingAudibleVersion";
        case Case::changedMedia: return "aaf.preparedProject.error.changedMedia";
        case Case::projectInUse: return "aaf.preparedProject.error.projectInUse";
    }
    return "aaf.preparedProject.error.invalidManifest";
}

}  // namespace

AAFPreparedProjectStore::Failure::Failure(Case failureCase) : LocalizedError(failureKey(failureCase)), case_(failureCase) {}

std::shared_ptr<const AAFPreparedProjectStore> AAFPreparedProjectStore::shared() {
    static const auto store = std::make_shared<const AAFPreparedProjectStore>();
    return store;
}

bool AAFPreparedProjectStore::isProjectInUse(const AAFPreparedProjectReference&, const fs::path&) const { return true; }

AAFPreparedProjectStore::Custody AAFPreparedProjectStore::custodyState(const fs::path&, const Marker&,
                                                                       const fs::path&) const {
    return Custody::foreign;
}

void AAFPreparedProjectStore::pruneUnreferenced(const std::optional<std::set<fs::path>>&, const fs::path&) const {}

std::optional<AAFPreparedProjectStore::Marker> AAFPreparedProjectStore::readMarker(const fs::path& directory) {
    auto bytes = readSmallRecord(directory, "ownership.json", maximumMarkerBytes);
    if (!bytes) return std::nullopt;
    try {
        return decodeAAFPreparedProjectMarker(nlohmann::json::parse(*bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool AAFPreparedProjectStore::isValidReference(const AAFPreparedProjectReference& reference, const fs::path& root) const {
    const fs::path directory = standardizedPath(reference.directory);
    if (directory.parent_path() != standardizedPath(root) || directory.filename() != reference.id) return false;
    if (fileIdentity(directory) != FileIdentity{reference.directoryDevice, reference.directoryInode}) return false;
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    auto marker = readMarker(directory);
    return marker && marker->project == reference.id && marker->nonce == reference.ownershipNonce &&
           marker->device == reference.directoryDevice && marker->inode == reference.directoryInode;
}

std::unique_ptr<AAFPreparedProjectDirectoryLease> AAFPreparedProjectStore::openDirectoryLease(
    const fs::path& directory, std::uint64_t device, std::uint64_t inode, bool exclusive) const {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "prepared project folder");
    if (fileIdentity(fd.get()) != FileIdentity{device, inode}) throw Failure(Failure::Case::ownershipChanged);
    int rc;
    do {
        rc = ::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) throw Failure(Failure::Case::projectInUse);
        throw std::system_error(errno, std::generic_category(), "prepared project folder lock");
    }
    return std::make_unique<AAFPreparedProjectDirectoryLease>(directory, std::move(fd));
}

}  // namespace tarvello
