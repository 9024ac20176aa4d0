/*
 * Encodes blocks of interleaved PCM into a Vorbis or Opus file in Ogg, or into a FLAC file,
 * through the FFmpeg libraries behind a C interface. snd_enc_open settles rate, depth and bitrate,
 * creates the file and returns a handle that owns all library objects. snd_enc_write converts each
 * block to the codec's sample format, by way of the resampler if the rate changes, and collects it
 * in one reused frame that goes to the codec whenever it is full. snd_enc_finish sends what is
 * left and completes the file; snd_enc_close only releases, so the order is open, write, finish,
 * close. Errors are kept per thread as text, kind and library code.
 */
#include "Tarvello/Bridges/FFmpeg/SoundEncoderBridge.h"

#include "Platform/Media/LibraryBuffers.h"
#include "Tarvello/Bridges/FFmpeg/BridgeCommon.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

// Separate from the dnx families' text.
thread_local tarvello::bridge::ErrorBuffer encoderLastError;
// Kind and library code belong to the text in encoderLastError, and the three are set together.
// snd_enc_open resets them; the other calls leave an older failure standing when they succeed, so
// they mean something only after a call has failed.
thread_local int32_t lastFailure = SND_ENC_FAILURE_NONE;
thread_local int32_t lastLibraryCode = 0;

// The bridge's own refusals; a caller names another kind right after.
void setEncoderError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void setEncoderError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    tarvello::bridge::formatErrorInto(encoderLastError, format, args);
    va_end(args);
    lastFailure = SND_ENC_FAILURE_REFUSED;
    // Clears the code of an earlier library failure, which would otherwise be reported along with
    // this text.
    lastLibraryCode = 0;
}

// Hands `code` back unchanged, so that a caller can record the failure and return it in one
// statement. The kind is the codec's unless the caller names another, as for file errors.
int libraryError(const char* step, int code, int32_t kind = SND_ENC_FAILURE_CODEC) {
    tarvello::bridge::formatLibraryErrorInto(encoderLastError, step, code);
    lastFailure = kind;
    lastLibraryCode = code;
    return code;
}

// Down to the encoders' own floors: libvorbis takes no more than 40 kbit/s for
// 8 kHz mono and 48 kbit/s for 11.025 kHz mono.
constexpr int bitrateLadder[] = {320000, 288000, 256000, 224000, 192000, 160000, 144000, 128000, 112000,
                                 96000,  80000,  72000,  64000,  56000,  48000,  40000,  32000,  24000,
                                 16000,  12000,  8000};
// Equals the last rung of the ladder: snd_enc_open gives up once this rate has been refused too.
constexpr int lowestBitrate = 8000;

}  // namespace

// One encoding in progress. It is built step by step in snd_enc_open, so freeEncoder has to cope
// with members that are still null. `stream` belongs to `output` and is not freed on its own.
struct snd_encoder {
    AVFormatContext* output = nullptr;
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // Null if input and output rate are equal; snd_enc_write and snd_enc_finish choose their path
    // by this.
    SwrContext* resampler = nullptr;
    int format = 0;
    int inputFormat = 0;
    int channels = 0;
    int inputRate = 0;
    int outputRate = 0;
    int bytesPerInputSample = 0;
    // Samples per channel that `frame` has room for.
    int frameSize = 0;
    // Samples per channel already waiting in `frame`. Sending a frame sets it back to 0, so a
    // block may end anywhere within a frame and the next one continues there.
    int filled = 0;
    bool finished = false;
    // Counted at the input rate, whereas framesOut counts at the output rate; after resampling the
    // two differ even when nothing is missing.
    int64_t framesIn = 0;
    int64_t framesOut = 0;
    // Timestamp of the next frame in units of 1/outputRate.
    int64_t nextPts = 0;
    int flags = 0;
    int flacDepth = 0;
    // In bit/s as the opened codec states it; stays 0 for FLAC.
    int bitrate = 0;
    char notes[256] = {};
};

