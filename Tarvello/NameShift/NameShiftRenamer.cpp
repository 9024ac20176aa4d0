#include "Tarvello/NameShift/NameShiftRenamer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "Platform/Files/FileIdentity.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace fs = std::filesystem;

namespace tarvello::NameShiftRenamer {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch the identity's date counts from.
constexpr double referenceEpochOffset = 978307200.0;
constexpr std::size_t maximumNameBytes = 255;

std::mutex volumeLock;
Volume& installedVolume() {
    static Volume volume;
    return volume;
}

Volume currentVolume() {
    std::lock_guard guard(volumeLock);
    Volume volume = installedVolume();
    if (!volume.move) volume.move = [](const fs::path& from, const fs::path& to) { moveWithoutReplacing(from, to); };
    if (!volume.identity) volume.identity = [](const fs::path& item) { return fileIdentity(item); };
    return volume;
}

template <typename T>
void appendBytes(std::vector<std::uint8_t>& bytes, const T& value) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

std::string lastComponent(const fs::path& path) { return standardized(path).filename().string(); }

// A name that stays inside its folder: one component, no NUL.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::size_t depthOf(const fs::path& path) {
    std::size_t depth = 0;
    for (const auto& part : standardized(path)) {
        (void)part;
        ++depth;
    }
    return depth;
}

NameShiftRenameOutcome failed(const NameShiftRenameOperation& operation, std::string text) {
    return {operation.id, operation.from, operation.from, std::move(text), std::nullopt};
}

class BatchRun {
public:
    explicit BatchRun(Volume volume) : volume_(std::move(volume)) {}

    std::vector<NameShiftRenameOutcome> run(const std::vector<NameShiftRenameOperation>& operations) {
        std::map<std::size_t, std::vector<std::size_t>, std::greater<>> groups;
        for (std::size_t i = 0; i < operations.size(); ++i) groups[depthOf(operations[i].from)].push_back(i);
        std::vector<std::optional<NameShiftRenameOutcome>> outcomes(operations.size());
        for (const auto& [depth, members] : groups) runGroup(operations, members, outcomes);
        return followingRenamedFolders(operations, outcomes);
    }

private:
    void runGroup(const std::vector<NameShiftRenameOperation>& operations, const std::vector<std::size_t>& members,
                  std::vector<std::optional<NameShiftRenameOutcome>>& outcomes) {
        std::map<fs::path, std::set<std::string>> vacated;
        for (std::size_t i : members) {
            const fs::path from = standardized(operations[i].from);
            vacated[from.parent_path()].insert(nameKey(from.filename().string()));
        }
        std::vector<std::size_t> direct;
        std::vector<std::pair<std::size_t, fs::path>> staged;
        for (std::size_t i : members) {
            const auto& operation = operations[i];
            const fs::path from = standardized(operation.from);
            if (!isPlainName(operation.newName)) {
                outcomes[i] = failed(operation, failureTextForErrno(EINVAL));
                continue;
            }
            const std::string newKey = nameKey(operation.newName);
            if (newKey != nameKey(from.filename().string()) && vacated[from.parent_path()].count(newKey)) {
                const fs::path temporary = from.parent_path() / temporaryName(makeUUIDString(), from.filename().string());
                try {
                    volume_.move(from, temporary);
                    staged.emplace_back(i, temporary);
                } catch (const std::exception& error) {
                    outcomes[i] = failed(operation, failureText(error));
                }
            } else {
                direct.push_back(i);
            }
        }
        for (std::size_t i : direct) {
            const auto& operation = operations[i];
            const fs::path from = standardized(operation.from);
            const fs::path target = from.parent_path() / operation.newName;
            try {
                moveDirect(from, target, nameKey(operation.newName) == nameKey(from.filename().string()));
                outcomes[i] = NameShiftRenameOutcome{operation.id, operation.from, target, std::nullopt,
                                                     volume_.identity(target)};
            } catch (const std::exception& error) {
                outcomes[i] = failed(operation, failureText(error));
            }
        }
        for (const auto& [i, temporary] : staged) {
            const auto& operation = operations[i];
            const fs::path from = standardized(operation.from);
            const fs::path target = from.parent_path() / operation.newName;
            try {
                volume_.move(temporary, target);
                outcomes[i] = NameShiftRenameOutcome{operation.id, operation.from, target, std::nullopt,
                                                     volume_.identity(target)};
            } catch (const std::exception& error) {
                outcomes[i] = failed(operation, failureText(error));
                try {
                    volume_.move(temporary, from);
                } catch (const std::exception&) {
                    // It stays under its temporary name, in its own folder, whole.
                }
            }
        }
    }

