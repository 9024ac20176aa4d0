#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Tarvello/Matching/MatchDataModel.h"
#include "Tarvello/Media/MediaFile.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"
#include "Tarvello/Media/TimeDisplayMode.h"

namespace tarvello {

// What one media row says, apart from how it is drawn. The row takes these
// from its creator on every update; the two display settings are read fresh.
struct MediaRowFacts {
    const MediaFile* file = nullptr;
    std::optional<std::string> loadingDetail;
    std::optional<double> loadingProgress;
    std::optional<double> boxFraction;  // a progress box's fraction; wins over loadingProgress
    bool isSelected = false;
    bool isFocused = false;
    bool isAssignedInDeduzEzuru = false;
    std::optional<MatchConfidence> deduzEzuruConfidence;
    std::optional<double> programAudioStartOffset;
    std::optional<std::filesystem::path> preferredTechnicalSibling;
    std::optional<ProjektHerkunft::Format> projectOrigin;
    std::optional<double> commonRate;
    // "display.showMediaDetails" and "display.timeMode".
    bool showMediaDetails = true;
    TimeDisplayMode timeMode;
    std::string regionCode = "DE";
};

namespace MediaRowText {

// Format, rate, depth or bit rate, channels and loudness of an audio file;
// size and codec of a picture; the loading text while it loads.
std::string technicalDetails(const MediaRowFacts& facts);
bool showsDetails(const MediaRowFacts& facts);
std::optional<MatchConfidence> tagTier(const MediaRowFacts& facts);
bool hasSecondaryLine(const MediaRowFacts& facts);
// Empty when the file has no finite duration.
std::string timeText(const MediaRowFacts& facts);
// The fraction the indicator shows; none shows no indicator.
std::optional<double> progressValue(const MediaRowFacts& facts);
// "33 %" for 0.333; empty for a value that is not finite.
std::string progressAccessibilityValue(double value);
std::string accessibilityValue(const MediaRowFacts& facts);
// The path shown as the row's tooltip: a multi-mono group's source, home as "~".
std::string tooltipPath(const std::filesystem::path& url, const std::string& home);
double minimumHeight(const MediaRowFacts& facts);
// "match.confidence.low", ".medium" or ".high".
const char* confidenceKey(MatchConfidence tier);
// Whether the program start marker follows the details.
bool showsProgramStartMarker(const MediaRowFacts& facts);

}  // namespace MediaRowText

}  // namespace tarvello
