// A settings store opens whatever its file and folder are like: damaged files
// go aside with their bytes and a fresh store begins; a folder that refuses
// writes is read as it stands and nothing is saved.
#include <fstream>
#include <iterator>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "support/DamagedStores.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchMount.h"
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

}  // namespace
}  // namespace tarvello
