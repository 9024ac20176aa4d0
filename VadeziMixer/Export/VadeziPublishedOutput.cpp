/*
 * Moves a finished folder to its final path and keeps a process-wide, mutex-guarded map from the
 * path to the identity and birth time of what was put there. publish enters the item right after
 * the rename, adopt enters one that other code moved, and commit drops the entry. removeIfOwned
 * deletes only while the item on disk still matches its entry; publish calls it itself when a step
 * after the rename fails.
 */
#include "VadeziMixer/Export/VadeziPublishedOutput.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/ItemOps.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"

namespace tarvello::VadeziPublishedOutput {

namespace fs = std::filesystem;
using Code = FileOperationError::Code;

namespace {

// The identity, and the birth time where the file system keeps one: inode
// numbers come back at once after a delete, so a folder made at the same path
// later can carry the old identity.
struct PublishedRecord {
    Identity identity;
    std::optional<std::pair<std::int64_t, std::uint32_t>> birth;
};

struct PublishedRegistry {
    std::mutex lock;
    std::map<std::string, PublishedRecord> records;
};

// Takes the birth time only from a snapshot with the expected identity, so an item swapped in
// meanwhile gives nothing rather than a foreign time.
std::optional<std::pair<std::int64_t, std::uint32_t>> birthOf(const fs::path& url, const Identity& expected) {
    const auto snapshot = fileSnapshot(url);
    if (!snapshot || snapshot->identity != expected || !snapshot->birthSeconds) return std::nullopt;
    return std::pair{*snapshot->birthSeconds, snapshot->birthNanoseconds.value_or(0)};
}

std::optional<PublishedRecord> recordOf(const fs::path& url);

PublishedRegistry& publishedRegistry() {
    static PublishedRegistry registry;
    return registry;
}

// Works on the text alone: "/a/./b" and "/a/b" share a key, while a link and its target have two.
std::string registryKey(const fs::path& url) { return url.lexically_normal().string(); }

// lstat, so a dangling link counts as an item too.
bool itemExists(const fs::path& url) {
    struct ::stat status {};
    return ::lstat(url.c_str(), &status) == 0;
}

void forget(const fs::path& url) {
    auto& registry = publishedRegistry();
    std::lock_guard guard(registry.lock);
    registry.records.erase(registryKey(url));
}

}  // namespace

CleanupFailure::CleanupFailure(std::exception_ptr original, std::exception_ptr cleanup, fs::path url)
    : LocalizedError("vadezi.error.cleanup"), original_(std::move(original)), cleanup_(std::move(cleanup)),
      url_(std::move(url)) {}

std::string CleanupFailure::errorDescription() const {
    std::string text;
    try {
        if (original_) std::rethrow_exception(original_);
    } catch (const LocalizedError& error) {
        text = error.localizedDescription();
    } catch (...) {
    }
    // An original that is not a LocalizedError, or has no text, gets the general sentence; the
    // clean-up line follows in either case.
    if (text.empty()) text = VadeziLocalization::text("error.operationFailed");
    return text + "\n" + VadeziLocalization::text("vadezi.error.cleanup");
}

// A cancellation can arrive as either of two types, so both are asked for.
bool CleanupFailure::originalWasCancellation() const {
    try {
        if (original_) std::rethrow_exception(original_);
    } catch (const VadeziUpmixError& error) {
        return error.isCancellation();
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

Identity identity(const fs::path& url) { return FileIdentity::ofItem(url); }

void exclusiveRename(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // Kept at once, before another call can overwrite errno.
    const int error = errno;
    Code code = Code::fileWriteUnknown;
    if (error == EPERM || error == EACCES) code = Code::fileWriteNoPermission;
    else if (error == ENOENT) code = Code::fileNoSuchFile;
    else if (error == EEXIST || error == ENOTEMPTY) code = Code::fileWriteFileExists;
    throw FileOperationError(code, to, error);
}

fs::path publish(const fs::path& workURL, const fs::path& finalURL, const std::function<bool()>& isCancelled,
                 const std::function<void()>& afterMove, const std::function<void(const fs::path&)>& validate,
                 const Remover& removeItem) {
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    if (cancelled()) throw VadeziUpmixError::cancelled();
    // Gives an early answer before the work folder is touched; the exclusive rename below is what
    // settles a race for the path.
    if (itemExists(finalURL)) throw FileOperationError(Code::fileWriteFileExists, finalURL);
    if (cancelled()) throw VadeziUpmixError::cancelled();
    // Read before the move, because a rename keeps the inode: read afterwards, it could belong to
    // something else put at the final path.
    const Identity moved = identity(workURL);
    const auto birth = birthOf(workURL, moved);
    if (cancelled()) throw VadeziUpmixError::cancelled();
    exclusiveRename(workURL, finalURL);
    {
        auto& registry = publishedRegistry();
        std::lock_guard guard(registry.lock);
        registry.records[registryKey(finalURL)] = {moved, birth};
    }
    std::exception_ptr failure;
    try {
        if (afterMove) afterMove();
        if (cancelled()) throw VadeziUpmixError::cancelled();
        if (validate) validate(finalURL);
        if (cancelled()) throw VadeziUpmixError::cancelled();
        return finalURL;
    } catch (...) {
        // Kept so that the removal runs outside this handler and its own failure can be told apart
        // from the first one.
        failure = std::current_exception();
    }
    try {
        // A false result, when the item is no longer ours, still leads to the original error being
        // passed on.
        removeIfOwned(finalURL, removeItem);
    } catch (...) {
        throw CleanupFailure(failure, std::current_exception(), finalURL);
    }
    std::rethrow_exception(failure);
}

bool removeIfOwned(const fs::path& url, const Remover& removeItem) {
    const std::optional<PublishedRecord> recorded = recordOf(url);
    if (!recorded) return false;
    // The birth time counts only if one was recorded; without it the identity decides alone.
    if (!itemExists(url) || identity(url) != recorded->identity ||
        (recorded->birth && birthOf(url, recorded->identity) != recorded->birth)) {
        forget(url);
        return false;
    }
    if (removeItem) removeItem(url);
    else tarvello::removeItem(url, recorded->identity);
    // Reached only when the removal did not throw, so a failed removal keeps its record and can be
    // tried again.
    forget(url);
    return true;
}

void commit(const fs::path& url) { forget(url); }

void adopt(const fs::path& url) { adopt(url, identity(url)); }

void adopt(const fs::path& url, const Identity& found) {
    const auto birth = birthOf(url, found);
    auto& registry = publishedRegistry();
    std::lock_guard guard(registry.lock);
    // An existing record wins here, while publish overwrites it.
    registry.records.try_emplace(registryKey(url), PublishedRecord{found, birth});
}

namespace {
std::optional<PublishedRecord> recordOf(const fs::path& url) {
    auto& registry = publishedRegistry();
    std::lock_guard guard(registry.lock);
    const auto it = registry.records.find(registryKey(url));
    if (it == registry.records.end()) return std::nullopt;
    return it->second;
}
}  // namespace

std::optional<Identity> recordedIdentity(const fs::path& url) {
    const auto record = recordOf(url);
    if (!record) return std::nullopt;
    return record->identity;
}

}  // namespace tarvello::VadeziPublishedOutput
