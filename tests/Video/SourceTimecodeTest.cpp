/*
 * Exercises SourceTimecode by its visible results: labels parsed from text, turned into frame
 * numbers and back, rescaled to other rates, decoded from raw sample bytes and read from media
 * files. Where there is no usable label the tests expect an empty optional, not an exception. The
 * file tests generate movies in a temporary folder, and one is then patched byte by byte with
 * small box helpers to get a 64-bit timecode entry. The last test turns to writing: it makes a
 * track input and its sample, then drives the write into a writer that has not been started.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MovieWriter.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/SourceTimecode.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using testing::TempDir;

SourceTimecode tc(int h, int m, int s, int f, int fps, bool drop = false) { return {h, m, s, f, fps, drop}; }

// The separator before the frames decides the drop flag: ';' sets it, ':' leaves it clear. The
// frame field must lie below the rate, so 00:00:00:25 is a label at 30 but not at 25. Each field
// is exactly two digits, which rules out signs and a third frame digit.
TEST(SourceTimecode, ParsesOnlyWellFormedLabels) {
    struct Case {
        const char* text;
        int fps;
        std::optional<SourceTimecode> expected;
    };
    const Case cases[] = {
        {"01:00:00:00", 25, tc(1, 0, 0, 0, 25)},
        {"01:00:00;00", 30, tc(1, 0, 0, 0, 30, true)},
        {"23:59:59:24", 25, tc(23, 59, 59, 24, 25)},
        {"00:00:00:25", 30, tc(0, 0, 0, 25, 30)},
        {"00:00:00:25", 25, std::nullopt},
        {"1:00:00:00", 25, std::nullopt},
        {"01-00-00-00", 25, std::nullopt},
        {"01:00:00.00", 25, std::nullopt},
        {"24:00:00:00", 25, std::nullopt},
        {"00:60:00:00", 25, std::nullopt},
        {"00:00:60:00", 25, std::nullopt},
        {"+1:00:00:00", 25, std::nullopt},
        {"01:00:00:-1", 25, std::nullopt},
        {"01:00:00:00", 0, std::nullopt},
        {"01:00:00:000", 25, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SourceTimecode::parse(c.text, c.fps), c.expected);
    }
}

// Drop-frame skips labels, not pictures: two a minute at 30 (four at 60), except in every tenth
// minute. So 00:01:00;02 is 60 × 30 + 2 − 2 = 1800, and 00:10:00;00 is 18000 − 9 × 2 = 17982.
TEST(SourceTimecode, FrameNumbersAndLabelsAreInverse) {
    struct Case {
        SourceTimecode label;
        std::int64_t frame;
        const char* text;
    };
    const Case cases[] = {
        {tc(0, 0, 0, 0, 25), 0, "00:00:00:00"},
        {tc(10, 0, 0, 0, 25), 900000, "10:00:00:00"},
        {tc(0, 1, 0, 2, 30, true), 1800, "00:01:00;02"},
        {tc(0, 10, 0, 0, 30, true), 17982, "00:10:00;00"},
        {tc(1, 0, 0, 0, 30, true), 107892, "01:00:00;00"},
        {tc(0, 1, 0, 4, 60, true), 3600, "00:01:00;04"},
        {tc(23, 59, 59, 29, 30, true), 2589407, "23:59:59;29"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.label.frameNumber(), c.frame);
        EXPECT_EQ(c.label.text(), c.text);
        EXPECT_EQ(SourceTimecode::fromFrameNumber(c.frame, c.label.fps, c.label.dropFrame), c.label);
    }
    // Every drop-frame label that exists comes back from its number.
    for (std::int64_t frame = 0; frame < 20000; frame += 7) {
        // Steps of 7 up to 20000 pass frame 17982, so the samples cover minutes that skip labels
        // and the start of a tenth minute that does not.
        auto label = SourceTimecode::fromFrameNumber(frame, 30, true);
        ASSERT_TRUE(label);
        ASSERT_EQ(label->frameNumber(), frame);
    }
    // A full day of frames wraps to midnight and a negative number is held at zero, but a zero
    // rate or a number close to the 64-bit limit gives no label.
    EXPECT_EQ(SourceTimecode::fromFrameNumber(86400LL * 25, 25, false), tc(0, 0, 0, 0, 25));
    EXPECT_EQ(SourceTimecode::fromFrameNumber(-5, 25, false), tc(0, 0, 0, 0, 25));
    EXPECT_FALSE(SourceTimecode::fromFrameNumber(100, 0, false));
    EXPECT_FALSE(SourceTimecode::fromFrameNumber(INT64_MAX - 5, 30, true));
}

// The time of day stays and only the frame field is scaled, rounded down: 23 at 24 becomes 23 × 25
// / 24 = 23.96, so 23, which keeps it below the new rate. The drop flag survives from 30 to 60 but
// not to 25, and a target rate of 0 leaves the label as it was.
TEST(SourceTimecode, RetimingRescalesTheFrameLabel) {
    EXPECT_EQ(tc(10, 0, 0, 12, 25).converted(50), tc(10, 0, 0, 24, 50));
    EXPECT_EQ(tc(1, 2, 3, 23, 24).converted(25), tc(1, 2, 3, 23, 25));
    EXPECT_EQ(tc(1, 0, 0, 29, 30, true).converted(25), tc(1, 0, 0, 24, 25));
    EXPECT_EQ(tc(1, 0, 0, 10, 30, true).converted(60), tc(1, 0, 0, 20, 60, true));
    EXPECT_EQ(tc(1, 0, 0, 10, 25).converted(0), tc(1, 0, 0, 10, 25));
    EXPECT_EQ(tc(1, 0, 0, 10, 25).converted(25), tc(1, 0, 0, 10, 25));
    // The nominal rate is timescale over value, rounded to the nearest whole: 30000/1001 gives 30
    // and 25/2 = 12.5 gives 13. A zero or negative part gives 0.
    for (auto [timescale, value, fps] : {std::tuple{30000, 1001, 30}, {24000, 1001, 24}, {25, 1, 25}, {25, 2, 13},
                                         {60000, 1001, 60}, {0, 1, 0}, {25, 0, 0}, {-25, 1, 0}}) {
        SCOPED_TRACE(::testing::Message() << timescale << "/" << value);
        EXPECT_EQ(SourceTimecode::nominalFramesPerSecond(timescale, value), fps);
    }
}

// Builds the sample description bytes with everything zero but the last byte of the big-endian
// flags, at 7, and the frames per second, at 16. Both arguments must fit in one byte.
std::vector<std::uint8_t> description(std::uint32_t flags, int quanta) {
    std::vector<std::uint8_t> bytes(20, 0);
    bytes[7] = std::uint8_t(flags);
    bytes[16] = std::uint8_t(quanta);
    return bytes;
}

TEST(SourceTimecode, SampleValuesOfBothEntries) {
    const auto tmcd = fourCharacterCode("tmcd"), tc64 = fourCharacterCode("tc64");
    const std::vector<std::uint8_t> four{0x00, 0x0D, 0xBB, 0xA0};  // 900000
    EXPECT_EQ(SourceTimecode::fromSample(tmcd, description(0, 25), four), tc(10, 0, 0, 0, 25));
    EXPECT_FALSE(SourceTimecode::fromSample(tmcd, description(0, 25), std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_FALSE(SourceTimecode::fromSample(tmcd, description(0, 0), four));
    // Sixteen bytes end just before the frame quanta at offset 16, so this description is too
    // short to use.
    EXPECT_FALSE(SourceTimecode::fromSample(tmcd, std::vector<std::uint8_t>(16, 0), four));
    // 64-bit values: the whole number counts; negative ones are frame 0; beyond the counting, none.
    const std::vector<std::uint8_t> eight{0, 0, 0, 0, 0x00, 0x01, 0xA5, 0xB4};  // 107956 = 01:00:02;04 DF
    EXPECT_EQ(SourceTimecode::fromSample(tc64, description(1, 30), eight), tc(1, 0, 2, 4, 30, true));
    EXPECT_FALSE(SourceTimecode::fromSample(tc64, description(1, 30), four));
    // Read as a signed big-endian number this is −256.
    const std::vector<std::uint8_t> negative{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    EXPECT_EQ(SourceTimecode::fromSample(tc64, description(0, 25), negative), tc(0, 0, 0, 0, 25));
    const std::vector<std::uint8_t> huge{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0};
    EXPECT_FALSE(SourceTimecode::fromSample(tc64, description(1, 30), huge));
}

// ---- reading from files ----

std::uint32_t be32(const std::string& data, std::size_t at) {
    // Each char goes through uint8_t first: where char is signed, a byte of 0x80 or more would
    // otherwise extend its sign over the higher bytes. The caller keeps at + 3 inside the data.
    return (std::uint32_t(std::uint8_t(data[at])) << 24) | (std::uint32_t(std::uint8_t(data[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(data[at + 2])) << 8) | std::uint8_t(data[at + 3]);
}
void put32(std::string& data, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) data[at + std::size_t(i)] = char((value >> (24 - 8 * i)) & 0xff);
}
// The first child box of `type` in [from, to): its start, or npos.
std::size_t child(const std::string& data, std::size_t from, std::size_t to, const char* type) {
    while (from + 8 <= to) {
        std::uint32_t size = be32(data, from);
        // A size below 8 cannot cover the box's own header, and a size of 0 would keep the loop in
        // place for ever. The special sizes 0 (to the end of the file) and 1 (64-bit size follows)
        // therefore end the search too.
        if (size < 8) return std::string::npos;
        if (data.compare(from + 4, 4, type) == 0) return from;
        from += size;
    }
    return std::string::npos;
}

// Turns the movie's "tmcd" track into a "tc64" one whose one sample holds `value`.
void makeTc64(const std::filesystem::path& path, std::uint64_t value) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t moov = child(data, 0, data.size(), "moov");
    ASSERT_NE(moov, std::string::npos);
    // The edits inside moov replace bytes one for one, so this end, the offsets found below and
    // the sizes of the enclosing boxes all stay valid. New bytes go only after the end of the
    // file's data.
    const std::size_t moovEnd = moov + be32(data, moov);
    for (std::size_t trak = child(data, moov + 8, moovEnd, "trak"); trak != std::string::npos;
         trak = child(data, trak + be32(data, trak), moovEnd, "trak")) {
        std::size_t box = trak;
        for (const char* type : {"mdia", "minf", "stbl"}) {
            box = child(data, box + 8, box + be32(data, box), type);
            ASSERT_NE(box, std::string::npos);
        }
        const std::size_t stbl = box, stblEnd = stbl + be32(data, stbl);
        const std::size_t stsd = child(data, stbl + 8, stblEnd, "stsd");
        // The first entry's type is at 20: 8 bytes of box header, 4 of version and flags, 4 of
        // entry count and 4 of entry size come before it.
        if (data.compare(stsd + 20, 4, "tmcd") != 0) continue;
        data.replace(stsd + 20, 4, "tc64");
        const std::size_t stsz = child(data, stbl + 8, stblEnd, "stsz");
        // Offset 12 holds the size shared by all samples. It must be 4, the 32-bit value, before
        // it is raised to 8.
        ASSERT_EQ(be32(data, stsz + 12), 4u);
        put32(data, stsz + 12, 8);
        const std::size_t stco = child(data, stbl + 8, stblEnd, "stco");
        ASSERT_NE(stco, std::string::npos);
        // The first chunk offset, at 16, is pointed past the 8-byte header of the box appended
        // below. It has to be worked out before the append, while data.size() is still where that
        // box will start.
        put32(data, stco + 16, std::uint32_t(data.size() + 8));
        // The value travels in a "free" box, which readers skip, so the file stays a whole chain
        // of boxes: 8 bytes of header and 8 of big-endian value make 16.
        std::string free(16, '\0');
        put32(free, 0, 16);
        free.replace(4, 4, "free");
        for (int i = 0; i < 8; ++i) free[8 + std::size_t(i)] = char((value >> (56 - 8 * i)) & 0xff);
        data += free;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
        return;
    }
    FAIL() << "no timecode track in " << path;
}

TEST(SourceTimecode, LoadsTheFirstTimecodeTrack) {
    TempDir dir;
    auto recipe = testing::pictureRecipe("mpeg4");
    recipe.videoFrames = 2;
    recipe.frameRate = "30000/1001";
    recipe.timecode = "01:00:00;00";
    testing::makeMediaFixture(dir / "df.mov", recipe);
    EXPECT_EQ(SourceTimecode::load(dir / "df.mov"), tc(1, 0, 0, 0, 30, true));

    recipe.frameRate = "25";
    recipe.timecode = "10:00:00:00";
    testing::makeMediaFixture(dir / "tc64.mov", recipe);
    makeTc64(dir / "tc64.mov", 0x100000000ULL + 25);  // beyond 32 bits: only a 64-bit read sees it
    auto wide = SourceTimecode::load(dir / "tc64.mov");
    ASSERT_TRUE(wide);
    // The number wraps by whole days of 2160000 frames: 4294967321 leaves 887321, while the low 32
    // bits alone would give 25.
    EXPECT_EQ(wide->frameNumber(), std::int64_t((0x100000000ULL + 25) % (86400ULL * 25)));

    recipe.timecode.clear();
    testing::makeMediaFixture(dir / "none.mov", recipe);
    EXPECT_FALSE(SourceTimecode::load(dir / "none.mov"));
    EXPECT_FALSE(SourceTimecode::load(dir / "missing.mov"));
    // df.mov does hold a label, as loaded above, so the empty result here comes from the stop
    // request alone.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(SourceTimecode::load(dir / "df.mov", stopped.get_token()));
}

TEST(SourceTimecode, ProbesTheLibraryTimecodeOfBridgeFiles) {
    TempDir dir;
    testing::DNxMXFRecipe recipe;
    recipe.frames = 2;
    recipe.fpsNum = 30000;
    recipe.fpsDen = 1001;
    recipe.timecode = "01:00:00;00";
    testing::makeDNxMXF(dir / "df.mxf", recipe);
    EXPECT_EQ(SourceTimecode::probe(dir / "df.mxf", 30000, 1001), tc(1, 0, 0, 0, 30, true));
    recipe.timecode.clear();
    testing::makeDNxMXF(dir / "none.mxf", recipe);
    // MXF files always state a start; the bridge's writer puts zero there.
    EXPECT_EQ(SourceTimecode::probe(dir / "none.mxf", 30000, 1001), tc(0, 0, 0, 0, 30));
    // Unlike an MXF without a stated timecode, which reads as zero, a file that is not media gives
    // no label at all.
    testing::writeText(dir / "text.mxf", "not media");
    EXPECT_FALSE(SourceTimecode::probe(dir / "text.mxf", 25, 1));
}

TEST(SourceTimecode, TrackWriteFailsWhenTheInputNeverTakesTheSample) {
    setLanguageOverride("en");
    TempDir dir;
    auto writer = MovieWriter::create(dir / "out.mov", MovieWriter::FileType::quickTimeMovie);
    auto made = makeTimecodeTrackInput(*writer, MediaTime::make(1, 25), tc(10, 0, 0, 0, 25));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->second.frameQuanta, 25u);
    EXPECT_EQ(made->second.flags, TimecodeFormat::flag24HourMax);
    auto sample = makeTimecodeSample(made->second, MediaTime::make(1, 1), tc(10, 0, 0, 0, 25));
    ASSERT_TRUE(sample);
    // The input joins the writer, but startWriting is held back until after the failed write,
    // which is what keeps the input from becoming ready.
    writer->add(made->first);
    // Writing never started: the input never becomes ready.
    auto started = std::chrono::steady_clock::now();
    try {
        writeTimecodeTrack(made->first, *sample);
        FAIL() << "no failure";
    } catch (const MuxError& error) {
        EXPECT_EQ(error.errorCase(), MuxError::Case::writerFailed);
        EXPECT_EQ(error.message(), localized("error.video.timecodeWriteFailed"));
    }
    // The lower bound shows that the write waited for the input before giving up, instead of
    // failing at the first look.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    // Left finished: it asks for nothing once writing runs.
    ASSERT_TRUE(writer->startWriting());
    EXPECT_FALSE(made->first->isReadyForMoreMediaData());
    // A null input is accepted without a throw.
    EXPECT_NO_THROW(writeTimecodeTrack(nullptr, *sample));
}

}  // namespace
}  // namespace tarvello
