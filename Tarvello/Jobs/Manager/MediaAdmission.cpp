/*
 * Small helpers for admitting media requests: which plans depend on their source, what text an
 * error shows, and a lookup by path.
 */
#include "Tarvello/Jobs/Manager/MediaAdmission.h"

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

bool needsSourcePlanResolution(const AudioConversionPlan& plan) {
    using Kind = AudioConversionPlan::Codec::Kind;
    const Kind kind = plan.codec.kind;
    return kind == Kind::mp3 || kind == Kind::oggVorbis || kind == Kind::opus;
}

std::string describeError(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined, so no error gives an empty text first.
    if (!error) return {};
    try {
        // LocalizedError is caught first, so an error that is also a std::exception shows its
        // localized text.
        std::rethrow_exception(error);
    } catch (const LocalizedError& localizedError) {
        return localizedError.localizedDescription();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return {};
    }
}

std::map<std::string, std::filesystem::path> sourcePathMap(
    const std::vector<std::pair<std::string, std::filesystem::path>>& pairs) {
    std::map<std::string, std::filesystem::path> map;
    for (const auto& [path, url] : pairs) map.emplace(path, url);  // emplace keeps the first
    return map;
}

}  // namespace tarvello
