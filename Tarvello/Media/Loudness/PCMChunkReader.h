#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Files/OpenedFile.h"
#include "Tarvello/Media/PCMSampleData.h"

namespace tarvello::LoudnessAnalyzer {

// Reads the sound data of an uncompressed WAV or AIFF file straight from its
// bytes, in pieces, as the interleaved floats the track reader delivers for it
// (the same values to the bit): a long PCM programme costs a copy and a
// conversion instead of a decoder. Only files whose layout leaves nothing to
// interpret are taken; anything else is left to the track reader.
class PCMChunkReader {
public:
    // Nothing unless the file is such a file with these channels at this rate.
    // The header is the file's facts': a reading of them under way elsewhere
    // is awaited until `stop`, and nothing is opened once it is requested.
    static std::unique_ptr<PCMChunkReader> open(const std::filesystem::path& file, std::int64_t channels,
                                                double sampleRate, std::stop_token stop = {});
    // As above, at whatever channels and rate the file's header states.
    static std::unique_ptr<PCMChunkReader> open(const std::filesystem::path& file, std::stop_token stop = {});
    // The same through a file opened before, whose facts tell its header.
    static std::unique_ptr<PCMChunkReader> open(const OpenedFilePtr& file, std::int64_t channels, double sampleRate,
                                                std::stop_token stop = {});

    std::int64_t channels() const { return data_.channels; }
    double sampleRate() const { return data_.sampleRate; }

    // The next frames, at most `frames` of them, into `out`; false at the end of
    // the sound data or of the file (a torn last frame is dropped). Throws
    // AudioExportError::failed when the file cannot be read.
    bool next(std::vector<float>& out, std::size_t frames);

    std::uint64_t framesRead() const { return framesRead_; }

private:
    PCMChunkReader(OpenedFilePtr file, const pcm::SoundData& data);
    static std::unique_ptr<PCMChunkReader> open(OpenedFilePtr file, const pcm::SoundData& data);

    OpenedFilePtr file_;
    pcm::SoundData data_;
    std::uint64_t frameBytes_ = 0;
    std::uint64_t dataEnd_ = 0;   // offset just past the last whole frame of the data chunk
    std::uint64_t position_ = 0;  // offset of the next byte to read from the file
    std::vector<std::uint8_t> bytes_;
    std::size_t held_ = 0;  // bytes in bytes_ not yet converted, from taken_ on
    std::size_t taken_ = 0;
    bool fileEnded_ = false;
    std::uint64_t framesRead_ = 0;
};

}  // namespace tarvello::LoudnessAnalyzer
