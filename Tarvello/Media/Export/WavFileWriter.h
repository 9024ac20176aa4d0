#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "Tarvello/Media/Export/ExportOutputFile.h"

namespace tarvello {

namespace AudioExporter {

// The most sample bytes a WAV file of ours holds (2^32 - 65): every RIFF size
// then fits its 32-bit field with room to spare.
inline constexpr std::uint64_t wavDataByteLimit = 4'294'967'231ull;

// Complete headers with a 16-byte "fmt " chunk; the data chunk follows them
// directly. Values that do not fit the header's fields (channels, block
// alignment, byte rate or a rounded sample rate beyond their widths, or a
// sample rate that is not finite) throw std::invalid_argument.
std::vector<std::uint8_t> wavHeaderPCM(int channels, int bitDepth, std::uint32_t dataBytes, double sampleRate);
std::vector<std::uint8_t> wavHeaderFloat(int channels, std::uint32_t dataBytes, double sampleRate);
// formatTag 6 (A-law) or 7 (mu-law); one channel at 8000 Hz.
std::vector<std::uint8_t> wavHeaderG711(std::uint16_t formatTag, std::uint32_t dataBytes);

// Throws AudioExportError::fileTooLarge when a block of `blockBytes` after
// `writtenBytes` would pass the limit.
void checkWavDataBound(std::uint64_t writtenBytes, std::uint64_t blockBytes);

}  // namespace AudioExporter

// Writes a WAV file the one way all our WAV writers do: a header with a data
// size of 0, the sample blocks behind it, and at the end the same header with
// the final size written over the first. A file that is not finished keeps
// the placeholder header, so it never claims data it may not hold.
class WavFileWriter {
public:
    using HeaderBuilder = std::function<std::vector<std::uint8_t>(std::uint32_t dataBytes)>;

    // Builds the placeholder before the file is made, so arguments the header
    // cannot hold fail without touching the destination. Throws
    // AudioExportError::cannotCreateWriter and the file's write errors.
    WavFileWriter(const std::filesystem::path& path, HeaderBuilder header);

    // Throws AudioExportError::fileTooLarge (nothing written) or a write error.
    void append(std::span<const std::uint8_t> block);
    // Writes the final header and closes the file (a close error is ignored).
    void finish();
    // Closes without patching.
    void abandon() { file_.closeQuietly(); }

    std::uint64_t dataBytes() const { return dataBytes_; }

private:
    HeaderBuilder header_;
    std::vector<std::uint8_t> placeholder_;
    ExportOutputFile file_;
    std::uint64_t dataBytes_ = 0;
};

}  // namespace tarvello
