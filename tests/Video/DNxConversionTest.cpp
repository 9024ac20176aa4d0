// Conversions into DNx (QuickTime and MXF) and out of DNx sources, read back
// with the command-line tools.
#include <gtest/gtest.h>

#include "Tarvello/Media/ValueFormatting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/DNxConversion.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "LaneTestSupport.h"
#include "MovieRecipes.h"
#include "support/MediaFixtures.h"
#include "support/NoteKeys.h"
#include "support/TempDir.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::FixtureRecipe;
using testing::TempDir;
using testing::movie;
using testing::namesIn;
using testing::withSound;
using Codec = VideoConversionPlan::Codec;

// The recipe is taken by value, so the caller's own recipe keeps its options and only the returned
// copy gains the three colour tags. They are appended, so options already in videoExtra stay in
// front of them.
FixtureRecipe bt709(FixtureRecipe recipe) {
    recipe.videoExtra.insert(recipe.videoExtra.end(),
                             {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
    return recipe;
}

// Without a cap maxFrameRate stays empty rather than zero. Only the halving test passes one, 25,
// to bring a 50 fps source down.
VideoConversionPlan plan(Codec codec, std::optional<double> maxFrameRate = std::nullopt) {
    VideoConversionPlan result;
    result.codec = codec;
    result.maxFrameRate = maxFrameRate;
    return result;
}

// Sample frames of the first sound track, counted by decoding it.
std::int64_t decodedSampleFrames(const std::filesystem::path& path) {
    // Chunks are counted in sample frames, so a stereo track counts once per instant: 9600 frames
    // of two channels give 9600, not 19200. Decoding to the end shows the sound really present,
    // whatever length the container states.
    SampleReader reader(path);
    std::int64_t frames = 0;
    while (auto chunk = reader.nextChunk()) frames += chunk->frames;
    return frames;
}

MuxError muxFailure(const std::filesystem::path& source, const std::filesystem::path& output,
                    const VideoConversionPlan& target, MediaIO::Pool& pool, std::stop_token stop = {},
                    const VideoConverter::Progress& progress = {}) {
    try {
        // The converter takes progress and stop before the pool, while this helper takes them
        // after it, so that they can be defaulted. An empty progress function and a token without
        // a stop source therefore reach the converter from most callers.
        VideoConverter::convert(source, output, target, progress, stop, pool);
    } catch (const MuxError& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
        return MuxError(MuxError::Case::cancelled);
    }
    ADD_FAILURE() << "converted " << source;
    return MuxError(MuxError::Case::cancelled);
}

// Fills a buffer with one flat colour: luma 100, Cb 60, Cr 200 (8-bit values).
void fillFlat(PixelBuffer& buffer) {
    // Two layouts are served. Packed buffers hold Cb Y Cr Y in four bytes for two pixels; the
    // others hold luma in plane 0 and interleaved Cb Cr pairs in plane 1.
    const bool packed = !buffer.isBiPlanar();
    const int step = buffer.isTenBit() ? 2 : 1;
    auto put = [&](std::uint8_t* at, int value) {
        if (step == 2) {
            // A ten-bit sample sits in the upper bits of a little-endian 16-bit word, so the 8-bit
            // value goes into the second byte. 100 becomes the word 25600, whose top ten bits are
            // 400, four times 100.
            at[0] = 0;
            at[1] = std::uint8_t(value);
        } else {
            at[0] = std::uint8_t(value);
        }
    };
    for (int row = 0; row < buffer.planeHeight(0); ++row) {
        // Rows are reached through the stride and not through the width, since a buffer may pad
        // its rows.
        std::uint8_t* line = buffer.baseAddress(0) + std::ptrdiff_t(row) * buffer.bytesPerRow(0);
        // One step covers two pixels, because they share a chroma pair in every format used here.
        // The width must be even, or the last column would keep whatever the buffer held.
        for (int x = 0; x < buffer.width() / 2; ++x) {
            if (packed) {
                line[4 * x] = 60, line[4 * x + 1] = 100, line[4 * x + 2] = 200, line[4 * x + 3] = 100;
            } else {
                put(line + 2 * x * step, 100);
                put(line + (2 * x + 1) * step, 100);
            }
        }
    }
    if (packed) return;
    // The plane's own height is asked for, because 4:2:0 has half as many chroma rows as luma rows
    // (540 for 1080) while 4:2:2 has as many. Each row still holds width / 2 pairs, Cb first.
    for (int row = 0; row < buffer.planeHeight(1); ++row) {
        std::uint8_t* line = buffer.baseAddress(1) + std::ptrdiff_t(row) * buffer.bytesPerRow(1);
        for (int x = 0; x < buffer.width() / 2; ++x) {
            put(line + 2 * x * step, 60);
            put(line + (2 * x + 1) * step, 200);
        }
    }
}

// One scaler instance serves four pixel formats in turn, so it must follow a change of format
// between calls and not settle on that of its first frame. Packed and two-plane layouts, 4:2:2 and
// 4:2:0, 8 and 10 bits are covered.
TEST(PixelTransferScaler, KeepsTheFormatAndPassesRightSizedFramesUntouched) {
    VideoConverter::PixelTransferScaler scaler(1280, 720);
    for (std::uint32_t code : {fourCharacterCode("2vuy"), fourCharacterCode("422v"), fourCharacterCode("420v"),
                               fourCharacterCode("x422")}) {
        SCOPED_TRACE(code);
        auto frame = PixelBuffer::create(code, 1920, 1080);
        ASSERT_TRUE(frame);
        fillFlat(*frame);
        auto scaled = scaler.scale(frame);
        ASSERT_TRUE(scaled);
        EXPECT_EQ(scaled->pixelFormat(), code);
        EXPECT_EQ(scaled->width(), 1280);
        EXPECT_EQ(scaled->height(), 720);
        // A flat picture stays flat: the chroma pairs keep their order.
        PixelBuffer& out = *scaled;
        // `high` is the offset of the byte that carries the 8-bit value within a sample, and
        // `step` the size of a sample. In ten bits luma sample 640 is therefore checked at byte
        // 640 * 2 + 1 = 1281.
        const int high = out.isTenBit() ? 1 : 0, step = out.isTenBit() ? 2 : 1;
        // First, middle and last row are probed, so that an error at the edges of the scaled
        // picture shows as well as one inside it.
        for (int row : {0, 359, 719}) {
            const std::uint8_t* luma = out.baseAddress(0) + std::ptrdiff_t(row) * out.bytesPerRow(0);
            if (!out.isBiPlanar()) {
                // Pixel 640 begins at byte 1280, a multiple of four, so it opens a Cb Y Cr Y
                // group: the three bytes from there are Cb, luma and Cr. Swapped chroma would read
                // 200 and 60, far outside the tolerance of 1 that is left for rounding.
                EXPECT_NEAR(luma[640 * 2], 60, 1);
                EXPECT_NEAR(luma[640 * 2 + 1], 100, 1);
                EXPECT_NEAR(luma[640 * 2 + 2], 200, 1);
                continue;
            }
            EXPECT_NEAR(luma[640 * step + high], 100, 1);
            // The clamp is for 4:2:0, where 720 luma rows have 360 chroma rows: row 719 is read as
            // chroma row 359. In 4:2:2 it changes nothing.
            const std::uint8_t* chroma = out.baseAddress(1) + std::ptrdiff_t(std::min(row, out.planeHeight(1) - 1)) *
                                                                  out.bytesPerRow(1);
            // Chroma samples alternate, Cb at even and Cr at odd positions, so 640 and 641 form
            // one pair.
            EXPECT_NEAR(chroma[640 * step + high], 60, 1);
            EXPECT_NEAR(chroma[641 * step + high], 200, 1);
        }
        auto same = PixelBuffer::create(code, 1280, 720);
        // The addresses are compared, not the pictures: a frame that already has the target size
        // must come back as the same object, without a copy.
        EXPECT_EQ(scaler.scale(same).get(), same.get());
    }
}

// av_frame_free takes the address of a pointer, frees the frame and nulls that pointer. Here it
// nulls only the parameter, which is enough because unique_ptr has already given the frame up.
// With this deleter every early return in a test releases its pictures.
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using OwnedFrame = std::unique_ptr<AVFrame, FrameFree>;

// A planar 4:2:2 picture whose samples (in 8-bit terms) change with `seed`;
// 10-bit samples carry the 8-bit value in their top bits and ones below.
OwnedFrame planarPicture(AVPixelFormat format, int width, int height, int seed) {
    // Format and size must be set before av_frame_get_buffer, which works out the planes and
    // strides from them. If the allocation fails the caller gets null, and the half-made frame is
    // released by its owner.
    OwnedFrame frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    for (int plane = 0; plane < 3; ++plane) {
        // In 4:2:2 the chroma planes have half the columns but all the rows, which is why only the
        // column count depends on the plane.
        const int columns = plane == 0 ? width : width / 2;
        for (int row = 0; row < height; ++row) {
            std::uint8_t* line = frame->data[plane] + std::ptrdiff_t(row) * frame->linesize[plane];
            for (int x = 0; x < columns; ++x) {
                // The remainder lies between 0 and 219, so values run from 16 to 235. Seed 0 gives
                // 19 at x = 1 in the first luma row and 66 at the start of the Cb plane. As 37 and
                // 220 share no factor, seeds 0 to 219 each shift the pattern differently, so a
                // swapped or repeated picture cannot pass for its neighbour.
                const int value = 16 + (x * 3 + row * 5 + seed * 37 + plane * 50) % 220;
                // The two low bits are set to ones, so code that rounds instead of cutting off is
                // caught: 19 is stored as 79, and 79 >> 2 is 19 again, whereas rounding 79 / 4
                // would give 20.
                if (format == AV_PIX_FMT_YUV422P10LE)
                    reinterpret_cast<std::uint16_t*>(line)[x] = std::uint16_t(value << 2 | 3);
                else
                    line[x] = std::uint8_t(value);
            }
        }
    }
    return frame;
}

// Every picture goes to two encoders of the same raster and rate: one called picture by picture,
// the other a pipeline whose packets may come out later. The packets must be equal byte for byte
// and in the same order, so running frames in parallel may not change the result.
TEST(DNxVideoEncoder, PipelinedFramesEqualTheOneAtATimeFramesInPictureOrder) {
    const int width = 256, height = 144, pictures = 24;
    auto pipelined = DNxVideoEncoder::createPipelined(width, height, 25, 1, {});
    ASSERT_TRUE(pipelined);
    dnx_encoder* single = dnx_open(width, height, 25, 1, 0);
    ASSERT_TRUE(single);
    std::vector<std::vector<std::uint8_t>> expected, got;
    for (int i = 0; i < pictures; ++i) {
        // Even pictures enter the pipeline in 8 bits and odd ones in 10, while the reference
        // encoder gets the 8-bit picture of the same seed each time. Equal packets therefore also
        // prove the reduction from 10 to 8 bits.
        auto picture = planarPicture(i % 2 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV422P, width, height, i);
        ASSERT_TRUE(picture);
        auto eightBit = planarPicture(AV_PIX_FMT_YUV422P, width, height, i);
        const std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        ASSERT_EQ(dnx_encode(single, eightBit->data[0], eightBit->linesize[0], eightBit->data[1],
                             eightBit->linesize[1], eightBit->data[2], eightBit->linesize[2], i, &data, &size),
                  0);
        // The packet is copied out at once, so the comparison at the end does not depend on how
        // long the encoder keeps its output buffer. The same is done with the pipeline's packets
        // below.
        expected.emplace_back(data, data + size);
        pipelined->send(*picture, i);
        // 10-bit samples enter with their top 8 bits.
        EXPECT_EQ(pipelined->planeY()[1], eightBit->data[0][1]);
        // The last Cr sample is compared with row 143, column 127 of the source frame. That the
        // plane's very last byte is this sample shows that the encoder's plane is packed without
        // row padding, although the frame has a stride of its own.
        EXPECT_EQ(pipelined->planeCr().back(), eightBit->data[2][std::ptrdiff_t(height - 1) * eightBit->linesize[2] +
                                                                  width / 2 - 1]);
        // A pipeline may have nothing ready after a send, so this loop takes whatever has come out
        // and moves on. Each packet's codecPTS must equal the number of packets already taken:
        // picture order, without gaps or repeats.
        while (auto packet = pipelined->receive()) {
            EXPECT_EQ(packet->codecPTS, std::int64_t(got.size()));
            got.emplace_back(packet->data, packet->data + packet->size);
        }
    }
    // finish() ends the input and lets the pictures still in flight come out. Without it the last
    // packets could be missing from `got`, and the size check below would fail. Once they are
    // taken, a further receive() must stay empty.
    pipelined->finish();
    while (auto packet = pipelined->receive()) got.emplace_back(packet->data, packet->data + packet->size);
    EXPECT_FALSE(pipelined->receive());
    ASSERT_EQ(got.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole encoded frames; the
    // picture number is what a reader needs.
    for (int i = 0; i < pictures; ++i) EXPECT_TRUE(got[std::size_t(i)] == expected[std::size_t(i)]) << "picture " << i;
    dnx_close(single);

    // Misuse is refused, not run: a finished pipeline takes no picture, the
    // one-at-a-time call refuses a pipeline, a picture of another layout is no input.
    auto picture = planarPicture(AV_PIX_FMT_YUV422P, width, height, 0);
    EXPECT_THROW(pipelined->send(*picture, pictures), MuxError);
    // A fresh pipeline is needed here, since the finished one would already refuse for being
    // finished and hide the reason under test.
    auto other = DNxVideoEncoder::createPipelined(width, height, 25, 1, {});
    ASSERT_TRUE(other);
    EXPECT_THROW(other->encodePacket(nullptr, DNxVideoEncoder::SourceLayout::currentPlanes, 0), MuxError);
    // The raster matches the encoder and only the layout differs: NV12 has one interleaved chroma
    // plane where planar 4:2:2 has two. A refusal can therefore come only from the pixel format.
    OwnedFrame nv12(av_frame_alloc());
    nv12->format = AV_PIX_FMT_NV12;
    nv12->width = width;
    nv12->height = height;
    ASSERT_GE(av_frame_get_buffer(nv12.get(), 0), 0);
    // EXPECT_THROW would check only the type. Case and message are wanted too, so the exception is
    // caught by hand, and the line after send() fails the test if nothing is thrown.
    try {
        other->send(*nv12, 0);
        ADD_FAILURE() << "an NV12 picture was taken";
    } catch (const MuxError& error) {
        EXPECT_EQ(error.errorCase(), MuxError::Case::readerFailed);
        EXPECT_EQ(error.message(), localized("error.dnx.unexpectedPixelFormat"));
    }
}

// Whole pictures go straight into the encoder's pooled buffers; a smaller
// picture after them still keeps the last whole one's samples where it does
// not reach, and the frames stay those of the one-at-a-time encoder.
TEST(DNxVideoEncoder, PictureSmallerThanTheRasterKeepsTheLastWholePicturesRest) {
    const int width = 256, height = 144;
    auto pipelined = DNxVideoEncoder::createPipelined(width, height, 25, 1, {});
    ASSERT_TRUE(pipelined);
    dnx_encoder* single = dnx_open(width, height, 25, 1, 0);
    ASSERT_TRUE(single);
    std::vector<std::vector<std::uint8_t>> expected, got;
    // An ASSERT inside a lambda leaves only the lambda. If the reference encoder fails, the test
    // runs on with one packet too few in `expected`, and the size comparison at the end stops it.
    auto encodeSingle = [&](const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int yStride,
                            int cStride, int pts) {
        const std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        ASSERT_EQ(dnx_encode(single, y, yStride, cb, cStride, cr, cStride, pts, &data, &size), 0);
        expected.emplace_back(data, data + size);
    };
    auto drain = [&] {
        while (auto packet = pipelined->receive()) got.emplace_back(packet->data, packet->data + packet->size);
    };
    // More whole pictures than frame threads, so that the pool's buffers come round again.
    int pts = 0;
    // `pts` lives on after the loop with the value 12. That is the number of the small picture
    // that follows, and pts - 1 = 11 is the seed of the last whole one.
    for (; pts < 12; ++pts) {
        auto whole = planarPicture(AV_PIX_FMT_YUV422P, width, height, pts);
        encodeSingle(whole->data[0], whole->data[1], whole->data[2], whole->linesize[0], whole->linesize[1], pts);
        pipelined->send(*whole, pts);
        drain();
    }
    // The last whole picture is built again from its seed rather than kept from the loop. The part
    // is 128x72 in ten bits with a seed far from the others, so its samples can be told from the
    // ones it covers.
    auto last = planarPicture(AV_PIX_FMT_YUV422P, width, height, pts - 1);
    auto part = planarPicture(AV_PIX_FMT_YUV422P10LE, width / 2, height / 2, 99);
    // What the encoder should see: the part's top-left corner over the last whole picture.
    std::vector<std::uint8_t> y(std::size_t(width) * height), cb(std::size_t(width / 2) * height), cr(cb.size());
    // The expected planes are packed tightly, without row padding, so they can be compared
    // directly with the encoder's planes and encoded with strides of 256 and 128.
    std::uint8_t* planes[3] = {y.data(), cb.data(), cr.data()};
    for (int plane = 0; plane < 3; ++plane) {
        const int columns = plane ? width / 2 : width;
        for (int row = 0; row < height; ++row)
            for (int x = 0; x < columns; ++x) {
                // The part covers the upper 72 rows of every plane, but 128 columns of luma and
                // only 64 of chroma, since 4:2:2 halves chroma in width alone.
                const bool covered = row < height / 2 && x < (plane ? width / 4 : width / 2);
                // The part's rows are read as 16-bit words and shifted right by two, which leaves
                // the upper eight of ten bits. Outside the part the sample comes from the last
                // whole picture. Both sources are addressed by their own strides, the target by
                // its column count.
                planes[plane][std::size_t(row) * columns + x] =
                    covered ? std::uint8_t(reinterpret_cast<const std::uint16_t*>(
                                               part->data[plane] + std::ptrdiff_t(row) * part->linesize[plane])[x] >> 2)
                            : last->data[plane][std::ptrdiff_t(row) * last->linesize[plane] + x];
            }
    }
    encodeSingle(y.data(), cb.data(), cr.data(), width, width / 2, pts);
    pipelined->send(*part, pts);
    // The planes are compared before the pipeline is finished, so a wrong fill shows here as a
    // plane mismatch and not merely as a differing packet at the end.
    EXPECT_EQ(pipelined->planeY(), y);
    EXPECT_EQ(pipelined->planeCr(), cr);
    pipelined->finish();
    drain();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "picture " << i;
    dnx_close(single);
}

// The table fixes three behaviours. Rounded names of broadcast rates become their exact fractions,
// so 29.97 gives 30000/1001 and 23.98 gives 24000/1001. 23.95 is not near enough and stays
// 23950/1000. The fraction need not be in lowest terms: 120 comes as 120000/1000 and must still
// count as an MXF rate, so the terms alone cannot be looked up in a list of reduced rates.
TEST(DNxFrameRates, RationalRatesTheMXFTableAndTheFrameGate) {
    struct Case {
        double rate;
        std::int64_t num, den;
        bool mxf;
    } cases[] = {
        {29.97, 30000, 1001, true}, {23.98, 24000, 1001, true}, {25, 25, 1, true},  {120, 120000, 1000, true},
        {12.5, 12500, 1000, false}, {23.95, 23950, 1000, false}, {100, 100000, 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto [num, den] = VideoConverter::rationalFrameRate(c.rate);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(den, c.den);
        EXPECT_EQ(VideoConverter::isMXFFrameRate(num, den), c.mxf);
    }
    // 50 to 25: every second frame is kept.
    VideoConverter::DNxFrameGate gate{25, 1, true, 0};
    std::vector<int> kept;
    // Frame k stands at k / 50 s. The caller advances outputIndex for each frame it keeps, and the
    // next decision depends on it. With frame 0 kept the index is 1, or 1/25 s: frame 1 at 0.02 s
    // is dropped, frame 2 at 0.04 s kept.
    for (int k = 0; k < 8; ++k)
        if (!gate.drops(k / 50.0)) {
            kept.push_back(k);
            ++gate.outputIndex;
        }
    EXPECT_EQ(kept, (std::vector<int>{0, 2, 4, 6}));
}

TEST(DNxConversion, TargetsReadBackWithTheirProfileRateSoundTimecodeAndColour) {
    setLanguageOverride("en");
    TempDir dir;
    // One pool serves all the conversions of the test. lanesBack is asked after each of them, so a
    // lane that was not returned is reported for the case that kept it and cannot spread unnoticed
    // to the next.
    MediaIO::Pool pool(2);
    // The sound is deliberately shorter than the picture: four frames at 25 fps last 7680 sample
    // frames at 48 kHz, and only 4000 are given. The MXF case expects the full 7680.
    auto hd25 = bt709(withSound(movie("prores_ks", 1920, 1080, "25", 4), "pcm_s24le", 4000));
    hd25.timecode = "10:00:00:00";
    auto hd720 = withSound(movie("libx264", 1280, 720, "25", 3), "pcm_s16le", 4000);
    auto hd50 = movie("libx264", 1920, 1080, "50", 4);
    // Six frames at 30000/1001 last 9609.6 sample frames at 48 kHz, so the picture's end falls
    // between two samples; 9610 is the nearest whole count. The semicolon in the timecode marks
    // drop-frame counting and must survive the conversion.
    auto dropFrame = withSound(movie("libx264", 1920, 1080, "30000/1001", 6), "pcm_s16le", 9610);
    dropFrame.timecode = "01:00:00;29";
    auto hd24 = bt709(withSound(movie("libx264", 1920, 1080, "24", 3), "aac", 6000));
    hd24.timecode = "00:59:59:23";
    auto film = movie("libx264", 1920, 1080, "24000/1001", 2);
    auto hd30 = movie("libx264", 1920, 1080, "30", 2);

    struct Case {
        const char* name;
        const FixtureRecipe* source;
        Codec codec;
        const char* profile;  // mediainfo's
        const char* rate;
        std::int64_t samples;  // decoded; -1: no sound
        const char* sampleFormat;
        const char* timecode;
    };
    // Sound lengths differ by container. MXF sound is filled up to the picture's end, so hd720.mxf
    // has 3 * 1920 = 5760 sample frames, while hd720.mov keeps the 4000 of its source. The profile
    // depends on the rate as well as the raster: 1920x1080 gives HD@LB at the lower rates and
    // RI@LB at 50 fps.
    const Case cases[] = {
        {"hd25.mxf", &hd25, Codec::dnxhdMXF, "HD@LB", "25/1", 7680, "s32", "10:00:00:00"},
        {"hd720.mxf", &hd720, Codec::dnxhdMXF, "RI@LB", "25/1", 5760, "s16", ""},
        {"hd50.mxf", &hd50, Codec::dnxhdMXF, "RI@LB", "50/1", -1, "", ""},
        {"df.mxf", &dropFrame, Codec::dnxhdMXF, "HD@LB", "30000/1001", 9610, "s16", "01:00:00;29"},
        {"hd24.mov", &hd24, Codec::dnxhdMOV, "HD@LB", "24/1", -1, "", "00:59:59:23"},
        {"hd720.mov", &hd720, Codec::dnxhdMOV, "RI@LB", "25/1", 4000, "s16", ""},
        {"film.mxf", &film, Codec::dnxhdMXF, "HD@LB", "24000/1001", -1, "", ""},
        {"hd30.mov", &hd30, Codec::dnxhdMOV, "HD@LB", "30/1", -1, "", ""},
    };
    // Sources are made once per recipe, with the recipe's address as key, since encoding them is
    // slow and hd720 serves two cases.
    std::map<const FixtureRecipe*, std::filesystem::path> made;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // operator[] inserts an empty path for a recipe met for the first time, and the empty path
        // is what says that the file has yet to be made. The reference stays valid when later
        // recipes are added, because std::map does not move its elements.
        auto& source = made[c.source];
        if (source.empty()) {
            // The new entry is already counted in made.size(), so the files are numbered from 1.
            source = dir / ("source-" + std::to_string(made.size()) + ".mov");
            testing::makeMediaFixture(source, *c.source);
        }
        const auto output = dir / c.name;
        std::vector<double> progress;
        VideoConverter::convert(source, output, plan(c.codec), [&](double f) { progress.push_back(f); }, {}, pool);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);
        // A progress of 1.0 must come once and last, so that a listener may take it as the end of
        // the job.
        EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);
        const auto probe = testing::probeMedia(output);
        auto video = [&](const std::string& field) { return testing::streamField(probe, "video", 0, field); };
        EXPECT_EQ(video("codec_name"), "dnxhd");
        EXPECT_EQ(video("width") + "x" + video("height"),
                  std::to_string(c.source->width) + "x" + std::to_string(c.source->height));
        EXPECT_EQ(video("r_frame_rate"), c.rate);
        // Packets are counted by reading the file, so a lost or doubled frame shows even where the
        // header states the right number.
        EXPECT_EQ(video("nb_read_packets"), std::to_string(c.source->videoFrames));
        EXPECT_EQ(testing::mediaInfoField(output, "Video;%Format%|%Format_Profile%"), std::string("VC-3|") + c.profile);
        if (std::string(c.profile) == "HD@LB") {
            EXPECT_EQ(testing::dnxCompressionID(testing::readDNxPackets(output).at(0)), 1253);
        }
        // The answer is cut to the length of the expected timecode, so text the tool adds after it
        // is ignored. Where the table has no timecode, the expectation is empty and this line
        // places no demand on the output.
        EXPECT_EQ(testing::mediaInfoField(output, "Other;%TimeCode_FirstFrame%").substr(0, std::strlen(c.timecode)),
                  c.timecode);
        if (c.source == &hd25 || c.source == &hd24) {
            EXPECT_EQ(video("color_primaries"), "bt709");
            EXPECT_EQ(video("color_transfer"), "bt709");
            EXPECT_EQ(video("color_space"), "bt709");
        }
        const bool mxf = c.codec == Codec::dnxhdMXF;
        if (mxf) {
            EXPECT_EQ(testing::mediaInfoField(output, "General;%Format_Profile%"), "OP-1a");
        } else {
            // In QuickTime the sample entry follows the profile, AVdn for the HD profile and AVdh
            // for the resolution independent one. The timecode, if the source has one, is a track
            // of its own with the tag tmcd.
            EXPECT_EQ(video("codec_tag_string"), std::string(c.profile) == "HD@LB" ? "AVdn" : "AVdh");
            if (*c.timecode) {
                EXPECT_EQ(testing::streamField(probe, "data", 0, "codec_tag_string"), "tmcd");
            }
        }
        // The sample count alone does not decide this branch: hd24.mov also carries -1 although
        // its source has AAC sound. Only a source without sound must give an output without an
        // audio stream; hd24.mov is compared by packets below.
        if (c.samples < 0 && c.source->audioCodec.empty()) {
            EXPECT_EQ(testing::streamField(probe, "audio", 0, "index"), "");
        } else if (!mxf) {
            // QuickTime takes the sound as it is. Equal packet digests show that it was copied,
            // AAC included, and neither decoded nor encoded again.
            EXPECT_EQ(testing::packetDigests(output, "a:0"), testing::packetDigests(source, "a:0"));
        } else {
            // An empty index for the second audio stream shows that there is just one. 24-bit
            // sound reads back as s32 because FFmpeg has no 24-bit sample format and puts such
            // samples into 32 bits.
            EXPECT_EQ(testing::streamField(probe, "audio", 1, "index"), "");
            EXPECT_EQ(testing::streamField(probe, "audio", 0, "sample_rate"), "48000");
            EXPECT_EQ(testing::streamField(probe, "audio", 0, "sample_fmt"), c.sampleFormat);
            EXPECT_EQ(decodedSampleFrames(output), c.samples);
        }
        EXPECT_TRUE(testing::lanesBack(pool));
    }
}

TEST(DNxConversion, PacketsPassThroughUntouchedAndHalvedRatesKeepEverySecondFrame) {
    TempDir dir;
    MediaIO::Pool pool(2);
    testing::DNxMXFRecipe recipe;
    recipe.channels = 2;
    recipe.bits = 24;
    recipe.samples = testing::rampSamples(9600, 2, 24);
    recipe.timecode = "01:00:00:00";
    testing::makeDNxMXF(dir / "source.mxf", recipe);
    // The same recipe gives the second source, and only rate and picture count change. Ten
    // pictures at 50 fps last 0.2 s, which is also the length of the 9600 sample frames.
    recipe.fpsNum = 50;
    recipe.frames = 10;
    testing::makeDNxMXF(dir / "fifty.mxf", recipe);

    for (Codec codec : {Codec::dnxhdMXF, Codec::dnxhdMOV}) {
        const auto output = dir / (codec == Codec::dnxhdMXF ? "copy.mxf" : "copy.mov");
        VideoConverter::convert(dir / "source.mxf", output, plan(codec), {}, {}, pool);
        // Packets equal byte for byte mean that a DNx source at its own rate is wrapped anew and
        // not decoded and encoded.
        EXPECT_EQ(testing::readDNxPackets(output), testing::readDNxPackets(dir / "source.mxf"));
        EXPECT_EQ(testing::mediaInfoField(output, "Other;%TimeCode_FirstFrame%").substr(0, 11), "01:00:00:00");
        EXPECT_EQ(decodedSampleFrames(output), 9600);

        const auto halved = dir / (codec == Codec::dnxhdMXF ? "half.mxf" : "half.mov");
        // The cap of 25 halves the rate, so ten pictures must leave five. The file then has to
        // state 25/1, or those five would play in half the time.
        VideoConverter::convert(dir / "fifty.mxf", halved, plan(codec, 25), {}, {}, pool);
        const auto probe = testing::probeMedia(halved);
        EXPECT_EQ(testing::streamField(probe, "video", 0, "r_frame_rate"), "25/1");
        EXPECT_EQ(testing::streamField(probe, "video", 0, "nb_read_packets"), "5");
        const auto lines = testing::packetDigests(halved, "v:0");
        ASSERT_EQ(lines.size(), 5u);
    }
    // The copy keeps the source's frames exactly as the framemd5 of the tools sees them.
    auto digests = [](const std::vector<std::string>& lines) {
        // The digest is the last field of a line, after the final comma. The fields before it may
        // differ between two files with the same frames, so they are cut away. A line without a
        // comma is kept whole, because npos + 1 wraps round to 0.
        std::vector<std::string> tails;
        for (const auto& line : lines) tails.push_back(line.substr(line.rfind(',') + 1));
        return tails;
    };
    EXPECT_EQ(digests(testing::packetDigests(dir / "copy.mxf", "v:0")),
              digests(testing::packetDigests(dir / "source.mxf", "v:0")));
    EXPECT_TRUE(testing::lanesBack(pool));
}

TEST(DNxConversion, DNxSourcesBecomeTheMediaLayersCodecsWithSoundTimecodeAndColour) {
    setLanguageOverride("en");
    TempDir dir;
    MediaIO::Pool pool(2);
    testing::DNxMXFRecipe recipe;
    recipe.channels = 2;
    recipe.bits = 24;
    recipe.samples = testing::rampSamples(9600, 2, 24);
    recipe.timecode = "10:00:00:00";
    // The three colour fields take the value that reads back as bt709 further down, so the tags
    // have to travel from the MXF source into each QuickTime result.
    recipe.primaries = recipe.transfer = recipe.matrix = 1;
    testing::makeDNxMXF(dir / "source.mxf", recipe);
    auto quickTime = withSound(testing::dnxQuickTimeRecipe(4), "pcm_s16le", 7680);
    quickTime.timecode = "01:00:00:00";
    testing::makeMediaFixture(dir / "source.mov", quickTime);

    struct Case {
        const char* source;
        VideoOption option;
        const char* name;
        const char* tag;
        const char* timecode;
    } cases[] = {
        {"source.mxf", VideoOption::h720, "h264.mov", "avc1", "10:00:00:00"},
        {"source.mxf", VideoOption::photoJPEGOriginal, "jpeg.mov", "jpeg", "10:00:00:00"},
        {"source.mxf", VideoOption::proRes422Original, "prores.mov", "apcn", "10:00:00:00"},
        {"source.mov", VideoOption::proRes422Original, "prores-from-mov.mov", "apcn", "01:00:00:00"},
    };
    // Every source here is DNx and every target is not, so the pictures are decoded and encoded
    // again. Colour, timecode and sound therefore have to be carried along explicitly, and each is
    // checked after the picture's sample entry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> progress;
        // make() may have no plan for an option, and its result is used here without asking. An
        // option added to the table must be one that has a plan.
        VideoConverter::convert(dir / c.source, dir / c.name, *VideoConversionPlan::make(c.option),
                                [&](double f) { progress.push_back(f); }, {}, pool);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);
        const auto probe = testing::probeMedia(dir / c.name);
        EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_tag_string"), c.tag);
        EXPECT_EQ(testing::streamField(probe, "video", 0, "tags.timecode"), c.timecode);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "sample_rate"), "48000");
        // The way sound is checked depends on the source. From MXF it is put into another
        // container, so its decoded length is counted; from QuickTime its packets must arrive
        // unchanged.
        if (std::string(c.source) == "source.mxf") {
            EXPECT_EQ(testing::streamField(probe, "video", 0, "nb_read_packets"), "5");
            EXPECT_EQ(testing::streamField(probe, "video", 0, "color_primaries"), "bt709");
            EXPECT_EQ(decodedSampleFrames(dir / c.name), 9600);
        } else {
            EXPECT_EQ(testing::packetDigests(dir / c.name, "a:0"), testing::packetDigests(dir / c.source, "a:0"));
        }
        EXPECT_TRUE(testing::lanesBack(pool));
    }
}

