/*
 * Keeps prepared audition inputs, together with their folders on disk, and source waveforms, so
 * that a later request with the same key can reuse them. An input has one holder at a time:
 * storeInput hands its folder to the cache, and takeInput removes the entry and hands the folder
 * to the caller. Waveforms are copied out and stay. Inputs leave by age, count, total bytes or
 * changed sources, waveforms by count or changed sources. Callers pass in the time, which decides
 * both idle expiry and the least recently used order.
 */
#include "Tarvello/Inserts/PostInsertsPlayerCache.h"

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

#include "Platform/Errors/Cancellation.h"

namespace tarvello {

namespace {

// Deletion is best effort: an error is swallowed, so cleanup never stops an eviction or the
// destructor. An input without a directory owns nothing on disk.
void removeInputFolder(const PostInsertsPlayerAuditionInput& input) {
    if (!input.directory) return;
    std::error_code ignored;
    std::filesystem::remove_all(*input.directory, ignored);
}

// Gives end() for an empty table, so callers must erase only from a table that holds something. On
// equal times the first in key order wins.
template <class Table>
typename Table::iterator leastRecentlyUsed(Table& table) {
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
    return oldest;
}

}  // namespace

// Identifies the file's state without reading its content: a changed size, modification time or
// inode makes a different identity. Throws when the file cannot be examined.
PostInsertsPlayerSourceIdentity PostInsertsPlayerSourceIdentity::of(const std::filesystem::path& url,
                                                                    std::stop_token stop) {
    throwIfCancelled(stop);
    struct stat info {};
    if (::stat(url.c_str(), &info) != 0)
        throw std::filesystem::filesystem_error("stat", url, std::error_code(errno, std::generic_category()));
    PostInsertsPlayerSourceIdentity identity;
    // Normalised as text only, so "a/../b.wav" becomes "b.wav" while symbolic links stay
    // unresolved. Paths compared with it must be in the same form.
    identity.url = url.lexically_normal();
    identity.size = std::uint64_t(info.st_size);
    // Nanoseconds in one integer: 2 s and 5 ns give 2000000005.
    identity.modified = std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    identity.fileNumber = std::uint64_t(info.st_ino);
    return identity;
}

// Parked folders belong to the cache: none outlives it.
PostInsertsPlayerCache::~PostInsertsPlayerCache() { removeAll(); }

std::vector<PostInsertsPlayerSourceIdentity> PostInsertsPlayerCache::sourceIdentities(
    const std::vector<std::filesystem::path>& urls, std::stop_token stop) {
    std::vector<PostInsertsPlayerSourceIdentity> identities;
    for (const auto& url : urls) identities.push_back(PostInsertsPlayerSourceIdentity::of(url, stop));
    return identities;
}

// Counts regular files directly in the folder, not in subfolders. A file whose size cannot be read
// is left out, but a folder that cannot be opened throws.
std::uint64_t PostInsertsPlayerCache::directoryBytes(const PostInsertsPlayerAuditionInput& input) {
    if (!input.directory) return 0;
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(*input.directory)) {
        std::error_code error;
        const auto size = entry.is_regular_file() ? entry.file_size(error) : 0;
        if (!error) total += size;
    }
    return total;
}

std::uint64_t PostInsertsPlayerCache::totalInputBytes() const {
    std::uint64_t total = 0;
    for (const auto& [key, entry] : inputs_) total += entry.bytes;
    return total;
}

void PostInsertsPlayerCache::drop(std::map<PostInsertsPlayerAuditionKey, InputEntry>::iterator entry) {
    // Moved out first, because erasing the entry destroys the input that names the folder.
    const auto input = std::move(entry->second.input);
    inputs_.erase(entry);
    removeInputFolder(input);
}

void PostInsertsPlayerCache::evictIdleInputs(Clock::time_point now) {
    for (auto it = inputs_.begin(); it != inputs_.end();) {
        // Taken before the drop, which invalidates only the erased iterator.
        auto next = std::next(it);
        if (now - it->second.used >= idleLifetime) {
            drop(it);
            ++metrics.evictions;
        }
        it = next;
    }
}

