// A settings store opens whatever its file and folder are like: damaged files
// go aside with their bytes and a fresh store begins; a folder that refuses
// writes is read as it stands and nothing is saved.
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "support/DamagedStores.h"
#include "support/FileAccessOverride.h"
#include "support/FolderFaults.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchMount.h"
#include "support/StoreHolder.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A store of several pages, closed, as the program leaves it.
std::string wholeStore(const std::string& suite) {
    {
        auto store = Defaults::suite(suite);
        for (int i = 0; i < 200; ++i) store->set("key" + std::to_string(i), std::string(100, 'v'));
    }
    return bytesOf(Defaults::storageDirectory() / (suite + ".sqlite"));
}

TEST(DefaultsOpening, ADamagedStoreGoesAsideWithItsBytesAndAFreshOneBegins) {
    for (const auto& damage : testing::storeDamages()) {
        SCOPED_TRACE(damage.what);
        testing::TempDir dir;
        testing::ScopedEnvironment config("XDG_CONFIG_HOME", (dir / "config").string());
        const std::string suite = "test.opening." + makeUUIDString();
        const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
        const std::string damaged = damage.make(wholeStore(suite));
        ASSERT_GT(damaged.size(), 0u);
        writeBytes(file, damaged);
        {
            auto store = Defaults::suite(suite);
            const auto notice = store->takeOpeningNotice();
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->condition, Defaults::OpeningNotice::Case::setAside);
            EXPECT_EQ(notice->file, file);
            EXPECT_EQ(notice->setAsideFile.parent_path(), file.parent_path());
            EXPECT_TRUE(notice->setAsideFile.filename().string().starts_with(file.filename().string() + ".damaged-"));
            EXPECT_EQ(bytesOf(notice->setAsideFile), damaged);
            EXPECT_FALSE(store->takeOpeningNotice());
            EXPECT_FALSE(store->unsavedReason());
            EXPECT_TRUE(store->storedValues().empty());
            store->set("after", 1);
        }
        // The fresh store is saved, and the next opening has nothing to tell.
        auto again = Defaults::suite(suite);
        EXPECT_FALSE(again->takeOpeningNotice());
        EXPECT_EQ(again->integer("after"), 1);
    }
}

// A store on a volume the test remounts read-only after preparing it.
struct ReadOnlySettings {
    static std::unique_ptr<ReadOnlySettings> make() {
        auto made = std::make_unique<ReadOnlySettings>();
        made->mount = testing::ScratchMount::make(made->dir / "volume", "4m");
        if (!made->mount) return nullptr;
        made->config.set("XDG_CONFIG_HOME", made->mount->path().string());
        return made;
    }
    testing::TempDir dir;
    std::unique_ptr<testing::ScratchMount> mount;
    testing::ScopedEnvironment config;
};

// A store whose opening would still write: in the old journal, without the table.
void writeLegacyStore(const fs::path& file, bool withTable) {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    if (withTable)
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
                               "INSERT INTO kv VALUES('kept', '{\"i\":5}');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    else
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other(x);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(DefaultsOpening, AStoreOnAReadOnlyVolumeIsReadAsItStandsAndSavesNothing) {
    enum class Before { nothing, madeByTheProgram, leftByAKill, oldJournal, noTable };
    for (const Before before :
         {Before::nothing, Before::madeByTheProgram, Before::leftByAKill, Before::oldJournal, Before::noTable}) {
        SCOPED_TRACE(static_cast<int>(before));
        auto settings = ReadOnlySettings::make();
        if (!settings) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        const std::string suite = "test.opening." + makeUUIDString();
        const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
        std::optional<std::int64_t> kept;
        if (before == Before::madeByTheProgram) {
            Defaults::suite(suite)->set("kept", 5);
            kept = 5;
        } else if (before == Before::leftByAKill) {
            // Its last change still in the log beside the file.
            const pid_t child = ::fork();
            if (child == 0) {
                const auto open = Defaults::suite(suite);
                open->set("kept", 5);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(fs::exists(file.string() + "-wal"));
            kept = 5;
        } else if (before == Before::oldJournal || before == Before::noTable) {
            writeLegacyStore(file, before == Before::oldJournal);
            if (before == Before::oldJournal) kept = 5;
        }
        const std::string bytes = bytesOf(file);
        ASSERT_TRUE(settings->mount->remountReadOnly());

        auto store = Defaults::suite(suite);
        const auto notice = store->takeOpeningNotice();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->condition, Defaults::OpeningNotice::Case::unsaved);
        EXPECT_EQ(notice->reason, std::strerror(EROFS));
        EXPECT_EQ(store->unsavedReason(), std::strerror(EROFS));
        if (kept) EXPECT_EQ(store->object("kept"), DefaultsValue(*kept));
        else EXPECT_TRUE(store->storedValues().empty());
        // Changes hold while the process runs; what must outlast it refuses, naming the file.
        store->set("changed", true);
        EXPECT_TRUE(store->boolean("changed"));
        try {
            store->requireSaving();
            ADD_FAILURE() << "a store that saves nothing claimed to save";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(std::strerror(EROFS)), std::string::npos) << error.what();
        }
        EXPECT_EQ(bytesOf(file), bytes);
        store.reset();
    }
}

