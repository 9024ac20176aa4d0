#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Platform/Errors/LocalizedError.h"
#include "Platform/Files/FileIdentity.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/AAFPreparedProjectReference.h"

namespace tarvello {

struct AAFPreparedProject;
struct AAFPreparedProjectCustodian;
struct AAFPreparedRenderPlan;
struct AAFImportDiagnostics;
struct AAFMediaVersion;
class AAFPreparedProjectPending;

// An open, locked prepared-project folder; the lock and the folder close with it.
class AAFPreparedProjectDirectoryLease {
public:
    AAFPreparedProjectDirectoryLease(std::filesystem::path directory, UniqueFd descriptor)
        : directory_(std::move(directory)), descriptor_(std::move(descriptor)) {}
    const std::filesystem::path& directory() const { return directory_; }
    int descriptor() const { return descriptor_.get(); }

private:
    std::filesystem::path directory_;
    UniqueFd descriptor_;
};

// The store of prepared AAF projects: one folder per project directly in the
// root, addressed only by a reference that carries the folder's identity and a
// nonce; every access checks them again, and a lease (a flock on the folder)
// holds a project against release and sweeping. All state is on disk.
class AAFPreparedProjectStore {
public:
    using Marker = AAFPreparedProjectMarker;
    using Custodian = AAFPreparedProjectCustodian;
    using Lease = AAFPreparedProjectDirectoryLease;
    using IsCancelled = std::function<bool()>;
    enum class Custody { current, absent, foreign };

    class Failure : public LocalizedError {
    public:
        enum class Case { invalidManifest, ownershipChanged, missingAudibleVersion, changedMedia, projectInUse };
        explicit Failure(Case failureCase);
        Case failureCase() const { return case_; }
        std::string_view rawValue() const;

    private:
        Case case_;
    };

    static constexpr std::uint64_t maximumMarkerBytes = 4096;

    // Without a root, the default one.
    explicit AAFPreparedProjectStore(std::optional<std::filesystem::path> root = std::nullopt);
    virtual ~AAFPreparedProjectStore() = default;

    // The store the application uses.
    static std::shared_ptr<const AAFPreparedProjectStore> shared();
    // "PreparedAAFProjects" in the application-support folder.
    static std::filesystem::path defaultRoot();
    const std::filesystem::path& root() const { return root_; }

    // ---- Creating, leasing and loading
    // A new project from an import. Throws Failure, AAFMediaVersion::Failure,
    // CancellationError, FileOperationError or std::system_error; on failure no
    // pending folder of its own is left.
    std::shared_ptr<AAFPreparedProjectPending> create(const AAFPreparedRenderPlan& plan,
                                                      const AAFImportDiagnostics& diagnostics,
                                                      const std::map<std::filesystem::path, AAFMediaVersion>& versions,
                                                      const std::filesystem::path& embeddedMediaFolder,
                                                      const IsCancelled& isCancelled = {}) const;
    // A shared lease after every ownership check. Throws Failure.
    std::unique_ptr<Lease> leaseDirectory(const AAFPreparedProjectReference& reference) const;
    // The manifest, checked by digest, decoded (older manifests requalified in
    // memory) and validated. Throws Failure, decoding errors, CancellationError.
    AAFPreparedProject loadProject(const AAFPreparedProjectReference& reference,
                                   const IsCancelled& isCancelled = {}) const;
    bool isOwned(const AAFPreparedProjectReference& reference) const noexcept;

    // ---- Lower-level checks
    // Opens the folder (no symbolic link) and locks it without waiting:
    // ownershipChanged when it cannot be opened or the path now names another
    // folder, projectInUse when it is not the expected folder or the lock is refused.
    virtual std::unique_ptr<Lease> openDirectoryLease(const std::filesystem::path& directory, std::uint64_t device,
                                                      std::uint64_t inode, bool exclusive) const;
    // A regular file of 1 to 4,096 bytes, read without following a link; ownershipChanged otherwise.
    static std::string readRecordFile(const std::filesystem::path& url);
    // A folder's identity without following a link; ownershipChanged otherwise.
    static FileIdentity directoryIdentity(const std::filesystem::path& url);
    // Created exclusively (0600, no link followed) and synced; AAFMediaVersion::Failure
    // writeFailed when it cannot be created.
    static void writeNewFile(std::string_view bytes, const std::filesystem::path& url);
    // The marker of a project folder; nothing when unreadable.
    static std::optional<Marker> readMarker(const std::filesystem::path& directory);

    // ---- Custody and removal
    static Custody processCustody(std::int32_t process, const std::optional<std::string>& identity);
    // The creator's and every custodian's custody combined. Throws Failure
    // ownershipChanged for a custodian that does not match, and reading errors.
    static Custody projectCustody(const std::filesystem::path& directory, const Marker& marker);
    // Makes this process a holder (writing a custodian file when every holder
    // is gone) and returns a shared lease. Throws Failure and decoding errors.
    std::unique_ptr<Lease> takeCustody(const AAFPreparedProjectReference& reference) const;
    bool isInUse(const AAFPreparedProjectReference& reference) const noexcept;
    // Moves a project nobody else holds aside; its new location, or nothing.
    std::optional<std::filesystem::path> release(const AAFPreparedProjectReference& reference) const noexcept;
    // Releases and removes the project in the background; true when it is gone
    // or on its way out.
    bool discard(const AAFPreparedProjectReference& reference) const noexcept;
    // Removes a released folder that is still the reference's.
    static void removeReleased(const std::filesystem::path& released, const AAFPreparedProjectReference& reference) noexcept;
    // With a keep set, removes the marked folders whose holders are gone and
    // that no kept "project.json" names; without one, nothing.
    void sweep(const std::optional<std::set<std::filesystem::path>>& keep) const noexcept;

    // ---- The same for a store of another root (job recovery passes the reference's own folder)
    virtual bool isProjectInUse(const AAFPreparedProjectReference& reference, const std::filesystem::path& root) const;
    virtual Custody custodyState(const std::filesystem::path& directory, const Marker& marker,
                                 const std::filesystem::path& root) const;
    virtual void pruneUnreferenced(const std::optional<std::set<std::filesystem::path>>& keep,
                                   const std::filesystem::path& root) const;
    virtual bool isValidReference(const AAFPreparedProjectReference& reference, const std::filesystem::path& root) const;
    // discard() in `root`.
    bool release(const AAFPreparedProjectReference& reference, const std::filesystem::path& root) const;

private:
    std::filesystem::path root_;
};

// A project created and not yet handed over: it discards its project when it
// ends unadopted.
class AAFPreparedProjectPending {
public:
    AAFPreparedProjectPending(AAFPreparedProjectReference reference, AAFPreparedProjectStore store)
        : reference_(std::move(reference)), store_(std::move(store)) {}
    ~AAFPreparedProjectPending();
    AAFPreparedProjectPending(const AAFPreparedProjectPending&) = delete;
    AAFPreparedProjectPending& operator=(const AAFPreparedProjectPending&) = delete;

    const AAFPreparedProjectReference& reference() const { return reference_; }
    const AAFPreparedProjectStore& store() const { return store_; }
    // From now on the caller discards the project when done with it.
    AAFPreparedProjectReference adopt();
    bool transferred() const;

private:
    AAFPreparedProjectReference reference_;
    AAFPreparedProjectStore store_;
    mutable std::mutex lock_;
    bool transferred_ = false;
};

}  // namespace tarvello
