// DNx encoder, decoder and packet reader of the bridge.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/PixelBuffer.h"
#include "Platform/Media/RangedScaler.h"
#include "Tarvello/Bridges/FFmpeg/BridgeCommon.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

using namespace tarvello::bridge;

struct dnx_encoder {
    AVCodecContext* context = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    bool isDNxHR = false;
    bool pipelined = false;
    bool ended = false;
    int fieldOrder = 0;  // 0 whole frames, 1 top field first, 2 bottom field first
    AVPixelFormat format = AV_PIX_FMT_YUV422P;  // what the library codes; callers hand in 8-bit 4:2:2
    // Pipelined: pictures to fill, kept for reuse once the frame threads let
    // go of them; the one handed out to be filled, and the one sent last.
    std::vector<AVFrame*> pool;
    AVFrame* lent = nullptr;
    AVFrame* last = nullptr;
};

struct dnx_decoder {
    Input input;
    AVCodecContext* context = nullptr;
    tarvello::ffmpeg::RangedScaler scalers;
    SwsContext* scaler = nullptr;  // of scalers
    // The output raster (fixed at opening) and what the scaler was made for.
    int width = 0;
    int height = 0;
    int sourceWidth = 0;
    int sourceHeight = 0;
    AVPixelFormat sourceFormat = AV_PIX_FMT_NONE;
    AVPacket* packet = nullptr;
    AVFrame* picture = nullptr;
    int streamIndex = -1;
    int outputLayout = DNX_OUT_NV12;
    AVPixelFormat outputFormat = AV_PIX_FMT_NV12;
    bool inputEnded = false;
    bool sourceIsRGB = false;
    int matrix = AVCOL_SPC_UNSPECIFIED;
    // The library cannot write nv16: 4:2:2 planar chroma is scaled here and interleaved by hand.
    std::optional<tarvello::ffmpeg::LibraryPlanes> chroma422;
};

struct dnx_packet_reader {
    Input input;
    AVPacket* current = nullptr;
    AVPacket* pending = nullptr;
    bool hasPending = false;
    int streamIndex = -1;
    bool isDNxHR = false;
};

namespace {

void freeDNxEncoder(dnx_encoder* handle) {
    if (!handle) return;
    avcodec_free_context(&handle->context);
    for (AVFrame*& frame : handle->pool) av_frame_free(&frame);
    av_frame_free(&handle->picture);
    av_packet_free(&handle->packet);
    delete handle;
}

void setThreads(AVCodecContext* context) {
    context->thread_count = 0;
    context->thread_type = FF_THREAD_SLICE;
}

// As the command-line tool does: whole pictures on separate threads, which for
// an intra-only codec gives the same frames as one thread.
void setFrameThreads(AVCodecContext* context) {
    context->thread_count = 0;
    context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
}

bool dnxhd36Rate(int fpsNum, int fpsDen) {
    return (fpsNum == 24000 && fpsDen == 1001) || (fpsNum == 30000 && fpsDen == 1001) ||
           (fpsNum == 24 && fpsDen == 1) || (fpsNum == 25 && fpsDen == 1) || (fpsNum == 30 && fpsDen == 1);
}

// How the library's encoder is set up: a DNxHR profile, or a DNxHD bit rate
// with whole frames or fields.
struct EncoderChoice {
    const char* hrProfile = nullptr;
    int fieldOrder = 0;
    std::int64_t bitRate = 0;
    AVPixelFormat format = AV_PIX_FMT_YUV422P;
};

dnx_encoder* openWith(int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen, const EncoderChoice& choice,
                      bool pipelined) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DNXHD);
    if (!codec) {
        setError("dnx_open: DNxHD-Encoder fehlt im Build");
        return nullptr;
    }
    auto* handle = new (std::nothrow) dnx_encoder;
    if (!handle) {
        setError("dnx_open: kein Speicher");
        return nullptr;
    }
    handle->isDNxHR = choice.hrProfile != nullptr;
    handle->pipelined = pipelined;
    handle->context = avcodec_alloc_context3(codec);
    handle->picture = av_frame_alloc();
    handle->packet = av_packet_alloc();
    if (!handle->context || !handle->picture || !handle->packet) {
        setError("dnx_open: kein Speicher");
        freeDNxEncoder(handle);
        return nullptr;
    }
    AVCodecContext* c = handle->context;
    c->width = width;
    c->height = height;
    c->pix_fmt = choice.format;
    handle->format = choice.format;
    c->time_base = AVRational{fpsDen, fpsNum};
    c->framerate = AVRational{fpsNum, fpsDen};
    c->color_range = AVCOL_RANGE_MPEG;
    if (pipelined) setFrameThreads(c);
    else setThreads(c);
    if (choice.hrProfile) {
        if (int rc = av_opt_set(c->priv_data, "profile", choice.hrProfile, 0); rc < 0) {
            setLibraryError("dnx_open (Profil)", rc);
            freeDNxEncoder(handle);
            return nullptr;
        }
    } else {
        if (choice.fieldOrder != 0) {
            handle->fieldOrder = choice.fieldOrder;
            c->flags |= AV_CODEC_FLAG_INTERLACED_DCT;
            c->field_order = choice.fieldOrder == 1 ? AV_FIELD_TB : AV_FIELD_BT;
        }
        c->bit_rate = choice.bitRate;
    }
    if (int rc = avcodec_open2(c, codec, nullptr); rc < 0) {
        setLibraryError("dnx_open (Encoder-Start)", rc);
        freeDNxEncoder(handle);
        return nullptr;
    }
    handle->picture->format = choice.format;
    handle->picture->width = width;
    handle->picture->height = height;
    if (int rc = tarvello::ffmpeg::allocateFrameBuffers(handle->picture); rc < 0) {
        setLibraryError("dnx_open (Bildpuffer)", rc);
        freeDNxEncoder(handle);
        return nullptr;
    }
    return handle;
}