// Changes the first occurrence of `from` in a file to `to` (same length).
bool patchBytes(const std::filesystem::path& path, const std::string& from, const std::string& to) {
    // Opening for reading and writing together keeps the existing content, where writing alone
    // would empty the file. The patch is made in place: nothing after it moves, which is why `to`
    // must be as long as `from`.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // The stream buffer iterators read to the end without setting the stream's end or fail flags,
    // so the same stream can still be written. seekp below is also the repositioning that a file
    // stream needs between reading and writing.
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto at = data.find(from);
    // A pattern that is not found is reported instead of leaving the file unchanged in silence.
    // The callers assert on it, since an unpatched source would test nothing.
    if (at == std::string::npos) return false;
    file.seekp(std::streamoff(at));
    file.write(to.data(), std::streamsize(to.size()));
    return bool(file);
}

TEST(DNxConversion, RefusedSourcesAndTargetsEndInTheirErrorsAndLeaveNothing) {
    // The language is fixed because whole messages are compared, with arguments written out in
    // English form such as 12.5.
    setLanguageOverride("en");
    TempDir dir;
    MediaIO::Pool pool(2);
    testing::makeMediaFixture(dir / "twelve.mov", movie("libx264", 256, 144, "12.5", 3));
    testing::makeMediaFixture(dir / "float.mov", withSound(movie("libx264", 256, 144, "25", 3), "pcm_f32le", 4800));
    testing::DNxMXFRecipe sound;
    sound.channels = 2;
    sound.bits = 24;
    sound.samples = testing::rampSamples(4800, 2, 24);
    testing::makeDNxMXF(dir / "rate.mxf", sound);
    // The sound descriptor's sampling rate (local tag 3D03) and quantization bits (3D01).
    ASSERT_TRUE(patchBytes(dir / "rate.mxf", std::string("\x3d\x03\x00\x08\x00\x00\xbb\x80", 8),
                           std::string("\x3d\x03\x00\x08\x00\x00\xac\x44", 8)));
    testing::makeDNxMXF(dir / "deep.mxf", sound);
    // The bit depth is changed in the same way, from 24 to 32. Nothing but the descriptor changes,
    // so the refusal has to come from what the file states.
    ASSERT_TRUE(patchBytes(dir / "deep.mxf", std::string("\x3d\x01\x00\x04\x00\x00\x00\x18", 8),
                           std::string("\x3d\x01\x00\x04\x00\x00\x00\x20", 8)));
    auto twoTracks = withSound(movie("libx264", 64, 48, "25", 3), "pcm_s16le", 4800);
    testing::makeMediaFixture(dir / "two.mov", twoTracks);
    // Mapping the one sound track twice gives a movie with two, without making a second sound.
    ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "two.mov").string(), "-map", "0:v", "-map", "0:a", "-map", "0:a",
                                    "-c", "copy", (dir / "twotracks.mov").string()}));
    std::filesystem::remove(dir / "two.mov");
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=0.2", "-c:v", "mpeg2video", "-f",
                                    "mxf", (dir / "mpeg2.mxf").string()}));
    testing::makeDNxMXF(dir / "whole.mxf", testing::DNxMXFRecipe{});
    // Half of a finished file keeps its header, so the source opens and looks like DNx; only its
    // end is missing.
    testing::truncateCopy(dir / "whole.mxf", dir / "cut.mxf", std::filesystem::file_size(dir / "whole.mxf") / 2);
    std::filesystem::remove(dir / "whole.mxf");
    // A picture in a codec nothing here knows: its sample entry names none.
    testing::makeMediaFixture(dir / "unknown.mov", withSound(movie("prores_ks", 256, 144, "25", 3), "pcm_s16le", 4800));
    // The tag to replace is read back from the movie, so the patch does not rely on which ProRes
    // flavour the fixture chose. The replacement has four characters, the length of any sample
    // entry code.
    ASSERT_TRUE(patchBytes(dir / "unknown.mov",
                           testing::streamField(testing::probeMedia(dir / "unknown.mov"), "video", 0, "codec_tag_string"),
                           "zqzq"));
    // An odd raster is coded in 4:4:4, where width and height need not be divisible by two. It is
    // meant to be refused by the encoder and not by the fixture's own making, and the message has
    // to name 65, 49 and 29.97.
    auto odd = movie("prores_ks", 65, 49, "30000/1001", 1);
    odd.pixelFormat = "yuv444p10le";
    odd.videoExtra = {"-profile:v", "4"};
    testing::makeMediaFixture(dir / "odd.mov", odd);

    // Expected texts are built through the same localizer as the real ones. The table thus checks
    // the key and its arguments and survives a change of wording.
    auto dnx = [](std::string key, std::vector<FormatArgument> arguments = {}) {
        return localizedFormat(key, arguments);
    };
    struct Case {
        const char* source;
        Codec codec;
        MuxError::Case expected;
        std::string message;  // checked when not empty
    };
    // Several sources appear with more than one codec, because DNx targets and the others must
    // give the same refusal. gone.mxf is never created. An empty message, as for cut.mxf, leaves
    // only the error case to be compared.
    const Case cases[] = {
        {"twelve.mov", Codec::dnxhdMXF, MuxError::Case::writerFailed,
         dnx("error.mxf.frameRateUnsupported",
             {"12.5", "23.976 / 24 / 25 / 29.97 / 30 / 48 / 50 / 59.94 / 60 / 72 / 75 / 90 / 96 / 100 / 120"})},
        {"rate.mxf", Codec::dnxhdMXF, MuxError::Case::writerFailed,
         dnx("error.video.mxfAudioSampleRateUnsupported", {"44100"})},
        {"deep.mxf", Codec::dnxhdMXF, MuxError::Case::writerFailed,
         dnx("error.video.mxfAudioBitDepthUnsupported", {localizedFormat("audio.bitDepth.value", {std::int64_t(32)})})},
        {"float.mov", Codec::dnxhdMXF, MuxError::Case::writerFailed,
         dnx("error.video.audioBitDepthUnsupported", {localized("error.video.pcmFloat")})},
        {"twotracks.mov", Codec::dnxhdMXF, MuxError::Case::writerFailed,
         dnx("error.video.multipleAudioTracksUnsupported", {"2"})},
        // An MXF file of another codec is named for what it holds.
        {"mpeg2.mxf", Codec::dnxhdMXF, MuxError::Case::readerFailed,
         dnx("error.video.mxfPictureNotDNx", {"mpeg2.mxf", "MPEG-2"})},
        {"mpeg2.mxf", Codec::proRes422, MuxError::Case::readerFailed,
         dnx("error.video.mxfPictureNotDNx", {"mpeg2.mxf", "MPEG-2"})},
        {"cut.mxf", Codec::proRes422, MuxError::Case::readerFailed, ""},
        {"gone.mxf", Codec::dnxhdMXF, MuxError::Case::readerFailed, dnx("error.video.sourceMissing", {"gone.mxf"})},
        {"gone.mxf", Codec::h264, MuxError::Case::readerFailed, dnx("error.video.sourceMissing", {"gone.mxf"})},
        {"unknown.mov", Codec::dnxhdMXF, MuxError::Case::readerFailed,
         dnx("error.video.pictureCodecUnknown", {"unknown.mov", "zqzq"})},
        {"unknown.mov", Codec::proRes422, MuxError::Case::readerFailed,
         dnx("error.video.pictureCodecUnknown", {"unknown.mov", "zqzq"})},
        {"odd.mov", Codec::dnxhdMOV, MuxError::Case::writerFailed,
         dnx("error.video.dnxEncoderRejectsRaster", {"65", "49", "29.97"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::string(rawValue(c.codec)));
        // The listing is taken anew for each case, straight before the attempt, so a leftover is
        // charged to the conversion that made it.
        const auto before = namesIn(dir.path());
        const auto output = dir / (c.codec == Codec::dnxhdMXF ? "out.mxf" : "out.mov");
        auto error = muxFailure(dir / c.source, output, plan(c.codec), pool);
        EXPECT_EQ(error.errorCase(), c.expected);
        if (!c.message.empty()) {
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(namesIn(dir.path()), before);  // a partly written file included
        EXPECT_TRUE(testing::lanesBack(pool));
    }
    // The same 12.5 fps source is fine in QuickTime.
    VideoConverter::convert(dir / "twelve.mov", dir / "twelve-dnx.mov", plan(Codec::dnxhdMOV), {}, {}, pool);
    // The rate of 12.5 reads back in lowest terms as 25/2, whichever fraction the converter used
    // inside.
    EXPECT_EQ(testing::streamField(testing::probeMedia(dir / "twelve-dnx.mov"), "video", 0, "r_frame_rate"), "25/2");
}

// A source refused into DNx MXF, DNx QuickTime and ProRes alike, with this
// message, leaving nothing behind (a partly written MXF file included).
void expectRefusedOnEveryRoad(const TempDir& dir, const char* source, const std::string& message,
                              MediaIO::Pool& pool) {
    // The three targets stand for the MXF writer, the DNx movie and a codec other than DNx. The
    // last two use the same output name, so the check of the directory after each run also keeps
    // one from finding the other's remains.
    for (Codec codec : {Codec::dnxhdMXF, Codec::dnxhdMOV, Codec::proRes422}) {
        SCOPED_TRACE(std::string(source) + " " + std::string(rawValue(codec)));
        const auto before = namesIn(dir.path());
        const auto output = dir / (codec == Codec::dnxhdMXF ? "out.mxf" : "out.mov");
        const auto error = muxFailure(dir / source, output, plan(codec), pool);
        EXPECT_EQ(error.errorCase(), MuxError::Case::readerFailed);
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(namesIn(dir.path()), before);
        EXPECT_TRUE(testing::lanesBack(pool));
    }
}

TEST(DNxConversion, CutMXFSourcesAreRefusedOnEveryPathWithOrWithoutAStatedLength) {
    setLanguageOverride("en");
    TempDir dir;
    MediaIO::Pool pool(2);
    testing::DNxMXFRecipe recipe;
    recipe.frames = 20;
    recipe.channels = 2;
    testing::makeDNxMXF(dir / "whole.mxf", recipe);
    testing::makeOpenDNxMXF(dir / "open.mxf", 20);
    // The open file states no duration, which is asserted first. A cut in it cannot be found by
    // comparing a promised length with what was read, so it has to be seen in the file's
    // structure.
    const auto openFacts = DNxMediaSource::probe(dir / "open.mxf");
    ASSERT_TRUE(openFacts);
    ASSERT_FALSE(openFacts->durationSeconds);
    const auto openSize = std::filesystem::file_size(dir / "open.mxf");
    const auto footer = testing::mxfFooterOffset(dir / "open.mxf");
    // The footer must lie beyond the middle, so that halving the file removes picture data and
    // footer alike. Otherwise torn.mxf would not be the damage it stands for.
    ASSERT_GT(footer, openSize / 2);
    // Three kinds of cut are made: half a file that states its length, half a file that does not,
    // and one that lacks nothing but its footer. The last is the hardest to tell, as every picture
    // in it can still be read.
    testing::truncateCopy(dir / "whole.mxf", dir / "stated.mxf", std::filesystem::file_size(dir / "whole.mxf") / 2);
    testing::truncateCopy(dir / "open.mxf", dir / "torn.mxf", openSize / 2);
    testing::truncateCopy(dir / "open.mxf", dir / "unfinished.mxf", footer);  // every packet whole, no footer
    testing::makeMediaFixture(dir / "picture.mov", movie("libx264", 64, 48, "25", 2));

    // What a file's own structure says, before anything is decoded.
    const std::pair<const char*, bool> structures[] = {{"whole.mxf", false}, {"open.mxf", false},
                                                       {"stated.mxf", true}, {"torn.mxf", true},
                                                       {"unfinished.mxf", true}, {"picture.mov", false}};
    // A movie that is not MXF at all must give false as well, so the check can be put to any
    // source without first asking for its type.
    for (const auto& [name, cut] : structures) EXPECT_EQ(VideoConverter::mxfFileIsCut(dir / name), cut) << name;

    for (const char* source : {"stated.mxf", "torn.mxf", "unfinished.mxf"})
        expectRefusedOnEveryRoad(dir, source, localizedFormat("error.dnx.sourceTruncated", {std::string(source)}), pool);
    // Cut within a picture: its decoder cannot take the last one, and the cut is what it lacks.
    const auto wholeSize = std::filesystem::file_size(dir / "whole.mxf");
    // The cut moves from 1% to 19.5% of the file in steps of half a percent, so it falls at many
    // different places of the early pictures and the data before them. Each length is tried with
    // four codecs, 152 conversions in all. Whatever a decoder or reader would say at a given spot,
    // the message has to be the one about a truncated file.
    for (int k = 2; k < 40; ++k) {
        testing::truncateCopy(dir / "whole.mxf", dir / "cut.mxf", wholeSize * std::uintmax_t(k) / 200);
        for (Codec codec : {Codec::proRes422, Codec::h264, Codec::dnxhdMOV, Codec::dnxhdMXF}) {
            SCOPED_TRACE(std::to_string(k) + " " + std::string(rawValue(codec)));
            const auto error = muxFailure(dir / "cut.mxf", dir / (codec == Codec::dnxhdMXF ? "out.mxf" : "out.mov"),
                                          plan(codec), pool);
            EXPECT_EQ(error.message(), localizedFormat("error.dnx.sourceTruncated", {std::string("cut.mxf")}));
        }
    }
    std::filesystem::remove(dir / "cut.mxf");

    // The whole file without a stated length converts with every picture.
    VideoConverter::convert(dir / "open.mxf", dir / "open-dnx.mxf", plan(Codec::dnxhdMXF), {}, {}, pool);
    // These are the counterpart to the refusals: a missing length is no sign of damage by itself,
    // and all 20 pictures must arrive in both containers.
    EXPECT_EQ(testing::readDNxPackets(dir / "open-dnx.mxf").size(), 20u);
    VideoConverter::convert(dir / "open.mxf", dir / "open-dnx.mov", plan(Codec::dnxhdMOV), {}, {}, pool);
    EXPECT_EQ(testing::readDNxPackets(dir / "open-dnx.mov").size(), 20u);
}

// A source that lost a picture is refused on every road, with the count, and
// leaves nothing behind; a picture that starts late is refused too.
TEST(DNxConversion, SourcesMissingAPictureAreRefusedOnEveryPath) {
    setLanguageOverride("en");
    TempDir dir;
    MediaIO::Pool pool(2);
    testing::DNxMXFRecipe recipe;
    recipe.frames = 25;
    recipe.channels = 2;
    testing::makeDNxMXF(dir / "damaged.mxf", recipe);
    testing::damageMXFIndex(dir / "damaged.mxf");
    // What the outside tool reads of it: one picture short of the sound.
    const auto probe = testing::quietProbe(dir / "damaged.mxf");
    // The fixture is checked before it is used. 24 pictures against 25 units of sound show that
    // the damage hides one picture; otherwise the refusal below would prove nothing.
    ASSERT_EQ(testing::streamField(probe, "video", 0, "nb_read_packets"), "24");
    ASSERT_EQ(testing::streamField(probe, "audio", 0, "nb_read_packets"), "25");
    // The offset of 0.08 s is two frames at 25 fps, so the movie begins with a gap of two pictures
    // instead of having one inside it.
    ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "damaged.mxf").string(), "-c", "copy", "-output_ts_offset", "0.08",
                                    (dir / "late.mov").string()}));
    ASSERT_EQ(testing::streamField(testing::probeMedia(dir / "late.mov"), "video", 0, "start_time"), "0.080000");

    // The expected numbers follow from the rate: 24 pictures last 0.960 s, the declared 25 last
    // 1.000 s, and one is missing. For the late movie it is two pictures, or 0.080 s.
    const std::pair<const char*, std::string> sources[] = {
        {"damaged.mxf", localizedFormat("error.dnx.sourcePicturesMissing",
                                        {std::int64_t(1), std::int64_t(25), std::string("0.960"), std::string("1.000"),
                                         std::string("damaged.mxf")})},
        {"late.mov", localizedFormat("error.dnx.sourceFirstPicturesMissing",
                                     {std::int64_t(2), std::string("0.080"), std::string("late.mov")})}};
    // Here the English wording itself is looked at, which the comparison through the localizer
    // cannot do: the count must come before the total.
    ASSERT_NE(sources[0].second.find("1 of the 25 pictures “damaged.mxf” declares is missing"), std::string::npos);
    EXPECT_EQ(sources[0].second.find("converted"), std::string::npos);  // said of a mux as well
    for (const auto& [source, message] : sources) expectRefusedOnEveryRoad(dir, source, message, pool);
}

