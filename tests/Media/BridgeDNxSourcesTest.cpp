/*
 * Exercises the layer above the DNx bridge: an encoder wrapper, readers for pictures, sound and
 * raw packets, a cached probe, a packet scan, and checks on QuickTime files and sound formats. The
 * file-based tests write small media files into a temporary directory and compare what is read
 * back with the recipe or with the packets the fixture helper returned. Readers are pulled in a
 * loop until an empty result marks the end. Failure to open gives a null or empty result, while
 * trouble during reading or encoding arrives as MuxError. The probe cache outlives a single call,
 * so the test that counts its entries clears it first.
 */
#include <gtest/gtest.h>

#include <stop_token>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/DNxProbes.h"
#include "Tarvello/Media/DNxVideoEncoder.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using testing::TempDir;
using Layout = DNxVideoEncoder::SourceLayout;

// Reads bytes 40 to 43 as a big-endian number, where a VC-3 frame header keeps its compression ID:
// 00 00 04 E5 gives 0x4E5 = 1253. Under 44 bytes the result is 0, which equals no expected ID, so
// a short packet fails the comparison instead of being read past its end. The casts come before
// the shifts because a byte promotes to signed int, where a shift by 24 could reach the sign bit.
std::uint32_t sourceCompressionID(const std::uint8_t* data, std::int32_t size) {
    if (size < 44) return 0;
    return (std::uint32_t(data[40]) << 24) | (std::uint32_t(data[41]) << 16) | (std::uint32_t(data[42]) << 8) |
           data[43];
}

TEST(BridgeDNxSources, EncoderProfileFollowsRasterAndRate) {
    struct Case {
        int width, height, fpsNum, fpsDen;
        const char* subtype;
        std::uint32_t id;
    };
    // The rate is compared as written, without reducing the fraction: 2500/100 equals 25 pictures
    // a second, yet it gets 1274 where 25/1 at the same raster gets 1253. At 1280x720 even 25/1
    // leads to 1274.
    for (auto c : {Case{1920, 1080, 25, 1, "AVdn", 1253}, Case{1920, 1080, 50, 1, "AVdh", 1274},
                   Case{1920, 1080, 2500, 100, "AVdh", 1274}, Case{1280, 720, 25, 1, "AVdh", 1274}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "@" << c.fpsNum << "/" << c.fpsDen);
        auto encoder = DNxVideoEncoder::create(c.width, c.height, c.fpsNum, c.fpsDen, {});
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(fourCharacterCodeString(encoder->formatDescription->subtype), c.subtype);
        // currentPlanes with a null buffer encodes whatever the encoder's own planes hold, so they
        // are given a defined content first.
        encoder->fillBlack();
        auto [data, size] = encoder->encodePacket(nullptr, Layout::currentPlanes, 0);
        EXPECT_EQ(sourceCompressionID(data, size), c.id);
    }
    // Refused parameters give null, not an exception: an odd width, which 4:2:2 chroma pairs
    // cannot cover, a width of zero and a rate numerator of zero.
    EXPECT_EQ(DNxVideoEncoder::create(1919, 1080, 25, 1, {}), nullptr);
    EXPECT_EQ(DNxVideoEncoder::create(0, 1080, 25, 1, {}), nullptr);
    EXPECT_EQ(DNxVideoEncoder::create(256, 144, 0, 1, {}), nullptr);
}

