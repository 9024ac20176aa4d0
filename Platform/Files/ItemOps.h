#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "Platform/Files/FileIdentity.h"
#include "Platform/Files/FileOperationError.h"

// Creating, moving and removing items so that nothing that exists is replaced and
// nothing is reached beyond what was checked. Errors are FileOperationError with
// the path and the errno.
namespace tarvello {

// Creates a new file (see createExclusive) holding `contents`; a file that could
// not be written whole is removed again. Throws FileOperationError with the path
// and errno.
void writeNewFile(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

// Moves `from` to `to` without ever replacing what is at `to`: an exclusive
// rename (RENAME_NOREPLACE); where the file system has none, a file is hard-linked
// to the new name (which fails on a taken name just the same) and then unlinked.
// A folder there, or a volume with neither, is refused: a rename that may replace
// is never used. Throws FileOperationError with `to` as its path:
// fileWriteFileExists when the name is taken, fileWriteNoExclusiveRename when the
// volume offers no exclusive way, fileWriteUnknown with the errno otherwise.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the item at `path` and, for a folder, everything in it, reaching only
// what was checked: the folder is opened without following a symlink, its
// identity is checked on that descriptor (against `expected` when given) and its
// contents are removed through descriptors (openat with O_NOFOLLOW, fstat,
// unlinkat), never by path again. So a folder renamed into place meanwhile is not
// emptied, a symlink goes as a link, and no other file system below is entered.
// A file is checked and unlinked within its open parent folder. Returns false when
// nothing is at `path`. Throws FileOperationError with the path and errno:
// fileWriteNoPermission when the item is not the expected one (nothing removed),
// otherwise the write error of the errno (the part already removed stays removed).
bool removeItem(const std::filesystem::path& path, std::optional<FileIdentity> expected = std::nullopt);

// Writes `contents` to a temporary file beside `path`, syncs it, renames it over
// `path` (or, with noReplace, moves it there without replacing: FileOperationError
// fileWriteFileExists when something is there) and syncs the folder. Other
// failures throw std::system_error.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode = 0644, bool noReplace = false);

}  // namespace tarvello
