#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Foundation/Output/AAFExportVerification.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"

// Outputs are written under hidden working names, registered so that a crash
// leaves nothing unaccounted for, and published without replacing anything.
namespace tarvello::OutputTransaction {

namespace fs = std::filesystem;

inline constexpr std::string_view pendingWorkingFilesKey = "output.pendingWorkingFiles";
inline constexpr std::string_view pendingDirectoryIdentitiesKey = "output.pendingAAFDirectoryIdentities";
inline constexpr std::string_view pendingRequestIdentitiesKey = "output.pendingAAFRequestIdentities";
inline constexpr std::string_view registerLockFileName = "output-register.lock";
inline constexpr std::string_view partMarker = ".tarvello-part-";
inline constexpr std::string_view exportDirectoryPrefix = ".tarvello-aaf-export-";
inline constexpr std::string_view requestDirectoryPrefix = ".aaf-protocol-";
inline constexpr std::string_view requestFileName = "request.json";
inline constexpr std::string_view recordFileName = "publication.json";
// Ordinary (not owned-directory) entries the register keeps at most.
inline constexpr std::size_t registerCap = 100;

// Device and inode of an item the application created, compared before anything
// destructive is done to it (JSON {"volume", "inode"}).
using tarvello::FileIdentity;
DefaultsData encodeIdentity(const FileIdentity& identity);
std::optional<FileIdentity> decodeIdentity(const DefaultsData& data);

// ---- Working names and the working-file register ----

// A path as the register stores it: no trailing slash.
std::string plainPath(const fs::path& url);

bool isWorkingFile(const fs::path& url);
bool isOwnedDirectoryName(const fs::path& url);

// A hidden, registered working name beside `destination`; nothing is created on disk.
// Throws a LocalizedError naming the settings folder (and its volume when it is
// full) when the register cannot be written.
fs::path makeWorkingURL(const fs::path& destination, Defaults& defaults);
// The name a working file of makeWorkingURL is published under (its base as it
// was cut to fit); nothing for any other name.
std::optional<std::string> publishedNameOfWorkingFile(const fs::path& working);

void registerWorkingFile(const fs::path& url, Defaults& defaults, std::optional<FileIdentity> identity = {});
// Records the identity of a registered owned directory once it exists (it is
// registered by path before it is made, so a crash leaves nothing unregistered).
void recordDirectoryIdentity(const fs::path& url, const FileIdentity& identity, Defaults& defaults);
// Removes every entry of that path.
void unregisterWorkingFile(const fs::path& url, Defaults& defaults);
// After publishing: a failed write is logged and the entry is taken out with
// this process's next write of the register. Never throws.
void unregisterPublishedWorkingFile(const fs::path& url, Defaults& defaults) noexcept;
void registerIfWorkingFile(const fs::path& url, Defaults& defaults);
// Removes the item and its entry in the application's store; a failed removal is
// logged and the entry stays, and so does a failed write of the store. Never throws.
void discardWorkingFile(const fs::path& url);
void discardWorkingFile(const fs::path& url, Defaults& defaults) noexcept;
void pruneIdentityRegisters(Defaults& defaults, const std::vector<std::string>& list);

// One register entry: owner text (absent in the older form) and path.
struct RegisterEntry {
    std::optional<std::string> owner;
    std::string path;
};
RegisterEntry parseEntry(std::string_view entry);
std::vector<std::string> readList(Defaults& defaults);
std::map<std::string, DefaultsData> readIdentityMap(Defaults& defaults, std::string_view key);

// Holds the process lock and then the file lock on "output-register.lock".
class RegisterLock {
public:
    RegisterLock();
    ~RegisterLock();
    RegisterLock(const RegisterLock&) = delete;
    RegisterLock& operator=(const RegisterLock&) = delete;

private:
    bool fileLocked_ = false;
};

// ---- Exclusive publish and published outputs ----

// Renames without ever replacing: fileWriteFileExists when `to` is taken (the one
// exclusive move of the file helpers).
using tarvello::moveWithoutReplacing;

void recordPublishedOutput(const fs::path& destination, const FileIdentity& identity);
void forgetPublishedOutput(const fs::path& destination);
std::optional<FileIdentity> publishedOutputIdentity(const fs::path& destination);
// Removes the published item only while it is unchanged: the same identity,
// size, modification time and birth time as when it was recorded.
bool removePublishedOutputIfUnchanged(const fs::path& destination);

// Gives a finished working file its final name and records it, in the order that
// keeps a later take-back safe. The working item must be a regular file or a
// folder, never a symlink put in its place. Once moved, the output counts as
// published: a register that cannot be written then throws nothing.
void publishWorkingFile(const fs::path& workingFile, const fs::path& destination,
                        const std::function<bool()>& isCancelled, Defaults& defaults);

// ---- Request directories and their claims ----

// An exclusive lock on one request file, dropped when the claim goes.
using RequestClaim = UniqueFd;

// Takes the run's shared lock on the open "request.json" (`fd`) and records its identity.
void registerRequest(int fd, const fs::path& requestDirectory, Defaults& defaults);
// Locks every request of `directory` exclusively, without waiting; throws when a run still holds one.
std::vector<RequestClaim> claimRequestDirectories(const fs::path& directory, Defaults& defaults);

// ---- Owned export folders and publication ----

struct OwnedAAFDirectory {
    fs::path url;
    FileIdentity identity;
};

struct AAFPublicationRecord {
    struct Object {
        std::string sourceName;
        std::string destinationName;
        FileIdentity identity;
        bool directory = false;
        std::optional<std::map<std::string, AAFMediaVersion::FileState>> members;
        std::optional<AAFMediaVersion::FileState> fileState;

        // Describes the staged item `folder`/`sourceName`.
        static Object make(const std::string& sourceName, const std::string& destinationName, bool directory,
                           const fs::path& folder);
    };

    int version = 1;
    bool rollback = false;
    std::vector<Object> objects;
};
void to_json(nlohmann::json& json, const AAFPublicationRecord::Object& object);
void from_json(const nlohmann::json& json, AAFPublicationRecord::Object& object);
void to_json(nlohmann::json& json, const AAFPublicationRecord& record);
void from_json(const nlohmann::json& json, AAFPublicationRecord& record);

struct AAFPublication {
    OwnedAAFDirectory workspace;
    AAFPublicationRecord record;
};

bool isSafeEntryName(std::string_view name);

OwnedAAFDirectory makeOwnedDirectory(const fs::path& folder, Defaults& defaults);
AAFPublication beginPublication(const OwnedAAFDirectory& workspace, const fs::path& destination,
                                const std::optional<std::string>& mediaFolderName);
void publishDirectory(const fs::path& source, const fs::path& destination, const std::function<bool()>& isCancelled);
void publishVerifiedFile(const AAFExportVerification::VerifiedOutput& output, const fs::path& destination,
                         const std::function<bool()>& isCancelled);
bool finishPublication(const AAFPublication& publication, bool commit, Defaults& defaults);
void releaseOwnedDirectory(const OwnedAAFDirectory& directory, Defaults& defaults);
void writeRecord(int version, bool rollback, const std::vector<AAFPublicationRecord::Object>& objects,
                 const OwnedAAFDirectory& folder, bool exclusive);
void applyRecord(const fs::path& folder);

// ---- Start-up cleanup ----

// Settles and removes what earlier runs left in the register. Never throws.
void cleanUpPreviousSession(Defaults& defaults);

}  // namespace tarvello::OutputTransaction