    // A volume that folds case finds the item itself under its new spelling and
    // refuses; then the change of case goes through a temporary name.
    void moveDirect(const fs::path& from, const fs::path& target, bool caseOnly) {
        try {
            volume_.move(from, target);
            return;
        } catch (const FileOperationError& error) {
            if (!caseOnly || error.code() != FileOperationError::Code::fileWriteFileExists) throw;
            const auto own = volume_.identity(from);
            if (!own || volume_.identity(target) != own) throw;
        }
        const fs::path temporary = from.parent_path() / temporaryName(makeUUIDString(), from.filename().string());
        volume_.move(from, temporary);
        try {
            volume_.move(temporary, target);
        } catch (...) {
            try {
                volume_.move(temporary, from);
            } catch (const std::exception&) {
            }
            throw;
        }
    }

    // Every successful move of the batch carries what lay below it; a name
    // passed along among siblings never moves an item twice.
    static std::vector<NameShiftRenameOutcome> followingRenamedFolders(
        const std::vector<NameShiftRenameOperation>& operations,
        std::vector<std::optional<NameShiftRenameOutcome>>& outcomes) {
        std::unordered_map<std::string, std::string> moves;
        for (std::size_t i = 0; i < operations.size(); ++i) {
            if (!outcomes[i] || outcomes[i]->failure) continue;
            moves.emplace(standardized(operations[i].from).string(), standardized(outcomes[i]->to).string());
        }
        std::vector<NameShiftRenameOutcome> result;
        result.reserve(operations.size());
        for (std::size_t i = 0; i < operations.size(); ++i) {
            NameShiftRenameOutcome outcome =
                outcomes[i] ? *outcomes[i]
                            : NameShiftRenameOutcome{operations[i].id, operations[i].from, operations[i].from, {}, {}};
            const std::string original = standardized(outcome.to).string();
            const std::string path = followingMoves(original, moves, false, false);
            if (path != original) outcome.to = fs::path(path);
            result.push_back(std::move(outcome));
        }
        return result;
    }

    Volume volume_;
};

}  // namespace

