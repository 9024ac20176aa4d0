// Blocks handed to the codec library: sized as the library sizes its own, and
// in a test host ended by a guard page, so that a write past one faults
// instead of corrupting the heap unseen by the sanitizers.
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/PixelBuffer.h"
#include "Platform/Media/PixelScaler.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace tarvello {
namespace {

ffmpeg::FramePtr libraryPicture(AVPixelFormat format, int width, int height) {
    auto frame = ffmpeg::makeFrame();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    EXPECT_EQ(ffmpeg::allocateFrameBuffers(frame.get()), 0);
    return frame;
}

// Mid-grey with a ramp, so that every plane has bytes to convert.
ffmpeg::FramePtr sourcePicture(AVPixelFormat format, int width, int height) {
    auto frame = libraryPicture(format, width, height);
    const int chromaShift = av_pix_fmt_desc_get(format)->log2_chroma_h;
    for (int plane = 0; plane < 4 && frame->data[plane]; ++plane)
        for (int row = 0; row < (plane == 1 || plane == 2 ? -((-height) >> chromaShift) : height); ++row)
            std::memset(frame->data[plane] + std::ptrdiff_t(row) * frame->linesize[plane], 96 + row % 64,
                        std::size_t(frame->linesize[plane]));
    return frame;
}

// What the scaler returns for the whole picture into `to`.
int scaleInto(const AVFrame& from, AVPixelFormat format, int width, int height, std::uint8_t* const to[4],
              const int strides[4]) {
    SwsContext* context = sws_getContext(from.width, from.height, AVPixelFormat(from.format), width, height, format,
                                         SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!context) return -1;
    const int rows = sws_scale(context, from.data, from.linesize, 0, from.height, to, strides);
    sws_freeContext(context);
    return rows;
}

// A fault is reported by the address sanitizer where it runs, else it kills the process.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* faultText = "SEGV on unknown address";
#else
constexpr const char* faultText = "";
#endif

TEST(LibraryBuffers, AWritePastABlockEndsTheProcessWhereItHappens) {
    ASSERT_TRUE(ffmpeg::libraryBuffersGuarded()) << "a test host guards its blocks unless TARVELLO_GUARD_LIBRARY_BUFFERS=0";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AVBufferRef* block = ffmpeg::allocateLibraryBuffer(100);
    ASSERT_TRUE(block);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->data) % ffmpeg::libraryAlignment, 0u);
    ASSERT_EQ(block->size, 128u);
    volatile std::uint8_t* bytes = block->data;
    bytes[0] = 1;
    bytes[127] = 1;
    EXPECT_DEATH(bytes[128] = 1, faultText);

    // A stored cover's road: the scaler's vector code writes past the last row
    // of a block of exactly width × height × 4, as the picture decoder had one.
    const auto cover = sourcePicture(AV_PIX_FMT_YUVJ420P, 1000, 500);
    EXPECT_DEATH(
        {
            AVBufferRef* tight = ffmpeg::allocateLibraryBuffer(std::size_t(1000) * 500 * 4);
            std::uint8_t* to[4] = {tight->data};
            const int strides[4] = {1000 * 4};
            scaleInto(*cover, AV_PIX_FMT_RGBA, 1000, 500, to, strides);
        },
        faultText);
    av_buffer_unref(&block);
}

// Pictures of the library's own layout take what its scaler writes, at the
// rasters and formats the program converts to.
TEST(LibraryBuffers, PicturesTakeWhatTheScalerWrites) {
    struct Case {
        AVPixelFormat from;
        AVPixelFormat to;
        int width;
        int height;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_RGBA, 1000, 500},
        {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_RGBA, 1000, 563},
        // Rows of whole alignment steps: nothing but the padding below them takes an overrun.
        {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_RGBA, 1008, 567},
        {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_RGBA, 1024, 576},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, 1024, 575},
        {AV_PIX_FMT_YUV422P, AV_PIX_FMT_UYVY422, 1024, 577},
        {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_RGBA, 999, 500},
        {AV_PIX_FMT_RGBA, AV_PIX_FMT_YUVJ420P, 1001, 333},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, 718, 405},
        {AV_PIX_FMT_YUV422P, AV_PIX_FMT_UYVY422, 722, 577},
        {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE, 1918, 1081},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGRA, 641, 361},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGBA64LE, 639, 359},
        {AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_P010LE, 1278, 719},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.to)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        // At its own size the scaler takes its unscaled converters, which write other lengths.
        for (int larger : {0, 16}) {
            const auto from = sourcePicture(c.from, c.width + larger, c.height + larger / 2);
            const auto to = libraryPicture(c.to, c.width, c.height);
            for (int plane = 0; plane < 4 && to->data[plane]; ++plane) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(to->data[plane]) % ffmpeg::libraryAlignment, 0u);
                EXPECT_EQ(to->linesize[plane] % ffmpeg::libraryAlignment, 0);
            }
            EXPECT_EQ(scaleInto(*from, c.to, c.width, c.height, to->data, to->linesize), c.height);
        }
    }
}

