#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Export/AAFExportDocument.h"
#include "Tarvello/AAF/Timeline/AAFWorkerProtocol.h"

// What an export may hold so that the AAF readers here read it back: the
// plan is refused by these bounds before anything is written, by the plan
// builder and again by the writer.
namespace tarvello::AAFExportReadLimits {

// The compound file reader's bound on directory entries, and the object
// store's on one object's properties (the writer checks that they agree).
inline constexpr std::uint64_t directoryEntries = 16777216;
inline constexpr std::uint64_t propertiesBytes = 16u << 20;
// Control points of one curve the reader takes.
inline constexpr std::size_t curvePoints = 100000;
// The export's verification takes the reader's answer of the written file
// (its timeline as JSON) up to the size an import takes.
inline constexpr std::uint64_t verificationAnswerBytes = static_cast<std::uint64_t>(AAFWorkerProtocol::maximumResultBytes);
// One property's value: AAF stores its size in 16 bits. A name, comment or
// title is UTF-16 with its terminator, so it holds at most `textUnits` units.
inline constexpr std::size_t propertyBytes = 65535;
inline constexpr std::size_t textUnits = propertyBytes / 2 - 1;

enum class Reason { tooManyObjects, textTooLong, curveTooLong, curveInvalid, fadeInvalid };

struct Refusal {
    Reason reason;
    std::string subject;  // the clip, track or marker, or empty for the whole plan
    std::string detail;
};

// The private values the writer keeps with a clip and with the composition's
// markers; their size is bounded by one object's properties.
nlohmann::json clipValues(const AAFExportDocument::Clip& clip, const AAFExportDocument::Track& track);
nlohmann::json markerValues(const std::vector<AAFExportDocument::Marker>& markers);

// At least as many directory entries as the writer makes of the plan.
std::uint64_t directoryEntriesOf(const AAFExportDocument& plan);

// About as many bytes as the reader's answer of the written file takes, rather more than fewer.
std::uint64_t verificationBytesOf(const AAFExportDocument& plan);

// What is wrong with a clip's own fades, if anything: checked before how the
// clip lies beside others, so that a refusal names the clip that is wrong.
std::optional<Refusal> fadeRefusal(const AAFExportDocument::Clip& clip);

// The first bound the plan exceeds, if any.
std::optional<Refusal> check(const AAFExportDocument& plan);

// The writer's failure code for a refusal.
std::string writerCode(Reason reason);

}  // namespace tarvello::AAFExportReadLimits
