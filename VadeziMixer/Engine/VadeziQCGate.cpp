#include "VadeziMixer/Engine/VadeziQCGate.h"

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "VadeziMixer/Engine/VadeziPreferences.h"

namespace tarvello {

VadeziQCGate::VadeziQCGate(std::string name, double measured, double limit, bool mustBeBelow, std::string unit)
    : name(std::move(name)), measured(measured), limit(limit), mustBeBelow(mustBeBelow), unit(std::move(unit)) {
    // Not a number and infinities never pass; equality passes both ways.
    passed = std::isfinite(measured) && (mustBeBelow ? measured <= limit : measured >= limit);
}

std::string VadeziQCGate::labelKey(const std::string& name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> labels{{
        {"downmix.broadband", "vadezi.qc.broadband"},
        {"downmix.thirdOctave", "vadezi.qc.thirdOctave"},
        {"downmix.bandDrop", "vadezi.qc.bandDrop"},
        {"downmix.correlation", "vadezi.qc.correlation"},
        {"guardrail.surroundToFront", "vadezi.qc.surroundToFront"},
        {"guardrail.lfe", "vadezi.qc.lfe"},
        {"guardrail.brightening", "vadezi.qc.brightening"},
        {"headroom.peak", "vadezi.qc.peak"},
        {"dialogue.voiceDominantSurround", "vadezi.qc.dialogue"},
        {"guardrail.centerDominance", "vadezi.qc.center"},
        {"vadeziLoudness.final", "vadezi.qc.finalLoudness"},
    }};
    for (const auto& [gate, key] : labels)
        if (gate == name) return std::string(key);
    return "vadezi.qc.unknown";
}

std::string VadeziQCGate::displayName() const { return VadeziLocalization::text(labelKey(name)); }

}  // namespace tarvello
