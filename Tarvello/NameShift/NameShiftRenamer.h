#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvello {

// One rename to carry out: the item at `from` takes `newName` in its folder.
struct NameShiftRenameOperation {
    std::string id;  // a UUID; distinct within one batch
    std::filesystem::path from;
    std::string newName;  // one path component, extension included
    friend bool operator==(const NameShiftRenameOperation&, const NameShiftRenameOperation&) = default;
};

struct NameShiftRenameOutcome {
    std::string id;
    std::filesystem::path from;
    // Where the item is after the whole batch; a failed item's place before it,
    // carried through the renames of its parent folders.
    std::filesystem::path to;
    std::optional<std::string> failure;  // none: renamed
    // Read at the new place right after the move; none for a failure.
    std::optional<std::vector<std::uint8_t>> identity;
    friend bool operator==(const NameShiftRenameOutcome&, const NameShiftRenameOutcome&) = default;
};

struct NameShiftUndoPlan {
    std::vector<NameShiftRenameOperation> operations;
    std::map<std::string, std::vector<std::uint8_t>> identities;  // by operation id
    friend bool operator==(const NameShiftUndoPlan&, const NameShiftUndoPlan&) = default;
};

// Moves names on disk and takes them back. Nothing is ever replaced: every move
// is exclusive, and names passed along inside a folder go through a temporary
// name there first. Contents are renamed before their folders. Stateless; the
// calls block and belong on a background thread.
namespace NameShiftRenamer {

inline constexpr std::string_view temporaryPrefix = ".tarvello-rename-";

// One outcome per operation, in order. Never throws.
std::vector<NameShiftRenameOutcome> perform(const std::vector<NameShiftRenameOperation>& operations);
// Reverses what moved; the identities recorded after the moves go along.
NameShiftUndoPlan undoPlan(const std::vector<NameShiftRenameOperation>& operations,
                           const std::vector<NameShiftRenameOutcome>& outcomes);
// Renames back what is still the item that was renamed; an item changed or
// replaced since is left and comes back with "nameShift.undo.changed".
std::vector<NameShiftRenameOutcome> undo(const std::vector<NameShiftRenameOperation>& operations,
                                         const std::map<std::string, std::vector<std::uint8_t>>& identities);

// Device, inode, birth time (seconds since 2001 as a double, where recorded) and,
// for anything but a folder, the size; a final symlink is the link. None when the
// item cannot be read.
std::optional<std::vector<std::uint8_t>> fileIdentity(const std::filesystem::path& item);

// The text an outcome carries for an error of a file operation.
std::string failureText(const std::exception& error);
std::string failureTextForErrno(int error);

// The key under which two names of one folder count as the same: folded case,
// then decomposed.
std::string nameKey(std::string_view name);

// The temporary name of an item called `name`: the prefix, `uuid`, "-" and the
// name, the name cut at whole characters so that the whole fits 255 bytes.
std::string temporaryName(std::string_view uuid, std::string_view name);

// Where `path` is after folder moves (old path → new path, no trailing slashes):
// each folder above it, by its name before the moves, whose move is listed
// replaces its part of the path, the deepest first. With `deepestOnly` only the
// deepest listed folder counts (its new path already follows the folders above
// it); with `includeSelf` the path's own move counts too.
std::string followingMoves(const std::string& path, const std::unordered_map<std::string, std::string>& moves,
                           bool includeSelf, bool deepestOnly);

// The path without "." and ".." parts and without a trailing slash.
std::filesystem::path standardized(const std::filesystem::path& path);

// What the renamer moves and reads with: the exclusive move and the identity.
// Tests install a volume that folds case; empty restores the real one.
struct Volume {
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> move;
    std::function<std::optional<std::vector<std::uint8_t>>(const std::filesystem::path&)> identity;
};
void setVolume(Volume volume);

}  // namespace NameShiftRenamer

}  // namespace tarvello
