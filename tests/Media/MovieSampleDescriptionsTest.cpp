#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MovieEdits.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// Runs of a picture track's samples given descriptions of their own move no
// sample: FFmpeg reads every packet as before and changes description where
// each run begins, from chunk offsets kept 32- or 64-bit, a chunk that a run
// begins inside split there; runs of one configuration share a description.
TEST(MovieSampleDescriptions, RunsDescribedApartKeepEverySampleWhereItIs) {
    testing::TempDir dir;
    const auto master = dir.path() / "master.mov";
    // Picture and sound interleave: the first chunk holds the first three pictures, which a run splits.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=128x72:r=24:d=1", "-f", "lavfi", "-i",
                                    "sine=r=48000:d=1", "-c:v", "libx265", "-x265-params", "log-level=error",
                                    "-tag:v", "hvc1", "-c:a", "pcm_s16le", master.string()}));
    const auto packets = testing::packetDigests(master, "v");
    ASSERT_EQ(packets.size(), 24u);
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "co64" : "stco");
        const auto movie = dir.path() / (wide ? "wide.mov" : "narrow.mov");
        fs::copy_file(master, movie, fs::copy_options::overwrite_existing);
        if (wide) testing::widenChunkOffsets(movie);
        const auto described = testing::pictureSampleDescriptions(movie);
        ASSERT_EQ(described.size(), 1u);
        ASSERT_TRUE(described.front().boxes.count("hvcC"));
        const std::string& own = described.front().boxes.at("hvcC");
        // The same sets again, with the first array's completeness turned over:
        // another configuration that decodes alike.
        std::string other = own;
        other[8 + 23] = char(std::uint8_t(other[8 + 23]) ^ 0x80);
        const std::vector<std::uint8_t> ownBox(own.begin(), own.end()), otherBox(other.begin(), other.end());
        {
            const int fd = ::open(movie.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const auto failure = describeSampleRuns(fd, 1, {{1, otherBox}, {13, {}}, {14, otherBox}, {20, ownBox}});
            ::close(fd);
            ASSERT_FALSE(failure) << *failure;
        }
        // Times, sizes and bytes; a new description's set-up rides along as side data.
        auto written = testing::packetDigests(movie, "v");
        for (auto& line : written) line = line.substr(0, line.find(", S="));
        EXPECT_EQ(written, packets);
        EXPECT_EQ(testing::describedAnewAt(movie), (std::vector<int>{1, 13, 14, 20}));
        const auto after = testing::pictureSampleDescriptions(movie);
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after[1].boxes.at("hvcC"), other);
        EXPECT_EQ(after[2].boxes.at("hvcC"), own);
        const auto decoded = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-nostdin", "-v",
                                               "error", "-xerror", "-i", movie.string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.output, "");
        const std::string data = [&] {
            std::ifstream in(movie, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        EXPECT_EQ(data.find("co64") != std::string::npos, wide);
    }
}

}  // namespace
}  // namespace tarvello
