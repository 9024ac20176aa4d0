/*
 * Moves finished export items out of a working folder into the folder beside it, with a JSON
 * record on disk from which an interrupted move can be settled. makeOwnedDirectory registers and
 * creates the working folder, beginPublication records the staged items, and publishDirectory and
 * publishVerifiedFile then rename them out. The record must come before the renames, because it is
 * built from the items while they are still staged. finishPublication either deletes the record to
 * commit or rewrites it for rollback. Both ways end in releaseOwnedDirectory, which settles any
 * remaining record through applyRecord before removing the folder.
 */
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Coding/PathJSON.h"
#include "Platform/Crypto/Base64.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"

namespace tarvello::OutputTransaction {
namespace {

using Code = FileOperationError::Code;
using FailureCase = AAFMediaVersion::FailureCase;
using FileState = AAFMediaVersion::FileState;

// 64 MiB, or 67,108,864 bytes. applyRecord tests the size from lstat against it and passes it to
// the read as well, since the file could grow in between.
constexpr std::size_t recordByteLimit = 64u << 20;

fs::path plain(const fs::path& url) { return plainPath(url); }

// lstat that reports absence as nullopt and any other failure as `otherwise`.
std::optional<struct stat> statIfPresent(const fs::path& path, Code otherwise) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return status;
    if (errno == ENOENT) return std::nullopt;
    throw FileOperationError(otherwise, path, errno);
}

// Throws unavailable when lstat fails and, through the FileState constructor, notRegularFile for a
// folder or symlink.
FileState fileStateOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw AAFMediaVersion::Failure(FailureCase::unavailable);
    return FileState(status);
}

// Tells our own item from another that now carries its name; contents are not compared here.
bool hasTypeAndIdentity(const struct stat& status, const AAFPublicationRecord::Object& object) {
    bool rightType = object.directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
    return rightType && FileIdentity::fromStatus(status) == object.identity;
}

// The path alone proves nothing, since another folder may have been renamed to it; the identity
// recorded at creation must still match.
bool folderStillOwned(const OwnedAAFDirectory& folder) { return directoryIdentity(folder.url) == folder.identity; }

// An empty function means the work cannot be cancelled; calling it would throw
// std::bad_function_call.
void checkCancelled(const std::function<bool()>& isCancelled) {
    if (isCancelled && isCancelled()) throw CancellationError();
}

// The publishing rename itself sets the file's status-change time, so a moved
// file is compared by everything else.
bool sameExceptChangeTime(FileState current, const FileState& recorded) {
    // The parameter is a copy, so overwriting its change time leaves the caller's state alone.
    // States differing only in change time, 7 against 9, compare equal; sizes 10 and 11 do not.
    current.changedSeconds = recorded.changedSeconds;
    current.changedNanoseconds = recorded.changedNanoseconds;
    return current == recorded;
}

// Removes nothing and throws unless the published item is still as recorded. Files inside a folder
// are compared in full, change time included, because renaming the folder does not alter their own
// status.
void verifyBeforeRollback(const fs::path& parent, const AAFPublicationRecord::Object& object) {
    fs::path published = parent / object.destinationName;
    if (object.directory) {
        // Without a member list nothing shows which files were ours, so the folder is not given up
        // for removal.
        if (!object.members) throw FileOperationError(Code::fileWriteNoPermission, published);
        std::set<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(published, ec), end; !ec && it != end; it.increment(ec))
            names.insert(it->path().filename().string());
        // A listing error ends the loop early with a partial set, so it must be tested before the
        // names are compared.
        if (ec) throw FileOperationError(Code::fileWriteNoPermission, published, ec.value());
        std::set<std::string> expected;
        for (const auto& [name, state] : *object.members) expected.insert(name);
        // Recorded a.wav and b.wav but found a.wav, b.wav and c.wav: the sets differ and rollback
        // stops, so c.wav is not deleted with the folder. A missing file stops it too.
        if (names != expected) throw FileOperationError(Code::fileWriteNoPermission, published);
        for (const auto& [name, state] : *object.members) {
            if (fileStateOf(published / name) != state)
                throw FileOperationError(Code::fileWriteNoPermission, published / name);
        }
        return;
    }
    // The type and size tests come before FileState is built, because its constructor would throw
    // a different exception for such a status.
    struct stat status {};
    if (!object.fileState || ::lstat(published.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < 0 || !sameExceptChangeTime(FileState(status), *object.fileState))
        throw FileOperationError(Code::fileWriteNoPermission, published);
}

}  // namespace