dnx_encoder* openEncoder(int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen, int32_t profile,
                         bool pipelined) {
    setUpLogging();
    clearError();
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || fpsNum <= 0 || fpsDen <= 0) {
        setError("dnx_open: ungueltige Raster-/Framerate-Parameter");
        return nullptr;
    }
    bool hr;
    switch (profile) {
    case 0: hr = !(width == 1920 && height == 1080 && dnxhd36Rate(fpsNum, fpsDen)); break;
    case 1:
        if (width != 1920 || height != 1080) {
            setError("dnx_open: DNxHD 36 verlangt 1920x1080");
            return nullptr;
        }
        hr = false;
        break;
    case 2: hr = true; break;
    case 3:
    case 4:
        // Interlaced DNxHD exists for 1080i at 25 and 29.97 frames (CID 1242).
        if (width != 1920 || height != 1080 || !((fpsNum == 25 && fpsDen == 1) || (fpsNum == 30000 && fpsDen == 1001))) {
            setError("dnx_open: DNxHD mit Halbbildern verlangt 1920x1080 bei 25 oder 29,97 Bildern");
            return nullptr;
        }
        hr = false;
        break;
    default: setError("dnx_open: unbekanntes Profil %d", profile); return nullptr;
    }
    EncoderChoice choice;
    if (hr) {
        choice.hrProfile = "dnxhr_lb";
    } else if (profile == 3 || profile == 4) {
        choice.fieldOrder = profile - 2;
        choice.bitRate = fpsNum == 25 ? 120000000 : 145000000;
    } else {
        choice.bitRate = 36000000;
    }
    return openWith(width, height, fpsNum, fpsDen, choice, pipelined);
}
// Widens one row of 8-bit samples to 10 bits, each sample `repeat` times.
void widenRow(uint8_t* to, const uint8_t* from, int samples, int repeat) {
    auto* out = reinterpret_cast<uint16_t*>(to);
    for (int i = 0; i < samples; ++i)
        for (int r = 0; r < repeat; ++r) *out++ = uint16_t(from[i]) << 2;
}

// One row of 8-bit video-range luma as 10-bit full-range grey, as RGB codes it.
void greyRow(uint8_t* to, const uint8_t* from, int samples) {
    auto* out = reinterpret_cast<uint16_t*>(to);
    for (int i = 0; i < samples; ++i)
        out[i] = uint16_t(std::clamp((int(from[i]) - 16) * 1023 / 219, 0, 1023));
}

// Copies 8-bit 4:2:2 planes into the picture in the format it codes: 10-bit
// 4:2:2, 4:4:4 with each chroma sample doubled, or RGB, whose planes (G, B, R)
// all take luma: the only RGB pictures made are black or grey.
void copyPlanes(AVFrame* picture, AVPixelFormat format, int width, int height, const uint8_t* y, int32_t yStride,
                const uint8_t* cb, int32_t cbStride, const uint8_t* cr, int32_t crStride) {
    for (int row = 0; row < height; ++row) {
        uint8_t* out[3];
        for (int plane = 0; plane < 3; ++plane)
            out[plane] = picture->data[plane] + std::ptrdiff_t(row) * picture->linesize[plane];
        switch (format) {
        case AV_PIX_FMT_YUV422P10:
        case AV_PIX_FMT_YUV444P10: {
            const int repeat = format == AV_PIX_FMT_YUV444P10 ? 2 : 1;
            widenRow(out[0], y, width, 1);
            widenRow(out[1], cb, width / 2, repeat);
            widenRow(out[2], cr, width / 2, repeat);
            break;
        }
        case AV_PIX_FMT_GBRP10:
            for (uint8_t* plane : out) greyRow(plane, y, width);
            break;
        default:
            std::memcpy(out[0], y, std::size_t(width));
            std::memcpy(out[1], cb, std::size_t(width / 2));
            std::memcpy(out[2], cr, std::size_t(width / 2));
        }
        y += yStride;
        cb += cbStride;
        cr += crStride;
    }
}