TEST(BridgeDNxSources, EncoderLoadsEachPixelLayout) {
    auto encoder = DNxVideoEncoder::create(256, 144, 25, 1, {{"key", "value"}});
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->formatDescription->extensions.at("key"), "value");
    // A new encoder already holds video-range black, luma 16 and chroma 128, before any call to
    // fillBlack.
    EXPECT_EQ(encoder->planeY()[0], 16);
    EXPECT_EQ(encoder->planeCb()[0], 128);

    // 4:2:0: chroma rows 0, 0, 1, 1, 2, 2 ...; full range copied as it is.
    auto nv12 = PixelBuffer::create(fourCharacterCode("420f"), 256, 144);
    // 0 and 255 lie outside the video range of 16 to 235, so a range conversion or a clip on the
    // way in would show in the luma check below. Rows are addressed through bytesPerRow because a
    // row may be longer than its 256 visible bytes.
    for (int row = 0; row < 144; ++row) std::fill_n(nv12->baseAddress(0) + row * nv12->bytesPerRow(0), 256, row % 2 ? 255 : 0);
    // Cb carries its row number and Cr 200 minus it, so a wrong row and swapped components both
    // show up.
    for (int row = 0; row < 72; ++row)
        for (int x = 0; x < 128; ++x) {
            nv12->baseAddress(1)[row * nv12->bytesPerRow(1) + 2 * x] = std::uint8_t(row);
            nv12->baseAddress(1)[row * nv12->bytesPerRow(1) + 2 * x + 1] = std::uint8_t(200 - row);
        }
    encoder->encodePacket(nv12.get(), Layout::biPlanar, 0);
    // Two output rows share one chroma row without interpolation: row 143 takes source row 71, so
    // Cb is 71 and Cr is 200 - 71 = 129. Column 127 is the last of a chroma row.
    for (int row = 0; row < 144; ++row) {
        ASSERT_EQ(encoder->planeCb()[std::size_t(row) * 128 + 5], row / 2) << row;
        ASSERT_EQ(encoder->planeCr()[std::size_t(row) * 128 + 127], 200 - row / 2) << row;
        ASSERT_EQ(encoder->planeY()[std::size_t(row) * 256 + 17], row % 2 ? 255 : 0);
    }

    // 10-bit: the top 8 bits, truncated (0x3FF stored as 0xFFC0 enters as 0xFF).
    auto x422 = PixelBuffer::create(fourCharacterCode("x422"), 256, 144);
    // Stores the low byte first whatever the host's byte order: 0xFFC0 becomes C0 FF.
    auto put16 = [](std::uint8_t* at, std::uint16_t v) { at[0] = std::uint8_t(v & 0xff); at[1] = std::uint8_t(v >> 8); };
    put16(x422->baseAddress(0), 0xFFC0);
    // The ten bits sit at the top of the word: 0x8040 is 513 shifted left by 6, and dropping its
    // two lowest bits gives 128 = 0x80.
    put16(x422->baseAddress(0) + 2, 0x8040);
    put16(x422->baseAddress(1) + x422->bytesPerRow(1), 0x4000);  // row 1, Cb 0
    encoder->encodePacket(x422.get(), Layout::biPlanar, 1);
    EXPECT_EQ(encoder->planeY()[0], 0xFF);
    EXPECT_EQ(encoder->planeY()[1], 0x80);
    // In 4:2:2 each row has its own chroma, so source row 1 lands at index 128 of the tightly
    // packed Cb plane, not in row 0.
    EXPECT_EQ(encoder->planeCb()[128], 0x40);

    // Packed Cb Y0 Cr Y1; a smaller buffer leaves the rest of the planes alone.
    auto packed = PixelBuffer::create(fourCharacterCode("2vuy"), 4, 2);
    const std::uint8_t groups[] = {10, 20, 30, 40, 11, 21, 31, 41};
    // Fills only row 0: two groups of four bytes cover its four pixels.
    std::copy(groups, groups + 8, packed->baseAddress(0));
    // Removes what the earlier layouts left in the planes; without it the samples beyond the small
    // buffer could not be recognised by their value 16.
    encoder->fillBlack();
    encoder->encodePacket(packed.get(), Layout::packed2vuy, 2);
    EXPECT_EQ(encoder->planeCb()[0], 10);
    EXPECT_EQ(encoder->planeY()[0], 20);
    EXPECT_EQ(encoder->planeCr()[0], 30);
    EXPECT_EQ(encoder->planeY()[1], 40);
    EXPECT_EQ(encoder->planeCb()[1], 11);
    EXPECT_EQ(encoder->planeY()[4], 16);  // beyond the buffer: still black
    // First luma sample of row 2, just below the two-row buffer.
    EXPECT_EQ(encoder->planeY()[2 * 256], 16);

    // Wrong formats for the layout.
    for (auto [buffer, layout] : {std::pair{packed.get(), Layout::biPlanar}, std::pair{nv12.get(), Layout::packed2vuy},
                                  std::pair{static_cast<PixelBuffer*>(nullptr), Layout::biPlanar}}) {
        // A null buffer is refused here although currentPlanes takes one, since biPlanar has to
        // read from it.
        try {
            encoder->encodePacket(buffer, layout, 3);
            ADD_FAILURE() << "accepted";
        } catch (const MuxError& error) {
            EXPECT_EQ(error.errorCase(), MuxError::Case::readerFailed);
            EXPECT_EQ(error.message(), localized("error.dnx.unexpectedPixelFormat"));
        }
    }

    // The sample takes its two times unchanged from the arguments. Its decode time stays invalid;
    // DNx frames are intra-only, so presentation order is also decoding order.
    auto sample = encoder->encodeSampleBuffer(nullptr, Layout::currentPlanes, MediaTime::make(7, 25),
                                              MediaTime::make(1, 25));
    EXPECT_EQ(sample.sampleCount, 1);
    EXPECT_EQ(sample.presentationTime, MediaTime::make(7, 25));
    EXPECT_EQ(sample.duration, MediaTime::make(1, 25));
    EXPECT_FALSE(sample.decodeTime.valid);
    ASSERT_EQ(sample.sampleSizes.size(), 1u);
    EXPECT_EQ(sample.sampleSizes[0], sample.data.size());
    EXPECT_EQ(sample.format, encoder->formatDescription);
}

