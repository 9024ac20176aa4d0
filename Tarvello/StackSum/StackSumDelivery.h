#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Loudness/GainBudget.h"
#include "Tarvello/StackSum/StackSumEngine.h"
#include "Tarvello/StackSum/StackSumRouting.h"

namespace tarvello::StackSumRenderer {

// What a stack is summed into a mix file with.
struct MixRequest {
    std::filesystem::path main;
    std::vector<std::filesystem::path> additional;
    std::optional<LoudnessTarget> target;
    bool applyInserts = false;
    std::optional<InsertsConfig> inserts;   // none: the persisted active chain, with the editors' live state
    std::optional<StackSumRouting> routing;  // none: the settings
    std::vector<std::int64_t> duckSpeechTracks;  // 1-based into `additional`
    std::function<void(const std::string&)> onInsertsNote;
    std::function<void(double)> progress;
    // Progress after conforming, after the engine and after the file is
    // written, on the in-memory road; the staged road's own scale maps through `stagedScale`.
    std::array<double, 3> memoryMarks{0.3, 0.45, 0.5};
    std::function<double(double)> stagedScale = [](double p) { return 0.5 * p; };
    // The final true-peak guard of the mix; off where the caller levels the
    // mix itself and limits it once there.
    bool guardCeiling = true;
};

// The summed stack as a 32-bit float WAV in the temporary work folder, which
// the caller owns.
struct MixFile {
    std::filesystem::path url;
    double sampleRate = 0;
    int channels = 0;
    StackSumReport report;
};

// Sums the stack in memory or through stage files, as the road decision says
// from the headers; the in-memory file is "StackSum-<UUID>.wav". Every other
// temporary file is gone when it returns or throws (a partly written
// "StackSum-" file is left to the launch hygiene). Throws what the stages throw.
MixFile renderMix(const MixRequest& request, std::stop_token stop = {});

// The loudness figures a render hands on: only with a target and a loudness stage that ran.
std::optional<LoudnessOutcome> loudnessOutcome(const StackSumReport& report, const std::optional<LoudnessTarget>& target);

// The plan with the depth of the stack's own files where it follows the
// source ("As Source"): the sum is a float work file, and its delivery the
// depth of the deepest track (float where one is), for PCM, and for FLAC
// where that depth is 16 or 24 bits. Files that cannot be read count for
// nothing; without a readable one the plan stays as it is.
AudioConversionPlan withStackDepth(AudioConversionPlan plan, const std::filesystem::path& main,
                                   const std::vector<std::filesystem::path>& additional, std::stop_token stop = {});

// A stack delivered as the finished output of a job.
struct DeliveryRequest {
    std::filesystem::path main;
    std::vector<std::filesystem::path> additional;
    AudioConversionPlan plan;
    std::filesystem::path destination;
    bool insertsEnabled = true;
    std::optional<InsertsConfig> inserts;
    std::optional<StackSumRouting> routing;
    std::function<void(const LoudnessOutcome&)> onLoudness;
    std::function<void(const std::string&)> onNote;  // the report's deviation note and the export's notes
    std::function<void(const std::string&)> onInsertsNote;
    std::function<void(double)> progress;
    std::function<void(int pass, int passes)> onEncodingPass;  // as the export's
};

// Sums the stack into a mix file, encodes it into the destination under the
// plan (with "Stack-Sum" in its name parts), carries a WAV main track's chunks
// into a WAV destination and checks the destination against the main track.
// The sum is levelled once: by the export, as every delivery is, which tells
// the delivered file's own level and true peak; where the target is the main
// track's alone, by the engine before the sum, and the figures told are then
// those of the written file. The loudness is told once the file is written.
// Every temporary file is gone afterwards; the destination is the caller's,
// also after a failure. Throws what the render, the export and the check throw.
void renderToFile(const DeliveryRequest& request, std::stop_token stop = {});

// The sum of a main layer the caller holds in memory (a music bed).
struct BedMix {
    std::filesystem::path url;
    int channels = 0;
    double sampleRate = 0;
};

struct BedCallbacks {
    std::function<void(const LoudnessOutcome&)> onLoudness;
    std::function<void(const std::string&)> onDeviationNote;
};

// Sums `samples` (interleaved) with `stack.additional` (its `main` is not
// read): conformed from the buffer when the stack fits in memory, else from a
// "StackSumBett-" file written for the render and deleted on every way out.
// Progress runs to 0.75 (0.61, 0.715, 0.75 in memory; staged into 0.4...0.75).
BedMix renderBed(const std::vector<float>& samples, int channels, double sampleRate, const MixRequest& stack,
                 const BedCallbacks& callbacks, std::stop_token stop = {});

}  // namespace tarvello::StackSumRenderer
