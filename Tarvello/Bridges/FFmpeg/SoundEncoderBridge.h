#pragma once

// Open-format sound encoder of the bridge: Ogg Vorbis, Ogg Opus and FLAC from
// pushed interleaved PCM, adapting rate, depth and bit rate where the codec
// needs it and reporting each adaptation.

#include <cstdint>

extern "C" {

enum { SND_ENC_VORBIS = 1, SND_ENC_OPUS = 2, SND_ENC_FLAC = 3 };
enum { SND_ENC_IN_S16 = 1, SND_ENC_IN_S24_IN_32 = 2, SND_ENC_IN_S32 = 3, SND_ENC_IN_F32 = 4 };
enum {
    SND_ENC_FLAG_RATE_CHANGED = 1,
    SND_ENC_FLAG_DEPTH_CHANGED = 2,
    SND_ENC_FLAG_FLOAT_QUANTIZED = 4,
    SND_ENC_FLAG_BITRATE_LOWERED = 8,
};

// What the calling thread's last failure stumbled on, beside its text.
enum {
    SND_ENC_FAILURE_NONE = 0,
    SND_ENC_FAILURE_REFUSED = 1,          // the bridge's own refusal: arguments, format, memory, finished handle
    SND_ENC_FAILURE_CHANNELS = 2,         // neither mono nor stereo
    SND_ENC_FAILURE_SAMPLE_RATE = 3,      // outside 8,000 to 384,000 Hz
    SND_ENC_FAILURE_ENCODER_MISSING = 4,  // the codec library was built without the encoder
    SND_ENC_FAILURE_SETTINGS = 5,         // the codec refused its settings, after every bit rate step down
    SND_ENC_FAILURE_FILE = 6,             // creating, writing or closing the file
    SND_ENC_FAILURE_CODEC = 7,            // any other failure inside the codec library
};

typedef struct snd_enc_params {
    int32_t format;
    int32_t sample_rate;
    int32_t channels;
    int32_t input_format;
    int32_t bitrate;
    int32_t flac_level;
    int32_t opus_complexity;
    int32_t bits_per_sample;
} snd_enc_params;

typedef struct snd_enc_info_t {
    int32_t sample_rate;
    int32_t bits_per_sample;
    int32_t bitrate;
    int32_t resampled;
    int32_t flags;
    int64_t frames_in;
    int64_t frames_out;
} snd_enc_info_t;

typedef struct snd_encoder snd_encoder;

snd_encoder* snd_enc_open(const char* path, const snd_enc_params* params);
int snd_enc_write(snd_encoder* handle, const void* samples, int32_t frames);
int snd_enc_finish(snd_encoder* handle);
int snd_enc_info(const snd_encoder* handle, snd_enc_info_t* info);
const char* snd_enc_notes(const snd_encoder* handle);
void snd_enc_close(snd_encoder* handle);
const char* snd_enc_last_error(void);
// The kind of the calling thread's last failure; `library_code` (may be null)
// gets the codec library's code behind it, 0 for the bridge's own refusals.
int32_t snd_enc_last_failure(int32_t* library_code);
int32_t snd_enc_effective_rate(int32_t format, int32_t rate);

}  // extern "C"
