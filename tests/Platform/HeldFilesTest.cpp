/*
 * Checks that an open descriptor lets a file be found again after a move, and that another file is
 * not mistaken for it. A HeldFile is opened from a path and moved into HeldFiles under a key;
 * locate then takes that key and the device and inode identity noted earlier, and gives the
 * present path or nothing. Bookmark resolution uses the same store, or the path alone where no
 * descriptor is held. Since an open descriptor keeps even a deleted file's storage in use, the
 * tests also count the descriptors that stay open.
 */
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/Bookmark.h"
#include "Platform/Files/HeldFiles.h"
#include "support/ProcessDescriptors.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::descriptorsTo;
using testing::TempDir;
using testing::writeText;

TEST(HeldFiles, FollowsAMoveAndLetsGoOfADeletedFile) {
    TempDir dir;
    fs::create_directories(dir / "elsewhere");
    writeText(dir / "take.wav", "a");
    writeText(dir / "gone.wav", "b");
    HeldFiles held;
    const auto take = HeldFile::open(dir / "take.wav");
    ASSERT_TRUE(take);
    const FileIdentity takeIdentity = take->identity();
    // A second descriptor goes into the store; the test's own stays open in take until the end,
    // which is why the last count is 1 and not 0.
    ASSERT_TRUE(held.keep("take", std::move(*HeldFile::open(dir / "take.wav"))));
    // The temporary closes at the end of this statement, so that only the held descriptor counts
    // below.
    const FileIdentity goneIdentity = HeldFile::open(dir / "gone.wav")->identity();
    ASSERT_TRUE(held.keep("gone", std::move(*HeldFile::open(dir / "gone.wav"))));

    fs::rename(dir / "take.wav", dir / "elsewhere" / "renamed.wav");
    EXPECT_EQ(held.locate("take", takeIdentity), dir / "elsewhere" / "renamed.wav");
    EXPECT_EQ(held.locate("take", FileIdentity{takeIdentity.device, takeIdentity.inode + 1}), std::nullopt)
        << "another identity is refused";

    fs::remove(dir / "gone.wav");
    EXPECT_EQ(held.locate("gone", goneIdentity), std::nullopt);
    // Finding no path does not drop the entry: the descriptor stays open until release.
    EXPECT_EQ(descriptorsTo(dir / "gone.wav"), 1);
    held.release("gone");
    EXPECT_EQ(descriptorsTo(dir / "gone.wav"), 0);

    held.move("take", "moved");
    EXPECT_FALSE(held.holds("take"));
    EXPECT_EQ(held.locate("moved", takeIdentity), dir / "elsewhere" / "renamed.wav");
    // The predicate says which paths to keep; false for each of them empties the store.
    held.releaseUnless([](const fs::path&) { return false; });
    EXPECT_EQ(held.size(), 0u);
    EXPECT_EQ(descriptorsTo(dir / "elsewhere" / "renamed.wav"), 1) << "only the test's own descriptor is left";
}

TEST(HeldFiles, AFileReplacedAtItsPathIsNotFollowed) {
    TempDir dir;
    writeText(dir / "take.wav", "a");
    HeldFiles held;
    auto file = HeldFile::open(dir / "take.wav");
    ASSERT_TRUE(file);
    const FileIdentity identity = file->identity();
    // The held descriptor keeps the old inode in use, so the new file cannot be given the same
    // number and pass for the old one.
    held.keep("take", std::move(*file));
    // Another file takes the path while the held one still exists elsewhere under no name.
    writeText(dir / "new.wav", "b");
    fs::rename(dir / "new.wav", dir / "take.wav");
    EXPECT_EQ(held.locate("take", identity), std::nullopt);
}

TEST(HeldFiles, OnlyRegularFilesAndNeverBlockingOnAFIFO) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    // A FIFO opened for reading would block here until a writer comes.
    EXPECT_FALSE(HeldFile::open(dir / "pipe"));
    EXPECT_FALSE(HeldFile::open(dir / "folder"));
    EXPECT_FALSE(HeldFile::open(dir / "missing"));
    EXPECT_FALSE(regularFileExists(dir / "pipe"));
    EXPECT_FALSE(regularFileExists(dir / "folder"));
    writeText(dir / "file", "x");
    // The link is followed to its target, a regular file.
    fs::create_symlink(dir / "file", dir / "link");
    EXPECT_TRUE(regularFileExists(dir / "link"));
}

TEST(HeldFiles, PastTheCapNothingMoreIsHeld) {
    TempDir dir;
    HeldFiles held(2);
    for (const char* name : {"a", "b", "c"}) writeText(dir / name, name);
    EXPECT_TRUE(held.keep("a", std::move(*HeldFile::open(dir / "a"))));
    // One of two places is still free here, so it is the key that causes the refusal, not the cap.
    EXPECT_FALSE(held.keep("a", std::move(*HeldFile::open(dir / "a")))) << "a key is held once";
    EXPECT_TRUE(held.keep("b", std::move(*HeldFile::open(dir / "b"))));
    EXPECT_FALSE(held.keep("c", std::move(*HeldFile::open(dir / "c"))));
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(descriptorsTo(dir / "c"), 0) << "a refused descriptor is closed";
}

TEST(HeldFiles, BookmarksResolveOnlyToTheBookmarkedFile) {
    TempDir dir;
    fs::create_directories(dir / "moved");
    writeText(dir / "a.wav", "a");
    writeText(dir / "b.wav", "b");
    const auto a = *Bookmark::make(dir / "a.wav");
    const auto b = *Bookmark::make(dir / "b.wav");
    HeldFiles held;
    // Only a.wav gets a descriptor, with its path as the key; b.wav has to resolve by its path.
    held.keep(dir / "a.wav", std::move(*HeldFile::open(dir / "a.wav")));

    // Without a descriptor: the path, and only while the same file is there.
    EXPECT_EQ(Bookmark::resolveSameFile(b, &held, dir / "b.wav"), dir / "b.wav");
    writeText(dir / "other.wav", "c");
    fs::rename(dir / "other.wav", dir / "b.wav");
    EXPECT_EQ(Bookmark::resolveSameFile(b, &held, dir / "b.wav"), std::nullopt);
    EXPECT_EQ(Bookmark::resolveSameFile(b, nullptr, dir / "b.wav"), std::nullopt);

    // With one: wherever the file went.
    fs::rename(dir / "a.wav", dir / "moved" / "a.wav");
    EXPECT_EQ(Bookmark::resolveSameFile(a, &held, dir / "a.wav"), dir / "moved" / "a.wav");
    EXPECT_EQ(Bookmark::resolveSameFile(a, nullptr, dir / "a.wav"), std::nullopt);
    // A bookmark of another file under the held key is refused.
    EXPECT_EQ(Bookmark::resolveSameFile(b, &held, dir / "a.wav"), std::nullopt);
    const std::string damaged = "{not json";
    // A descriptor is held under this key, yet a bookmark that cannot be parsed gives nothing
    // instead of throwing.
    EXPECT_EQ(Bookmark::resolveSameFile(std::vector<std::uint8_t>(damaged.begin(), damaged.end()), &held,
                                        dir / "a.wav"),
              std::nullopt);
}

}  // namespace
}  // namespace tarvello
