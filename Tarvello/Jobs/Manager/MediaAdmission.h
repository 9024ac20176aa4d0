#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Tarvello/Media/Export/AudioConversionPlan.h"

namespace tarvello {

// One source of a media request with the stems summed onto it, if any.
struct MediaAdmissionItem {
    std::filesystem::path source;
    std::optional<std::vector<std::filesystem::path>> additionalTracks;
};

// A batch plan adapted to one source, or why it could not be.
struct SourcePlanResolution {
    std::optional<AudioConversionPlan> plan;
    std::exception_ptr error;  // set exactly when there is no plan

    bool succeeded() const { return plan.has_value(); }
};

using ResolvedSourcePlans = std::map<std::filesystem::path, SourcePlanResolution>;

// Adapts a batch plan to one source (reading its audio where the codec needs it).
using SourcePlanResolver = std::function<AudioConversionPlan(
    const AudioConversionPlan&, const std::filesystem::path&, const std::optional<std::vector<std::filesystem::path>>&,
    std::stop_token)>;

// Only MP3, Vorbis and Opus plans differ from source to source.
bool needsSourcePlanResolution(const AudioConversionPlan& plan);

// The text a user sees for an error: its localized description, else what() says.
std::string describeError(const std::exception_ptr& error);

// Maps a (path, URL) list to a lookup by path in which the first URL of a path stays.
std::map<std::string, std::filesystem::path> sourcePathMap(
    const std::vector<std::pair<std::string, std::filesystem::path>>& pairs);

}  // namespace tarvello
