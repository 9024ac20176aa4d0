#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Inserts/InsertsHostFixtures.h"
#include "Tarvello/Inserts/InsertsPreRender.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/InsertsTailRule.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "support/MediaFixtures.h"

namespace tarvello::testing {

// The chain persisted as active is `chain` while this lives (with the
// fixture plug-ins and short helper waits); afterwards the standard reader
// again, and the tail owner knows no chain.
class PersistedChain {
public:
    explicit PersistedChain(InsertsConfig chain) {
        installPersistedInsertsReader([chain] { return std::optional(chain); });
    }
    ~PersistedChain() {
        installPersistedInsertsReader({});
        insertsTailOwner::forget();
    }
    PersistedChain(const PersistedChain&) = delete;
    PersistedChain& operator=(const PersistedChain&) = delete;

private:
    PluginHostEnvironment host_;
};

// An export of `source` to `destination` as a WAV through the chain persisted
// as active, as a job's export runs it; its length in seconds as ffprobe reads it.
inline double exportedSecondsThroughThePersistedChain(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination) {
    AudioExporter::ExportParameters p;
    p.source = source;
    p.destination = destination;
    PlanInputs inputs;
    inputs.audioFormat = AudioFormatOption::wav;
    p.plan = *PlanBuilding::audioConversionPlan(inputs, AACEncoderCapabilities::sampleRateRanges());
    p.applyInserts = true;
    p.preRenderInserts = AudioExporter::insertsPreRenderStep(std::nullopt);
    AudioExporter::exportAudio(p);
    return std::stod(probeMedia(destination)["format"]["duration"].get<std::string>());
}

}  // namespace tarvello::testing