// Mean luma of every picture, as FFmpeg decodes it (limited range).
std::vector<double> pictureLumas(const std::filesystem::path& path, int width, int height) {
    const auto raw = path.parent_path() / "lumas.gray";
    // Every pixel becomes one byte of gray. Fixing the output range puts black at 16 whatever the
    // source's range, and the tests rely on that value.
    EXPECT_TRUE(testing::runFFmpeg({"-i", path.string(), "-vf", "scale=out_range=tv", "-pix_fmt", "gray", "-f",
                                    "rawvideo", raw.string()}));
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t size = std::size_t(width) * std::size_t(height);
    std::vector<double> lumas;
    // The raw file has no header or separators, so frames are found by size alone and the raster
    // given must be the file's own. Bytes short of a whole frame at the end are ignored.
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
        double sum = 0;
        // The cast matters where char is signed: without it a luma of 200 would be added as -56.
        for (std::size_t i = at; i < at + size; ++i) sum += std::uint8_t(bytes[i]);
        lumas.push_back(sum / double(size));
    }
    return lumas;
}

// The first sample frame of the first sound track that is loud (a click); -1 without one.
std::int64_t firstLoudFrame(const std::filesystem::path& path) {
    // Only the first channel is looked at, through the index i * channels. `at` holds the frames
    // of the chunks before this one, so the result counts from the start of the sound and does not
    // depend on how the reader divides it.
    SampleReader reader(path);
    std::int64_t at = 0;
    while (auto chunk = reader.nextChunk()) {
        for (std::int64_t i = 0; i < chunk->frames; ++i)
            if (std::abs(chunk->samples[std::size_t(i * reader.channels())]) > 0.5f) return at + i;
        at += chunk->frames;
    }
    return -1;
}

