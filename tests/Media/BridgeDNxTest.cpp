/*
 * Tests the C interface of the DNx bridge directly, through its encoder, packet reader and decoder
 * handles, each of which is opened, used and then handed to its own close function. Reading calls
 * return 1 for a delivered item, 0 at the end and a negative code on failure, while dnx_encode
 * returns 0 on success; the matching text is fetched with dnx_last_error. Decoded pictures are
 * compared with planes computed again by the test picture generator, within a tolerance because
 * the codec is lossy. The later tests feed in streams that change midway, foreign codecs and
 * damaged files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/PixelBuffer.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

// A pixel buffer of the decoder's raster and layout, as the program decodes into.
std::shared_ptr<PixelBuffer> pictureFor(dnx_decoder* decoder) {
    // Start value for the 8-bit 4:2:0 output, which has no case of its own and falls through to
    // default. The P010 and P210 outputs need the formats with two bytes a sample, and the 4:2:2
    // outputs those with full-height chroma.
    std::uint32_t format = fourCharacterCode("420v");
    switch (dnx_decoder_output_format(decoder)) {
    case DNX_OUT_P010LE: format = fourCharacterCode("x420"); break;
    case DNX_OUT_NV16: format = fourCharacterCode("422v"); break;
    case DNX_OUT_P210LE: format = fourCharacterCode("x422"); break;
    default: break;
    }
    // The raster is taken from the decoder as well, because dnx_decoder_next_frame refuses a
    // picture whose size or layout differs from its own.
    return PixelBuffer::create(format, dnx_decoder_width(decoder), dnx_decoder_height(decoder));
}

// A byte of a plane at a row and column of bytes.
int byteAt(const PixelBuffer& picture, int plane, int row, int column) {
    // The column counts bytes, not samples: in a ten-bit plane, sample x has its high byte at 2 *
    // x + 1. The result is an int, so callers can subtract two of them and get a negative
    // difference.
    return picture.baseAddress(plane)[std::ptrdiff_t(row) * picture.bytesPerRow(plane) + column];
}

using testing::TempDir;

// Big-endian number from bytes 40 to 43 of a frame: 00 00 04 FA gives 0x4FA = 1274. Packets
// shorter than 44 bytes give 0, which no test expects.
std::uint32_t compressionID(const std::uint8_t* data, std::int32_t size) {
    if (size < 44) return 0;
    return (std::uint32_t(data[40]) << 24) | (std::uint32_t(data[41]) << 16) | (std::uint32_t(data[42]) << 8) |
           data[43];
}

// One row of the profile table: raster, rate as a fraction and profile number go in, and the
// family or the failure text is expected back. The text is read only where expectHR is negative.
struct ProfileCase {
    int width, height, fpsNum, fpsDen, profile;
    int expectHR;          // -1: opening fails
    const char* error;     // expected text on failure
};

TEST(BridgeDNx, EncoderChoosesProfileAndMarksFrames) {
    // Profile 0 chooses by raster and rate: 1920x1080 at 25/1 or 24000/1001 gives DNxHD, while
    // 50/1 or 1280x720 gives DNxHR. Profiles 1 and 2 fix the family, so 1 accepts 50 pictures a
    // second but still refuses 1280x720. Profiles 3 and 4 are interlaced and tied to both raster
    // and rate; 5 is unknown.
    const ProfileCase cases[] = {
        {1920, 1080, 25, 1, 0, 0, ""},
        {1920, 1080, 24000, 1001, 0, 0, ""},
        {1920, 1080, 50, 1, 0, 1, ""},
        {1920, 1080, 60000, 1001, 0, 1, ""},
        {1920, 1080, 2500, 100, 0, 1, ""},  // compared unreduced
        {1280, 720, 25, 1, 0, 1, ""},
        {1920, 1080, 50, 1, 1, 0, ""},  // profile 1 checks only the raster
        {1280, 720, 25, 1, 2, 1, ""},
        {1280, 720, 25, 1, 1, -1, "dnx_open: DNxHD 36 verlangt 1920x1080"},
        {1920, 1080, 25, 1, 3, 0, ""},  // interlaced 1080i50, top field first
        {1920, 1080, 30000, 1001, 4, 0, ""},
        {1920, 1080, 50, 1, 3, -1, "dnx_open: DNxHD mit Halbbildern verlangt 1920x1080 bei 25 oder 29,97 Bildern"},
        {1280, 720, 25, 1, 4, -1, "dnx_open: DNxHD mit Halbbildern verlangt 1920x1080 bei 25 oder 29,97 Bildern"},
        {1280, 720, 25, 1, 5, -1, "dnx_open: unbekanntes Profil 5"},
        {1919, 1080, 25, 1, 0, -1, "dnx_open: ungueltige Raster-/Framerate-Parameter"},
        {1920, 1080, 25, 0, 0, -1, "dnx_open: ungueltige Raster-/Framerate-Parameter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << c.fpsNum << "/" << c.fpsDen << " p"
                                          << c.profile);
        dnx_encoder* encoder = dnx_open(c.width, c.height, c.fpsNum, c.fpsDen, c.profile);
        // A failed open returns null, so there is no handle to close before the next row.
        if (c.expectHR < 0) {
            EXPECT_EQ(encoder, nullptr);
            EXPECT_STREQ(dnx_last_error(), c.error);
            continue;
        }
        ASSERT_NE(encoder, nullptr) << dnx_last_error();
        // Some rows follow a failing one, so an empty text here also shows that a successful open
        // clears the old message.
        EXPECT_STREQ(dnx_last_error(), "");
        EXPECT_EQ(dnx_is_dnxhr(encoder), c.expectHR);
        dnx_close(encoder);
    }
    // A null handle is accepted: it counts as not DNxHR, and closing it does nothing.
    EXPECT_EQ(dnx_is_dnxhr(nullptr), 0);
    dnx_close(nullptr);

    // One frame each of the two profiles: the compression ID sits at byte 40.
    for (auto [w, h, expected] : {std::tuple{1920, 1080, 1253u}, std::tuple{1280, 720, 1274u}}) {
        dnx_encoder* encoder = dnx_open(w, h, 25, 1, 0);
        ASSERT_NE(encoder, nullptr);
        std::vector<std::uint8_t> y, cb, cr;
        testing::fillTestPicture(w, h, 0, y, cb, cr);
        const std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        // The planes are tightly packed, with a stride of w for luma and w / 2 for each chroma
        // plane. data and size are outputs that are filled in only by a successful call.
        ASSERT_EQ(dnx_encode(encoder, y.data(), w, cb.data(), w / 2, cr.data(), w / 2, 0, &data, &size), 0)
            << dnx_last_error();
        EXPECT_EQ(compressionID(data, size), expected);
        // A missing luma plane is answered with -10 and a message, and the encoder can still be
        // closed as usual.
        EXPECT_EQ(dnx_encode(encoder, nullptr, w, cb.data(), w / 2, cr.data(), w / 2, 1, &data, &size), -10);
        EXPECT_STREQ(dnx_last_error(), "dnx_encode: ungueltige Argumente");
        dnx_close(encoder);
    }
}

TEST(BridgeDNx, MXFRoundTripThroughPacketReaderAndDecoder) {
    TempDir dir;
    auto mxf = dir / "hr.mxf";
    testing::DNxMXFRecipe recipe;
    // The unchanged recipe yields five pictures of 256x144 at 25 a second; written keeps their
    // packets for the byte comparison below.
    auto written = testing::makeDNxMXF(mxf, recipe);
    ASSERT_EQ(written.size(), 5u);

    // No codec tag in MXF: the first packet decides, and is still handed out first.
    dnx_packet_reader* packets = dnx_packets_open(mxf.c_str());
    ASSERT_NE(packets, nullptr) << dnx_last_error();
    EXPECT_EQ(dnx_packets_is_dnxhr(packets), 1);
    EXPECT_EQ(dnx_packets_width(packets), 256);
    EXPECT_EQ(dnx_packets_height(packets), 144);
    EXPECT_EQ(dnx_packets_fps_num(packets), 25);
    EXPECT_EQ(dnx_packets_fps_den(packets), 1);
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    std::int64_t pts = -1, duration = -1;
    // Time stamps count pictures, not seconds: packet 3 has pts 3. The size is asserted before
    // memcmp so that the comparison stays within both packets.
    for (std::size_t i = 0; i < written.size(); ++i) {
        ASSERT_EQ(dnx_packets_next(packets, &data, &size, &pts, &duration), 1) << dnx_last_error();
        ASSERT_EQ(std::size_t(size), written[i].size());
        EXPECT_EQ(std::memcmp(data, written[i].data(), std::size_t(size)), 0) << "packet " << i;
        EXPECT_EQ(pts, std::int64_t(i));
    }
    // The time outputs are optional and may be null, whereas data may not.
    EXPECT_EQ(dnx_packets_next(packets, &data, &size, nullptr, nullptr), 0);
    // The stream has already ended, yet the answer is -10 and not 0: arguments are checked before
    // the position in the stream.
    EXPECT_EQ(dnx_packets_next(packets, nullptr, &size, nullptr, nullptr), -10);
    dnx_packets_close(packets);

    // 8-bit 4:2:2 with the 4:2:2 preference: nv16, converted by hand.
    dnx_decoder* decoder = dnx_decoder_open(mxf.c_str(), 1);
    ASSERT_NE(decoder, nullptr) << dnx_last_error();
    EXPECT_EQ(dnx_decoder_output_format(decoder), DNX_OUT_NV16);
    EXPECT_EQ(dnx_decoder_width(decoder), 256);
    EXPECT_EQ(dnx_decoder_height(decoder), 144);
    // The duration is a number of pictures: 5 at 25 a second, or 0.2 s.
    EXPECT_EQ(dnx_decoder_duration(decoder), 5);
    const int w = 256, h = 144;
    const auto picture = pictureFor(decoder);
    ASSERT_TRUE(picture);
    std::vector<std::uint8_t> y, cb, cr;
    int frames = 0;
    // One picture is reused for the whole stream and overwritten by each call, so it has to be
    // compared before the next one. Negative codes stop the test, and 0 leaves the loop.
    while (true) {
        int rc = dnx_decoder_next_frame(decoder, *picture, &pts, &duration);
        ASSERT_GE(rc, 0) << dnx_last_error();
        if (rc == 0) break;
        // The expected planes are computed anew for each picture number.
        testing::fillTestPicture(w, h, frames, y, cb, cr);
        int worst = 0;
        for (int row = 0; row < h; ++row) {
            for (int x = 0; x < w; ++x)
                worst = std::max(worst, std::abs(byteAt(*picture, 0, row, x) - y[std::size_t(row) * w + x]));
            // Chroma is interleaved, Cb in even and Cr in odd bytes: x = 127 reads bytes 254 and
            // 255. Each luma row has a chroma row, as this is 4:2:2. The expected values are the
            // constants 90 and 160.
            for (int x = 0; x < w / 2; ++x) {
                worst = std::max(worst, std::abs(byteAt(*picture, 1, row, 2 * x) - 90));
                worst = std::max(worst, std::abs(byteAt(*picture, 1, row, 2 * x + 1) - 160));
            }
        }
        // worst is the largest single difference in the picture, so one sample that is more than
        // 12 levels off is enough to fail.
        EXPECT_LE(worst, 12) << "frame " << frames;
        EXPECT_EQ(pts, frames);
        ++frames;
    }
    EXPECT_EQ(frames, 5);
    EXPECT_EQ(dnx_decoder_next_frame(decoder, *picture, nullptr, nullptr), 0);
    // A picture of another raster or layout is refused.
    EXPECT_EQ(dnx_decoder_next_frame(decoder, *PixelBuffer::create(fourCharacterCode("422v"), w / 2, h), nullptr, nullptr),
              -10);
    // The raster fits but 420v has only half the chroma rows that NV16 output needs. The code is
    // -10 although the stream has ended, so the picture is checked before the end is reported.
    EXPECT_EQ(dnx_decoder_next_frame(decoder, *PixelBuffer::create(fourCharacterCode("420v"), w, h), nullptr, nullptr), -10);
    dnx_decoder_close(decoder);

    // The simple call has no 4:2:2 preference, so the same file now comes out as 4:2:0 and
    // pictureFor has to supply a 420v buffer.
    decoder = dnx_decoder_open_simple(mxf.c_str());
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(dnx_decoder_output_format(decoder), DNX_OUT_NV12);
    ASSERT_EQ(dnx_decoder_next_frame(decoder, *pictureFor(decoder), nullptr, nullptr), 1);
    dnx_decoder_close(decoder);
}

TEST(BridgeDNx, QuickTimeTagsAndTenBitLayouts) {
    TempDir dir;
    testing::FixtureRecipe lb = testing::dnxQuickTimeRecipe(3);
    testing::makeMediaFixture(dir / "lb.mov", lb);
    dnx_packet_reader* packets = dnx_packets_open((dir / "lb.mov").c_str());
    ASSERT_NE(packets, nullptr) << dnx_last_error();
    // In QuickTime the codec tag is there to tell the family, unlike in the MXF case above.
    EXPECT_EQ(dnx_packets_is_dnxhr(packets), 1);
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    int count = 0;
    while (dnx_packets_next(packets, &data, &size, nullptr, nullptr) == 1) ++count;
    EXPECT_EQ(count, 3);
    dnx_packets_close(packets);

    testing::FixtureRecipe hqx = lb;
    // Built on the first recipe; only sample depth, profile and picture count change.
    hqx.pixelFormat = "yuv422p10le";
    hqx.videoExtra = {"-profile:v", "dnxhr_hqx"};
    hqx.videoFrames = 2;
    testing::makeMediaFixture(dir / "hqx.mov", hqx);
    dnx_decoder* decoder = dnx_decoder_open((dir / "hqx.mov").c_str(), 1);
    ASSERT_NE(decoder, nullptr) << dnx_last_error();
    EXPECT_EQ(dnx_decoder_output_format(decoder), DNX_OUT_P210LE);
    ASSERT_EQ(dnx_decoder_next_frame(decoder, *pictureFor(decoder), nullptr, nullptr), 1);
    dnx_decoder_close(decoder);
    decoder = dnx_decoder_open_simple((dir / "hqx.mov").c_str());
    ASSERT_NE(decoder, nullptr);
    // Sample depth follows the source and chroma layout follows the way of opening: the same
    // ten-bit file gives P210 with the preference and P010 without.
    EXPECT_EQ(dnx_decoder_output_format(decoder), DNX_OUT_P010LE);
    ASSERT_EQ(dnx_decoder_next_frame(decoder, *pictureFor(decoder), nullptr, nullptr), 1);
    dnx_decoder_close(decoder);
}

TEST(BridgeDNx, DecoderStopsAtARasterChangeAndFollowsAFormatChange) {
    TempDir dir;
    testing::FixtureRecipe hqx = testing::dnxQuickTimeRecipe(2);
    hqx.pixelFormat = "yuv422p10le";
    hqx.videoExtra = {"-profile:v", "dnxhr_hqx"};
    testing::makeMediaFixture(dir / "hqx.mov", hqx);
    // Takes the coded packets out of the movie so that they can be appended to an eight-bit
    // stream, which gives a change of depth at the same raster.
    const auto tenBit = testing::readDNxPackets(dir / "hqx.mov");
    ASSERT_EQ(tenBit.size(), 2u);
    const auto large = testing::encodeDNxFrames(1280, 720, 2);
    const auto small = testing::encodeDNxFrames(256, 144, 2, 2);

    struct Case {
        const char* name;
        int width, height;  // of the first pictures
        std::vector<std::vector<std::uint8_t>> first, then;
        const char* error;  // null: every picture decodes
    };
    const Case cases[] = {
        {"shrinks", 1280, 720, large, small, "DNx-Decoder: Rasterwechsel im Strom (1280x720 -> 256x144)"},
        {"grows", 256, 144, small, large, "DNx-Decoder: Rasterwechsel im Strom (256x144 -> 1280x720)"},
        {"ten-bit", 256, 144, small, tenBit, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two pictures of one kind, then two of the other, written as one bare stream with no
        // container to announce the change.
        auto frames = c.first;
        frames.insert(frames.end(), c.then.begin(), c.then.end());
        auto stream = dir / (std::string(c.name) + ".dnxhd");
        testing::writeRawDNxStream(stream, frames);
        dnx_decoder* decoder = dnx_decoder_open(stream.c_str(), 1);
        ASSERT_NE(decoder, nullptr) << dnx_last_error();
        ASSERT_EQ(dnx_decoder_width(decoder), c.width);
        ASSERT_EQ(dnx_decoder_output_format(decoder), DNX_OUT_NV16);
        // The planes end where the library's rules end them, so a write past them faults.
        const auto picture = pictureFor(decoder);
        ASSERT_TRUE(picture);
        std::vector<std::uint8_t> y, cb, cr;
        for (int frame = 0; frame < 2; ++frame) {
            ASSERT_EQ(dnx_decoder_next_frame(decoder, *picture, nullptr, nullptr), 1) << dnx_last_error();
            // The small pictures were encoded from number 2 on and the large ones from 0, so the
            // expected picture is shifted for width 256.
            testing::fillTestPicture(c.width, c.height, frame + (c.width == 256 ? 2 : 0), y, cb, cr);
            // One luma sample stands for the picture: at 1280x720 it is row 360, column 960.
            EXPECT_NEAR(byteAt(*picture, 0, c.height / 2, c.width * 3 / 4),
                        y[std::size_t(c.height / 2) * c.width + std::size_t(c.width) * 3 / 4], 12);
        }
        // The third call meets the first picture of the second kind.
        int rc = dnx_decoder_next_frame(decoder, *picture, nullptr, nullptr);
        if (c.error) {
            EXPECT_EQ(rc, DNX_ERR_DECODE);
            EXPECT_STREQ(dnx_last_error(), c.error);
            // The decoder keeps its first raster after the refusal, so a buffer made from its
            // width and height still has the size it was created with.
            EXPECT_EQ(dnx_decoder_width(decoder), c.width);
            dnx_decoder_close(decoder);
            continue;
        }
        // Ten-bit pictures after eight-bit ones: converted afresh, as a ten-bit decode shows them.
        dnx_decoder* reference = dnx_decoder_open_simple((dir / "hqx.mov").c_str());
        ASSERT_NE(reference, nullptr) << dnx_last_error();
        // The reference delivers ten-bit 4:2:0. Its chroma has fewer rows than the picture under
        // test, so only luma is compared.
        const auto words = pictureFor(reference);
        ASSERT_TRUE(words);
        for (int frame = 0; frame < 2; ++frame) {
            // The first ten-bit picture was already fetched by the third call above. Reading again
            // for frame 0 would put the two decoders one picture apart.
            if (frame > 0) rc = dnx_decoder_next_frame(decoder, *picture, nullptr, nullptr);
            ASSERT_EQ(rc, 1) << dnx_last_error();
            ASSERT_EQ(dnx_decoder_next_frame(reference, *words, nullptr, nullptr), 1);
            int worst = 0;
            // The high byte of a reference word is the sample's 8-bit value: ten-bit 513, stored
            // as 0x8040, gives 0x80 = 128. The limit of 2 leaves room for rounding during
            // conversion.
            for (int row = 0; row < c.height; ++row)
                for (int x = 0; x < c.width; ++x)
                    worst = std::max(worst, std::abs(byteAt(*picture, 0, row, x) - byteAt(*words, 0, row, 2 * x + 1)));
            EXPECT_LE(worst, 2) << "frame " << frame;
        }
        EXPECT_EQ(dnx_decoder_next_frame(decoder, *picture, nullptr, nullptr), 0);
        dnx_decoder_close(reference);
        dnx_decoder_close(decoder);
    }
}

TEST(BridgeDNx, WrongAndDamagedInputsFailClearly) {
    TempDir dir;
    testing::FixtureRecipe prores = testing::pictureRecipe("prores_ks");
    testing::makeMediaFixture(dir / "prores.mov", prores);
    testing::FixtureRecipe sound;
    testing::makeMediaFixture(dir / "sound.wav", sound);

    struct Case {
        std::string path;
        const char* prefix;
    };
    // Both open functions have to refuse each input with the same beginning of the message; what
    // follows it may differ. The missing file must stay last, because the check after the loop
    // reads the text it leaves behind.
    for (const Case& c : {Case{(dir / "prores.mov").string(), "Videospur ist kein DNxHD/DNxHR (VC-3)"},
                          Case{(dir / "sound.wav").string(), "Keine Videospur vorhanden"},
                          Case{"", "Eingabe: leerer Pfad"},
                          Case{(dir / "missing.mxf").string(), "Datei oeffnen: "}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(dnx_decoder_open(c.path.c_str(), 1), nullptr);
        EXPECT_EQ(std::string(dnx_last_error()).rfind(c.prefix, 0), 0u) << dnx_last_error();
        EXPECT_EQ(dnx_packets_open(c.path.c_str()), nullptr);
        EXPECT_EQ(std::string(dnx_last_error()).rfind(c.prefix, 0), 0u) << dnx_last_error();
    }
    // -2 is the negated ENOENT that FFmpeg reports for a file that does not exist.
    EXPECT_NE(std::string(dnx_last_error()).find("(FFmpeg -2)"), std::string::npos) << dnx_last_error();
    // A null path is refused like an empty one.
    EXPECT_EQ(dnx_decoder_open(nullptr, 0), nullptr);

    // Cut and scrambled MXF: every call ends in a code, never a crash.
    auto mxf = dir / "full.mxf";
    testing::DNxMXFRecipe recipe;
    recipe.frames = 4;
    ASSERT_EQ(testing::makeDNxMXF(mxf, recipe).size(), 4u);
    auto size = std::filesystem::file_size(mxf);
    testing::truncateCopy(mxf, dir / "cut.mxf", size * 2 / 3);
    std::filesystem::copy_file(mxf, dir / "noisy.mxf");
    testing::corruptBytes(dir / "noisy.mxf", size / 3, size / 3);
    for (auto name : {"cut.mxf", "noisy.mxf"}) {
        SCOPED_TRACE(name);
        dnx_decoder* decoder = dnx_decoder_open((dir / name).c_str(), 1);
        // The damage may already prevent opening, which is accepted as long as a reason is given.
        if (!decoder) {
            EXPECT_STRNE(dnx_last_error(), "");
            continue;
        }
        int rc = 1, frames = 0;
        // The limit of 100 ends the loop even if the decoder keeps reporting success.
        while (rc == 1 && frames < 100) {
            rc = dnx_decoder_next_frame(decoder, *pictureFor(decoder), nullptr, nullptr);
            // Adds 1 only for a delivered picture, so the final 0 or error code is not counted.
            frames += rc == 1;
        }
        // Damage may cost pictures but must not add to the four that were written.
        EXPECT_LT(frames, 4 + 1);
        // Ending with 0 is allowed too and needs no text; a negative code has to explain itself.
        if (rc < 0) {
            EXPECT_STRNE(dnx_last_error(), "");
        }
        dnx_decoder_close(decoder);
    }
}

TEST(BridgeDNx, LibraryVersionIsTheLinkedOne) {
    std::string version = dnx_library_version();
    EXPECT_EQ(version.rfind("FFmpeg/libavcodec ", 0), 0u);
    // Ties the test to major version 59 of libavcodec and leaves minor numbers open, so linking
    // another major version means changing this line.
    EXPECT_NE(version.find("59."), std::string::npos) << version;
}

}  // namespace
}  // namespace tarvello
