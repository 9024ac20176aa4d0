#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Errors/LocalizedError.h"
#include "VadeziMixer/Engine/VadeziChannel.h"
#include "VadeziMixer/Engine/VadeziQCGate.h"

namespace tarvello {

// The one error of a render. Payloads are kept in the field their case names.
class VadeziUpmixError : public LocalizedError {
public:
    enum class Case {
        sourceUnreadable,
        notStereo,
        sourceTooShort,
        qualityGateFailed,
        anomaliesDetected,
        writeFailed,
        renderToolFailed,
        tooLongForMemory,
        scratchSpaceUnavailable,
        emptySource,
        silentSource,
        scratchCapacityUnavailable,
        cancelled,
    };

    static VadeziUpmixError sourceUnreadable(std::string fileName);
    static VadeziUpmixError notStereo(std::int64_t channels);
    static VadeziUpmixError sourceTooShort(std::int64_t minimumMilliseconds);
    static VadeziUpmixError qualityGateFailed(std::vector<VadeziQCGate> gates);
    static VadeziUpmixError anomaliesDetected(std::vector<std::string> anomalies);
    static VadeziUpmixError writeFailed(std::string detail);
    static VadeziUpmixError renderToolFailed(std::string detail);
    static VadeziUpmixError tooLongForMemory(std::int64_t limitMinutes);
    static VadeziUpmixError scratchSpaceUnavailable(std::int64_t requiredGB);
    static VadeziUpmixError emptySource();
    static VadeziUpmixError silentSource();
    static VadeziUpmixError scratchCapacityUnavailable();
    static VadeziUpmixError cancelled();

    Case errorCase() const { return case_; }
    // The file name of sourceUnreadable, the detail of writeFailed and renderToolFailed.
    const std::string& text() const { return text_; }
    // channels, minimumMilliseconds, limitMinutes or requiredGB.
    std::int64_t number() const { return number_; }
    const std::vector<VadeziQCGate>& gates() const { return gates_; }
    const std::vector<std::string>& anomalies() const { return anomalies_; }

    bool isCancellation() const { return case_ == Case::cancelled; }
    std::string errorDescription() const;
    std::string localizedDescription() const override { return errorDescription(); }

    // The failed gates as "label (measured ≤ limit unit)", joined by ", ".
    static std::string gateSummary(const std::vector<VadeziQCGate>& gates);

private:
    VadeziUpmixError(Case c, std::string key);
    static VadeziUpmixError withText(Case c, std::string text);
    static VadeziUpmixError withNumber(Case c, std::int64_t number);

    Case case_;
    std::string text_;
    std::int64_t number_ = 0;
    std::vector<VadeziQCGate> gates_;
    std::vector<std::string> anomalies_;
};

// File-name suffixes and display names of the cinema channels.
namespace VadeziChannelNaming {
std::string suffix(VadeziChannel channel, VadeziLayout layout);
std::string displayName(VadeziChannel channel);
}  // namespace VadeziChannelNaming

}  // namespace tarvello