fs::path standardized(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

std::string followingMoves(const std::string& path, const std::unordered_map<std::string, std::string>& moves,
                           bool includeSelf, bool deepestOnly) {
    if (moves.empty()) return path;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') cuts.push_back(i);
    if (includeSelf) cuts.push_back(path.size());
    std::string result = path;
    for (auto cut = cuts.rbegin(); cut != cuts.rend(); ++cut) {
        const auto found = moves.find(path.substr(0, *cut));
        if (found == moves.end()) continue;
        // A deeper move changed only what lies after this folder's part.
        result = found->second + result.substr(*cut);
        if (deepestOnly) break;
    }
    return result;
}

std::string nameKey(std::string_view name) { return unicode::caseFoldedDecomposed(name); }

std::string temporaryName(std::string_view uuid, std::string_view name) {
    std::string out = std::string(temporaryPrefix) + std::string(uuid) + "-";
    const std::size_t budget = maximumNameBytes > out.size() ? maximumNameBytes - out.size() : 0;
    std::size_t used = 0;
    for (const std::string& character : NameShiftText::characters(name)) {
        if (used + character.size() > budget) break;
        out += character;
        used += character.size();
    }
    return out;
}

std::vector<NameShiftRenameOutcome> perform(const std::vector<NameShiftRenameOperation>& operations) {
    if (operations.empty()) return {};
    return BatchRun(currentVolume()).run(operations);
}

NameShiftUndoPlan undoPlan(const std::vector<NameShiftRenameOperation>& operations,
                           const std::vector<NameShiftRenameOutcome>& outcomes) {
    NameShiftUndoPlan plan;
    const std::size_t count = std::min(operations.size(), outcomes.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& outcome = outcomes[i];
        if (outcome.failure || outcome.to == outcome.from) continue;
        plan.operations.push_back({operations[i].id, outcome.to, lastComponent(operations[i].from)});
        if (outcome.identity) plan.identities[operations[i].id] = *outcome.identity;
    }
    return plan;
}

std::vector<NameShiftRenameOutcome> undo(const std::vector<NameShiftRenameOperation>& operations,
                                         const std::map<std::string, std::vector<std::uint8_t>>& identities) {
    const Volume volume = currentVolume();
    std::vector<NameShiftRenameOperation> toPerform;
    std::vector<NameShiftRenameOutcome> heldBack;
    for (const auto& operation : operations) {
        const auto recorded = identities.find(operation.id);
        if (recorded != identities.end()) {
            const auto now = volume.identity(operation.from);
            if (now != recorded->second) {
                heldBack.push_back(failed(operation, localized(now ? "nameShift.undo.changed" : "nameShift.undo.missing")));
                continue;
            }
        }
        toPerform.push_back(operation);
    }
    auto outcomes = toPerform.empty() ? std::vector<NameShiftRenameOutcome>{} : BatchRun(volume).run(toPerform);
    outcomes.insert(outcomes.end(), heldBack.begin(), heldBack.end());
    return outcomes;
}

std::optional<std::vector<std::uint8_t>> fileIdentity(const fs::path& item) {
    const auto snapshot = fileSnapshot(withoutTrailingSlash(item), false);
    if (!snapshot) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    appendBytes(bytes, snapshot->identity.device);
    appendBytes(bytes, snapshot->identity.inode);
    if (snapshot->birthSeconds) {
        const double since2001 = static_cast<double>(*snapshot->birthSeconds) - referenceEpochOffset +
                                 static_cast<double>(snapshot->birthNanoseconds.value_or(0)) / 1e9;
        appendBytes(bytes, since2001);
    }
    if (snapshot->type != S_IFDIR) appendBytes(bytes, static_cast<std::int64_t>(snapshot->size));
    return bytes;
}

std::string failureTextForErrno(int error) {
    switch (error) {
    case EEXIST: return localized("nameShift.error.taken");
    case EPERM:
    case EACCES:
    case EROFS: return localized("nameShift.error.permission");
    case ENOENT: return localized("nameShift.error.missing");
    default: return std::strerror(error);
    }
}

std::string failureText(const std::exception& error) {
    using Code = FileOperationError::Code;
    if (const auto* fileError = dynamic_cast<const FileOperationError*>(&error)) {
        switch (fileError->code()) {
        case Code::fileWriteFileExists: return localized("nameShift.error.taken");
        case Code::fileWriteNoPermission:
        case Code::fileReadNoPermission: return localized("nameShift.error.permission");
        case Code::fileNoSuchFile: return localized("nameShift.error.missing");
        default: break;
        }
        if (fileError->posixError()) return failureTextForErrno(*fileError->posixError());
        return fileError->localizedDescription();
    }
    if (const auto* localizedError = dynamic_cast<const LocalizedError*>(&error))
        return localizedError->localizedDescription();
    return error.what();
}

void setVolume(Volume volume) {
    std::lock_guard guard(volumeLock);
    installedVolume() = std::move(volume);
}

}  // namespace tarvello::NameShiftRenamer
