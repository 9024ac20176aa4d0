#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tarvello/Jobs/Recovery/JobRecoveryDescriptor.h"
#include "Tarvello/Jobs/Recovery/SecurityScopedAccess.h"

namespace tarvello {

// The files of a recovered media job found again, with the scopes that keep
// them open. Dropping it before a job took `scopes` ends them.
struct ResolvedMediaRecovery {
    std::optional<std::filesystem::path> video;
    std::optional<std::filesystem::path> audio;
    std::vector<std::filesystem::path> tracks;
    std::shared_ptr<RecoveryScopeOwner> scopes;

    // Picture, audio and tracks, each once.
    std::set<std::filesystem::path> inputURLs() const;
};

// A stored source that neither its bookmark nor its path leads to. Never shown
// as it is: the requeue turns it into a result that names the file.
class MediaRecoveryResolutionFailure : public std::runtime_error {
public:
    enum class Case { missing };
    explicit MediaRecoveryResolutionFailure(std::string name)
        : std::runtime_error("missing source: " + name), name_(std::move(name)) {}
    Case failureCase() const { return Case::missing; }
    // The file name of the stored path, extension included.
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

using RecoverySourceResolver = std::function<std::optional<ResolvedJobRecoverySource>(const JobRecoverySource&)>;

// Bookmark first, then the stored path.
RecoverySourceResolver storedSourceResolver();

// Resolves picture, audio and tracks in that order. Throws CancellationError
// when `isCancelled` answers true before or after any source (or at the end),
// MediaRecoveryResolutionFailure at the first source not found; on either, every
// scope started so far is stopped before the error leaves. Any thread.
ResolvedMediaRecovery resolveMediaRecovery(const JobRecoveryDescriptor& descriptor, const std::function<bool()>& isCancelled,
                                           const RecoverySourceResolver& resolve);

// The file name of a stored path as a path string names it (trailing slashes ignored).
std::string lastPathComponent(const std::string& path);

}  // namespace tarvello
