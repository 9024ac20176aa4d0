/*
 * Matches channel counts against a unit's capability pairs, tells whether a path lies in one of
 * three home folders, and builds the localized errors for failed hosting. The error constructors
 * choose the message key for the base class and keep the details in members for callers to read.
 */
#include "Tarvello/Inserts/AudioUnitHostServices.h"

#include <array>
#include <system_error>

namespace tarvello {
namespace {

// Resolves links in the part of the path that exists, so the rest may be missing; on an error it
// only tidies the path as text. Both sides of the prefix test go through here to be comparable.
std::string hostResolvedPath(const std::filesystem::path& path) {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(path, error);
    return (error ? path.lexically_normal() : resolved).string();
}

}  // namespace

bool supportsChannelConfiguration(std::int64_t inputs, std::int64_t outputs, const AudioUnitChannelInfo& unit) {
    const auto hosted = [](std::int64_t n) { return n == 1 || n == 2; };
    if (!hosted(inputs) || !hosted(outputs)) return false;
    if (unit.inputBusses < 1 || unit.outputBusses < 1) return false;
    // Without a full pair the unit states no limits, so mono and stereo pass in any mix.
    if (unit.capabilities.size() < 2) return true;
    const auto wildcard = [](int n) { return n == -1 || n == -2; };
    for (std::size_t i = 0; i + 1 < unit.capabilities.size(); i += 2) {
        const int in = unit.capabilities[i], out = unit.capabilities[i + 1];
        if (in < -2 || out < -2) continue;
        // Two -1 entries ask for equal counts: 2 in and 2 out fit, 1 in and 2 out do not.
        if (in == -1 && out == -1) {
            if (inputs == outputs) return true;
        } else if (wildcard(in) && wildcard(out)) {
            // A -2 on either side lifts that tie, so (-1, -2) takes 1 in and 2 out.
            return true;
        } else if (wildcard(in)) {
            if (outputs == out) return true;
        } else if (wildcard(out)) {
            if (inputs == in) return true;
        } else if (inputs == in && outputs == out) {
            return true;
        }
    }
    return false;
}

AudioUnitHostIsolationError::AudioUnitHostIsolationError(Case errorCase, std::string name)
    : LocalizedError(errorCase == Case::loadedInProcess ? "inserts.error.isolationRequired"
                                                        : "inserts.error.hostTimingInitialization",
                     {name}),
      case_(errorCase),
      name_(std::move(name)) {}

// The base is initialised first and copies from name and underlying before the members move them
// away.
AudioUnitLoadFailure::AudioUnitLoadFailure(std::string name, AudioUnitUnderlyingError underlying, bool installationLocation)
    : LocalizedError(installationLocation && underlying.domain == "NSOSStatusErrorDomain" &&
                             underlying.code == failedInitializationStatus
                         ? LocalizedError("inserts.error.installLocation", {name})
                         : LocalizedError("inserts.error.instantiateNamed", {name, underlying.description})),
      name_(std::move(name)),
      underlying_(std::move(underlying)),
      installationLocation_(installationLocation) {}

AudioUnitAsyncOperationError::AudioUnitAsyncOperationError(Operation operation, std::string unitName)
    : LocalizedError(operation == Operation::instantiation ? "error.audioUnit.timeout.instantiation"
                                                           : "error.audioUnit.timeout.viewController",
                     {unitName}),
      operation_(operation),
      unitName_(std::move(unitName)) {}

bool isInProtectedInstallLocation(const std::filesystem::path& location, const std::filesystem::path& home) {
    const std::string path = hostResolvedPath(location);
    for (const char* folder : {"Downloads", "Desktop", "Documents"}) {
        // The closing slash keeps a sibling such as Downloads2 from matching.
        const std::string prefix = hostResolvedPath(home / folder) + "/";
        if (path.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace tarvello
