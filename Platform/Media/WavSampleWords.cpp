#include "Platform/Media/WavSampleWords.h"

#include "Platform/Media/HeaderBlocks.h"
#include "Platform/Media/RiffCompaction.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tarvello::ffmpeg {
namespace {

// An AIFF header that lays out many chunks before its format is walked no further.
constexpr int wordsChunkLimit = 4096;

std::uint16_t wordsBE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t wordsBE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
std::uint16_t wordsLE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t wordsLE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

struct StatedFormat {
    std::uint16_t channels = 0;
    std::uint16_t containerBits = 0;
    std::uint16_t code = 0;  // the tag, or the first two bytes of an extensible sub-format
    bool extensible = false;
    std::optional<std::uint64_t> dataBytes;  // of the last data chunk, as the library reads it
};

// The first "fmt " chunk, the one the library parses; its extension only as
// the library takes it: a body of at least 40 bytes whose extension size says
// 22 or more.
std::optional<StatedFormat> statedFormat(int fd) {
    HeaderBlocks reader(fd);
    std::uint8_t head[12];
    if (!reader.read(head, sizeof head, 0) || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
    if (std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0 && std::memcmp(head, "BW64", 4) != 0)
        return std::nullopt;
    std::optional<StatedFormat> format;
    // The library reads the last data chunk, before its format or after it.
    std::optional<std::uint64_t> dataBytes;
    std::uint64_t at = 12;
    // As many chunks as the decoder's view of the file walks; a layout it
    // refuses to read is no format.
    for (std::size_t kept = 0;;) {
        std::uint8_t chunk[8];
        if (!reader.read(chunk, sizeof chunk, at)) break;
        const std::uint32_t size = wordsLE32(chunk + 4);
        if (RiffCompaction::keeps(reinterpret_cast<const char*>(chunk), size) && ++kept > RiffCompaction::maximumKept)
            return std::nullopt;
        if (!format && std::memcmp(chunk, "fmt ", 4) == 0) {
            std::uint8_t body[26] = {};
            if (size < 16 || !reader.read(body, size >= 40 ? 26 : 16, at + 8)) return std::nullopt;
            format = StatedFormat{wordsLE16(body + 2), wordsLE16(body + 14), wordsLE16(body), false, std::nullopt};
            if (format->code == 0xFFFE) {
                if (size < 40 || wordsLE16(body + 16) < 22) return std::nullopt;
                format->code = wordsLE16(body + 24);
                format->extensible = true;
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // A size of a writer that could not go back runs to the end: no length to count.
            if (size == 0 || size == 0xFFFFFFFFu) {
                dataBytes.reset();
                break;
            }
            dataBytes = size;
        }
        at += 8 + std::uint64_t{size} + (size & 1);
    }
    if (format) format->dataBytes = dataBytes;
    return format;
}

AVCodecID containerCodec(const StatedFormat& format) {
    if (format.code == 1) {
        switch (format.containerBits) {
        case 8: return AV_CODEC_ID_PCM_U8;
        case 16: return AV_CODEC_ID_PCM_S16LE;
        case 24: return AV_CODEC_ID_PCM_S24LE;
        case 32: return AV_CODEC_ID_PCM_S32LE;
        default: return AV_CODEC_ID_NONE;
        }
    }
    if (format.code == 3) {
        if (format.containerBits == 32) return AV_CODEC_ID_PCM_F32LE;
        if (format.containerBits == 64) return AV_CODEC_ID_PCM_F64LE;
    }
    return AV_CODEC_ID_NONE;
}

bool isWavInput(const AVFormatContext* input) {
    return input && input->iformat && std::string_view(input->iformat->name) == "wav" && input->nb_streams >= 1;
}

struct StatedAiffFormat {
    std::uint16_t channels = 0;
    std::uint16_t sampleBits = 0;
    bool littleEndian = false;
};

// The first COMM chunk of an AIFF-C file, the one the library parses.
std::optional<StatedAiffFormat> statedAiffFormat(int fd) {
    HeaderBlocks reader(fd);
    std::uint8_t head[12];
    if (!reader.read(head, sizeof head, 0) || std::memcmp(head, "FORM", 4) != 0 ||
        std::memcmp(head + 8, "AIFC", 4) != 0)
        return std::nullopt;
    std::uint64_t at = 12;
    for (int i = 0; i < wordsChunkLimit; ++i) {
        std::uint8_t chunk[8];
        if (!reader.read(chunk, sizeof chunk, at)) break;
        const std::uint32_t size = wordsBE32(chunk + 4);
        if (std::memcmp(chunk, "COMM", 4) == 0) {
            std::uint8_t body[22];
            if (size < sizeof body || !reader.read(body, sizeof body, at + 8)) return std::nullopt;
            return StatedAiffFormat{wordsBE16(body), wordsBE16(body + 6), std::memcmp(body + 18, "sowt", 4) == 0};
        }
        at += 8 + std::uint64_t{size} + (size & 1);
    }
    return std::nullopt;
}

bool isSampleCodec(AVCodecID id) { return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT; }

}  // namespace

bool readWavSamplesAsTheirFormat(AVFormatContext* input, int fd) {
    if (!isWavInput(input) || fd < 0) return true;
    AVStream* stream = input->streams[0];
    AVCodecParameters* par = stream->codecpar;
    // Compressed sound found in the samples is left to its decoder; valid
    // bits the library has no sample type for leave no codec at all.
    if (par->codec_type != AVMEDIA_TYPE_AUDIO || (par->codec_id != AV_CODEC_ID_NONE && !isSampleCodec(par->codec_id)))
        return true;
    const auto format = statedFormat(fd);
    if (!format || format->channels == 0 || format->channels != par->ch_layout.nb_channels) return true;
    // 24-bit integers stated in frames of 4-byte words, with no EXTENSIBLE
    // header to say where their bits stand: the library guesses floats, the
    // bytes read as packed words would be noise. No reading can be vouched for.
    if (!format->extensible && par->codec_id == AV_CODEC_ID_PCM_F24LE) return false;
    const AVCodecID words = containerCodec(*format);
    if (words == AV_CODEC_ID_NONE) return true;
    if (format->extensible && words != par->codec_id) {
        par->codec_id = words;
        par->bits_per_coded_sample = format->containerBits;
        // The library counted the length in samples of the size it took.
        if (stream->duration != AV_NOPTS_VALUE && format->dataBytes)
            stream->duration = static_cast<std::int64_t>(*format->dataBytes / (format->channels * (format->containerBits / 8u)));
    }
    if (words != par->codec_id) return true;
    // A frame is one word a channel, whatever frame size the header states
    // beside: read in packets of another size, frames would be torn.
    par->block_align = format->channels * (format->containerBits / 8);
    return true;
}

void readAiffSamplesAsTheirFormat(AVFormatContext* input, int fd) {
    if (!input || !input->iformat || std::string_view(input->iformat->name) != "aiff" || input->nb_streams < 1 ||
        fd < 0)
        return;
    AVStream* stream = input->streams[0];
    AVCodecParameters* par = stream->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id != AV_CODEC_ID_PCM_S16LE) return;
    const auto format = statedAiffFormat(fd);
    if (!format || !format->littleEndian || format->channels == 0 ||
        format->channels != par->ch_layout.nb_channels)
        return;
    // Sizes that are no whole bytes fill the bytes they need, from the top.
    static constexpr AVCodecID bySize[] = {AV_CODEC_ID_PCM_S8, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S24LE,
                                           AV_CODEC_ID_PCM_S32LE};
    if (format->sampleBits < 1 || format->sampleBits > 32) return;
    const int bytes = (format->sampleBits + 7) / 8;
    par->codec_id = bySize[bytes - 1];
    par->bits_per_coded_sample = 8 * bytes;
    par->block_align = format->channels * bytes;
    par->bit_rate = std::int64_t{par->sample_rate} * par->block_align * 8;
}

bool readsCodedSound(const AVFormatContext* input) {
    if (!isWavInput(input)) return false;
    const AVCodecParameters* par = input->streams[0]->codecpar;
    return par->codec_type == AVMEDIA_TYPE_AUDIO && !isSampleCodec(par->codec_id);
}

}  // namespace tarvello::ffmpeg
