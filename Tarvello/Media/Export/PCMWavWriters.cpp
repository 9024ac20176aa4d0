#include "Tarvello/Media/Export/PCMWavWriters.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "VadeziMixer/Engine/IntegerPCMDither.h"

namespace tarvello::AudioExporter {
namespace {

static_assert(std::endian::native == std::endian::little, "WAV samples are written in host order");

int channelCount(const PCMWriterParameters& p) { return std::max(1, p.channels); }

ExportSampleStage makeStage(const PCMWriterParameters& p) {
    return ExportSampleStage(channelCount(p), p.gainLinear, p.grenzeFrames, p.nichtEndlich,
                             makeLimiter(p.loudness, p.channels, p.sampleRate, p.outputTrim), p.limiterReadings,
                             p.kappung);
}

void report(const PCMWriterParameters& p, double fraction) {
    if (p.progress) p.progress(fraction);
}

// Reads every block through the stage and hands what is left to `write`.
template <typename Write>
void pumpBlocks(const PCMWriterParameters& p, SampleReader& reader, ExportSampleStage& stage, Write&& write) {
    for (;;) {
        throwIfExportCancelled(p.stop);
        auto chunk = nextExportChunk(reader, "error.reader.generic");
        if (!chunk) break;
        stage.process(chunk->samples);
        if (chunk->samples.empty()) continue;
        write(chunk->samples);
        report(p, blockProgress(chunk->startSeconds, p.duration));
    }
}

// What an 8-bit step cannot carry: a channel of a block that stays under half
// a step and swings by less than a 64th of one (an offset, a tone some 80 dB
// down, denormals) rounds to silence, where dither would make it -42 LUFS of
// hiss in a file whose source measures as not measurable. A channel with
// sound dither carries, even far under a step, keeps its dither.
void silenceWhatEightBitsCannotCarry(std::vector<float>& samples, int channels) {
    constexpr float halfStep = 0.5f / 128, leastSwing = 1.0f / (128 * 64);
    const auto frames = samples.size() / std::size_t(channels);
    for (int c = 0; c < channels; ++c) {
        float low = 0, high = 0;
        bool carried = false;
        for (std::size_t f = 0; f < frames && !carried; ++f) {
            const float x = samples[f * std::size_t(channels) + std::size_t(c)];
            if (f == 0) low = high = x;
            low = std::min(low, x);
            high = std::max(high, x);
            carried = !(std::fabs(x) < halfStep) || !(high - low < leastSwing);
        }
        if (carried) continue;
        for (std::size_t f = 0; f < frames; ++f) samples[f * std::size_t(channels) + std::size_t(c)] = 0.0f;
    }
}

}  // namespace

PCMReaderAndFile openPCMReaderAndFile(const PCMWriterParameters& p, WavFileWriter::HeaderBuilder header) {
    SampleReaderOptions options;
    options.trackIndex = p.trackIndex;
    options.channels = channelCount(p);
    options.matrix = p.matrix;
    options.soundless = p.nichtEndlich;
    if (p.readerSampleRate) {
        if (!std::isfinite(*p.readerSampleRate) || *p.readerSampleRate < 1)
            throw std::invalid_argument("reader sample rate out of range");
        options.sampleRate = int(std::lround(*p.readerSampleRate));
    }
    PCMReaderAndFile opened;
    opened.reader = openExportReader(p.source, options, ReaderRefusal::failedWithDescription);
    opened.file = std::make_unique<WavFileWriter>(p.url, std::move(header));
    return opened;
}

void writeIntegerPCMWAV(const PCMWriterParameters& p) {
    if (p.bitDepth != 8 && p.bitDepth != 16 && p.bitDepth != 24)
        throw std::invalid_argument("integer WAV takes 8, 16 or 24 bits");
    const int channels = channelCount(p);
    auto opened = openPCMReaderAndFile(p, [channels, bits = p.bitDepth, rate = p.sampleRate](std::uint32_t bytes) {
        return wavHeaderPCM(channels, bits, bytes, rate);
    });
    ExportSampleStage stage = makeStage(p);
    auto defaults = p.defaults ? p.defaults : TarvelloTestEnvironment::defaults();
    IntegerPCMDither dither(p.bitDepth, channels, defaults->boolean("dither.shaped16"), std::nullopt, p.sampleRate);
    // Eight bits are coarse enough for their dither to be heard and measured:
    // where the source is silent, or holds less than a step can carry, so is
    // the delivery.
    if (p.bitDepth == 8) dither.keepDigitalSilence();
    WavFileWriter& file = *opened.file;
    const auto write = [&](std::vector<float>& samples) {
        if (p.bitDepth == 8) silenceWhatEightBitsCannotCarry(samples, channels);
        file.append(dither.quantizeToBytes(std::span<const float>(samples)));
    };
    pumpBlocks(p, *opened.reader, stage, write);
    throwIfExportCancelled(p.stop);
    if (auto tail = stage.tail(); !tail.empty()) write(tail);
    file.finish();
    report(p, 1.0);
}

void writeFloatWAV(const PCMWriterParameters& p) {
    const int channels = channelCount(p);
    auto opened = openPCMReaderAndFile(
        p, [channels, rate = p.sampleRate](std::uint32_t bytes) { return wavHeaderFloat(channels, bytes, rate); });
    ExportSampleStage stage = makeStage(p);

    WavFileWriter& file = *opened.file;
    auto writeFloats = [&](const std::vector<float>& samples) {
        file.append({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * sizeof(float)});
    };
    pumpBlocks(p, *opened.reader, stage, writeFloats);
    // A stop after the last block no longer keeps the float file from being finished.
    if (auto tail = stage.tail(); !tail.empty()) writeFloats(tail);
    file.finish();
    report(p, 1.0);
}

}  // namespace tarvello::AudioExporter