// The pixel buffers the program scales and decodes into take what the scaler
// writes into them, at rasters of no round width.
TEST(LibraryBuffers, PixelBuffersTakeWhatTheScalerWrites) {
    for (std::uint32_t format : {fourCharacterCode("420v"), fourCharacterCode("422v"), fourCharacterCode("x420"),
                                 fourCharacterCode("x422"), fourCharacterCode("2vuy")}) {
        for (auto [width, height] : {std::pair{1000, 563}, std::pair{722, 405}, std::pair{33, 17}}) {
            SCOPED_TRACE(std::to_string(format) + " " + std::to_string(width) + "x" + std::to_string(height));
            const auto source = PixelBuffer::create(format, width / 2 + 1, height / 2 + 1);
            ASSERT_TRUE(source);
            auto scaler = PixelScaler::create(width, height);
            const auto scaled = scaler->scale(source);
            ASSERT_TRUE(scaled);
            EXPECT_EQ(scaled->width(), width);
        }
    }
}

// Sound frames: every channel a plane of its own, also past the frame's eight
// direct pointers, each filled by the resampler.
TEST(LibraryBuffers, SoundFramesTakeEveryChannelTheResamplerWrites) {
    constexpr int channels = 10;
    constexpr int samples = 1001;
    auto frame = ffmpeg::makeFrame();
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = samples;
    av_channel_layout_default(&frame->ch_layout, channels);
    ASSERT_EQ(ffmpeg::allocateFrameBuffers(frame.get()), 0);
    ASSERT_GE(frame->linesize[0], int(samples * sizeof(float)));

    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    SwrContext* resampler = nullptr;
    ASSERT_EQ(swr_alloc_set_opts2(&resampler, &layout, AV_SAMPLE_FMT_FLTP, 48000, &layout, AV_SAMPLE_FMT_FLT, 48000,
                                  0, nullptr),
              0);
    ASSERT_EQ(swr_init(resampler), 0);
    std::vector<float> interleaved(std::size_t(samples) * channels);
    for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = float(i % channels) / channels;
    const std::uint8_t* in[] = {reinterpret_cast<const std::uint8_t*>(interleaved.data())};
    EXPECT_EQ(swr_convert(resampler, frame->extended_data, samples, in, samples), samples);
    swr_free(&resampler);
    av_channel_layout_uninit(&layout);

    ffmpeg::FramePtr copy(av_frame_clone(frame.get()));
    ASSERT_TRUE(copy);
    for (int channel = 0; channel < channels; ++channel) {
        const auto* plane = reinterpret_cast<const float*>(copy->extended_data[channel]);
        EXPECT_FLOAT_EQ(plane[0], float(channel) / channels);
        EXPECT_FLOAT_EQ(plane[samples - 1], float(channel) / channels);
    }
}

// A packet's padding, which decoders read past its end, is zeroed.
TEST(LibraryBuffers, PacketsCarryZeroedPadding) {
    auto packet = ffmpeg::makePacket();
    packet->pts = 7;
    ASSERT_EQ(ffmpeg::allocatePacket(packet.get(), 10), 0);
    EXPECT_EQ(packet->size, 10);
    EXPECT_EQ(packet->pts, AV_NOPTS_VALUE);
    ASSERT_GE(packet->buf->size, std::size_t(10 + AV_INPUT_BUFFER_PADDING_SIZE));
    for (std::size_t i = 10; i < packet->buf->size; ++i) EXPECT_EQ(packet->data[i], 0) << i;
    EXPECT_LT(ffmpeg::allocatePacket(packet.get(), -1), 0);
}

}  // namespace
}  // namespace tarvello
