/*
 * Turns a path into a small JSON record of the absolute path plus device and inode, and reads it
 * back. Both ways of resolving go through readBookmark, which checks the record's form before the
 * file system is asked. They differ in strictness: resolve reports a changed item as stale,
 * resolveSameFile returns nothing for it.
 */
#include "Platform/Files/Bookmark.h"

#include <nlohmann/json.hpp>

#include "Platform/Coding/PathJSON.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/HeldFiles.h"

namespace tarvello::Bookmark {
namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::vector<std::uint8_t>> make(const fs::path& path, bool securityScope) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec).lexically_normal();
    if (ec) return std::nullopt;
    // Links are followed here and again in resolve, so both compare the target's identity, not the
    // link's.
    auto identity = fileIdentity(absolute, true);
    if (!identity) return std::nullopt;
    json record = {{"bookmark", 1},
                   {"device", identity->device},
                   {"inode", identity->inode},
                   {"securityScope", securityScope}};
    PathJSON::put(record, "path", absolute.native());
    const std::string text = record.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

namespace {

struct BookmarkRecord {
    fs::path path;
    FileIdentity identity;
};

std::optional<BookmarkRecord> readBookmark(std::span<const std::uint8_t> bytes) {
    // With exceptions switched off, damaged bytes give a discarded value instead of a throw.
    const json record = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (record.is_discarded() || !record.is_object()) return std::nullopt;
    auto version = record.find("bookmark");
    const auto path = PathJSON::get(record, "path");
    auto device = record.find("device");
    auto inode = record.find("inode");
    // The end checks come before each dereference. Only unsigned integers pass, so -1 or "12" as
    // inode refuses the record.
    if (version == record.end() || *version != 1 || !path || device == record.end() ||
        !device->is_number_unsigned() || inode == record.end() || !inode->is_number_unsigned())
        return std::nullopt;
    BookmarkRecord read{*path, {device->get<std::uint64_t>(), inode->get<std::uint64_t>()}};
    if (!read.path.is_absolute()) return std::nullopt;
    return read;
}

}  // namespace

std::optional<Resolved> resolve(std::span<const std::uint8_t> bytes) {
    auto record = readBookmark(bytes);
    if (!record) return std::nullopt;
    auto now = fileIdentity(record->path, true);
    if (!now) return std::nullopt;
    // A file replaced by a rename keeps its path but has another inode: the path is still
    // returned, with stale set.
    return Resolved{record->path, !(*now == record->identity)};
}

std::optional<fs::path> resolveSameFile(std::span<const std::uint8_t> bytes, const HeldFiles* held,
                                        const fs::path& key) {
    auto record = readBookmark(bytes);
    if (!record) return std::nullopt;
    // Once `held` has the key its answer is final; the stored path is not tried, even when locate
    // finds nothing.
    if (held && held->holds(key)) return held->locate(key, record->identity);
    if (regularFileIdentity(record->path) != record->identity) return std::nullopt;
    return record->path;
}

bool startAccessingSecurityScopedResource(const fs::path&) { return false; }

}  // namespace tarvello::Bookmark