// A master whose picture or sound begins after the other (an empty edit)
// keeps both where it has them in MXF: black before a late picture, silence
// before a late sound, on the conversion and on the mux's DNx road. A flash at
// 0.4 s of the picture and a click at 0.4 s of the sound show it.
TEST(DNxConversion, APictureOrSoundThatBeginsLateKeepsItsStartInMXF) {
    TempDir dir;
    MediaIO::Pool pool(2);
    // The picture is gray but for frame 10, which is white; at 25 fps that is 0.4 s. The click
    // below starts at the same 0.4 s, or sample frame 19200, so picture and sound share a mark to
    // measure against.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i",
                                    "color=c=gray:s=256x144:r=25:d=1,drawbox=c=white:t=fill:enable='eq(n\\,10)'",
                                    "-c:v", "prores_ks", (dir / "flash.mov").string()}));
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i",
                                    "aevalsrc=exprs='if(between(t\\,0.4\\,0.402)\\,0.9\\,0)':s=48000:d=1:c=stereo",
                                    "-c:a", "pcm_s24le", (dir / "click.wav").string()}));
    // -itsoffset acts on the input that follows it, so its place in the argument list decides
    // which of the two starts 0.2 s late. Both are then copied or stored into one movie.
    auto master = [&](const char* name, bool pictureLate) {
        std::vector<std::string> args;
        if (pictureLate) args.insert(args.end(), {"-itsoffset", "0.2"});
        args.insert(args.end(), {"-i", (dir / "flash.mov").string()});
        if (!pictureLate) args.insert(args.end(), {"-itsoffset", "0.2"});
        args.insert(args.end(), {"-i", (dir / "click.wav").string(), "-map", "0:v", "-map", "1:a", "-c:v", "copy",
                                 "-c:a", "pcm_s24le", (dir / name).string()});
        ASSERT_TRUE(testing::runFFmpeg(args));
    };
    master("late-picture.mov", true);
    master("late-sound.mov", false);
    const auto lateProbe = testing::probeMedia(dir / "late-picture.mov");
    // These checks make sure that the movies really hold a late start. A tool that dropped the
    // offset would make the cases below pass or fail for the wrong reason.
    ASSERT_EQ(testing::streamField(lateProbe, "video", 0, "start_time"), "0.200000");
    ASSERT_EQ(testing::streamField(lateProbe, "audio", 0, "start_time"), "0.000000");
    ASSERT_EQ(testing::streamField(testing::probeMedia(dir / "late-sound.mov"), "audio", 0, "start_time"),
              "0.200000");

    // The numbers come from a delay of 0.2 s, which is 5 frames or 9600 sample frames. A late
    // picture gets 5 black frames, moves the flash from frame 10 to 15 and leaves the click at
    // 19200. A late sound leaves the flash at 10 and moves the click to 28800. On the mux the
    // click comes from the separate file, which starts with the movie.
    struct Case {
        const char* source;
        bool muxed;        // the mix laid in through the mux's DNx road
        int blackFrames;   // before the first picture
        int flashFrame;
        std::int64_t clickFrame;
    } cases[] = {{"late-picture.mov", false, 5, 15, 19200},
                 {"late-sound.mov", false, 0, 10, 28800},
                 {"late-picture.mov", true, 5, 15, 19200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + (c.muxed ? " muxed" : ""));
        const auto output = dir / "out.mxf";
        if (c.muxed) {
            PassthroughMuxer::mux(dir / c.source, dir / "click.wav", output, std::nullopt, plan(Codec::dnxhdMXF),
                                  std::nullopt, 0, {}, {}, {}, pool);
        } else {
            VideoConverter::convert(dir / c.source, output, plan(Codec::dnxhdMXF), {}, {}, pool);
        }
        const auto probe = testing::quietProbe(output);
        EXPECT_EQ(testing::streamField(probe, "video", 0, "nb_read_packets"), std::to_string(25 + c.blackFrames));
        const auto lumas = pictureLumas(output, 256, 144);
        ASSERT_EQ(lumas.size(), std::size_t(25 + c.blackFrames));
        // Limited range black is 16, so this tells real black from a repeat of the first gray
        // picture, whose luma the next check puts above 100.
        for (int i = 0; i < c.blackFrames; ++i) EXPECT_NEAR(lumas[std::size_t(i)], 16, 1) << i;
        EXPECT_GT(lumas[std::size_t(c.blackFrames)], 100);  // the source's first picture, gray
        // max_element gives the first of equal maxima, and a single white frame stands out, so the
        // difference is the flash's frame number.
        EXPECT_EQ(std::max_element(lumas.begin(), lumas.end()) - lumas.begin(), c.flashFrame);
        EXPECT_EQ(firstLoudFrame(output), c.clickFrame);
        EXPECT_TRUE(testing::lanesBack(pool));
    }
}

