#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// A failed file operation, with the meaning the platform's file error codes give
// it, and the path concerned where there is one.
class FileOperationError : public LocalizedError {
public:
    enum class Code {
        fileNoSuchFile,
        fileReadUnknown,
        fileReadNoPermission,
        fileReadCorruptFile,
        fileWriteUnknown,
        fileWriteNoPermission,
        fileWriteInvalidFileName,
        fileWriteFileExists,
        fileWriteOutOfSpace,
        fileWriteVolumeReadOnly,
    };

    explicit FileOperationError(Code code, std::filesystem::path path = {}, std::optional<int> posixError = {});

    Code code() const { return code_; }
    // Empty when the error concerns no particular path.
    const std::filesystem::path& path() const { return path_; }
    // The errno underneath, where one caused it.
    std::optional<int> posixError() const { return posixError_; }

    // The write error that fits an errno: no space, read-only volume, no permission, else unknown.
    static Code writeCodeForErrno(int error);

private:
    Code code_;
    std::filesystem::path path_;
    std::optional<int> posixError_;
};

// The job or task was cancelled; nothing more is done.
class CancellationError : public LocalizedError {
public:
    CancellationError();
};

}  // namespace tarvello