TEST(DefaultsOpening, ADamagedStoreThatCannotBeMovedStaysAsItIsAndTheStandardApplies) {
    auto settings = ReadOnlySettings::make();
    if (!settings) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const std::string suite = "test.opening." + makeUUIDString();
    const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
    const std::string damaged = wholeStore(suite).substr(0, 4096);
    writeBytes(file, damaged);
    ASSERT_TRUE(settings->mount->remountReadOnly());
    auto store = Defaults::suite(suite);
    const auto notice = store->takeOpeningNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->condition, Defaults::OpeningNotice::Case::damagedInPlace);
    EXPECT_EQ(notice->reason, std::strerror(EROFS));
    EXPECT_TRUE(store->storedValues().empty());
    EXPECT_TRUE(store->unsavedReason());
    EXPECT_EQ(bytesOf(file), damaged);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// The bytes of a file and its log, as found.
struct StoreBytes {
    std::string main, log, index;
    static StoreBytes of(const fs::path& file) {
        return {bytesOf(file), bytesOf(file.string() + "-wal"), bytesOf(file.string() + "-shm")};
    }
};

// A store left by a process that was killed: its last changes in the log
// beside it, the file itself holding the rest.
void leaveLiveLog(const std::string& suite) {
    wholeStore(suite);
    const pid_t child = ::fork();
    if (child == 0) {
        const auto open = Defaults::suite(suite);
        for (int i = 0; i < 20; ++i) open->set("late" + std::to_string(i), std::string(300, 'l'));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

// A crash leaves the log; the file is then cut short. What goes aside is the
// file and its log as they were found, none of the log's pages written into
// the file, and the log not removed.
TEST(DefaultsOpening, ADamagedStoreWithALiveLogGoesAsideWithItsLogUnchanged) {
    testing::TempDir dir;
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", (dir / "config").string());
    const std::string suite = "test.opening." + makeUUIDString();
    const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
    leaveLiveLog(suite);
    ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
    fs::resize_file(file, 4096);
    const StoreBytes found = StoreBytes::of(file);
    ASSERT_FALSE(found.index.empty());

    auto store = Defaults::suite(suite);
    const auto notice = store->takeOpeningNotice();
    ASSERT_TRUE(notice);
    ASSERT_EQ(notice->condition, Defaults::OpeningNotice::Case::setAside);
    const StoreBytes aside = StoreBytes::of(notice->setAsideFile);
    EXPECT_EQ(aside.main.size(), found.main.size());
    EXPECT_TRUE(aside.main == found.main) << "the file aside is not the one found";
    EXPECT_EQ(aside.log.size(), found.log.size());
    EXPECT_TRUE(aside.log == found.log) << "the log aside is not the one found";
    EXPECT_TRUE(aside.index == found.index) << "the log's index aside is not the one found";
    EXPECT_TRUE(store->storedValues().empty());
}

// Links on the way to a store are the user's: HOME, the XDG folder, the
// program's folder (as GNU stow links it) or the file itself. The store is
// read and written through them, and they stay links.
TEST(DefaultsOpening, AStoreBehindLinksIsReadAndWrittenThroughThem) {
    enum class Linked { home, configFolder, programFolder, storeFile };
    for (const Linked linked : {Linked::home, Linked::configFolder, Linked::programFolder, Linked::storeFile}) {
        SCOPED_TRACE(static_cast<int>(linked));
        testing::TempDir dir;
        const std::string suite = "test.opening." + makeUUIDString();
        const fs::path real = dir / "real-config";
        // The store as the program writes it, at its real place.
        {
            testing::ScopedEnvironment plain("XDG_CONFIG_HOME", real.string());
            Defaults::suite(suite)->set("kept", 5);
        }
        testing::ScopedEnvironment config;
        fs::path link;
        switch (linked) {
        case Linked::home:
            fs::create_directories(dir / "real-home");
            fs::rename(real, dir / "real-home" / ".config");
            link = dir / "home";
            fs::create_directory_symlink(dir / "real-home", link);
            config.set("HOME", link.string());
            config.unset("XDG_CONFIG_HOME");
            break;
        case Linked::configFolder:
            link = dir / "config";
            fs::create_directory_symlink(real, link);
            config.set("XDG_CONFIG_HOME", link.string());
            break;
        case Linked::programFolder:
            fs::create_directories(dir / "config");
            fs::rename(real / "Tarvello", dir / "stow-Tarvello");
            link = dir / "config" / "Tarvello";
            fs::create_directory_symlink(dir / "stow-Tarvello", link);
            config.set("XDG_CONFIG_HOME", (dir / "config").string());
            break;
        case Linked::storeFile:
            fs::create_directories(dir / "dotfiles");
            fs::rename(real / "Tarvello" / "defaults" / (suite + ".sqlite"), dir / "dotfiles" / "store.sqlite");
            link = real / "Tarvello" / "defaults" / (suite + ".sqlite");
            fs::create_symlink(dir / "dotfiles" / "store.sqlite", link);
            config.set("XDG_CONFIG_HOME", real.string());
            break;
        }
        {
            auto store = Defaults::suite(suite);
            EXPECT_FALSE(store->takeOpeningNotice());
            EXPECT_FALSE(store->unsavedReason());
            EXPECT_EQ(store->integer("kept"), 5);
            store->set("written", 7);
        }
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(Defaults::suite(suite)->integer("written"), 7);
        if (linked == Linked::storeFile) {
            // A damaged file behind the link goes aside where it lies; the link stays and leads to the fresh store.
            const std::string damaged = wholeStore(suite).substr(0, 4096);
            writeBytes(dir / "dotfiles" / "store.sqlite", damaged);
            auto store = Defaults::suite(suite);
            const auto notice = store->takeOpeningNotice();
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->condition, Defaults::OpeningNotice::Case::setAside);
            EXPECT_EQ(notice->setAsideFile.parent_path(), dir / "dotfiles");
            EXPECT_EQ(bytesOf(notice->setAsideFile), damaged);
            store->set("fresh", 1);
            store.reset();
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(Defaults::suite(suite)->integer("fresh"), 1);
        }
    }
}

// Opens a store in a child process, which reports what it met, so that an
// opening that hangs fails the case instead of holding the test.
struct ChildOpening {
    bool ended = false;
    std::string report;
};

// Without root's file-access override (`asAUser`), folders' permissions
// hold for the child as for any user. The folder on the way at fault, when
// the notice names one, comes last after an "@".
ChildOpening openInChild(const std::string& suite, std::chrono::seconds limit, bool asAUser = false) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (asAUser && !testing::dropFileAccessOverride()) ::_exit(1);
        const auto store = Defaults::suite(suite);
        const auto notice = store->takeOpeningNotice();
        std::string said = "none";
        if (notice)
            said = std::to_string(int(notice->condition)) + " " + std::to_string(int(notice->cause)) + " " +
                   (notice->fileIsTheCause ? "file" : "folder") + " " + (notice->readNothing ? "standard" : "read") +
                   " " + notice->file.string() + " " + std::to_string(store->integer("kept")) +
                   (notice->unreachable.empty() ? "" : " @" + notice->unreachable.string());
        [[maybe_unused]] const ssize_t wrote = ::write(pipeFds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    ChildOpening met;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            met.ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!met.ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) met.report.append(buffer, std::size_t(got));
    ::close(pipeFds[0]);
    return met;
}