// An MXF file or DNx movie of a movie that starts late gives its first
// picture the timecode the movie gives it: the movie's timecode track runs
// from the movie's start, 5 frames before a picture and sound that start
// 0.2 s in. QuickTime keeps the picture's place after its timecode's start.
TEST(DNxConversion, TheDNxTimecodeIsTheMoviesAtItsFirstPicture) {
    TempDir dir;
    MediaIO::Pool pool(2);
    // The sound arguments begin with an input and end with output options. They must therefore
    // stand after the picture's input and before the remaining output options, since FFmpeg reads
    // its command line in that order. An empty list gives a movie without sound.
    auto master = [&](const char* name, std::vector<std::string> sound, std::vector<std::string> offset) {
        std::vector<std::string> args = {"-f", "lavfi", "-i", "color=c=gray:s=256x144:r=25:d=1"};
        args.insert(args.end(), sound.begin(), sound.end());
        args.insert(args.end(), {"-c:v", "prores_ks", "-timecode", "10:00:00:00"});
        args.insert(args.end(), offset.begin(), offset.end());
        args.push_back((dir / name).string());
        ASSERT_TRUE(testing::runFFmpeg(args));
    };
    const std::vector<std::string> sine = {"-f", "lavfi", "-i", "sine=f=997:r=48000:d=1", "-c:a", "pcm_s24le"};
    const std::vector<std::string> late = {"-output_ts_offset", "0.2"};
    master("both-late.mov", sine, late);
    master("picture-late.mov", {}, late);
    std::vector<std::string> lateSound = {"-f", "lavfi", "-itsoffset", "0.2", "-i", "sine=f=997:r=48000:d=1", "-c:a",
                                          "pcm_s24le"};
    master("sound-late.mov", lateSound, {});
    const auto probe = testing::probeMedia(dir / "both-late.mov");
    // Picture at 0.2 s and timecode track at 0 is the state under test: the timecode starts with
    // the movie, so the first picture falls 5 frames into it.
    ASSERT_EQ(testing::streamField(probe, "video", 0, "start_time"), "0.200000");
    ASSERT_EQ(testing::streamField(probe, "data", 0, "start_time"), "0.000000");
    // Without a mix, the first picture has 10:00:00:05 in both containers when it is 5 frames
    // late. With a mix that starts with the movie, the MXF file begins with 5 black frames, so its
    // first frame has 10:00:00:00, while QuickTime still shows the picture at 10:00:00:05.
    struct Case {
        const char* source;
        bool muxed;
        const char* timecode;  // of the first picture in MXF
        const char* movieTimecode;  // in QuickTime
    } cases[] = {{"both-late.mov", false, "10:00:00:05", "10:00:00:05"},
                 {"picture-late.mov", false, "10:00:00:05", "10:00:00:05"},
                 // Led in with silence, or in MXF with black under a mix from the movie's start.
                 {"sound-late.mov", false, "10:00:00:00", "10:00:00:00"},
                 {"both-late.mov", true, "10:00:00:00", "10:00:00:05"}};
    for (const auto& c : cases) {
        for (const Codec codec : {Codec::dnxhdMXF, Codec::dnxhdMOV}) {
            SCOPED_TRACE(std::string(c.source) + (c.muxed ? " muxed " : " ") + std::string(rawValue(codec)));
            const auto output = dir / (codec == Codec::dnxhdMXF ? "out.mxf" : "out.mov");
            if (c.muxed) {
                testing::writeSineWav(dir / "mix.wav", 48000, 2, 48000, -20, 997);
                PassthroughMuxer::mux(dir / c.source, dir / "mix.wav", output, std::nullopt, plan(codec), std::nullopt,
                                      0, {}, {}, {}, pool);
            } else {
                VideoConverter::convert(dir / c.source, output, plan(codec), {}, {}, pool);
            }
            // The timecode of the first picture, counted on from the timecode
            // track's start where QuickTime keeps the picture's place.
            const auto written = testing::probeMedia(output);
            const std::string start = testing::mediaInfoField(output, "Other;%TimeCode_FirstFrame%").substr(0, 11);
            // Only the distance from the timecode's start counts. In QuickTime the timecode
            // track's own start is taken off, because it may begin later than the movie.
            double late = std::stod(testing::streamField(written, "video", 0, "start_time"));
            if (codec == Codec::dnxhdMOV) late -= std::stod(testing::streamField(written, "data", 0, "start_time"));
            // Hours, minutes, seconds and frames are read from fixed places and turned into a
            // frame count at 25 fps: 10:00:00:05 gives 36000 * 25 + 5 = 900005. Drop-frame
            // timecode would need another calculation.
            auto frames = [](const std::string& text) {
                return ((std::stoll(text.substr(0, 2)) * 60 + std::stoll(text.substr(3, 2))) * 60 +
                        std::stoll(text.substr(6, 2))) * 25 + std::stoll(text.substr(9, 2));
            };
            ASSERT_EQ(start.size(), 11u);
            // Start and delay are added before comparing, so two ways of writing the same thing
            // both pass: a track from 10:00:00:00 with the picture 0.2 s in, and one from
            // 10:00:00:05 with the picture at its start.
            EXPECT_EQ(frames(start) + std::llround(late * 25),
                      frames(codec == Codec::dnxhdMXF ? c.timecode : c.movieTimecode))
                << start << ", the picture " << late << " s after it";
            EXPECT_TRUE(testing::lanesBack(pool));
            // The output is removed so that the next case cannot read a file written by this one.
            std::filesystem::remove(output);
        }
    }
}

