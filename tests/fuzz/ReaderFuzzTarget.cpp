// Feeds arbitrary bytes to the direct WAV and AIFF readers, as a file of each
// kind, and to the reading of an MXF file's picture descriptor. They must
// neither crash nor throw, and never read without bound.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Media/MXFHeaderMetadata.h"
#include "Tarvello/Media/AIFFPCMInspector.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "Tarvello/Media/WavMetadata.h"

namespace {

const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
        auto path = base / ("tarvello-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

void writeInput(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvello;
    const auto wav = scratchFolder() / "input.wav";
    const auto aif = scratchFolder() / "input.aif";
    writeInput(wav, data, size);
    writeInput(aif, data, size);

    const auto info = WAVPCMInspector::inspect(wav);
    WAVPCMInspector::leadingSilence(wav, 5);
    WAVPCMInspector::readSamples(wav, 16 << 20);
    AIFFPCMInspector::inspect(aif);
    AIFFPCMInspector::leadingSilence(aif, 5);
    AIFFPCMInspector::readSamples(aif, 16 << 20);

    // A part shown lies inside its frame.
    if (const UniqueFd file(::open(wav.c_str(), O_RDONLY | O_CLOEXEC)); file.valid())
        if (const auto shown = mxf::shownPart(file.get())) {
            const auto [width, height, x, y] = shown->rectangle;
            if (width < 1 || height < 1 || x < 0 || y < 0 || x + width > shown->frameWidth ||
                y + height > shown->frameHeight)
                std::abort();
        }

    if (auto handle = MediaReadHandle::open(wav)) {
        // The walk may throw only a handle's I/O error, which a plain file never gives.
        auto chunks = WavMetadata::chunks(*handle);
        // Both walks see the same chunks: the inspector's sound data is the last
        // data chunk that the list holds.
        if (info) {
            if (!chunks) std::abort();
            const WavMetadata::ChunkRef* data = nullptr;
            for (const auto& chunk : *chunks)
                if (chunk.id == "data") data = &chunk;
            if (!data || data->payloadOffset != info->dataOffset ||
                static_cast<std::uint64_t>(data->size) != info->dataByteCount)
                std::abort();
        }
        if (chunks) {
            for (const auto& chunk : *chunks) {
                if (chunk.id != "LIST" || chunk.size > 4096) continue;
                handle->seek(chunk.payloadOffset);
                auto body = handle->read(static_cast<std::size_t>(chunk.size));
                if (WavMetadata::isInfoList(body)) WavMetadata::parseInfo(body);
            }
        }
    }
    return 0;
}