// What stands at the store's path or its log's and is no file (a pipe, a
// folder, a device, a link into nothing or round in a circle): the opening
// does not wait on it and names it with its cause; nothing is saved. Where
// only the log or its index is at fault, the store itself is read as it
// stands.
TEST(DefaultsOpening, WhatIsNoStoreFileAtItsPathIsNamedAndTheStoreOpensAtOnce) {
    using Cause = Defaults::OpeningNotice::Cause;
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& file, const fs::path& dir)> make;  // the path the notice names
        Cause cause;
        bool standard;
        bool stored = false;  // a store holding "kept" stands there first
        bool asAUser = false;  // opened without root's file-access override
    };
    // A log or its index left behind by another user (a run under sudo, say):
    // a file this process may read and not write.
    const auto readOnlyCompanion = [](const char* suffix) {
        return [suffix](const fs::path& file, const fs::path&) {
            const fs::path companion = file.string() + suffix;
            std::ofstream{companion};
            fs::permissions(companion, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                            fs::perm_options::replace);
            return companion;
        };
    };
    const std::vector<Case> cases{
        {"a pipe", [](const fs::path& file, const fs::path&) { ::mkfifo(file.c_str(), 0600); return file; },
         Cause::notAFile, true},
        {"a folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); return file; },
         Cause::notAFile, true},
        {"a link to a device",
         [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); return file; },
         Cause::notAFile, true},
        {"a pipe for its log",
         [](const fs::path& file, const fs::path&) {
             const fs::path log = file.string() + "-wal";
             ::mkfifo(log.c_str(), 0600);
             return log;
         },
         Cause::notAFile, true},
        {"a link into a folder that does not exist",
         [](const fs::path& file, const fs::path& dir) {
             fs::create_symlink(dir / "gone" / "store.sqlite", file);
             return file;
         },
         Cause::missingFolder, true},
        {"a link to itself", [](const fs::path& file, const fs::path&) { fs::create_symlink(file, file); return file; },
         Cause::linkLoop, true},
        {"a folder for the log of a store",
         [](const fs::path& file, const fs::path&) {
             const fs::path log = file.string() + "-wal";
             fs::create_directory(log);
             return log;
         },
         Cause::notAFile, false, true},
        {"a pipe for the log's index of a store",
         [](const fs::path& file, const fs::path&) {
             const fs::path index = file.string() + "-shm";
             ::mkfifo(index.c_str(), 0600);
             return index;
         },
         Cause::notAFile, false, true},
        {"a log of a store that may not be written", readOnlyCompanion("-wal"), Cause::noPermission, false, true, true},
        {"a log's index of a store that may not be written", readOnlyCompanion("-shm"), Cause::noPermission, false, true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        testing::ScopedEnvironment config("XDG_CONFIG_HOME", (dir / "config").string());
        const std::string suite = "test.opening." + makeUUIDString();
        const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
        fs::create_directories(file.parent_path());
        if (c.stored) Defaults::suite(suite)->set("kept", 5);
        const fs::path named = c.make(file, dir.path());
        const ChildOpening met = openInChild(suite, std::chrono::seconds(20), c.asAUser);
        ASSERT_TRUE(met.ended) << "the opening waited on what stands there";
        EXPECT_EQ(met.report, "0 " + std::to_string(int(c.cause)) + " file " + (c.standard ? "standard" : "read") + " " +
                                  named.string() + (c.stored ? " 5" : " 0"));
    }
}

