#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarvello/Inserts/InsertsConfig.h"

namespace tarvello {

class SampleReader;
class WavFileWriter;

// A file fed into an insert render: its first sound track as interleaved float
// frames, read from a position that can be set back.
class InsertsInputFile {
public:
    // A source's samples that are no number or infinite come as silence, as on
    // every road; a stage file of our own keeps them for its checks.
    enum class NonFinite { kept, silenced };
    // Throws the reader's opening error (MediaError) unchanged.
    explicit InsertsInputFile(const std::filesystem::path& path, std::stop_token stop = {},
                              NonFinite nonFinite = NonFinite::kept);
    ~InsertsInputFile();
    InsertsInputFile(const InsertsInputFile&) = delete;
    InsertsInputFile& operator=(const InsertsInputFile&) = delete;

    double sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    // The length the file states; 0 when it states none.
    std::int64_t lengthFrames() const { return lengthFrames_; }
    std::int64_t position() const { return position_; }

    // Up to `frames` frames from the position on; fewer only at the end.
    // Throws the reader's errors unchanged.
    std::vector<float> read(std::int64_t frames);
    void seek(std::int64_t frame);
    // How many samples were silenced, each counted once however often the
    // file was read again from an earlier position.
    std::int64_t nonFiniteReplaced() const { return nonFiniteReplaced_; }

private:
    std::filesystem::path path_;
    std::stop_token stop_;
    std::unique_ptr<SampleReader> reader_;
    std::vector<float> pending_;
    std::size_t pendingOffset_ = 0;
    double sampleRate_ = 0;
    int channels_ = 0;
    std::int64_t lengthFrames_ = 0;
    std::int64_t position_ = 0;
    NonFinite nonFinite_;
    std::int64_t readUpTo_ = 0;  // frames, how far the count has seen
    std::int64_t nonFiniteReplaced_ = 0;
};

// The 32-bit float WAV an insert render writes. Tracks the largest magnitude
// and non-finite samples so the caller can tell a dead or broken chain.
class InsertsOutputFile {
public:
    // Throws AudioExportError::cannotCreateWriter and write errors.
    InsertsOutputFile(const std::filesystem::path& path, double sampleRate, int channels);
    ~InsertsOutputFile();
    InsertsOutputFile(const InsertsOutputFile&) = delete;
    InsertsOutputFile& operator=(const InsertsOutputFile&) = delete;

    // Whole interleaved frames. Throws write errors and AudioExportError::fileTooLarge.
    void write(std::span<const float> samples);
    // Patches the header and closes; without it the file keeps a zero data size.
    void finish();

    int channels() const { return channels_; }
    std::int64_t framesWritten() const { return framesWritten_; }
    float peak() const { return peak_; }
    bool sawNonFinite() const { return nonFinite_; }

private:
    std::unique_ptr<WavFileWriter> writer_;
    int channels_;
    std::int64_t framesWritten_ = 0;
    float peak_ = 0;
    bool nonFinite_ = false;
    bool finished_ = false;
};

// Scans from the file's position to its end in chunks of 8192 frames, channel
// by channel within a chunk: true at the first sample above 1e-12 in
// magnitude, false at the end. A NaN or infinity met first throws
// InsertsHostError::invalidSamples("Input"); read errors pass unchanged. The
// position is left where the scan stopped.
bool audioFileHasSignal(InsertsInputFile& file);

// Two line feeds and the protected-folder text when the program runs from the
// user's Downloads, Desktop or Documents folder (resolved); else empty.
std::string protectedFolderHint();

// One offline render of a chain, as the export keeps it.
struct InsertsRenderResult {
    std::filesystem::path url;
    std::int64_t totalLatencyFrames = 0;
    std::int64_t appendedTailFrames = 0;
    std::vector<std::string> skippedSlots;
    bool tailFaded = false;
};

struct InsertsRenderRequest {
    bool enabled = false;
    std::vector<AudioEffectSlotConfig> slots;
    double sampleRate = 0;
    int channels = 0;
    std::int64_t lengthFrames = 0;
    bool inputHasSignal = false;
    bool appendTail = false;  // the chain's tail follows the input's end
    std::function<void(double)> progress;  // 0...1
    InsertsInputFile* input = nullptr;     // at frame 0
    InsertsOutputFile* output = nullptr;
    std::stop_token stop;
};

// What an offline render of a chain gave: the latency removed from the start,
// the tail appended, the frames delivered, and slots left out (always none:
// every failure fails the render).
struct InsertsRenderOutput {
    std::int64_t totalLatencyFrames = 0;
    std::int64_t appendedTailFrames = 0;
    std::int64_t writtenFrames = 0;
    std::vector<std::string> skippedSlots;
    // The tail still rang at its 30 s limit and was faded out there.
    bool tailFaded = false;
};
using InsertsRenderOutcome = InsertsRenderOutput;

// Renders input through the chain into output: stops after pulling
// max(latency, 0) + length + tail frames from the chain or after writing
// length + tail frames. Blocking, on the calling thread.
using InsertsRenderer = std::function<InsertsRenderOutput(const InsertsRenderRequest&)>;

// Replaces the renderer (tests install their own); an empty one brings back
// the plug-in render helper.
void installInsertsRenderer(InsertsRenderer renderer);

// The renderer of the plug-in host: the chain's plug-ins run in a render
// helper. Without an output it writes nothing (and tells what it would have).
InsertsRenderOutput renderWithInsertsHelper(const InsertsRenderRequest& request);

// Runs the renderer. Throws InsertsHostError::noActiveChain for a chain
// without active slots, offlineRenderFailed without input or output, the
// renderer's own errors, and invalidSamples("Output") when the input had
// signal but the output is silent or holds non-finite samples.
InsertsRenderOutput renderFileThroughInserts(const InsertsRenderRequest& request);

}  // namespace tarvello
