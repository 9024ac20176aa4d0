/*
 * Checks the picture side of DCP authoring on small hand-made inputs: decoded RGBA frames become
 * upright RGB samples, which are converted to XYZ, set into a black container raster and, once
 * encoded, judged by their codestream header. The stages share expected values, so the 3960 that
 * white gives as its second sample in the row conversion turns up again in the raster. Other tests
 * cover the byte cap for a frame, the number of encoders, the buffer that passes frames on and the
 * store that keeps the first exception.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sched.h>
#include <fstream>

#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPFrameReader.h"
#include "support/OneProcessor.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
namespace {

// A decoded picture whose pixel (x, y) holds R = x, G = y, B = 7.
struct SyntheticPicture {
    // picture.base points into this vector, so the object must outlive every use of picture, and a
    // copy's picture would still point at the original's words.
    std::vector<std::uint16_t> words;
    RGBA64Picture picture;
    // The stride is given in bytes but words holds 16-bit units, hence the halving. It must be at
    // least w * 8, since a pixel takes four words.
    SyntheticPicture(int w, int h, int strideBytes) : words(std::size_t(strideBytes / 2 * h), 0) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // With a 48-byte stride a row is 24 words, so pixel (1, 2) starts at word 2 * 24 +
                // 1 * 4 = 52.
                std::uint16_t* px = &words[std::size_t(y * strideBytes / 2 + x * 4)];
                px[0] = std::uint16_t(x), px[1] = std::uint16_t(y), px[2] = 7, px[3] = 0xffff;
            }
        picture.base = reinterpret_cast<const std::uint8_t*>(words.data());
        picture.bytesPerRow = strideBytes;
        picture.width = w;
        picture.height = h;
    }
};

TEST(DCPFrameReader, UprightCopiesFollowTheRotation) {
    // The 16 bytes of padding after each row make a copy that steps by width instead of by stride
    // read wrong pixels.
    SyntheticPicture decoded(4, 3, 4 * 8 + 16);
    struct Case {
        DCPRotation rotation;
        int outWidth;
        // Output pixel 0 and the last output pixel, as (decoded x, decoded y).
        std::pair<int, int> first, last;
    };
    const Case cases[] = {
        {DCPRotation::none, 4, {0, 0}, {3, 2}},
        {DCPRotation::deg90, 3, {0, 2}, {3, 0}},  // top-left comes from the bottom-left
        {DCPRotation::deg180, 4, {3, 2}, {0, 0}},
        {DCPRotation::deg270, 3, {3, 0}, {0, 2}},
    };
    for (const Case& c : cases) {
        std::optional<std::string> fehler;
        const auto frame = VadeziDCPFrameReader::uprightSamples(decoded.picture, 4, 3, c.rotation, fehler);
        ASSERT_TRUE(frame);
        // 4 * 3 pixels of three samples each give 36, the alpha word being dropped. The last pixel
        // therefore starts at index 33.
        ASSERT_EQ(frame->size(), 36u);
        EXPECT_EQ((*frame)[0], c.first.first) << rawValue(c.rotation);
        EXPECT_EQ((*frame)[1], c.first.second) << rawValue(c.rotation);
        EXPECT_EQ((*frame)[2], 7);
        EXPECT_EQ((*frame)[33], c.last.first) << rawValue(c.rotation);
        EXPECT_EQ((*frame)[34], c.last.second) << rawValue(c.rotation);
        EXPECT_FALSE(fehler);
    }
}

TEST(DCPFrameReader, GeometryFailuresAreNamed) {
    // One pixel too narrow is already refused; the decoded size has to match the requested one
    // exactly, and the message gives both.
    SyntheticPicture narrow(1919, 2, 1919 * 8);
    std::optional<std::string> fehler;
    EXPECT_FALSE(VadeziDCPFrameReader::uprightSamples(narrow.picture, 1920, 2, DCPRotation::none, fehler));
    EXPECT_EQ(fehler, "Dekodierer lieferte 1919x2 statt angeforderter 1920x2");
    SyntheticPicture tight(4, 2, 4 * 8);
    // Four pixels need 32 bytes, so a 24-byte row must be refused before it is read. fehler still
    // holds the previous message here and has to be replaced.
    tight.picture.bytesPerRow = 24;
    EXPECT_FALSE(VadeziDCPFrameReader::uprightSamples(tight.picture, 4, 2, DCPRotation::none, fehler));
    EXPECT_EQ(fehler, "Zeilenabstand 24 zu klein fuer 4 Pixel a 8 Byte");
    // 24 * 10.0625 is 241.5, so a count that simply cut off the fraction would give 241 and fail.
    EXPECT_EQ(VadeziDCPFrameReader::frameCountFor(24, 10.0625), 242);
    // An infinite duration yields no count at all, rather than a conversion to an integer that
    // cannot hold it.
    EXPECT_FALSE(VadeziDCPFrameReader::frameCountFor(24, std::numeric_limits<double>::infinity()));
}

TEST(DCPFrameReader, RowConversionToXYZ) {
    const std::uint16_t rgb[6] = {0, 0, 0, 65535, 65535, 65535};
    std::uint16_t out[6] = {9, 9, 9, 9, 9, 9};
    // A count of zero must leave the output alone, which is why it is filled with 9 beforehand.
    VadeziDCPFrameReader::convertRowToXYZ(rgb, 0, out);
    EXPECT_EQ(out[0], 9);
    // The count is in samples, not pixels: 6 covers one black and one white pixel.
    VadeziDCPFrameReader::convertRowToXYZ(rgb, 6, out);
    EXPECT_EQ(out[0] + out[1] + out[2], 0);
    // White gives three different values, so swapped output components would show. The tolerance
    // of 1 leaves room for rounding.
    EXPECT_NEAR(out[3], 3883, 1);
    EXPECT_NEAR(out[4], 3960, 1);
    EXPECT_NEAR(out[5], 4092, 1);
}

TEST(DCPPicturePhase, CapsAndParallelism) {
    // The cap is the bit rate in Mbit/s spread over the frames and rounded down: 200,000,000 / 8 /
    // 24 = 1,041,666.67 becomes 1041666.
    EXPECT_EQ(ToolchainDCPBackend::frameByteCap(200, {24, 1}), 1041666);
    EXPECT_EQ(ToolchainDCPBackend::frameByteCap(150, {24, 1}), 781250);
    EXPECT_EQ(ToolchainDCPBackend::frameByteCap(200, {25, 1}), 1000000);
    EXPECT_EQ(ToolchainDCPBackend::frameByteCap(150, {25, 1}), 750000);
    // A request for 300 is held at 250: 250,000,000 / 8 / 24 = 1,302,083.33, whereas 300 itself
    // would give 1562500.
    EXPECT_EQ(ToolchainDCPBackend::frameByteCap(300, {24, 1}), 1302083);
    using P = SystemPressure;
    // At nominal pressure the processor count is kept within 2 to 32, so 1 becomes 2 and 40
    // becomes 32. For 8 processors, elevated pressure halves the result and critical pressure
    // leaves a single encoder.
    EXPECT_EQ(ToolchainDCPBackend::encoderParallelism(8, P::nominal), 8);
    EXPECT_EQ(ToolchainDCPBackend::encoderParallelism(1, P::nominal), 2);
    EXPECT_EQ(ToolchainDCPBackend::encoderParallelism(2, P::nominal), 2);
    EXPECT_EQ(ToolchainDCPBackend::encoderParallelism(40, P::nominal), 32);
    EXPECT_EQ(ToolchainDCPBackend::encoderParallelism(8, P::elevated), 4);
    EXPECT_EQ(ToolchainDCPBackend::encoderParallelism(8, P::critical), 1);

    // The encoders a build starts follow the processors this process may run
    // on, not every processor of the machine.
    const auto cpus = testing::processorChoice();
    // With two processors the nominal answer is 2 whether pinned or not, so the check needs a
    // wider choice to tell the two apart.
    if (CPU_COUNT(&cpus.allowed) >= 4) {
        std::int64_t encoders = 0;
        {
            // The pin has to be in place while encoderParallelism() runs, as that call takes no
            // processor count from the test.
            const testing::PinnedToOneProcessor one;
            ASSERT_TRUE(one.pinned());
            encoders = ToolchainDCPBackend::encoderParallelism();
        }
        // The pressure at run time is not fixed by the test, so a range is checked: one processor
        // gives 2 at nominal pressure, and 1 is the critical value.
        EXPECT_GE(encoders, 1);
        EXPECT_LE(encoders, 2);
    }
}

TEST(DCPPicturePhase, RasterPlacesTheActiveAreaInBlack) {
    // The active area is centred, (1998 - 1920) / 2 = 39 columns from the left, and takes the full
    // height, so there are bars at the sides but none above or below.
    const DCPContainerPlacement place{DCPAspect::flat, 1998, 1080, 1920, 1080, 39, 0, false};
    const std::vector<std::uint16_t> white(std::size_t(1920 * 1080 * 3), 65535);
    const auto bytes = ToolchainDCPBackend::containerRaster(white, place);
    ASSERT_EQ(bytes.size(), std::size_t(1998 * 1080 * 6));
    // Samples are stored low byte first, two bytes each, which is where the 6 bytes per pixel come
    // from.
    auto sample = [&](std::size_t index) { return bytes[2 * index] | (bytes[2 * index + 1] << 8); };
    for (std::size_t row : {std::size_t(0), std::size_t(1079)}) {
        const std::size_t base = row * 1998 * 3;
        // Columns 38 and 1959 are the black neighbours of the active columns 39 to 1958, so a
        // shift by one pixel in either direction fails.
        EXPECT_EQ(sample(base + 38 * 3), 0);
        EXPECT_NEAR(sample(base + 39 * 3 + 1), 3960, 1);
        EXPECT_NEAR(sample(base + (39 + 1919) * 3 + 1), 3960, 1);
        EXPECT_EQ(sample(base + (39 + 1920) * 3 + 1), 0);
    }
}

TEST(DCPPicturePhase, CodestreamHeaderChecks) {
    testing::TempDir dir;
    // Builds the start of a JPEG 2000 codestream, just far enough for the size fields and three
    // components. Each call overwrites the same file, so a returned path must be used before the
    // next call.
    auto header = [&](std::uint16_t rsiz, std::uint32_t w, std::uint32_t h, std::size_t length = 51) {
        std::string bytes(length, '\0');
        const unsigned char start[] = {0xFF, 0x4F, 0xFF, 0x51};
        std::memcpy(bytes.data(), start, 4);
        bytes[6] = char(rsiz >> 8), bytes[7] = char(rsiz);
        // Sizes are big-endian: 1998 is 0x07CE and is written as 00 00 07 CE.
        for (int i = 0; i < 4; ++i) bytes[8 + i] = char(w >> (24 - 8 * i)), bytes[12 + i] = char(h >> (24 - 8 * i));
        if (length >= 51) {
            // Three components, each with a depth stored as bits minus one, so 11 means 12 bits.
            bytes[41] = 3;
            bytes[42] = bytes[45] = bytes[48] = 11;
        }
        const fs::path file = dir / "f.j2c";
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before its path is returned.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return file;
    };
    const DCPContainerPlacement flat2K{DCPAspect::flat, 1998, 1080, 1998, 1080, 0, 0, false};
    const DCPContainerPlacement flat4K{DCPAspect::flat, 3996, 2160, 3996, 2160, 0, 0, false};
    EXPECT_FALSE(ToolchainDCPBackend::codestreamHeaderFault(header(3, 1998, 1080), flat2K));
    EXPECT_FALSE(ToolchainDCPBackend::codestreamHeaderFault(header(4, 3996, 2160), flat4K));
    const std::optional<std::string> fault("JPEG 2000 raster/profile");
    // The size is right for 4K but the profile is the one accepted for 2K, so the two are checked
    // together.
    EXPECT_EQ(ToolchainDCPBackend::codestreamHeaderFault(header(3, 3996, 2160), flat4K), fault);
    EXPECT_EQ(ToolchainDCPBackend::codestreamHeaderFault(header(3, 2048, 1080), flat2K), fault);
    EXPECT_EQ(ToolchainDCPBackend::codestreamHeaderFault(header(3, 1998, 1080, 50), flat2K), fault);
}

// Closing stops new entries but keeps those already stored: both can still be taken out in order,
// and after them entnehmen() reports the end with an empty result.
TEST(DCPPicturePhase, BufferHandsOutInOrderAndClosesForGood) {
    ToolchainDCPBackend::Bildpuffer buffer;
    EXPECT_TRUE(buffer.ablegen(0, {1}));
    EXPECT_TRUE(buffer.ablegen(1, {2}));
    buffer.abschliessen();
    EXPECT_FALSE(buffer.ablegen(2, {3}));
    EXPECT_EQ(buffer.entnehmen()->index, 0);
    EXPECT_EQ(buffer.entnehmen()->index, 1);
    EXPECT_FALSE(buffer.entnehmen());
    ToolchainDCPBackend::Fehlerspeicher store;
    // The first exception wins, so a later failure that merely follows from it cannot hide the
    // cause.
    store.merken(std::make_exception_ptr(std::runtime_error("first")));
    store.merken(std::make_exception_ptr(std::runtime_error("second")));
    try {
        std::rethrow_exception(store.ersterFehler());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

}  // namespace
}  // namespace tarvello
