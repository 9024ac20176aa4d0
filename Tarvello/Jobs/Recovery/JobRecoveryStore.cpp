/*
 * Keeps the records of queued jobs through crashes and quits and works out which may be offered
 * again. Media jobs are a JSON list in the settings, beside maps of owners and publication notes;
 * AAF exports are records in the archive. A registration is prepared against a baseline and
 * committed only if the settings still match it. reconcile() joins both sources into a snapshot
 * and refreshes the inputs that cleanup must spare. Where locks are taken together, the order is
 * lock_, the lock file, then protectionLock_.
 */
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Coding/JSONNesting.h"
#include "Platform/Coding/PathJSON.h"
#include "Platform/Files/FolderReach.h"
#include "Platform/Files/UserFolders.h"
#include "Platform/Log/Log.h"
#include "Tarvello/Jobs/Recovery/RecoveryCrashPoint.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {
namespace fs = std::filesystem;
using StoredEntry = JobRecoveryStore::StoredEntry;
using Owners = JobRecoveryStore::Owners;

namespace {

const char* storeFailureKey(JobRecoveryStore::Failure::Case failureCase) {
    using Case = JobRecoveryStore::Failure::Case;
    // There is no default branch, so a compiler can warn about a new case without a key; the
    // return after the switch serves values outside the enumeration.
    switch (failureCase) {
        case Case::lockFile: return "recovery.store.error.lockFile";
        case Case::noSettings: return "recovery.store.error.noSettings";
    }
    return "recovery.store.error.lockFile";
}

// Exactly the four characters that JSON allows between tokens. std::isspace would take more and
// depends on the locale.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives text.size() when only space is left, so callers must check the bound before they read a
// character.
std::size_t skipSpace(std::string_view text, std::size_t i) {
    while (i < text.size() && isJSONSpace(text[i])) ++i;
    return i;
}

// The exact text of each element of a JSON array that is known to be valid.
std::optional<std::vector<std::string_view>> arrayElements(std::string_view text) {
    // The views that come back point into `text` and are valid only as long as it is.
    std::size_t i = skipSpace(text, 0);
    // Valid JSON that is no array, such as an object or null, gives nothing; an empty array gives
    // an empty list.
    if (i >= text.size() || text[i] != '[') return std::nullopt;
    std::vector<std::string_view> elements;
    i = skipSpace(text, i + 1);
    if (i < text.size() && text[i] == ']') return elements;
    while (i < text.size()) {
        const std::size_t start = i;
        // Only a comma or bracket at depth 0 ends an element. In [{"a":[1,2]}, 3] the comma
        // between 1 and 2 stands at depth 2 and is passed over; the one after the closing brace
        // stands at depth 0 and ends the first element.
        int depth = 0;
        bool inString = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (inString) {
                // The character after a backslash is skipped, so an escaped quote does not end the
                // string and brackets behind it are not counted.
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    inString = false;
                continue;
            }
            if (c == '"') {
                inString = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                // This bracket closes the outer array and is no part of the element.
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        // Space before the comma or bracket is cut off, as the space before the element was
        // skipped; the element's own text stays as stored.
        std::size_t end = i;
        while (end > start && isJSONSpace(text[end - 1])) --end;
        elements.push_back(text.substr(start, end - start));
        if (i >= text.size() || text[i] == ']') return elements;
        i = skipSpace(text, i + 1);
    }
    // Reached when the text stops right after the opening bracket or a comma, which valid JSON
    // does not do.
    return std::nullopt;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }
std::string textOf(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// An entry that could not be decoded has no id and so matches none: replacing or removing a job by
// id leaves such entries in the list.
bool sameId(const StoredEntry& entry, const std::string& id) { return entry.descriptor && entry.descriptor->id == id; }

std::vector<JobRecoveryDescriptor> readable(const std::vector<StoredEntry>& entries) {
    std::vector<JobRecoveryDescriptor> out;
    for (const auto& entry : entries)
        if (entry.descriptor) out.push_back(*entry.descriptor);
    return out;
}

// An empty list counts as readable.
bool allReadable(const std::vector<StoredEntry>& entries) {
    return std::all_of(entries.begin(), entries.end(), [](const auto& entry) { return entry.descriptor.has_value(); });
}

// Id → text, or no key at all when empty.
void storeTextDictionary(Defaults& defaults, std::string_view key, const std::map<std::string, std::string>& values) {
    if (values.empty()) {
        defaults.remove(key);
        return;
    }
    DefaultsDictionary stored;
    for (const auto& [id, text] : values) stored.emplace(id, text);
    defaults.set(key, stored);
}

// What a publication note keeps of the working file: what the exclusive move
// carries over to the destination unchanged.
std::string publicationNoteText(const fs::path& destination, const FileSnapshot& working) {
    // Device and inode name the item, and the type is kept beside them. publicationStands()
    // requires all three, so a note without one of them proves nothing.
    nlohmann::json note{{"volume", working.identity.device},
                        {"inode", working.identity.inode},
                        {"type", working.type}};
    PathJSON::put(note, "path", destination.native());
    // The birth time is noted only if the snapshot has one; without it the later check rests on
    // device, inode and type.
    if (working.birthSeconds) note["birthSeconds"] = *working.birthSeconds;
    if (working.birthNanoseconds) note["birthNanoseconds"] = *working.birthNanoseconds;
    return note.dump();
}

// Whether the noted item stands at its destination now. A note that cannot be
// read proves nothing, and neither does an item in its place: an inode freed
// by a delete is reused at once, which the birth time tells apart.
bool publicationStands(const std::string& text) {
    if (!jsonNestingWithin(text)) return false;
    try {
        const auto note = nlohmann::json::parse(text);
        const auto path = PathJSON::get(note, "path");
        if (!path) return false;
        const auto now = fileSnapshot(fs::path(*path));
        if (!now || now->identity.device != note.at("volume").get<std::uint64_t>() ||
            now->identity.inode != note.at("inode").get<std::uint64_t>() || now->type != note.at("type").get<std::uint32_t>())
            return false;
        // If inode 812 was noted as born at second 1000 and a new file with inode 812 was born at
        // 1005, the seconds differ and the note does not stand. An item that now shows no birth
        // time differs as well.
        if (note.contains("birthSeconds") &&
            (now->birthSeconds != note["birthSeconds"].get<std::int64_t>() ||
             now->birthNanoseconds != note.value("birthNanoseconds", std::uint32_t{0})))
            return false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// An exclusive open-file-description lock on the lock file.
UniqueFd openLockFile(const fs::path& file) {
    // Never waits on what is no file (a pipe in its place).
    return UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
}

int setLock(int fd, bool wait) {
    // Start and length stay zero, which covers the whole file however long it is, and the F_OFD
    // commands require l_pid to be zero.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    int rc;
    // A signal can interrupt the wait; the request is then simply made again. Other errors go back
    // to the caller as their number, with 0 for success.
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

std::optional<fs::path> defaultRoot(const std::shared_ptr<Defaults>& defaults) {
    if (!defaults) return std::nullopt;
    try {
        // Just two suites have a root of their own: the test suite inside a test host, and the
        // standard suite. With other settings and no root given, the store runs without an archive
        // and without a lock file.
        if (currentProcessIsTestHost() && defaults->suiteName() == TarvelloTestEnvironment::testSuiteName())
            return TarvelloTestEnvironment::applicationSupportDirectory() / std::string(JobRecoveryStore::rootFolderName);
        if (defaults->suiteName() == Defaults::standardSuiteName) {
            const auto base = dataHomeFolder();
            if (!base) return std::nullopt;
            return *base / "Tarvello" / std::string(JobRecoveryStore::rootFolderName);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The lock file lies beside the folder and is named after it.
fs::path lockFileFor(const fs::path& root) {
    return root.parent_path() / (root.filename().string() + std::string(JobRecoveryStore::lockFileSuffix));
}

}  // namespace

JobRecoveryStore::Failure::Failure(Case failureCase, std::optional<int> posixError,
                                   std::optional<DataFolderProblem> problem)
    : LocalizedError(storeFailureKey(failureCase)), case_(failureCase), posixError_(posixError), problem_(std::move(problem)) {}

// Looking is not passive: missing folders are created and the lock file is opened or created, as
// taking the lock would do. Nothing comes back when both are usable, or when the store has no lock
// file.
std::optional<JobRecoveryStore::DataFolderProblem> JobRecoveryStore::dataFolderProblem() const {
    if (!sperrDatei_) return std::nullopt;
    // A folder: made with its parents, then looked at through its links. A
    // folder on the way that cannot be entered or is none is named itself.
    const auto folderProblem = [](const fs::path& folder) -> std::optional<DataFolderProblem> {
        if (const auto onTheWay = firstUnusableFolder(folder))
            return DataFolderProblem{onTheWay->place, onTheWay->error, true};
        std::error_code made;
        fs::create_directories(folder, made);
        struct stat st {};
        // The error from creating the folder comes first, since the stat after it would often say
        // only that nothing is there.
        if (::stat(folder.c_str(), &st) != 0) return DataFolderProblem{folder, made ? made.value() : errno, true};
        if (!S_ISDIR(st.st_mode)) return DataFolderProblem{folder, ENOTDIR, true};
        // Write and search permission are both needed to create the lock file in this folder.
        if (::access(folder.c_str(), W_OK | X_OK) != 0) return DataFolderProblem{folder, errno, true};
        return std::nullopt;
    };
    if (auto problem = folderProblem(sperrDatei_->parent_path())) return problem;
    {
        // The non-blocking open comes back at once from a pipe, and the check after it reports
        // everything that is no regular file as ENXIO.
        const UniqueFd fd(::open(sperrDatei_->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!fd.valid()) return DataFolderProblem{*sperrDatei_, errno, false};
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return DataFolderProblem{*sperrDatei_, ENXIO, false};
    }
    return std::nullopt;
}

// Entries that were not decoded go back as the text they came with, so rewriting the list does not
// change them. A descriptor that cannot be encoded throws here, before the settings are touched.
std::string encodeStoredRecoveryList(const std::vector<StoredEntry>& entries) {
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += ',';
        text += entries[i].descriptor ? encodeJobRecoveryDescriptor(*entries[i].descriptor).dump() : entries[i].raw;
    }
    text += ']';
    return text;
}

namespace {

// One stored record's text: its descriptor, or the text kept as it is. The
// nesting is bounded before parsing: the decoders recurse once per level.
StoredEntry decodeStoredEntry(std::string_view text) {
    // There are three outcomes: a descriptor; text marked as damaged when it is nested too deeply;
    // and text without the mark when parsing or decoding fails. Only the marked kind is later
    // taken out of the list.
    StoredEntry entry;
    if (!jsonNestingWithin(text)) {
        entry.raw = std::string(text);
        entry.damaged = true;
        return entry;
    }
    try {
        entry.descriptor = decodeJobRecoveryDescriptor(nlohmann::json::parse(text));
    } catch (const std::exception&) {
        entry.raw = std::string(text);
    }
    return entry;
}

DefaultsDate quarantineDate() { return DefaultsDate{static_cast<double>(std::time(nullptr))}; }

}  // namespace

std::optional<std::vector<StoredEntry>> decodeStoredRecoveryList(std::string_view text) {
    // Checking the whole text first lets arrayElements() rely on valid JSON. A syntax error
    // anywhere makes the whole list unreadable, while a valid element of the wrong shape costs
    // only itself.
    if (!nlohmann::json::accept(text)) return std::nullopt;
    auto elements = arrayElements(text);
    if (!elements) return std::nullopt;
    std::vector<StoredEntry> entries;
    entries.reserve(elements->size());
    for (std::string_view element : *elements) entries.push_back(decodeStoredEntry(element));
    return entries;
}

// A job is offered only if no running process has it, the user did not cancel it and its result
// does not already stand at its destination.
std::vector<JobRecoveryDescriptor> JobRecoveryStore::Snapshot::recoverableDescriptors() const {
    std::vector<JobRecoveryDescriptor> out;
    for (const auto& descriptor : descriptors)
        if (!inFlight.contains(descriptor.id) && !cancelled.contains(descriptor.id) && !published.contains(descriptor.id))
            out.push_back(descriptor);
    return out;
}

// This asks for the exact path; isProtected() also covers the folders above a protected file.
bool JobRecoveryStore::Protection::contains(const fs::path& url) const {
    if (cleanupBlocked) return true;
    return std::any_of(inputs.begin(), inputs.end(), [&](const auto& entry) { return entry.second.contains(url); });
}

// The default root is worked out from defaults_, since the parameter has been moved from by then,
// so defaults_ must be declared before root_.
JobRecoveryStore::JobRecoveryStore(std::shared_ptr<Defaults> defaults, std::optional<fs::path> root, bool cleanupBlocked,
                                   std::shared_ptr<const AAFPreparedProjectStore> projects)
    : preparationIdentity_(makeUUIDString()),
      defaults_(std::move(defaults)),
      projects_(projects ? std::move(projects) : AAFPreparedProjectStore::shared()),
      root_(root ? std::move(root) : defaultRoot(defaults_)) {
    if (root_) {
        archive_.emplace(*root_);
        sperrDatei_ = lockFileFor(*root_);
    }
    // Started this way, the store reads nothing and protects every path until the first
    // reconcile() that is complete lifts the block.
    if (cleanupBlocked) {
        protection_.cleanupBlocked = true;
        return;
    }
    reconcile();
}

JobRecoveryStore::~JobRecoveryStore() = default;

std::shared_ptr<JobRecoveryStore> JobRecoveryStore::sharedPointer() {
    // The static is initialised once, even when several threads arrive together. Outside a test
    // host the store starts blocked, so cleanup waits for a reconcile().
    static const std::shared_ptr<JobRecoveryStore> store = [] {
        auto made = std::make_shared<JobRecoveryStore>(TarvelloTestEnvironment::defaults(), std::nullopt,
                                                       !currentProcessIsTestHost());
        // This pointer aims at the view inside the store but shares ownership of the store itself,
        // so whoever holds the protection keeps the store alive.
        RecoveryProtection::install(std::shared_ptr<RecoveryProtection>(made, &made->protectionView_));
        return made;
    }();
    return store;
}

// MARK: settings

JobRecoveryStore::Loaded JobRecoveryStore::loadDescriptors() {
    // Callers hold lock_, because the decoded list in decodedMedia_ is shared.
    const auto stored = defaults_ ? defaults_->storedObject(descriptorsKey) : std::nullopt;
    if (!stored) {
        decodedMedia_.reset();
        return {};
    }
    const bool versionOne = defaults_->integer(versionKey) == 1;
    if (const auto* data = stored->get<DefaultsData>(); versionOne && data) {
        const std::string bytes = textOf(data->bytes);
        // The cache holds only for identical bytes. When another process has rewritten the list,
        // the bytes differ and the list is decoded afresh.
        if (decodedMedia_ && decodedMedia_->first == bytes) return {decodedMedia_->second, true, true};
        if (auto entries = decodeStoredRecoveryList(bytes)) {
            // Nothing is cleaned up on the strength of a job this build cannot read.
            if (!allReadable(*entries)) setCleanupBlocked();
            decodedMedia_.emplace(bytes, *entries);
            return {std::move(*entries), true, true};
        }
    }
    decodedMedia_.reset();
    // Another version, another type or broken JSON comes back as not readable, and the writers
    // below then leave the stored list alone.
    return {{}, false, versionOne};
}

Owners JobRecoveryStore::loadOwners() const {
    if (!defaults_) return {};
    auto stored = defaults_->dictionary(ownersKey);
    if (!stored) return {};
    Owners owners;
    for (const auto& [key, value] : *stored) {
        const auto* text = value.get<std::string>();
        // One value that is no text voids the whole map, whereas loadPublications() skips just the
        // note concerned.
        if (!text) return {};
        owners.emplace(key, *text);
    }
    return owners;
}

std::map<std::string, std::string> JobRecoveryStore::loadPublications() const {
    std::map<std::string, std::string> notes;
    if (!defaults_) return notes;
    const auto stored = defaults_->dictionary(publicationsKey);
    if (!stored) return notes;
    for (const auto& [id, value] : *stored)
        if (const auto* text = value.get<std::string>()) notes.emplace(id, *text);
    return notes;
}

void JobRecoveryStore::writePublications(const std::map<std::string, std::string>& notes) {
    if (defaults_) storeTextDictionary(*defaults_, publicationsKey, notes);
}

void JobRecoveryStore::writeDescriptors(const std::string& bytes, std::vector<StoredEntry> entries, bool versionIsOne) {
    if (!defaults_) return;
    // The version goes first: a crash between the two writes then leaves a list
    // that reads, never data under a missing version that would stay unreadable.
    if (!versionIsOne) defaults_->set(versionKey, std::int64_t{1});
    RecoveryCrashPoint::reach("store.writeDescriptors.version");
    defaults_->set(descriptorsKey, DefaultsData{bytesOf(bytes)});
    // The entries must be the ones that `bytes` encodes, because the next load returns them for
    // these bytes without decoding.
    decodedMedia_.emplace(bytes, std::move(entries));
}

void JobRecoveryStore::writeOwners(const Owners& owners) {
    if (defaults_) storeTextDictionary(*defaults_, ownersKey, owners);
}

void JobRecoveryStore::storeDescriptorsOrDefer(std::vector<StoredEntry> entries, bool versionIsOne) {
    // Inside a batch the list waits in memory and replaces the one before it; endBatch() writes
    // the last one.
    if (batchDepth_ > 0) {
        batchPending_ = std::move(entries);
        return;
    }
    try {
        const std::string bytes = encodeStoredRecoveryList(entries);
        writeDescriptors(bytes, std::move(entries), versionIsOne);
    } catch (const std::exception&) {
        // Nothing is written; the stored list stays as it was.
    }
}

// This can only set the block; reconcile() is the place that lifts it.
void JobRecoveryStore::setCleanupBlocked() {
    std::lock_guard guard(protectionLock_);
    protection_.cleanupBlocked = true;
}

// MARK: lists kept aside

void JobRecoveryStore::keepAside(DefaultsDictionary record) {
    // emplace does not overwrite, so a record must come without these two keys. As "told" starts
    // out false, takeUntoldQuarantines() will count the record.
    record.emplace("quarantinedAt", quarantineDate());
    record.emplace("told", false);
    DefaultsArray kept;
    if (const auto earlier = defaults_->storedObject(quarantineKey)) {
        if (const auto* array = earlier->get<DefaultsArray>())
            kept = *array;
        else
            kept.push_back(*earlier);  // whatever stands there is kept too
    }
    kept.emplace_back(std::move(record));
    defaults_->set(quarantineKey, kept);
}

bool JobRecoveryStore::quarantineLocked() {
    // Needs lock_ held. During a batch nothing is set aside, because the pending list would be
    // written over the result at the end.
    if (!defaults_ || batchDepth_ > 0) return false;
    const auto stored = defaults_->storedObject(descriptorsKey);
    if (!stored) return false;
    // A list that reads loses only its damaged entries. The rest of this function is for a list
    // that does not read at all, which goes aside whole together with its version.
    if (auto loaded = loadDescriptors(); loaded.readable) return quarantineDamagedEntries(std::move(loaded.entries));
    DefaultsDictionary record{{"descriptors", *stored}};
    if (const auto version = defaults_->storedObject(versionKey)) record.emplace("version", *version);
    // Kept aside before the list goes: a crash in between leaves it twice, never lost.
    keepAside(std::move(record));
    RecoveryCrashPoint::reach("store.quarantine.kept");
    defaults_->remove(descriptorsKey);
    defaults_->remove(versionKey);
    decodedMedia_.reset();
    Logger("processing").error("Wiederherstellungsliste unlesbar; beiseitegelegt, neue Liste begonnen");
    return true;
}

bool JobRecoveryStore::quarantineDamagedEntries(std::vector<StoredEntry> entries) {
    std::vector<StoredEntry> damaged;
    // Entries that failed to decode without being damaged stay in the list, so that a build which
    // knows them can still read them.
    std::erase_if(entries, [&](StoredEntry& entry) {
        if (!entry.damaged) return false;
        damaged.push_back(std::move(entry));
        return true;
    });
    if (damaged.empty()) return false;
    const std::string aside = encodeStoredRecoveryList(damaged);
    // The "entries" mark tells takeUntoldQuarantines() that this holds single records and not a
    // whole list.
    keepAside({{"descriptors", DefaultsData{bytesOf(aside)}}, {"version", std::int64_t{1}}, {"entries", true}});
    RecoveryCrashPoint::reach("store.quarantine.kept");
    const std::string bytes = encodeStoredRecoveryList(entries);
    // The version counts as present because only a list under version 1 is loaded as readable and
    // so gets here.
    writeDescriptors(bytes, std::move(entries), true);
    Logger("processing").error("Beschaedigte Wiederherstellungseintraege beiseitegelegt: " + std::to_string(damaged.size()));
    return true;
}

bool JobRecoveryStore::quarantineDamagedArchiveRecords() {
    if (!archive_ || !defaults_) return false;
    const auto listing = archive_->list();
    bool kept = false;
    for (std::size_t i = 0; i < listing.records.size(); ++i) {
        // Only records nested too deeply are set aside. One that fails to decode for another
        // reason stays in the archive and keeps reconcile() incomplete.
        if (jsonNestingWithin(listing.records[i].payload)) continue;
        try {
            // names and records run in parallel, so the same index serves both. The settings keep
            // the name that setAside() returned, not the record's content.
            if (const auto name = archive_->setAside(listing.names[i])) {
                keepAside({{"archiveRecord", *name}});
                kept = true;
                Logger("processing").error("Beschaedigter Archiveintrag beiseitegelegt: " + *name);
            }
        } catch (const std::exception&) {
            // It stays and blocks cleanup, as any record that cannot be read.
        }
    }
    return kept;
}

bool JobRecoveryStore::quarantineUnreadableList() noexcept {
    bool quarantined = false;
    try {
        std::lock_guard guard(lock_);
        if (batchDepth_ > 0) return false;
        UniqueFd held = acquireFileLock();
        quarantined = quarantineLocked();
        // The call stands before the ||, so the archive is searched even when the list has already
        // been set aside.
        quarantined = quarantineDamagedArchiveRecords() || quarantined;
    } catch (const std::exception&) {
        return false;
    }
    // Reported after both locks have been given up, so that the handler can call into the store.
    if (quarantined) reportQuarantine();
    return quarantined;
}

void JobRecoveryStore::setQuarantineHandler(std::function<void()> handler) {
    std::lock_guard guard(quarantineHandlerLock_);
    quarantineHandler_ = std::move(handler);
}

void JobRecoveryStore::reportQuarantine() {
    std::function<void()> handler;
    {
        std::lock_guard guard(quarantineHandlerLock_);
        // The handler is copied out and called without its lock, so it may itself set another
        // handler.
        handler = quarantineHandler_;
    }
    if (handler) handler();
}

JobRecoveryStore::Untold JobRecoveryStore::takeUntoldQuarantines() noexcept {
    try {
        std::lock_guard guard(lock_);
        if (!defaults_) return {};
        // A batch already holds the lock file, so no second lock is asked for.
        UniqueFd held = batchSperrFD_.valid() ? UniqueFd() : acquireFileLock();
        auto kept = defaults_->array(quarantineKey);
        if (!kept) return {};
        Untold untold;
        for (DefaultsValue& value : *kept) {
            auto* record = std::get_if<DefaultsDictionary>(&value.value);
            if (!record) continue;
            auto told = record->find("told");
            // A record without a "told" value counts as not yet told.
            if (told != record->end() && told->second.asBoolean().value_or(false)) continue;
            (*record)["told"] = true;
            const auto entries = record->find("entries");
            // A set-aside group of entries counts once, however many it holds: one whole list and
            // one group of three damaged entries give 1 list and 1 record.
            if (record->contains("archiveRecord") || (entries != record->end() && entries->second.asBoolean().value_or(false)))
                ++untold.records;
            else
                ++untold.lists;
        }
        // The marks are saved only when something new was found, and a second call then finds
        // nothing left to tell.
        if (untold.total() > 0) defaults_->set(quarantineKey, *kept);
        return untold;
    } catch (const std::exception&) {
        return {};
    }
}

// MARK: lock file

UniqueFd JobRecoveryStore::acquireFileLock() {
    // Waits as long as another holder has the lock, and closing the returned descriptor releases
    // it. An empty descriptor comes back when there is no lock file or it cannot be opened or
    // locked; the caller gets no exception for that.
    if (!sperrDatei_) return {};
    std::error_code ignored;
    fs::create_directories(sperrDatei_->parent_path(), ignored);
    UniqueFd fd = openLockFile(*sperrDatei_);
    if (!fd.valid()) return {};
    if (setLock(fd.get(), true) != 0) return {};
    return fd;
}

std::optional<UniqueFd> JobRecoveryStore::tryAcquireFileLock() {
    // Three results must be told apart: a descriptor that holds the lock, an empty descriptor when
    // the store has no lock file, and nothing when someone else holds the lock. Faults are thrown.
    if (!sperrDatei_) return UniqueFd();
    // What is at fault, named: the folder or the file, and why.
    const auto fail = [this](int error, const fs::path& place, bool folder) {
        // A fresh look at folder and file gives the most exact cause. If it finds none, the place
        // and error handed in are used, with EIO in place of a zero.
        if (auto problem = dataFolderProblem()) return Failure(Failure::Case::lockFile, problem->error, std::move(problem));
        error = error ? error : EIO;
        return Failure(Failure::Case::lockFile, error, DataFolderProblem{place, error, folder});
    };
    std::error_code ec;
    fs::create_directories(sperrDatei_->parent_path(), ec);
    if (ec) throw fail(ec.value(), sperrDatei_->parent_path(), true);
    UniqueFd fd = openLockFile(*sperrDatei_);
    if (!fd.valid()) throw fail(errno, *sperrDatei_, false);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw fail(ENXIO, *sperrDatei_, false);
    const int error = setLock(fd.get(), false);
    if (error == 0) return fd;
    // POSIX allows either number for a lock held elsewhere. That is no fault, so the caller may
    // try again later.
    if (error == EAGAIN || error == EACCES) return std::nullopt;
    throw fail(error, *sperrDatei_, false);
}

// MARK: registration

std::optional<JobRecoveryStore::Baseline> JobRecoveryStore::readRegistrationBaseline() {
    // Needs lock_ held. While a batch is open the settings do not yet show its changes, so they
    // would make a wrong baseline.
    if (batchDepth_ > 0) return std::nullopt;
    // The lock file is released on return and does not cover the time up to the commit, which is
    // why the commit compares everything again.
    auto held = tryAcquireFileLock();
    if (!held) return std::nullopt;
    Baseline baseline;
    baseline.quarantined = quarantineLocked();
    const auto stored = defaults_->storedObject(descriptorsKey);
    if (const auto* data = stored ? stored->get<DefaultsData>() : nullptr) baseline.data = data->bytes;
    // Presence is noted apart from the data, because a stored value of another type is present but
    // gives no bytes.
    baseline.present = stored.has_value();
    baseline.version = defaults_->integer(versionKey);
    baseline.owners = loadOwners();
    if (baseline.data && decodedMedia_ && decodedMedia_->first == textOf(*baseline.data))
        baseline.cached = decodedMedia_->second;
    return baseline;
}

std::optional<JobRecoveryStore::PreparedMediaRegistration> JobRecoveryStore::prepareMediaRegistration(
    const std::vector<JobRecoveryDescriptor>& descriptors) {
    if (!defaults_) throw Failure(Failure::Case::noSettings);
    // A registration that would last only in memory protects nothing after a crash.
    defaults_->requireSaving();
    // AAF project exports are kept in the archive (archiveAAFExport), never here.
    for (const auto& descriptor : descriptors)
        if (descriptor.family == JobRecoveryDescriptor::Family::aafProjectExport)
            throw std::invalid_argument("an AAF project export is archived, not registered");
    std::optional<Baseline> baseline;
    {
        // The lock covers only the reading. Decoding and encoding a long list happen outside it
        // and hold nobody up.
        std::lock_guard guard(lock_);
        baseline = readRegistrationBaseline();
    }
    if (!baseline) return std::nullopt;
    if (baseline->quarantined) reportQuarantine();

    std::vector<StoredEntry> existing;
    if (baseline->present) {
        std::optional<std::vector<StoredEntry>> decoded;
        if (baseline->version == 1 && baseline->data)
            decoded = baseline->cached ? baseline->cached : decodeStoredRecoveryList(textOf(*baseline->data));
        // An unreadable list was kept aside under the same lock: only a list
        // changed since then lands here, and the next preparation reads it afresh.
        if (!decoded) return std::nullopt;
        existing = std::move(*decoded);
    }
    if (!allReadable(existing)) setCleanupBlocked();

    PreparedMediaRegistration registration;
    for (auto& entry : existing) {
        // A new descriptor replaces the stored one with the same id and goes to the end: with A
        // and B stored, registering a new B and C gives A, B, C.
        const bool replaced = std::any_of(descriptors.begin(), descriptors.end(),
                                          [&](const auto& d) { return sameId(entry, d.id); });
        if (!replaced) registration.entries.push_back(std::move(entry));
    }
    for (const auto& descriptor : descriptors) registration.entries.push_back(StoredEntry{descriptor, {}});
    // A descriptor that cannot be written throws here, while the settings are still unchanged.
    registration.data = encodeStoredRecoveryList(registration.entries);
    registration.descriptors = readable(registration.entries);

    registration.owners = baseline->owners;
    const auto identity = currentProcessIdentity();
    for (const auto& descriptor : descriptors) {
        // If this process has no identity to record, an older owner under the same id is removed
        // too, so that the job does not seem to belong to that process.
        if (identity)
            registration.owners[descriptor.id] = *identity;
        else
            registration.owners.erase(descriptor.id);
    }
    registration.identity = preparationIdentity_;
    registration.baselineData = std::move(baseline->data);
    registration.baselinePresent = baseline->present;
    registration.baselineVersion = baseline->version;
    // The baseline owners may be moved away only now: the new owner map was copied from them
    // above.
    registration.baselineOwners = std::move(baseline->owners);
    return registration;
}

bool JobRecoveryStore::commitMediaRegistration(const PreparedMediaRegistration& registration) {
    std::lock_guard guard(lock_);
    // A registration can be committed only to the store that prepared it, which the identity made
    // in the constructor shows.
    if (registration.identity != preparationIdentity_ || batchDepth_ > 0 || !defaults_) return false;
    auto held = tryAcquireFileLock();
    if (!held) return false;
    const auto stored = defaults_->storedObject(descriptorsKey);
    std::optional<std::vector<std::uint8_t>> data;
    if (const auto* bytes = stored ? stored->get<DefaultsData>() : nullptr) data = bytes->bytes;
    // Any change since the preparation stops the commit with nothing written. Suppose A was stored
    // and another process has since added B: writing the prepared list of A and C would lose B.
    // The caller has to prepare anew.
    if (stored.has_value() != registration.baselinePresent ||
        defaults_->integer(versionKey) != registration.baselineVersion || data != registration.baselineData ||
        loadOwners() != registration.baselineOwners)
        return false;

    // The list goes before the owners. A crash between the two leaves a new job without an owner,
    // and reconcile() does not count such a job as running, so it can be offered again.
    writeDescriptors(registration.data, registration.entries, registration.baselineVersion == 1);
    RecoveryCrashPoint::reach("store.commit.descriptors");
    writeOwners(registration.owners);
    RecoveryCrashPoint::reach("store.commit.owners");
    // A list the settings kept in memory alone, their file failing, protects nothing after a crash.
    defaults_->requireSaving();
    std::lock_guard protectionGuard(protectionLock_);
    // The prepared list holds the earlier jobs as well, so their inputs are refreshed too. Nothing
    // is taken away here; remove() and a complete reconcile() do that.
    for (const auto& descriptor : registration.descriptors)
        protection_.inputs[descriptor.id] = descriptor.protectedInputs();
    return true;
}

// MARK: removal and batches

void JobRecoveryStore::remove(const std::string& id) noexcept {
    std::lock_guard guard(lock_);
    // The quit kept the queue: its cancellations must not take it back.
    if (keptForTermination_) return;
    // A record that could not be removed from the archive still names its inputs, so their
    // protection stays with it.
    bool archiveRemoved = true;
    if (archive_) {
        try {
            archive_->remove(id, false);
        } catch (const std::exception&) {
            archiveRemoved = false;
        }
    }
    if (archiveRemoved) {
        std::lock_guard protectionGuard(protectionLock_);
        protection_.inputs.erase(id);
    }
    RecoveryCrashPoint::reach("store.remove.archive");
    try {
        // A batch already holds the lock on its own descriptor. Opening the file a second time
        // would give a separate lock owner, and the store would wait for itself without end.
        if (!batchSperrFD_.valid()) {
            UniqueFd held = acquireFileLock();
            removeLocked(id);
        } else {
            removeLocked(id);
        }
    } catch (const std::exception&) {
        // The settings could not be written: the entry stays and is offered again.
    }
}

void JobRecoveryStore::removeLocked(const std::string& id) {
    std::vector<StoredEntry> entries;
    bool versionIsOne = false;
    // Within a batch each removal builds on the one before. With A, B and C stored, removing A and
    // then B leaves C; starting from the settings again would bring A back.
    if (batchPending_) {
        entries = *batchPending_;
    } else {
        auto loaded = loadDescriptors();
        // An unreadable list cannot be searched for the id, so owners and notes are left as they
        // are too.
        if (!loaded.readable) return;
        entries = std::move(loaded.entries);
        versionIsOne = loaded.versionOne;
    }
    const auto before = entries.size();
    std::erase_if(entries, [&](const StoredEntry& entry) { return sameId(entry, id); });
    // Without a match the settings are not written at all.
    if (entries.size() != before) storeDescriptorsOrDefer(std::move(entries), versionIsOne);

    Owners owners = batchPendingOwners_ ? *batchPendingOwners_ : loadOwners();
    if (owners.erase(id) > 0) {
        if (batchDepth_ > 0)
            batchPendingOwners_ = std::move(owners);
        else
            writeOwners(owners);
    }
    // Only once the descriptor is gone for good: a note without its descriptor
    // is harmless and pruned later, a descriptor without its note would run a
    // finished job again. A batch writes the list at its end.
    if (batchDepth_ > 0) return;
    auto notes = loadPublications();
    if (notes.erase(id) > 0) writePublications(notes);
}

bool JobRecoveryStore::notePublication(const std::string& id, const fs::path& destination,
                                       const FileSnapshot& working) noexcept {
    try {
        std::lock_guard guard(lock_);
        if (!defaults_) return false;
        UniqueFd held = batchSperrFD_.valid() ? UniqueFd() : acquireFileLock();
        auto notes = loadPublications();
        // Notes are keyed by job, so a second publication of a job replaces its first note. The
        // note alone removes nothing; reconcile() checks it against the destination.
        notes[id] = publicationNoteText(destination, working);
        writePublications(notes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void JobRecoveryStore::dropPublishedJobs(const std::set<std::string>& published) noexcept {
    try {
        std::lock_guard guard(lock_);
        if (!defaults_ || batchDepth_ > 0) return;
        UniqueFd held = acquireFileLock();
        // Each id goes through the same steps as a single removal: list, owner, then note.
        for (const auto& id : published) removeLocked(id);
        // Read afresh under the lock file, so that no registration slips in between.
        auto loaded = loadDescriptors();
        // The notes are pruned only when each entry can be read, because an undecoded entry might
        // be the very job that a note belongs to.
        if (!loaded.readable || !allReadable(loaded.entries)) return;
        auto notes = loadPublications();
        const auto before = notes.size();
        std::erase_if(notes, [&](const auto& note) {
            return std::none_of(loaded.entries.begin(), loaded.entries.end(),
                                [&](const StoredEntry& entry) { return sameId(entry, note.first); });
        });
        if (notes.size() != before) writePublications(notes);
    } catch (const std::exception&) {
        // Left for the next launch: a note alone changes nothing.
    }
}

void JobRecoveryStore::beginBatch() {
    std::lock_guard guard(lock_);
    // Only the outermost batch takes the lock file, and keeps it until its own end, so other
    // processes wait for the whole batch. Inner batches just count.
    if (batchDepth_ == 0) batchSperrFD_ = acquireFileLock();
    ++batchDepth_;
}

void JobRecoveryStore::endBatch() {
    std::lock_guard guard(lock_);
    // An end without a beginning is ignored, so the depth cannot become negative.
    if (batchDepth_ < 1) return;
    if (--batchDepth_ > 0) return;
    try {
        if (batchPending_) {
            auto entries = std::move(*batchPending_);
            batchPending_.reset();
            try {
                const std::string bytes = encodeStoredRecoveryList(entries);
                // The batch did not keep whether the version stands in the settings, so false has
                // it written again before the list.
                writeDescriptors(bytes, std::move(entries), false);
            } catch (const nlohmann::json::exception&) {
            } catch (const std::invalid_argument&) {
            }
            RecoveryCrashPoint::reach("store.endBatch.descriptors");
        }
        if (batchPendingOwners_) {
            auto owners = std::move(*batchPendingOwners_);
            batchPendingOwners_.reset();
            writeOwners(owners);
            RecoveryCrashPoint::reach("store.endBatch.owners");
        }
    } catch (const std::exception&) {
    }
    // The lock is given up even when a write has failed; otherwise other processes would go on
    // waiting for it.
    batchSperrFD_.reset();
}

void JobRecoveryStore::persistForTermination() noexcept {
    std::lock_guard guard(lock_);
    // Removals waiting in a batch are thrown away. The settings still hold the list from before
    // them, so the queue survives the quit.
    batchPending_.reset();
    batchPendingOwners_.reset();
    // From here on remove() returns at once, in this store, for the rest of its life.
    keptForTermination_ = true;
    try {
        if (!batchSperrFD_.valid()) {
            UniqueFd held = acquireFileLock();
            rewriteForTermination();
        } else {
            rewriteForTermination();
        }
    } catch (const std::exception&) {
    }
}

void JobRecoveryStore::rewriteForTermination() {
    if (!defaults_) return;
    Owners owners = loadOwners();
    auto loaded = loadDescriptors();
    // A list that cannot be read is not this process's to rewrite.
    if (!loaded.readable) return;
    // This process's own queue stays too: the next start offers it once this
    // process has ended. Only descriptors that nobody owns go.
    std::vector<StoredEntry> keep;
    // Undecoded entries stay because their owner cannot be looked up. With A owned, B without an
    // owner and C undecoded, A and C are kept.
    for (auto& entry : loaded.entries)
        if (!entry.descriptor || owners.contains(entry.descriptor->id)) keep.push_back(std::move(entry));
    auto notes = loadPublications();
    std::erase_if(notes, [&](const auto& note) {
        return std::none_of(keep.begin(), keep.end(), [&](const StoredEntry& entry) { return sameId(entry, note.first); });
    });
    // With nothing to keep, all four keys go, so the next start finds no empty list and no
    // leftover owners or notes.
    if (keep.empty()) {
        defaults_->remove(descriptorsKey);
        defaults_->remove(versionKey);
        defaults_->remove(ownersKey);
        defaults_->remove(publicationsKey);
        decodedMedia_.reset();
        return;
    }
    try {
        const std::string bytes = encodeStoredRecoveryList(keep);
        // The list is passed as a copy, because the entries are needed again below to choose the
        // owners.
        writeDescriptors(bytes, keep, loaded.versionOne);
    } catch (const nlohmann::json::exception&) {
        // If the list cannot be encoded, owners and notes are left alone too and still match the
        // list that stays stored.
        return;
    } catch (const std::invalid_argument&) {
        return;
    }
    // Owners of jobs that are no longer in the list are dropped along with them.
    Owners kept;
    for (const auto& entry : keep)
        if (entry.descriptor)
            if (auto owner = owners.find(entry.descriptor->id); owner != owners.end()) kept.insert(*owner);
    writeOwners(kept);
    writePublications(notes);
}

// MARK: archive and protection

void JobRecoveryStore::archiveAAFExport(const JobRecoveryDescriptor& descriptor) {
    using ArchiveFailure = JobRecoveryArchive::Failure;
    // Only an AAF export with its payload can be archived, and only if the store has a root;
    // otherwise this throws before anything is written.
    if (descriptor.family != JobRecoveryDescriptor::Family::aafProjectExport || !descriptor.aafExport || !archive_)
        throw ArchiveFailure(ArchiveFailure::Case::invalidRecord);
    std::lock_guard guard(lock_);
    const auto inputs = descriptor.aafExport->inputURLs();
    try {
        const std::string payload = nlohmann::json(encodeJobRecoveryDescriptor(descriptor)).dump();
        archive_->write(descriptor.id, payload, currentProcessIdentity());
    } catch (...) {
        // A write that threw may still have left its record behind. The archive is listed again:
        // if the record is there, its inputs are protected, and if the listing is incomplete, all
        // cleanup stops. The error then goes on to the caller.
        const auto listing = archive_->list();
        std::lock_guard protectionGuard(protectionLock_);
        if (!listing.complete) protection_.cleanupBlocked = true;
        if (std::any_of(listing.records.begin(), listing.records.end(),
                        [&](const auto& record) { return record.id == descriptor.id; }))
            protection_.inputs[descriptor.id] = inputs;
        throw;
    }
    std::lock_guard protectionGuard(protectionLock_);
    protection_.inputs[descriptor.id] = inputs;
}

void JobRecoveryStore::removeCancelledArchivedExport(const std::string& id) {
    std::lock_guard guard(lock_);
    // Unlike remove(), this lets the archive's error through, and the protection below is then
    // still in place.
    if (archive_) archive_->remove(id, true);
    std::lock_guard protectionGuard(protectionLock_);
    protection_.inputs.erase(id);
}

std::optional<bool> JobRecoveryStore::markArchivedExportCancelled(const std::string& id) {
    std::lock_guard guard(lock_);
    // Nothing means that there is no archive. The callers read a false inside differently: the
    // record owner's markCancelled() throws, while withdrawOffered() takes the job as discarded.
    if (!archive_) return std::nullopt;
    return archive_->markCancelled(id);
}

bool JobRecoveryStore::isProtected(const fs::path& path) const {
    const std::string candidate = standardizedPath(path).string();
    std::lock_guard guard(protectionLock_);
    if (protection_.cleanupBlocked) return true;
    for (const auto& [id, urls] : protection_.inputs)
        for (const fs::path& url : urls) {
            const std::string text = standardizedPath(url).string();
            if (text == candidate) return true;
            // A folder is protected when a protected file lies below it. With /w/job/a.wav
            // protected, /w/job is too; /w/jo is not, since the next character is b and no slash.
            // The root needs its own test because its text already ends in the slash.
            if (text.size() > candidate.size() && text.compare(0, candidate.size(), candidate) == 0 &&
                (text[candidate.size()] == '/' || candidate == "/"))
                return true;
        }
    return false;
}

bool JobRecoveryStore::protectionContains(const fs::path& url) const {
    std::lock_guard guard(protectionLock_);
    return protection_.contains(url);
}

JobRecoveryStore::Protection JobRecoveryStore::protectionSnapshot() const {
    std::lock_guard guard(protectionLock_);
    // A copy is handed out, so the caller can look through it without the lock while the store
    // goes on changing.
    return protection_;
}

// MARK: reconciliation

JobRecoveryStore::Snapshot JobRecoveryStore::reconcile() noexcept {
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    try {
        auto loaded = loadDescriptors();
        // While a batch is open, its pending list counts and not the older one in the settings.
        std::vector<StoredEntry> working = batchPending_ ? *batchPending_ : loaded.entries;
        // `complete` decides whether cleanup may run. One unreadable entry or a partial archive
        // listing is enough to make it false.
        bool complete = loaded.readable && allReadable(working);
        std::vector<JobRecoveryDescriptor> descriptors = readable(working);
        std::map<std::string, std::string> archivedOwners;
        if (archive_) {
            auto listing = archive_->list();
            complete = complete && listing.complete;
            snapshot.cancelled = std::move(listing.cancelled);
            for (auto& record : listing.records) {
                JobRecoveryDescriptor descriptor;
                // A job this version cannot read (a later family, say) may still need its
                // inputs and its prepared project: nothing is cleaned up on its account.
                StoredEntry read = decodeStoredEntry(record.payload);
                if (!read.descriptor) {
                    complete = false;
                    continue;
                }
                descriptor = std::move(*read.descriptor);
                if (descriptor.id != record.id || descriptor.family != JobRecoveryDescriptor::Family::aafProjectExport ||
                    !descriptor.aafExport)
                    continue;
                // If a job stands both in the list and in the archive, the archived descriptor
                // wins and the id appears just once.
                std::erase_if(descriptors, [&](const auto& d) { return d.id == descriptor.id; });
                descriptors.push_back(std::move(descriptor));
                if (record.ownerProcess) archivedOwners[record.id] = *record.ownerProcess;
            }
        }

        std::map<std::string, std::set<fs::path>> inputs;
        // Worked out before the protection lock is taken, because resolving links goes to the file
        // system.
        for (const auto& descriptor : descriptors) inputs[descriptor.id] = descriptor.protectedInputs();
        {
            std::lock_guard protectionGuard(protectionLock_);
            // A complete view replaces the protection, so jobs that are gone lose theirs. An
            // incomplete one only adds to it, because a job missing from it may merely be
            // unreadable.
            if (complete)
                protection_.inputs = std::move(inputs);
            else
                for (auto& [id, urls] : inputs) protection_.inputs[id] = std::move(urls);
            protection_.cleanupBlocked = !complete;
        }

        const Owners owners = loadOwners();
        // Each owner is looked up once per pass: twenty jobs of one process lead to a single
        // check, and all twenty get the same answer.
        std::map<std::string, bool> ended;
        auto hasEnded = [&](const std::string& owner) {
            auto known = ended.find(owner);
            if (known == ended.end()) known = ended.emplace(owner, isProcessIdentityGone(owner)).first;
            return known->second;
        };
        for (const auto& descriptor : descriptors) {
            // A media job is in flight while its recorded owner lives; one without an owner is
            // not.
            if (!descriptor.aafExport) {
                auto owner = owners.find(descriptor.id);
                if (owner != owners.end() && !hasEnded(owner->second)) snapshot.inFlight.insert(descriptor.id);
            } else if (auto owner = archivedOwners.find(descriptor.id); owner != archivedOwners.end()) {
                if (!hasEnded(owner->second)) snapshot.inFlight.insert(descriptor.id);
            } else {
                // An archived export without a recorded owner is judged by its prepared project:
                // in use means in flight.
                const auto& project = descriptor.aafExport->project();
                if (projects_->isProjectInUse(project, project.directory.parent_path()))
                    snapshot.inFlight.insert(descriptor.id);
            }
        }
        const auto notes = loadPublications();
        for (const auto& descriptor : descriptors) {
            // A job still running is not tested for publication, and AAF exports are not judged by
            // these notes at all.
            if (descriptor.aafExport || snapshot.inFlight.contains(descriptor.id)) continue;
            if (const auto note = notes.find(descriptor.id); note != notes.end() && publicationStands(note->second))
                snapshot.published.insert(descriptor.id);
        }
        snapshot.descriptors = std::move(descriptors);
        snapshot.complete = complete;
    } catch (const std::exception&) {
        // The settings could not be read at all: nothing may be cleaned up.
        snapshot.complete = false;
        std::lock_guard protectionGuard(protectionLock_);
        protection_.cleanupBlocked = true;
    }
    return snapshot;
}

JobRecoveryStore::Snapshot JobRecoveryStore::reconcilePreparedProjects(const fs::path& projectsRoot) noexcept {
    // The order matters: damaged records go aside first, since they would make the snapshot
    // incomplete, and an incomplete snapshot ends the work on the next lines before anything is
    // removed.
    quarantineUnreadableList();
    Snapshot first = reconcile();
    if (!first.complete) return first;
    // Jobs that ended with their publication are done: nothing of them stays.
    dropPublishedJobs(first.published);
    for (const auto& descriptor : first.descriptors) {
        // Only cancelled AAF exports that nobody is running come further.
        if (!first.cancelled.contains(descriptor.id) || first.inFlight.contains(descriptor.id) || !descriptor.aafExport)
            continue;
        const auto& project = descriptor.aafExport->project();
        try {
            if (!projects_->isValidReference(project, projectsRoot)) continue;
            // The lease lives to the end of this round of the loop, so the project stays held
            // while its custody is checked and its record removed.
            auto lease = projects_->openDirectoryLease(project.directory, project.directoryDevice, project.directoryInode, true);
            auto marker = AAFPreparedProjectStore::readMarker(project.directory);
            if (!marker) continue;
            // The record goes only when nothing is in custody any more; in other states it is left
            // for a later pass.
            if (projects_->custodyState(project.directory, *marker, projectsRoot) != AAFPreparedProjectStore::Custody::absent)
                continue;
            try {
                removeCancelledArchivedExport(descriptor.id);
            } catch (const std::exception&) {
            }
        } catch (const std::exception&) {
            // Someone holds the project, or its records cannot be read: it stays.
        }
    }
    // Read again, because published jobs and cancelled records may have gone since the first
    // snapshot. This second one goes back to the caller.
    Snapshot second = reconcile();
    // An unset value says that the references are not known, while an empty set says that there
    // are none; the two must be kept apart.
    std::optional<std::set<fs::path>> keep;
    if (second.complete) {
        keep.emplace();
        for (const auto& descriptor : second.descriptors)
            if (descriptor.aafExport) keep->insert(descriptor.aafExport->project().manifestURL());
    }
    try {
        projects_->pruneUnreferenced(keep, projectsRoot);
    } catch (const std::exception&) {
    }
    return second;
}

std::set<std::string> JobRecoveryStore::withdrawOffered(const std::vector<JobRecoveryDescriptor>& offered, bool& complete) {
    // Collects the ids that could not be withdrawn; an empty result means that all the offered
    // jobs are gone or marked as cancelled.
    std::set<std::string> kept;
    const Snapshot snapshot = reconcile();
    complete = snapshot.complete;
    // Without a complete view nothing is withdrawn, and each offered job is reported as kept.
    if (!snapshot.complete) {
        for (const auto& descriptor : offered) kept.insert(descriptor.id);
        return kept;
    }
    for (const auto& declined : offered) {
        auto stored = std::find_if(snapshot.descriptors.begin(), snapshot.descriptors.end(),
                                   [&](const auto& d) { return d.id == declined.id; });
        // A job that is no longer stored needs no withdrawing and is not reported as kept.
        if (stored == snapshot.descriptors.end()) continue;
        // The user declined the job as it was shown. If its descriptor has changed since, or a
        // running process has taken it, it stays.
        if (!(*stored == declined) || snapshot.inFlight.contains(stored->id)) {
            kept.insert(declined.id);
        } else if (stored->family == JobRecoveryDescriptor::Family::aafProjectExport) {
            try {
                // Without an archive nothing is discarded; a record already gone counts as discarded.
                if (!markArchivedExportCancelled(stored->id).has_value()) kept.insert(declined.id);
            } catch (const std::exception&) {
                kept.insert(declined.id);
            }
        } else {
            remove(stored->id);
        }
    }
    return kept;
}

std::set<std::string> JobRecoveryStore::discard(const std::vector<JobRecoveryDescriptor>& offered,
                                                const fs::path& projectsRoot) {
    bool complete = false;
    auto kept = withdrawOffered(offered, complete);
    // Prepared projects are cleaned up only after a withdrawal that had a complete view; what it
    // marked as cancelled can then be removed at once.
    if (complete) reconcilePreparedProjects(projectsRoot);
    return kept;
}

std::set<std::string> JobRecoveryStore::cancelArchivedAAFExport(const std::vector<JobRecoveryDescriptor>& offered) {
    bool complete = false;
    // The same withdrawal as discard(), but without the cleanup: the projects of cancelled exports
    // stay until a later reconcilePreparedProjects().
    return withdrawOffered(offered, complete);
}

}  // namespace tarvello