TEST(BridgeDNxSources, MXFSourcesDeliverPicturesSoundAndPackets) {
    TempDir dir;
    auto mxf = dir / "av.mxf";
    testing::DNxMXFRecipe recipe;
    recipe.channels = 2;
    // 9600 samples at 48 kHz last 0.2 s, the same as five pictures at 25 a second, so sound and
    // picture end together.
    recipe.samples = testing::rampSamples(9600, 2, 24);
    auto written = testing::makeDNxMXF(mxf, recipe);
    ASSERT_EQ(written.size(), 5u);

    auto source = DNxMediaSource::open(mxf);
    ASSERT_NE(source, nullptr) << dnx_last_error();
    EXPECT_EQ(source->width, 256);
    EXPECT_EQ(source->height, 144);
    EXPECT_DOUBLE_EQ(source->frameRate, 25);
    EXPECT_FALSE(source->outputsTenBit);
    ASSERT_TRUE(source->durationSeconds);
    EXPECT_NEAR(*source->durationSeconds, 0.2, 1e-9);
    int frames = 0;
    // Times follow from the picture number: number 3 starts at 0.12 s.
    while (auto frame = source->nextFrame()) {
        EXPECT_EQ(fourCharacterCodeString(frame->pixelBuffer->pixelFormat()), "422v");
        EXPECT_NEAR(frame->presentationSeconds, 0.04 * frames, 1e-9);
        EXPECT_NEAR(frame->durationSeconds, 0.04, 1e-9);
        ++frames;
    }
    EXPECT_EQ(frames, 5);
    // Asking again after the end stays empty; the reader does not start over.
    EXPECT_FALSE(source->nextFrame());

    auto audio = DNxAudioSource::open(mxf);
    ASSERT_NE(audio, nullptr);
    // Two channels of three bytes each; packed 24-bit samples are not padded to four bytes.
    EXPECT_EQ(audio->formatDescription->bytesPerFrame, 6u);
    EXPECT_EQ(audio->formatDescription->formatFlags, FormatDescription::flagSignedInteger | FormatDescription::flagPacked);
    // The running count is also the expected time stamp, so a gap or an overlap between buffers
    // fails even if the total is right. How many samples one buffer holds is left open.
    std::int64_t position = 0;
    while (auto buffer = audio->nextSampleBuffer()) {
        EXPECT_EQ(buffer->presentationTime, MediaTime::make(position, 48000));
        EXPECT_EQ(buffer->data.size(), std::size_t(buffer->sampleCount) * 6);
        position += buffer->sampleCount;
    }
    EXPECT_EQ(position, 9600);
    EXPECT_EQ(audio->samplePosition, 9600);

    std::map<std::string, std::string> colour{{"ColorPrimaries", "ITU_R_709_2"}};
    auto passthrough = DNxPacketPassthrough::open(mxf, colour);
    ASSERT_NE(passthrough, nullptr);
    EXPECT_TRUE(passthrough->isDNxHR);
    EXPECT_EQ(fourCharacterCodeString(passthrough->formatDescription->subtype), "AVdh");
    EXPECT_EQ(passthrough->formatDescription->extensions, colour);
    std::size_t index = 0;
    while (auto packet = passthrough->nextPacket()) {
        // Stops before written is indexed out of range should the reader deliver a sixth packet.
        ASSERT_LT(index, written.size());
        EXPECT_EQ(std::vector<std::uint8_t>(packet->data, packet->data + packet->size), written[index]);
        EXPECT_NEAR(packet->presentationTime.seconds(), 0.04 * double(index), 1e-9);
        EXPECT_NEAR(packet->duration.seconds(), 0.04, 1e-9);
        ++index;
    }
    EXPECT_EQ(index, 5u);
    EXPECT_TRUE(DNxPacketPassthrough::open(mxf, std::nullopt)->formatDescription->extensions.empty());

    EXPECT_EQ(DNxAudioSource::open(dir / "missing.mxf"), nullptr);
    EXPECT_EQ(DNxMediaSource::open(dir / "missing.mxf"), nullptr);
}