// Sound that runs past the picture ends with it in MXF, which ends with its
// picture, and the conversion says how much it left out; QuickTime keeps it.
TEST(DNxConversion, SoundLongerThanThePictureIsCutAtItInMXFWithANote) {
    setLanguageOverride("en");
    TempDir dir;
    MediaIO::Pool pool(2);
    // 25 pictures at 25 fps last 1 s, or 48000 sample frames, and the sound has 72000. The surplus
    // is 24000 sample frames, the 0.500 s that the note has to name.
    testing::makeMediaFixture(dir / "long.mov", withSound(movie("prores_ks", 256, 144, "25", 25), "pcm_s24le", 72000));
    struct Case {
        const char* output;
        Codec codec;
        std::int64_t samples;
        std::vector<std::string> notes;
    } cases[] = {{"out.mxf", Codec::dnxhdMXF, 48000, {localizedFormat("video.note.mxfSoundCut", {std::string("0.500")})}},
                 {"out.mov", Codec::dnxhdMOV, 72000, {}}};
    EXPECT_NE(cases[0].notes[0].find("0.500 s past the last picture"), std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> notes;
        // The last argument receives the notes. The whole list is compared, so the QuickTime case,
        // which cuts nothing, must stay without any note.
        VideoConverter::convert(dir / "long.mov", dir / c.output, plan(c.codec), {}, {}, pool,
                                [&](const std::string& note) { notes.push_back(note); });
        EXPECT_EQ(notes, c.notes);
        EXPECT_EQ(decodedSampleFrames(dir / c.output), c.samples);
        EXPECT_EQ(testing::streamField(testing::quietProbe(dir / c.output), "video", 0, "nb_read_packets"), "25");
        EXPECT_TRUE(testing::lanesBack(pool));
    }
    // A 23.976 picture behind half a second of its sound, which runs a second
    // past it: the MXF file holds the half second in black, and the second is
    // what the note says was cut.
    testing::makeMediaFixture(dir / "pictures.mov", movie("prores_ks", 256, 144, "24000/1001", 48));
    testing::withSoundAround(dir / "pictures.mov", dir / "late.mov", 0.5, 1.0);
    std::vector<std::string> notes;
    VideoConverter::convert(dir / "late.mov", dir / "late.mxf", plan(Codec::dnxhdMXF), {}, {}, pool,
                            [&](const std::string& note) { notes.push_back(note); });
    // 48 pictures at 24000/1001 last 2.002 s, which makes 2.502 s with the half second before
    // them. That half second is 11.99 frames, not a whole number, so the black cannot fill it
    // exactly; half a frame of tolerance allows for that.
    const double shown = 0.5 + 48 * 1001.0 / 24000;
    const double kept = double(decodedSampleFrames(dir / "late.mxf")) / 48000;
    EXPECT_NEAR(kept, shown, 0.5 * 1001.0 / 24000);
    // What was cut is worked out from the two files, so the note can be held against the sound
    // that is really missing and not against a nominal second.
    const double cut = double(decodedSampleFrames(dir / "late.mov")) / 48000 - kept;
    EXPECT_NEAR(cut, 1.0, 0.5 * 1001.0 / 24000);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(testing::isTextOf(notes.front(), "video.note.mxfSoundCut")) << notes.front();
    const auto told = notes.front().find(" s past");
    ASSERT_NE(told, std::string::npos) << notes.front();
    // The five characters before " s past" are the number with its three decimals, such as 1.000.
    // Rounding to three decimals can be off by 0.0005, and the tolerance lies just above that.
    EXPECT_NEAR(std::stod(notes.front().substr(told - 5, 5)), cut, 0.0006) << notes.front();
}

