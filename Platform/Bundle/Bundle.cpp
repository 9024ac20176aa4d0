#include "Platform/Bundle/Bundle.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>

#include <link.h>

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

// The file mapped at `address`, as the system names it.
fs::path mappedFileAt(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
        const auto start = std::stoull(line.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        if (address < start || address >= end) continue;
        const auto path = line.find('/');
        if (path == std::string::npos) return {};
        std::string name = line.substr(path);
        constexpr std::string_view deleted = " (deleted)";
        if (name.ends_with(deleted)) name.erase(name.size() - deleted.size());
        return name;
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