TEST(BridgeDNxSources, DamagedMXFEndsInAnErrorOrTheEnd) {
    TempDir dir;
    auto mxf = dir / "full.mxf";
    testing::DNxMXFRecipe recipe;
    recipe.channels = 2;
    recipe.frames = 4;
    ASSERT_EQ(testing::makeDNxMXF(mxf, recipe).size(), 4u);
    auto size = std::filesystem::file_size(mxf);
    testing::truncateCopy(mxf, dir / "cut.mxf", size / 2);
    std::filesystem::copy_file(mxf, dir / "noisy.mxf");
    testing::corruptBytes(dir / "noisy.mxf", size / 4, size / 2);
    for (auto name : {"cut.mxf", "noisy.mxf"}) {
        SCOPED_TRACE(name);
        auto path = dir / name;
        // Pulls items until the reader reports the end, throws a MuxError or has given 100 items;
        // the limit keeps a reader that never ends from hanging the test. Other exception types
        // pass through and fail it.
        auto drain = [](auto next) {
            int items = 0;
            try {
                while (next() && items < 100) ++items;
            } catch (const MuxError& error) {
                EXPECT_FALSE(std::string(error.what()).empty());
            }
            return items;
        };
        // Opening may fail too, as the damage can hit the header, and then there is nothing to
        // drain. Pictures may get lost, but no more than the four written may appear.
        if (auto source = DNxMediaSource::open(path)) {
            EXPECT_LE(drain([&] { return source->nextFrame().has_value(); }), 4);
        }
        if (auto audio = DNxAudioSource::open(path)) drain([&] { return audio->nextSampleBuffer().has_value(); });
        if (auto packets = DNxPacketPassthrough::open(path, std::nullopt)) {
            EXPECT_LE(drain([&] { return packets->nextPacket().has_value(); }), 4);
        }
        if (auto scan = scanDNxPackets(path, 1)) {
            EXPECT_LE(scan->packetCount, 4);
        }
    }
}

