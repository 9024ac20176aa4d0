#include "Tarvello/Inserts/InsertsHostError.h"

#include <vector>

namespace tarvello {
namespace {

std::vector<FormatArgument> argumentsFor(InsertsHostError::Case errorCase, const std::string& name) {
    if (errorCase == InsertsHostError::Case::invalidSamples) return {name};
    return {};
}

}  // namespace

std::string_view InsertsHostError::keyFor(Case errorCase) {
    switch (errorCase) {
        case Case::formatUnsupported: return "inserts.error.format";
        case Case::invalidSamples: return "inserts.error.invalidSignal";
        case Case::noActiveChain: return "error.inserts.noActiveChain";
        case Case::hostTimingInitialization: return "inserts.error.hostTimingInitialization";
        case Case::offlineRenderFailed: return "error.inserts.offlineRenderFailed";
        case Case::offlineRenderUnknownStatus: return "error.inserts.offlineRenderUnknownStatus";
        case Case::offlineRenderStalled: return "error.inserts.offlineRenderStalled";
        case Case::offlineRenderNoData: return "error.inserts.offlineRenderNoData";
    }
    return "error.inserts.offlineRenderFailed";
}

InsertsHostError::InsertsHostError(Case errorCase, std::string name)
    : LocalizedError(std::string(keyFor(errorCase)), argumentsFor(errorCase, name)),
      case_(errorCase),
      name_(std::move(name)) {}

}  // namespace tarvello
