#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// A failed file operation, with the meaning the platform's file error codes give
// it, the path concerned where there is one and the errno underneath. The one
// error of the file helpers and of the workspace and output code.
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
        // The volume can neither rename without replacing nor hard-link, so
        // nothing is moved onto it: a plain rename could replace a file.
        fileWriteNoExclusiveRename,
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

}  // namespace tarvello
