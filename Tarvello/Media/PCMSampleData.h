#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarvello {
class OpenedFile;
}

namespace tarvello::pcm {

// How the sample bytes of a directly read file are coded.
enum class SampleCoding {
    wavInteger,         // little-endian; 8-bit unsigned around 128
    wavFloat,           // IEEE single precision, little-endian
    aiffBigEndian,      // signed two's complement
    aiffLittleEndian,   // signed two's complement ("sowt")
};

// Where the sound data lies and how it is coded, as the header readers found it.
struct SoundData {
    double sampleRate = 0;
    std::int64_t channels = 0;
    std::int64_t bitDepth = 0;
    std::uint64_t sampleFrames = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataByteCount = 0;
    SampleCoding coding = SampleCoding::wavInteger;
};

// A file whose sound data promises more than the file holds (a cut copy):
// the length its header states and the length present, in seconds.
struct Shortfall {
    double statedSeconds = 0;
    double presentSeconds = 0;
    friend bool operator==(const Shortfall&, const Shortfall&) = default;
};

// Where a file's float words lie (offset, bytes), their size and the byte
// order its header states: what the decoder reads them as, for the facts to
// judge whether they hold sound.
struct FloatWords {
    std::uint64_t dataOffset = 0, dataByteCount = 0;
    int bits = 0;
    bool littleEndian = false;
};

inline constexpr std::uint64_t leadingSilenceByteLimit = 33'554'432;

// One sample scaled to [-1, 1); nothing for a depth that has no decoding.
std::optional<float> decodeSample(const std::uint8_t* bytes, std::int64_t bitDepth, SampleCoding coding);

// Converts `count` samples to floats, each as decodeSample gives it (0 for a
// depth that has no decoding), a block at a time.
void convertSamples(const std::uint8_t* bytes, std::size_t count, std::int64_t bitDepth, SampleCoding coding,
                    float* out);

// Seconds from the start of the sound data to the first sample of magnitude
// 0.001 or more, scanned over at most `window` seconds.
std::optional<double> leadingSilence(const std::filesystem::path& path, const SoundData& data, double window);

// Every complete sample of a small mono or stereo 44.1/48 kHz file, interleaved.
std::optional<std::vector<float>> readSamples(const std::filesystem::path& path, const SoundData& data,
                                              std::int64_t maximumBytes);

// The whole frames of the file readSamples reads, interleaved, handed to
// `take` as they are read: `chunkFrames` at a time, the last run shorter (a
// torn last frame is left out, as the decoder leaves it). False when the
// file is not read this way, before anything is handed over, or when a read
// fails on the way (what was handed over is then no whole programme).
bool streamFrames(const std::filesystem::path& path, const SoundData& data, std::int64_t maximumBytes,
                  std::size_t chunkFrames, const std::function<void(std::span<const float>)>& take);
// The same through a file opened before.
bool streamFrames(const OpenedFile& file, const SoundData& data, std::int64_t maximumBytes, std::size_t chunkFrames,
                  const std::function<void(std::span<const float>)>& take);

// The three operations of a direct header reader, built from its header parse
// and its description of the sound data. None throws: a failure is absent.
template <class Info>
struct HeaderReader {
    std::optional<Info> (*parse)(const std::filesystem::path&);
    SoundData (*describe)(const Info&);

    std::optional<Info> inspect(const std::filesystem::path& path) const noexcept {
        try {
            return parse(path);
        } catch (...) {
            return std::nullopt;
        }
    }

    std::optional<double> silence(const std::filesystem::path& path, double window) const noexcept {
        try {
            auto info = parse(path);
            if (!info) return std::nullopt;
            return pcm::leadingSilence(path, describe(*info), window);
        } catch (...) {
            return std::nullopt;
        }
    }

    std::optional<std::pair<Info, std::vector<float>>> samples(const std::filesystem::path& path,
                                                               std::int64_t maximumBytes) const noexcept {
        try {
            auto info = parse(path);
            if (!info) return std::nullopt;
            auto values = pcm::readSamples(path, describe(*info), maximumBytes);
            if (!values) return std::nullopt;
            return std::make_pair(*info, std::move(*values));
        } catch (...) {
            return std::nullopt;
        }
    }

    // As pcm::streamFrames, each run handed over with the header's facts; a
    // failure of `take` is the caller's and passes through.
    bool stream(const std::filesystem::path& path, std::int64_t maximumBytes, std::size_t chunkFrames,
                const std::function<void(const Info&, std::span<const float>)>& take) const {
        std::optional<Info> info;
        try {
            info = parse(path);
        } catch (...) {
            return false;
        }
        if (!info) return false;
        return pcm::streamFrames(path, describe(*info), maximumBytes, chunkFrames,
                                 [&](std::span<const float> run) { take(*info, run); });
    }
};

// The lowercased extension of a path, without its dot.
std::string lowercasedExtension(const std::filesystem::path& path);

}  // namespace tarvello::pcm