// Far more pictures than frame threads: past this, a picture still held is
// replaced by a fresh buffer rather than the pool growing.
constexpr std::size_t kPoolLimit = 64;

// A pooled picture no frame thread holds, other than the one sent last; null
// without memory.
AVFrame* lendPicture(dnx_encoder* handle) {
    for (AVFrame* frame : handle->pool)
        if (frame != handle->last && av_frame_is_writable(frame)) return frame;
    AVFrame* frame = nullptr;
    if (handle->pool.size() < kPoolLimit) {
        frame = av_frame_alloc();
        if (!frame) return nullptr;
        handle->pool.push_back(frame);
    } else {
        frame = handle->pool.front() != handle->last ? handle->pool.front() : handle->pool.back();
        av_frame_unref(frame);
    }
    frame->format = handle->format;
    frame->width = handle->context->width;
    frame->height = handle->context->height;
    if (tarvello::ffmpeg::allocateFrameBuffers(frame) < 0) return nullptr;
    return frame;
}

int sendFrame(dnx_encoder* handle, AVFrame* picture, int64_t pts) {
    picture->pts = pts;
    picture->interlaced_frame = handle->fieldOrder != 0;
    picture->top_field_first = handle->fieldOrder == 1;
    if (int rc = avcodec_send_frame(handle->context, picture); rc < 0) {
        setLibraryError("dnx_encode (send)", rc);
        // A picture before the previous frame was taken out is a call out of order.
        return rc == AVERROR(EAGAIN) ? DNX_ERR_ARGS : DNX_ERR_ENCODE;
    }
    if (handle->pipelined) handle->last = picture;
    return DNX_OK;
}

// Copies the planes into a writable picture and sends it.
int sendPicture(dnx_encoder* handle, AVFrame* picture, const uint8_t* y, int32_t yStride, const uint8_t* cb,
                int32_t cbStride, const uint8_t* cr, int32_t crStride, int64_t pts) {
    copyPlanes(picture, handle->format, handle->context->width, handle->context->height, y, yStride, cb, cbStride, cr,
               crStride);
    return sendFrame(handle, picture, pts);
}

bool takesPictures(const dnx_encoder* handle) { return handle && handle->pipelined && !handle->ended; }

}  // namespace

extern "C" {

dnx_encoder* dnx_open(int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen, int32_t profile) {
    return openEncoder(width, height, fpsNum, fpsDen, profile, false);
}

dnx_encoder* dnx_open_pipelined(int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen, int32_t profile) {
    return openEncoder(width, height, fpsNum, fpsDen, profile, true);
}

dnx_encoder* dnx_open_cid(int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen, uint32_t cid,
                          int32_t fieldOrder, int32_t frameBytes, int32_t rgb) {
    setUpLogging();
    clearError();
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || fpsNum <= 0 || fpsDen <= 0 || fieldOrder < 0 ||
        fieldOrder > 2) {
        setError("dnx_open_cid: ungueltige Raster-/Framerate-Parameter");
        return nullptr;
    }
    // The bits and sampling each ID codes; 4:4:4 in RGB where the source is.
    AVPixelFormat format = AV_PIX_FMT_YUV422P;
    switch (cid) {
    case 1235:
    case 1241:
    case 1250:
    case 1271: format = AV_PIX_FMT_YUV422P10; break;
    case 1256:
    case 1270: format = rgb ? AV_PIX_FMT_GBRP10 : AV_PIX_FMT_YUV444P10; break;
    default: break;
    }
    std::vector<EncoderChoice> choices;
    switch (cid) {
    case 1270: choices.push_back({"dnxhr_444", 0, 0, format}); break;
    case 1271: choices.push_back({"dnxhr_hqx", 0, 0, format}); break;
    case 1272: choices.push_back({"dnxhr_hq"}); break;
    case 1273: choices.push_back({"dnxhr_sq"}); break;
    case 1274: choices.push_back({"dnxhr_lb"}); break;
    default: {
        // The library picks a DNxHD flavour by raster, fields, bits and
        // nominal bit rate (its rates below); the rates nearest the source's
        // frame size come first.
        struct Raster {
            int width, height;
            bool fields;
            std::vector<std::int64_t> rates;
        };
        static const Raster rasters[] = {
            {1920, 1080, false,
             {36, 45, 75, 90, 115, 120, 145, 175, 185, 220, 240, 290, 350, 365, 390, 440, 730, 880}},
            {1920, 1080, true, {120, 145, 185, 220}},
            {1440, 1080, false, {63, 84, 100, 110}},
            {1440, 1080, true, {80, 90, 100, 110, 120, 145}},
            {1280, 720, false, {60, 75, 90, 110, 120, 145, 180, 220}},
            {960, 720, false, {42, 60, 75, 115}},
        };
        std::vector<std::int64_t> rates;
        for (const Raster& raster : rasters)
            if (raster.width == width && raster.height == height && raster.fields == (fieldOrder != 0))
                rates = raster.rates;
        const double estimate = frameBytes > 0 ? double(frameBytes) * 8.0 * fpsNum / fpsDen / 1e6 : 0;
        std::stable_sort(rates.begin(), rates.end(), [estimate](std::int64_t a, std::int64_t b) {
            return std::abs(double(a) - estimate) < std::abs(double(b) - estimate);
        });
        for (std::int64_t rate : rates) choices.push_back({nullptr, fieldOrder, rate * 1000000, format});
    }
    }
    const std::vector<uint8_t> y(std::size_t(width) * std::size_t(height), 16);
    const std::vector<uint8_t> chroma(std::size_t(width / 2) * std::size_t(height), 128);
    for (const EncoderChoice& choice : choices) {
        dnx_encoder* handle = openWith(width, height, fpsNum, fpsDen, choice, false);
        if (!handle) continue;
        const uint8_t* data = nullptr;
        int32_t size = 0;
        if (dnx_encode(handle, y.data(), width, chroma.data(), width / 2, chroma.data(), width / 2, 0, &data, &size) ==
                DNX_OK &&
            size >= 44 && AV_RB32(data + 40) == cid)
            return handle;
        freeDNxEncoder(handle);
    }
    setError("dnx_open_cid: keine Kodierung mit Kompressions-ID %u bei %dx%d", cid, width, height);
    return nullptr;
}