// Names are appended to a folder path, so each must be a single entry. "take.wav" passes; "a/b"
// fails on the slash, "." and ".." on the leading dot. The explicit length 3 keeps the NUL in the
// search set.
bool isSafeEntryName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ---- Record coding ----

void to_json(nlohmann::json& json, const AAFPublicationRecord::Object& object) {
    json = nlohmann::json{{"identity", object.identity}, {"directory", object.directory}};
    PathJSON::put(json, "sourceName", object.sourceName);
    PathJSON::put(json, "destinationName", object.destinationName);
    if (object.members) {
        // A map's keys are text: a name that is not UTF-8 is kept by its
        // Base64 under a map of its own.
        nlohmann::json members = nlohmann::json::object(), others = nlohmann::json::object();
        for (const auto& [name, state] : *object.members) {
            if (isValidUTF8(name))
                members[name] = state;
            else
                others[base64Encode(name)] = state;
        }
        // Written even when empty: from_json reads the Base64 map only if this key exists, and an
        // absent list makes rollback refuse the folder.
        json["members"] = std::move(members);
        if (!others.empty()) json[PathJSON::bytesKey("members")] = std::move(others);
    }
    if (object.fileState) json["fileState"] = *object.fileState;
}

void from_json(const nlohmann::json& json, AAFPublicationRecord::Object& object) {
    // The argument with at() is evaluated before the call, so the text key is required even when a
    // byte form is present.
    object.sourceName = PathJSON::bytesOr(json, "sourceName", json.at("sourceName").get<std::string>());
    object.destinationName = PathJSON::bytesOr(json, "destinationName", json.at("destinationName").get<std::string>());
    json.at("identity").get_to(object.identity);
    json.at("directory").get_to(object.directory);
    object.members.reset();
    object.fileState.reset();
    if (json.contains("members")) object.members = json.at("members").get<std::map<std::string, FileState>>();
    if (const auto others = json.find(PathJSON::bytesKey("members")); others != json.end() && object.members) {
        for (const auto& [coded, state] : others->items()) {
            std::string name;
            // Raised as a JSON exception so that applyRecord's catch reports it as a corrupt
            // record, like any parse error.
            if (!base64DecodeInto(coded, name)) throw nlohmann::json::other_error::create(501, "member name is not Base64", &json);
            object.members->emplace(std::move(name), state.get<FileState>());
        }
    }
    if (json.contains("fileState")) object.fileState = json.at("fileState").get<FileState>();
}

void to_json(nlohmann::json& json, const AAFPublicationRecord& record) {
    json = nlohmann::json{{"version", record.version}, {"rollback", record.rollback}, {"objects", record.objects}};
}

void from_json(const nlohmann::json& json, AAFPublicationRecord& record) {
    json.at("version").get_to(record.version);
    json.at("rollback").get_to(record.rollback);
    json.at("objects").get_to(record.objects);
}

// Snapshots a staged item before it is moved. The item must exist and have the stated type; since
// lstat does not follow links, a symlink fails as either type.
AAFPublicationRecord::Object AAFPublicationRecord::Object::make(const std::string& sourceName,
                                                                const std::string& destinationName, bool directory,
                                                                const fs::path& folder) {
    if (!isSafeEntryName(sourceName) || !isSafeEntryName(destinationName))
        throw FileOperationError(Code::fileWriteInvalidFileName, destinationName);
    fs::path staged = plain(folder) / sourceName;
    auto status = statIfPresent(staged, Code::fileReadUnknown);
    if (!status) throw FileOperationError(Code::fileWriteInvalidFileName, staged);
    Object object;
    object.sourceName = sourceName;
    object.destinationName = destinationName;
    object.directory = directory;
    object.identity = FileIdentity::fromStatus(*status);
    if (directory) {
        if (!S_ISDIR(status->st_mode)) throw FileOperationError(Code::fileWriteInvalidFileName, staged);
        std::map<std::string, FileState> members;
        std::error_code ec;
        // Lists direct entries only. A subfolder or symlink among them makes fileStateOf throw, so
        // a recorded media folder is flat and holds regular files.
        for (fs::directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec))
            members.emplace(it->path().filename().string(), fileStateOf(it->path()));
        if (ec) throw FileOperationError(Code::fileReadUnknown, staged, ec.value());
        object.members = std::move(members);
    } else {
        if (!S_ISREG(status->st_mode)) throw FileOperationError(Code::fileWriteInvalidFileName, staged);
        object.fileState = fileStateOf(staged);
    }
    return object;
}

