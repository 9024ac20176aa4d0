#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvello {

// A failed job's inputs as (path text, URL): its source video and source audio
// when it has them, then its additional tracks in their stored order.
std::vector<std::pair<std::string, std::filesystem::path>> retryInputPairs(
    const std::optional<std::filesystem::path>& sourceVideo, const std::optional<std::filesystem::path>& sourceAudio,
    const std::vector<std::filesystem::path>& additionalTracks);

// One URL per distinct path text; the first URL of a path wins.
std::map<std::string, std::filesystem::path> retryInputsByPath(
    const std::vector<std::pair<std::string, std::filesystem::path>>& inputs);

}  // namespace tarvello
