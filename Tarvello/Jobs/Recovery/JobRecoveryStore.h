#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Errors/LocalizedError.h"
#include "Platform/Files/FileIdentity.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/Foundation/Hygiene/RecoveryProtection.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryArchive.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryDescriptor.h"

namespace tarvello {

// Keeps the recovery descriptor of every queued job so that jobs queued when
// the application ended unexpectedly can be offered again. Media jobs live in
// the settings ("jobs.recoveryDescriptors": the JSON array as data, with its
// version and the owner process of each id); AAF exports live in the archive on
// the store's folder. Several instances of the application share both: writers
// coordinate through a lock file beside the folder, registrations compare and
// set, and every entry is attributed to the process that registered it.
//
// Entries are read one by one: an entry that cannot be read is kept as it was,
// never rewritten or dropped, and blocks cleanup from the moment it is read. A
// list of another version, or one that is no list, would refuse every later
// job: it is kept aside exactly as stored ("jobs.recoveryDescriptors.quarantine")
// and a fresh list begins.
class JobRecoveryStore {
public:
    static constexpr std::string_view descriptorsKey = "jobs.recoveryDescriptors";
    static constexpr std::string_view versionKey = "jobs.recoveryDescriptors.version";
    static constexpr std::string_view ownersKey = "jobs.recoveryDescriptors.owners";
    // Lists kept aside: an array of {"descriptors", "version" (when there was
    // one), "quarantinedAt", "told"}, oldest first. Damaged entries of a list
    // that reads are kept aside alone ("descriptors" holds the array of them,
    // "entries" is true); so is a damaged archive record ({"archiveRecord": its
    // file name in the folder "<root>.quarantine", "quarantinedAt", "told"}).
    static constexpr std::string_view quarantineKey = "jobs.recoveryDescriptors.quarantine";
    // Media jobs whose output was being published: job id → the destination and
    // the working file's facts as JSON text ({"path", "volume", "inode", "type",
    // "birthSeconds", "birthNanoseconds"}), which the exclusive move keeps.
    static constexpr std::string_view publicationsKey = "jobs.recoveryDescriptors.publications";
    static constexpr std::string_view lockFileSuffix = ".medienregister.lock";
    static constexpr std::string_view rootFolderName = "JobRecovery";

    using Owners = std::map<std::string, std::string>;

    // What keeps the data folder from holding the jobs kept for recovery: the
    // folder or file at fault, the system's error, and whether a folder was
    // expected there.
    struct DataFolderProblem {
        std::filesystem::path place;
        int error = 0;
        bool folderExpected = false;
        friend bool operator==(const DataFolderProblem&, const DataFolderProblem&) = default;
    };

    class Failure : public LocalizedError {
    public:
        enum class Case {
            lockFile,    // the lock file cannot be made or locked
            noSettings,  // the store was made without a settings store
        };
        explicit Failure(Case failureCase, std::optional<int> posixError = std::nullopt,
                         std::optional<DataFolderProblem> problem = std::nullopt);
        Case failureCase() const { return case_; }
        std::optional<int> posixError() const { return posixError_; }
        // The folder or file of the data folder at fault, and why.
        const std::optional<DataFolderProblem>& problem() const { return problem_; }

    private:
        Case case_;
        std::optional<int> posixError_;
        std::optional<DataFolderProblem> problem_;
    };

    // One entry of the stored list: a descriptor, or an entry that could not be
    // read, kept as its exact JSON text. A damaged entry (nested deeper than
    // any record we write) is no job of any version: it is kept aside, not in
    // the list.
    struct StoredEntry {
        std::optional<JobRecoveryDescriptor> descriptor;
        std::string raw;
        bool damaged = false;
    };

    // A staged registration; only the store that prepared it commits it, and only
    // while the stored state is unchanged.
    struct PreparedMediaRegistration {
        std::string identity;
        std::optional<std::vector<std::uint8_t>> baselineData;
        bool baselinePresent = false;
        std::int64_t baselineVersion = 0;
        Owners baselineOwners;
        std::vector<JobRecoveryDescriptor> descriptors;  // what the full list holds readably
        std::string data;                               // the full list as it will be stored
        Owners owners;
        std::vector<StoredEntry> entries;
    };

    struct Snapshot {
        std::vector<JobRecoveryDescriptor> descriptors;
        // Both the settings list and the archive were read without a gap; when
        // false nothing may be deleted on the strength of this snapshot.
        bool complete = false;
        std::set<std::string> inFlight;   // owned by a running process, this one included
        std::set<std::string> cancelled;  // tombstoned AAF exports
        // Media jobs whose noted output stands at its destination: they ended
        // with their publication, whatever happened to the process afterwards.
        std::set<std::string> published;

