#pragma once

#include <string>

namespace tarvello {

// One named check of a render: a measured value held against a limit in one
// direction, its verdict fixed when it is made.
struct VadeziQCGate {
    std::string name;
    double measured = 0;
    double limit = 0;
    bool mustBeBelow = true;
    bool passed = false;
    std::string unit = "dB";

    VadeziQCGate() = default;
    VadeziQCGate(std::string name, double measured, double limit, bool mustBeBelow, std::string unit = "dB");

    // The localized label of the gate's name; the key itself when no table has it.
    std::string displayName() const;
    static std::string labelKey(const std::string& name);

    friend bool operator==(const VadeziQCGate&, const VadeziQCGate&) = default;
};

}  // namespace tarvello
