#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello::VortaneRacetrackLibrary {

// One data line of a track file: centre line x, y and the widths to the right and left edge.
struct Row {
    double x = 0;
    double y = 0;
    double right = 0;
    double left = 0;
};

struct LoadedTrack {
    std::string layoutName;
    std::vector<VortaneRouteNode> nodes;
    double length = 0;
    std::string sourceName;
};

struct Point2 {
    double x = 0;
    double z = 0;
    friend bool operator==(const Point2&, const Point2&) = default;
};

inline constexpr const char* sourceName = "TUM FTM Racetrack Database";

// TARVELLO_RACETRACKS, else the bundle's game/Racetracks when it holds a track, else the
// source tree's, else Tarvello/Racetracks below the working folder.
std::filesystem::path tracksDirectory();
std::vector<std::string> trackNames();
// (name, source label): "Tarvello" for the bundled tracks, "TUM FTM" for a folder of the data set.
std::vector<std::pair<std::string, std::string>> menuEntries();
std::optional<LoadedTrack> loadTrack(const std::string& name, double spacing = 24, double minimumHalfWidth = 5);
bool installRandomTrack();
std::optional<std::vector<Point2>> racelinePoints(const std::string& layoutName);

// A layout's identity: its name in upper case (ASCII).
std::string layoutKey(std::string name);

// Line parsing of track files, for rows of `minimumFields` numbers (4 for tracks, 2 for lines).
std::vector<std::array<double, 4>> parseRows(const std::string& text, std::size_t minimumFields);
// The file's text when it is a regular file of at most 16 MiB.
std::optional<std::string> readSmallFile(const std::filesystem::path& path);

}  // namespace tarvello::VortaneRacetrackLibrary