// A 1080i picture with its top field first into DNxHD MXF keeps its fields,
// as interlaced DNxHD (CID 1242), each field untouched by the other.
TEST(DNxConversion, Interlaced1080PicturesStayInterlacedInMXF) {
    TempDir dir;
    MediaIO::Pool pool(2);
    // Even rows are bright (235) and odd rows dark (16), so each field is one flat tone. Any
    // mixing of the fields would pull both towards gray. The ildct flag makes the source itself
    // interlaced, and setfield states which field is first.
    auto interlaced = [](std::string rate, const char* order) {
        auto recipe = movie("prores_ks", 1920, 1080, std::move(rate), 2);
        recipe.videoFilter = "geq=lum='if(mod(Y\\,2)\\,16\\,235)':cb=128:cr=128,setfield=" + std::string(order);
        recipe.videoExtra = {"-flags", "+ildct"};
        recipe.pixelFormat = "yuv422p10le";
        return recipe;
    };
    struct Case {
        const char* name;
        FixtureRecipe source;
        const char* scan;  // mediainfo's ScanType|ScanOrder
        FieldOrder order;
    } cases[] = {{"1080i50.mov", interlaced("25", "tff"), "Interlaced|TFF", FieldOrder::topFirst},
                 {"1080i5994.mov", interlaced("30000/1001", "tff"), "Interlaced|TFF", FieldOrder::topFirst}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::makeMediaFixture(dir / c.name, c.source);
        VideoConverter::convert(dir / c.name, dir / "out.mxf", plan(Codec::dnxhdMXF), {}, {}, pool);
        const auto packets = testing::readDNxPackets(dir / "out.mxf");
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(testing::dnxCompressionID(packets.front()), 1242);
        EXPECT_EQ(testing::mediaInfoField(dir / "out.mxf", "Video;%ScanType%|%ScanOrder%"), c.scan);
        const std::string fieldOrder =
            testing::streamField(testing::probeMedia(dir / "out.mxf"), "video", 0, "field_order");
        // ffprobe writes top field first as tt or tb, depending on how the fields are stored and
        // shown, and either will do. An empty answer would be found in any string, so the next
        // check rules it out.
        EXPECT_NE(std::string(c.order == FieldOrder::topFirst ? "tt tb" : "bb bt").find(fieldOrder), std::string::npos)
            << fieldOrder;
        EXPECT_FALSE(fieldOrder.empty());
        EXPECT_EQ(MediaAsset::probe(dir / "out.mxf").firstTrack(TrackKind::video)->fieldOrder, c.order);
        // Even rows must stay above 200 and odd rows below 40. Scaling or coding the frame as a
        // progressive one could blur the two, even with the right flags on the file.
        const auto [even, odd] = testing::rowLuma(dir / "out.mxf", 1920, 1080);
        EXPECT_GT(even, 200);
        EXPECT_LT(odd, 40);
    }
}

// A 25 fps picture that lost 10 frames between its first and its last averages
// 20 fps: into MXF it goes at its own rate, the picture before the gap shown
// until the next one begins, so that none moves against its sound; the job
// is told how many frames repeat a picture. Whole, it converts frame for frame.
TEST(DNxConversion, APictureWithFramesMissingBetweenGoesIntoMXFAtItsOwnRate) {
    setLanguageOverride("en");
    TempDir dir;
    MediaIO::Pool pool(2);
    // From 50 frames the ten numbered 20 to 29 are taken out. The passthrough mode keeps the times
    // of the others, so a gap remains; a constant rate would have filled it with repeats.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=256x144:rate=25", "-vf",
                                    "trim=end_frame=50,select='not(between(n\\,20\\,29))'", "-fps_mode",
                                    "passthrough", "-c:v", "prores_ks", (dir / "gaps.mov").string()}));
    const auto probe = testing::probeMedia(dir / "gaps.mov");
    // 40 pictures over 2 s average 20 fps, although they stand 1/25 s apart. A converter that went
    // by the average would choose the wrong rate, and this confirms that the source sets that
    // trap.
    ASSERT_EQ(testing::streamField(probe, "video", 0, "avg_frame_rate"), "20/1");
    ASSERT_EQ(testing::streamField(probe, "video", 0, "nb_read_packets"), "40");
    std::vector<std::string> notes;
    VideoConverter::convert(dir / "gaps.mov", dir / "out.mxf", plan(Codec::dnxhdMXF), {}, {}, pool,
                            [&notes](const std::string& text) { notes.push_back(text); });
    const auto packets = testing::readDNxPackets(dir / "out.mxf");
    // The whole 2 s at 25 fps are 50 frames, ten more than the source has pictures. The packets of
    // the filled gap equal that of frame 19, and frame 30 has to bring a new picture again.
    ASSERT_EQ(packets.size(), 50u);
    // Frames 20 to 29 hold frame 19, the last picture before the gap.
    for (std::size_t i = 20; i < 30; ++i) EXPECT_EQ(packets[i], packets[19]) << i;
    EXPECT_NE(packets[30], packets[19]);
    EXPECT_EQ(testing::streamField(testing::probeMedia(dir / "out.mxf"), "video", 0, "r_frame_rate"), "25/1");
    // The arguments of the note are the rate, the 10 frames that repeat a picture and the 0
    // pictures left out. Comparing the whole list also shows that it is given once.
    EXPECT_EQ(notes, (std::vector<std::string>{localizedFormat(
                         "video.note.mxfRateConformed", {formatDecimal(25.0), std::int64_t(10), std::int64_t(0)})}));
    EXPECT_TRUE(testing::lanesBack(pool));
    testing::makeMediaFixture(dir / "whole.mov", movie("prores_ks", 256, 144, "25", 50));
    // The vector is emptied because the second conversion reports into it too, and there silence
    // is the expected result.
    notes.clear();
    VideoConverter::convert(dir / "whole.mov", dir / "whole.mxf", plan(Codec::dnxhdMXF), {}, {}, pool,
                            [&notes](const std::string& text) { notes.push_back(text); });
    EXPECT_EQ(testing::readDNxPackets(dir / "whole.mxf").size(), 50u);
    EXPECT_TRUE(notes.empty());
}

// A picture whose rate changes within it goes into MXF, which holds one rate,
// at its own rate with every picture at its own time: a 30 fps picture that
// falls to 15 and rises again (whose average, 25, MXF would take), one that
// rises to 60, and one that lost a picture, reordered or not, through the
// converter and the mux's DNx road alike. Each frame of the file shows the
// picture whose time it falls in, the file lasts as long as the pictures, and
// the job is told how many frames repeat a picture and how many pictures were
// left out.
TEST(DNxConversion, APictureWhoseRateChangesGoesIntoMXFWithEachPictureAtItsTime) {
    setLanguageOverride("en");
    TempDir dir;
    MediaIO::Pool pool(2);
    // `parts` gives rate and length in seconds of each stretch, and `repeated` follows from them.
    // 0.6 s at 30, 15 and 30 fps are 18 + 9 + 18 = 45 pictures, while 1.8 s at 30 fps need 54
    // frames: 9 repeats. Rising from 30 to 60 gives 15 + 15 pictures for 0.75 s * 60 = 45 frames:
    // 15 repeats. With picture 12 lost, 29 pictures fill 30 frames: 1 repeat.
    struct Master {
        const char* name;
        std::vector<testing::RatePart> parts;
        std::vector<int> leftOut;
        double rate;
        std::int64_t repeated;
        bool reordered = false;
    } masters[] = {
        {"falls-and-rises.mov", {{"30", "0.6"}, {"15", "0.6"}, {"30", "0.6"}}, {}, 30, 9},
        {"rises.mov", {{"30", "0.5"}, {"60", "0.25"}}, {}, 60, 15},
        {"lost.mov", {{"30", "1"}}, {12}, 30, 1},
        // Reordered, the decoding times step unevenly where the parts join.
        {"falls-and-rises-reordered.mov", {{"30", "0.6"}, {"15", "0.6"}, {"30", "0.6"}}, {}, 30, 9, true},
        {"rises-reordered.mov", {{"30", "0.5"}, {"60", "0.25"}}, {}, 60, 15, true},
    };
    // The mix lasts 2 s, longer than the longest master with its 1.8 s, so the mux below is also
    // told how to settle the difference in length.
    testing::writeSineWav(dir / "mix.wav", 48000, 2, 48000 * 2, -20, 997);
    for (const auto& master : masters) {
        SCOPED_TRACE(master.name);
        testing::makeNumberedPictures(dir / master.name, master.parts, master.leftOut, master.reordered);
        const auto source = testing::pictureTimes(dir / master.name);
        ASSERT_GT(source.size(), 10u);
        // The last picture lasts a frame of its part (the stored durations of
        // reordered pictures are decoding steps, not the pictures' own).
        const double end = source.back().first + 1 / std::stod(master.parts.back().rate);
        // The picture each frame of the one rate shows: the last one begun by its time.
        std::vector<int> expected;
        // A quarter of a frame is taken off the end, so that rounded times cannot add a frame. For
        // 0.75 s at 60 fps the frame after the last would start at 45 / 60 = 0.75 s and is left
        // out, which makes 45 frames.
        for (int frame = 0; double(frame) / master.rate < end - 0.25 / master.rate; ++frame) {
            int number = -1;
            // The list is in order of time, so the last index that meets the condition is the
            // picture on show. The quarter frame added to the frame's time lets a picture count as
            // begun when its stored time was rounded slightly upwards.
            for (std::size_t k = 0; k < source.size(); ++k)
                if (source[k].first <= double(frame) / master.rate + 0.25 / master.rate) number = int(k);
            int shown = number;
            // Turns a position in the source into the number visible in the picture. With 12 left
            // out, position 11 stays 11 and position 12 becomes 13, so frame 12 repeats number 11.
            // Several numbers would have to be listed in rising order, as each step moves the
            // value that the next one is compared with.
            for (int n : master.leftOut)
                if (n <= shown) ++shown;  // the numbers the pictures show skip those left out
            expected.push_back(shown);
        }
        // One expectation serves both ways into MXF, so converter and mux cannot drift apart in
        // how they place the pictures.
        for (const bool laidWithMix : {false, true}) {
            SCOPED_TRACE(laidWithMix ? "mux" : "converter");
            const auto out = dir / "out.mxf";
            std::vector<std::string> notes;
            const auto note = [&notes](const std::string& text) { notes.push_back(text); };
            if (laidWithMix) {
                // The mux has no parameter of its own for notes here; they travel in the ceiling
                // object, which therefore has to be passed along.
                PassthroughMuxer::SoundCeiling ceiling;
                ceiling.note = note;
                AudioConversionPlan pcm;
                pcm.codec = AudioConversionPlan::Codec::pcm();
                pcm.pcmBitDepth = 24;
                PassthroughMuxer::mux(dir / master.name, dir / "mix.wav", out, pcm, plan(Codec::dnxhdMXF),
                                      LengthResolution::fadeOutAudio(10), 0, {}, {}, {}, pool, ceiling);
            } else {
                VideoConverter::convert(dir / master.name, out, plan(Codec::dnxhdMXF), {}, {}, pool, note);
            }
            const auto probe = testing::probeMedia(out);
            EXPECT_EQ(testing::streamField(probe, "video", 0, "r_frame_rate"),
                      std::to_string(int(master.rate)) + "/1");
            EXPECT_EQ(testing::pictureNumbers(out), expected);
            // Notes of other kinds may appear as well, for instance about the sound, so only those
            // of this kind are counted, and there must be exactly one.
            EXPECT_EQ(testing::notesOf(notes, "video.note.mxfRateConformed"), 1) << ::testing::PrintToString(notes);
            for (const auto& text : notes)
                if (testing::isTextOf(text, "video.note.mxfRateConformed")) {
                    EXPECT_EQ(text, localizedFormat("video.note.mxfRateConformed",
                                                    {formatDecimal(master.rate), master.repeated, std::int64_t(0)}));
                }
            std::filesystem::remove(out);
        }
    }
}

