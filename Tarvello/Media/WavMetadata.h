#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Media/MediaReadHandle.h"

namespace tarvello {

// Chunk-level tools for RIFF/WAVE files and the carry-over of their metadata
// chunks (bext, iXML, LIST/INFO) into a newly written WAV file.
struct WavMetadata {
    struct ChunkRef {
        std::string id;
        std::int64_t size = 0;
        std::uint64_t payloadOffset = 0;
        friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
    };

    // The data size of a WAV written to a pipe: its writer could not go back to
    // state the real one, and the sound runs to the end of the file.
    static constexpr std::uint64_t streamedDataSize = 0xFFFFFFFFu;

    // Top-level chunks in file order; nothing when the file is not RIFF/WAVE.
    // A chunk that overruns the file ends the list; a data chunk of the streamed
    // size is the last, reaching to the file's end. Throws the handle's I/O errors.
    static std::optional<std::vector<ChunkRef>> chunks(MediaReadHandle& handle);

    static bool isInfoList(const std::vector<std::uint8_t>& body);
    // Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
    static std::string decodeText(const std::uint8_t* bytes, std::size_t count);

    using Bytes = std::vector<std::uint8_t>;
    using InfoMap = std::map<std::string, std::string>;

    // Carries the source's bext, iXML and INFO tags into a finished WAV target
    // by writing a complete new file beside it and replacing the target with
    // it; on any failure the target stays as it was. A symlinked target is
    // written through (the link stays and names the new bytes); the new file
    // keeps the old one's mode, owner and extended attributes where the process
    // may set them. Throws WavMetadataError for a source or target that is not a
    // regular file and for a read-only target, and the file errors of reading or
    // writing (std::system_error, FileOperationError); finding nothing to do, or
    // a file that cannot be opened, is no error.
    static void copyChunks(const std::filesystem::path& source, const std::filesystem::path& target,
                           const InfoMap& info);

    // Up to `size` bytes at `offset`; empty at the end of the file. Throws I/O errors.
    static Bytes readChunkBody(MediaReadHandle& handle, std::uint64_t size, std::uint64_t offset);
    static std::optional<std::uint32_t> sampleRate(MediaReadHandle& handle, const std::vector<ChunkRef>& chunks);
    static std::optional<std::uint16_t> channelCount(MediaReadHandle& handle, const std::vector<ChunkRef>& chunks);
    static InfoMap parseInfo(const Bytes& body);
    static Bytes buildInfo(const InfoMap& map);
    // Rescales the BWF time reference (samples since midnight) to the target rate, rounding half up.
    static Bytes rescaleTimeReference(Bytes bext, std::uint32_t sourceRate, std::uint32_t targetRate);
    // Marks the five BWF version 2 loudness fields as not set (0x7FFF), for audio they no longer describe.
    static Bytes clearLoudness(Bytes bext);
    static std::array<std::uint8_t, 4> fourCC(const std::string& id);
};

}  // namespace tarvello
