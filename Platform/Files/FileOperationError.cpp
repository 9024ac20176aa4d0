/*
 * Chooses the string table key and the arguments for a failed file operation and passes them to
 * LocalizedError. A full volume is the special case: when its root can be found from the path, the
 * key changes to a ".volume" text and the root becomes a third argument. Key and arguments are
 * worked out separately, but both ask fullVolumeOf, which keeps them in step.
 */
#include "Platform/Files/FileOperationError.h"

#include <cerrno>
#include <cstring>

#include "Platform/Files/VolumeRoot.h"

namespace tarvello {
namespace {

const char* keyFor(FileOperationError::Code code) {
    using C = FileOperationError::Code;
    switch (code) {
    case C::fileNoSuchFile: return "output.error.fileNoSuchFile";
    case C::fileReadUnknown: return "output.error.fileReadUnknown";
    case C::fileReadNoPermission: return "output.error.fileReadNoPermission";
    case C::fileReadCorruptFile: return "output.error.fileReadCorruptFile";
    case C::fileWriteUnknown: return "output.error.fileWriteUnknown";
    case C::fileWriteNoPermission: return "output.error.fileWriteNoPermission";
    case C::fileWriteInvalidFileName: return "output.error.fileWriteInvalidFileName";
    case C::fileWriteFileExists: return "output.error.fileWriteFileExists";
    case C::fileWriteOutOfSpace: return "output.error.fileWriteOutOfSpace";
    case C::fileWriteVolumeReadOnly: return "output.error.fileWriteVolumeReadOnly";
    case C::fileWriteNoExclusiveRename: return "output.error.fileWriteNoExclusiveRename";
    }
    // The switch names every enumerator, so only a value outside the enumeration gets here.
    return "output.error.fileWriteUnknown";
}

// The volume that refused a file for room, where there is a path to find it by.
std::string fullVolumeOf(FileOperationError::Code code, const std::filesystem::path& path) {
    // An empty result means "use the plain text"; it is the answer for other codes and for errors
    // without a path.
    if (code != FileOperationError::Code::fileWriteOutOfSpace || path.empty()) return {};
    return volumeRootOf(path).string();
}

std::string keyFor(FileOperationError::Code code, const std::filesystem::path& path, std::optional<int> posixError) {
    if (fullVolumeOf(code, path).empty()) return keyFor(code);
    // An absent errno never equals EDQUOT, so it gives the out-of-space text.
    return posixError == EDQUOT ? "output.error.fileWriteQuotaUsedUp.volume" : "output.error.fileWriteOutOfSpace.volume";
}

std::vector<FormatArgument> argumentsFor(FileOperationError::Code code, const std::filesystem::path& path,
                                         std::optional<int> posixError) {
    std::string name = path.empty() ? std::string() : path.filename().string();
    // A path with a trailing slash has an empty filename: "/data/out/" takes "out" from its parent
    // path. For "/" the name stays empty.
    if (name.empty() && !path.empty()) name = path.parent_path().filename().string();
    std::string reason = posixError ? std::string(std::strerror(*posixError)) : std::string();
    if (std::string volume = fullVolumeOf(code, path); !volume.empty()) return {name, reason, volume};
    return {name, reason};
}

}  // namespace

// The base is built first and reads `path` by reference; it is moved into path_ only afterwards.
FileOperationError::FileOperationError(Code code, std::filesystem::path path, std::optional<int> posixError)
    : LocalizedError(keyFor(code, path, posixError), argumentsFor(code, path, posixError)),
      code_(code),
      path_(std::move(path)),
      posixError_(posixError) {}

// An errno not listed, such as EEXIST or ENOENT, becomes fileWriteUnknown; a caller that wants a
// more exact code must choose it itself.
FileOperationError::Code FileOperationError::writeCodeForErrno(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT: return Code::fileWriteOutOfSpace;
    case EROFS: return Code::fileWriteVolumeReadOnly;
    case EACCES:
    case EPERM: return Code::fileWriteNoPermission;
    default: return Code::fileWriteUnknown;
    }
}

}  // namespace tarvello
