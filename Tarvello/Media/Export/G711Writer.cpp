/*
 * Turns one sound track into a mono 8000 Hz WAV of G.711 bytes. The reader delivers floats already
 * resampled and mixed, chunk by chunk; each chunk is repaired, counted for clipping, rounded to 16
 * bits, coded to one byte per sample and appended. Two counters run along with the loop and are
 * reported only once the file is finished.
 */
#include "Tarvello/Media/Export/G711Writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Media/Export/WavFileWriter.h"

namespace tarvello::AudioExporter {

// Adds a bias of 33 to a 14-bit magnitude, so the leading one bit gives the segment and the four
// bits below it the step. For 1000: 250 + 33 = 283, nine bits wide, so segment 3, step 1, code
// 0x31, stored inverted as 0xCE.
std::uint8_t muLawByte(std::int16_t sample) {
    const int x = sample;
    const int m = std::abs(x >> 2);
    // Without the cap, -32768 would give 8225, and its segment 8 would not fit the three segment
    // bits.
    const unsigned v = m >= 8158 ? 8191u : unsigned(m + 33);
    const int segment = std::bit_width(v) - 6;
    const unsigned code = (unsigned(segment) << 4) | ((v >> (segment + 1)) & 0x0F);
    return std::uint8_t(code ^ (x >= 0 ? 0xFF : 0x7F));
}

std::uint8_t aLawByte(std::int16_t sample) {
    const int x = sample;
    // The shift rounds down, so negatives map -1 to 0 and -32768 to 4095, which stays within
    // twelve bits.
    const unsigned a = x >= 0 ? unsigned(x >> 3) : unsigned(-(x >> 3) - 1);
    const int segment = a < 32 ? 0 : std::bit_width(a) - 5;
    const unsigned mantissa = segment < 2 ? (a >> 1) & 0x0F : (a >> segment) & 0x0F;
    const unsigned code = (unsigned(segment) << 4) | mantissa;
    return std::uint8_t(code ^ (x >= 0 ? 0xD5 : 0x55));
}

std::int16_t linear16(float sample) {
    if (std::isnan(sample)) return 0;
    const double scaled = double(sample) * 32768.0;
    const double rounded = scaled < 0 ? std::trunc(scaled - 0.5) : std::trunc(scaled + 0.5);
    // Clamping comes before the cast, since 1.0 scales to 32768, one above the largest 16-bit
    // value.
    return std::int16_t(std::clamp(rounded, -32768.0, 32767.0));
}

void writeG711WAV(const G711WriterParameters& p) {
    const bool muLaw = p.codec.kind == AudioConversionPlan::Codec::Kind::g711uLaw;
    const std::uint16_t formatTag = muLaw ? 7 : 6;

    SampleReaderOptions options;
    options.trackIndex = p.trackIndex;
    options.sampleRate = 8000;
    options.channels = 1;
    if (p.sourceChannels > 1) {
        // Volume in single precision, as a mixer's parameter would hold it.
        const float volume = float(1.0 / std::sqrt(double(p.sourceChannels)));
        options.matrix = ChannelMatrix{int(p.sourceChannels), 1, std::vector<double>(p.sourceChannels, volume)};
    }
    // Declared before the reader, which holds its address and so must be destroyed first.
    NichtEndlichZaehler replaced;
    options.soundless = &replaced;
    auto reader = openExportReader(p.source, options, ReaderRefusal::failedWithDescription);
    WavFileWriter file(p.url, [formatTag](std::uint32_t bytes) { return wavHeaderG711(formatTag, bytes); });

    KappungsZaehler clipped;
    std::vector<std::uint8_t> block;
    for (;;) {
        throwIfExportCancelled(p.stop);
        auto chunk = nextExportChunk(*reader, "error.reader.generic");
        if (!chunk) break;
        // Repair comes first, so that an infinite sample counts as replaced and not as clipped
        // too.
        replaced.add(repairInvalidSamples(chunk->samples));
        clipped.add(chunk->samples);
        block.clear();
        block.reserve(chunk->samples.size());
        for (float sample : chunk->samples) {
            const std::int16_t linear = linear16(sample);
            block.push_back(muLaw ? muLawByte(linear) : aLawByte(linear));
        }
        file.append(block);
        if (p.progress) p.progress(blockProgress(chunk->startSeconds, p.duration));
    }
    file.finish();
    replaced.reportNonFinite(p.note);
    clipped.reportClipped(p.note);
    if (p.progress) p.progress(1.0);
}

}  // namespace tarvello::AudioExporter
