#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// One digest-checked file per queued AAF export in a folder of its own, safe
// against crashes and against several processes writing at once: a record is
// written under a unique ".pending-" name, synced, renamed into place with a
// rename that never replaces, and the folder is flushed. Nothing here ever
// overwrites or truncates an existing record. All work is done relative to the
// folder opened without following a symbolic link. Holds no lock: its callers
// serialize their calls.
class JobRecoveryArchive {
public:
    static constexpr std::uint64_t maximumRecordBytes = 67'108'864;
    static constexpr std::string_view pendingPrefix = ".pending-";
    static constexpr std::string_view liveSuffix = ".json";
    static constexpr std::string_view tombstoneSuffix = ".cancelled.json";

    struct Record {
        std::int64_t version = 1;
        std::string id;  // canonical upper-case UUID
        std::string payload;
        std::vector<std::uint8_t> sha256;
        std::optional<std::string> ownerProcess;
        friend bool operator==(const Record&, const Record&) = default;
    };

    class Failure : public LocalizedError {
    public:
        enum class Case {
            invalidRecord,  // too large, not a plain stable file, undecodable, wrong version or digest
            changedRecord,  // the folder does not hold what the operation expects
            unavailable,    // the folder or a file cannot be opened or examined, or a flush failed
        };
        explicit Failure(Case failureCase);
        Case failureCase() const { return case_; }

    private:
        Case case_;
    };

    struct Listing {
        std::vector<Record> records;  // in the order the folder listed them
        std::vector<std::string> names;  // the file of each record
        std::set<std::string> cancelled;
        bool complete = true;  // every entry of the folder was understood
    };

    explicit JobRecoveryArchive(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    // Durable under the live name on a normal return. Writing the same id,
    // payload and owner again succeeds without writing. Throws Failure, the
    // encoder's error or the file system's error (std::system_error).
    void write(const std::string& id, std::string_view payload, const std::optional<std::string>& ownerProcess) const;
    // Every record and tombstone that passed the checks; never throws.
    Listing list() const;
    // True when the id's record is (now or already) the tombstone; false when
    // there is no folder or no file of the id.
    bool markCancelled(const std::string& id) const;
    // Removes the id's file; with `requireCancelled` only a tombstone.
    void remove(const std::string& id, bool requireCancelled) const;
    // Moves a record file unchanged into the folder "<root>.quarantine" beside
    // the archive, under a name no file there has yet; that name, or nothing
    // when the file is gone. Throws Failure unavailable.
    std::optional<std::string> setAside(const std::string& name) const;
    std::filesystem::path quarantineFolder() const { return root_.string() + ".quarantine"; }

    static std::string liveName(const std::string& id) { return id + std::string(liveSuffix); }
    static std::string tombstoneName(const std::string& id) { return id + std::string(tombstoneSuffix); }
    // The encoded form of a record, as written.
    static std::string encode(const Record& record);

private:
    std::filesystem::path root_;
};

}  // namespace tarvello
