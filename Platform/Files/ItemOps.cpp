/*
 * Creates, moves and removes items with system calls that check and act in one step where they
 * can, and with identity checks where they cannot. writeFileAtomically fills a temporary file and
 * puts it in place by a rename or through moveWithoutReplacing. removeItem pins the parent folder
 * and the item by descriptors, then lets removeContents empty the folder depth first. Each step
 * below the parent is relative to an open descriptor, so renaming a folder higher up does not
 * redirect the removal.
 */
#include "Platform/Files/ItemOps.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"

namespace tarvello {
namespace fs = std::filesystem;

void writeNewFile(const fs::path& path, std::string_view contents, mode_t mode) {
    // O_EXCL makes the check for a taken name and the creation one step; an existing item, even a
    // dangling symlink, fails with EEXIST.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) throw FileOperationError(FileOperationError::writeCodeForErrno(errno), path, errno);
    try {
        writeAll(fd.get(), contents);
    } catch (const std::system_error& e) {
        ::unlink(path.c_str());
        throw FileOperationError(FileOperationError::writeCodeForErrno(e.code().value()), path, e.code().value());
    }
}

void moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    using Code = FileOperationError::Code;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    const int renameError = errno;
    if (renameError == EEXIST) throw FileOperationError(Code::fileWriteFileExists, to, EEXIST);
    // These three can mean that the kernel or file system does not support the flag, so the hard
    // link is tried. Other errors are final.
    if (renameError != EINVAL && renameError != ENOSYS && renameError != ENOTSUP)
        throw FileOperationError(Code::fileWriteUnknown, to, renameError);

    // No exclusive rename on this volume. A hard link refuses a taken name just
    // the same; a plain rename would replace it, and is never used.
    struct stat source {};
    // lstat looks at a symlink itself, as link does on Linux. The status also serves below to
    // recognise the new name if the move must be undone.
    if (::lstat(from.c_str(), &source) != 0) throw FileOperationError(Code::fileWriteUnknown, to, errno);
    // Folders cannot be hard-linked, so there is no fallback for them.
    if (S_ISDIR(source.st_mode)) throw FileOperationError(Code::fileWriteNoExclusiveRename, to, renameError);
    if (::link(from.c_str(), to.c_str()) != 0) {
        const int linkError = errno;
        if (linkError == EEXIST) throw FileOperationError(Code::fileWriteFileExists, to, EEXIST);
        // EPERM here can mean a file system without hard links, and EMLINK that the file has
        // reached its limit of links.
        if (linkError == EPERM || linkError == ENOTSUP || linkError == ENOSYS || linkError == EMLINK)
            throw FileOperationError(Code::fileWriteNoExclusiveRename, to, linkError);
        throw FileOperationError(Code::fileWriteUnknown, to, linkError);
    }
    if (::unlink(from.c_str()) != 0) {
        // Half a move is no move: the new name goes again while it is still ours.
        const int unlinkError = errno;
        struct stat linked {};
        if (::lstat(to.c_str(), &linked) == 0 && FileIdentity::fromStatus(linked) == FileIdentity::fromStatus(source))
            ::unlink(to.c_str());
        throw FileOperationError(Code::fileWriteUnknown, to, unlinkError);
    }
}

namespace {

// Each level of removeContents keeps a descriptor and a stack frame until it returns, so depth is
// bounded. The item itself is level 0; level 513 is refused with ELOOP.
constexpr int maximumRemovalDepth = 512;

[[noreturn]] void throwRemoval(const fs::path& path, int error) {
    throw FileOperationError(FileOperationError::writeCodeForErrno(error), path, error);
}

[[noreturn]] void throwNotExpected(const fs::path& path) {
    throw FileOperationError(FileOperationError::Code::fileWriteNoPermission, path);
}

// The names in the folder open as `fd`, read through a fresh open of it.
std::vector<std::string> entryNames(int fd, const fs::path& path) {
    // Opening "." anew gives the listing its own read position and a descriptor that closedir can
    // close, while fd stays open for the caller's removals.
    int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) throwRemoval(path, errno);
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        int error = errno;
        ::close(listFd);
        throwRemoval(path, error);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) throwRemoval(path, error);
    return names;
}