// A store another program holds in a write transaction (a sqlite3 shell, a
// backup tool) is waited for a while and then read as it stands, and the
// notice says who holds it.
TEST(DefaultsOpening, AStoreAnotherProgramHoldsIsReadAsItStandsAfterABoundedWait) {
    testing::TempDir dir;
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", (dir / "config").string());
    const std::string suite = "test.opening." + makeUUIDString();
    const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
    Defaults::suite(suite)->set("kept", 5);
    ChildOpening met;
    {
        const testing::StoreHolder holder(file);
        ASSERT_TRUE(holder.holding());
        met = openInChild(suite, std::chrono::seconds(30));
    }
    ASSERT_TRUE(met.ended);
    EXPECT_EQ(met.report,
              "0 " + std::to_string(int(Defaults::OpeningNotice::Cause::heldByAnother)) + " file read " + file.string() + " 5");
}

// Once open, a store whose volume fills goes on in memory with what it held:
// no write fails its caller, what must outlive the process is refused with
// the cause while the volume is full, and the listener hears once.
TEST(DefaultsOpening, AStoreWhoseVolumeFillsOnceOpenGoesOnInMemoryAndSavesOnceThereIsRoom) {
    auto settings = std::make_unique<testing::TempDir>();
    auto mount = testing::ScratchMount::make(*settings / "volume", "1m");
    if (!mount) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", mount->path().string());
    const std::string suite = "test.opening." + makeUUIDString();
    std::atomic<int> heard = 0;
    Defaults::setNoticeListener([&](const std::string& name) {
        if (name == suite) ++heard;
    });
    auto store = Defaults::suite(suite);
    store->set("kept", 5);
    ASSERT_FALSE(store->takeOpeningNotice());
    ASSERT_TRUE(mount->fill());
    const std::string large(256 * 1024, 'x');
    EXPECT_NO_THROW(store->set("large", large));
    EXPECT_NO_THROW(store->set("after", 2));
    Defaults::setNoticeListener(nullptr);
    EXPECT_EQ(heard.load(), 1);
    const auto notice = store->takeOpeningNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->condition, Defaults::OpeningNotice::Case::unsaved);
    EXPECT_EQ(notice->cause, Defaults::OpeningNotice::Cause::volumeFull);
    EXPECT_FALSE(notice->fileIsTheCause);
    EXPECT_FALSE(notice->readNothing);
    EXPECT_TRUE(notice->later);
    EXPECT_EQ(store->integer("kept"), 5);
    EXPECT_EQ(store->string("large"), large);
    EXPECT_EQ(store->integer("after"), 2);
    EXPECT_THROW(store->requireSaving(), Defaults::Unsaved);
    EXPECT_FALSE(store->takeOpeningNotice());

    // Room again: what must be saved is, with every change made meanwhile,
    // as a later opening reads.
    fs::remove(mount->path() / "filler");
    EXPECT_NO_THROW(store->requireSaving());
    store->set("saved", 3);
    store.reset();
    auto again = Defaults::suite(suite);
    EXPECT_FALSE(again->takeOpeningNotice());
    EXPECT_EQ(again->integer("kept"), 5);
    EXPECT_EQ(again->string("large"), large);
    EXPECT_EQ(again->integer("after"), 2);
    EXPECT_EQ(again->integer("saved"), 3);
}

