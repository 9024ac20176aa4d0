#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"

namespace tarvello::AudioExporter {

struct InsertsPreRenderParameters {
    std::filesystem::path workingFile;
    bool applyInserts = false;
    std::optional<InsertsConfig> inserts;  // none: the chain persisted as active
    ExportNoteHandler note;
    ExportProgressHandler progress;  // the render reports 0...0.2 of the export
    std::stop_token stop;
    bool appendTail = true;  // the chain's tail follows the input (exports; not under a picture)
};

// Renders the working file through the chain into a 32-bit float
// "Inserts-<UUID>.wav" in the temporary work folder, which the caller owns
// from then on. Nothing (no file, no note) when inserts are not asked for or
// the chain has no active slot. Sends the note of skipped slots. Throws
// InsertsHostError (formatUnsupported for an empty input or one of more than
// two channels, invalidSamples for a non-finite sample before the first
// audible one), the reader's and the render's errors; the temporary file is
// gone whenever it throws.
std::optional<InsertsRenderResult> preRenderInserts(const InsertsPreRenderParameters& parameters);

// The export's insert step for `chain` (none: the chain persisted as active).
InsertsPreRenderStep insertsPreRenderStep(std::optional<InsertsConfig> chain);

}  // namespace tarvello::AudioExporter