namespace {

// Releases a handle in any state of construction, including null. The file is closed first because
// avformat_free_context does not close `pb`, and would take the pointer to it along. No trailer is
// written here.
void freeEncoder(snd_encoder* handle) {
    if (!handle) return;
    if (handle->output) {
        if (handle->output->pb) avio_closep(&handle->output->pb);
        avformat_free_context(handle->output);
    }
    swr_free(&handle->resampler);
    av_packet_free(&handle->packet);
    av_frame_free(&handle->frame);
    avcodec_free_context(&handle->codec);
    delete handle;
}

// The one place that ties a format to its sample layout: planar float for Vorbis, interleaved
// float for Opus, interleaved integers for FLAC. 24-bit FLAC travels in 32-bit samples, as there
// is no 24-bit sample format; the depth is ignored for the other two.
AVSampleFormat codecSampleFormat(int format, int flacDepth) {
    switch (format) {
    case SND_ENC_VORBIS: return AV_SAMPLE_FMT_FLTP;
    case SND_ENC_OPUS: return AV_SAMPLE_FMT_FLT;
    default: return flacDepth == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
    }
}

// Sample `index` of a pushed block (little-endian, as the host stores it).
template <class T>
T sample(const uint8_t* block, std::size_t index) {
    // Copied rather than read through a cast pointer, since the caller's block need not be aligned
    // for T.
    T value;
    std::memcpy(&value, block + index * sizeof(T), sizeof(T));
    return value;
}

// Input sample `index` of a block as a float value (no clamping). NaN and
// infinity become silence: as a full-scale sample they would be a click, and
// inside a codec or the resampler they would spoil everything after them.
template <int InputFormat>
float inputAsFloat(const uint8_t* block, std::size_t index) {
    // Full scale is 2^15, so -32768 becomes exactly -1.0 and 32767 becomes about 0.99997.
    if constexpr (InputFormat == SND_ENC_IN_S16) return float(sample<int16_t>(block, index)) * (1.0f / 32768.0f);
    // The 24-bit value sits in the low bits with its sign extended, so full scale is 2^23 and not
    // 2^31.
    if constexpr (InputFormat == SND_ENC_IN_S24_IN_32)
        return float(double(sample<int32_t>(block, index)) * (1.0 / 8388608.0));
    if constexpr (InputFormat == SND_ENC_IN_S32)
        return float(double(sample<int32_t>(block, index)) * (1.0 / 2147483648.0));
    if constexpr (InputFormat == SND_ENC_IN_F32) {
        const float value = sample<float>(block, index);
        return std::isfinite(value) ? value : 0.0f;
    }
}

// round(clamp(x, -1, 1) × 2^(bits-1)) into the code range, halves away from
// zero. x × 2^(bits-1) holds at most 24 significant bits, so adding ±0.5 is
// exact in double and the truncating conversion rounds as std::round does.
template <int Bits>
int32_t quantized(float x) {
    constexpr double scale = double(int64_t{1} << (Bits - 1));
    const double r = std::clamp(double(x), -1.0, 1.0) * scale;
    const auto code = int64_t(r + (r < 0 ? -0.5 : 0.5));
    // The positive end has one code less than the negative. For 16 bits, 1.0 gives 32768 and is
    // brought down to 32767, while -1.0 gives -32768 and stays; 0.5 gives 16384.
    return int32_t(std::clamp<int64_t>(code, -int64_t(scale), int64_t(scale) - 1));
}

// 16-bit input passes unchanged; everything else goes through float and is rounded, not cut off.
// The 24-bit code 8388607 scales to just under 32768, rounds up to it and is limited to 32767. No
// dither is added.
template <int InputFormat>
int16_t toS16(const uint8_t* block, std::size_t index) {
    if constexpr (InputFormat == SND_ENC_IN_S16) return sample<int16_t>(block, index);
    else return int16_t(quantized<16>(inputAsFloat<InputFormat>(block, index)));
}

// A 24-bit code in the upper bits of 32, as the codec takes 24 bits.
template <int InputFormat>
int32_t toS32For24(const uint8_t* block, std::size_t index) {
    // The shifts are done unsigned because shifting a negative signed value left was undefined
    // before C++20. A 16-bit 1 becomes 65536, which is 256 as a 24-bit code, so the level is kept.
    if constexpr (InputFormat == SND_ENC_IN_S16) return int32_t(uint32_t(int32_t(sample<int16_t>(block, index))) << 16);
    // The top byte is shifted out, so the input has to lie within the 24-bit range; a larger value
    // would wrap instead of being limited.
    if constexpr (InputFormat == SND_ENC_IN_S24_IN_32) return int32_t(uint32_t(sample<int32_t>(block, index)) << 8);
    // All 32 bits are passed on, and the codec, told of 24 bits in configure, uses the upper ones.
    // snd_enc_open marks this case as a change of depth.
    if constexpr (InputFormat == SND_ENC_IN_S32) return sample<int32_t>(block, index);
    if constexpr (InputFormat == SND_ENC_IN_F32)
        return int32_t(uint32_t(quantized<24>(inputAsFloat<InputFormat>(block, index))) << 8);
}

// `count` interleaved input samples from `block` into the codec frame's
// sample format, starting at interleaved position `at` (planar: frame `at`).
template <int InputFormat>
void convertBlock(AVSampleFormat codecFormat, const uint8_t* block, std::size_t frames, int channels,
                  uint8_t* const* planes, std::size_t at) {
    // `frames` counts per channel, `count` across all channels: 100 stereo frames are 200 samples.
    const std::size_t count = frames * std::size_t(channels);
    switch (codecFormat) {
    case AV_SAMPLE_FMT_S16: {
        int16_t* out = reinterpret_cast<int16_t*>(planes[0]) + at * std::size_t(channels);
        // Same format on both sides, so the block is copied bit for bit.
        if constexpr (InputFormat == SND_ENC_IN_S16) std::memcpy(out, block, count * sizeof(int16_t));
        else
            for (std::size_t i = 0; i < count; ++i) out[i] = toS16<InputFormat>(block, i);
        break;
    }
    case AV_SAMPLE_FMT_S32: {
        int32_t* out = reinterpret_cast<int32_t*>(planes[0]) + at * std::size_t(channels);
        for (std::size_t i = 0; i < count; ++i) out[i] = toS32For24<InputFormat>(block, i);
        break;
    }
    case AV_SAMPLE_FMT_FLT: {
        float* out = reinterpret_cast<float*>(planes[0]) + at * std::size_t(channels);
        for (std::size_t i = 0; i < count; ++i) out[i] = inputAsFloat<InputFormat>(block, i);
        break;
    }
    default:  // planar float
        // Separates the channels: in stereo, frame 3 of channel 1 is read from interleaved sample
        // 7. Here `at` is not multiplied by the channels, as each plane holds just one.
        for (int c = 0; c < channels; ++c) {
            float* out = reinterpret_cast<float*>(planes[c]) + at;
            for (std::size_t i = 0; i < frames; ++i)
                out[i] = inputAsFloat<InputFormat>(block, i * std::size_t(channels) + std::size_t(c));
        }
        break;
    }
}

// Turns the run-time input format into a template argument once per block, so the sample loops
// carry no test of it. The default stands for float; snd_enc_open has already refused formats
// outside the known range.
void convertBlock(int inputFormat, AVSampleFormat codecFormat, const uint8_t* block, std::size_t frames,
                  int channels, uint8_t* const* planes, std::size_t at) {
    switch (inputFormat) {
    case SND_ENC_IN_S16: convertBlock<SND_ENC_IN_S16>(codecFormat, block, frames, channels, planes, at); break;
    case SND_ENC_IN_S24_IN_32:
        convertBlock<SND_ENC_IN_S24_IN_32>(codecFormat, block, frames, channels, planes, at);
        break;
    case SND_ENC_IN_S32: convertBlock<SND_ENC_IN_S32>(codecFormat, block, frames, channels, planes, at); break;
    default: convertBlock<SND_ENC_IN_F32>(codecFormat, block, frames, channels, planes, at); break;
    }
}

// Converts `frames` input frames into the codec frame at position `at`.
void convertInto(snd_encoder* h, const uint8_t* block, int frames, int at) {
    // The caller sees to it that the frame is writable and that `at` + `frames` does not exceed
    // frameSize; neither is checked here.
    convertBlock(h->inputFormat, h->codec->sample_fmt, block, std::size_t(frames), h->channels, h->frame->data,
                 std::size_t(at));
}

// Fetches every packet the codec has ready and writes it to the file. One frame may yield no
// packet or several, so this loops until the codec has no more.
int writePackets(snd_encoder* h) {
    while (true) {
        int rc = avcodec_receive_packet(h->codec, h->packet);
        // Both are normal ends: EAGAIN means the codec wants more input, EOF that it has been
        // emptied after the null frame from snd_enc_finish.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        if (rc < 0) return libraryError("snd_enc: receive_packet", rc);
        // The codec counts in 1/outputRate, but avformat_write_header may have given the stream
        // another time base than the one proposed in snd_enc_open.
        av_packet_rescale_ts(h->packet, h->codec->time_base, h->stream->time_base);
        h->packet->stream_index = 0;
        rc = av_interleaved_write_frame(h->output, h->packet);
        // The interleaved write has already taken over the packet's data, so this only leaves the
        // packet blank for the next round.
        av_packet_unref(h->packet);
        if (rc < 0) return libraryError("snd_enc: write_frame", rc, SND_ENC_FAILURE_FILE);
    }
}

// Passes the collected samples to the codec and writes what comes out. The frame counts as used up
// even on failure: `filled`, framesOut and the timestamp have moved on by then.
int sendFrame(snd_encoder* h) {
    // Less than frameSize only for the remainder that snd_enc_finish sends; the other callers wait
    // for a full frame.
    h->frame->nb_samples = h->filled;
    h->frame->pts = h->nextPts;
    h->framesOut += h->filled;
    h->nextPts += h->filled;
    int rc = avcodec_send_frame(h->codec, h->frame);
    // Back to the full size before the next av_frame_make_writable: if the codec still holds the
    // buffer, that call allocates a new one by nb_samples, and after a short frame it would be too
    // small for a full one.
    h->frame->nb_samples = h->frameSize;
    h->filled = 0;
    if (rc < 0) return libraryError("snd_enc: send_frame", rc);
    return writePackets(h);
}

// Output pointers of the codec frame, advanced past the frames already in it.
void framePointers(snd_encoder* h, uint8_t** out) {
    // With 100 frames present, planar float moves each channel's pointer by 400 bytes; interleaved
    // stereo float moves the single pointer by 800.
    AVFrame* f = h->frame;
    int bytes = av_get_bytes_per_sample(h->codec->sample_fmt);
    if (av_sample_fmt_is_planar(h->codec->sample_fmt)) {
        for (int c = 0; c < h->channels; ++c) out[c] = f->data[c] + std::size_t(h->filled) * bytes;
    } else {
        out[0] = f->data[0] + std::size_t(h->filled) * bytes * h->channels;
    }
}

// Lets the resampler write straight into the codec frame, sending it each time it fills up, and
// returns once a frame stays partly filled. That part waits in `frame` for the next call.
// snd_enc_finish passes a null input to get the samples the resampler still holds.
int drainResampler(snd_encoder* h, const uint8_t* input, int frames, const char* writableStep) {
    const uint8_t* in[1] = {input};
    int inCount = frames;
    while (true) {
        // The codec may keep a reference to a frame it was sent. This call may therefore swap the
        // buffers, so the output pointers have to be worked out after it, in every round.
        if (int rc = av_frame_make_writable(h->frame); rc < 0) return libraryError(writableStep, rc);
        uint8_t* out[8] = {};
        framePointers(h, out);
        int got = swr_convert(h->resampler, out, h->frameSize - h->filled, input ? in : nullptr, inCount);
        if (got < 0) return libraryError("snd_enc_write: Resampler", got);
        input = nullptr;
        inCount = 0;
        h->filled += got;
        if (h->filled < h->frameSize) return 0;
        if (int rc = sendFrame(h); rc < 0) return rc;
    }
}

// Builds a codec context that is set up but not yet opened. snd_enc_open calls it again for each
// lower bitrate, so everything that depends on the request is set here. Null means out of memory;
// the caller owns the result.
AVCodecContext* configure(snd_encoder* h, const AVCodec* codec, int64_t bitrate, const snd_enc_params* p) {
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    c->sample_rate = h->outputRate;
    c->sample_fmt = codecSampleFormat(h->format, h->flacDepth);
    av_channel_layout_default(&c->ch_layout, h->channels);
    c->time_base = AVRational{1, h->outputRate};
    c->flags |= AV_CODEC_FLAG_BITEXACT;
    if (h->format == SND_ENC_FLAC) {
        // The 32-bit sample format alone does not say how many bits count.
        if (h->flacDepth == 24) c->bits_per_raw_sample = 24;
        // A negative value asks for the default, 5 here and 10 for Opus below; 0 is a valid level
        // and is passed on.
        c->compression_level = p->flac_level < 0 ? 5 : p->flac_level;
    } else {
        // Without a requested rate the library's own default stays in place.
        if (bitrate > 0) c->bit_rate = bitrate;
        if (h->format == SND_ENC_OPUS) {
            c->compression_level = p->opus_complexity < 0 ? 10 : p->opus_complexity;
            av_opt_set(c->priv_data, "application", "audio", 0);
            av_opt_set(c->priv_data, "vbr", "on", 0);
            // In milliseconds: at 48 kHz a frame then holds 960 samples per channel.
            av_opt_set(c->priv_data, "frame_duration", "20", 0);
        }
    }
    // Some containers keep the codec's headers apart from the packets. The flag has to be set
    // before the codec is opened, which is when those headers are made.
    if (h->output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return c;
}

}  // namespace

extern "C" {

// The rate the file will have, also used by snd_enc_open, so a caller can ask beforehand. Vorbis
// is limited to 48 kHz and stays in the 44.1 kHz family where it can: 88200 becomes 44100, 96000
// becomes 48000. Opus takes the next higher rate of its five, so 44100 becomes 48000 and 11025
// becomes 12000; above that it is 48000. FLAC keeps its rate. A rate of 0 or less gives 0.
int32_t snd_enc_effective_rate(int32_t format, int32_t rate) {
    if (rate <= 0) return 0;
    switch (format) {
    case SND_ENC_VORBIS:
        if (rate <= 48000) return rate;
        return rate % 11025 == 0 ? 44100 : 48000;
    case SND_ENC_OPUS:
        for (int allowed : {8000, 12000, 16000, 24000, 48000})
            if (rate <= allowed) return allowed;
        return 48000;
    default: return rate;
    }
}

// The text belongs to the calling thread and is overwritten by its next failure or cleared by its
// next snd_enc_open, so copy it if it is to be kept.
const char* snd_enc_last_error(void) { return encoderLastError; }

// `library_code` may be null. It receives 0 if the bridge itself refused and no library call
// failed.
int32_t snd_enc_last_failure(int32_t* library_code) {
    if (library_code) *library_code = lastLibraryCode;
    return lastFailure;
}

// Returns a handle ready for snd_enc_write, or null with the error set and everything built so far
// released. The codec is opened before the file, the header needs both, and the frame needs the
// codec's final frame size.
snd_encoder* snd_enc_open(const char* path, const snd_enc_params* p) {
    encoderLastError[0] = '\0';
    lastFailure = SND_ENC_FAILURE_NONE;
    lastLibraryCode = 0;
    if (!path || !p) {
        setEncoderError("snd_enc_open: ungueltige Argumente");
        return nullptr;
    }
    if (p->channels != 1 && p->channels != 2) {
        setEncoderError("snd_enc_open: nur Mono oder Stereo (angefordert: %d)", p->channels);
        lastFailure = SND_ENC_FAILURE_CHANNELS;
        return nullptr;
    }
    if (p->sample_rate < 8000 || p->sample_rate > 384000) {
        setEncoderError("snd_enc_open: unplausible Abtastrate %d Hz", p->sample_rate);
        lastFailure = SND_ENC_FAILURE_SAMPLE_RATE;
        return nullptr;
    }
    if (p->format < SND_ENC_VORBIS || p->format > SND_ENC_FLAC) {
        setEncoderError("snd_enc_open: unbekanntes Format %d", p->format);
        return nullptr;
    }
    // Only 16 and 24 are taken as asked. Any other value, such as 0 or 32, follows the input: 16
    // bits for 16-bit samples, otherwise 24.
    int flacDepth = p->bits_per_sample == 16 || p->bits_per_sample == 24 ? p->bits_per_sample
                    : p->input_format == SND_ENC_IN_S16                  ? 16
                                                                         : 24;
    auto* h = new (std::nothrow) snd_encoder;
    if (!h) {
        setEncoderError("snd_enc_open: kein Speicher");
        return nullptr;
    }
    if (p->input_format < SND_ENC_IN_S16 || p->input_format > SND_ENC_IN_F32) {
        setEncoderError("snd_enc_open: unbekanntes Eingangsformat %d", p->input_format);
        freeEncoder(h);
        return nullptr;
    }
    h->format = p->format;
    h->inputFormat = p->input_format;
    h->channels = p->channels;
    h->inputRate = p->sample_rate;
    h->flacDepth = flacDepth;
    h->bytesPerInputSample = p->input_format == SND_ENC_IN_S16 ? 2 : 4;
    h->outputRate = snd_enc_effective_rate(p->format, p->sample_rate);
    if (h->outputRate != h->inputRate) h->flags |= SND_ENC_FLAG_RATE_CHANGED;

    const char* codecName = p->format == SND_ENC_VORBIS ? "libvorbis" : p->format == SND_ENC_OPUS ? "libopus" : "flac";
    const char* muxer = p->format == SND_ENC_FLAC ? "flac" : "ogg";
    // Looked up by name because FFmpeg also has Vorbis and Opus encoders of its own, which a
    // search by codec id could return.
    const AVCodec* codec = avcodec_find_encoder_by_name(codecName);
    if (!codec) {
        setEncoderError("snd_enc_open: Encoder '%s' fehlt im Build", codecName);
        lastFailure = SND_ENC_FAILURE_ENCODER_MISSING;
        freeEncoder(h);
        return nullptr;
    }
    if (int rc = avformat_alloc_output_context2(&h->output, nullptr, muxer, path); rc < 0 || !h->output) {
        libraryError("snd_enc_open: Muxer", rc < 0 ? rc : AVERROR(ENOMEM));
        freeEncoder(h);
        return nullptr;
    }
    // No library name or version goes into delivery files.
    h->output->flags |= AVFMT_FLAG_BITEXACT;
    h->stream = avformat_new_stream(h->output, nullptr);
    if (!h->stream) {
        setEncoderError("snd_enc_open: kein Speicher");
        freeEncoder(h);
        return nullptr;
    }
    // Notes what FLAC cannot keep. Float into 16 bits sets both flags, 32-bit integers into 24
    // bits only the depth flag; 16- and 24-bit input fits into 24 bits and sets none.
    if (p->format == SND_ENC_FLAC) {
        if (flacDepth == 16) {
            if (p->input_format != SND_ENC_IN_S16) h->flags |= SND_ENC_FLAG_DEPTH_CHANGED;
            if (p->input_format == SND_ENC_IN_F32) h->flags |= SND_ENC_FLAG_FLOAT_QUANTIZED;
        } else {
            if (p->input_format == SND_ENC_IN_F32) h->flags |= SND_ENC_FLAG_FLOAT_QUANTIZED;
            if (p->input_format == SND_ENC_IN_S32) h->flags |= SND_ENC_FLAG_DEPTH_CHANGED;
        }
    }
    // 0 stands for no request; it also rules out the retries below, as there is nothing to lower.
    int64_t requested = p->format != SND_ENC_FLAC && p->bitrate > 0 ? p->bitrate : 0;
    h->codec = configure(h, codec, requested, p);
    if (!h->codec) {
        setEncoderError("snd_enc_open: kein Speicher");
        freeEncoder(h);
        return nullptr;
    }
    const int64_t firstBitrate = h->codec->bit_rate;
    int64_t bitrate = requested;
    // Tries to open the codec, going down the ladder while it refuses the bitrate. A request of
    // 100000 is followed by 96000, then 80000. Only EINVAL from a lossy codec leads to another
    // try; any other error ends the call.
    while (true) {
        int rc = avcodec_open2(h->codec, codec, nullptr);
        if (rc >= 0) break;
        bool retry = rc == AVERROR(EINVAL) && p->format != SND_ENC_FLAC && bitrate > lowestBitrate;
        int64_t lower = 0;
        // The ladder runs downwards, so the first rung below the current rate is the nearest one.
        for (int step : bitrateLadder)
            if (step < bitrate) {
                lower = step;
                break;
            }
        if (!retry || lower == 0) {
            libraryError("snd_enc_open: avcodec_open2", rc, SND_ENC_FAILURE_SETTINGS);
            freeEncoder(h);
            return nullptr;
        }
        bitrate = lower;
        // A context whose opening failed is not used again; each try gets a new one.
        avcodec_free_context(&h->codec);
        h->codec = configure(h, codec, bitrate, p);
        if (!h->codec) {
            setEncoderError("snd_enc_open: kein Speicher");
            freeEncoder(h);
            return nullptr;
        }
    }
    if (p->format != SND_ENC_FLAC) {
        if (h->codec->bit_rate != firstBitrate) h->flags |= SND_ENC_FLAG_BITRATE_LOWERED;
        h->bitrate = int(h->codec->bit_rate);
    }
    // Has to follow the opening, which settles the codec's headers and parameters that the muxer
    // needs.
    if (int rc = avcodec_parameters_from_context(h->stream->codecpar, h->codec); rc < 0) {
        libraryError("snd_enc_open: parameters", rc);
        freeEncoder(h);
        return nullptr;
    }
    h->stream->time_base = h->codec->time_base;
    // Opened for writing only now, so settings the codec refuses do not touch an existing file at
    // this path. Failures from here on close the file but do not delete it.
    if (int rc = avio_open(&h->output->pb, path, AVIO_FLAG_WRITE); rc < 0) {
        libraryError("snd_enc_open: Datei anlegen", rc, SND_ENC_FAILURE_FILE);
        freeEncoder(h);
        return nullptr;
    }
    if (int rc = avformat_write_header(h->output, nullptr); rc < 0) {
        libraryError("snd_enc_open: Kopf schreiben", rc, SND_ENC_FAILURE_FILE);
        freeEncoder(h);
        return nullptr;
    }
    // A codec that states 0 takes frames of any length; 4096 is then just the size collected
    // before sending.
    h->frameSize = h->codec->frame_size > 0 ? h->codec->frame_size : 4096;
    h->frame = av_frame_alloc();
    h->packet = av_packet_alloc();
    if (!h->frame || !h->packet) {
        setEncoderError("snd_enc_open: kein Speicher");
        freeEncoder(h);
        return nullptr;
    }
    h->frame->sample_rate = h->outputRate;
    h->frame->nb_samples = h->frameSize;
    h->frame->format = h->codec->sample_fmt;
    av_channel_layout_copy(&h->frame->ch_layout, &h->codec->ch_layout);
    // The buffer size follows from the format, sample count and channel layout set above, so those
    // come first.
    if (int rc = tarvello::ffmpeg::allocateFrameBuffers(h->frame); rc < 0) {
        libraryError("snd_enc_open: Framepuffer", rc);
        freeEncoder(h);
        return nullptr;
    }
    if (h->outputRate != h->inputRate) {
        // Takes interleaved float, into which snd_enc_write converts every input format first, and
        // delivers the codec's own format, so its output needs no further conversion.
        int rc = swr_alloc_set_opts2(&h->resampler, &h->codec->ch_layout, h->codec->sample_fmt, h->outputRate,
                                     &h->codec->ch_layout, AV_SAMPLE_FMT_FLT, h->inputRate, 0, nullptr);
        // Has to be set before swr_init, which builds the filter from it.
        if (rc >= 0) rc = av_opt_set_int(h->resampler, "filter_size", 32, 0);
        if (rc < 0) {
            libraryError("snd_enc_open: Resampler", rc);
            freeEncoder(h);
            return nullptr;
        }
        if (rc = swr_init(h->resampler); rc < 0) {
            libraryError("snd_enc_open: Resampler starten", rc);
            freeEncoder(h);
            return nullptr;
        }
    }
    std::size_t used = 0;
    // Appends to the notes. snprintf returns the length the full text would have had: with 240
    // bytes used and 30 to add, the text is cut, `used` would be 270 and is limited to 256, and
    // later notes are dropped.
    auto note = [&](const char* format, auto... args) {
        if (used < sizeof h->notes)
            used += std::size_t(std::max(0, std::snprintf(h->notes + used, sizeof h->notes - used, format, args...)));
        used = std::min(used, sizeof h->notes);
    };
    if (h->flags & SND_ENC_FLAG_RATE_CHANGED) note("Abtastrate %d -> %d Hz. ", h->inputRate, h->outputRate);
    if (h->flags & SND_ENC_FLAG_DEPTH_CHANGED) note("Bittiefe auf %d Bit gebracht. ", h->flacDepth);
    if (h->flags & SND_ENC_FLAG_FLOAT_QUANTIZED)
        note("Float auf %d Bit quantisiert (FLAC ist ganzzahlig). ", h->flacDepth);
    if (h->flags & SND_ENC_FLAG_BITRATE_LOWERED) note("Bitrate auf %d kbit/s herabgesetzt. ", h->bitrate / 1000);
    return h;
}

// Takes blocks of any length, independent of the codec's frame size; `samples` must hold `frames`
// times the channels in the input format given at opening. Returns 0 or a negative value. Success
// does not mean the samples are in the file yet, as part of them may still wait in the frame,
// resampler or codec.
int snd_enc_write(snd_encoder* h, const void* samples, int32_t frames) {
    if (!h || !samples) {
        setEncoderError("snd_enc_write: ungueltige Argumente");
        return -1;
    }
    if (h->finished) {
        setEncoderError("snd_enc_write: bereits abgeschlossen");
        return -1;
    }
    if (frames < 1) return 0;
    h->framesIn += frames;
    const auto* block = static_cast<const uint8_t*>(samples);
    if (!h->resampler) {
        int done = 0;
        while (done < frames) {
            // Needed before each fill, as the codec may still refer to the frame sent last.
            if (int rc = av_frame_make_writable(h->frame); rc < 0)
                return libraryError("snd_enc_write: Frame beschreibbar machen", rc);
            // With frameSize 4096 and 4000 present, a block of 200 is split into 96, which
            // completes the frame, and 104 for the next.
            int n = std::min(frames - done, h->frameSize - h->filled);
            convertInto(h, block + std::size_t(done) * h->channels * h->bytesPerInputSample, n, h->filled);
            h->filled += n;
            done += n;
            if (h->filled == h->frameSize)
                if (int rc = sendFrame(h); rc < 0) return rc;
        }
        return 0;
    }
    std::vector<float> buffer;
    try {
        // Caught here because an exception must not leave through the C interface.
        buffer.resize(std::size_t(frames) * h->channels);
    } catch (const std::bad_alloc&) {
        setEncoderError("snd_enc_write: kein Speicher");
        return -1;
    }
    uint8_t* const plane[] = {reinterpret_cast<uint8_t*>(buffer.data())};
    // Converting first also keeps NaN and infinity out of the resampler's filter.
    convertBlock(h->inputFormat, AV_SAMPLE_FMT_FLT, block, std::size_t(frames), h->channels, plane, 0);
    return drainResampler(h, reinterpret_cast<const uint8_t*>(buffer.data()), frames,
                          "snd_enc_write: Frame beschreibbar machen");
}

// Empties the stages in the order the samples pass them: resampler, partly filled frame, codec,
// then the container's trailer. Each step can hand samples to the next, so none can be moved. The
// handle still has to be closed afterwards.
int snd_enc_finish(snd_encoder* h) {
    if (!h) {
        setEncoderError("snd_enc_finish: ungueltige Argumente");
        return -1;
    }
    // A repeated call after success does nothing.
    if (h->finished) return 0;
    if (h->resampler)
        if (int rc = drainResampler(h, nullptr, 0, "snd_enc_finish: Frame beschreibbar machen"); rc < 0) return rc;
    if (h->filled > 0)
        if (int rc = sendFrame(h); rc < 0) return rc;
    // The null frame tells the codec that no more input follows, so it releases the packets it has
    // held back. EOF means it had been told before.
    if (int rc = avcodec_send_frame(h->codec, nullptr); rc < 0 && rc != AVERROR_EOF)
        return libraryError("snd_enc_finish: leeren", rc);
    if (int rc = writePackets(h); rc < 0) return rc;
    if (int rc = av_write_trailer(h->output); rc < 0) return libraryError("snd_enc_finish: Abschluss schreiben", rc, SND_ENC_FAILURE_FILE);
    // Set only after the trailer is written; from then on snd_enc_write refuses further samples.
    h->finished = true;
    return 0;
}

// May be called at any time while the handle is open. frames_out covers only what has been passed
// to the codec, so it is final only after snd_enc_finish. Fields that do not apply are 0: the
// depth for lossy formats, the bitrate for FLAC.
int snd_enc_info(const snd_encoder* h, snd_enc_info_t* info) {
    if (!h || !info) {
        setEncoderError("snd_enc_info: ungueltige Argumente");
        return -1;
    }
    info->sample_rate = h->outputRate;
    info->bits_per_sample = h->format == SND_ENC_FLAC ? h->flacDepth : 0;
    info->bitrate = h->format == SND_ENC_FLAC ? 0 : h->bitrate;
    info->resampled = h->outputRate != h->inputRate ? 1 : 0;
    info->flags = h->flags;
    info->frames_in = h->framesIn;
    info->frames_out = h->framesOut;
    return 0;
}

// The text is fixed at opening and lives in the handle, so the pointer is valid until
// snd_enc_close. A null handle gives an empty text.
const char* snd_enc_notes(const snd_encoder* h) { return h ? h->notes : ""; }

// Does not finish the file: without snd_enc_finish before it, waiting samples are lost and the
// trailer is not written. Null is allowed.
void snd_enc_close(snd_encoder* h) { freeEncoder(h); }

}  // extern "C"