// A folder on the way to the store that cannot be used as one, at every
// depth: HOME, the XDG folder, the program's folder, the store's own; one the
// process may not enter (for root too, without its override), a file, a link
// round in a circle, a link into nothing. The store opens at once on the
// standard settings, and the notice names that folder and why.
TEST(DefaultsOpening, AFolderOnTheWayThatCannotBeUsedIsNamedAndTheStandardApplies) {
    using Cause = Defaults::OpeningNotice::Cause;
    const std::map<int, Cause> causes{{EACCES, Cause::noPermission}, {ENOTDIR, Cause::notAFolder},
                                      {ELOOP, Cause::linkLoop}, {ENOENT, Cause::missingFolder}};
    // Each place as a path below the test's folder, and whether HOME leads there.
    const std::vector<std::pair<std::string, bool>> places{
        {"home", true}, {"home/.config", true}, {"config", false}, {"config/Tarvello", false},
        {"config/Tarvello/defaults", false}};
    for (const auto& fault : testing::folderFaults())
        for (const auto& [relative, throughHome] : places) {
            SCOPED_TRACE(relative + " " + fault.what);
            testing::TempDir dir;
            testing::ScopedEnvironment config;
            if (throughHome) {
                config.set("HOME", (dir / "home").string());
                config.unset("XDG_CONFIG_HOME");
            } else {
                config.set("XDG_CONFIG_HOME", (dir / "config").string());
            }
            const std::string suite = "test.opening." + makeUUIDString();
            const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
            const fs::path place = dir / relative;
            fault.make(place);
            const ChildOpening met = openInChild(suite, std::chrono::seconds(20), true);
            testing::reopenFolder(place);
            ASSERT_TRUE(met.ended);
            EXPECT_EQ(met.report, "0 " + std::to_string(int(causes.at(fault.error))) + " folder standard " +
                                      file.string() + " 0 @" + place.string());
        }
}

