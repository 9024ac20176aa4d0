#include "Tarvello/Inserts/InsertsHostError.h"

#include <vector>

namespace tarvello {
namespace {

std::vector<FormatArgument> argumentsFor(InsertsHostError::Case errorCase, const std::string& name) {
    if (errorCase == InsertsHostError::Case::invalidSamples || errorCase == InsertsHostError::Case::instantiationFailed)
        return {name};
    // The keyed render failures as thrown without a status or a consumer of their own.
    if (errorCase == InsertsHostError::Case::offlineRenderFailed ||
        errorCase == InsertsHostError::Case::offlineRenderUnknownStatus)
        return {std::string("-1")};
    if (errorCase == InsertsHostError::Case::hostTimingInitialization) return {std::string("Offline Render")};
    return {};
}

}  // namespace

std::string_view InsertsHostError::keyFor(Case errorCase) {
    switch (errorCase) {
        case Case::instantiationFailed: return "inserts.error.load";
        case Case::channelConfigurationUnsupported: return "inserts.error.channelConfiguration";
        case Case::formatUnsupported: return "inserts.error.format";
        case Case::invalidSamples: return "inserts.error.invalidSignal";
        case Case::noActiveChain: return "error.inserts.noActiveChain";
        case Case::hostTimingInitialization: return "inserts.error.hostTimingInitialization";
        case Case::offlineRenderFailed: return "error.inserts.offlineRenderFailed";
        case Case::offlineRenderUnknownStatus: return "error.inserts.offlineRenderUnknownStatus";
        case Case::offlineRenderStalled: return "error.inserts.offlineRenderStalled";
        case Case::offlineRenderNoData: return "error.inserts.offlineRenderNoData";
        case Case::renderFailed:
        case Case::invalidState: break;
    }
    return {};
}

InsertsHostError::InsertsHostError(Case errorCase, std::string name)
    : LocalizedError(std::string(keyFor(errorCase)), argumentsFor(errorCase, name)),
      case_(errorCase),
      name_(std::move(name)) {}

InsertsHostError::InsertsHostError(Case errorCase, std::string message, OwnText)
    : LocalizedError(OwnText{}, message), case_(errorCase), name_(std::move(message)) {}

InsertsHostError::InsertsHostError(std::string name, std::int64_t inputs, std::int64_t outputs)
    : LocalizedError("inserts.error.channelConfiguration", {name, inputs, outputs}),
      case_(Case::channelConfigurationUnsupported),
      name_(std::move(name)),
      inputs_(inputs),
      outputs_(outputs) {}

InsertsHostError InsertsHostError::channelConfigurationUnsupported(std::string name, std::int64_t inputs,
                                                                   std::int64_t outputs) {
    return InsertsHostError(std::move(name), inputs, outputs);
}

}  // namespace tarvello
