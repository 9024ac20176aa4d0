/*
 * Pins the text of the cache key that LocalIntelligenceRuntime builds for a media file, and the
 * number format of the time inside it. The tests compare whole strings, because a key that differs
 * in one character no longer finds what was stored under it.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// Sets access and modification time alike. The assertion leaves only this helper, so the calling
// test runs on after a failure.
void setModificationTime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LocalIntelligenceRuntimeTest, CacheKeyJoinsPrefixStandardPathSizeAndTime) {
    testing::TempDir dir;
    const fs::path file = dir / "a.wav";
    // The file is closed here, before its time is set; a later write would move the time again.
    std::ofstream(file, std::ios::binary) << std::string(1000, 'a');
    setModificationTime(file, 1'700'000'000, 500'000'000);
    const std::string folder = dir.path().string();
    EXPECT_EQ(LocalIntelligenceRuntime::cacheKey(file, "p"), "p|" + folder + "/a.wav|1000|1700000000.5");
    // Dot segments are standardized away; the file is the same.
    EXPECT_EQ(LocalIntelligenceRuntime::cacheKey(dir.path() / "x" / ".." / "." / "a.wav", "p"),
              "p|" + folder + "/a.wav|1000|1700000000.5");
    // A whole second still carries a fraction.
    setModificationTime(file, 1'700'000'000, 0);
    EXPECT_EQ(LocalIntelligenceRuntime::cacheKey(file, "tag"), "tag|" + folder + "/a.wav|1000|1700000000.0");
    // A missing file still gets a key, with -1 for both size and time.
    EXPECT_EQ(LocalIntelligenceRuntime::cacheKey(dir / "missing.wav", "tag"), "tag|" + folder + "/missing.wav|-1|-1.0");
}

TEST(LocalIntelligenceRuntimeTest, TimeTextIsTheShortestRoundTrip) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Whole numbers gain ".0", but the exponent form stays bare, as 1e16 shows. The last product
    // overflows to infinity, which shares the text of -1.
    for (const Case& c : {Case{1700000000.123456, "1700000000.123456"}, Case{0.1, "0.1"}, Case{-1, "-1.0"},
                          Case{12, "12.0"}, Case{1e16, "1e+16"},
                          Case{0.00001, "1e-05"}, Case{1e300 * 1e300, "-1.0"}})
        EXPECT_EQ(LocalIntelligenceRuntime::timeText(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace tarvello
