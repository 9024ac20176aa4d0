#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

extern "C" {
#include <libavutil/error.h>
}

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Bridges/FFmpeg/SoundEncoderBridge.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using testing::TempDir;

snd_enc_params params(int format, int rate, int channels, int input, int bitrate = 0, int bits = 0) {
    return snd_enc_params{format, rate, channels, input, bitrate, -1, -1, bits};
}

TEST(BridgeSoundEncoder, EffectiveRates) {
    struct Case {
        int format, rate, expected;
    };
    for (auto c : {Case{1, 48000, 48000}, Case{1, 8000, 8000}, Case{1, 88200, 44100}, Case{1, 176400, 44100},
                   Case{1, 96000, 48000}, Case{1, 192000, 48000}, Case{2, 44100, 48000}, Case{2, 22050, 24000},
                   Case{2, 16000, 16000}, Case{2, 7000, 8000}, Case{2, 12000, 12000}, Case{2, 96000, 48000},
                   Case{3, 96000, 96000}, Case{1, 0, 0}, Case{3, -5, 0}})
        EXPECT_EQ(snd_enc_effective_rate(c.format, c.rate), c.expected) << c.format << " " << c.rate;
}

TEST(BridgeSoundEncoder, RefusesBadParameters) {
    TempDir dir;
    auto path = (dir / "x.ogg").string();
    struct Case {
        snd_enc_params p;
        const char* error;
    };
    for (const auto& c : {Case{params(1, 48000, 3, 1), "snd_enc_open: nur Mono oder Stereo (angefordert: 3)"},
                          Case{params(1, 7999, 2, 1), "snd_enc_open: unplausible Abtastrate 7999 Hz"},
                          Case{params(1, 384001, 2, 1), "snd_enc_open: unplausible Abtastrate 384001 Hz"},
                          Case{params(4, 48000, 2, 1), "snd_enc_open: unbekanntes Format 4"},
                          Case{params(3, 48000, 2, 5), "snd_enc_open: unbekanntes Eingangsformat 5"}}) {
        EXPECT_EQ(snd_enc_open(path.c_str(), &c.p), nullptr);
        EXPECT_STREQ(snd_enc_last_error(), c.error);
    }
    EXPECT_EQ(snd_enc_open(nullptr, nullptr), nullptr);
    EXPECT_STREQ(snd_enc_last_error(), "snd_enc_open: ungueltige Argumente");
    snd_enc_info_t info;
    EXPECT_EQ(snd_enc_info(nullptr, &info), -1);
    EXPECT_STREQ(snd_enc_last_error(), "snd_enc_info: ungueltige Argumente");
    EXPECT_STREQ(snd_enc_notes(nullptr), "");
    EXPECT_EQ(snd_enc_finish(nullptr), -1);
    snd_enc_close(nullptr);
}