TEST(BridgeDNxSources, ProbeIsCachedByPathSizeAndTime) {
    TempDir dir;
    auto mxf = dir / "p.mxf";
    testing::DNxMXFRecipe recipe;
    recipe.frames = 2;
    ASSERT_EQ(testing::makeDNxMXF(mxf, recipe).size(), 2u);
    auto& cache = DNxMediaSource::probeCache();
    {
        // Earlier calls in the same process may have left entries that would spoil the counts
        // below. The inner scope gives the lock back before probe uses the table.
        std::lock_guard guard(cache.lock);
        cache.values.clear();
    }
    auto probe = DNxMediaSource::probe(mxf);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->width, 256);
    EXPECT_EQ(probe->height, 144);
    EXPECT_NEAR(probe->durationSeconds.value_or(0), 0.08, 1e-9);
    EXPECT_EQ(cache.values.size(), 1u);
    // Same path, size and time, so the key is found again and no second entry appears.
    EXPECT_EQ(DNxMediaSource::probe(mxf), probe);
    EXPECT_EQ(cache.values.size(), 1u);

    // A new modification time is a new key: the decoder is opened again.
    std::filesystem::last_write_time(mxf, std::filesystem::last_write_time(mxf) + std::chrono::seconds(5));
    EXPECT_EQ(DNxMediaSource::probe(mxf), probe);
    EXPECT_EQ(cache.values.size(), 2u);

    // The entry that would be the 65th empties the table first.
    {
        std::lock_guard guard(cache.lock);
        cache.values.clear();
        // Fills the table to 64 entries with made-up keys of path, size and time.
        for (int i = 0; i < 64; ++i) cache.values[{"/nowhere/" + std::to_string(i), i, 0}] = *probe;
    }
    std::filesystem::last_write_time(mxf, std::filesystem::last_write_time(mxf) + std::chrono::seconds(5));
    EXPECT_TRUE(DNxMediaSource::probe(mxf));
    // One entry remains of 64 + 1: the table is emptied as a whole, not by dropping single old
    // entries.
    EXPECT_EQ(cache.values.size(), 1u);

    // A failed probe on a media lane leaves its reason in that lane's error text.
    auto [result, reason] = runOnMediaIOLane(std::stop_token{}, [&] {
        auto missing = DNxMediaSource::probe(dir / "missing.mxf");
        // The text is copied while still on the lane; read later from the test's own thread it
        // would not be that lane's message.
        return std::pair{missing, std::string(missing ? "" : dnx_last_error())};
    });
    EXPECT_FALSE(result);
    EXPECT_EQ(reason.rfind("Datei oeffnen", 0), 0u) << reason;
    // The failed probe added no entry, so a file that appears later is not hidden by a remembered
    // failure.
    EXPECT_EQ(cache.values.size(), 1u);
}

TEST(BridgeDNxSources, PacketScanCountsEndsAndStops) {
    TempDir dir;
    auto mxf = dir / "s.mxf";
    testing::DNxMXFRecipe recipe;
    recipe.frames = 5;
    ASSERT_EQ(testing::makeDNxMXF(mxf, recipe).size(), 5u);

    struct Case {
        std::int64_t every;
        int checks;
    };
    // The callback runs once per full group of packets: 5 / 2 gives 2 checks and 5 / 1000 gives
    // none. An interval of 0 acts like 1.
    for (auto c : {Case{0, 5}, Case{1, 5}, Case{2, 2}, Case{1000, 0}}) {
        int checks = 0;
        auto scan = scanDNxPackets(mxf, c.every, [&] { ++checks; });
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->packetCount, 5);
        EXPECT_NEAR(scan->endSeconds, 0.2, 1e-9);
        EXPECT_EQ(checks, c.checks) << c.every;
    }
    std::stop_source stop;
    int checks = 0;
    // The callback itself asks for the stop during its first check. The scan then throws instead
    // of returning a partial count, and the second check of the earlier run never comes.
    EXPECT_THROW(scanDNxPackets(mxf, 2, [&] { if (++checks == 1) stop.request_stop(); }, stop.get_token()),
                 CancellationError);
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(scanDNxPackets(dir / "missing.mxf", 1));

    auto types = probeStreamTypes(mxf);
    ASSERT_TRUE(types);
    // Picture without sound, as this recipe sets no channels.
    EXPECT_EQ(*types, (StreamTypes{true, false}));
    EXPECT_FALSE(probeStreamTypes(dir / "missing.mxf"));
    EXPECT_FALSE(audioTailPresent(mxf, 0.1, 0.01));  // no sound at all
}