int dnx_encode(dnx_encoder* handle, const uint8_t* y, int32_t yStride, const uint8_t* cb, int32_t cbStride,
               const uint8_t* cr, int32_t crStride, int64_t pts, const uint8_t** data, int32_t* size) {
    clearError();
    if (!handle || !y || !cb || !cr || !data || !size || handle->pipelined) {
        setError("dnx_encode: ungueltige Argumente");
        return DNX_ERR_ARGS;
    }
    *data = nullptr;
    *size = 0;
    AVFrame* picture = handle->picture;
    if (int rc = av_frame_make_writable(picture); rc < 0) {
        setLibraryError("dnx_encode (Puffer)", rc);
        return DNX_ERR_MEMORY;
    }
    if (int rc = sendPicture(handle, picture, y, yStride, cb, cbStride, cr, crStride, pts); rc != DNX_OK) return rc;
    av_packet_unref(handle->packet);
    if (int rc = avcodec_receive_packet(handle->context, handle->packet); rc < 0) {
        setLibraryError("dnx_encode (receive)", rc);
        return DNX_ERR_ENCODE;
    }
    *data = handle->packet->data;
    *size = handle->packet->size;
    return DNX_OK;
}

int dnx_encode_send(dnx_encoder* handle, const uint8_t* y, int32_t yStride, const uint8_t* cb, int32_t cbStride,
                    const uint8_t* cr, int32_t crStride, int64_t pts) {
    clearError();
    const bool end = !y && !cb && !cr;
    if (!handle || !handle->pipelined || handle->ended || (!end && (!y || !cb || !cr))) {
        setError("dnx_encode_send: ungueltige Argumente");
        return DNX_ERR_ARGS;
    }
    if (end) {
        handle->ended = true;
        if (int rc = avcodec_send_frame(handle->context, nullptr); rc < 0) {
            setLibraryError("dnx_encode (flush)", rc);
            return DNX_ERR_ENCODE;
        }
        return DNX_OK;
    }
    handle->lent = nullptr;
    AVFrame* picture = lendPicture(handle);
    if (!picture) {
        setError("dnx_encode: kein Speicher fuer den Bildpuffer");
        return DNX_ERR_MEMORY;
    }
    return sendPicture(handle, picture, y, yStride, cb, cbStride, cr, crStride, pts);
}

int dnx_encode_planes(dnx_encoder* handle, uint8_t** y, int32_t* yStride, uint8_t** cb, int32_t* cbStride,
                      uint8_t** cr, int32_t* crStride) {
    clearError();
    if (!takesPictures(handle) || !y || !yStride || !cb || !cbStride || !cr || !crStride) {
        setError("dnx_encode_planes: ungueltige Argumente");
        return DNX_ERR_ARGS;
    }
    if (!handle->lent) handle->lent = lendPicture(handle);
    if (!handle->lent) {
        setError("dnx_encode_planes: kein Speicher fuer den Bildpuffer");
        return DNX_ERR_MEMORY;
    }
    AVFrame* picture = handle->lent;
    *y = picture->data[0];
    *cb = picture->data[1];
    *cr = picture->data[2];
    *yStride = picture->linesize[0];
    *cbStride = picture->linesize[1];
    *crStride = picture->linesize[2];
    return DNX_OK;
}

int dnx_encode_send_planes(dnx_encoder* handle, int64_t pts) {
    clearError();
    if (!takesPictures(handle) || !handle->lent) {
        setError("dnx_encode_send_planes: kein Bild ausgegeben");
        return DNX_ERR_ARGS;
    }
    AVFrame* picture = std::exchange(handle->lent, nullptr);
    return sendFrame(handle, picture, pts);
}

