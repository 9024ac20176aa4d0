/*
 * Builds prepared-project folders and later reopens them through a reference whose path, device,
 * inode, nonce and manifest digest must still agree with the disk. create() fills a private
 * ".pending" folder with a marker, media copies and project.json, then renames it, so it never
 * shows a half-written project under the final name. The folder's identity is taken before
 * anything is written and survives the rename, so the marker, the reference and the error cleanup
 * can all rely on it. loadProject() runs the other way: lease, digest, decode, validate.
 * AAFPreparedProjectPending ties a new folder to an object that discards it unless adopt() was
 * called first.
 */
#include "Tarvello/AAF/AAFPreparedProjectStore.h"

#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/Bookmark.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/AAF/AAFPreparedProject.h"
#include "Tarvello/AAF/Import/AAFLegacyCleanupRequalification.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

using StoreFailure = AAFPreparedProjectStore::Failure;

[[noreturn]] void storeFails(StoreFailure::Case failureCase) { throw StoreFailure(failureCase); }

const char* failureKey(StoreFailure::Case failureCase) {
    using Case = StoreFailure::Case;
    switch (failureCase) {
        case Case::invalidManifest: return "aaf.preparedProject.error.invalidManifest";
        case Case::ownershipChanged: return "aaf.preparedProject.error.ownershipChanged";
        case Case::missingAudibleVersion: return "aaf.preparedProject.error.missingAudibleVersion";
        case Case::changedMedia: return "aaf.preparedProject.error.changedMedia";
        case Case::projectInUse: return "aaf.preparedProject.error.projectInUse";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new case is left out.
    return "aaf.preparedProject.error.invalidManifest";
}

// Reduces a file's extension to a short known list for naming its copy: "Take.WAV" gives "wav",
// while "Take.mp3" and a name without extension both give "audio".
std::string copyExtension(const fs::path& file) {
    std::string extension = file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    extension = ascii::lowercased(extension);
    static const std::unordered_set<std::string> kept{"wav", "wave", "aif", "aiff", "aifc"};
    return kept.contains(extension) ? extension : "audio";
}

// An empty std::function throws when called, so a caller that passed no callback counts as not
// cancelled.
bool checkCancelled(const AAFPreparedProjectStore::IsCancelled& isCancelled) { return isCancelled && isCancelled(); }

}  // namespace

AAFPreparedProjectStore::Failure::Failure(Case failureCase) : LocalizedError(failureKey(failureCase)), case_(failureCase) {}

std::string_view AAFPreparedProjectStore::Failure::rawValue() const {
    switch (case_) {
        case Case::invalidManifest: return "invalidManifest";
        case Case::ownershipChanged: return "ownershipChanged";
        case Case::missingAudibleVersion: return "missingAudibleVersion";
        case Case::changedMedia: return "changedMedia";
        case Case::projectInUse: return "projectInUse";
    }
    return "invalidManifest";
}

AAFPreparedProjectStore::AAFPreparedProjectStore(std::optional<fs::path> root)
    : root_(root ? std::move(*root) : defaultRoot()) {}

std::shared_ptr<const AAFPreparedProjectStore> AAFPreparedProjectStore::shared() {
    // The language runs this initialisation once, even when several threads arrive together.
    static const auto store = std::make_shared<const AAFPreparedProjectStore>();
    return store;
}

fs::path AAFPreparedProjectStore::defaultRoot() {
    return TarvelloTestEnvironment::applicationSupportDirectory() / "PreparedAAFProjects";
}

