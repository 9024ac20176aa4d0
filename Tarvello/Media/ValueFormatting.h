#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Tarvello/Media/TimeDisplayMode.h"

namespace tarvello {

// Values shown to the user, in the language of the interface. Pure; nothing
// here fails: invalid rates fall back to 25 fps, negative durations count as 0.

std::string formatBitDepth(std::int64_t bits);
std::string formatSampleRateKilohertz(double hertz);
std::string formatDecimal(double value);
// Exactly `fractionDigits` digits after the decimal separator ("1,23" in German).
std::string formatFixed(double value, int fractionDigits);
std::string formatLUFS(double lufs);

std::string formatTimecode(double seconds, double fps);
std::string formatDropFrameTimecode(double seconds, std::int64_t nominalFPS);
std::string timecodeText(double seconds, double frameRate);
std::string timecodeTextForFrames(std::int64_t frames, double frameRate);
std::string clockText(double seconds);
std::string compactClockText(double seconds);
std::string frameRateText(double rate);
std::string frameRateDescription(double rate);

double quarterFrameDuration(std::optional<double> fps);
std::int64_t quarterFrames(double seconds, std::optional<double> fps);
std::string formatQuarterFrames(std::int64_t count);
std::string formatQuarterFramesTitle(std::int64_t count);

// `first` is the picture's duration, `second` the audio's.
std::string lengthDifferenceText(std::optional<double> frameRate, const TimeDisplayMode& mode, double first,
                                 double second);
std::string lengthDifferenceTimecodeText(const std::string& timecode, bool shorter, const std::string& quarterFrames);
std::string lengthDifferenceSecondsText(bool shorter, const std::string& quarterFrames, double first, double second);
std::string overrunText(std::int64_t quarterFrames, double frameRate);

// Whether a region code (any case) counts as an NTSC region.
bool isNTSCRegion(const std::string& regionCode);
// The region of the current locale; "DE" when it names none.
std::string currentRegionCode();

// A duration in the chosen mode; `frameRate` is the rate the caller has for it.
std::string durationText(double seconds, std::optional<double> frameRate, const TimeDisplayMode& mode,
                         const std::string& regionCode);
// The same with the stored mode and the current region.
std::string durationText(double seconds, std::optional<double> frameRate);

}  // namespace tarvello
