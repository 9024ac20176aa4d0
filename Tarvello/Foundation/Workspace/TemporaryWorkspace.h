#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

// The temporary root of the process and what decides whether a path belongs to
// the application's temporary namespace.
namespace TarvelloTemporaryWorkspace {

inline constexpr std::string_view environmentKey = "TARVELLO_TEMP_WORKSPACE_ROOT";
inline constexpr std::array<std::string_view, 3> featureFolders = {"TarvelloAudioList", "TarvelloAAF",
                                                                   "TarvelloDudarEzedu"};
inline constexpr std::array<std::string_view, 9> temporaryItemPrefixes = {
    "ZizurOrerBed-",   "StackSum-",          "StackSumStream-",   "Inserts-",          "TarvelloRewrap_",
    "tarvello-multimono-", "tarvello-downmix-", "tarvello-werkzeug-", "TarvelloDNxCombined_"};

// The temporary base as given and with its links resolved.
struct Namespace {
    std::filesystem::path rawBase;
    std::filesystem::path canonicalBase;
};

// The variable's value at first use; none when it is not set.
const std::optional<std::string>& inheritedPath();
// The process's own workspace: adopted from the inherited root, else made in the
// temporary base, once. Null when that failed; it is not retried.
const OwnedTemporaryWorkspace::Ptr& owner();
// Made once. Throws std::runtime_error when there is no temporary base at all.
const Namespace& temporaryNamespace();

// The owner's folder, else the temporary base. Throws std::runtime_error when
// not even a private temporary base can be had.
std::filesystem::path directory();
// Hands the owner's folder to a child tool's environment.
void addInheritedOwner(Environment& environment);

// The owned workspace that holds `path`, expressed under the canonical base.
std::optional<std::filesystem::path> namespaceRoot(const std::filesystem::path& path,
                                                   const std::filesystem::path& rawBase,
                                                   const std::filesystem::path& canonicalBase);
std::optional<std::filesystem::path> rootContaining(const std::filesystem::path& path);
// rootContaining of the path as given, else with its links resolved.
std::optional<std::filesystem::path> rootForReading(const std::filesystem::path& path);

// Whether `path` is a temporary item of the application below `base` (both as given).
bool isNamespaceItem(const std::filesystem::path& path, const std::filesystem::path& base);
bool contains(const std::filesystem::path& path);
bool containsLexically(const std::filesystem::path& path);

// Summed sizes of the files plus a tenth; unreadable sizes count 0; saturates.
std::int64_t intermediateNeed(const std::vector<std::filesystem::path>& files);
// Free bytes of the volume for an unprivileged user; none when unknown.
std::optional<std::int64_t> availableCapacity(const std::filesystem::path& path);
// Throws InsufficientSpace when the volume of directory() has less than `bytes` free.
void requireCapacity(std::int64_t bytes);

class InsufficientSpace : public LocalizedError {
public:
    InsufficientSpace(std::int64_t needed, std::int64_t available);
    std::int64_t needed() const { return needed_; }
    std::int64_t available() const { return available_; }
    std::string localizedDescription() const override;
    std::string errorDescription() const { return localizedDescription(); }
    friend bool operator==(const InsufficientSpace& a, const InsufficientSpace& b) {
        return a.needed_ == b.needed_ && a.available_ == b.available_;
    }

private:
    std::int64_t needed_;
    std::int64_t available_;
};

// A byte count as files show it ("1.5 MB"), in the given language.
std::string formatFileByteCount(std::int64_t bytes, std::string_view language);

}  // namespace TarvelloTemporaryWorkspace
}  // namespace tarvello

namespace tarvello::TarvelloTemporaryWorkspace {
// A tool's start: without the inherited variable true; with it, whether the
// named workspace was taken into custody (a shared lease held for the process).
bool retainInheritedOwner();
}  // namespace tarvello::TarvelloTemporaryWorkspace
