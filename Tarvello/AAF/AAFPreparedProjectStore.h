#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "Platform/Errors/LocalizedError.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/AAFPreparedProjectReference.h"

namespace tarvello {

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

// What job recovery needs of the store of prepared AAF projects. Until that
// store is built, the checks that could delete or offer something answer the
// safe way: every project is in use and held by someone else, and nothing is
// pruned. Opening a lease and checking a reference are real.
class AAFPreparedProjectStore {
public:
    using Marker = AAFPreparedProjectMarker;
    enum class Custody { current, absent, foreign };

    class Failure : public LocalizedError {
    public:
        enum class Case { invalidManifest, ownershipChanged, missingAudibleVersion, changedMedia, projectInUse };
        explicit Failure(Case failureCase);
        Case failureCase() const { return case_; }

    private:
        Case case_;
    };

    static constexpr std::uint64_t maximumMarkerBytes = 4096;

    virtual ~AAFPreparedProjectStore() = default;

    // The store the application uses.
    static std::shared_ptr<const AAFPreparedProjectStore> shared();

    // True when another holder has the project (its lock is refused or its custody is not absent).
    virtual bool isProjectInUse(const AAFPreparedProjectReference& reference, const std::filesystem::path& root) const;
    // The combined custody of the marker's process and every custodian file; throws
    // when a custodian file does not match the marker.
    virtual Custody custodyState(const std::filesystem::path& directory, const Marker& marker,
                                 const std::filesystem::path& root) const;
    // With a keep set, removes the project folders under `root` that no kept
    // "project.json" names and nobody holds; without one, nothing.
    virtual void pruneUnreferenced(const std::optional<std::set<std::filesystem::path>>& keep,
                                   const std::filesystem::path& root) const;

    // The folder lies directly in `root`, is named by the id, still has the
    // recorded identity, and its marker matches id, nonce, device and inode.
    virtual bool isValidReference(const AAFPreparedProjectReference& reference, const std::filesystem::path& root) const;
    // Opens the folder (no symbolic link) and locks it without waiting: throws
    // Failure ownershipChanged when its identity differs, projectInUse when the
    // lock is refused, std::system_error when it cannot be opened.
    virtual std::unique_ptr<AAFPreparedProjectDirectoryLease> openDirectoryLease(const std::filesystem::path& directory,
                                                                                 std::uint64_t device,
                                                                                 std::uint64_t inode,
                                                                                 bool exclusive) const;
    // The marker of a project folder (a regular file of 1 to 4,096 bytes); nothing when unreadable.
    static std::optional<Marker> readMarker(const std::filesystem::path& directory);

    // ---- Release of a project the workspace no longer needs
    // "PreparedAAFProjects" in the application-support folder.
    static std::filesystem::path defaultRoot();
    // Claims the project (directly in `root`, named by its id, exclusively locked
    // without waiting, same identity and marker), moves it aside within `root` and
    // removes it on a background thread. True when claimed, or when the folder is
    // gone already; false when it is there but cannot be claimed now.
    bool release(const AAFPreparedProjectReference& reference, const std::filesystem::path& root) const;
};

}  // namespace tarvello
