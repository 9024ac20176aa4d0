/*
 * Builds WAV headers byte by byte, low byte first, and writes files whose size is known only at
 * the end. The header functions pass their numbers through shared range checks before adding the
 * chunks that differ between formats. The writer calls its header function twice, with 0 at the
 * start and with the real count in finish(). Both results must have the same length, because the
 * second is written over the first and the samples begin right behind it.
 */
#include "Tarvello/Media/Export/WavFileWriter.h"

#include <cmath>
#include <stdexcept>

#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {
namespace {

struct HeaderBytes {
    std::vector<std::uint8_t> bytes;
    // The array type takes a literal of four letters and its closing zero, which is not written.
    void ascii(const char (&id)[5]) {
        for (int i = 0; i < 4; ++i) bytes.push_back(std::uint8_t(id[i]));
    }
    // Higher bits are dropped without a word, so values must be range-checked before they come
    // here.
    void le16(std::uint32_t v) {
        bytes.push_back(std::uint8_t(v));
        bytes.push_back(std::uint8_t(v >> 8));
    }
    void le32(std::uint32_t v) {
        le16(v & 0xFFFF);
        le16(v >> 16);
    }
};

constexpr std::uint64_t maxField16 = 0xFFFF;
constexpr std::uint64_t maxField32 = 0xFFFFFFFF;

std::uint32_t sampleRateField(double sampleRate) {
    if (!std::isfinite(sampleRate)) throw std::invalid_argument("WAV sample rate is not finite");
    // Rounds to the nearest whole rate and lifts anything below 1 to 1: 44099.6 becomes 44100, and
    // 0 becomes 1.
    double rounded = std::max(std::round(sampleRate), 1.0);
    if (rounded > double(maxField32)) throw std::invalid_argument("WAV sample rate too large");
    return std::uint32_t(rounded);
}

// RIFF, fmt with the given block layout, and the caller adds the rest.
HeaderBytes riffFmt(std::uint32_t riffSize, std::uint16_t formatTag, int channels, std::uint32_t rate,
                    std::uint64_t blockAlign, int bitsPerSample) {
    // Multiplied in 64 bits, so that a rate too large for the 32-bit field is seen by the check
    // below and does not wrap into a plausible one.
    std::uint64_t byteRate = std::uint64_t(rate) * blockAlign;
    if (channels < 1 || std::uint64_t(channels) > maxField16 || blockAlign > maxField16 || byteRate > maxField32 ||
        bitsPerSample < 0 || std::uint64_t(bitsPerSample) > maxField16)
        throw std::invalid_argument("WAV format fields out of range");
    HeaderBytes h;
    h.ascii("RIFF");
    h.le32(riffSize);
    h.ascii("WAVE");
    h.ascii("fmt ");
    h.le32(16);
    h.le16(formatTag);
    h.le16(std::uint32_t(channels));
    h.le32(rate);
    h.le32(std::uint32_t(byteRate));
    h.le16(std::uint32_t(blockAlign));
    h.le16(std::uint32_t(bitsPerSample));
    return h;
}

std::uint32_t riffSize(std::uint32_t dataBytes, std::uint32_t headerBytes) {
    // The RIFF size leaves out its own first 8 bytes: 1000 data bytes behind a 44-byte header give
    // 1036.
    std::uint64_t size = std::uint64_t(dataBytes) + headerBytes - 8;
    if (size > maxField32) throw std::invalid_argument("WAV data size too large");
    return std::uint32_t(size);
}

}  // namespace

namespace AudioExporter {

std::vector<std::uint8_t> wavHeaderPCM(int channels, int bitDepth, std::uint32_t dataBytes, double sampleRate) {
    channels = std::max(1, channels);
    std::uint64_t blockAlign = std::uint64_t(std::max(0, bitDepth) / 8) * std::uint64_t(channels);
    HeaderBytes h = riffFmt(riffSize(dataBytes, 44), 1, channels, sampleRateField(sampleRate), blockAlign, bitDepth);
    h.ascii("data");
    h.le32(dataBytes);
    return std::move(h.bytes);
}

std::vector<std::uint8_t> wavHeaderFloat(int channels, std::uint32_t dataBytes, double sampleRate) {
    channels = std::max(1, channels);
    std::uint64_t blockAlign = std::uint64_t(channels) * 4;
    // 56 is the 44 bytes of the plain header and 12 for the fact chunk, which states the frames:
    // 800 bytes in stereo are 800 / 8 = 100.
    HeaderBytes h = riffFmt(riffSize(dataBytes, 56), 3, channels, sampleRateField(sampleRate), blockAlign, 32);
    h.ascii("fact");
    h.le32(4);
    h.le32(std::uint32_t(dataBytes / blockAlign));
    h.ascii("data");
    h.le32(dataBytes);
    return std::move(h.bytes);
}

std::vector<std::uint8_t> wavHeaderG711(std::uint16_t formatTag, std::uint32_t dataBytes) {
    HeaderBytes h = riffFmt(riffSize(dataBytes, 44), formatTag, 1, 8000, 1, 8);
    h.ascii("data");
    h.le32(dataBytes);
    return std::move(h.bytes);
}

void checkWavDataBound(std::uint64_t writtenBytes, std::uint64_t blockBytes) {
    // The first test keeps the subtraction from going below zero, and subtracting instead of
    // adding keeps a huge block from wrapping the sum.
    if (writtenBytes > wavDataByteLimit || blockBytes > wavDataByteLimit - writtenBytes)
        throw AudioExportError::fileTooLarge();
}

}  // namespace AudioExporter

// Members are initialised in the order the class declares them, so header_, placeholder_ and file_
// must stay in that order there.
WavFileWriter::WavFileWriter(const std::filesystem::path& path, HeaderBuilder header)
    : header_(std::move(header)), placeholder_(header_(0)), file_(path) {
    file_.write(placeholder_);
}

void WavFileWriter::append(std::span<const std::uint8_t> block) {
    AudioExporter::checkWavDataBound(dataBytes_, block.size());
    file_.write(block);
    // Counted after the write, so a block whose write throws is not part of the size.
    dataBytes_ += block.size();
}

void WavFileWriter::finish() {
    // The cast loses nothing, as append() holds the count to the limit. Even there the RIFF size
    // of a float file fits: 4294967231 + 56 - 8 = 4294967279.
    std::vector<std::uint8_t> header = header_(std::uint32_t(dataBytes_));
    file_.writeAt(0, header);
    file_.closeQuietly();
}

}  // namespace tarvello