// A store made by another tool, whose columns are declared otherwise but hold
// its keys and values as written, is this store: it is read and written,
// nothing is set aside.
TEST(DefaultsOpening, AStoreWhoseColumnsKeepTheirTextIsReadWhateverTheirDeclaredTypes) {
    const std::string kept = encodeDefaultsValue(DefaultsValue(std::int64_t{5}));
    for (const char* table : {"kv(key VARCHAR(64) PRIMARY KEY, value CLOB)", "kv(key TEXT PRIMARY KEY, value BLOB)",
                              "kv(key PRIMARY KEY, value)", "kv(key TEXT PRIMARY KEY, value REAL)",
                              "kv(key INT PRIMARY KEY, value TEXT)", "kv(key REAL PRIMARY KEY, value TEXT)",
                              // An INTEGER key that is not the row's number keeps text keys.
                              "kv(key INTEGER PRIMARY KEY DESC, value TEXT)",
                              "kv(key INTEGER PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID",
                              "kv(key INTEGER NOT NULL, value TEXT NOT NULL, PRIMARY KEY(key DESC)) WITHOUT ROWID",
                              "kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID"}) {
        SCOPED_TRACE(table);
        testing::TempDir dir;
        testing::ScopedEnvironment config("XDG_CONFIG_HOME", (dir / "config").string());
        const std::string suite = "test.opening." + makeUUIDString();
        const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
        writeBytes(file, testing::sqliteFileOf(std::string("CREATE TABLE ") + table + "; INSERT INTO kv VALUES('kept', '" +
                                               kept + "');"));
        {
            auto store = Defaults::suite(suite);
            EXPECT_FALSE(store->takeOpeningNotice());
            EXPECT_EQ(store->integer("kept"), 5);
            store->set("added", 7);
        }
        const ChildOpening met = openInChild(suite, std::chrono::seconds(20));
        ASSERT_TRUE(met.ended);
        EXPECT_EQ(met.report, "none");
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            EXPECT_EQ(entry.path().filename().string().find(".damaged"), std::string::npos) << "set aside: " << entry.path();
    }
}

// A store whose path is longer than SQLite opens: the notice says so of its
// folder, instead of the file missing.
TEST(DefaultsOpening, AStoreWhosePathIsTooLongToOpenSaysSo) {
    testing::TempDir dir;
    const fs::path deep = dir / std::string(200, 'a') / std::string(200, 'b') / std::string(100, 'c');
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", deep.string());
    const std::string suite = "test.opening." + makeUUIDString();
    const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
    ASSERT_GT(file.string().size(), 512u);
    const ChildOpening met = openInChild(suite, std::chrono::seconds(20));
    ASSERT_TRUE(met.ended);
    EXPECT_EQ(met.report, "0 " + std::to_string(int(Defaults::OpeningNotice::Cause::pathTooLong)) + " folder standard " +
                              file.string() + " 0 @" + file.parent_path().string());
}

// The longest paths SQLite opens take a store that is saved and opened again
// without a word.
TEST(DefaultsOpening, AStoreAtTheLongestPathSQLiteOpensIsSaved) {
    for (const std::size_t length : {std::size_t(480), std::size_t(504)}) {
        SCOPED_TRACE(length);
        testing::TempDir dir;
        const fs::path base = fs::canonical(dir.path());
        const std::string suite = "test.opening." + makeUUIDString();
        testing::ScopedEnvironment config("XDG_CONFIG_HOME", (base / "p").string());
        const std::size_t shortest = (Defaults::storageDirectory() / (suite + ".sqlite")).string().size();
        ASSERT_LT(shortest, length);
        // Folders of at most 200 bytes each.
        std::string padding(length - shortest + 1, 'p');
        for (std::size_t slash = 200; slash + 1 < padding.size(); slash += 201) padding[slash] = '/';
        config.set("XDG_CONFIG_HOME", (base / padding).string());
        const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
        ASSERT_EQ(file.string().size(), length);
        {
            const auto store = Defaults::suite(suite);
            EXPECT_FALSE(store->takeOpeningNotice());
            store->set("kept", 5);
            EXPECT_NO_THROW(store->requireSaving());
        }
        EXPECT_TRUE(fs::exists(file));
        const ChildOpening met = openInChild(suite, std::chrono::seconds(20));
        ASSERT_TRUE(met.ended);
        EXPECT_EQ(met.report, "none");
    }
}