// Empties the folder open as `fd` (on device `device`), touching nothing that
// was not reached through it.
void removeContents(int fd, const fs::path& path, dev_t device, int depth) {
    if (depth > maximumRemovalDepth) throwRemoval(path, ELOOP);
    // The names are collected before anything is removed, so deletions cannot disturb the
    // directory stream.
    for (const std::string& name : entryNames(fd, path)) {
        fs::path item = path / name;
        struct stat entry {};
        if (::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has vanished is already what the removal wants, so ENOENT is passed
            // over here and in the steps below.
            if (errno == ENOENT) continue;
            throwRemoval(item, errno);
        }
        if (S_ISDIR(entry.st_mode)) {
            // Another file system mounted below is never entered.
            if (entry.st_dev != device) throwRemoval(item, EXDEV);
            UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) {
                if (errno == ENOENT) continue;
                throwRemoval(item, errno);
            }
            struct stat opened {};
            if (::fstat(child.get(), &opened) != 0) throwRemoval(item, errno);
            // Between the status and the open, another folder may have taken the name. Comparing
            // identities stops the removal before that folder's contents are touched.
            if (FileIdentity::fromStatus(opened) != FileIdentity::fromStatus(entry)) throwNotExpected(item);
            removeContents(child.get(), item, device, depth + 1);
            // AT_REMOVEDIR takes only an empty folder, hence the recursion first. If an entry was
            // added meanwhile, ENOTEMPTY ends the whole removal here; the repeated attempts in
            // removeItem cover only the top folder.
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throwRemoval(item, errno);
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            throwRemoval(item, errno);
        }
    }
}

}  // namespace

bool removeItem(const fs::path& path, std::optional<FileIdentity> expected) {
    // With the slash left on, filename() of "a/b/" would be empty and the name check below would
    // refuse it.
    const fs::path plain = withoutTrailingSlash(path);
    const std::string name = plain.filename().string();
    if (name.empty() || name == "." || name == "..")
        throw FileOperationError(FileOperationError::Code::fileWriteInvalidFileName, plain);
    const fs::path parent = plain.has_parent_path() ? plain.parent_path() : fs::path(".");
    // The parent stays open to the end, so the checks and the final removal all look up the name
    // in the same folder.
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.valid()) {
        if (errno == ENOENT) return false;
        throwRemoval(plain, errno);
    }
    struct stat seen {};
    if (::fstatat(parentFd.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        throwRemoval(plain, errno);
    }
    const FileIdentity identity = FileIdentity::fromStatus(seen);
    if (expected && identity != *expected) throwNotExpected(plain);
    if (!S_ISDIR(seen.st_mode)) {
        if (::unlinkat(parentFd.get(), name.c_str(), 0) != 0) {
            if (errno == ENOENT) return false;
            throwRemoval(plain, errno);
        }
        return true;
    }

    UniqueFd folder(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        // Turned into a symlink or a file since it was seen: not what was checked.
        if (errno == ELOOP || errno == ENOTDIR) throwNotExpected(plain);
        if (errno == ENOENT) return false;
        throwRemoval(plain, errno);
    }
    struct stat opened {};
    if (::fstat(folder.get(), &opened) != 0) throwRemoval(plain, errno);
    if (FileIdentity::fromStatus(opened) != identity) throwNotExpected(plain);

    // Attempts count from 0 and the fourth failure throws, so the folder is emptied at most four
    // times.
    for (int attempt = 0;; ++attempt) {
        removeContents(folder.get(), plain, opened.st_dev, 0);
        // The name is removed only while it still names the emptied folder; a
        // folder renamed into its place keeps its contents (rmdir refuses them).
        struct stat now {};
        if (::fstatat(parentFd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            // The folder was there and has been emptied, so this counts as removed; a name missing
            // at the start gives false instead.
            if (errno == ENOENT) return true;
            throwRemoval(plain, errno);
        }
        if (FileIdentity::fromStatus(now) != identity) throwNotExpected(plain);
        if (::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        // Something was put inside meanwhile: empty it again, a few times at most.
        if (errno != ENOTEMPTY || attempt >= 3) throwRemoval(plain, errno);
    }
}

void writeFileAtomically(const fs::path& path, std::string_view contents, mode_t mode, bool noReplace) {
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // The temporary file lies in the target's own folder because rename cannot cross file systems.
    // For "/d/a.txt" it is "/d/.a.txt.tmp-" followed by the UUID string.
    fs::path temp = dir / ("." + path.filename().string() + ".tmp-" + makeUUIDString());
    {
        UniqueFd fd = createExclusive(temp, mode);
        try {
            writeAll(fd.get(), contents);
            // The data is synced before the rename; otherwise a crash could leave the final name
            // on a file whose contents never reached the disk.
            syncFile(fd.get());
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
    }
    try {
        if (noReplace) {
            moveWithoutReplacing(temp, path);
        } else if (::rename(temp.c_str(), path.c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), "rename " + path.string());
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // The rename is an entry in the folder, so the folder needs its own sync to make the new name
    // last through a crash.
    syncDirectory(dir);
}

}  // namespace tarvello
