#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/StackSum/StackSumEngine.h"

namespace tarvello {

class InsertsInputFile;
class InsertsOutputFile;

// The staged stem sum: every stage streams its input files in chunks into one
// new 32-bit float WAV, so no stage ever holds a whole track.
namespace StackSumStreamRenderer {

// Frames a stage moves per step.
inline constexpr std::uint32_t chunkFrames = 262144;

// The temporary files of one render, the final output included until the
// caller takes it out. Nothing is deleted when the list goes.
class TempFiles {
public:
    TempFiles() = default;
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;

    // "<prefix>-<UUID>.wav" in the temporary work folder, listed before the file exists.
    std::filesystem::path makeURL(const std::string& prefix);
    // Takes every entry of `url` out of the list; the file stays.
    void forget(const std::filesystem::path& url);
    // Deletes every listed file, ignoring errors, and empties the list.
    void removeAll();

    std::vector<std::filesystem::path> urls;
};

// What a staged render returns.
struct Result {
    std::filesystem::path url;
    double sampleRate = 0;
    int channels = 0;
    StackSumReport report;
};

// A stage's share of the render's progress: a fraction p goes out as
// lower + clamp(p, 0, 1) × (upper − lower).
struct ProgressRange {
    std::function<void(double)> callback;
    double lower = 0;
    double upper = 1;
    void operator()(double fraction) const;
};

// The format of the stage files: interleaved 32-bit float WAV. make() throws
// validationFailed "Ungültiges Float-WAV-Format" for a rate or channel count
// the header cannot hold.
struct StageFormat {
    double sampleRate = 0;
    int channels = 0;
    static StageFormat make(double sampleRate, int channels);
};

// Interleaved frames with room for `frameCapacity`; the first `frameLength` hold data.
struct StageBuffer {
    // Throws validationFailed "Puffer-Allokation fehlgeschlagen" when no room can be had.
    StageBuffer(int channels, std::uint32_t frameCapacity);
    int channels = 1;
    std::uint32_t frameCapacity = 0;
    std::uint32_t frameLength = 0;
    std::vector<float> samples;
    std::span<const float> data() const { return {samples.data(), std::size_t(frameLength) * std::size_t(channels)}; }
};

// A file as every stage reads it: interleaved 32-bit float at its own rate and
// channel count, with its exact length in frames (from the header of PCM
// files, counted by decoding for others).
class StageReader {
public:
    // Throws the reader's errors (MediaError) unchanged; CancellationError when stopped.
    explicit StageReader(const std::filesystem::path& path, std::stop_token stop = {});
    ~StageReader();
    StageReader(const StageReader&) = delete;
    StageReader& operator=(const StageReader&) = delete;

    double sampleRate() const;
    int channels() const;
    std::int64_t length() const { return length_; }
    std::int64_t framePosition() const;
    // Up to `frames` frames (at most the buffer's capacity) into the buffer;
    // fewer only where the file ends. Throws the reader's errors.
    std::uint32_t read(StageBuffer& buffer, std::uint32_t frames);

private:
    std::unique_ptr<InsertsInputFile> input_;
    std::int64_t length_ = 0;
};

// A stage file being written. Until finish() the header claims no data, so a
// file left behind by a failure never claims samples it may not hold.
class StageWriter {
public:
    // Throws AudioExportError::cannotCreateWriter.
    StageWriter(const std::filesystem::path& path, const StageFormat& format);
    ~StageWriter();
    StageWriter(const StageWriter&) = delete;
    StageWriter& operator=(const StageWriter&) = delete;

    // Whole interleaved frames. Throws write errors and AudioExportError::fileTooLarge.
    void write(std::span<const float> samples);
    // Writes the final header and closes. Throws write errors.
    void finish();

    const StageFormat& format() const { return format_; }
    std::int64_t framesWritten() const;

private:
    std::unique_ptr<InsertsOutputFile> output_;
    StageFormat format_;
};

// Reads min(frames left, maxFrames) frames; 0 with the buffer untouched when
// the file is at its end. Read errors pass through.
std::uint32_t readChunk(StageReader& reader, StageBuffer& buffer, std::uint32_t maxFrames);

// Appends the whole frames of `samples` (a trailing partial frame is dropped;
// nothing happens without a whole frame). `channels` is never 0 here.
void writeSamples(std::span<const float> samples, StageWriter& writer, int channels);

// Throws validationFailed "<label>: Länge <n> ≠ erwartet <m>" when the file's
// length differs; an unreadable file throws the reader's error.
void verifyFrameCount(const std::filesystem::path& url, std::int64_t expected, const std::string& label);

// Logs a failed stage: its label in the open, the error's text only as a hash.
void logStageFailure(const std::string& label, const std::exception& error);

// Runs one stage: a cancellation before or inside it comes out as a fresh
// CancellationError and is not logged; any other failure is logged with the
// stage's label and passed on unchanged.
template <typename Body>
auto runStage(const std::string& label, Body&& body, const std::stop_token& stop = {}) -> decltype(body()) {
    throwIfCancelled(stop);
    try {
        return body();
    } catch (const CancellationError&) {
        throw CancellationError();
    } catch (const std::exception& error) {
        logStageFailure(label, error);
        throw;
    }
}

}  // namespace StackSumStreamRenderer

}  // namespace tarvello
