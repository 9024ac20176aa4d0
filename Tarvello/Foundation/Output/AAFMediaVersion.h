#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>
#include <sys/stat.h>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello::AAFMediaVersion {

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
};

void to_json(nlohmann::json& json, const FileState& state);
void from_json(const nlohmann::json& json, FileState& state);

}  // namespace tarvello::AAFMediaVersion
