#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "MXFStore.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Files/FileOps.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
using testing::TempDir;

namespace {

std::string damageBytes(const fs::path& path) { return readFile(path, 1u << 30).value_or(""); }

void putBigEndian(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
}
std::uint64_t getBigEndian(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

struct InfoRun {
    int exitCode;
    std::string output;
    std::chrono::milliseconds took;
};

InfoRun inspect(const fs::path& file) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = testing::runTool({Bundle::toolPath("asdcp-info").string(), "-i", "-d", file.string()},
                                      std::chrono::seconds(30));
    return {run.exitCode, run.output,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

class DamagedTrackFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<fs::path> channels;
        for (int c = 0; c < 6; ++c) {
            channels.push_back(dir_ / ("channel-" + std::to_string(c) + ".wav"));
            testing::writePCMWav(channels.back(), 48000, 1, 24, testing::rampSamples(2000 * 5, 1, 24));
        }
        std::vector<std::string> arguments{Bundle::toolPath("asdcp-wrap").string(), "-p", "24", "-L", "-l", "WTF"};
        for (const auto& channel : channels) arguments.push_back(channel.string());
        arguments.push_back(good_.string());
        const auto wrap = testing::runTool(arguments);
        ASSERT_EQ(wrap.exitCode, 0) << wrap.output;
        bytes_ = damageBytes(good_);
        // The random index pack: its last entry is the footer.
        const std::size_t ripLength = getBigEndian(bytes_, bytes_.size() - 4, 4);
        ripOffset_ = bytes_.size() - ripLength;
        footer_ = getBigEndian(bytes_, bytes_.size() - 4 - 8, 8);
        body_ = getBigEndian(bytes_, bytes_.size() - 4 - 8 - 12, 8);
    }

    fs::path variant(const std::string& bytes) {
        const fs::path path = dir_ / ("variant-" + std::to_string(variants_++) + ".mxf");
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    void expectRefused(const std::string& bytes, const std::string& what) {
        SCOPED_TRACE(what);
        const auto run = inspect(variant(bytes));
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find("asdcp-info: "), std::string::npos) << run.output;
        EXPECT_LT(run.took, std::chrono::seconds(1));
    }

    // Sanitizer reports end with their own status, never with the tool's 1.
    testing::ScopedEnvironment asan_{"ASAN_OPTIONS", "exitcode=99:detect_leaks=1"};
    testing::ScopedEnvironment ubsan_{"UBSAN_OPTIONS", "exitcode=98:print_stacktrace=1"};
    TempDir dir_;
    fs::path good_ = dir_ / "sound.mxf";
    std::string bytes_;
    std::size_t ripOffset_ = 0, footer_ = 0, body_ = 0;
    int variants_ = 0;
};

// Where a partition pack keeps its previous partition: after key, length and 16 bytes.
constexpr std::size_t previousField = 16 + 4 + 2 + 2 + 4 + 8;

}  // namespace

TEST_F(DamagedTrackFiles, TruncatedFilesAreRefused) {
    ASSERT_EQ(inspect(good_).exitCode, 0);
    for (std::size_t size : {std::size_t(0), std::size_t(10), std::size_t(100), std::size_t(2000), bytes_.size() / 2,
                             std::size_t(footer_), bytes_.size() - 5, bytes_.size() - 1})
        expectRefused(bytes_.substr(0, size), "truncated to " + std::to_string(size));
}

