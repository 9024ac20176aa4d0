#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "Tarvello/Media/SoundFileFacts.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// Facts asked without an opening are those a road read of the file now at
// the path, never those of a file written over it or put in its place.
TEST(SoundFileFactsKnown, AreTheFactsReadOfTheFileNowAtThePath) {
    testing::TempDir dir;
    const fs::path file = dir / "mix.wav";
    testing::writeSineWav(file, 8000, 2, 8000, -12, 440);
    EXPECT_EQ(SoundFileFacts::known(file), nullptr) << "never read";
    const auto read = SoundFileFacts::of(file);
    ASSERT_TRUE(read && read->track);
    EXPECT_EQ(SoundFileFacts::known(file), read);

    // Written over in place, as long as before: the same size, another time.
    const auto before = fs::last_write_time(file);
    testing::writeSineWav(file, 8000, 1, 16000, -12, 440);
    fs::last_write_time(file, before - std::chrono::seconds(5));
    EXPECT_EQ(SoundFileFacts::known(file), nullptr) << "the facts of the file written over";
    const auto again = SoundFileFacts::of(file);
    ASSERT_TRUE(again && again->track);
    EXPECT_EQ(again->track->channels, 1);
    EXPECT_EQ(SoundFileFacts::known(file), again);

    // Another file renamed into its place.
    testing::writeSineWav(dir / "other.wav", 8000, 1, 16000, -12, 440);
    fs::last_write_time(dir / "other.wav", fs::last_write_time(file));
    fs::rename(dir / "other.wav", file);
    EXPECT_EQ(SoundFileFacts::known(file), nullptr) << "the facts of the file renamed over";

    // Nothing that is no regular file.
    EXPECT_EQ(SoundFileFacts::known(dir.path()), nullptr);
    EXPECT_EQ(SoundFileFacts::known(dir / "missing.wav"), nullptr);
}

}  // namespace
}  // namespace tarvello