// A store another program held past the opening's wait is written again once
// it lets go: at Start (what must be saved) at the latest, with every change
// made meanwhile, as a later opening reads.
TEST(DefaultsOpening, AStoreThatWasOnlyHeldIsSavedAgainOnceItIsLetGo) {
    testing::TempDir dir;
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", (dir / "config").string());
    const std::string suite = "test.opening." + makeUUIDString();
    const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
    Defaults::suite(suite)->set("kept", 5);
    std::shared_ptr<Defaults> store;
    {
        const testing::StoreHolder holder(file);
        ASSERT_TRUE(holder.holding());
        store = Defaults::suite(suite);
        const auto notice = store->takeOpeningNotice();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->cause, Defaults::OpeningNotice::Cause::heldByAnother);
        EXPECT_FALSE(notice->later);
        store->set("whileHeld", 1);
        store->remove("kept");
        EXPECT_THROW(store->requireSaving(), Defaults::Unsaved);
    }
    store->set("afterwards", 2);
    EXPECT_NO_THROW(store->requireSaving());
    EXPECT_FALSE(store->takeOpeningNotice());
    store->set("saved", 3);
    EXPECT_EQ(openInChild(suite, std::chrono::seconds(20)).report, "none");
    store.reset();
    auto again = Defaults::suite(suite);
    EXPECT_FALSE(again->takeOpeningNotice());
    EXPECT_FALSE(again->hasStoredValue("kept"));
    EXPECT_EQ(again->integer("whileHeld"), 1);
    EXPECT_EQ(again->integer("afterwards"), 2);
    EXPECT_EQ(again->integer("saved"), 3);
}

// The store replaced under the running program by a copy renamed over it (as
// sync and backup tools do it), removed, or its log removed: the next write
// saves nothing more and says so, the replacement stays byte for byte, and a
// later opening reads it with no log of the old file over it.
TEST(DefaultsOpening, AStoreReplacedOrWhoseLogGoesUnderTheProgramSavesNothingMoreAndSaysSo) {
    enum class Change { replaced, removed, logRemoved };
    for (const Change change : {Change::replaced, Change::removed, Change::logRemoved}) {
        SCOPED_TRACE(static_cast<int>(change));
        testing::TempDir dir;
        testing::ScopedEnvironment config("XDG_CONFIG_HOME", (dir / "config").string());
        const std::string suite = "test.opening." + makeUUIDString();
        const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
        auto store = Defaults::suite(suite);
        store->set("kept", 5);
        ASSERT_TRUE(fs::exists(file.string() + "-wal"));
        std::string replacement;
        switch (change) {
        case Change::replaced:
            replacement = testing::sqliteFileOf("CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
                                                "INSERT INTO kv VALUES('kept', '{\"i\":9}');");
            writeBytes(dir / "copy.sqlite", replacement);
            fs::rename(dir / "copy.sqlite", file);
            break;
        case Change::removed: fs::remove(file); break;
        case Change::logRemoved: fs::remove(file.string() + "-wal"); break;
        }
        const std::string standing = bytesOf(file);
        store->set("after", 1);
        const auto notice = store->takeOpeningNotice();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->condition, Defaults::OpeningNotice::Case::unsaved);
        EXPECT_EQ(notice->cause, Defaults::OpeningNotice::Cause::replaced);
        EXPECT_TRUE(notice->fileIsTheCause);
        EXPECT_TRUE(notice->later);
        EXPECT_EQ(store->integer("after"), 1);
        EXPECT_EQ(store->integer("kept"), 5);
        EXPECT_THROW(store->requireSaving(), Defaults::Unsaved);
        store.reset();
        EXPECT_TRUE(bytesOf(file) == standing) << "the file was written after it was replaced";
        if (change == Change::replaced) {
            EXPECT_TRUE(standing == replacement);
            EXPECT_FALSE(fs::exists(file.string() + "-wal")) << "the old file's log stays beside the new one";
            EXPECT_EQ(openInChild(suite, std::chrono::seconds(20)).report, "none");
        }
        auto again = Defaults::suite(suite);
        EXPECT_EQ(again->integer("kept"), change == Change::replaced ? 9 : 0);
        EXPECT_FALSE(again->hasStoredValue("after"));
    }
}

}  // namespace
}  // namespace tarvello