        // Neither in flight, cancelled nor published, in order: what may be offered.
        std::vector<JobRecoveryDescriptor> recoverableDescriptors() const;
    };

    struct Protection {
        std::map<std::string, std::set<std::filesystem::path>> inputs;
        bool cleanupBlocked = false;
        // Blocked, or any protected set holds exactly this URL.
        bool contains(const std::filesystem::path& url) const;
    };

    // With `cleanupBlocked` everything counts as protected until a complete
    // reconciliation; without it the store reconciles at once. Without a root
    // the folder is chosen by the settings store: "JobRecovery" in the test
    // application-support folder for the test settings of a test host, in the
    // user's application data for the standard settings, else none (no archive,
    // no lock file). Null settings hold nothing and refuse registrations.
    JobRecoveryStore(std::shared_ptr<Defaults> defaults, std::optional<std::filesystem::path> root, bool cleanupBlocked,
                     std::shared_ptr<const AAFPreparedProjectStore> projects = nullptr);
    ~JobRecoveryStore();
    JobRecoveryStore(const JobRecoveryStore&) = delete;
    JobRecoveryStore& operator=(const JobRecoveryStore&) = delete;

    // The process's store on the application's settings, installed as the
    // protection that temporary cleanup consults; cleanup starts blocked
    // unless the process is a test host.
    static std::shared_ptr<JobRecoveryStore> sharedPointer();
    static JobRecoveryStore& shared() { return *sharedPointer(); }

    const std::optional<std::filesystem::path>& root() const { return root_; }
    const std::optional<JobRecoveryArchive>& archive() const { return archive_; }
    const std::optional<std::filesystem::path>& lockFile() const { return sperrDatei_; }
    // Whether the data folder and the lock file can be used, made where they
    // are missing: nothing when they can (or the store has none).
    std::optional<DataFolderProblem> dataFolderProblem() const;

    // Registration in two steps: nothing when it is not possible now (a batch is
    // open, another process holds the lock file); throws Failure when the lock
    // file cannot be used, and the encoder's error. A stored list it cannot read
    // is kept aside first.
    std::optional<PreparedMediaRegistration> prepareMediaRegistration(const std::vector<JobRecoveryDescriptor>& descriptors);
    // False when nothing was written (another store prepared it, a batch is
    // open, the lock file is busy, the stored state changed); then prepare again.
    bool commitMediaRegistration(const PreparedMediaRegistration& registration);

    // The job's archive record, protection, descriptor, owner entry and
    // publication note go.
    void remove(const std::string& id) noexcept;
    // Noted just before a media job's working file takes its final name, so that
    // a crash after the move never runs the finished job again. False when it
    // could not be written (the job then publishes all the same).
    bool notePublication(const std::string& id, const std::filesystem::path& destination,
                         const FileSnapshot& working) noexcept;
    // Batches hold the lock file and write once, at the last end; they nest.
    void beginBatch();
    void endBatch();
    // At quit, before anything is cancelled: the descriptors of this process and
    // of other processes stay (those without an owner go), and from then on the
    // jobs' ends remove nothing, so that the cancellations of the quit keep the
    // queue for the next start. A job published after it is known by its note.
    void persistForTermination() noexcept;

    // Writes an AAF export's archive record and protects its inputs. Throws
    // JobRecoveryArchive::Failure invalidRecord for another family, no payload
    // or no archive, and the archive's errors.
    void archiveAAFExport(const JobRecoveryDescriptor& descriptor);
    // Drops a tombstone and the protection of its id; throws the archive's error.
    void removeCancelledArchivedExport(const std::string& id);
    // Tombstones the id's record under the store's lock; nothing without an archive.
    std::optional<bool> markArchivedExportCancelled(const std::string& id);

    // Blocked, or the path is a protected item or a folder that holds one.
    bool isProtected(const std::filesystem::path& path) const;
    // Protection::contains under the protection lock.
    bool protectionContains(const std::filesystem::path& url) const;
    Protection protectionSnapshot() const;