// ---- Owned export folders ----

OwnedAAFDirectory makeOwnedDirectory(const fs::path& folder, Defaults& defaults) {
    fs::path url = plain(folder) / (std::string(exportDirectoryPrefix) + makeUUIDString());
    if (!isOwnedDirectoryName(url)) throw FileOperationError(Code::fileWriteInvalidFileName, url);
    // Registered before it exists, so that a crash at any point leaves nothing the
    // start-up cleanup cannot find.
    registerWorkingFile(url, defaults);
    auto giveUp = [&] {
        try {
            unregisterWorkingFile(url, defaults);
        } catch (const std::exception&) {
            // The entry names nothing; the start-up cleanup drops it.
        }
    };
    // mkdir fails if the name already exists, so success means this call created the folder, open
    // to its owner alone.
    if (::mkdir(url.c_str(), 0700) != 0) {
        // Saved first, because the calls inside giveUp may overwrite errno.
        int error = errno;
        giveUp();
        throw FileOperationError(Code::fileWriteUnknown, url, error);
    }
    try {
        // The lstat proves that what carries the name now is our folder, not a symlink.
        FileIdentity identity = FileIdentity::of(url);
        recordDirectoryIdentity(url, identity, defaults);
        return {url, identity};
    } catch (...) {
        ::rmdir(url.c_str());
        // giveUp swallows standard exceptions of its own, so the rethrow below still carries the
        // original failure.
        giveUp();
        throw;
    }
}

AAFPublication beginPublication(const OwnedAAFDirectory& workspace, const fs::path& destination,
                                const std::optional<std::string>& mediaFolderName) {
    fs::path folder = plain(workspace.url);
    std::error_code ec1, ec2;
    // The record stores names without paths, and applyRecord looks for published items beside the
    // working folder. Both parents must therefore be the same folder; resolving symlinks lets two
    // spellings of it match.
    fs::path destinationParent = fs::weakly_canonical(plain(destination).parent_path(), ec1);
    fs::path folderParent = fs::weakly_canonical(folder.parent_path(), ec2);
    if (!folder.filename().string().starts_with(exportDirectoryPrefix) || ec1 || ec2 ||
        destinationParent != folderParent)
        throw FileOperationError(Code::fileWriteInvalidFileName, destination);
    AAFPublicationRecord record;
    // The staged file must already be there as output.aaf and is published under the destination's
    // name; a media folder keeps one name in both places.
    record.objects.push_back(
        AAFPublicationRecord::Object::make("output.aaf", plain(destination).filename().string(), false, folder));
    if (mediaFolderName)
        record.objects.push_back(AAFPublicationRecord::Object::make(*mediaFolderName, *mediaFolderName, true, folder));
    // Exclusive, so a second start in the same workspace fails instead of overwriting the first
    // record.
    writeRecord(record.version, false, record.objects, workspace, true);
    return {workspace, record};
}

