#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VadeziMixer/Engine/VadeziQCGate.h"
#include "VadeziMixer/Engine/VadeziSemanticTimeline.h"
#include "VadeziMixer/Export/VadeziUpmixExporter.h"

namespace tarvello {

// What the render tool and the application's runner agree on: the line forms,
// the error codes and the semantic timeline file.
namespace VadeziToolProtocol {

inline constexpr std::string_view usageDetail =
    "cinema-mixer <quelle> <zielordner> <5.1|7.1> <natural|cinematic> <kontur 0|1> "
    "[loudness off|commercial|trailer] [analysis parametric|adaptive] "
    "[semantic speech,singing,music,effects,ambience,percussion] [timeline-json|none]";
inline constexpr std::string_view custodyLine = "ERR workspaceCustody\tcannot acquire inherited temporary workspace";
inline constexpr std::string_view timelineFilePrefix = "tarvello-cinema-adaptive-";
// A timeline file larger than this is not read.
inline constexpr std::uintmax_t maximumTimelineBytes = 64u << 20;

// The shortest text that reads back to the same double; whole numbers carry ".0".
std::string shortestNumber(double value);

// The failed gates as name|measured|limit|mustBeBelow|unit joined by ";".
std::string qualityGateDetail(const std::vector<VadeziQCGate>& gates);
std::vector<VadeziQCGate> parseQualityGateDetail(std::string_view detail);

// A detail as it may stand on one line of UTF-8: C0 controls, DEL and bytes
// that start no UTF-8 sequence become U+FFFD, so no text of a file name can
// end the line or start another, nor make the line one the runner drops.
std::string lineSafe(std::string_view text);

// The result folder's line: "OK " and the path's bytes as they are (UTF-8 or
// not); a path holding a control character (a line break) is sent as "OK% "
// and the path's file URL.
std::string resultLine(std::string_view path);
// The path of an "OK " or "OK% " line; nothing for any other line or a broken escape.
std::optional<std::string> resultPath(std::string_view line);

struct ErrorLine {
    std::string code;
    std::string detail;
    int exitStatus = 1;
    // "ERR " code, a tab, the line-safe detail; no line feed.
    std::string text() const;
};
// The line and exit status for an error a run threw.
ErrorLine errorLine(const std::exception_ptr& error);

// The timeline file of argument 9: a regular file of at most 64 MiB whose JSON
// decodes, with finite points in ascending time; anything else gives none.
std::optional<VadeziSemanticTimeline> readTimelineFile(const std::filesystem::path& path);
bool timelineIsOrdered(const VadeziSemanticTimeline& timeline);

// The request of the positional arguments (at least five; six to ten optional).
// Nothing in them is an error: a word not recognised takes the default, and a
// bad evidence or timeline leaves the request without it.
VadeziUpmixRequest parseCommandLine(const std::vector<std::string>& positional);

// Whole-field readings of the reading side.
std::optional<double> parseNumber(std::string_view text);
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace VadeziToolProtocol

}  // namespace tarvello
