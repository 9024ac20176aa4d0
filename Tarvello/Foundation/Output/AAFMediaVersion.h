#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>
#include <sys/stat.h>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// One media file pinned down: where it lives (its file state), what it holds
// (the SHA-256 of every byte) and, for integer-PCM WAV files, what its samples
// are (the SHA-256 of the "data" payload with its offset and length). Captured
// once, stored with the records that later read the file, and checked before
// the file is read or copied again.
struct AAFMediaVersion {
    enum class FailureCase { unavailable, notRegularFile, changed, invalidDigest, destinationExists, writeFailed };

    class Failure : public LocalizedError {
    public:
        explicit Failure(FailureCase failureCase);
        FailureCase failureCase() const { return case_; }

    private:
        FailureCase case_;
    };

    // What tells one version of a file from another: where it is, its size and its times.
    struct FileState {
        std::int64_t device = 0;  // st_dev, kept whole (64-bit on this platform)
        std::uint64_t inode = 0;
        std::int64_t bytes = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0;
        std::int64_t changedNanoseconds = 0;

        FileState() = default;
        // Only a regular file of non-negative size; otherwise throws notRegularFile.
        explicit FileState(const struct stat& status);

        friend bool operator==(const FileState&, const FileState&) = default;
        friend void to_json(nlohmann::json& json, const FileState& state);
        friend void from_json(const nlohmann::json& json, FileState& state);
    };

    // Reading the source stops when this says so (checked before the first
    // block, after every block and after the last).
    using CancellationCheck = std::function<bool()>;

    FileState fileState;  // for a copy: the copy's state
    std::string sha256;   // 64 lowercase hexadecimal characters
    // All three present or all absent.
    std::optional<std::string> audioSHA256;
    std::optional<std::int64_t> audioOffset;  // the byte after the "data" chunk header
    std::optional<std::int64_t> audioBytes;   // the "data" chunk's declared size

    // One pass over the file in 1 MiB blocks feeds both digests and, with a
    // destination, an exclusive copy (O_EXCL|O_NOFOLLOW, 0600). Proves at the end
    // that the file did not change while it was read and that its path still
    // names it; a copy must be complete and still be the file that was created.
    // An expected version must match by file state before anything is read and
    // by digests after. Throws Failure, CancellationError, or std::system_error
    // for a failed read, write or close; a partial copy is removed, and a file
    // that was at the destination before is never touched.
    static AAFMediaVersion capture(const std::filesystem::path& source,
                                   const std::optional<std::filesystem::path>& copyingTo = std::nullopt);
    static AAFMediaVersion capture(const std::filesystem::path& source, const std::optional<AAFMediaVersion>& expected,
                                   const std::optional<std::filesystem::path>& copyingTo,
                                   const CancellationCheck& isCancelled);
    static AAFMediaVersion capture(const std::filesystem::path& source,
                                   const std::optional<std::filesystem::path>& copyingTo,
                                   const std::stop_token& cancellation);

    // Copies `source` to `destination`, verified against this recorded version;
    // returns the version of the copy. invalidDigest when the recorded digest is
    // not 64 lowercase hexadecimal characters (nothing is opened then).
    AAFMediaVersion recapture(const std::filesystem::path& source, const std::filesystem::path& destination,
                              const CancellationCheck& isCancelled = {}) const;

    // A version proven to describe the file at `path` now: this one while the
    // file state is unchanged, a fresh capture with equal digests when only the
    // status-change time moved; `changed` for anything else.
    AAFMediaVersion verify(const std::filesystem::path& path, const CancellationCheck& isCancelled = {}) const;

    // The offset and length of the "data" payload of an integer-PCM RIFF/WAVE
    // file of `size` bytes, read from `descriptor`; none for any other file.
    // Throws std::system_error only when reading fails.
    static std::optional<std::pair<std::int64_t, std::int64_t>> audioPayloadRange(int descriptor, std::int64_t size);

    friend bool operator==(const AAFMediaVersion&, const AAFMediaVersion&) = default;
};

// {"fileState", "sha256", "audioSHA256", "audioOffset", "audioBytes"}; absent
// audio fields are left out. Reading requires the first two and does not
// check the digests' form.
void to_json(nlohmann::json& json, const AAFMediaVersion& version);
void from_json(const nlohmann::json& json, AAFMediaVersion& version);

}  // namespace tarvello

template <>
struct std::hash<tarvello::AAFMediaVersion::FileState> {
    std::size_t operator()(const tarvello::AAFMediaVersion::FileState& s) const noexcept {
        std::size_t seed = 0;
        for (std::uint64_t part : {static_cast<std::uint64_t>(s.device), s.inode, static_cast<std::uint64_t>(s.bytes),
                                   static_cast<std::uint64_t>(s.modifiedSeconds),
                                   static_cast<std::uint64_t>(s.modifiedNanoseconds),
                                   static_cast<std::uint64_t>(s.changedSeconds),
                                   static_cast<std::uint64_t>(s.changedNanoseconds)})
            seed ^= std::hash<std::uint64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};

template <>
struct std::hash<tarvello::AAFMediaVersion> {
    std::size_t operator()(const tarvello::AAFMediaVersion& v) const noexcept {
        std::size_t seed = std::hash<tarvello::AAFMediaVersion::FileState>{}(v.fileState);
        const auto mix = [&seed](std::size_t part) { seed ^= part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
        mix(std::hash<std::string>{}(v.sha256));
        mix(v.audioSHA256 ? std::hash<std::string>{}(*v.audioSHA256) + 1 : 0);
        mix(v.audioOffset ? std::hash<std::int64_t>{}(*v.audioOffset) + 1 : 0);
        mix(v.audioBytes ? std::hash<std::int64_t>{}(*v.audioBytes) + 1 : 0);
        return seed;
    }
};
