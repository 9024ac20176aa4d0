#pragma once

#include <string>
#include <string_view>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// Errors of hosting and rendering an insert chain.
class InsertsHostError : public LocalizedError {
public:
    enum class Case {
        formatUnsupported,
        invalidSamples,
        noActiveChain,
        hostTimingInitialization,
        offlineRenderFailed,
        offlineRenderUnknownStatus,
        offlineRenderStalled,
        offlineRenderNoData,
    };

    static InsertsHostError formatUnsupported() { return InsertsHostError(Case::formatUnsupported, {}); }
    // Non-finite or missing signal at `name` (a slot, or "Input" for the file fed in).
    static InsertsHostError invalidSamples(std::string name) {
        return InsertsHostError(Case::invalidSamples, std::move(name));
    }
    // Any case without payload.
    static InsertsHostError of(Case errorCase) { return InsertsHostError(errorCase, {}); }

    Case errorCase() const { return case_; }
    const std::string& name() const { return name_; }

    static std::string_view keyFor(Case errorCase);

private:
    InsertsHostError(Case errorCase, std::string name);

    Case case_;
    std::string name_;
};

}  // namespace tarvello
