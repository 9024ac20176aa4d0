#include <cerrno>
#include <cstring>
#include <fstream>

#include "MXFStore.h"

namespace tarvello::mxf {
namespace fs = std::filesystem;

CodestreamHeader parseCodestreamHeader(std::string_view codestream) {
    Reader in(codestream, "JPEG 2000 codestream");
    if (in.u16() != 0xff4f) throw Failure("not a JPEG 2000 codestream (no SOC marker)");
    CodestreamHeader header;
    bool sawSize = false, sawCoding = false, sawQuantization = false;
    // The main header runs up to the first tile-part.
    while (true) {
        const std::uint16_t marker = in.u16();
        if (marker == 0xff90) break;
        if (marker < 0xff30) throw Failure("JPEG 2000 main header damaged");
        const std::uint16_t length = in.u16();
        if (length < 2) throw Failure("JPEG 2000 marker segment too short");
        Reader segment(in.take(length - 2u), "JPEG 2000 marker segment");
        if (marker == 0xff51) {
            if (sawSize) throw Failure("JPEG 2000 main header has two SIZ segments");
            header.rsiz = segment.u16();
            header.xsiz = segment.u32();
            header.ysiz = segment.u32();
            header.xosiz = segment.u32();
            header.yosiz = segment.u32();
            header.xtsiz = segment.u32();
            header.ytsiz = segment.u32();
            header.xtosiz = segment.u32();
            header.ytosiz = segment.u32();
            header.csiz = segment.u16();
            if (header.csiz == 0 || header.csiz > 16384) throw Failure("JPEG 2000 component count out of range");
            header.componentSizing = Bytes(segment.take(3u * header.csiz));
            if (header.xsiz <= header.xosiz || header.ysiz <= header.yosiz)
                throw Failure("JPEG 2000 image area is empty");
            sawSize = true;
        } else if (marker == 0xff52) {
            if (!sawCoding) header.codingStyle = Bytes(segment.take(segment.remaining()));
            sawCoding = true;
        } else if (marker == 0xff5c) {
            if (!sawQuantization) header.quantization = Bytes(segment.take(segment.remaining()));
            sawQuantization = true;
        }
    }
    if (!sawSize || !sawCoding || !sawQuantization) throw Failure("JPEG 2000 main header lacks SIZ, COD or QCD");
    return header;
}

namespace {

std::uint32_t le32(const char* p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}
std::uint16_t le16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}

}  // namespace

WaveChannel readWaveChannel(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot open " + path.string() + ": " + std::strerror(errno));
    std::error_code error;
    const std::uint64_t size = fs::file_size(path, error);
    if (error) throw Failure("cannot open " + path.string() + ": " + error.message());
    char riff[12];
    if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw Failure(path.string() + ": not a RIFF WAVE file");
    WaveChannel wave;
    wave.path = path;
    bool sawFormat = false;
    std::uint64_t position = 12;
    while (position + 8 <= size) {
        char chunk[8];
        in.seekg(static_cast<std::streamoff>(position));
        if (!in.read(chunk, 8)) break;
        const std::uint64_t length = le32(chunk + 4);
        const std::uint64_t body = position + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || length > 4096 || body + length > size) throw Failure(path.string() + ": damaged fmt chunk");
            char format[40] = {};
            in.read(format, static_cast<std::streamsize>(std::min<std::uint64_t>(length, sizeof format)));
            std::uint16_t tag = le16(format);
            wave.channels = le16(format + 2);
            wave.sampleRate = le32(format + 4);
            wave.bits = le16(format + 14);
            // Extensible: the sub-format's first two bytes name the coding.
            if (tag == 0xfffe && length >= 40) tag = le16(format + 24);
            if (tag != 1) throw Failure(path.string() + ": not integer PCM");
            sawFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!sawFormat) throw Failure(path.string() + ": data chunk before fmt chunk");
            wave.dataOffset = body;
            // A data length that overruns the file (an unfinished recording) ends at the file's end.
            wave.dataBytes = std::min<std::uint64_t>(length, size - body);
            return wave;
        }
        position = body + length + (length & 1);
    }
    throw Failure(path.string() + ": no PCM data chunk");
}

}  // namespace tarvello::mxf
