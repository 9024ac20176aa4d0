#pragma once

#include <filesystem>
#include <vector>

#include "Tarvello/Vadezi/DCP/DCPAuthoringPlan.h"

namespace tarvello::testing {

// A package plan reading `picture` and the channel files in slot order, into `destination`.
inline DCPAuthoringPlan dcpPlanOf(const std::filesystem::path& picture, const std::vector<std::filesystem::path>& channels,
                                  const std::filesystem::path& destination = {}) {
    DCPAuthoringPlan plan;
    plan.picture.url = picture;
    for (std::size_t i = 0; i < channels.size(); ++i)
        plan.audioSlots[*dcpAudioSlot(static_cast<std::int64_t>(i) + 1)] = channels[i];
    plan.destination = destination;
    plan.composition.title = "Feature";
    return plan;
}

}  // namespace tarvello::testing
