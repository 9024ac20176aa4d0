#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Files/OpenedFile.h"
#include "Tarvello/Media/PCMSampleData.h"

namespace tarvello {

// Direct reader of uncompressed AIFF and AIFF-C files. Never throws: anything
// it cannot vouch for is an absent result.
struct AIFFPCMInspector {
    struct Info {
        double sampleRate = 0;
        std::int64_t channels = 0;
        std::int64_t bitDepth = 0;
        std::uint32_t sampleFrames = 0;
        std::uint64_t dataOffset = 0;
        std::uint64_t dataByteCount = 0;
        bool littleEndian = false;
        friend bool operator==(const Info&, const Info&) = default;
    };

    // Everything one walk of an opened AIFF's header tells: its facts as
    // inspect reads them, or how far a cut copy falls short of its COMM chunk.
    struct Header {
        std::optional<Info> info;
        std::optional<pcm::Shortfall> shortfall;
        // A 'CHAN' chunk that announces more channel descriptions than it
        // holds: the codec library then loses its place in the file and reads
        // none of its sound. The count announced and the count held.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> layoutOverrun;
        // An AIFF-C of big-endian float words (fl32, fl64), which the decoder
        // reads: where its whole sound lies.
        std::optional<pcm::FloatWords> floatWords;
    };

    static const std::set<std::string>& supportedExtensions();
    static Header read(const OpenedFilePtr& file) noexcept;

    static std::optional<Info> inspect(const std::filesystem::path& url) noexcept;
    static std::optional<double> leadingSilence(const std::filesystem::path& url, double window) noexcept;
    static std::optional<std::pair<Info, std::vector<float>>> readSamples(const std::filesystem::path& url,
                                                                          std::int64_t maximumBytes) noexcept;
    // The whole frames readSamples would read, `chunkFrames` at a time as they
    // are read (see pcm::streamFrames); what `take` throws passes through.
    static bool streamFrames(const std::filesystem::path& url, std::int64_t maximumBytes, std::size_t chunkFrames,
                             const std::function<void(const Info&, std::span<const float>)>& take);

    // Where the sound data lies and how it is coded.
    static pcm::SoundData soundData(const Info& info) noexcept;

    // The 80-bit extended value of a COMM rate; nothing for infinity or NaN.
    static std::optional<double> extendedToDouble(const std::uint8_t* bytes10) noexcept;
};

}  // namespace tarvello
