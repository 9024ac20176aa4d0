#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "Tarvello/Media/LengthResolution.h"

// What the length dialog shows and answers, apart from its widgets.
namespace tarvello::LengthDialogRules {

// The remedies the decision variant offers, in picker order of their tags.
enum class Choice { freeze, black, fade, speed, zizurOrer, tolerance };

// `longer` asks for a remedy; `shorter` and `slightlyLonger` only confirm.
bool isDecisionVariant(const LengthDialogItem& item);

// Audio minus picture, in seconds: positive when the audio is longer.
double difference(const LengthDialogItem& item);
// Quarter frames of |difference| at the picture's rate; 0 within 1e-9 s.
std::int64_t quarterFrameCount(const LengthDialogItem& item);
// Quarter frames of the difference itself (0 unless the audio is longer).
std::int64_t signedQuarterFrameCount(const LengthDialogItem& item);
// A `longer` item whose audio reaches past half the picture (held to 10...60 s).
bool isLongOverrun(const LengthDialogItem& item);
// The picture's speed that would fit the audio, in percent; 100 without audio.
double speedPercentage(const LengthDialogItem& item);

// The remedies offered, in the order shown. ZizurOrer only for a long overrun,
// the tolerance only when it can be adopted; never both.
std::vector<Choice> offeredChoices(const LengthDialogItem& item);

enum class SpeedNote { none, noInterpolation, warning };
// Above 15 % off: a warning; above 5 %: a note that frames are not interpolated.
SpeedNote speedNote(double percentage);

// The typed fade length in milliseconds: "," reads as ".", the whole text must be
// a number (else 500), at least 10, at most the picture's length.
double fadeMilliseconds(const std::string& text, double videoDuration);
LengthResolution selectedResolution(Choice choice, const std::string& fadeText, const LengthDialogItem& item);

bool showsApplyToAll(const LengthDialogItem& item);
bool showsTrimNudge(const LengthDialogItem& item, std::int64_t trimNudgeCount);

// Texts, looked up in the interface language.
std::string title(const LengthDialogItem& item);
std::string message(const LengthDialogItem& item);
// The loudness warning; none without both a boost and a target.
std::optional<std::string> loudnessWarning(const LengthDialogItem& item);
std::string speedSubtitle(double percentage);
std::string speedWarning(double percentage);
std::string toleranceTitle(const LengthDialogItem& item);
std::string toleranceSubtitle(const LengthDialogItem& item);
std::string duckHint(const std::vector<std::filesystem::path>& speechTracks);

// The message with the byte range of its copy link: the last occurrence of the
// quarter-frame text, none when Q is 0 or the text does not occur.
struct LinkedMessage {
    std::string text;
    std::optional<std::size_t> linkStart;
    std::size_t linkLength = 0;
    std::string link;  // "tarvello-copy://" and Q
};
LinkedMessage linkedMessage(const LengthDialogItem& item);

// What a clicked link copies: the host of a "tarvello-copy" link (Q when it has
// none); none for any other link, which goes to the system. The host is taken
// as written: a number stays a number, not an address.
std::optional<std::string> copyText(const std::string& link, const LengthDialogItem& item);

}  // namespace tarvello::LengthDialogRules
