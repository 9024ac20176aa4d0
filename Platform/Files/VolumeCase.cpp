/*
 * Tells from the file system type reported by statfs whether a folder distinguishes names by case.
 * For ext4 and f2fs the type does not settle it, so the folder's own inode flags are read as well.
 */
#include "Platform/Files/VolumeCase.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace tarvello {
namespace {

constexpr long msdosMagic = 0x4d44;
constexpr long exfatMagic = 0x2011BAB0;
constexpr long ntfs3Magic = 0x7366746e;
constexpr long cifsMagic = static_cast<long>(0xFF534D42);
constexpr long smb2Magic = static_cast<long>(0xFE534D42);
constexpr long ext4Magic = 0xEF53;
constexpr long f2fsMagic = static_cast<long>(0xF2F52010);
#ifndef FS_CASEFOLD_FL
// Used only when the system header does not define the flag.
constexpr int FS_CASEFOLD_FL = 0x40000000;
#endif

}  // namespace

std::optional<bool> volumeSupportsCaseSensitiveNames(const std::filesystem::path& folder) {
    struct statfs info{};
    if (::statfs(folder.c_str(), &info) != 0) return std::nullopt;
    const long type = static_cast<long>(info.f_type);
    if (type == msdosMagic || type == exfatMagic || type == ntfs3Magic || type == cifsMagic || type == smb2Magic)
        return false;
    if (type == ext4Magic || type == f2fsMagic) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        int flags = 0;
        // Casefolding is set per folder, so two folders on one volume can give different answers.
        const int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
        ::close(fd);
        if (result != 0) return true;  // no flags: no casefolding
        return (flags & FS_CASEFOLD_FL) == 0;
    }
    return true;
}

}  // namespace tarvello
