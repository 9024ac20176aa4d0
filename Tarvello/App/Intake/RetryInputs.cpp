#include "Tarvello/App/Intake/RetryInputs.h"

namespace tarvello {

std::vector<std::pair<std::string, std::filesystem::path>> retryInputPairs(
    const std::optional<std::filesystem::path>& sourceVideo, const std::optional<std::filesystem::path>& sourceAudio,
    const std::vector<std::filesystem::path>& additionalTracks) {
    std::vector<std::pair<std::string, std::filesystem::path>> pairs;
    pairs.reserve(additionalTracks.size() + 2);
    if (sourceVideo) pairs.emplace_back(sourceVideo->string(), *sourceVideo);
    if (sourceAudio) pairs.emplace_back(sourceAudio->string(), *sourceAudio);
    for (const auto& track : additionalTracks) pairs.emplace_back(track.string(), track);
    return pairs;
}

std::map<std::string, std::filesystem::path> retryInputsByPath(
    const std::vector<std::pair<std::string, std::filesystem::path>>& inputs) {
    std::map<std::string, std::filesystem::path> byPath;
    for (const auto& [path, url] : inputs) byPath.try_emplace(path, url);
    return byPath;
}

}  // namespace tarvello
