/*
 * Exports one audio track as FLAC, Ogg Vorbis or Opus, and finds out which bit rate an encoder
 * will really use so that the file name can show it. writeOpenAudio settles format, depth and
 * input type first, because the encoder is opened with them and every later block must match.
 * Samples then take one of two routes: untouched integers straight from the reader to the encoder,
 * or floats through the processing stage and, for some FLAC exports, the dither. Both routes check
 * for cancellation before each chunk and once after the last, and report full progress only after
 * the encoder has finished.
 */
#include "Tarvello/Media/Export/OpenAudioWriter.h"

#include "Tarvello/Media/AACEncoderCapabilities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/MP3Encoder.h"
#include "Tarvello/Media/Export/MP3Writer.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"

namespace tarvello::AudioExporter {
namespace {

using Kind = AudioConversionPlan::Codec::Kind;

std::int32_t roundedRate(double rate) {
    // The range is tested before the cast, since converting a NaN or an oversized double to an
    // integer has no defined result. 44099.6 gives 44100.
    if (!std::isfinite(rate) || rate < 1 || rate > double(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("sample rate out of range");
    return std::int32_t(std::lround(rate));
}

std::int32_t bridgeFormat(Kind kind) {
    switch (kind) {
        case Kind::oggVorbis: return SND_ENC_VORBIS;
        case Kind::opus: return SND_ENC_OPUS;
        case Kind::flac: return SND_ENC_FLAC;
        // Any other kind throws, so code after this call deals with these three formats only.
        default: throw AudioExportError::failed(localized("error.export.openAudioOwnWriter"));
    }
}

std::int32_t bridgeBitrate(std::int64_t kbps) {
    // The limit is 2147483647 / 1000 = 2147483 kbps, the largest value whose product with 1000
    // still fits 32 bits.
    if (kbps < 0 || kbps > std::numeric_limits<std::int32_t>::max() / 1000) throw std::invalid_argument("bit rate out of range");
    return std::int32_t(kbps * 1000);
}

bool needsQuantising(const OpenAudioWriterParameters& p, double outputRate, int targetBits) {
    // A source of unknown format counts as needing it, because nothing shows that its samples fit
    // the target depth.
    if (p.ditherRequested || !p.sourceFormat) return true;
    const auto& s = *p.sourceFormat;
    // False only for integer PCM at the output rate and no deeper than the target: 16 bits into 24
    // pass, 24 bits into 16 do not.
    return outputRate != p.sourceSampleRate || !s.isLinearPCM || s.isFloat || s.bitsPerChannel > targetBits;
}

// The code at `bits` that the float route gives a sample in the upper bits of
// 32: read as float (×2^-31), clamped and rounded, halves away from zero. A
// sample whose lower bits are zero is that code, shifted.
template <int Bits>
std::int32_t codeOfUpperBits(std::int32_t sample) {
    constexpr int shift = 32 - Bits;
    // With 16 bits, 65536 has clear lower bits and gives 1 by the shift alone. 98304 has not: it
    // stands for 1.5 steps and is rounded to 2 below, where a shift would give 1.
    if ((sample & ((std::int32_t{1} << shift) - 1)) == 0) return sample >> shift;
    constexpr double scale = double(std::int64_t{1} << (Bits - 1));
    const double x = std::clamp(double(float(sample) * (1.0f / 2147483648.0f)), -1.0, 1.0);
    // The top needs the second clamp: 2147483647 becomes 1.0 as a float, thus 32768 at 16 bits,
    // and is held to 32767.
    return std::int32_t(std::clamp(std::round(x * scale), -scale, scale - 1));
}

template <typename Code, int Bits>
void appendCodes(const std::vector<std::int32_t>& upper, std::int64_t frames, std::vector<Code>& codes,
                 OpenAudioEncoder& encoder) {
    constexpr int shift = 32 - Bits;
    constexpr std::uint32_t lowBits = (std::uint32_t{1} << shift) - 1;
    // The buffer belongs to the caller and is overwritten by each block. Its element type must be
    // the one the encoder was opened for, as write takes an untyped pointer.
    codes.resize(upper.size());
    // A source at this depth or less leaves the lower bits zero in every
    // sample: then the block is one shift, which the compiler vectorises.
    std::uint32_t stray = 0;
    // One OR over the block finds a set lower bit in any sample; the mask is 0xFFFF for 16 bits
    // and 0xFF for 24.
    for (const std::int32_t sample : upper) stray |= std::uint32_t(sample) & lowBits;
    if (stray == 0) {
        for (std::size_t i = 0; i < upper.size(); ++i) codes[i] = Code(upper[i] >> shift);
    } else {
        for (std::size_t i = 0; i < upper.size(); ++i) codes[i] = Code(codeOfUpperBits<Bits>(upper[i]));
    }
    encoder.write(codes.data(), frames);
}

// Integer PCM that nothing processes goes to the codec as the decoder gave it,
// at the depth the float route would have written: the same file, without a
// float conversion on either side.
void writeIntegerSource(const OpenAudioWriterParameters& p, SampleReader& reader, int depth,
                        OpenAudioEncoder& encoder) {
    // The depth stays the same for the whole file, so just one of the two buffers is used. They
    // live outside the loop to keep their memory from chunk to chunk.
    std::vector<std::int16_t> narrow;
    std::vector<std::int32_t> wide;
    for (;;) {
        throwIfExportCancelled(p.stop);
        auto chunk = nextExportIntegerChunk(reader, "error.audioReadFailed");
        if (!chunk) break;
        if (depth == 16) appendCodes<std::int16_t, 16>(chunk->samples, chunk->frames, narrow, encoder);
        else appendCodes<std::int32_t, 24>(chunk->samples, chunk->frames, wide, encoder);
        // A chunk that starts at 30 s of 120 s reports 0.25. The cap of 0.99 leaves 1.0 to the
        // caller, which reports it after finishing the file.
        if (p.progress && std::isfinite(chunk->startSeconds))
            p.progress(std::min(0.99, std::max(0.0, chunk->startSeconds / p.duration)));
    }
    // A stop that arrives during the last chunk still throws here, before the caller finishes the
    // file as if it were complete.
    throwIfExportCancelled(p.stop);
}

}  // namespace

void appendOpenAudioSamples(const std::vector<float>& samples, int channels, IntegerPCMDither* dither, int targetBits,
                            OpenAudioEncoder& encoder) {
    const int width = std::max(1, channels);
    // Values that do not fill a frame are dropped: 7 values in 2 channels make 3 frames, and the
    // span covers 6 values. An empty vector, such as a tail with nothing in it, writes nothing.
    const auto frames = std::int64_t(samples.size() / std::size_t(width));
    if (frames < 1) return;
    const std::span<const float> whole(samples.data(), std::size_t(frames) * std::size_t(width));
    if (!dither) {
        // The encoder reads raw memory as the type it was opened with, so a mismatch has to stop
        // here rather than be encoded as wrong values.
        if (encoder.input() != OpenAudioInput::float32) throw std::logic_error("float samples for an integer encoder");
        encoder.write(whole.data(), frames);
        return;
    }
    std::vector<std::int32_t> codes = dither->quantizeCodes(whole);
    if (targetBits == 16) {
        if (encoder.input() != OpenAudioInput::int16) throw std::logic_error("16-bit codes for another input");
        std::vector<std::int16_t> narrow(codes.begin(), codes.end());
        encoder.write(narrow.data(), frames);
    } else {
        // 24-bit codes travel in 32-bit integers, so both inputs take the vector as it is.
        if (encoder.input() != OpenAudioInput::int24 && encoder.input() != OpenAudioInput::int32)
            throw std::logic_error("24-bit codes for another input");
        encoder.write(codes.data(), frames);
    }
}

void writeOpenAudio(const OpenAudioWriterParameters& p) {
    const std::int32_t format = bridgeFormat(p.plan.codec.kind);
    // FLAC is lossless and has no target bit rate; 0 is passed for it.
    const std::int32_t bitrate = format == SND_ENC_FLAC ? 0 : bridgeBitrate(p.plan.codec.bitrateKbps);
    const double outputRate = p.plan.sampleRate.value_or(p.sourceSampleRate);
    // Any depth but 16, a missing one included, is quantised to 24 bits.
    const int targetBits = p.plan.pcmBitDepth == 16 ? 16 : 24;
    const int channels = std::max(1, p.channels);

    std::optional<IntegerPCMDither> dither;
    OpenAudioInput input = OpenAudioInput::float32;
    // 0 means that the plan names no depth.
    std::int32_t bitsPerSample = p.plan.pcmBitDepth ? std::int32_t(*p.plan.pcmBitDepth) : 0;
    // Vorbis and Opus take float input, so only FLAC can get a dither. Input type and depth change
    // along with it, because appendOpenAudioSamples checks them against each other.
    if (format == SND_ENC_FLAC && needsQuantising(p, outputRate, targetBits)) {
        auto defaults = p.defaults ? p.defaults : TarvelloTestEnvironment::defaults();
        dither.emplace(targetBits, channels, defaults->boolean("dither.shaped16"), std::nullopt, outputRate);
        input = targetBits == 16 ? OpenAudioInput::int16 : OpenAudioInput::int24;
        bitsPerSample = targetBits;
    }

    auto limiter = makeLimiter(p.plan.loudness, channels, outputRate, p.outputTrim);
    SampleReaderOptions options;
    options.trackIndex = p.trackIndex;
    options.channels = channels;
    options.matrix = p.matrix;
    options.soundless = p.nichtEndlich;
    // The reader already delivers the output rate, so the limiter, the dither and the encoder all
    // work at that one rate.
    options.sampleRate = roundedRate(outputRate);
    auto reader = openExportReader(p.source, options, ReaderRefusal::cannotCreateReader);
    // A gain, a limiter or a frame limit needs the float stage, and so rules out the integer
    // route. The limiter has to be tested here, before it is moved into the stage.
    const bool integers = format == SND_ENC_FLAC && !dither && !p.gainLinear && !limiter && !p.grenzeFrames &&
                          reader->deliversIntegers();
    if (integers) {
        // The depth the codec picks for float input.
        bitsPerSample = bitsPerSample == 16 ? 16 : 24;
        input = bitsPerSample == 16 ? OpenAudioInput::int16 : OpenAudioInput::int24;
    }

    snd_enc_params config{format, roundedRate(outputRate), std::int32_t(p.channels), bridgeCode(input), bitrate, -1, -1,
                          bitsPerSample};
    auto encoder = OpenAudioEncoder::open(p.url, config, input);
    if (!encoder) throwBridgeFailure(OpenAudioEncoderError::Operation::open, p.url, config);

    // Asked before any sample is written, so the notes about changed settings come ahead of the
    // encoding on both routes.
    const snd_enc_info_t status = encoder->info();
    if (p.note) {
        if ((status.flags & SND_ENC_FLAG_BITRATE_LOWERED) && bitrate > 0)
            p.note(localizedFormat("hint.job.bitrateClamped",
                                   {std::to_string(bitrate / 1000), std::to_string(status.bitrate / 1000)}));
        // A rate the plan names itself gives no note, even when the codec changes it.
        if ((status.flags & SND_ENC_FLAG_RATE_CHANGED) && !p.plan.sampleRate)
            if (auto text = rateConversionNote(p.sourceSampleRate, double(status.sample_rate))) p.note(*text);
    }

    if (integers) {
        writeIntegerSource(p, *reader, bitsPerSample, *encoder);
        encoder->finish();
        if (p.progress) p.progress(1.0);
        return;
    }
    // Takes over the limiter; the pointer must not be used after this line.
    ExportSampleStage stage(channels, p.gainLinear, p.grenzeFrames, p.nichtEndlich, std::move(limiter),
                            p.limiterReadings, p.kappung);
    IntegerPCMDither* ditherState = dither ? &*dither : nullptr;
    for (;;) {
        throwIfExportCancelled(p.stop);
        auto chunk = nextExportChunk(*reader, "error.audioReadFailed");
        if (!chunk) break;
        // False means that this chunk gives nothing to write, so the encoder and the progress
        // report are skipped.
        if (!stage.process(chunk->samples)) continue;
        appendOpenAudioSamples(chunk->samples, channels, ditherState, targetBits, *encoder);
        if (p.progress && std::isfinite(chunk->startSeconds))
            p.progress(std::min(0.99, std::max(0.0, chunk->startSeconds / p.duration)));
    }
    throwIfExportCancelled(p.stop);
    // What the stage still holds back has to be written before finish, or the end of the sound
    // would be missing.
    appendOpenAudioSamples(stage.tail(), channels, ditherState, targetBits, *encoder);
    encoder->finish();
    if (p.progress) p.progress(1.0);
}

std::int64_t probeEncoderBitrateKbps(Kind codec, int channels, std::int64_t bitrateKbps, double sampleRate) {
    if (codec == Kind::oggVorbis || codec == Kind::opus) {
        const bool vorbis = codec == Kind::oggVorbis;
        // A fresh UUID keeps probes that run at the same time out of each other's files.
        const auto folder = TarvelloTemporaryWorkspace::directory() / ("EncoderNaming-" + makeUUIDString());
        std::filesystem::create_directories(folder);
        std::int64_t result = 0;
        std::optional<std::string> refusal;
        {
            // The inner scope closes the encoder before its folder is removed. A refusal's text is
            // fetched at once, before the clean-up, and thrown only after it.
            snd_enc_params config{vorbis ? SND_ENC_VORBIS : SND_ENC_OPUS, roundedRate(sampleRate), channels,
                                  bridgeCode(OpenAudioInput::float32), bridgeBitrate(bitrateKbps), -1, -1, 0};
            // Released at once: the file is closed unfinished.
            auto encoder = OpenAudioEncoder::open(folder / (vorbis ? "configuration.ogg" : "configuration.opus"),
                                                  config, OpenAudioInput::float32);
            // Whole kbps, cut off rather than rounded: 127500 gives 127.
            if (encoder) result = encoder->info().bitrate / 1000;
            else refusal = bridgeLastError();
        }
        std::error_code ignored;
        // The overload with an error code does not throw for file system errors, so a folder that
        // cannot be removed does not hide the result or the refusal.
        std::filesystem::remove_all(folder, ignored);
        if (refusal) throw OpenAudioEncoderError(OpenAudioEncoderError::Operation::open, *refusal);
        return result;
    }
    if (codec == Kind::aac) {
        const auto configuration = AACEncoderCapabilities::configuration(sampleRate);
        // Uses the rate of the chosen configuration, which may differ from the one asked for.
        return AACEncoderCapabilities::acceptedBitrateKbps(bitrateKbps, configuration.profile, channels,
                                                           configuration.sampleRate);
    }
    if (codec == Kind::mp3) {
        const double rate = mp3SampleRate(sampleRate);
        auto encoder = MP3Encoder::make(std::int32_t(rate), channels, std::int32_t(bitrateKbps));
        if (!encoder) throw AudioExportError::failed(localized("error.export.lameInitFailed"));
        return encoder->effectiveBitrateKbps();
    }
    return bitrateKbps;
}

AudioConversionPlan applyEncoderBitrateToSuffix(const AudioConversionPlan& plan, int channels, double sourceSampleRate,
                                                std::stop_token stop) {
    const Kind kind = plan.codec.kind;
    if (kind != Kind::mp3 && kind != Kind::oggVorbis && kind != Kind::opus && kind != Kind::aac) return plan;
    const double rate = plan.sampleRate.value_or(sourceSampleRate);
    const std::int64_t requested = plan.codec.bitrateKbps;
    // Rejects here what roundedRate and bridgeBitrate would refuse with std::invalid_argument, so
    // the caller gets an export error. 2147483 kbps is the most that fits 32 bits in bits per
    // second.
    if (!std::isfinite(rate) || rate < 8000 || rate > 384000 || (channels != 1 && channels != 2) || requested < 1 ||
        requested > 2147483)
        throw AudioExportError::cannotCreateWriter();
    const std::int64_t effective =
        runOnMediaIOLane(stop, [&] { return probeEncoderBitrateKbps(kind, channels, requested, rate); });
    // A probe result of 0, as from an encoder that reports less than 1000 bits per second, is not
    // put into a name.
    if (effective < 1) throw AudioExportError::cannotCreateWriter();
    AudioConversionPlan named = plan;
    const std::string token = std::to_string(requested) + "kbit";
    // Only a part equal to the whole token changes: with 320 asked and 256 used, 320kbit becomes
    // 256kbit. The codec's own bitrateKbps keeps the request.
    for (auto& part : named.suffixParts)
        if (part == token) part = std::to_string(effective) + "kbit";
    return named;
}

}  // namespace tarvello::AudioExporter
