#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Media/AudioResampler.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"
#include "Tarvello/Media/Export/OpenAudioEncoder.h"
#include "VadeziMixer/Engine/IntegerPCMDither.h"

namespace tarvello::AudioExporter {

struct OpenAudioWriterParameters {
    std::filesystem::path source;
    int trackIndex = -1;
    std::filesystem::path url;  // the bridge creates or truncates it
    AudioConversionPlan plan;
    bool ditherRequested = false;  // FLAC is then always quantised with dither
    std::optional<SourceStreamDescription> sourceFormat;
    int channels = 2;  // the reader mixes the track to it
    std::optional<ChannelMatrix> matrix;
    double sourceSampleRate = 48000;  // used when the plan names no rate
    std::optional<float> gainLinear;
    float outputTrim = 1.0f;
    // The detector's readings of exactly the samples the limiter will see; none: it reads its own.
    std::shared_ptr<const LimiterReadings> limiterReadings;
    double duration = 0.001;
    std::optional<std::int64_t> grenzeFrames;
    NichtEndlichZaehler* nichtEndlich = nullptr;
    KappungsZaehler* kappung = nullptr;  // counts samples beyond full scale when set
    ExportNoteHandler note;
    ExportProgressHandler progress;
    std::stop_token stop;
    std::shared_ptr<Defaults> defaults;  // "dither.shaped16"; none: the environment's
};

// FLAC, Ogg Vorbis and Opus through the bridge. FLAC from integer PCM that
// fits the target depth at its own rate, without dither requested, comes out
// bit-exact (handed over as the decoder's integers when nothing processes
// them, else as float); everything else FLAC gets is quantised with dither. Notes a lowered bit rate and, when the plan names no
// rate, a rate the codec had to change. Throws AudioExportError and
// OpenAudioEncoderError (write, finish); a partial file stays.
void writeOpenAudio(const OpenAudioWriterParameters& parameters);

// Hands whole frames of interleaved samples to the encoder, quantised by
// `dither` when given (16 or 24 target bits), else as float.
void appendOpenAudioSamples(const std::vector<float>& samples, int channels, IntegerPCMDither* dither, int targetBits,
                            OpenAudioEncoder& encoder);

// The kbps the encoder will really use for a codec, channels and rate (a
// throw-away encoder in a temporary folder for Vorbis and Opus, LAME for MP3,
// the AAC encoder's highest for AAC; other codecs give the request back). Throws OpenAudioEncoderError (open) and
// AudioExportError.
std::int64_t probeEncoderBitrateKbps(AudioConversionPlan::Codec::Kind codec, int channels, std::int64_t bitrateKbps,
                                     double sampleRate);

// The plan whose "<kbps>kbit" name token shows the bit rate the encoder will
// really use; MP3, Vorbis, Opus and AAC only, other plans come back unchanged. Runs
// the probe on a media lane. Throws AudioExportError cannotCreateWriter for a
// rate outside 8000...384000 Hz, channels other than 1 or 2 or a kbps beyond
// 32 bits, and the probe's errors.
AudioConversionPlan applyEncoderBitrateToSuffix(const AudioConversionPlan& plan, int channels,
                                                double sourceSampleRate, std::stop_token stop = {});

}  // namespace tarvello::AudioExporter