TEST(BridgeDNxSources, QuickTimeDetectionAndMXFSoundFormat) {
    TempDir dir;
    testing::FixtureRecipe dnx = testing::dnxQuickTimeRecipe(2);
    dnx.audioCodec = "pcm_s24le";
    dnx.frames = 3840;
    testing::makeMediaFixture(dir / "dnx.mov", dnx);
    EXPECT_TRUE(isDNxQuickTimeMovie(dir / "dnx.mov"));
    std::filesystem::copy_file(dir / "dnx.mov", dir / "clip.MXF");
    // The same bytes under another name are refused, so the extension outweighs the content, in
    // upper case as well.
    EXPECT_FALSE(isDNxQuickTimeMovie(dir / "clip.MXF"));
    testing::FixtureRecipe h264;
    h264.videoCodec = "libx264";
    h264.audioCodec = "aac";
    testing::makeMediaFixture(dir / "h264.mp4", h264);
    EXPECT_FALSE(isDNxQuickTimeMovie(dir / "h264.mp4"));
    EXPECT_FALSE(isDNxQuickTimeMovie(dir / "missing.mov"));

    EXPECT_EQ(mxfAudioTargetFormat(dir / "dnx.mov"), (MXFAudioTargetFormat{2, 48000, 24, false}));
    // AAC has no sample depth to carry over: the target is 24 bits, and the last field is true
    // here but false for the PCM sources.
    EXPECT_EQ(mxfAudioTargetFormat(dir / "h264.mp4"), (MXFAudioTargetFormat{2, 48000, 24, true}));
    testing::FixtureRecipe u8;
    u8.audioCodec = "pcm_u8";
    u8.channels = 1;
    testing::makeMediaFixture(dir / "u8.wav", u8);
    // Eight-bit sound is raised to 16 bits.
    EXPECT_EQ(mxfAudioTargetFormat(dir / "u8.wav"), (MXFAudioTargetFormat{1, 48000, 16, false}));
    // Float and integer samples of 32 bits are refused with an error, not quietly reduced to 24.
    for (auto codec : {"pcm_f32le", "pcm_s32le"}) {
        testing::FixtureRecipe deep;
        deep.audioCodec = codec;
        auto path = dir / (std::string(codec) + ".wav");
        testing::makeMediaFixture(path, deep);
        try {
            mxfAudioTargetFormat(path);
            ADD_FAILURE() << codec << " accepted";
        } catch (const MuxError& error) {
            EXPECT_EQ(error.errorCase(), MuxError::Case::writerFailed);
            EXPECT_FALSE(error.message().empty());
        }
    }
    testing::DNxMXFRecipe mxf;
    mxf.channels = 2;
    mxf.frames = 2;
    ASSERT_EQ(testing::makeDNxMXF(dir / "a.mxf", mxf).size(), 2u);
    // An MXF source gives an empty result although it has two sound channels; the movie without
    // sound below gives the same.
    EXPECT_FALSE(mxfAudioTargetFormat(dir / "a.mxf"));
    testing::FixtureRecipe silent = testing::pictureRecipe("mjpeg");
    testing::makeMediaFixture(dir / "silent.mov", silent);
    EXPECT_FALSE(mxfAudioTargetFormat(dir / "silent.mov"));
}

}  // namespace
}  // namespace tarvello
