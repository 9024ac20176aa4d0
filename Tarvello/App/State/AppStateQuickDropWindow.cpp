#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/PlanBuilding.h"

namespace tarvello {

bool AppState::audioSettingsDifferFromStandard() const {
    const auto settings = settingsRef().lock();
    const auto current = settings ? settings->makeAudioConversionPlan() : std::nullopt;
    // The default choices keep the audio as it is: no plan, unless the plan
    // rules say otherwise.
    const auto standard = PlanBuilding::audioConversionPlan(PlanInputs{}, AACEncoderCapabilities::sampleRateRanges());
    return current != standard;
}

bool AppState::videoSettingsRequestConversion() const { return settingsYieldVideoPlan(); }

std::vector<AppState::Path> AppState::quickDropWorkResourceURLs() const { return audioURLsIncludingStackTracks(); }

}  // namespace tarvello