int dnx_encode_last_planes(dnx_encoder* handle, const uint8_t** y, int32_t* yStride, const uint8_t** cb,
                           int32_t* cbStride, const uint8_t** cr, int32_t* crStride) {
    clearError();
    if (!handle || !handle->last || !y || !yStride || !cb || !cbStride || !cr || !crStride) {
        setError("dnx_encode_last_planes: kein Bild gesendet");
        return DNX_ERR_ARGS;
    }
    const AVFrame* picture = handle->last;
    *y = picture->data[0];
    *cb = picture->data[1];
    *cr = picture->data[2];
    *yStride = picture->linesize[0];
    *cbStride = picture->linesize[1];
    *crStride = picture->linesize[2];
    return DNX_OK;
}

int dnx_encode_receive(dnx_encoder* handle, const uint8_t** data, int32_t* size, int64_t* pts) {
    clearError();
    if (!handle || !handle->pipelined || !data || !size) {
        setError("dnx_encode_receive: ungueltige Argumente");
        return DNX_ERR_ARGS;
    }
    *data = nullptr;
    *size = 0;
    av_packet_unref(handle->packet);
    int rc = avcodec_receive_packet(handle->context, handle->packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return DNX_OK;
    if (rc < 0 || handle->packet->size <= 0) {
        setLibraryError("dnx_encode (receive)", rc < 0 ? rc : AVERROR_BUG);
        return DNX_ERR_ENCODE;
    }
    *data = handle->packet->data;
    *size = handle->packet->size;
    if (pts) *pts = handle->packet->pts;
    return DNX_ITEM;
}

int dnx_is_dnxhr(const dnx_encoder* handle) { return handle && handle->isDNxHR ? 1 : 0; }

void dnx_close(dnx_encoder* handle) { freeDNxEncoder(handle); }

// ---- decoder ----

void dnx_decoder_close(dnx_decoder* handle) {
    if (!handle) return;
    avcodec_free_context(&handle->context);
    handle->input.close();
    av_packet_free(&handle->packet);
    av_frame_free(&handle->picture);
    delete handle;
}

dnx_decoder* dnx_decoder_open(const char* path, int prefer422) {
    return dnx_decoder_open_cancellable(path, prefer422, nullptr);
}

dnx_decoder* dnx_decoder_open_cancellable(const char* path, int prefer422, const dnx_interrupt* interrupt) {
    setUpLogging();
    clearError();
    auto* handle = new (std::nothrow) dnx_decoder;
    if (!handle) {
        setError("dnx_decoder_open: kein Speicher");
        return nullptr;
    }
    if (openInput(path, interrupt, handle->input) != DNX_OK) {
        dnx_decoder_close(handle);
        return nullptr;
    }
    handle->streamIndex = av_find_best_stream(handle->input.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (handle->streamIndex < 0) {
        setError("Keine Videospur vorhanden");
        dnx_decoder_close(handle);
        return nullptr;
    }
    AVStream* stream = handle->input.format->streams[handle->streamIndex];
    if (!isDNxCodec(stream)) {
        setError("Videospur ist kein DNxHD/DNxHR (VC-3)");
        dnx_decoder_close(handle);
        return nullptr;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DNXHD);
    if (!codec) {
        setError("dnx_decoder_open: DNxHD-Decoder fehlt");
        dnx_decoder_close(handle);
        return nullptr;
    }
    handle->context = avcodec_alloc_context3(codec);
    handle->packet = av_packet_alloc();
    handle->picture = av_frame_alloc();
    if (!handle->context || !handle->packet || !handle->picture) {
        setError("dnx_decoder_open: kein Speicher");
        dnx_decoder_close(handle);
        return nullptr;
    }
    if (int rc = avcodec_parameters_to_context(handle->context, stream->codecpar); rc < 0) {
        setLibraryError("dnx_decoder_open (Parameter)", rc);
        dnx_decoder_close(handle);
        return nullptr;
    }
    handle->context->pkt_timebase = stream->time_base;
    setFrameThreads(handle->context);
    if (int rc = avcodec_open2(handle->context, codec, nullptr); rc < 0) {
        setLibraryError("dnx_decoder_open (Decoder-Start)", rc);
        dnx_decoder_close(handle);
        return nullptr;
    }
    handle->width = handle->context->width;
    handle->height = handle->context->height;
    auto format = AVPixelFormat(stream->codecpar->format);
    if (format == AV_PIX_FMT_NONE) format = AV_PIX_FMT_YUV422P;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc) {
        handle->outputLayout = DNX_OUT_NV12;
    } else {
        handle->sourceIsRGB = (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
        int depth = desc->comp[0].depth;
        if (prefer422 && (handle->sourceIsRGB || desc->log2_chroma_h == 0))
            handle->outputLayout = depth > 8 ? DNX_OUT_P210LE : DNX_OUT_NV16;
        else
            handle->outputLayout = depth > 8 ? DNX_OUT_P010LE : DNX_OUT_NV12;
    }
    switch (handle->outputLayout) {
    case DNX_OUT_P010LE: handle->outputFormat = AV_PIX_FMT_P010LE; break;
    case DNX_OUT_NV16: handle->outputFormat = AV_PIX_FMT_YUV422P; break;
    case DNX_OUT_P210LE: handle->outputFormat = AV_PIX_FMT_P210LE; break;
    default: handle->outputFormat = AV_PIX_FMT_NV12; break;
    }
    handle->matrix = stream->codecpar->color_space;
    return handle;
}

dnx_decoder* dnx_decoder_open_simple(const char* path) { return dnx_decoder_open(path, 0); }

namespace {

int receivePicture(dnx_decoder* handle) {
    while (true) {
        int rc = avcodec_receive_frame(handle->context, handle->picture);
        if (rc >= 0) {
            tarvello::ffmpeg::keepStatedRange(handle->input.format->streams[handle->streamIndex], handle->picture);
            return DNX_ITEM;
        }
        if (rc == AVERROR_EOF) return DNX_OK;
        if (rc != AVERROR(EAGAIN)) {
            setLibraryError("DNx-Decoder (receive)", rc);
            return DNX_ERR_DECODE;
        }
        if (handle->inputEnded) return DNX_OK;  // drained
        while (true) {
            rc = readFrame(handle->input, handle->packet);
            if (rc == AVERROR_EOF) {
                handle->inputEnded = true;
                rc = avcodec_send_packet(handle->context, nullptr);
                if (rc < 0 && rc != AVERROR_EOF) {
                    setLibraryError("DNx-Decoder (flush)", rc);
                    return DNX_ERR_DECODE;
                }
                break;
            }
            if (rc < 0) return readFailure("DNx-Decoder (read)", rc);
            if (handle->packet->stream_index != handle->streamIndex) {
                av_packet_unref(handle->packet);
                continue;
            }
            rc = avcodec_send_packet(handle->context, handle->packet);
            av_packet_unref(handle->packet);
            if (rc < 0) {
                setLibraryError("DNx-Decoder (send)", rc);
                return DNX_ERR_DECODE;
            }
            break;
        }
    }
}

const int* coefficientsFor(int matrix) {
    switch (matrix) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return sws_getCoefficients(SWS_CS_ITU601);
    case AVCOL_SPC_BT2020_NCL: return sws_getCoefficients(SWS_CS_BT2020);
    default: return sws_getCoefficients(SWS_CS_ITU709);
    }
}

}  // namespace

namespace {
const AVStream* decoderStream(const dnx_decoder* handle) {
    return handle && handle->input.format ? handle->input.format->streams[handle->streamIndex] : nullptr;
}
}  // namespace

int dnx_decoder_width(const dnx_decoder* handle) { return handle ? handle->width : 0; }
int dnx_decoder_height(const dnx_decoder* handle) { return handle ? handle->height : 0; }
int dnx_decoder_fps_num(const dnx_decoder* handle) {
    return handle ? streamFrameRate(decoderStream(handle)).num : 0;
}
int dnx_decoder_fps_den(const dnx_decoder* handle) {
    return handle ? streamFrameRate(decoderStream(handle)).den : 0;
}
int dnx_decoder_timebase_num(const dnx_decoder* handle) { return handle ? decoderStream(handle)->time_base.num : 0; }
int dnx_decoder_timebase_den(const dnx_decoder* handle) { return handle ? decoderStream(handle)->time_base.den : 0; }
int64_t dnx_decoder_duration(const dnx_decoder* handle) {
    if (!handle) return -1;
    int64_t duration = decoderStream(handle)->duration;
    return duration == AV_NOPTS_VALUE || duration <= 0 ? -1 : duration;
}
int dnx_decoder_output_format(const dnx_decoder* handle) { return handle ? handle->outputLayout : 0; }

int dnx_decoder_full_range(const dnx_decoder* handle) {
    return handle && handle->input.format->streams[handle->streamIndex]->codecpar->color_range == AVCOL_RANGE_JPEG;
}

// ---- packet reader ----

void dnx_packets_close(dnx_packet_reader* handle) {
    if (!handle) return;
    av_packet_free(&handle->current);
    av_packet_free(&handle->pending);
    handle->input.close();
    delete handle;
}

dnx_packet_reader* dnx_packets_open(const char* path) { return dnx_packets_open_cancellable(path, nullptr); }

dnx_packet_reader* dnx_packets_open_cancellable(const char* path, const dnx_interrupt* interrupt) {
    setUpLogging();
    clearError();
    auto* handle = new (std::nothrow) dnx_packet_reader;
    if (!handle) {
        setError("dnx_packets_open: kein Speicher");
        return nullptr;
    }
    if (openInput(path, interrupt, handle->input) != DNX_OK) {
        dnx_packets_close(handle);
        return nullptr;
    }
    handle->streamIndex = av_find_best_stream(handle->input.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (handle->streamIndex < 0) {
        setError("Keine Videospur vorhanden");
        dnx_packets_close(handle);
        return nullptr;
    }
    AVStream* stream = handle->input.format->streams[handle->streamIndex];
    if (!isDNxCodec(stream)) {
        setError("Videospur ist kein DNxHD/DNxHR (VC-3)");
        dnx_packets_close(handle);
        return nullptr;
    }
    handle->current = av_packet_alloc();
    handle->pending = av_packet_alloc();
    if (!handle->current || !handle->pending) {
        setError("dnx_packets_open: kein Speicher");
        dnx_packets_close(handle);
        return nullptr;
    }
    uint32_t tag = stream->codecpar->codec_tag;
    if (tag == MKTAG('A', 'V', 'd', 'h')) {
        handle->isDNxHR = true;
    } else if (tag == MKTAG('A', 'V', 'd', 'n')) {
        handle->isDNxHR = false;
    } else {
        // No tag (MXF): the first frame's compression ID decides; DNxHR IDs start at 1270.
        int rc;
        while ((rc = readFrame(handle->input, handle->pending)) >= 0) {
            if (handle->pending->stream_index == handle->streamIndex) {
                handle->hasPending = true;
                handle->isDNxHR = handle->pending->size >= 44 && AV_RB32(handle->pending->data + 40) > 1269;
                break;
            }
            av_packet_unref(handle->pending);
        }
        // A failed first read is left for dnx_packets_next to report; a stop ends here.
        if (rc == AVERROR_EXIT) {
            readFailure("dnx_packets_open", rc);
            dnx_packets_close(handle);
            return nullptr;
        }
    }
    return handle;
}

int dnx_packets_next(dnx_packet_reader* handle, const uint8_t** data, int32_t* size, int64_t* pts, int64_t* duration) {
    clearError();
    if (!handle || !data || !size) {
        setError("dnx_packets_next: ungueltige Argumente");
        return DNX_ERR_ARGS;
    }
    av_packet_unref(handle->current);
    if (handle->hasPending) {
        av_packet_move_ref(handle->current, handle->pending);
        handle->hasPending = false;
    } else {
        while (true) {
            int rc = readFrame(handle->input, handle->current);
            if (rc == AVERROR_EOF) return DNX_OK;
            if (rc < 0) return readFailure("dnx_packets_next", rc);
            if (handle->current->stream_index == handle->streamIndex) break;
            av_packet_unref(handle->current);
        }
    }
    *data = handle->current->data;
    *size = handle->current->size;
    if (pts) *pts = handle->current->pts != AV_NOPTS_VALUE ? handle->current->pts : handle->current->dts;
    if (duration) *duration = handle->current->duration;
    return DNX_ITEM;
}

namespace {
const AVStream* packetStream(const dnx_packet_reader* handle) {
    return handle->input.format->streams[handle->streamIndex];
}
}  // namespace

int dnx_packets_width(const dnx_packet_reader* handle) { return handle ? packetStream(handle)->codecpar->width : 0; }
int dnx_packets_height(const dnx_packet_reader* handle) { return handle ? packetStream(handle)->codecpar->height : 0; }
int dnx_packets_fps_num(const dnx_packet_reader* handle) {
    return handle ? streamFrameRate(packetStream(handle)).num : 0;
}
int dnx_packets_fps_den(const dnx_packet_reader* handle) {
    return handle ? streamFrameRate(packetStream(handle)).den : 0;
}
int dnx_packets_timebase_num(const dnx_packet_reader* handle) {
    return handle ? packetStream(handle)->time_base.num : 0;
}
int dnx_packets_timebase_den(const dnx_packet_reader* handle) {
    return handle ? packetStream(handle)->time_base.den : 0;
}
int64_t dnx_packets_duration(const dnx_packet_reader* handle) {
    if (!handle) return -1;
    int64_t duration = packetStream(handle)->duration;
    return duration == AV_NOPTS_VALUE || duration <= 0 ? -1 : duration;
}
int dnx_packets_is_dnxhr(const dnx_packet_reader* handle) { return handle && handle->isDNxHR ? 1 : 0; }

const char* dnx_library_version(void) {
    // Built once from the library actually loaded, not the headers compiled against.
    static const std::string text = [] {
        unsigned v = avcodec_version();
        return "FFmpeg/libavcodec " + std::to_string(AV_VERSION_MAJOR(v)) + "." + std::to_string(AV_VERSION_MINOR(v)) +
               "." + std::to_string(AV_VERSION_MICRO(v));
    }();
    return text.c_str();
}

}  // extern "C"

namespace {
// The pixel buffer formats of each output layout, limited and full range.
bool layoutTakes(int layout, std::uint32_t pixelFormat) {
    using tarvello::fourCharacterCode;
    switch (layout) {
    case DNX_OUT_P010LE: return pixelFormat == fourCharacterCode("x420") || pixelFormat == fourCharacterCode("xf20");
    case DNX_OUT_NV16: return pixelFormat == fourCharacterCode("422v") || pixelFormat == fourCharacterCode("422f");
    case DNX_OUT_P210LE: return pixelFormat == fourCharacterCode("x422") || pixelFormat == fourCharacterCode("xf22");
    default: return pixelFormat == fourCharacterCode("420v") || pixelFormat == fourCharacterCode("420f");
    }
}
}  // namespace

int dnx_decoder_next_frame(dnx_decoder* handle, tarvello::PixelBuffer& target, int64_t* pts, int64_t* duration) {
    clearError();
    if (!handle || target.width() != handle->width || target.height() != handle->height ||
        !layoutTakes(handle->outputLayout, target.pixelFormat())) {
        setError("dnx_decoder_next_frame: ungueltige Argumente");
        return DNX_ERR_ARGS;
    }
    const tarvello::ffmpeg::LibraryDestination planes = target.libraryPlanes();
    // Pictures decoded ahead on other threads do not outlast a stop.
    if (handle->input.cancelled()) return readFailure("DNx-Decoder (read)", AVERROR_EXIT);
    int rc = receivePicture(handle);
    if (rc != DNX_ITEM) return rc;
    AVFrame* picture = handle->picture;
    const int width = handle->width;
    const int height = handle->height;
    const auto pictureFormat = AVPixelFormat(picture->format);
    if (handle->scaler &&
        (picture->width != handle->sourceWidth || picture->height != handle->sourceHeight)) {
        // Scaling a new raster into the old one would hide a damaged or spliced stream.
        setError("DNx-Decoder: Rasterwechsel im Strom (%dx%d -> %dx%d)", handle->sourceWidth, handle->sourceHeight,
                 picture->width, picture->height);
        av_frame_unref(picture);
        return DNX_ERR_DECODE;
    }
    if (handle->scaler && pictureFormat != handle->sourceFormat) handle->scaler = nullptr;
    if (!handle->scaler) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pictureFormat);
        const bool rgb = desc && (desc->flags & AV_PIX_FMT_FLAG_RGB);
        // The pictures given on are of limited range, as the DNx encoder codes them.
        handle->scaler = handle->scalers.get(picture->width, picture->height, pictureFormat,
                                             !rgb && picture->color_range == AVCOL_RANGE_JPEG, width, height,
                                             handle->outputFormat, false, SWS_BILINEAR);
        if (handle->scaler && handle->outputLayout == DNX_OUT_NV16 && !handle->chroma422) {
            const int stride = (width / 2 + 63) & ~63;
            handle->chroma422 = tarvello::ffmpeg::LibraryPlanes::make({{stride, height}, {stride, height}});
        }
        if (!handle->scaler || (handle->outputLayout == DNX_OUT_NV16 && !handle->chroma422)) {
            av_frame_unref(picture);
            setError("DNx-Decoder: Konvertierung fehlgeschlagen");
            return DNX_ERR_DECODE;
        }
        handle->sourceWidth = picture->width;
        handle->sourceHeight = picture->height;
        handle->sourceFormat = pictureFormat;
        if (rgb)
            sws_setColorspaceDetails(handle->scaler, sws_getCoefficients(SWS_CS_ITU601), 1,
                                     coefficientsFor(handle->matrix), 0, 0, 1 << 16, 1 << 16);
    }
    int rows;
    if (handle->outputLayout == DNX_OUT_NV16) {
        const auto& chroma = *handle->chroma422;
        rows = tarvello::ffmpeg::scaleInto(handle->scaler, *picture, {planes[0], chroma.plane(0), chroma.plane(1), {}});
        for (int row = 0; rows > 0 && row < height; ++row) {
            uint8_t* out = planes[1].data() + std::ptrdiff_t(row) * planes[1].stride();
            const uint8_t* u = chroma.data(0) + std::ptrdiff_t(row) * chroma.bytesPerRow(0);
            const uint8_t* v = chroma.data(1) + std::ptrdiff_t(row) * chroma.bytesPerRow(1);
            for (int x = 0; x < width / 2; ++x) {
                out[2 * x] = u[x];
                out[2 * x + 1] = v[x];
            }
        }
    } else {
        rows = tarvello::ffmpeg::scaleInto(handle->scaler, *picture, {planes[0], planes[1], {}, {}});
    }
    if (rows < 1) {
        av_frame_unref(picture);
        setError("DNx-Decoder: sws_scale fehlgeschlagen");
        return DNX_ERR_DECODE;
    }
    if (pts) *pts = picture->pts != AV_NOPTS_VALUE ? picture->pts : picture->best_effort_timestamp;
    if (duration) *duration = picture->pkt_duration;
    av_frame_unref(picture);
    return DNX_ITEM;
}

