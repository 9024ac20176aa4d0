#pragma once

#include <cstring>

namespace tarvello {

// A Wave64 file names its chunks by GUIDs: the file's own, then for each chunk
// its four-letter name followed by one tail shared by all of them ("wave",
// "fmt ", "data"). Its sizes are 64 bits and count the 24-byte chunk header.
inline constexpr unsigned char wave64FileGUID[16] = {'r', 'i', 'f', 'f', 0x2e, 0x91, 0xcf, 0x11,
                                                     0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};
inline constexpr unsigned char wave64ChunkTail[12] = {0xf3, 0xac, 0xd3, 0x11, 0x8c, 0xd1,
                                                      0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};

// Whether 16 bytes are the GUID of the chunk `name` (four letters).
inline bool isWave64Chunk(const unsigned char* guid, const char* name) {
    return std::memcmp(guid, name, 4) == 0 && std::memcmp(guid + 4, wave64ChunkTail, sizeof wave64ChunkTail) == 0;
}

// Whether the first 40 bytes of a file are a Wave64 header.
inline bool isWave64Header(const unsigned char* head40) {
    return std::memcmp(head40, wave64FileGUID, sizeof wave64FileGUID) == 0 && isWave64Chunk(head40 + 24, "wave");
}

}  // namespace tarvello
