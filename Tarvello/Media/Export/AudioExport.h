#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Media/Export/LoudnessGainStep.h"
#include "Tarvello/Media/Export/MetadataTags.h"
#include "Tarvello/Media/Loudness/MeasurementCrew.h"

namespace tarvello::AudioExporter {

// The insert render of an export. The export owns no chain: the caller that
// knows it hands in this step. It gets the working file and returns the file
// it rendered, which the export owns from then on; none when it rendered nothing.
struct InsertsPreRenderInput {
    std::filesystem::path workingFile;
    ExportNoteHandler note;
    ExportProgressHandler progress;  // the render reports 0...0.2 of the export
    std::stop_token stop;
};
using InsertsPreRenderStep = std::function<std::optional<std::filesystem::path>(const InsertsPreRenderInput&)>;

struct ExportParameters {
    std::filesystem::path source;       // as the user dropped it (audio, or a movie whose sound is exported)
    std::filesystem::path destination;  // the delivery file; left to the caller on failure
    AudioConversionPlan plan;
    LoudnessOutcomeHandler onLoudness;  // once the file is written, when the plan has a loudness target
    ExportNoteHandler note;
    // Render the insert chain, and carry a WAV source's chunks into a WAV delivery.
    bool applyInserts = false;
    InsertsPreRenderStep preRenderInserts;  // runs when applyInserts is set; empty: no chain
    bool requiresProcessing = false;       // forbid the conversion's direct path
    ExportProgressHandler progress;        // 0...1 over the whole export
    // A lossy delivery encoded again to hold its ceiling: the pass it is in, of how many (0 once it is through).
    EncodingPassHandler onEncodingPass;
    std::stop_token stop;
    // Threads the loudness measurement may use; none: the active processors.
    std::optional<LoudnessAnalyzer::ThreadBudget> threads;
    std::shared_ptr<Defaults> defaults;  // "dither.shaped16"; none: the environment's
    MetadataTags::Store tagStore;
};

// One source into one delivery file: multichannel pre-stage, insert render,
// loudness step (or the G.711 route), conversion, WAV chunk carry-over.
// Callbacks come from whichever thread does the stage's work: `progress`,
// `note` and `onEncodingPass` mostly from a media I/O lane (the measurement's reading, the writers),
// the downmix notes and `onLoudness` from the calling thread. None of them is
// called on a thread of the caller's choosing, so they hop where they need to
// and never wait for the caller. Errors pass unchanged; the temporary insert
// and downmix files are deleted on every way out.
void exportAudio(const ExportParameters& parameters);

// The thread budget of a caller with the machine to itself.
LoudnessAnalyzer::ThreadBudget activeProcessorBudget();

struct G711ExportParameters {
    std::filesystem::path input;
    std::filesystem::path destination;
    AudioConversionPlan plan;  // codec g711uLaw or g711aLaw
    ExportNoteHandler note;
    ExportProgressHandler progress;  // already on the caller's scale
    std::stop_token stop;
};

// Telephony WAV from the input's first sound track, on a media I/O lane.
// Throws the probe's error, AudioExportError::noAudioTrack and the writer's errors.
void exportG711(const G711ExportParameters& parameters);

// Deletes the file when one is named; a failed deletion is ignored.
void removeItemIfPresent(const std::optional<std::filesystem::path>& url);

}  // namespace tarvello::AudioExporter
