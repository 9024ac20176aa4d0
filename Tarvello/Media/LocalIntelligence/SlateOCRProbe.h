#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarvello/Media/LocalIntelligence/VisualSlateEvidence.h"

namespace tarvello {

// Reads the slate text of a movie's first second with the text recognizer:
// a fast pass over the frames at 0, 0.5 and 1 s, and, unless that already gave
// slate evidence, an accurate pass over 0.25 and 0.75 s. A line is kept when
// it was read in more than one frame, or once with very high confidence when
// it looks like slate text. Never throws and never logs.
namespace SlateOCRProbe {

enum class RecognitionLevel { fast, accurate };

struct Seen {
    int frames = 0;
    double confidence = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
};
using SeenTable = std::map<std::string, Seen>;

// One recognized line of a frame and its confidence (0…1).
struct RecognizedLine {
    std::string text;
    double confidence = 0;
};

// The confidence at which one reading of a slate-like line is kept. This
// recognizer's line confidence tops out near 0.967 on sharp rendered text;
// nine in ten sharp readings of slate lines, 24 to 120 points in four faces,
// reach 0.90.
inline constexpr double sureReading = 0.90;

// Whether slate evidence may steer matching: the "VisionSlateOCR" manifest ships active.
bool isActive();

// The matching engine's reading of kept slate lines.
using EvidenceReader = std::function<std::optional<VisualSlateEvidence>(const std::vector<std::string>&)>;

// The slate evidence of a movie; none when no slate was read.
std::optional<VisualSlateEvidence> probe(const std::filesystem::path& movie, std::stop_token stop,
                                         const EvidenceReader& reader);

// Reads the frames at `times` and adds their lines to the table.
SeenTable scan(const std::filesystem::path& movie, const std::vector<double>& times, RecognitionLevel level,
               float minimumConfidence, SeenTable seen, std::stop_token stop = {});
// Adds one frame's lines: each distinct kept text once, with its first confidence. Readings of one
// line that differ only in the marks over its letters are that line with every mark seen, and the
// digits of a code read as the letters they resemble (ROLL BO12) are its digits.
void addFrameLines(SeenTable& seen, const std::vector<RecognizedLine>& lines, float minimumConfidence);
// The kept texts, by frames, then confidence, then text.
std::vector<std::string> filterTokens(const SeenTable& seen);
// Whether the uppercased text matches one of the five slate patterns.
bool matchesSlatePattern(const std::string& text);
// The frame times of the two passes for a movie of `duration` seconds whose
// picture begins `pictureStart` seconds after the movie.
std::vector<double> passTimes(int pass, double duration, double pictureStart = 0);

// The lines the recognizer reads in a BGRA picture.
std::vector<RecognizedLine> recognize(const unsigned char* bgra, int width, int height, int bytesPerRow,
                                      RecognitionLevel level);

}  // namespace SlateOCRProbe

}  // namespace tarvello