std::string AAFPreparedProjectStore::readRecordFile(const fs::path& url) {
    // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO without a writer; the
    // S_ISREG test below then rejects it.
    UniqueFd fd(::open(url.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) storeFails(Failure::Case::ownershipChanged);
    struct stat st {};
    // The open descriptor is examined, not the path, so the file that passes these tests is the
    // one that is read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > maximumMarkerBytes)
        storeFails(Failure::Case::ownershipChanged);
    // The limit is one byte above the largest accepted size, and the size comparison then rejects
    // a file that grew or shrank after fstat.
    auto bytes = readAll(fd.get(), maximumMarkerBytes + 1);
    if (!bytes || static_cast<off_t>(bytes->size()) != st.st_size) storeFails(Failure::Case::ownershipChanged);
    return *bytes;
}

FileIdentity AAFPreparedProjectStore::directoryIdentity(const fs::path& url) {
    // The qualified call is needed: inside the class the plain name would find this member and
    // recurse.
    auto identity = tarvello::directoryIdentity(url);
    if (!identity) storeFails(Failure::Case::ownershipChanged);
    return *identity;
}

void AAFPreparedProjectStore::writeNewFile(std::string_view bytes, const fs::path& url) {
    UniqueFd fd(::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::writeFailed);
    writeAll(fd.get(), bytes);
    syncFile(fd.get());
    // close() can still report a delayed write error, so its result counts. release() gives up the
    // descriptor first, which keeps the UniqueFd destructor from closing it a second time.
    if (::close(fd.release()) != 0) throw std::system_error(errno, std::generic_category(), url.string());
}

// A missing file, bad JSON and a marker that does not decode all end as nullopt, so a caller
// cannot tell them apart.
std::optional<AAFPreparedProjectStore::Marker> AAFPreparedProjectStore::readMarker(const fs::path& directory) {
    try {
        return decodeAAFPreparedProjectMarker(nlohmann::json::parse(readRecordFile(directory / "ownership.json")));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::unique_ptr<AAFPreparedProjectDirectoryLease> AAFPreparedProjectStore::openDirectoryLease(
    const fs::path& directory, std::uint64_t device, std::uint64_t inode, bool exclusive) const {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) storeFails(Failure::Case::ownershipChanged);
    auto lease = std::make_unique<AAFPreparedProjectDirectoryLease>(directory, std::move(fd));
    // Tests the folder that was really opened. A different folder under this name is reported as
    // projectInUse, before any lock is tried. Each throw from here on destroys the lease, which
    // closes the descriptor and drops its lock.
    if (fileIdentity(lease->descriptor()) != FileIdentity{device, inode}) storeFails(Failure::Case::projectInUse);
    int rc;
    do {
        // Shared locks coexist with each other, while an exclusive one is refused as long as any
        // other open descriptor holds a lock. LOCK_NB turns that refusal into an immediate error;
        // only an interrupting signal leads to another try.
        rc = ::flock(lease->descriptor(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) storeFails(Failure::Case::projectInUse);
    // The path must still lead to the folder that is locked.
    if (tarvello::directoryIdentity(directory) != FileIdentity{device, inode}) storeFails(Failure::Case::ownershipChanged);
    return lease;
}

namespace {

// The folder must sit directly in the root under its own id: with root /r, /r/ID passes, whereas
// /r/x/ID or a name that differs from the id fails. This keeps a reference from steering the store
// to a folder elsewhere.
bool referenceNamesItsFolder(const AAFPreparedProjectReference& reference, const fs::path& root) {
    const fs::path directory = standardizedPath(reference.directory);
    return !reference.id.empty() && directory.parent_path() == standardizedPath(root) &&
           directory.filename() == uppercaseUUIDText(reference.id);
}

}  // namespace

// Three things must agree: the path's form, the folder's present identity with the reference, and
// the marker with both. Whatever goes wrong on the way, including a missing folder, means false.
bool AAFPreparedProjectStore::isOwned(const AAFPreparedProjectReference& reference) const noexcept {
    try {
        if (!referenceNamesItsFolder(reference, root_)) return false;
        const FileIdentity identity = directoryIdentity(reference.directory);
        if (identity != FileIdentity{reference.directoryDevice, reference.directoryInode}) return false;
        const Marker marker =
            decodeAAFPreparedProjectMarker(nlohmann::json::parse(readRecordFile(reference.directory / "ownership.json")));
        // Device and inode alone are not enough, since a file system may give a deleted folder's
        // inode number to a new one; the nonce tells the two apart.
        return marker.project == reference.id && marker.nonce == reference.ownershipNonce &&
               marker.device == identity.device && marker.inode == identity.inode;
    } catch (...) {
        return false;
    }
}

std::unique_ptr<AAFPreparedProjectDirectoryLease> AAFPreparedProjectStore::leaseDirectory(
    const AAFPreparedProjectReference& reference) const {
    if (!referenceNamesItsFolder(reference, root_)) storeFails(Failure::Case::ownershipChanged);
    auto lease = openDirectoryLease(reference.directory, reference.directoryDevice, reference.directoryInode, false);
    // Ownership is checked after the lock is taken, so the marker is read while the lease already
    // holds the folder.
    if (!isOwned(reference)) storeFails(Failure::Case::ownershipChanged);
    return lease;
}

AAFPreparedProject AAFPreparedProjectStore::loadProject(const AAFPreparedProjectReference& reference,
                                                        const IsCancelled& isCancelled) const {
    if (checkCancelled(isCancelled)) throw CancellationError();
    // The lease lives until this function returns and is not handed out. A caller that goes on to
    // use the project's media files needs a lease of its own.
    auto lease = leaseDirectory(reference);
    auto bytes = readFile(reference.directory / "project.json", std::size_t(1) << 30);
    if (!bytes) throw std::system_error(EIO, std::generic_category(), (reference.directory / "project.json").string());
    // The digest covers the raw bytes and is compared before parsing, so even a change in white
    // space makes the manifest invalid.
    if (aafManifestDigest(*bytes) != reference.manifestSHA256) storeFails(Failure::Case::invalidManifest);
    AAFPreparedProject project;
    try {
        project = decodeAAFPreparedProject(nlohmann::json::parse(*bytes));
    } catch (const std::exception&) {
        // The first decoding error is kept, because it is the one to report when the
        // requalification has nothing to offer either. A requalified manifest is decoded from
        // memory and has no digest of its own in the reference.
        auto first = std::current_exception();
        auto requalified = AAFLegacyCleanupRequalification::requalifiedManifest(*bytes, reference, isCancelled);
        if (!requalified) std::rethrow_exception(first);
        project = decodeAAFPreparedProject(nlohmann::json::parse(*requalified));
    }
    try {
        // Only the store's own Failure is turned into invalidManifest; other exceptions pass
        // through unchanged.
        project.validate();
    } catch (const Failure&) {
        storeFails(Failure::Case::invalidManifest);
    }
    if (project.id != reference.id) storeFails(Failure::Case::invalidManifest);
    if (checkCancelled(isCancelled)) throw CancellationError();
    return project;
}

std::shared_ptr<AAFPreparedProjectPending> AAFPreparedProjectStore::create(
    const AAFPreparedRenderPlan& plan, const AAFImportDiagnostics& diagnostics,
    const std::map<fs::path, AAFMediaVersion>& versions, const fs::path& embeddedMediaFolder,
    const IsCancelled& isCancelled) const {
    std::error_code ec;
    fs::create_directories(root_.parent_path(), ec);
    ensurePrivateDirectory(root_);
    const std::string id = makeUUIDString();
    const std::string nonce = makeUUIDString();
    const fs::path pending = root_ / (id + ".pending");
    // Exclusive creation and the identity check stay outside the try block: the cleanup below
    // needs the identity, and nothing has been written yet.
    createDirectoryExclusive(pending, 0700);
    const FileIdentity identity = directoryIdentity(pending);

    try {
        const std::int32_t self = static_cast<std::int32_t>(::getpid());
        const Marker marker{id, nonce, identity.device, identity.inode, self, currentProcessIdentity()};
        // The marker goes in before the media copying, so the folder names its creating process
        // while it is still being filled.
        writeNewFile(encodeAAFPreparedProjectMarker(marker).dump(), pending / "ownership.json");
        createDirectoryExclusive(pending / "media", 0700);

        std::unordered_set<std::string> referenced;
        std::unordered_set<std::string> audible;
        std::unordered_set<std::string> prepared;
        for (const auto& event : plan.events) prepared.insert(event.eventID);
        // An essence is referenced when an event of positive length uses it, and audible when one
        // of its events is also in the render plan. Audible essences must succeed below or the
        // whole creation fails; the others may be recorded as unavailable.
        for (const AAFClipEvent& event : plan.timeline.events) {
            if (event.duration > AAFRational::zero) referenced.insert(event.essenceID);
            if (prepared.contains(event.id)) audible.insert(event.essenceID);
        }

        const fs::path embeddedFolder = resolvedPath(embeddedMediaFolder);
        // Copies made so far, keyed by the serialised media version, so embedded essences with an
        // equal version share one file.
        std::unordered_map<std::string, std::pair<std::string, AAFMediaVersion>> copies;
        auto versionKey = [](const AAFMediaVersion& version) { return nlohmann::json(version).dump(); };
        std::vector<AAFPreparedProject::Media> media;
        // Each pass adds exactly one media entry or throws, so the entries follow the order of the
        // essences.
        for (std::size_t n = 0; n < plan.timeline.essences.size(); ++n) {
            if (checkCancelled(isCancelled)) throw CancellationError();
            const AAFSourceEssence& essence = plan.timeline.essences[n];
            const std::string& e = essence.id;
            const bool isAudible = audible.contains(e);
            auto unavailable = [&](const char* reason) { media.push_back({e, std::nullopt, std::nullopt, std::nullopt, reason}); };
            const AAFMediaVersion* version = nullptr;
            if (referenced.contains(e) && essence.fileURL)
                if (const auto found = versions.find(*essence.fileURL); found != versions.end()) version = &found->second;
            if (!version) {
                if (isAudible) storeFails(Failure::Case::missingAudibleVersion);
                unavailable(referenced.contains(e) ? "source-unavailable" : "unused-essence");
                continue;
            }
            const fs::path& file = *essence.fileURL;
            // Embedded essences come from the reader's folder: a link there is refused, never followed.
            struct stat st {};
            // lstat sees the link itself. It is used for embedded essences only; for external ones
            // the stat below follows a link to its target.
            const bool isLink = essence.embedded && ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            bool unchanged = false;
            if (!isLink && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                try {
                    // A Failure while building the file state leaves unchanged false, so it is
                    // treated like a changed file.
                    unchanged = AAFMediaVersion::FileState(st) == version->fileState;
                } catch (const AAFMediaVersion::Failure&) {
                }
            }
            if (isLink) storeFails(Failure::Case::ownershipChanged);
            if (!unchanged) {
                if (isAudible) storeFails(Failure::Case::changedMedia);
                unavailable("source-changed");
                continue;
            }
            // External media stay where they are: the manifest records path, bookmark and version,
            // and no bytes are copied.
            if (!essence.embedded) {
                AAFPreparedProject::ExternalSource source{file.string(), Bookmark::make(file, true)};
                media.push_back({e, std::nullopt, std::move(source), *version, std::nullopt});
                continue;
            }
            // The file must lie directly in the embedded folder, with links in both folder paths
            // resolved before the comparison.
            if (resolvedPath(standardizedPath(file).parent_path()) != embeddedFolder)
                storeFails(Failure::Case::ownershipChanged);
            const std::string key = versionKey(*version);
            if (const auto copied = copies.find(key); copied != copies.end()) {
                media.push_back({e, copied->second.first, std::nullopt, copied->second.second, std::nullopt});
                continue;
            }
            // The essence index makes the name unique within the folder: the third essence,
            // "Take.AIF", becomes "essence-2.aif".
            const std::string name = "essence-" + std::to_string(n) + "." + copyExtension(file);
            try {
                AAFMediaVersion copy = version->recapture(file, pending / "media" / name, isCancelled);
                copies.emplace(key, std::make_pair(name, copy));
                media.push_back({e, name, std::nullopt, std::move(copy), std::nullopt});
            } catch (const AAFMediaVersion::Failure& failure) {
                using Case = AAFMediaVersion::FailureCase;
                const Case c = failure.failureCase();
                // For an inaudible essence only a changed, unavailable or non-regular source is
                // tolerated. Other failures, such as writeFailed, concern the new folder and end
                // the creation.
                if (isAudible || (c != Case::changed && c != Case::unavailable && c != Case::notRegularFile)) throw;
                unavailable(c == Case::changed ? "source-changed" : "source-unavailable");
            }
        }

        AAFPreparedProject project;
        project.id = id;
        project.preparation = plan.relocatingEssences({});
        project.diagnostics = diagnostics;
        project.media = std::move(media);
        project.validate();
        // The same string is written and later digested, so the reference matches what
        // loadProject() reads back.
        const std::string bytes = encodeAAFPreparedProject(project).dump();
        writeNewFile(bytes, pending / "project.json");
        // The last point where cancelling takes effect; after the move the project stands under
        // its final name.
        if (checkCancelled(isCancelled)) throw CancellationError();
        const fs::path final = root_ / id;
        moveWithoutReplacing(pending, final);
        // Syncing the parent folder makes the rename itself durable, which syncing the files
        // inside does not do.
        syncDirectory(root_);

        AAFPreparedProjectReference reference;
        reference.id = id;
        reference.directory = final;
        reference.ownershipNonce = nonce;
        reference.directoryDevice = identity.device;
        reference.directoryInode = identity.inode;
        reference.manifestSHA256 = aafManifestDigest(bytes);
        // Without a composition name the source's file name serves, less its extension: "Show.aaf"
        // gives "Show".
        reference.displayName = plan.timeline.compositionName ? *plan.timeline.compositionName : fs::path(plan.timeline.sourceAAF).stem().string();
        return std::make_shared<AAFPreparedProjectPending>(std::move(reference), *this);
    } catch (...) {
        // Only a pending folder that is still ours goes.
        if (tarvello::directoryIdentity(pending) == identity) {
            // An error during removal is swallowed so that the original exception is the one
            // rethrown.
            try {
                removeItem(pending, identity);
            } catch (...) {
            }
        }
        throw;
    }
}

AAFPreparedProjectPending::~AAFPreparedProjectPending() {
    bool adopted;
    {
        std::lock_guard guard(lock_);
        adopted = transferred_;
    }
    // The lock is released before this call, so it is not held during the file work. discard() is
    // noexcept, which a destructor needs.
    if (!adopted) store_.discard(reference_);
}

// Cannot be undone: nothing sets the flag back. A second call merely returns the reference again.
AAFPreparedProjectReference AAFPreparedProjectPending::adopt() {
    std::lock_guard guard(lock_);
    transferred_ = true;
    return reference_;
}

bool AAFPreparedProjectPending::transferred() const {
    std::lock_guard guard(lock_);
    return transferred_;
}

}  // namespace tarvello
