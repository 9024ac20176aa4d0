#include "Platform/Bundle/Bundle.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tarvello::Bundle {
namespace fs = std::filesystem;

namespace {

// An address inside the program's own first loaded segment: the dynamic
// loader lists the program first, however it was started.
std::uintptr_t programAddress() {
    std::uintptr_t address = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    *static_cast<std::uintptr_t*>(found) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
                    break;
                }
            return 1;
        },
        &address);
    return address;
}

// Whether `path` is the file of device `major:minor` and inode `inode`.
bool isFile(const fs::path& path, unsigned major, unsigned minor, unsigned long long inode) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_ino == inode && ::major(st.st_dev) == major &&
           ::minor(st.st_dev) == minor;
}

// A name as the kernel writes it into the maps, where a newline stands as
// "\012" (and nothing else is escaped).
std::string unescapedMapName(std::string name) {
    for (std::size_t at = 0; (at = name.find("\\012", at)) != std::string::npos; ++at) name.replace(at, 4, "\n");
    return name;
}

std::string withoutDeletedMark(std::string name) {
    constexpr std::string_view deleted = " (deleted)";
    if (name.ends_with(deleted)) name.erase(name.size() - deleted.size());
    return name;
}

// The file mapped at `address`. The maps name it with a newline escaped, so
// a folder named with "\012" and one with a newline read alike there: the
// mapping's own link names it as it is, and the file whose device and inode
// are the mapping's is the one.
fs::path mappedFileAt(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device;
        unsigned long long inode = 0;
        if (!(fields >> range >> permissions >> offset >> device >> inode)) continue;
        const auto dash = range.find('-');
        const auto colon = device.find(':');
        if (dash == std::string::npos || colon == std::string::npos) continue;
        const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (address < start || address >= end) continue;
        const unsigned major = unsigned(std::stoul(device.substr(0, colon), nullptr, 16));
        const unsigned minor = unsigned(std::stoul(device.substr(colon + 1), nullptr, 16));
        const auto path = line.find('/');
        std::vector<fs::path> candidates;
        std::error_code ec;
        const fs::path linked = fs::read_symlink("/proc/self/map_files/" + range, ec);
        if (!ec) candidates.emplace_back(withoutDeletedMark(linked.string()));
        if (path != std::string::npos) {
            const std::string named = withoutDeletedMark(line.substr(path));
            candidates.emplace_back(unescapedMapName(named));
            candidates.emplace_back(named);
        }
        for (const fs::path& candidate : candidates)
            if (isFile(candidate, major, minor, inode)) return candidate;
        // Where the maps name another device than stat does (an overlay).
        for (const fs::path& candidate : candidates)
            if (fs::is_regular_file(candidate, ec)) return candidate;
        return candidates.empty() ? fs::path() : candidates.front();
    }
    return {};
}

}  // namespace

fs::path executablePath() {
    static const fs::path path = [] {
        // Started through the dynamic loader, the process's executable is the
        // loader: the program is the file its own code comes from.
        if (const std::uintptr_t address = programAddress())
            if (fs::path mapped = mappedFileAt(address); !mapped.empty()) return mapped;
        std::error_code ec;
        fs::path p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : p;
    }();
    return path;
}

fs::path rootDirectory() {
    static const fs::path root = [] {
        fs::path dir = executablePath().parent_path();
        // bin/<exe> or libexec/tarvello/<tool>: the root is at most two levels up.
        for (int up = 0; up < 3 && !dir.empty(); ++up) {
            std::error_code ec;
            if (fs::is_directory(dir / "share" / "tarvello", ec)) return dir;
            if (dir == dir.parent_path()) break;
            dir = dir.parent_path();
        }
        return executablePath().parent_path().parent_path();
    }();
    return root;
}

fs::path resourceDirectory() { return rootDirectory() / "share" / "tarvello"; }

std::optional<fs::path> resource(std::string_view relativePath) {
    fs::path rel(relativePath);
    if (rel.empty() || rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel) {
        if (part == "..") return std::nullopt;
    }
    fs::path full = resourceDirectory() / rel;
    std::error_code ec;
    if (!fs::exists(full, ec)) return std::nullopt;
    return full;
}

fs::path toolPath(std::string_view name) { return rootDirectory() / "libexec" / "tarvello" / fs::path(name).filename(); }

}  // namespace tarvello::Bundle
