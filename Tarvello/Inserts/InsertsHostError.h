#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// Errors of hosting and rendering an insert chain. The keyed cases after
// `formatUnsupported` are render failures whose text is that key's; they read
// as `renderFailed` with the key's text.
class InsertsHostError : public LocalizedError {
public:
    enum class Case {
        instantiationFailed,
        invalidSamples,
        renderFailed,
        invalidState,
        channelConfigurationUnsupported,
        formatUnsupported,
        noActiveChain,
        hostTimingInitialization,
        offlineRenderFailed,
        offlineRenderUnknownStatus,
        offlineRenderStalled,
        offlineRenderNoData,
    };

    static InsertsHostError formatUnsupported() { return InsertsHostError(Case::formatUnsupported, {}); }
    // An active slot without a unit identity.
    static InsertsHostError instantiationFailed(std::string name) {
        return InsertsHostError(Case::instantiationFailed, std::move(name));
    }
    // Non-finite or missing signal at `name` (a unit, or "Input" for the file fed in).
    static InsertsHostError invalidSamples(std::string name) {
        return InsertsHostError(Case::invalidSamples, std::move(name));
    }
    // A failure with its complete message, shown unchanged.
    static InsertsHostError renderFailed(std::string message) {
        return InsertsHostError(Case::renderFailed, std::move(message), OwnText{});
    }
    // A saved plug-in state that cannot be read, with its complete message.
    static InsertsHostError invalidState(std::string message) {
        return InsertsHostError(Case::invalidState, std::move(message), OwnText{});
    }
    static InsertsHostError channelConfigurationUnsupported(std::string name, std::int64_t inputs, std::int64_t outputs);
    // Any keyed case without payload.
    static InsertsHostError of(Case errorCase) { return InsertsHostError(errorCase, {}); }

    Case errorCase() const { return case_; }
    // The unit's name, or the carried message of renderFailed and invalidState.
    const std::string& name() const { return name_; }
    std::int64_t inputChannels() const { return inputs_; }
    std::int64_t outputChannels() const { return outputs_; }

    static std::string_view keyFor(Case errorCase);

private:
    InsertsHostError(Case errorCase, std::string name);
    InsertsHostError(Case errorCase, std::string message, OwnText);
    InsertsHostError(std::string name, std::int64_t inputs, std::int64_t outputs);

    Case case_;
    std::string name_;
    std::int64_t inputs_ = 0;
    std::int64_t outputs_ = 0;
};

}  // namespace tarvello