    // Reads everything, refreshes the protection and tells what may be offered.
    Snapshot reconcile() noexcept;
    // Keeps aside, under the lock file, a stored list that cannot be read at
    // all, the damaged entries of one that can, and damaged archive records;
    // whether it did.
    bool quarantineUnreadableList() noexcept;
    // What was kept aside since the user was last told; each is told once.
    struct Untold {
        std::int64_t lists = 0;
        std::int64_t records = 0;  // single entries and archive records
        std::int64_t total() const { return lists + records; }
    };
    Untold takeUntoldQuarantines() noexcept;
    // Called, off the store's locks and on the thread that read the list, after
    // this process kept a list aside.
    void setQuarantineHandler(std::function<void()> handler);
    // The launch's reading: an unreadable list is kept aside, then reconcile,
    // then drops tombstones whose projects nobody holds and prunes
    // the prepared projects under `projectsRoot` that nothing references.
    Snapshot reconcilePreparedProjects(const std::filesystem::path& projectsRoot) noexcept;
    // Discards the declined descriptors as offered; returns the ids it did not
    // discard (all of them while the reading is incomplete).
    std::set<std::string> discard(const std::vector<JobRecoveryDescriptor>& offered,
                                  const std::filesystem::path& projectsRoot);
    // The same withdrawal without pruning prepared projects: each offered
    // descriptor still stored unchanged and owned by nobody alive is removed (an
    // AAF export is tombstoned). Returns the ids it did not withdraw.
    std::set<std::string> cancelArchivedAAFExport(const std::vector<JobRecoveryDescriptor>& offered);

    // The protection temporary cleanup asks.
    RecoveryProtection& protection() { return protectionView_; }
    operator RecoveryProtection&() { return protectionView_; }

private:
    class ProtectionView final : public RecoveryProtection {
    public:
        explicit ProtectionView(JobRecoveryStore& store) : store_(store) {}
        void reconcile() noexcept override { store_.reconcile(); }
        bool isProtected(const std::filesystem::path& path) const override { return store_.isProtected(path); }

    private:
        JobRecoveryStore& store_;
    };

    struct Loaded {
        std::vector<StoredEntry> entries;
        bool readable = true;
        bool versionOne = false;  // the stored version is already 1
    };
    struct Baseline {
        std::optional<std::vector<std::uint8_t>> data;
        bool present = false;
        std::int64_t version = 0;
        Owners owners;
        std::optional<std::vector<StoredEntry>> cached;
        bool quarantined = false;  // an unreadable list was kept aside just now
    };

    std::set<std::string> withdrawOffered(const std::vector<JobRecoveryDescriptor>& offered, bool& complete);
    Loaded loadDescriptors();
    Owners loadOwners() const;
    std::map<std::string, std::string> loadPublications() const;
    void writePublications(const std::map<std::string, std::string>& notes);
    void writeDescriptors(const std::string& bytes, std::vector<StoredEntry> entries, bool versionIsOne);
    void writeOwners(const Owners& owners);
    void storeDescriptorsOrDefer(std::vector<StoredEntry> entries, bool versionIsOne);
    void removeLocked(const std::string& id);
    // Removes the published jobs and the notes whose descriptor is gone.
    void dropPublishedJobs(const std::set<std::string>& published) noexcept;
    std::optional<Baseline> readRegistrationBaseline();
    UniqueFd acquireFileLock();
    std::optional<UniqueFd> tryAcquireFileLock();
    void rewriteForTermination();
    void setCleanupBlocked();
    bool quarantineLocked();
    bool quarantineDamagedEntries(std::vector<StoredEntry> entries);
    bool quarantineDamagedArchiveRecords();
    void keepAside(DefaultsDictionary record);
    void reportQuarantine();

    std::mutex lock_;
    const std::string preparationIdentity_;
    std::shared_ptr<Defaults> defaults_;
    std::shared_ptr<const AAFPreparedProjectStore> projects_;
    std::optional<std::pair<std::string, std::vector<StoredEntry>>> decodedMedia_;
    std::optional<std::filesystem::path> root_;
    std::optional<JobRecoveryArchive> archive_;
    std::optional<std::filesystem::path> sperrDatei_;
    int batchDepth_ = 0;
    bool keptForTermination_ = false;
    std::optional<std::vector<StoredEntry>> batchPending_;
    UniqueFd batchSperrFD_;
    std::optional<Owners> batchPendingOwners_;
    std::mutex quarantineHandlerLock_;
    std::function<void()> quarantineHandler_;
    mutable std::mutex protectionLock_;
    Protection protection_;
    ProtectionView protectionView_{*this};
};

// The stored list as text: the readable entries encoded, the others as they were.
std::string encodeStoredRecoveryList(const std::vector<JobRecoveryStore::StoredEntry>& entries);
// Entry by entry; nothing when the text is not a JSON array.
std::optional<std::vector<JobRecoveryStore::StoredEntry>> decodeStoredRecoveryList(std::string_view text);

}  // namespace tarvello
