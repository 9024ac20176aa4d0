#pragma once

#include <cstdint>
#include <string>

#include "Tarvello/Vadezi/DCP/DCPCompositionName.h"

namespace tarvello {

// Where the picture sits inside the container raster, in pixels.
struct DCPContainerPlacement {
    DCPAspect aspect = DCPAspect::flat;
    std::int64_t containerWidth = 0;
    std::int64_t containerHeight = 0;
    std::int64_t activeWidth = 0;
    std::int64_t activeHeight = 0;
    std::int64_t offsetX = 0;
    std::int64_t offsetY = 0;
    bool scaled = false;

    // A 4K package exactly when the container is wider than 2K's 2048.
    bool isFourK() const { return containerWidth > 2048; }
    DCPResolution resolution() const { return isFourK() ? DCPResolution::fourK : DCPResolution::twoK; }

    friend bool operator==(const DCPContainerPlacement&, const DCPContainerPlacement&) = default;
};

enum class DCPPreflightSeverity { blocking, warning, note };

// One finding of a package check; `message` is already localized.
struct DCPPreflightFinding {
    DCPPreflightSeverity severity = DCPPreflightSeverity::note;
    std::string message;

    friend bool operator==(const DCPPreflightFinding&, const DCPPreflightFinding&) = default;
};

}  // namespace tarvello
