/*
 * Lists a RIFF/WAVE file's top-level chunks from their headers alone, and turns the body of an
 * INFO list into a map of tag texts. The chunk walk notes where payloads lie without reading them;
 * the INFO walk needs the body already in memory. Both pass ids through decodeText and stop at the
 * first size that does not fit, keeping the entries found so far.
 */
#include "Tarvello/Media/WavMetadata.h"

#include <algorithm>
#include <cstring>

namespace tarvello {

std::string WavMetadata::decodeText(const std::uint8_t* p, std::size_t n) {
    std::string out;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool valid = len != 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) valid = (p[i + k] & 0xC0) == 0x80;
        if (valid && len > 1) {
            // Keeps the lead byte's value bits, mask 0x1F for two bytes: C3 A9 gives 3 << 6 | 0x29
            // = 0xE9.
            std::uint32_t cp = b & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
            // Refuses overlong forms: C0 80 decodes to 0, below 0x80.
            const std::uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            valid = cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (valid) {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::optional<std::vector<WavMetadata::ChunkRef>> WavMetadata::chunks(MediaReadHandle& handle) {
    handle.seek(0);
    auto header = handle.read(12);
    if (header.size() != 12) return std::nullopt;
    if (decodeText(header.data(), 4) != "RIFF" || decodeText(header.data() + 8, 4) != "WAVE") return std::nullopt;
    const std::uint64_t fileSize = handle.seekToEnd();
    std::uint64_t position = 12;
    std::vector<ChunkRef> list;
    // Adding on the right avoids an unsigned wrap when a skipped pad byte puts position past the
    // end.
    while (fileSize >= position + 8) {
        handle.seek(position);
        auto chunk = handle.read(8);
        if (chunk.size() != 8) break;
        const std::uint64_t size = readLE32(chunk.data() + 4);
        const std::string id = decodeText(chunk.data(), 4);
        // Tested before the fit check, which would otherwise drop a chunk of this size as an
        // overrun.
        if (id == "data" && size == streamedDataSize) {
            list.push_back({id, static_cast<std::int64_t>(fileSize - position - 8), position + 8});
            break;
        }
        if (fileSize - position - 8 < size) break;
        list.push_back({id, static_cast<std::int64_t>(size), position + 8});
        // An odd payload has a pad byte its size leaves out: size 5 advances 14.
        position += 8 + size + (size & 1);
    }
    return list;
}

bool WavMetadata::isInfoList(const std::vector<std::uint8_t>& body) {
    return body.size() >= 4 && std::memcmp(body.data(), "INFO", 4) == 0;
}

WavMetadata::InfoMap WavMetadata::parseInfo(const std::vector<std::uint8_t>& body) {
    InfoMap map;
    if (!isInfoList(body)) return map;
    std::uint64_t position = 4;
    while (position + 8 <= body.size()) {
        const std::string id = decodeText(body.data() + position, 4);
        const std::uint64_t size = readLE32(body.data() + position + 4);
        if (position + 8 + size > body.size()) break;
        const std::uint8_t* text = body.data() + position + 8;
        const std::uint8_t* end = std::find(text, text + size, 0);
        // The text ends at the first NUL, if any; a repeated id keeps its last value.
        map[id] = decodeText(text, static_cast<std::size_t>(end - text));
        position += 8 + size + (size & 1);
    }
    return map;
}

}  // namespace tarvello