// Writes the whole record to a new journal file, syncs it, renames it into place and syncs the
// folder. A reader thus finds the old record or the new one, not a half-written mix.
void writeRecord(int version, bool rollback, const std::vector<AAFPublicationRecord::Object>& objects,
                 const OwnedAAFDirectory& folder, bool exclusive) {
    fs::path directory = plain(folder.url);
    if (!folderStillOwned(folder)) throw FileOperationError(Code::fileWriteNoPermission, directory);
    fs::path journal = directory / ("journal-" + makeUUIDString());
    fs::path record = directory / recordFileName;
    UniqueFd fd(::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) throw FileOperationError(Code::fileWriteUnknown, record, errno);
    // Removes the journal on every way out. After a successful rename the name is gone and the
    // unlink has nothing to do.
    struct JournalRemoval {
        const fs::path& path;
        ~JournalRemoval() { ::unlink(path.c_str()); }
    } removal{journal};

    AAFPublicationRecord content{version, rollback, objects};
    try {
        writeAll(fd.get(), nlohmann::json(content).dump());
        // Synced before the rename, so that after a crash the record's name does not lead to
        // contents that were never flushed.
        syncFile(fd.get());
    } catch (const std::system_error& error) {
        int code = error.code().value();
        throw FileOperationError(FileOperationError::writeCodeForErrno(code), record, code);
    }
    if (exclusive) {
        try {
            moveWithoutReplacing(journal, record);
        } catch (const FileOperationError& error) {
            throw FileOperationError(Code::fileWriteUnknown, record, error.posixError());
        }
    } else if (::rename(journal.c_str(), record.c_str()) != 0) {
        // Replacing is meant here: the record is rewritten as a whole.
        throw FileOperationError(Code::fileWriteUnknown, record, errno);
    }
    // The rename changes the folder, not the file, so the folder needs its own sync to make the
    // new name last.
    UniqueFd folderFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd.valid()) throw FileOperationError(Code::fileWriteUnknown, record, errno);
    // EINVAL and ENOTSUP are tolerated, as some file systems cannot sync a folder.
    if (::fsync(folderFd.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
        throw FileOperationError(Code::fileWriteUnknown, record, errno);
}

// ---- Publishing ----

void publishDirectory(const fs::path& source, const fs::path& destination, const std::function<bool()>& isCancelled) {
    checkCancelled(isCancelled);
    // Never followed: a symlink put in place of the staged folder is not published.
    struct stat status {};
    if (::lstat(plain(source).c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw FileOperationError(Code::fileNoSuchFile, source);
    // Taken while the item is still staged; a rename keeps it, so it can be recorded for the
    // destination afterwards.
    FileIdentity identity = FileIdentity::ofItem(plain(source));
    moveWithoutReplacing(plain(source), destination);
    recordPublishedOutput(destination, identity);
    // Cancelling here throws with the folder already at its destination; finishing without commit
    // is what takes it back.
    checkCancelled(isCancelled);
}

void publishVerifiedFile(const AAFExportVerification::VerifiedOutput& output, const fs::path& destination,
                         const std::function<bool()>& isCancelled) {
    using AAFExportVerification::Failure;
    checkCancelled(isCancelled);
    // The full state is compared, change time included, which works only before the move because
    // the rename sets that time.
    if (fileStateOf(output.url) != output.fileState)
        throw Failure(AAFExportVerification::FailureCase::outputChanged);
    FileIdentity identity = FileIdentity::ofItem(output.url);
    checkCancelled(isCancelled);
    moveWithoutReplacing(output.url, destination);
    recordPublishedOutput(destination, identity);
    checkCancelled(isCancelled);
}

bool finishPublication(const AAFPublication& publication, bool commit, Defaults& defaults) {
    const auto& record = publication.record;
    if (!commit) {
        // The rollback flag reaches the disk before anything is removed, so a crash in between
        // still ends in rollback when the record is settled.
        writeRecord(record.version, true, record.objects, publication.workspace, false);
        releaseOwnedDirectory(publication.workspace, defaults);
        return true;
    }
    using AAFExportVerification::Failure;
    constexpr auto changed = AAFExportVerification::FailureCase::outputChanged;
    fs::path folder = plain(publication.workspace.url);
    fs::path parent = folder.parent_path();
    for (const auto& object : record.objects) {
        struct stat status {};
        // A missing or replaced item stops the commit while the record is still in place.
        if (::lstat((parent / object.destinationName).c_str(), &status) != 0 || !hasTypeAndIdentity(status, object))
            throw Failure(changed);
    }
    if (!folderStillOwned(publication.workspace)) throw Failure(changed);
    // Without a record applyRecord returns at once, so releasing the folder can no longer remove
    // the published items.
    if (::unlink((folder / recordFileName).c_str()) != 0)
        throw FileOperationError(Code::fileWriteUnknown, folder / recordFileName, errno);
    // From here on the publication is final.
    for (const auto& object : record.objects) forgetPublishedOutput(parent / object.destinationName);
    releaseOwnedDirectory(publication.workspace, defaults);
    return true;
}

void releaseOwnedDirectory(const OwnedAAFDirectory& directory, Defaults& defaults) {
    fs::path folder = plain(directory.url);
    // A folder that is already gone only loses its registration, so releasing twice does no harm.
    if (!statIfPresent(folder, Code::fileReadUnknown)) {
        unregisterWorkingFile(folder, defaults);
        return;
    }
    if (!folderStillOwned(directory)) throw FileOperationError(Code::fileWriteNoPermission, folder);
    auto claims = claimRequestDirectories(folder, defaults);
    // Must precede the removal, since the record lies inside the folder. If it throws, folder and
    // registration both stay for a later attempt.
    applyRecord(folder);
    // Only the folder that was checked is emptied, whatever is renamed into its place.
    removeItem(folder, directory.identity);
    unregisterWorkingFile(folder, defaults);
}

// ---- Settling a record ----

void applyRecord(const fs::path& folderURL) {
    fs::path folder = plain(folderURL);
    if (!folder.filename().string().starts_with(exportDirectoryPrefix)) return;
    fs::path recordPath = folder / recordFileName;
    auto status = statIfPresent(recordPath, Code::fileReadUnknown);
    if (!status) return;
    // Checked before opening, because opening a FIFO for reading could block.
    if (!S_ISREG(status->st_mode) || status->st_nlink != 1 || status->st_size < 1 ||
        static_cast<std::size_t>(status->st_size) > recordByteLimit)
        throw FileOperationError(Code::fileReadCorruptFile, recordPath);
    UniqueFd fd(::open(recordPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) throw FileOperationError(Code::fileReadUnknown, recordPath, errno);
    int readError = 0;
    auto bytes = readAll(fd.get(), recordByteLimit, &readError);
    if (!bytes) {
        if (readError != 0) throw FileOperationError(Code::fileReadUnknown, recordPath, readError);
        throw FileOperationError(Code::fileReadCorruptFile, recordPath);
    }
    AAFPublicationRecord record;
    try {
        record = nlohmann::json::parse(*bytes).get<AAFPublicationRecord>();
    } catch (const nlohmann::json::exception&) {
        throw FileOperationError(Code::fileReadCorruptFile, recordPath);
    }
    std::size_t files = 0;
    bool namesSafe = true;
    for (const auto& object : record.objects) {
        files += object.directory ? 0 : 1;
        namesSafe = namesSafe && isSafeEntryName(object.sourceName) && isSafeEntryName(object.destinationName);
    }
    // Exactly one file and at most one folder: two files give a count of 2 and a lone folder gives
    // 0, and both are refused.
    if (record.version != 1 || record.objects.empty() || record.objects.size() > 2 || files != 1 || !namesSafe)
        throw FileOperationError(Code::fileReadCorruptFile, recordPath);

    fs::path parent = folder.parent_path();
    std::vector<const AAFPublicationRecord::Object*> published;
    for (const auto& object : record.objects) {
        // A name still in the working folder means its rename did not happen, so whatever bears
        // the destination name is not ours.
        if (statIfPresent(folder / object.sourceName, Code::fileReadUnknown)) continue;
        auto destination = statIfPresent(parent / object.destinationName, Code::fileReadUnknown);
        if (destination && hasTypeAndIdentity(*destination, object)) published.push_back(&object);
    }
    // With the file moved but the media folder still staged, 1 of 2 items is published, so the
    // file is rolled back even without the flag. If both moved and the flag is off, both stay.
    if (record.rollback || published.size() != record.objects.size()) {
        // Verify everything before removing anything: a changed item stops the whole rollback.
        for (const auto* object : published) verifyBeforeRollback(parent, *object);
        for (const auto* object : published) {
            fs::path item = parent / object->destinationName;
            // Looked up again because the item may have vanished or been replaced since it was
            // verified; such an item is skipped.
            auto current = statIfPresent(item, Code::fileReadUnknown);
            if (!current || FileIdentity::fromStatus(*current) != object->identity) continue;
            removeItem(item, object->identity);
        }
    }
    // Done for kept and removed items alike; an exception above leaves these entries in place.
    for (const auto& object : record.objects) forgetPublishedOutput(parent / object.destinationName);
}

}  // namespace tarvello::OutputTransaction
