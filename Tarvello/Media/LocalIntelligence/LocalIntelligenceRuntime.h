#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Tarvello/Media/LocalIntelligence/VisualSlateEvidence.h"

namespace tarvello {

// Content scores of one audio file, each between 0 and 1.
struct LocalAudioSemanticScores {
    double speech = 0;
    double singing = 0;
    double music = 0;
    double effects = 0;
    double ambience = 0;
    double percussion = 0;
    friend bool operator==(const LocalAudioSemanticScores&, const LocalAudioSemanticScores&) = default;
};

// What the on-device audio model made of a whole file.
struct FileSemanticEvidence {
    LocalAudioSemanticScores scores;
    bool isActive = false;  // the model ships active; a shadow model's scores are not to be used
    friend bool operator==(const FileSemanticEvidence&, const FileSemanticEvidence&) = default;
};

namespace LocalIntelligenceRuntime {

// Freshness key of a file for one analysis: the prefix, the standardized path,
// the size in bytes and the content modification time in seconds since 1970,
// joined by "|"; "-1" and "-1.0" when the file's status cannot be read.
std::string cacheKey(const std::filesystem::path& file, std::string_view prefix);

// The modification time as the key writes it: the shortest text that reads back
// as the same double, always with a fraction or an exponent.
std::string timeText(double seconds);

// The six scores of a file. No audio model ships in this build: always none.
std::optional<FileSemanticEvidence> fileSemanticEvidence(const std::filesystem::path& file,
                                                         std::stop_token stop = {});

}  // namespace LocalIntelligenceRuntime

namespace SlateOCRProbe {

// Whether slate text recognition runs. No recognition ships in this build.
bool isActive();

// The slate text of a movie; none without recognition.
std::optional<VisualSlateEvidence> probe(const std::filesystem::path& movie, std::stop_token stop = {});

}  // namespace SlateOCRProbe

}  // namespace tarvello