TEST(BridgeSoundEncoder, FLACQuantizesFloatAndKeepsIntegersExact) {
    TempDir dir;
    // Float at 16 bits: clamped and rounded, halves away from zero.
    auto path16 = dir / "f.flac";
    auto p = params(3, 48000, 1, 4, 0, 16);
    snd_encoder* encoder = snd_enc_open(path16.c_str(), &p);
    ASSERT_NE(encoder, nullptr) << snd_enc_last_error();
    snd_enc_info_t info{};
    ASSERT_EQ(snd_enc_info(encoder, &info), 0);
    EXPECT_EQ(info.flags, 2 | 4);
    EXPECT_EQ(info.bits_per_sample, 16);
    EXPECT_EQ(info.bitrate, 0);
    EXPECT_STREQ(snd_enc_notes(encoder),
                 "Bittiefe auf 16 Bit gebracht. Float auf 16 Bit quantisiert (FLAC ist ganzzahlig). ");
    const float samples[] = {1.5f, -1.0f, 0.5f, -2.0f, 0.25f / 32768.0f * 2.0f, NAN};
    EXPECT_EQ(snd_enc_write(encoder, samples, 0), 0);
    ASSERT_EQ(snd_enc_write(encoder, samples, 6), 0);
    ASSERT_EQ(snd_enc_finish(encoder), 0);
    EXPECT_EQ(snd_enc_finish(encoder), 0);
    EXPECT_EQ(snd_enc_write(encoder, samples, 1), -1);
    EXPECT_STREQ(snd_enc_last_error(), "snd_enc_write: bereits abgeschlossen");
    ASSERT_EQ(snd_enc_info(encoder, &info), 0);
    EXPECT_EQ(info.frames_in, 6);
    EXPECT_EQ(info.frames_out, 6);
    snd_enc_close(encoder);
    auto decoded = SampleReader(path16).readAll();
    EXPECT_EQ(decoded, (std::vector<float>{32767 / 32768.0f, -1.0f, 0.5f, -1.0f, 1 / 32768.0f, 0.0f}));

    // 24-bit input without a requested depth: written as 24 bits, no adaptation, exact.
    auto path24 = dir / "i.flac";
    p = params(3, 44100, 2, 2, 0, 0);
    encoder = snd_enc_open(path24.c_str(), &p);
    ASSERT_NE(encoder, nullptr) << snd_enc_last_error();
    ASSERT_EQ(snd_enc_info(encoder, &info), 0);
    EXPECT_EQ(info.flags, 0);
    EXPECT_EQ(info.bits_per_sample, 24);
    std::vector<std::int32_t> values(2 * 10000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::int32_t((i * 2654435761u) % 16777216u) - 8388608;
    for (std::size_t at = 0; at < values.size(); at += 2 * 3000)  // blocks across codec frames
        ASSERT_EQ(snd_enc_write(encoder, values.data() + at, std::int32_t(std::min<std::size_t>(3000, (values.size() - at) / 2))), 0);
    ASSERT_EQ(snd_enc_finish(encoder), 0);
    snd_enc_close(encoder);
    auto asset = MediaAsset::probe(path24);
    EXPECT_EQ(asset.firstTrack(TrackKind::audio)->bitsPerSample, 24);
    decoded = SampleReader(path24).readAll();
    ASSERT_EQ(decoded.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(decoded[i], float(values[i]) / 8388608.0f) << i;
}

// Float into 24-bit FLAC rounds as round(clamp(x, -1, 1) × 2^23) does, halves
// away from zero, at either end of the range and for the smallest values.
TEST(BridgeSoundEncoder, FLACRoundsFloatTo24BitCodes) {
    TempDir dir;
    const float step = 1.0f / 8388608.0f;
    const std::vector<float> samples = {0.5f * step,  -0.5f * step,   1.5f * step,        -1.5f * step,
                                        2.5f * step,  -2.5f * step,   0.49999997f * step, 1e-30f,
                                        1.0f,         -1.0f,          1.0f - 0.5f * step, -1.0f + 0.25f * step,
                                        3.0f,         -3.0f,          0.7071068f,         -0.3333333f,
                                        INFINITY,     NAN};
    auto path = dir / "round.flac";
    auto p = params(3, 48000, 1, 4, 0, 24);
    snd_encoder* encoder = snd_enc_open(path.c_str(), &p);
    ASSERT_NE(encoder, nullptr) << snd_enc_last_error();
    // Pushed one by one and as one block: the block loop and the single case agree.
    for (float x : samples) ASSERT_EQ(snd_enc_write(encoder, &x, 1), 0);
    ASSERT_EQ(snd_enc_write(encoder, samples.data(), std::int32_t(samples.size())), 0);
    ASSERT_EQ(snd_enc_finish(encoder), 0);
    snd_enc_close(encoder);
    const auto decoded = SampleReader(path).readAll();
    ASSERT_EQ(decoded.size(), 2 * samples.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const float x = samples[i % samples.size()];
        const double code =
            std::isfinite(x) ? std::clamp(std::round(std::clamp(double(x), -1.0, 1.0) * 8388608.0), -8388608.0, 8388607.0)
                             : 0.0;
        EXPECT_EQ(decoded[i], float(code) * step) << i << ": " << x;
    }
}

TEST(BridgeSoundEncoder, NonFiniteFloatSamplesBecomeSilence) {
    TempDir dir;
    // A quiet tone with NaN, infinities and a run of NaN in it.
    constexpr int rate = 44100, frames = 9600;
    std::vector<float> tone(frames);
    for (int i = 0; i < frames; ++i) tone[std::size_t(i)] = 0.25f * float(std::sin(2 * M_PI * 440 * i / rate));
    const std::vector<int> holes = {1000, 3000, 5000, 6000, 6001, 6050, 6099};
    tone[1000] = NAN;
    tone[3000] = INFINITY;
    tone[5000] = -INFINITY;
    std::fill(tone.begin() + 6000, tone.begin() + 6100, NAN);

    struct Case {
        const char* file;
        int format, bits;
        float step;  // the quantization step
    };
    for (const Case& c : {Case{"f16.flac", 3, 16, 1 / 32768.0f}, Case{"f24.flac", 3, 24, 1 / 8388608.0f}}) {
        SCOPED_TRACE(c.file);
        auto path = dir / c.file;
        auto p = params(c.format, rate, 1, 4, 0, c.bits);
        snd_encoder* encoder = snd_enc_open(path.c_str(), &p);
        ASSERT_NE(encoder, nullptr) << snd_enc_last_error();
        ASSERT_EQ(snd_enc_write(encoder, tone.data(), frames), 0) << snd_enc_last_error();
        ASSERT_EQ(snd_enc_finish(encoder), 0) << snd_enc_last_error();
        snd_enc_close(encoder);
        auto decoded = SampleReader(path).readAll();
        ASSERT_EQ(decoded.size(), std::size_t(frames));
        float peak = 0;
        for (float v : decoded) {
            ASSERT_TRUE(std::isfinite(v));
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_LT(peak, 0.3f);  // no full-scale click
        for (int i : holes) EXPECT_EQ(decoded[std::size_t(i)], 0.0f) << i;
        EXPECT_NEAR(decoded[2000], tone[2000], c.step);
    }
}

TEST(BridgeSoundEncoder, VorbisAndOpusAdaptTheRate) {
    TempDir dir;
    struct Case {
        int format, rate, expected;
        const char* file;
    };
    for (auto c : {Case{1, 96000, 48000, "v96.ogg"}, Case{1, 88200, 44100, "v88.ogg"}, Case{2, 44100, 48000, "o44.opus"},
                   Case{2, 16000, 16000, "o16.opus"}}) {
        SCOPED_TRACE(c.file);
        auto path = dir / c.file;
        auto p = params(c.format, c.rate, 2, 1, 128000);
        snd_encoder* encoder = snd_enc_open(path.c_str(), &p);
        ASSERT_NE(encoder, nullptr) << snd_enc_last_error();
        snd_enc_info_t info{};
        ASSERT_EQ(snd_enc_info(encoder, &info), 0);
        EXPECT_EQ(info.sample_rate, c.expected);
        EXPECT_EQ(info.resampled, c.rate != c.expected);
        EXPECT_EQ(info.flags & 1, c.rate != c.expected ? 1 : 0);
        EXPECT_GT(info.bitrate, 0);
        std::string notes = snd_enc_notes(encoder);
        if (c.rate != c.expected) {
            EXPECT_EQ(notes.rfind("Abtastrate " + std::to_string(c.rate) + " -> " + std::to_string(c.expected) + " Hz. ", 0),
                      0u) << notes;
        }
        // A tenth of a second of a 1 kHz tone in uneven blocks.
        std::vector<std::int16_t> tone(std::size_t(c.rate / 10) * 2);
        for (std::size_t i = 0; i < tone.size() / 2; ++i)
            tone[2 * i] = tone[2 * i + 1] = std::int16_t(12000 * std::sin(2 * M_PI * 1000 * double(i) / c.rate));
        std::int32_t frames = std::int32_t(tone.size() / 2);
        ASSERT_EQ(snd_enc_write(encoder, tone.data(), 1000), 0);
        ASSERT_EQ(snd_enc_write(encoder, tone.data() + 2000, frames - 1000), 0) << snd_enc_last_error();
        ASSERT_EQ(snd_enc_finish(encoder), 0) << snd_enc_last_error();
        ASSERT_EQ(snd_enc_info(encoder, &info), 0);
        EXPECT_EQ(info.frames_in, frames);
        EXPECT_NEAR(double(info.frames_out), double(frames) * c.expected / c.rate, 64);
        snd_enc_close(encoder);

        auto asset = MediaAsset::probe(path);
        const MediaTrack* track = asset.firstTrack(TrackKind::audio);
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->codecName, c.format == 1 ? "vorbis" : "opus");
        EXPECT_EQ(track->channels, 2);
        auto decoded = SampleReader(path).readAll();
        double peak = 0;
        for (float v : decoded) peak = std::max(peak, double(std::fabs(v)));
        EXPECT_NEAR(peak, 12000.0 / 32768.0, 0.08);
    }
}

TEST(BridgeSoundEncoder, RefusedBitRateIsLoweredAlongTheLadder) {
    TempDir dir;
    // Opus takes at most 256 kbit/s per channel: 320 and 288 are refused, 256 opens.
    auto path = dir / "high.opus";
    auto p = params(2, 48000, 1, 4, 320000);
    snd_encoder* encoder = snd_enc_open(path.c_str(), &p);
    ASSERT_NE(encoder, nullptr) << snd_enc_last_error();
    snd_enc_info_t info{};
    ASSERT_EQ(snd_enc_info(encoder, &info), 0);
    EXPECT_EQ(info.flags, 8);
    EXPECT_EQ(info.bitrate, 256000);
    EXPECT_STREQ(snd_enc_notes(encoder), "Bitrate auf 256 kbit/s herabgesetzt. ");
    snd_enc_close(encoder);

    // Vorbis takes no more than 40 kbit/s for 8 kHz mono, 48 for 11.025 kHz
    // mono: the ladder goes on below 64 kbit/s to what the encoder accepts.
    for (auto [rate, expected] : {std::pair{8000, 40000}, std::pair{11025, 48000}}) {
        p = params(1, rate, 1, 4, 320000);
        encoder = snd_enc_open((dir / "low.ogg").c_str(), &p);
        ASSERT_NE(encoder, nullptr) << snd_enc_last_error();
        ASSERT_EQ(snd_enc_info(encoder, &info), 0);
        EXPECT_EQ(info.flags, 8);
        EXPECT_EQ(info.bitrate, expected);
        snd_enc_close(encoder);
    }
}

// Each failure names its kind beside its text, so that the caller can say
// what went wrong: the bridge's refusals, the file, the codec library's code.
TEST(BridgeSoundEncoder, FailuresNameTheirKind) {
    TempDir dir;
    struct Case {
        snd_enc_params p;
        std::filesystem::path path;
        int kind;
    };
    for (const auto& c : {Case{params(1, 48000, 3, 1), dir / "x.ogg", SND_ENC_FAILURE_CHANNELS},
                          Case{params(2, 7999, 1, 1), dir / "x.opus", SND_ENC_FAILURE_SAMPLE_RATE},
                          Case{params(4, 48000, 2, 1), dir / "x.ogg", SND_ENC_FAILURE_REFUSED},
                          Case{params(3, 48000, 2, 1), dir / "missing" / "x.flac", SND_ENC_FAILURE_FILE}}) {
        EXPECT_EQ(snd_enc_open(c.path.c_str(), &c.p), nullptr);
        std::int32_t code = 1;
        EXPECT_EQ(snd_enc_last_failure(&code), c.kind) << snd_enc_last_error();
        EXPECT_EQ(code, c.kind == SND_ENC_FAILURE_FILE ? AVERROR(ENOENT) : 0);
    }
    // A successful open clears the last failure.
    auto p = params(3, 48000, 2, 1);
    snd_encoder* encoder = snd_enc_open((dir / "ok.flac").c_str(), &p);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(snd_enc_last_failure(nullptr), SND_ENC_FAILURE_NONE);
    snd_enc_close(encoder);
}

}  // namespace
}  // namespace tarvello
