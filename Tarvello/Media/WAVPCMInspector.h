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

// Direct reader of uncompressed PCM and 32-bit float WAV files. Never throws:
// anything it cannot vouch for is an absent result, and the caller falls back
// to a general reader. It owns what a WAV's bytes hold for every road that
// reads them: a WAV the decoder reads as compressed sound carried in its
// samples, or cannot read, is no PCM here, whatever its header; EXTENSIBLE
// samples are the container's words; the first "fmt " chunk is the format.
struct WAVPCMInspector {
    struct Info {
        double sampleRate = 0;
        std::int64_t channels = 0;
        std::int64_t bitDepth = 0;
        bool isFloat = false;
        std::uint64_t sampleFrames = 0;
        std::uint64_t dataOffset = 0;
        std::uint64_t dataByteCount = 0;
        std::uint64_t blockAlign = 0;  // bytes of one frame as the header states them
        bool plainLayout = false;      // one format chunk and one data chunk, nothing to choose between
        friend bool operator==(const Info&, const Info&) = default;
    };

    // A WAV whose data chunk promises more than the file holds (a cut copy).
    using Shortfall = pcm::Shortfall;

    // Everything one walk of an opened WAV's header tells.
    struct Header {
        std::optional<Info> info;            // as inspect reads it
        std::optional<Shortfall> shortfall;  // as shortfall reads it
        // An EXTENSIBLE format's speaker positions as its header states them,
        // also where they do not match its channel count.
        std::optional<std::uint32_t> channelMask;
        // Where the float words of a 32- or 64-bit float WAV, RF64, BW64 or
        // Wave64 lie, whole or cut, which the decoder reads and `info` may not.
        std::optional<pcm::FloatWords> floatWords;
    };

    static const std::set<std::string>& supportedExtensions();
    static Header read(const OpenedFilePtr& file) noexcept;

    static std::optional<Info> inspect(const std::filesystem::path& url) noexcept;
    // Present only for a PCM WAV cut short of what its header states (the data
    // size of its ds64 chunk for the 64-bit forms, which inspect refuses).
    static std::optional<Shortfall> shortfall(const std::filesystem::path& url) noexcept;
    static std::optional<double> leadingSilence(const std::filesystem::path& url, double window) noexcept;
    static std::optional<std::pair<Info, std::vector<float>>> readSamples(const std::filesystem::path& url,
                                                                          std::int64_t maximumBytes) noexcept;
    // The whole frames readSamples would read, `chunkFrames` at a time as they
    // are read (see pcm::streamFrames); what `take` throws passes through.
    static bool streamFrames(const std::filesystem::path& url, std::int64_t maximumBytes, std::size_t chunkFrames,
                             const std::function<void(const Info&, std::span<const float>)>& take);
    // Where the sound data lies and how it is coded.
    static pcm::SoundData soundData(const Info& info) noexcept;
};

}  // namespace tarvello
