#include "Tarvello/App/Dialogs/LengthDialogRules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/App/State/LengthCheckRules.h"
#include "Tarvello/Media/LengthDifferenceEvaluation.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello::LengthDialogRules {

namespace {

// One fraction digit with the interface's decimal separator.
std::string percentText(double value) {
    char text[64];
    plainSnprintf(text, sizeof text, "%.1f", value);
    std::string result = text;
    if (auto dot = result.find('.'); dot != std::string::npos)
        result.replace(dot, 1, localized("loudness.decimalSeparator"));
    return result;
}

// The whole text as one number; none for blanks, trailing text or nothing at all.
std::optional<double> wholeNumber(std::string text) {
    std::replace(text.begin(), text.end(), ',', '.');
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars takes no plus sign; a sign after it would be a second one.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && (*begin == '+' || *begin == '-')) return std::nullopt;
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (error != std::errc() || stop != end || begin == end) return std::nullopt;
    return value;
}

}  // namespace

bool isDecisionVariant(const LengthDialogItem& item) { return item.kind == LengthMismatchKind::longer; }

double difference(const LengthDialogItem& item) { return item.audioDuration - item.videoDuration; }

std::int64_t quarterFrameCount(const LengthDialogItem& item) {
    return quarterFrames(std::fabs(difference(item)), item.videoFrameRate);
}

std::int64_t signedQuarterFrameCount(const LengthDialogItem& item) {
    return quarterFrames(difference(item), item.videoFrameRate);
}

bool isLongOverrun(const LengthDialogItem& item) {
    return item.kind == LengthMismatchKind::longer &&
           LengthCheckRules::overrunsPicture(item.audioDuration, item.videoDuration);
}

double speedPercentage(const LengthDialogItem& item) {
    if (!(item.audioDuration > 0)) return 100;
    return item.videoDuration / item.audioDuration * 100;
}

std::vector<Choice> offeredChoices(const LengthDialogItem& item) {
    std::vector<Choice> choices{Choice::freeze, Choice::black, Choice::fade, Choice::speed};
    if (item.canAdoptAsTolerance()) choices.push_back(Choice::tolerance);
    if (isLongOverrun(item)) choices.push_back(Choice::zizurOrer);
    return choices;
}

SpeedNote speedNote(double percentage) {
    const double deviation = std::fabs(100 - percentage);
    if (deviation > 15) return SpeedNote::warning;
    if (deviation > 5) return SpeedNote::noInterpolation;
    return SpeedNote::none;
}

double fadeMilliseconds(const std::string& text, double videoDuration) {
    double milliseconds = 500;
    if (auto value = wholeNumber(text); value && !std::isnan(*value)) milliseconds = *value;
    if (milliseconds <= 10) milliseconds = 10;
    return std::min(milliseconds, videoDuration * 1000);
}

LengthResolution selectedResolution(Choice choice, const std::string& fadeText, const LengthDialogItem& item) {
    switch (choice) {
    case Choice::freeze: return LengthResolution::freezeLastFrame();
    case Choice::black: return LengthResolution::extendWithBlack();
    case Choice::fade: return LengthResolution::fadeOutAudio(fadeMilliseconds(fadeText, item.videoDuration));
    case Choice::speed: return LengthResolution::retimeVideo();
    case Choice::zizurOrer: return LengthResolution::zizurOrer();
    case Choice::tolerance: break;
    }
    return LengthResolution::adoptLengthDifferenceTolerance(signedQuarterFrameCount(item));
}

bool showsApplyToAll(const LengthDialogItem& item) { return item.remainingCount >= 1; }

bool showsTrimNudge(const LengthDialogItem& item, std::int64_t trimNudgeCount) {
    return item.kind == LengthMismatchKind::slightlyLonger && trimNudgeCount >= 4;
}

std::string title(const LengthDialogItem& item) {
    switch (item.kind) {
    case LengthMismatchKind::shorter: return localized("length.shorter.title");
    case LengthMismatchKind::slightlyLonger: return localized("length.trim.title");
    case LengthMismatchKind::longer: break;
    }
    return localized("dialog.longer.title");
}

std::string message(const LengthDialogItem& item) {
    const std::string name = item.audioURL.filename().string();
    const std::int64_t q = quarterFrameCount(item);
    if (!isDecisionVariant(item)) {
        const char* key = item.kind == LengthMismatchKind::shorter ? "length.shorter.message" : "length.trim.message";
        return localizedFormat(key, {name, overrunText(q, item.videoFrameRate)});
    }
    const double d = difference(item);
    const std::string differenceText =
        isLongOverrun(item) && d >= 60 ? compactClockText(d) : overrunText(q, item.videoFrameRate);
    return localizedFormat("dialog.longer.message", {name, differenceText, item.videoName});
}

std::optional<std::string> loudnessWarning(const LengthDialogItem& item) {
    if (!item.neededBoostLU || !item.boostTargetLabel) return std::nullopt;
    return localizedFormat("dialog.loudness.strongBoost", {*item.boostTargetLabel});
}

std::string speedSubtitle(double percentage) {
    return localizedFormat("dialog.option.speed.slower", {percentText(percentage)});
}

std::string speedWarning(double percentage) {
    return localizedFormat("dialog.speed.warning", {percentText(std::fabs(100 - percentage))});
}

std::string toleranceTitle(const LengthDialogItem& item) {
    return localizedFormat("length.option.adoptTolerance.title", {formatQuarterFramesTitle(signedQuarterFrameCount(item))});
}

std::string toleranceSubtitle(const LengthDialogItem& item) {
    return localizedFormat("length.option.adoptTolerance.subtitle", {formatQuarterFrames(signedQuarterFrameCount(item))});
}

std::string duckHint(const std::vector<std::filesystem::path>& speechTracks) {
    std::string names;
    for (const auto& track : speechTracks) {
        if (!names.empty()) names += ", ";
        names += track.filename().string();
    }
    return localizedFormat("length.option.zizurOrer.duck.hint", {names});
}

LinkedMessage linkedMessage(const LengthDialogItem& item) {
    LinkedMessage linked{message(item), std::nullopt, 0, {}};
    const std::int64_t q = quarterFrameCount(item);
    if (q == 0) return linked;
    const std::string quarters = formatQuarterFrames(q);
    const std::size_t at = linked.text.rfind(quarters);
    if (at == std::string::npos || quarters.empty()) return linked;
    linked.linkStart = at;
    linked.linkLength = quarters.size();
    linked.link = "tarvello-copy://" + std::to_string(q);
    return linked;
}

std::optional<std::string> copyText(const std::string& link, const LengthDialogItem& item) {
    const std::size_t colon = link.find(':');
    if (colon == std::string::npos || link.compare(0, colon, "tarvello-copy") != 0) return std::nullopt;
    std::string host;
    if (link.compare(colon + 1, 2, "//") == 0) {
        const std::size_t start = colon + 3;
        host = link.substr(start, link.find_first_of("/?#", start) - start);
    }
    if (!host.empty()) return host;
    return std::to_string(quarterFrameCount(item));
}

}  // namespace tarvello::LengthDialogRules
