/*
 * Copies an audio track into an extensible WAV file, either as the stored packet bytes or as
 * decoded floats packed to a given depth. copyPCMToWAV first writes a header with a data length of
 * zero, then passes each block through trimming, byte swapping and channel reordering, and at the
 * end writes the header again with the real length. This works because the header always has the
 * same size. The mask and the channel order follow the WAVE rule that channels are stored by
 * ascending speaker bit.
 */
#include "Tarvello/Media/Export/PCMCopyToWAV.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/PacketReader.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/ExportOutputFile.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

namespace tarvello::AudioTrackExtractor {
namespace {

// The WAVE speaker bit of a label; 0 for none. Ls/Rs are the side pair beside a rear pair.
std::uint32_t speakerBit(std::uint32_t label, bool rearsPresent) {
    switch (label) {
        case 1: return 0x1;
        case 2: return 0x2;
        case 3: return 0x4;
        case 4: return 0x8;
        // Labels 33 and 34 take 0x10 and 0x20, so beside them 5 and 6 move to the side bits.
        // Otherwise two channels would claim one bit and the layout would be refused.
        case 5: return rearsPresent ? 0x200 : 0x10;
        case 6: return rearsPresent ? 0x400 : 0x20;
        case 7: return 0x40;
        case 8: return 0x80;
        case 9: return 0x100;
        case 10: return 0x200;
        case 11: return 0x400;
        case 12: return 0x800;
        case 13: return 0x1000;
        case 14: return 0x2000;
        case 15: return 0x4000;
        case 16: return 0x8000;
        case 17: return 0x10000;
        case 18: return 0x20000;
        case 33: return 0x10;
        case 34: return 0x20;
        default: return 0;
    }
}

void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    // Lowest byte first, as RIFF wants it: 0x1234 is stored as 34 12. Bits above the lower 16 are
    // dropped.
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
// The array of five is four letters and the terminator, which is not written.
void putTag(std::vector<std::uint8_t>& b, const char (&tag)[5]) { b.insert(b.end(), tag, tag + 4); }

[[noreturn]] void copyReadFailure(const MediaError& error) {
    std::string text = error.localizedDescription();
    throw AudioExportError::failed(text.empty() ? localized("error.readFailed") : text);
}

// Packed little-endian samples of the given depth from decoded float.
std::vector<std::uint8_t> packSamples(const std::vector<float>& samples, int bits, bool isFloat) {
    std::vector<std::uint8_t> out;
    out.reserve(samples.size() * std::size_t(bits / 8));
    if (isFloat) {
        // Floats are copied as they lie in memory, four bytes each, whatever the depth says.
        out.resize(samples.size() * 4);
        std::memcpy(out.data(), samples.data(), out.size());
        return out;
    }
    const double scale = std::ldexp(1.0, bits - 1);
    for (float x : samples) {
        // At 16 bits the scale is 32768: 0.5 gives 16384, and 1.0 is held to 32767. NaN and
        // infinities become silence, as they have no integer value.
        double r = std::isfinite(x) ? std::clamp(std::round(double(x) * scale), -scale, scale - 1) : 0.0;
        auto code = std::uint32_t(std::int32_t(std::int64_t(r)));
        // 8-bit WAV samples are unsigned with silence at 128, so -128 is stored as 0 and 127 as
        // 255.
        if (bits == 8) {
            out.push_back(std::uint8_t(code + 128));
            continue;
        }
        // Writes the low bytes of the two's complement code; at 24 bits, -1 becomes FF FF FF.
        for (int byte = 0; byte < bits / 8; ++byte) out.push_back(std::uint8_t(code >> (8 * byte)));
    }
    return out;
}

}  // namespace

ChannelMaskAndOrder waveChannelMaskAndOrder(const std::optional<ChannelLayoutRecord>& layout, int channelCount) {
    if (!layout) return {};
    // A bitmap is used as the mask only if it has one bit for each channel, else the mask is 0. It
    // comes without an order, so the channels stay as they are.
    if (layout->tag == ChannelLayoutTag::useChannelBitmap)
        return {std::popcount(layout->bitmap) == channelCount ? layout->bitmap : 0u, std::nullopt};
    std::vector<std::uint32_t> labels;
    if (layout->tag == ChannelLayoutTag::useChannelDescriptions) {
        labels = layout->labels;
    } else if (auto expanded = expandChannelLayoutTag(layout->tag)) {
        labels = *expanded;
    }
    // A layout that does not name every channel exactly once in number gives neither a mask nor an
    // order.
    if (labels.empty() || int(labels.size()) != channelCount) return {};
    // Has to be known before the first label is translated, as it changes the bits of labels 5 and
    // 6.
    const bool rears = std::any_of(labels.begin(), labels.end(), [](std::uint32_t l) { return l == 33 || l == 34; });
    std::vector<std::uint32_t> bits;
    std::uint32_t mask = 0;
    for (std::uint32_t label : labels) {
        const std::uint32_t bit = speakerBit(label, rears);
        // One label without a speaker bit, or two on the same bit, gives up the whole layout: a
        // mask must have one bit per channel.
        if (bit == 0 || (mask & bit)) return {};
        bits.push_back(bit);
        mask |= bit;
    }
    std::vector<int> order(labels.size());
    std::iota(order.begin(), order.end(), 0);
    // Labels 3, 1, 2 have the bits 4, 1, 2 and give the order 1, 2, 0: the first output channel is
    // taken from source channel 1, counted from 0.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return bits[std::size_t(a)] < bits[std::size_t(b)]; });
    bool identity = true;
    for (std::size_t i = 0; i < order.size(); ++i) identity = identity && order[i] == int(i);
    // No order is returned when the channels are in place already, which spares the copy a pass
    // over each block.
    return {mask, identity ? std::nullopt : std::optional<std::vector<int>>(std::move(order))};
}

ChannelMaskAndOrder waveChannelMaskAndOrder(const MediaTrack& track) {
    return waveChannelMaskAndOrder(Kanalbelegung::layoutOf(track), track.channels);
}

bool storedInterleaved(const MediaTrack& track) {
    static constexpr const char* names[] = {"pcm_s16le", "pcm_s16be", "pcm_s24le", "pcm_s24be", "pcm_s32le",
                                            "pcm_s32be", "pcm_f32le", "pcm_f32be"};
    // Whole names are compared, so pcm_u8 or a planar variant gives false.
    return std::find(std::begin(names), std::end(names), track.codecName) != std::end(names);
}

std::vector<std::uint8_t> extensibleWAVHeader(int channels, std::uint32_t sampleRate, int bitsPerSample, bool isFloat,
                                              std::uint32_t channelMask, std::uint32_t dataBytes) {
    // 524288 bits are 65536 bytes a frame, the first size that no longer fits the 16-bit block
    // align field.
    if (channels < 0 || channels > 0xFFFF || bitsPerSample < 0 || bitsPerSample > 0xFFFF ||
        std::int64_t(channels) * bitsPerSample >= 524288)
        throw std::invalid_argument("channels or bits out of range for a WAV header");
    const std::uint32_t blockAlign = std::uint32_t(channels * bitsPerSample / 8);
    std::vector<std::uint8_t> b;
    b.reserve(68);
    putTag(b, "RIFF");
    // The RIFF size leaves out its own tag and length, 8 of the 68 header bytes, hence 60.
    // dataBytes may be at most 4294967235, or the sum wraps.
    put32(b, dataBytes + 60);
    putTag(b, "WAVE");
    putTag(b, "fmt ");
    // The fmt chunk has 16 basic bytes, 2 for the extension's length and 22 of extension: valid
    // bits, channel mask and the 16-byte subformat.
    put32(b, 40);
    put16(b, 0xFFFE);
    put16(b, std::uint32_t(channels));
    put32(b, sampleRate);
    put32(b, sampleRate * blockAlign);
    put16(b, blockAlign);
    put16(b, std::uint32_t(bitsPerSample));
    put16(b, 22);
    put16(b, std::uint32_t(bitsPerSample));
    put32(b, channelMask);
    // Starts the subformat: 3 marks float samples, 1 integer ones. The bytes after it are the same
    // for both.
    put32(b, isFloat ? 3 : 1);
    put16(b, 0x0000);
    put16(b, 0x0010);
    for (std::uint8_t v : {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) b.push_back(v);
    putTag(b, "data");
    put32(b, dataBytes);
    return b;
}

void swapSampleBytes(std::span<std::uint8_t> block, int bytesPerSample) {
    if (bytesPerSample < 2) return;
    const std::size_t width = std::size_t(bytesPerSample);
    // 01 02 03 becomes 03 02 01. Bytes at the end that do not fill a sample stay as they are.
    for (std::size_t at = 0; at + width <= block.size(); at += width)
        std::reverse(block.begin() + std::ptrdiff_t(at), block.begin() + std::ptrdiff_t(at + width));
}

std::vector<std::uint8_t> reorderChannels(std::span<const std::uint8_t> block, const std::vector<int>& order,
                                          int bytesPerSample) {
    std::vector<std::uint8_t> out(block.size());
    const std::size_t width = std::size_t(bytesPerSample);
    const std::size_t stride = order.size() * width;
    // An empty order would leave the loop below without a step forward.
    if (stride == 0) return out;
    for (std::size_t frame = 0; frame + stride <= block.size(); frame += stride)
        for (std::size_t i = 0; i < order.size(); ++i)
            std::memcpy(out.data() + frame + i * width, block.data() + frame + std::size_t(order[i]) * width, width);
    return out;
}

void copyPCMToWAV(const PCMCopyParameters& p) {
    std::unique_ptr<PacketReader> packets;
    std::unique_ptr<SampleReader> decoded;
    try {
        // Just one of the two readers is created, and the code below tells the routes apart by
        // which pointer is set.
        if (p.native) {
            packets = std::make_unique<PacketReader>(p.source, TrackKind::audio, p.trackIndex, p.stop);
        } else {
            SampleReaderOptions options;
            options.trackIndex = p.trackIndex;
            options.stop = p.stop;
            decoded = std::make_unique<SampleReader>(p.source, options);
        }
    } catch (const MediaError&) {
        throw AudioExportError::cannotCreateReader();
    } catch (const CancellationError&) {
        throw AudioExportError::cancelled();
    }
    // Opened only after the reader, so a source that cannot be read is reported before the output
    // is touched.
    ExportOutputFile file(p.url);
    const auto rate = std::uint32_t(std::lround(p.sampleRate));
    file.write(extensibleWAVHeader(p.channels, rate, p.bitsPerSample, p.isFloat, p.channelMask, 0));

    // Seconds per timestamp unit, used for progress alone: at 1/48000, a timestamp of 96000 is 2
    // s.
    const double tick = packets && packets->track().timeBaseDen > 0
                            ? double(packets->track().timeBaseNum) / packets->track().timeBaseDen
                            : 0.0;
    std::uint64_t total = 0;
    bool torn = false;
    for (;;) {
        if (p.stop.stop_requested()) throw AudioExportError::cancelled();
        std::vector<std::uint8_t> block;
        double seconds = 0;
        try {
            if (packets) {
                auto packet = packets->next();
                if (!packet) break;
                // Empty packets are skipped here, so one that follows a torn block does not count
                // as damage.
                if (packet->size <= 0) continue;
                block.assign(packet->data, packet->data + packet->size);
                seconds = double(packet->pts) * tick;
            } else {
                auto chunk = decoded->nextChunk();
                if (!chunk) break;
                block = packSamples(chunk->samples, p.bitsPerSample, p.isFloat);
                seconds = chunk->startSeconds;
            }
        } catch (const MediaError& error) {
            copyReadFailure(error);
        } catch (const CancellationError&) {
            throw AudioExportError::cancelled();
        }
        if (block.empty()) continue;
        // A file cut inside a frame ends in a torn one, which is dropped as
        // every decoder drops it; a torn frame before others is damage.
        if (p.bytesPerFrame <= 0 || torn) throw AudioExportError::failed(localized("error.audioReadFailed"));
        // With 4 bytes a frame, a block of 4098 keeps 4096 and sets the flag; any later block with
        // data then throws.
        if (const std::size_t rest = block.size() % std::size_t(p.bytesPerFrame); rest != 0) {
            block.resize(block.size() - rest);
            torn = true;
            if (block.empty()) continue;
        }
        // Only packets can hold big-endian samples; packSamples already writes the low byte first.
        if (p.native && p.bigEndian) swapSampleBytes(block, p.bytesPerSample);
        if (p.order) block = reorderChannels(block, *p.order, p.bytesPerSample);
        total += block.size();
        // Tested before writing, so the data never grows past the limit. The limit itself must fit
        // 32 bits, because the total is cast to that for the header.
        if (total > p.dataLimit) throw AudioExportError::fileTooLarge();
        file.write(block);
        if (p.progress && std::isfinite(seconds)) p.progress(std::clamp(seconds / p.duration, 0.0, 0.999));
    }
    // Checked before the header gets its length: if this throws, the file still declares no data.
    if (packets) {
        const std::uint64_t frames = p.bytesPerFrame > 0 ? total / std::uint64_t(p.bytesPerFrame) : 0;
        requireCompleteSource(packets->opening(), packets->track(), std::int64_t(frames), p.stop);
    } else {
        requireCompleteSource(*decoded);
    }
    // Only the length differs from the first header, so the same 68 bytes are overwritten and no
    // sample is touched.
    file.writeAt(0, extensibleWAVHeader(p.channels, rate, p.bitsPerSample, p.isFloat, p.channelMask,
                                        std::uint32_t(total)));
    file.close();
    if (p.progress) p.progress(1.0);
}

}  // namespace tarvello::AudioTrackExtractor
