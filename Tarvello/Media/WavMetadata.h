#pragma once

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

    // Top-level chunks in file order; nothing when the file is not RIFF/WAVE.
    // A chunk that overruns the file ends the list. Throws the handle's I/O errors.
    static std::optional<std::vector<ChunkRef>> chunks(MediaReadHandle& handle);

    static bool isInfoList(const std::vector<std::uint8_t>& body);
};

}  // namespace tarvello
