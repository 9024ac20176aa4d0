#include "Platform/Bundle/Bundle.h"

#include <system_error>

namespace tarvello::Bundle {
namespace fs = std::filesystem;

fs::path executablePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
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