// DNx MXF files of every raster state the picture's own width as the width
// shown, not the width stored in whole macroblocks (800 for 786): mediainfo
// reads each as ffprobe does and as its master is, whether its pictures are
// coded anew or copied from a DNx movie.
TEST(DNxConversion, EveryDNxMXFStatesItsPicturesOwnWidth) {
    TempDir dir;
    MediaIO::Pool pool(2);
    const std::pair<int, int> rasters[] = {{786, 576}, {654, 576}, {1048, 576}, {854, 480},
                                           {1278, 718}, {720, 576}, {1920, 1080}, {1280, 720}};
    for (const auto& [width, height] : rasters) {
        const std::string raster = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(raster);
        testing::makeMediaFixture(dir / "master.mov", movie("prores_ks", width, height, "25", 2));
        // The DNx movie is made from the same master, so the loop below reaches the MXF writer in
        // two ways: with pictures encoded for it and with packets taken from a finished movie.
        VideoConverter::convert(dir / "master.mov", dir / "dnx.mov", plan(Codec::dnxhdMOV), {}, {}, pool);
        for (const char* source : {"master.mov", "dnx.mov"}) {
            SCOPED_TRACE(source);
            VideoConverter::convert(dir / source, dir / "out.mxf", plan(Codec::dnxhdMXF), {}, {}, pool);
            const auto probe = testing::probeMedia(dir / "out.mxf");
            EXPECT_EQ(testing::streamField(probe, "video", 0, "width") + "x" +
                          testing::streamField(probe, "video", 0, "height"),
                      raster);
            // Two tools are asked because a file can state several widths, and they need not read
            // the same one. Only when both name the true raster does the stored width in whole
            // macroblocks stay out of sight.
            EXPECT_EQ(testing::mediaInfoField(dir / "out.mxf", "Video;%Width%x%Height%"), raster);
            EXPECT_EQ(testing::shownPictureArea(dir / "out.mxf"), raster + "++");
            std::filesystem::remove(dir / "out.mxf");
        }
    }
}

// A DNx QuickTime movie from another tool states no fields in its container
// (no 'fiel' box), but its interlaced frames (CID 1242) say which comes first:
// re-encoded, it stays interlaced in that order.
TEST(DNxConversion, ADNxMovieWithoutAFieldBoxIsTakenAsItsFramesAreCoded) {
    TempDir dir;
    MediaIO::Pool pool(2);
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-frames:v", "2", "-vf",
                                    "setfield=bff", "-flags", "+ildct", "-c:v", "dnxhd", "-b:v", "120M", "-pix_fmt",
                                    "yuv422p", (dir / "other.mov").string()}));
    // Both conditions have to hold for the test to mean anything: the frames are coded interlaced,
    // and the container, as probed, does not say so. The order in the result can then have come
    // only from the frames.
    ASSERT_EQ(testing::dnxCompressionID(testing::readDNxPackets(dir / "other.mov").front()), 1242);
    ASSERT_FALSE(isInterlaced(MediaAsset::probe(dir / "other.mov").firstTrack(TrackKind::video)->fieldOrder));
    VideoConverter::convert(dir / "other.mov", dir / "out.mov", plan(Codec::proRes422), {}, {}, pool);
    // Bottom field first is used because it is not the usual order for HD, so a default of top
    // first would be noticed. The order is read once with the outside tool and once with the
    // program's own probe.
    EXPECT_EQ(testing::mediaInfoField(dir / "out.mov", "Video;%ScanType%|%ScanOrder%"), "Interlaced|BFF");
    EXPECT_EQ(MediaAsset::probe(dir / "out.mov").firstTrack(TrackKind::video)->fieldOrder, FieldOrder::bottomFirst);
}

// Float sound cannot go into MXF (the refusal is in the table above), and no
// tool at hand writes float sound into MXF; into QuickTime it passes untouched.
TEST(DNxConversion, FloatSoundPassesIntoQuickTimeUntouched) {
    TempDir dir;
    MediaIO::Pool pool(2);
    testing::makeMediaFixture(dir / "float.mov", withSound(movie("libx264", 256, 144, "25", 5), "pcm_f32le", 9600));
    VideoConverter::convert(dir / "float.mov", dir / "out.mov", plan(Codec::dnxhdMOV), {}, {}, pool);
    const auto probe = testing::probeMedia(dir / "out.mov");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), "pcm_f32le");
    EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_name"), "dnxhd");
    // The samples are compared as bytes, not within a tolerance, so even a conversion to another
    // format and back would show. The sizes are asserted first, since memcmp must not read past
    // the shorter of the two.
    const auto source = SampleReader(dir / "float.mov").readAll();
    const auto written = SampleReader(dir / "out.mov").readAll();
    ASSERT_EQ(written.size(), source.size());
    EXPECT_EQ(std::memcmp(written.data(), source.data(), source.size() * sizeof(float)), 0);
}

TEST(DNxConversion, CancellationDuringEncodingAndInterleavingGivesTheLanesBack) {
    TempDir dir;
    MediaIO::Pool pool(2);
    testing::makeMediaFixture(dir / "source.mov", withSound(movie("libx264", 256, 144, "25", 25), "pcm_s16le", 48000));
    testing::DNxMXFRecipe recipe;
    recipe.frames = 25;
    recipe.channels = 2;
    recipe.samples = testing::rampSamples(48000, 2, 24);
    testing::makeDNxMXF(dir / "source.mxf", recipe);
    // The pairs cover pictures that are encoded for MXF and for QuickTime, DNx packets that are
    // only moved, and DNx that is decoded for another codec. Each of them has to notice the stop
    // for itself.
    struct Case {
        const char* source;
        Codec codec;
    } cases[] = {{"source.mov", Codec::dnxhdMXF}, {"source.mov", Codec::dnxhdMOV},
                 {"source.mxf", Codec::dnxhdMOV}, {"source.mxf", Codec::h264}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::string(rawValue(c.codec)));
        const auto before = namesIn(dir.path());
        std::stop_source stop;
        auto error = muxFailure(dir / c.source, dir / "out.mov", plan(c.codec), pool, stop.get_token(),
                                [&](double fraction) {
                                    // The stop comes from the progress callback, so it falls in
                                    // the middle of the work and does not depend on timing. Later
                                    // calls may ask again, which has no further effect.
                                    if (fraction >= 0.3) stop.request_stop();
                                });
        EXPECT_EQ(error.errorCase(), MuxError::Case::cancelled);
        EXPECT_TRUE(testing::lanesBack(pool));
        // The output is removed by hand, which is no error if it is already gone. The listing
        // after it therefore looks for other leftovers, such as temporary files.
        std::filesystem::remove(dir / "out.mov");
        EXPECT_EQ(namesIn(dir.path()), before);
    }
}

TEST(DNxMOVPump, AReadThatHangsEndsAsAStall) {
    setLanguageOverride("en");
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // On Linux, opening a pipe for reading and writing does not wait for another end. As the test
    // holds a writing end itself, a read finds neither data nor an end of file and stays blocked,
    // which is the hang that is needed.
    const int fifo = ::open((dir / "pipe").c_str(), O_RDWR);  // never blocks the open
    ASSERT_GE(fifo, 0);

    auto pump = std::make_shared<VideoConverter::DNxMOVPump>();
    // The pump is put together by hand here, in a fixed order: the encoder comes first because the
    // writer's input takes its format description, and the input has to be added before writing
    // starts.
    pump->encoder = DNxVideoEncoder::create(256, 144, 25, 1, {});
    ASSERT_TRUE(pump->encoder);
    pump->scaler = std::make_unique<VideoConverter::PixelTransferScaler>(256, 144);
    pump->writer = MovieWriter::create(dir / "out.mov", MovieWriter::FileType::quickTimeMovie);
    StreamFormat format;
    format.description = *pump->encoder->formatDescription;
    format.timeBaseNum = 1;
    format.timeBaseDen = 25;
    pump->videoInput = pump->writer->makePassthroughInput(format, 25, 1);
    pump->writer->add(pump->videoInput);
    ASSERT_TRUE(pump->writer->startWriting());
    // The count is atomic because the read may run on another thread than the test, which looks at
    // it at the end.
    std::atomic<int> reads{0};
    // The first function is the read that hangs, the second the way to break it. Writing one byte
    // into the pipe wakes the blocked read, which then reports no sample. Without it the thread in
    // the read could never finish.
    pump->avOutput = VideoConverter::WatchedRead{
        [&]() -> std::optional<MovieSample> {
            ++reads;
            char byte;
            [[maybe_unused]] auto n = ::read(fifo, &byte, 1);  // hangs until the watch breaks it
            return std::nullopt;
        },
        [&] { [[maybe_unused]] auto n = ::write(fifo, "x", 1); },
        {},
    };
    // The limit is set far down so that the test ends soon, and the time check below is measured
    // against the same value.
    pump->stillstandsFrist = 400ms;
    const auto started = std::chrono::steady_clock::now();
    try {
        pump->run();
        ADD_FAILURE() << "no stall";
    } catch (const MuxError& error) {
        EXPECT_EQ(error.errorCase(), MuxError::Case::readerFailed);
        EXPECT_EQ(error.message(), localized("error.video.decoderStalled"));
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // The stall must be reported neither before the limit nor long after it. The second added to
    // the upper bound leaves room for a busy machine.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 400ms + 2 * 100ms + 1s);  // the limit and at most one more watch interval
    // One read and no more: the pump must give up after the hang and not try again.
    EXPECT_EQ(reads, 1);
    // The unfinished movie has to be gone after tearDown, so the check for the file must come
    // after it.
    pump->tearDown();
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));
    ::close(fifo);
}

}  // namespace
}  // namespace tarvello
