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

    // The chunks of a RIFF WAVE file as they lie, whatever its name and its
    // samples hold, for the roads that read its bytes themselves (the timing
    // of coded sound's bursts) and the checks before any reader opens it.
    struct Chunks {
        // The first format chunk's fields, where it comes before the sound.
        struct Format {
            std::uint16_t tag = 0;  // as stated, 0xFFFE for EXTENSIBLE
            std::uint16_t channels = 0;
            std::uint32_t sampleRate = 0;
            std::uint16_t blockAlign = 0;
            std::uint16_t bitDepth = 0;
        };
        std::optional<Format> format;
        // The first data chunk, the one the decoder reads: where its bytes
        // begin and how many of them the file holds.
        std::optional<std::uint64_t> dataOffset;
        std::uint64_t dataBytes = 0;
        // A chunk before the sound states more bytes than the file holds.
        bool runsPastEnd = false;
    };

    // Everything one walk of an opened WAV's header tells.
    struct Header {
        std::optional<Info> info;            // as inspect reads it, once vouched for
        std::optional<Shortfall> shortfall;  // as shortfall reads it
        // An EXTENSIBLE format's speaker positions as its header states them,
        // also where they do not match its channel count.
        std::optional<std::uint32_t> channelMask;
        // Where the float words of a 32- or 64-bit float WAV, RF64, BW64 or
        // Wave64 lie, whole or cut, which the decoder reads and `info` may not.
        std::optional<pcm::FloatWords> floatWords;
        // Of the RIFF form only (none for RF64, BW64 and Wave64).
        std::optional<Chunks> chunks;
        // What `info` becomes once the decoder vouches for the samples.
        std::optional<Info> stated;
    };

    static const std::set<std::string>& supportedExtensions();
    // One walk of the chunks and the decoder's word on the samples: `walk`
    // and `vouch` in turn.
    static Header read(const OpenedFilePtr& file) noexcept;
    // The walk alone, before any decoder opens the file: `info` is unset.
    static Header walk(const OpenedFilePtr& file) noexcept;
    // `walked` with `info` set where the decoder reads the samples as plain ones.
    static Header vouch(const OpenedFilePtr& file, Header walked) noexcept;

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
