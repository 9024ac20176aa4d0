#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "Platform/Files/FileIdentity.h"

namespace tarvello {

// A path-only descriptor (O_PATH) of a regular file: it follows the file
// through renames and moves within its file system and never reads it, so a
// FIFO or device put in its place is never opened. Closed when destroyed.
class HeldFile {
public:
    // The regular file at `path` (links followed); none for anything else.
    static std::optional<HeldFile> open(const std::filesystem::path& path);
    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

    const FileIdentity& identity() const { return identity_; }
    // Where the file is now, when it is still linked and a regular file of its
    // own identity is at that path.
    std::optional<std::filesystem::path> location() const;

private:
    HeldFile(int fd, FileIdentity identity) : fd_(fd), identity_(identity) {}
    int fd_ = -1;
    FileIdentity identity_;
};

// Descriptors of listed files by key, up to a cap; past it a file is found by
// its path and identity only. Safe to use from several threads.
class HeldFiles {
public:
    static constexpr std::size_t defaultCapacity = 256;
    // Descriptors the program keeps for its own besides the held files (its
    // libraries, sockets, the display's connection, the event loops' pipes).
    static constexpr std::size_t ownDescriptors = 128;
    // `defaultCapacity`, and no more than half of what the open-file limit
    // leaves past the program's own: a drop of more files than the limit
    // takes, held up to a fixed cap, left the program no descriptor for a
    // pipe (GLib aborts then).
    static std::size_t capacityWithinLimit();
    explicit HeldFiles(std::size_t capacity = capacityWithinLimit()) : capacity_(capacity) {}

    // Keeps the file under `key`; false (and the descriptor closed) when the
    // key is held already or the cap is reached.
    bool keep(const std::filesystem::path& key, HeldFile file);
    void release(const std::filesystem::path& key);
    // Releases every key for which `keepKey` says no.
    void releaseUnless(const std::function<bool(const std::filesystem::path&)>& keepKey);
    // The descriptor of `from` is held under `to` from now on (replacing one there).
    void move(const std::filesystem::path& from, const std::filesystem::path& to);
    bool holds(const std::filesystem::path& key) const;
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    // Counts the changes of the held keys: equal counts, equal keys.
    std::uint64_t changes() const;

    // Where the file of `key` is now, only when it has `identity`.
    std::optional<std::filesystem::path> locate(const std::filesystem::path& key, const FileIdentity& identity) const;

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, HeldFile> files_;
    std::size_t capacity_;
    std::uint64_t changes_ = 0;
};

// A regular file is at `path` (links followed). Never opens it.
bool regularFileExists(const std::filesystem::path& path);

// The identity of the regular file at `path` (links followed); none for anything else.
std::optional<FileIdentity> regularFileIdentity(const std::filesystem::path& path);

}  // namespace tarvello
