#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Media/Loudness/LimiterReadings.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"

namespace tarvello {

// Receives the fraction done, 0 to 1.
using ExportProgressHandler = std::function<void(double)>;
// The pass a file's encoding is in, of how many it may take; 0 for none.
using EncodingPassHandler = std::function<void(int pass, int passes)>;

// The steps a writer applies to each block the reader delivers, always in this
// order: gain, frame limit, repair of non-finite samples, limiter, discard of
// the limiter's latency. With the tail at the end, a stage emits exactly as
// many frames as passed the frame limit.
//
// Given the detector's readings of exactly the samples it will limit (after
// gain and repair; 0 where they stay under its ceiling), for its ceiling, the
// limiter takes them instead of reading its own: the
// output is the same to the bit. Should more frames arrive than were read, or
// fewer, the limiter goes on reading its own from there, primed with the
// frames it last limited.
class ExportSampleStage {
public:
    // With `kappung`, what the stage hands on beyond full scale is counted
    // there: a writer of integer samples clips it.
    ExportSampleStage(int channels, std::optional<float> gainLinear, std::optional<std::int64_t> grenzeFrames,
                      NichtEndlichZaehler* nichtEndlich, std::optional<TruePeakLimiter> limiter,
                      std::shared_ptr<const LimiterReadings> readings = nullptr, KappungsZaehler* kappung = nullptr);

    // Processes one block of interleaved samples in place; what is left is to
    // be written (possibly nothing). False when the frame limit left nothing
    // of the block.
    bool process(std::vector<float>& samples);
    // The limiter's delayed end with the latency still owed dropped; empty
    // without a limiter or when no sample ever reached it.
    std::vector<float> tail();

    // True while the limiter limits with the readings it was given.
    bool limitsWithReadings() const { return readings_ != nullptr; }

private:
    void limit(float* samples, std::int64_t frames);
    void leaveReadings();

    int channels_;
    std::optional<float> gain_;
    FrameGrenze grenze_;
    NichtEndlichZaehler* nichtEndlich_;
    KappungsZaehler* kappung_;
    std::optional<TruePeakLimiter> limiter_;
    LimiterLatenz latenz_;
    std::shared_ptr<const LimiterReadings> readings_;
    std::int64_t readingsUsed_ = 0;  // frames limited with them
    std::vector<float> recent_;      // the last frames limited, as they came in
    std::vector<float> buffer_;      // readings read back from their scratch file
};

// How a writer reports a source its reader cannot start on.
enum class ReaderRefusal {
    failedWithDescription,  // AudioExportError::failed with the reader's description
    cannotCreateReader,     // AudioExportError::cannotCreateReader
};

// The reader of a writer's source: interleaved float at the requested rate
// and channel count. Opening it starts reading, so a source that cannot be
// read fails here, before the destination is touched.
std::unique_ptr<SampleReader> openExportReader(const std::filesystem::path& source, SampleReaderOptions options,
                                               ReaderRefusal refusal);

// The next block of the reader; reading errors become AudioExportError::failed
// with the reader's description (its text, or that of `fallbackKey`). A source
// that ends short of the frames its header promises fails with
// "error.audioReadFailed" instead of ending.
std::optional<PCMChunk> nextExportChunk(SampleReader& reader, std::string_view fallbackKey);
// The same for a reader that delivers integers.
std::optional<PCMIntegerChunk> nextExportIntegerChunk(SampleReader& reader, std::string_view fallbackKey);

// Throws AudioExportError::cancelled when a stop was requested.
void throwIfExportCancelled(const std::stop_token& stop);

// The progress after a block that started at `startSeconds`, at most 1.
double blockProgress(double startSeconds, double duration);

}  // namespace tarvello