TEST_F(DamagedTrackFiles, CraftedLengthsAndOffsetsAreRefused) {
    std::string pack = bytes_;
    pack.replace(16, 9, std::string("\x88\x80\0\0\0\0\0\0\0", 9));  // 2^63 bytes of partition pack
    expectRefused(pack, "partition pack of 2^63 bytes");

    std::string primer = bytes_;
    const std::size_t primerAt = getBigEndian(bytes_, 17, 3) + 20;
    primer.replace(primerAt + 16, 9, std::string("\x88\x7f\xff\xff\xff\xff\xff\xff\xff", 9));
    expectRefused(primer, "primer of 2^63 - 1 bytes");

    std::string cycle = bytes_;
    putBigEndian(cycle, footer_ + previousField, footer_, 8);
    expectRefused(cycle, "footer naming itself as previous");

    std::string forward = bytes_;
    putBigEndian(forward, body_ + previousField, footer_, 8);
    expectRefused(forward, "body naming the footer as previous");

    std::string ripLong = bytes_;
    putBigEndian(ripLong, ripLong.size() - 4, ripLong.size() + 100, 4);
    expectRefused(ripLong, "random index pack longer than the file");

    std::string ripEntry = bytes_;
    putBigEndian(ripEntry, ripEntry.size() - 4 - 8, std::uint64_t(1) << 62, 8);
    expectRefused(ripEntry, "random index entry past the end");

    std::string headerCount = bytes_;
    putBigEndian(headerCount, 20 + 2 + 2 + 4 + 8 + 8 + 8, std::uint64_t(1) << 63, 8);
    expectRefused(headerCount, "header byte count of 2^63");

    std::string footerAt = bytes_;
    putBigEndian(footerAt, 20 + 2 + 2 + 4 + 8 + 8, bytes_.size() * 4, 8);
    expectRefused(footerAt, "footer beyond the file");
}

TEST_F(DamagedTrackFiles, APictureDescriptorThatLiesIsRefused) {
    const fs::path frames = dir_ / "frames";
    fs::create_directories(frames);
    const fs::path raw = dir_ / "frame.raw";
    std::ofstream(raw, std::ios::binary) << std::string(64 * 32 * 6, '\x01');
    for (const char* name : {"000000.j2c", "000001.j2c"})
        ASSERT_EQ(testing::runTool({Bundle::toolPath("vadezi-jcodec").string(), raw.string(), (frames / name).string(),
                                    "64", "32", "5000"})
                      .exitCode,
                  0);
    const fs::path picture = dir_ / "picture.mxf";
    ASSERT_EQ(testing::runTool({Bundle::toolPath("asdcp-wrap").string(), "-L", frames.string(), picture.string()})
                  .exitCode,
              0);
    ASSERT_EQ(inspect(picture).exitCode, 0);
    // The sub-descriptor's Rsiz item: its dynamic tag, a length of 2 and the 2K profile.
    std::string bytes = damageBytes(picture);
    const std::size_t rsiz = bytes.find(std::string("\xff\x02\x00\x02\x00\x03", 6));
    ASSERT_NE(rsiz, std::string::npos);
    bytes[rsiz + 5] = 4;
    expectRefused(bytes, "a 4K profile in the descriptor of 2K codestreams");
}

TEST_F(DamagedTrackFiles, FlippedBitsNeverCrashOrHang) {
    // The structure around the header metadata, the index table and the
    // random index pack, where a flip changes what the reader follows.
    std::vector<std::size_t> positions;
    for (std::size_t at = 0; at < std::min<std::size_t>(bytes_.size(), body_ + 60); at += 23) positions.push_back(at);
    for (std::size_t at = footer_; at < bytes_.size(); at += 7) positions.push_back(at);
    // Flips in the keys of the partitions and of the random index pack, and in its length, are always caught.
    auto mustRefuse = [&](std::size_t at) {
        return at < 16 || (at >= footer_ && at < footer_ + 16) || (at >= ripOffset_ && at < ripOffset_ + 16) ||
               at >= bytes_.size() - 4;
    };
    for (std::size_t at : {std::size_t(3), std::size_t(13), footer_ + 5, footer_ + 13, ripOffset_ + 2,
                           ripOffset_ + 14, bytes_.size() - 1, bytes_.size() - 3})
        positions.push_back(at);
    for (std::size_t at : positions) {
        std::string flipped = bytes_;
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << (at % 8)));
        const auto run = inspect(variant(flipped));
        SCOPED_TRACE(at);
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.output;
        if (mustRefuse(at)) { EXPECT_EQ(run.exitCode, 1); }
        EXPECT_LT(run.took, std::chrono::seconds(1));
        fs::remove(dir_ / ("variant-" + std::to_string(variants_ - 1) + ".mxf"));
    }
}

}  // namespace tarvello