std::optional<PostInsertsPlayerAuditionInput> PostInsertsPlayerCache::takeInput(const PostInsertsPlayerAuditionKey& key,
                                                                                Clock::time_point now) {
    evictIdleInputs(now);
    const auto found = inputs_.find(key);
    if (found == inputs_.end()) return std::nullopt;
    auto input = std::move(found->second.input);
    inputs_.erase(found);
    std::error_code error;
    // The folder may have lost its main file while parked; such an entry counts as an eviction and
    // a miss, not as a hit.
    if (!std::filesystem::exists(input.mainURL, error)) {
        removeInputFolder(input);
        ++metrics.evictions;
        return std::nullopt;
    }
    ++metrics.inputHits;
    return input;
}

void PostInsertsPlayerCache::storeInput(PostInsertsPlayerAuditionInput input, std::uint64_t bytes,
                                        const PostInsertsPlayerAuditionKey& key, Clock::time_point now) {
    // The older input under this key goes with its folder, even when the new one then proves too
    // large to keep.
    if (const auto existing = inputs_.find(key); existing != inputs_.end()) drop(existing);
    if (bytes > maximumBytes) {
        removeInputFolder(input);
        return;
    }
    inputs_[key] = InputEntry{std::move(input), bytes, now};
    // The new entry alone fits the byte limit, so the byte condition is met at the latest when it
    // is the only one left.
    while (int(inputs_.size()) > maximumInputs || totalInputBytes() > maximumBytes) {
        drop(leastRecentlyUsed(inputs_));
        ++metrics.evictions;
    }
}

std::optional<PostInsertsPlayerSourceWaveform> PostInsertsPlayerCache::waveform(
    const std::vector<PostInsertsPlayerSourceIdentity>& key, Clock::time_point now) {
    const auto found = waveforms_.find(key);
    if (found == waveforms_.end()) return std::nullopt;
    found->second.used = now;
    ++metrics.waveformHits;
    return found->second.waveform;
}

void PostInsertsPlayerCache::storeWaveform(PostInsertsPlayerSourceWaveform waveform,
                                           const std::vector<PostInsertsPlayerSourceIdentity>& key,
                                           Clock::time_point now) {
    waveforms_[key] = WaveEntry{std::move(waveform), now};
    while (waveforms_.size() > maximumWaveforms) waveforms_.erase(leastRecentlyUsed(waveforms_));
}

void PostInsertsPlayerCache::invalidate(const std::set<std::filesystem::path>& keeping,
                                        const std::vector<PostInsertsPlayerSourceIdentity>& current,
                                        Clock::time_point now) {
    std::map<std::filesystem::path, PostInsertsPlayerSourceIdentity> table;
    for (const auto& identity : current) table.insert_or_assign(identity.url, identity);
    const auto isCurrent = [&](const PostInsertsPlayerSourceIdentity& identity) {
        // A source outside `keeping` is stale; one inside it but without an entry in `current`
        // gets the benefit of the doubt.
        if (!keeping.count(identity.url)) return false;
        const auto found = table.find(identity.url);
        return found == table.end() || found->second == identity;
    };
    const auto allCurrent = [&](const std::vector<PostInsertsPlayerSourceIdentity>& sources) {
        // One stale source is enough to discard an entry built from several.
        return std::all_of(sources.begin(), sources.end(), isCurrent);
    };
    for (auto it = waveforms_.begin(); it != waveforms_.end();)
        it = allCurrent(it->first) ? std::next(it) : waveforms_.erase(it);
    for (auto it = inputs_.begin(); it != inputs_.end();) {
        auto next = std::next(it);
        if (!allCurrent(it->first.sources)) {
            drop(it);
            ++metrics.evictions;
        }
        it = next;
    }
    evictIdleInputs(now);
}

void PostInsertsPlayerCache::removeAll() {
    for (const auto& [key, entry] : inputs_) removeInputFolder(entry.input);
    inputs_.clear();
    waveforms_.clear();
}

}  // namespace tarvello

namespace tarvello {

// In key order, without evicting: an entry last used 40 s ago gives idleLifetime less 40 s, and an
// overdue one gives zero or a negative number until the next eviction pass.
std::vector<double> PostInsertsPlayerCache::idleSecondsLeft(Clock::time_point now) const {
    std::vector<double> left;
    for (const auto& [key, entry] : inputs_)
        left.push_back(std::chrono::duration<double>(entry.used + idleLifetime - now).count());
    return left;
}

}  // namespace tarvello
