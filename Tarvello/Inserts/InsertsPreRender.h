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

// How long an export of `source` through `chain` (none: the chain persisted
// as active, with open editors' settings) is in seconds: the sound the chain
// hears (the source, or its fold to stereo) and the tail the delivery keeps,
// by the tail's owner: decided before by a delivery or the player on the same
// sound, or now by a render through the chain that writes nothing, whose
// decision the delivery then keeps. None for a chain without active slots or
// sound the chain does not take. Blocking; throws what the fold and the
// render throw.
std::optional<double> deliveredSecondsThroughInserts(const std::filesystem::path& source,
                                                     std::optional<InsertsConfig> chain, std::stop_token stop = {});

}  // namespace tarvello::AudioExporter
