#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Media/MediaSample.h"
#include "Platform/Media/MovieSample.h"
#include "Platform/Media/MovieWriter.h"
#include "Tarvello/Media/MediaIO.h"

namespace tarvello {

// The start timecode of a picture, carried from a source to its outputs.
struct SourceTimecode {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int frames = 0;
    int fps = 25;  // nominal frames per second of the counter; never 0
    bool dropFrame = false;

    friend bool operator==(const SourceTimecode&, const SourceTimecode&) = default;

    // Re-timed to another nominal rate: the frame label is rescaled, drop-frame
    // stays only at multiples of 30. Rates ≤ 0 and the own rate change nothing.
    SourceTimecode converted(int toFPS) const;
    // HH:MM:SS:FF, with ";" before the frames in drop-frame mode.
    std::string text() const;
    // Frames since 00:00:00:00.
    std::int64_t frameNumber() const;

    // The label of a frame number (negative numbers count as 0; the hour wraps at
    // 24). None for a rate ≤ 0 or a number beyond what the counting can take.
    static std::optional<SourceTimecode> fromFrameNumber(std::int64_t frameNumber, int fps, bool dropFrame);
    // Parses HH:MM:SS:FF or HH:MM:SS;FF (drop-frame); fields are two decimal digits each.
    static std::optional<SourceTimecode> parse(std::string_view text, int fps);
    // A rate given as timescale and value of a frame duration (or numerator and
    // denominator of a frame rate), rounded to whole frames; 0 when either is ≤ 0.
    static int nominalFramesPerSecond(std::int64_t timescale, std::int64_t value);

    // Whether a track's sample entry is one of timecode ("tmcd" or "tc64").
    static bool isTimecodeEntry(std::uint32_t subtype);
    // Moved on by this many frames of its own count (negative: back, to 0 at most).
    SourceTimecode advanced(std::int64_t frames) const;
    // The first sample of the movie's first timecode track ("tmcd" or "tc64"),
    // read on a media I/O lane. None when there is none or anything fails.
    static std::optional<SourceTimecode> load(const std::filesystem::path& movie, std::stop_token stop = {},
                                              MediaIO::Pool& pool = MediaIO::pool());
    // The value of one timecode sample of the given sample entry ("tmcd": 4 bytes,
    // "tc64": 8 bytes, big-endian) under its sample description payload. None
    // when the sample is too short or the description unusable.
    static std::optional<SourceTimecode> fromSample(std::uint32_t subtype, std::span<const std::uint8_t> description,
                                                    std::span<const std::uint8_t> sample);
    // From the "timecode" text that the codec library reports for a file it reads
    // itself; the source's rate as numerator and denominator (30000, 1001 for 29.97).
    static std::optional<SourceTimecode> probe(const std::filesystem::path& url, std::int64_t rateNumerator,
                                               std::int64_t rateDenominator);
};

// Writing a timecode track takes three steps: the input with its format
// (before writing starts; the caller adds it and links the picture to it), the
// one sample, and appending that sample once writing has started.
// frameDuration: value / timescale seconds, e.g. 1001 / 30000 for 29.97.
std::optional<std::pair<std::shared_ptr<MovieWriter::Input>, TimecodeFormat>> makeTimecodeTrackInput(
    MovieWriter& writer, MediaTime frameDuration, const SourceTimecode& timecode);
std::optional<MovieSample> makeTimecodeSample(const TimecodeFormat& format, MediaTime duration,
                                              const SourceTimecode& timecode);
// Appends the sample and marks the input finished, waiting up to about two
// seconds for the input to take it. Throws MuxError (writerFailed) when it cannot.
void writeTimecodeTrack(const std::shared_ptr<MovieWriter::Input>& input, const MovieSample& sample);

}  // namespace tarvello
