#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <sys/statvfs.h>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/PlainNumbers.h"

namespace tarvello::TarvelloTemporaryWorkspace {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

bool hasPrefixFolder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::vector<std::string> components(std::string_view rest) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos) slash = rest.size();
        if (slash > start) out.emplace_back(rest.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string sizeText(std::int64_t bytes) {
    return formatFileByteCount(bytes, currentLanguage());
}

}  // namespace

const std::optional<std::string>& inheritedPath() {
    static const std::optional<std::string> value = []() -> std::optional<std::string> {
        const char* text = std::getenv(std::string(environmentKey).c_str());
        if (!text) return std::nullopt;
        return std::string(text);
    }();
    return value;
}

const OwnedTemporaryWorkspace::Ptr& owner() {
    static const OwnedTemporaryWorkspace::Ptr value = []() -> OwnedTemporaryWorkspace::Ptr {
        try {
            if (const auto& inherited = inheritedPath()) return OwnedTemporaryWorkspace::acquire(fs::path(*inherited));
            return OwnedTemporaryWorkspace::make(TarvelloAuditIsolation::temporaryDirectory());
        } catch (...) {
            // Without an owner the process works directly in the temporary base.
            return nullptr;
        }
    }();
    return value;
}

const Namespace& temporaryNamespace() {
    static const Namespace value = [] {
        fs::path raw = standardizedPath(TarvelloAuditIsolation::temporaryDirectory());
        return Namespace{raw, resolvedPath(raw)};
    }();
    return value;
}

fs::path directory() {
    if (const auto& own = owner()) return own->directory();
    return TarvelloAuditIsolation::temporaryDirectory();
}

void addInheritedOwner(Environment& environment) {
    if (const auto& own = owner()) environment[std::string(environmentKey)] = own->directory().string();
}

std::optional<fs::path> namespaceRoot(const fs::path& path, const fs::path& rawBase, const fs::path& canonicalBase) {
    if (!path.is_absolute()) return std::nullopt;
    const std::string text = standardizedPath(path).string();
    const fs::path canonical = standardizedPath(canonicalBase);
    for (const fs::path& base : {standardizedPath(rawBase), canonical}) {
        const std::string prefix = base.string();
        if (!hasPrefixFolder(text, prefix)) continue;
        auto parts = components(std::string_view(text).substr(prefix.size()));
        for (size_t i = 1; i < parts.size(); ++i) {
            if (parts[i - 1] != OwnedTemporaryWorkspace::containerName || !isUUIDString(parts[i])) continue;
            fs::path root = canonical;
            for (size_t k = 0; k <= i; ++k) root /= parts[k];
            return root;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> rootContaining(const fs::path& path) {
    try {
        const Namespace& ns = temporaryNamespace();
        return namespaceRoot(path, ns.rawBase, ns.canonicalBase);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<fs::path> rootForReading(const fs::path& path) {
    if (auto root = rootContaining(path)) return root;
    if (!path.is_absolute()) return std::nullopt;
    return rootContaining(resolvedPath(path));
}

bool isNamespaceItem(const fs::path& path, const fs::path& base) {
    const std::string text = standardizedPath(path).string();
    const fs::path standardBase = standardizedPath(base);
    for (std::string_view feature : featureFolders) {
        const std::string folder = (standardBase / std::string(feature)).string();
        if (text == folder || hasPrefixFolder(text, folder)) return true;
    }
    if (auto root = rootContaining(path); root && root->parent_path().parent_path() == standardBase) return true;
    const std::string prefix = standardBase.string();
    if (!hasPrefixFolder(text, prefix)) return false;
    auto parts = components(std::string_view(text).substr(prefix.size()));
    if (parts.empty()) return false;
    for (std::string_view itemPrefix : temporaryItemPrefixes)
        if (parts.front().starts_with(itemPrefix)) return true;
    return false;
}

bool contains(const fs::path& path) {
    if (!path.is_absolute()) return false;
    try {
        return isNamespaceItem(resolvedPath(path), resolvedPath(TarvelloAuditIsolation::temporaryDirectory()));
    } catch (const std::exception&) {
        return false;
    }
}

bool containsLexically(const fs::path& path) {
    if (!path.is_absolute()) return false;
    try {
        // A path spelled through the base as given is read under its resolved form,
        // where the workspaces are expressed; nothing on disk is asked.
        const Namespace& ns = temporaryNamespace();
        std::string text = standardizedPath(path).string();
        const std::string raw = ns.rawBase.string();
        if (text == raw || hasPrefixFolder(text, raw)) text = ns.canonicalBase.string() + text.substr(raw.size());
        return isNamespaceItem(fs::path(text), ns.canonicalBase);
    } catch (const std::exception&) {
        return false;
    }
}

std::int64_t intermediateNeed(const std::vector<fs::path>& files) {
    std::int64_t sum = 0;
    for (const fs::path& file : files) {
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        if (ec) continue;
        auto bytes = static_cast<std::int64_t>(std::min<std::uintmax_t>(size, static_cast<std::uintmax_t>(int64Max)));
        sum = bytes > int64Max - sum ? int64Max : sum + bytes;
    }
    std::int64_t tenth = sum / 10;
    return tenth > int64Max - sum ? int64Max : sum + tenth;
}

std::optional<std::int64_t> availableCapacity(const fs::path& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    if (bytes > static_cast<unsigned __int128>(int64Max)) return int64Max;
    return static_cast<std::int64_t>(bytes);
}

void requireCapacity(std::int64_t bytes) {
    auto capacity = availableCapacity(directory());
    if (capacity && *capacity < bytes) throw InsufficientSpace(bytes, *capacity);
}

InsufficientSpace::InsufficientSpace(std::int64_t needed, std::int64_t available)
    : LocalizedError("error.temp.insufficientSpace", {sizeText(needed), sizeText(available)}),
      needed_(needed),
      available_(available) {}

std::string InsufficientSpace::localizedDescription() const {
    return localizedFormat("error.temp.insufficientSpace", {sizeText(needed_), sizeText(available_)});
}

std::string formatFileByteCount(std::int64_t bytes, std::string_view language) {
    const bool german = language == "de";
    if (bytes < 0) bytes = 0;
    if (bytes < 1000) {
        if (german) return std::to_string(bytes) + " Byte";
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 1000.0 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    // Larger units carry more decimals, as file sizes are usually shown.
    int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    char buffer[64];
    plainSnprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string number(buffer);
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    if (german)
        for (char& c : number)
            if (c == '.') c = ',';
    return number + " " + units[unit];
}

}  // namespace tarvello::TarvelloTemporaryWorkspace

namespace tarvello::TarvelloTemporaryWorkspace {
bool retainInheritedOwner() {
    if (!inheritedPath()) return true;
    return owner() != nullptr;
}
}  // namespace tarvello::TarvelloTemporaryWorkspace
